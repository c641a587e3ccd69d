/*
 * Runs a background thread that takes netlink requests from a program's sockets and answers them
 * as the wireless kernel family would. A new connection hands over a descriptor, which becomes a
 * channel; each datagram read from it is split into messages, recorded as requests and answered
 * from a script or else from the interface model. Replies go through one queue that keeps each
 * channel's order and delays, while events skip that queue. The test thread and the background
 * thread share all state under one mutex, and the internal steps below accept_one expect it to be
 * held already. After each pass the thread notifies waiters, which then recheck their conditions.
 */
#include "nl80211_peer.h"

#include "protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

namespace bwc::nl80211sim {

using Clock = std::chrono::steady_clock;

std::string shim_path()
{
    // A variable that is set but empty counts as unset.
    if (const char* p = getenv("BWC_NL80211SIM_SHIM"); p && *p) return p;
    return BWC_NL80211SIM_SHIM_PATH;
}

std::vector<std::string> child_env(const std::string& socket_path)
{
    std::string asan = "verify_asan_link_order=0";
    // Options already in the environment are kept and ours is appended, because the sanitizer
    // reads the list in order and a later entry overrides an earlier one.
    if (const char* old = getenv("ASAN_OPTIONS"); old && *old) asan = std::string(old) + ":" + asan;
    return {"LD_PRELOAD=" + shim_path(), "BWC_NL80211SIM=" + socket_path, "ASAN_OPTIONS=" + asan};
}

uint8_t Message::command() const
{
    // Too short to hold both headers: 0 is returned instead of reading past the end.
    if (bytes.size() < NLMSG_HDRLEN + GENL_HDRLEN) return 0;
    return reinterpret_cast<const genlmsghdr*>(bytes.data() + NLMSG_HDRLEN)->cmd;
}

// Port and sequence stay 0 here because the sending code stamps them. The bytes are copied out
// with their alignment padding, so several messages can be laid end to end in one datagram.
Message build(uint8_t cmd, const std::function<void(nl_msg*)>& attrs)
{
    nl_msg* msg = nlmsg_alloc();
    if (!msg) throw std::bad_alloc();
    genlmsg_put(msg, 0, 0, kFamilyId, 0, 0, cmd, 1);
    if (attrs) attrs(msg);
    const nlmsghdr* h = nlmsg_hdr(msg);
    Message m;
    const auto* p = reinterpret_cast<const uint8_t*>(h);
    m.bytes.assign(p, p + NLMSG_ALIGN(h->nlmsg_len));
    nlmsg_free(msg);
    return m;
}

Message scan_result(uint32_t ifindex, const Mac& bssid, std::optional<uint32_t> status)
{
    return build(NL80211_CMD_NEW_SCAN_RESULTS, [&](nl_msg* m) {
        nla_put_u32(m, NL80211_ATTR_IFINDEX, ifindex);
        nlattr* bss = nla_nest_start(m, NL80211_ATTR_BSS);
        nla_put(m, NL80211_BSS_BSSID, 6, bssid.data());
        // Without a status the BSS entry carries the BSSID alone, which describes a network that
        // was seen but not joined.
        if (status) nla_put_u32(m, NL80211_BSS_STATUS, *status);
        nla_nest_end(m, bss);
    });
}

namespace {

// Nests close innermost first, since each nla_nest_end sets the length of its own attribute from
// the current end of the message.
void put_rate(nl_msg* m, const Rate& rate)
{
    nlattr* sinfo = nla_nest_start(m, NL80211_ATTR_STA_INFO);
    nlattr* tx = nla_nest_start(m, NL80211_STA_INFO_TX_BITRATE);
    if (rate.rate32) nla_put_u32(m, NL80211_RATE_INFO_BITRATE32, *rate.rate32);
    if (rate.rate16) nla_put_u16(m, NL80211_RATE_INFO_BITRATE, *rate.rate16);
    nla_nest_end(m, tx);
    nla_nest_end(m, sinfo);
}

} // namespace

Message station(uint32_t ifindex, const Mac& mac, std::optional<Rate> rate, uint8_t cmd)
{
    return build(cmd, [&](nl_msg* m) {
        nla_put_u32(m, NL80211_ATTR_IFINDEX, ifindex);
        nla_put(m, NL80211_ATTR_MAC, 6, mac.data());
        if (rate) put_rate(m, *rate);
    });
}

Message interface(uint32_t ifindex, uint32_t iftype)
{
    return build(NL80211_CMD_NEW_INTERFACE, [&](nl_msg* m) {
        nla_put_u32(m, NL80211_ATTR_IFINDEX, ifindex);
        nla_put_u32(m, NL80211_ATTR_IFTYPE, iftype);
    });
}

Mac mac(const std::string& text)
{
    Mac m{};
    unsigned v[6];
    // Catches text after the sixth byte: "01:80:c2:00:00:03x" converts seven items and "01:80"
    // only two, so both differ from 6 and are rejected. A single hex digit per byte is accepted.
    char tail;
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
        throw std::invalid_argument("not a MAC address: " + text);
    for (int i = 0; i < 6; ++i) m[i] = uint8_t(v[i]);
    return m;
}

bool Request::dump() const { return flags & NLM_F_DUMP; }

// The peer's end of one program socket. It exists only while it is in channels_, so a reference to
// it is dead after close_channel.
struct Peer::Channel {
    int id = 0;
    int fd = -1;
    int pid = 0;
    uint32_t port = 0;
    std::set<uint32_t> groups;
    // Raised by queue and lowered by flush_due. While it is above 0, a new reply must wait in line
    // even if it has no delay.
    int unsent = 0;                 // queued datagrams not yet sent
    Clock::time_point last_due{};   // due time of the last queued datagram
};

// Names its channel by number, not by pointer, so an entry cannot dangle when the channel goes
// away.
struct Peer::Pending {
    int channel;
    Clock::time_point due;
    std::vector<uint8_t> data;
};

Result<std::unique_ptr<Peer>> Peer::create(const std::string& socket_path)
{
    std::unique_ptr<Peer> p(new Peer());
    p->socket_path_ = socket_path;
    sockaddr_un addr{};
    // The terminating null must fit too, so a path exactly as long as sun_path is refused. The
    // strcpy below relies on this.
    if (socket_path.size() >= sizeof addr.sun_path) return failf("peer socket path too long: %s", socket_path.c_str());
    p->listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (p->listen_fd_ < 0) return fail(errno_error("socket", errno));
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path.c_str());
    // A socket file left by an earlier run would make bind fail with EADDRINUSE.
    unlink(socket_path.c_str());
    if (bind(p->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(p->listen_fd_, 16) != 0)
        return fail(errno_error("bind " + socket_path, errno));
    // Both ends are non-blocking: wake must not stall on a full pipe, and the loop that drains it
    // must stop when it is empty.
    if (pipe2(p->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail(errno_error("pipe", errno));
    // Started last, because run uses the listening socket and the pipe at once. The raw pointer
    // stays valid since the destructor joins the thread before anything is torn down.
    p->thread_ = std::thread([raw = p.get()] { raw->run(); });
    return p;
}

// The order matters: set the flag, wake the thread out of poll, join it, and only then close
// descriptors it might still be using. After a failed create there is no thread to join and some
// descriptors are still -1.
Peer::~Peer()
{
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    for (auto& [id, c] : channels_) ::close(c->fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
    unlink(socket_path_.c_str());
}

void Peer::wake()
{
    char b = 1;
    // The result is ignored on purpose: if the pipe is full, bytes are already waiting and poll
    // will return anyway.
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
}

void Peer::run()
{
    // Each pass sends what is due, rebuilds the poll set, sleeps without the lock, then serves
    // what became ready. Rebuilding picks up channels added or dropped in the meantime.
    for (;;) {
        std::vector<pollfd> fds;
        // Channel numbers parallel to fds, shifted by the two fixed entries: fds[2] belongs to
        // ids[0].
        std::vector<int> ids;
        int timeout = -1;
        {
            std::lock_guard lk(mu_);
            if (stopping_) return;
            flush_due();
            fds.push_back({wake_[0], POLLIN, 0});
            fds.push_back({listen_fd_, POLLIN, 0});
            for (auto& [id, c] : channels_) {
                fds.push_back({c->fd, POLLIN, 0});
                ids.push_back(id);
            }
            if (!pending_.empty()) {
                auto due = std::min_element(pending_.begin(), pending_.end(),
                                            [](auto& a, auto& b) { return a->due < b->due; });
                // Rounded up so poll does not return before the reply is due: 1.2 ms left becomes
                // 2. Rounding down would give 0 in the last millisecond and spin.
                auto ms = std::chrono::ceil<Millis>((*due)->due - Clock::now()).count();
                timeout = int(std::max<long>(0, ms));
            }
        }
        int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            char buf[64];
            // Read until empty, or the leftover bytes would make the next poll return at once.
            while (::read(wake_[0], buf, sizeof buf) > 0) {
            }
        }
        // Called before the lock is taken, because accept_one locks the mutex itself and a
        // std::mutex cannot be locked twice by one thread.
        if (fds[1].revents & POLLIN) accept_one();
        std::lock_guard lk(mu_);
        for (size_t i = 2; i < fds.size(); ++i) {
            auto it = channels_.find(ids[i - 2]);
            // The test may have called drop_all while poll slept, so the channel is looked up
            // again before it is touched.
            if (it == channels_.end() || it->second->fd != fds[i].fd) continue;
            if (fds[i].revents & POLLIN) read_channel(*it->second);
            it = channels_.find(ids[i - 2]);
            // A hang-up with data still readable is left to read_channel, which handles the last
            // requests first and closes on end of stream. The second look-up is needed because
            // that call may have erased the channel.
            if (it != channels_.end() && (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(fds[i].revents & POLLIN))
                close_channel(*it->second);
        }
        // Requests, group changes and new channels from this pass become visible together: waiters
        // can test their predicates only once the lock is released.
        cv_.notify_all();
    }
}

// The accepted connection serves only the handshake. The program passes a descriptor over it as
// ancillary data, gets a reply with an errno value or 0, and all later traffic uses that
// descriptor.
void Peer::accept_one()
{
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    wire::Hello hello{};
    iovec iov{&hello, sizeof hello};
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = cbuf;
    msg.msg_controllen = sizeof cbuf;
    int fd = -1;
    // Waits for the greeting without holding the lock, so test calls are not held up meanwhile.
    ssize_t n = ::recvmsg(conn, &msg, MSG_CMSG_CLOEXEC);
    if (n == ssize_t(sizeof hello) && hello.magic == wire::kHelloMagic) {
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm))
            if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
    }
    wire::HelloReply reply{0};
    {
        std::lock_guard lk(mu_);
        // Also covers a greeting of the wrong size or with the wrong magic, since the descriptor
        // is taken only from a valid one.
        if (fd < 0) reply.error = EPROTO;
        else if (refuse_) reply.error = ECONNREFUSED;
        if (reply.error == 0) {
            auto c = std::make_unique<Channel>();
            // Numbers are handed out only on success and are not reused, so refused connections
            // leave no gap. The channel is registered before the reply goes out, so a program that
            // sees success is already counted.
            c->id = next_socket_++;
            c->fd = fd;
            c->pid = hello.pid;
            channels_[c->id] = std::move(c);
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    ::send(conn, &reply, sizeof reply, MSG_NOSIGNAL);
    ::close(conn);
}

// Reads datagrams until the socket would block. An end of stream or any other error closes the
// channel, after which c must not be used.
void Peer::read_channel(Channel& c)
{
    std::vector<uint8_t> buf(65536);
    for (;;) {
        ssize_t n = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            close_channel(c);
            return;
        }
        handle(c, buf.data(), size_t(n));
        if (!channels_.count(c.id)) return;
    }
}

void Peer::close_channel(Channel& c)
{
    // Copied first, because erasing the map entry destroys c while the number is still needed.
    int id = c.id;
    ::close(c.fd);
    std::erase_if(pending_, [id](auto& p) { return p->channel == id; });
    channels_.erase(id);
}

namespace {

std::vector<uint8_t> header_only(uint16_t type, uint16_t flags, uint32_t seq, uint32_t port, const void* payload,
                                 size_t len)
{
    // The buffer is padded to alignment with zeros, but nlmsg_len counts only header and payload.
    std::vector<uint8_t> out(NLMSG_ALIGN(NLMSG_HDRLEN + len));
    auto* h = reinterpret_cast<nlmsghdr*>(out.data());
    h->nlmsg_len = uint32_t(NLMSG_HDRLEN + len);
    h->nlmsg_type = type;
    h->nlmsg_flags = flags;
    h->nlmsg_seq = seq;
    h->nlmsg_pid = port;
    std::memcpy(out.data() + NLMSG_HDRLEN, payload, len);
    return out;
}

// NLMSG_ERROR carrying `error` (0: an acknowledgement) and the request's header.
std::vector<uint8_t> error_message(const nlmsghdr* req, int error)
{
    nlmsgerr e{};
    e.error = error;
    e.msg = *req;
    // NLM_F_CAPPED tells the receiver that only the request's header is echoed, not its payload.
    return header_only(NLMSG_ERROR, NLM_F_CAPPED, req->nlmsg_seq, req->nlmsg_pid, &e, sizeof e);
}

std::vector<uint8_t> done_message(const nlmsghdr* req)
{
    int32_t zero = 0;
    return header_only(NLMSG_DONE, NLM_F_MULTI, req->nlmsg_seq, req->nlmsg_pid, &zero, sizeof zero);
}

} // namespace

// Invents a request header holding just the sequence number so the normal builders can be reused.
// The error is passed as a positive errno and negated: ENODEV goes out as -ENODEV. It has no
// effect for NLMSG_DONE.
Message closing(uint16_t type, uint32_t seq, int error)
{
    nlmsghdr req{};
    req.nlmsg_len = NLMSG_HDRLEN;
    req.nlmsg_type = kFamilyId;
    req.nlmsg_seq = seq;
    Message m;
    m.bytes = type == NLMSG_DONE ? done_message(&req) : error_message(&req, -error);
    return m;
}

void Peer::handle(Channel& c, const uint8_t* data, size_t len)
{
    auto* h = reinterpret_cast<const nlmsghdr*>(data);
    int remaining = int(len);
    // One datagram may hold several messages; each is handled in turn.
    for (; NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
        // Shim messages that mirror the program's bind and group calls. They change the channel
        // only: they are not recorded as requests and get no reply.
        if (h->nlmsg_type == wire::kControlType) {
            if (h->nlmsg_len < NLMSG_HDRLEN + sizeof(wire::Control)) continue;
            wire::Control ctl;
            std::memcpy(&ctl, NLMSG_DATA(h), sizeof ctl);
            if (ctl.op == wire::kBind) c.port = ctl.value;
            else if (ctl.op == wire::kAddGroup) c.groups.insert(ctl.value);
            else if (ctl.op == wire::kDropGroup) c.groups.erase(ctl.value);
            continue;
        }
        Request r;
        r.socket = c.id;
        r.type = h->nlmsg_type;
        r.flags = h->nlmsg_flags;
        r.seq = h->nlmsg_seq;
        // Taken before this request's own answer is queued, so it reflects earlier requests only.
        r.replies_pending = c.unsent > 0;
        r.at = Clock::now();
        auto* nlh = const_cast<nlmsghdr*>(h);
        // A message without room for the generic header keeps command 0. If only the attributes
        // fail to parse, the command is kept and the optional fields stay empty.
        if (genlmsg_valid_hdr(nlh, 0)) {
            r.cmd = static_cast<const genlmsghdr*>(nlmsg_data(nlh))->cmd;
            nlattr* tb[NL80211_ATTR_MAX + 1];
            // One table serves both families, as the controller's attribute numbers are well below
            // NL80211_ATTR_MAX. No policy is given, so lengths are checked by hand before each
            // value is read.
            if (genlmsg_parse(nlh, 0, tb, NL80211_ATTR_MAX, nullptr) == 0) {
                if (h->nlmsg_type == GENL_ID_CTRL) {
                    if (tb[CTRL_ATTR_FAMILY_NAME])
                        r.family = std::string(static_cast<const char*>(nla_data(tb[CTRL_ATTR_FAMILY_NAME])),
                                               strnlen(static_cast<const char*>(nla_data(tb[CTRL_ATTR_FAMILY_NAME])),
                                                       size_t(nla_len(tb[CTRL_ATTR_FAMILY_NAME]))));
                } else {
                    if (tb[NL80211_ATTR_IFINDEX] && nla_len(tb[NL80211_ATTR_IFINDEX]) >= 4)
                        r.ifindex = nla_get_u32(tb[NL80211_ATTR_IFINDEX]);
                    if (tb[NL80211_ATTR_MAC] && nla_len(tb[NL80211_ATTR_MAC]) == 6) {
                        Mac m;
                        std::memcpy(m.data(), nla_data(tb[NL80211_ATTR_MAC]), 6);
                        r.mac = m;
                    }
                }
            }
        }
        // Recorded before answering and whatever the outcome, so requests that end in an error are
        // visible to the test too.
        requests_.push_back(r);
        if (h->nlmsg_type == GENL_ID_CTRL) answer_family(c, h, r);
        else if (h->nlmsg_type == kFamilyId) answer_nl80211(c, h, r);
        else queue(c, error_message(h, -ENOENT), Millis(0));
    }
}

void Peer::answer_family(Channel& c, const nlmsghdr* h, const Request& r)
{
    // Only a look-up of a single family is supported; listing all families with a dump is refused.
    if (r.cmd != CTRL_CMD_GETFAMILY || r.dump()) {
        queue(c, error_message(h, -EOPNOTSUPP), Millis(0));
        return;
    }
    if (r.family != "nl80211") {
        queue(c, error_message(h, -ENOENT), Millis(0));
        return;
    }
    nl_msg* msg = nlmsg_alloc();
    genlmsg_put(msg, h->nlmsg_pid, h->nlmsg_seq, GENL_ID_CTRL, 0, 0, CTRL_CMD_NEWFAMILY, 2);
    nla_put_string(msg, CTRL_ATTR_FAMILY_NAME, "nl80211");
    nla_put_u16(msg, CTRL_ATTR_FAMILY_ID, kFamilyId);
    nla_put_u32(msg, CTRL_ATTR_VERSION, 1);
    nla_put_u32(msg, CTRL_ATTR_HDRSIZE, 0);
    nla_put_u32(msg, CTRL_ATTR_MAXATTR, NL80211_ATTR_MAX);
    nlattr* groups = nla_nest_start(msg, CTRL_ATTR_MCAST_GROUPS);
    const std::pair<uint32_t, const char*> list[] = {
        {kConfigGroup, "config"}, {kScanGroup, "scan"}, {kMlmeGroup, "mlme"}};
    // Entries of the group list are nested attributes numbered from 1; the number is just a
    // position, and the group's id is an attribute inside.
    int i = 1;
    for (auto [id, name] : list) {
        nlattr* g = nla_nest_start(msg, i++);
        nla_put_u32(msg, CTRL_ATTR_MCAST_GRP_ID, id);
        nla_put_string(msg, CTRL_ATTR_MCAST_GRP_NAME, name);
        nla_nest_end(msg, g);
    }
    nla_nest_end(msg, groups);
    const nlmsghdr* rh = nlmsg_hdr(msg);
    const auto* p = reinterpret_cast<const uint8_t*>(rh);
    queue(c, std::vector<uint8_t>(p, p + NLMSG_ALIGN(rh->nlmsg_len)), Millis(0));
    nlmsg_free(msg);
    // The acknowledgement follows the answer, as a separate datagram.
    if (h->nlmsg_flags & NLM_F_ACK) queue(c, error_message(h, 0), Millis(0));
}

// Errors are positive errno values here; answer_nl80211 negates them. A request without an
// interface index is treated like one for an unknown interface and gives ENODEV.
Answer Peer::model_answer(const Request& r)
{
    Answer a;
    auto it = r.ifindex ? interfaces_.find(*r.ifindex) : interfaces_.end();
    switch (r.cmd) {
    case NL80211_CMD_GET_SCAN:
        if (it == interfaces_.end()) a.error = ENODEV;
        else if (it->second.bssid)
            a.parts.push_back({{scan_result(it->second.ifindex, *it->second.bssid, it->second.bss_status)}, Millis(0)});
        break;
    case NL80211_CMD_GET_STATION:
        if (it == interfaces_.end()) a.error = ENODEV;
        else if (!r.mac || !it->second.bssid || *r.mac != *it->second.bssid) a.error = ENOENT;
        else a.parts.push_back({{station(it->second.ifindex, *r.mac, it->second.rate)}, Millis(0)});
        break;
    case NL80211_CMD_GET_INTERFACE:
        if (it == interfaces_.end()) a.error = ENODEV;
        else a.parts.push_back({{interface(it->second.ifindex, it->second.iftype)}, Millis(0)});
        break;
    default: a.error = EOPNOTSUPP; break;
    }
    return a;
}

// A scripted answer takes precedence and is used up; the model steps in when none is left. With
// part delays of 10 and 20 ms and a close delay of 5, datagrams leave 10, 30 and 35 ms after the
// request, provided nothing earlier is still queued.
void Peer::answer_nl80211(Channel& c, const nlmsghdr* h, const Request& r)
{
    Answer a;
    auto s = scripts_.find(r.cmd);
    if (s != scripts_.end() && !s->second.empty()) {
        a = std::move(s->second.front());
        s->second.pop_front();
    } else {
        a = model_answer(r);
    }
    for (const auto& part : a.parts) {
        std::vector<uint8_t> dgram;
        for (const auto& m : part.messages) {
            std::vector<uint8_t> b = m.bytes;
            if (b.size() < NLMSG_HDRLEN) continue;
            auto* mh = reinterpret_cast<nlmsghdr*>(b.data());
            if (part.raw) {
                dgram.insert(dgram.end(), b.begin(), b.end());
                continue;
            }
            // Headers are rewritten on a copy to match the request, since a receiver pairs replies
            // by sequence number and port. The multi flag tells it to keep reading until DONE.
            mh->nlmsg_type = kFamilyId;
            mh->nlmsg_seq = h->nlmsg_seq;
            mh->nlmsg_pid = h->nlmsg_pid;
            mh->nlmsg_flags = r.dump() ? NLM_F_MULTI : 0;
            b.resize(NLMSG_ALIGN(b.size()));
            dgram.insert(dgram.end(), b.begin(), b.end());
        }
        queue(c, std::move(dgram), part.delay);
    }
    // Parts already queued are still sent; just the end is withheld.
    if (a.never_close) return;
    // An error closes dumps and single requests alike. A successful single request that did not
    // ask for an acknowledgement gets no closing message.
    if (a.error != 0) queue(c, error_message(h, -a.error), a.close_delay);
    else if (r.dump()) queue(c, done_message(h), a.close_delay);
    else if (h->nlmsg_flags & NLM_F_ACK) queue(c, error_message(h, 0), a.close_delay);
}

// The delay counts from the channel's previous due time or from now, whichever is later, so
// replies cannot overtake each other. With the last one due at 50 ms, a delay of 30 means 80. A
// reply due now goes out directly if nothing is waiting.
void Peer::queue(Channel& c, std::vector<uint8_t> datagram, Millis delay)
{
    auto now = Clock::now();
    auto due = std::max(now, c.last_due) + delay;
    c.last_due = due;
    if (due <= now && c.unsent == 0) {
        ::send(c.fd, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return;
    }
    ++c.unsent;
    pending_.push_back(std::make_unique<Pending>(Pending{c.id, due, std::move(datagram)}));
    // Stable, so replies with equal due times keep the order they were queued in; flush_due relies
    // on the front being the earliest.
    std::stable_sort(pending_.begin(), pending_.end(), [](auto& a, auto& b) { return a->due < b->due; });
    // Makes the loop run again and compute its poll timeout with this entry included.
    wake();
}

void Peer::flush_due()
{
    auto now = Clock::now();
    while (!pending_.empty() && pending_.front()->due <= now) {
        auto p = std::move(pending_.front());
        pending_.pop_front();
        auto it = channels_.find(p->channel);
        if (it == channels_.end()) continue;
        ::send(it->second->fd, p->data.data(), p->data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        --it->second->unsent;
    }
}

// Replaces the whole entry, including any BSSID and rate set before. No event is pushed.
void Peer::set_interface(const Interface& iface)
{
    std::lock_guard lk(mu_);
    interfaces_[iface.ifindex] = iface;
}

void Peer::remove_interface(uint32_t ifindex)
{
    std::lock_guard lk(mu_);
    interfaces_.erase(ifindex);
}

void Peer::script(uint8_t cmd, Answer answer)
{
    std::lock_guard lk(mu_);
    scripts_[cmd].push_back(std::move(answer));
}

// Needs the lock held. Sends at once, so an event can arrive before replies that are still
// delayed.
int Peer::push_locked(uint32_t group, const Message& msg)
{
    if (msg.bytes.size() < NLMSG_HDRLEN) return 0;
    std::vector<uint8_t> b = msg.bytes;
    auto* h = reinterpret_cast<nlmsghdr*>(b.data());
    h->nlmsg_type = kFamilyId;
    // Sequence and port 0 mark a message as a notification, not a reply to a request.
    h->nlmsg_seq = 0;
    h->nlmsg_pid = 0;
    h->nlmsg_flags = 0;
    int reached = 0;
    for (auto& [id, c] : channels_) {
        if (!c->groups.count(group)) continue;
        // A socket whose buffer is full is passed over and not counted; waiting for it would block
        // the whole peer under the lock.
        if (::send(c->fd, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) ++reached;
    }
    return reached;
}

int Peer::push_event(uint32_t group, const Message& msg)
{
    std::lock_guard lk(mu_);
    return push_locked(group, msg);
}

int Peer::associate(uint32_t ifindex, const Mac& bssid, uint32_t iftype)
{
    std::lock_guard lk(mu_);
    // Creates the interface with default values if it is unknown. A known one keeps its rate and
    // BSS status, and that rate goes into the event.
    Interface& iface = interfaces_[ifindex];
    iface.ifindex = ifindex;
    iface.iftype = iftype;
    iface.bssid = bssid;
    // NEW_STATION with the interface type besides the MAC and the rate.
    Message with_type = build(NL80211_CMD_NEW_STATION, [&](nl_msg* msg) {
        nla_put_u32(msg, NL80211_ATTR_IFINDEX, ifindex);
        nla_put(msg, NL80211_ATTR_MAC, 6, bssid.data());
        nla_put_u32(msg, NL80211_ATTR_IFTYPE, iftype);
        put_rate(msg, iface.rate);
    });
    return push_locked(kMlmeGroup, with_type);
}

int Peer::del_station(uint32_t ifindex, const Mac& mac)
{
    std::lock_guard lk(mu_);
    // The BSSID is cleared only if it equals the given MAC. The event goes out regardless, even
    // for an unknown interface.
    if (auto it = interfaces_.find(ifindex); it != interfaces_.end() && it->second.bssid == mac) it->second.bssid.reset();
    return push_locked(kMlmeGroup, station(ifindex, mac, std::nullopt, NL80211_CMD_DEL_STATION));
}

void Peer::drop_all()
{
    std::lock_guard lk(mu_);
    for (auto& [id, c] : channels_) ::close(c->fd);
    channels_.clear();
    pending_.clear();
    // The thread may be asleep polling descriptors just closed; waking it rebuilds the set and
    // notifies waiters. Recorded requests and socket numbering carry on.
    wake();
}

// Affects new connections only; open channels keep working.
void Peer::refuse(bool on)
{
    std::lock_guard lk(mu_);
    refuse_ = on;
}

// Returns a copy, so the caller can inspect it while the thread goes on recording.
std::vector<Request> Peer::requests() const
{
    std::lock_guard lk(mu_);
    return requests_;
}

std::vector<Request> Peer::requests(uint8_t cmd) const
{
    std::lock_guard lk(mu_);
    std::vector<Request> out;
    for (const auto& r : requests_)
        if (r.type == kFamilyId && r.cmd == cmd) out.push_back(r);
    return out;
}

bool Peer::wait_requests(const std::function<bool(const std::vector<Request>&)>& pred, Millis timeout)
{
    std::unique_lock lk(mu_);
    // The predicate runs with the lock held and must not call this object's locking methods. If it
    // already holds, there is no wait.
    return cv_.wait_for(lk, timeout, [&] { return pred(requests_); });
}

// Counts everything recorded since the last clear_requests, including requests from before this
// call.
bool Peer::wait_count(uint8_t cmd, size_t n, Millis timeout)
{
    return wait_requests(
        [&](const std::vector<Request>& rs) {
            return size_t(std::count_if(rs.begin(), rs.end(),
                                        [&](const Request& r) { return r.type == kFamilyId && r.cmd == cmd; })) >= n;
        },
        timeout);
}

int Peer::sockets() const
{
    std::lock_guard lk(mu_);
    return int(channels_.size());
}

int Peer::sockets_in(uint32_t group) const
{
    std::lock_guard lk(mu_);
    return int(std::count_if(channels_.begin(), channels_.end(), [&](auto& kv) { return kv.second->groups.count(group) > 0; }));
}

// Sockets that leave the group or close stop counting, so this tests the current membership, not
// how many ever joined.
bool Peer::wait_sockets_in(uint32_t group, int n, Millis timeout)
{
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
        return std::count_if(channels_.begin(), channels_.end(), [&](auto& kv) { return kv.second->groups.count(group) > 0; }) >= n;
    });
}

int Peer::sockets_connected() const
{
    std::lock_guard lk(mu_);
    // Numbering starts at 1, so after three connections the next number is 4 and the result is 3,
    // even if some have closed.
    return next_socket_ - 1;
}

void Peer::clear_requests()
{
    std::lock_guard lk(mu_);
    // Scripts, interfaces and channels are untouched; replies still queued will be sent.
    requests_.clear();
}

} // namespace bwc::nl80211sim
