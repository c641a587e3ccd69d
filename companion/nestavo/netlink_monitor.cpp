/*
 * Follows one interface over three netlink sockets watched by a GLib main loop: one for nl80211
 * queries, one for the scan and mlme event groups, one for link changes. Replies and events both
 * pass through examine_nl80211(), whose updates go to the callback. A start, a request or a change
 * of the link flags begins a query sequence of scan, station and interface, each step sent after
 * the previous one has ended. The interface index and known BSSID are shared by these paths
 * without a lock, so everything has to run on the thread of the main context. A lost socket is
 * freed and reopened by a timer.
 */
#include "companion/nestavo/netlink_monitor.h"

#include <glib-unix.h>
#include <glib.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>

#include <netlink/attr.h>
#include <netlink/errno.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

#include <cstring>

namespace nestavo {

namespace {

// The u32 value of an attribute, or nothing when it is missing or too short.
std::optional<uint32_t> get_u32(const nlattr* a)
{
    // A shorter attribute would make nla_get_u32 read past its end.
    if (!a || nla_len(a) < int(sizeof(uint32_t))) return std::nullopt;
    return nla_get_u32(const_cast<nlattr*>(a));
}

std::optional<Bssid> get_mac(const nlattr* a)
{
    if (!a || nla_len(a) != 6) return std::nullopt;
    Bssid b;
    std::memcpy(b.data(), nla_data(a), 6);
    return b;
}

// The transmit bitrate of a station information attribute, in bit/s.
std::optional<uint64_t> tx_bitrate(nlattr* sta_info)
{
    // The parser fills entries 0 to the maximum, hence the extra one, and leaves absent attributes
    // null.
    nlattr* sinfo[NL80211_STA_INFO_MAX + 1];
    if (nla_parse_nested(sinfo, NL80211_STA_INFO_MAX, sta_info, nullptr) < 0) return std::nullopt;
    if (!sinfo[NL80211_STA_INFO_TX_BITRATE]) return std::nullopt;
    nlattr* rinfo[NL80211_RATE_INFO_MAX + 1];
    if (nla_parse_nested(rinfo, NL80211_RATE_INFO_MAX, sinfo[NL80211_STA_INFO_TX_BITRATE], nullptr) < 0)
        return std::nullopt;
    // Rates come in units of 100 kbit/s, so 540 gives 54000000. The 32-bit attribute goes first,
    // as the 16-bit one cannot hold more than 6553.5 Mbit/s.
    if (auto r32 = get_u32(rinfo[NL80211_RATE_INFO_BITRATE32])) return uint64_t(*r32) * 100000;
    const nlattr* r16 = rinfo[NL80211_RATE_INFO_BITRATE];
    if (r16 && nla_len(r16) >= int(sizeof(uint16_t)))
        return uint64_t(nla_get_u16(const_cast<nlattr*>(r16))) * 100000;
    return std::nullopt;
}

// The BSSID of a BSS entry that the interface is associated with (or joined, for IBSS).
std::optional<Bssid> associated_bss(nlattr* bss_attr)
{
    nlattr* bss[NL80211_BSS_MAX + 1];
    if (nla_parse_nested(bss, NL80211_BSS_MAX, bss_attr, nullptr) < 0) return std::nullopt;
    auto status = get_u32(bss[NL80211_BSS_STATUS]);
    // A scan dump also lists neighbouring access points; those entries carry no status and yield
    // nothing.
    if (!status || (*status != NL80211_BSS_STATUS_ASSOCIATED && *status != NL80211_BSS_STATUS_IBSS_JOINED))
        return std::nullopt;
    return get_mac(bss[NL80211_BSS_BSSID]);
}

} // namespace

// One message can give several updates, in a fixed order: a new station with a rate yields the
// BSSID and then the bitrate. known_bssid is both read by the station query and changed here; a
// message that names no BSSID leaves it alone.
std::vector<LinkUpdate> examine_nl80211(const nlmsghdr* msg, int ifindex, std::optional<Bssid>& known_bssid)
{
    std::vector<LinkUpdate> out;
    auto* nlh = const_cast<nlmsghdr*>(msg);
    if (!genlmsg_valid_hdr(nlh, 0)) return out;
    nlattr* tb[NL80211_ATTR_MAX + 1];
    if (genlmsg_parse(nlh, 0, tb, NL80211_ATTR_MAX, nullptr) < 0) return out;
    auto index = get_u32(tb[NL80211_ATTR_IFINDEX]);
    if (!index || int(*index) != ifindex) return out;
    const uint8_t cmd = static_cast<const genlmsghdr*>(nlmsg_data(nlh))->cmd;

    if (tb[NL80211_ATTR_MAC]) {
        // Only station commands are considered, because the address in other messages may be
        // something else: an interface reply carries the interface's own.
        if (cmd == NL80211_CMD_DEL_STATION) {
            known_bssid.reset();
            out.push_back(LinkUpdate::kernel_bssid(std::nullopt));
        } else if (cmd == NL80211_CMD_NEW_STATION) {
            if (auto mac = get_mac(tb[NL80211_ATTR_MAC])) {
                known_bssid = mac;
                out.push_back(LinkUpdate::kernel_bssid(mac));
            }
        }
    }
    if (tb[NL80211_ATTR_STA_INFO]) {
        if (auto rate = tx_bitrate(tb[NL80211_ATTR_STA_INFO])) out.push_back(LinkUpdate::bitrate(*rate));
    }
    if (tb[NL80211_ATTR_BSS]) {
        if (auto bssid = associated_bss(tb[NL80211_ATTR_BSS])) {
            known_bssid = bssid;
            out.push_back(LinkUpdate::kernel_bssid(bssid));
        }
    }
    if (auto type = get_u32(tb[NL80211_ATTR_IFTYPE])) out.push_back(LinkUpdate::interface_type(*type));
    return out;
}

namespace {

enum class Which { Command, Event, Routing };

const char* watch_name(Which w)
{
    switch (w) {
    case Which::Command: return "cmd";
    case Which::Event: return "ge";
    case Which::Routing: return "rt";
    }
    return "?";
}

// Query sequence steps.
enum Step { kIdle = 0, kScan = 1, kStation = 2, kInterface = 3 };

} // namespace

// The sockets' addresses are handed to libnl, GLib and the timers, and each socket points back
// here, so this object must stay where it was built.
struct NetlinkMonitor::Impl {
    struct Socket {
        Which which;
        nl_sock* sk = nullptr;
        nl_cb* cb = nullptr;
        guint watch = 0;
        // Nonzero while a reopen timer runs, which keeps a second one from being started.
        bwc::Timers::Id reopen = 0;
        int family = 0; // nl80211 family id (generic sockets)
        Impl* self = nullptr;
    };

    std::string ifname;
    UpdateFn on_update;
    bwc::Timers& timers;
    GMainContext* context;

    Socket cmd{Which::Command};
    Socket ev{Which::Event};
    Socket rt{Which::Routing};

    int ifindex = 0;
    unsigned last_flags = 0;
    bool started = false;

    // Query sequence.
    Step step = kIdle;
    bool running = false;
    bool again = false;
    bool deferred = false;   // asked for while the command socket is closed
    bool step_done = false;  // the current request's last reply (DONE, ACK or error) was read
    uint32_t step_seq = 0;   // sequence number of the current request
    std::optional<Bssid> known_bssid;
    // Counts reruns as well as fresh starts.
    unsigned sequences = 0;

    Impl(std::string n, UpdateFn f, bwc::Timers& t, GMainContext* c)
        : ifname(std::move(n)), on_update(std::move(f)), timers(t), context(c)
    {
        cmd.self = ev.self = rt.self = this;
    }

    // Without a given context this depends on the calling thread, so stop() must run on the same
    // thread as start() to find the watches again.
    GMainContext* ctx() const { return context ? context : g_main_context_get_thread_default(); }

    void lookup_interface()
    {
        // Zero when the interface does not exist; send() then refuses until a link message brings
        // a valid index.
        ifindex = int(if_nametoindex(ifname.c_str()));
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        ifreq req{};
        std::strncpy(req.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
        // Remembering the flags at the start keeps the first link message from causing a query
        // when nothing has changed.
        if (ioctl(fd, SIOCGIFFLAGS, &req) == 0) last_flags = unsigned(req.ifr_flags) & kLinkFlagsMask;
        ::close(fd);
    }

    void deliver(const std::vector<LinkUpdate>& updates)
    {
        for (const auto& u : updates)
            if (on_update) on_update(u);
    }

    // --- sockets ---

    static int on_valid(nl_msg* msg, void* arg)
    {
        auto* s = static_cast<Socket*>(arg);
        s->self->handle_message(*s, nlmsg_hdr(msg));
        return NL_OK;
    }

    // The closing message of a request (DONE, acknowledgement or error) ends the query step
    // when it answers the request that step sent.
    void closing(const Socket& s, uint32_t seq)
    {
        // The ending of an older request has another sequence number; counting it would move the
        // sequence on before the current replies were read.
        if (s.which == Which::Command && seq == step_seq) step_done = true;
    }

    static int on_end(nl_msg* msg, void* arg)
    {
        auto* s = static_cast<Socket*>(arg);
        s->self->closing(*s, nlmsg_hdr(msg)->nlmsg_seq);
        return NL_OK;
    }

    static int on_error(sockaddr_nl*, nlmsgerr* err, void* arg)
    {
        auto* s = static_cast<Socket*>(arg);
        // An error reply contains the header of the request that failed, and its sequence number
        // is the one to compare.
        s->self->closing(*s, err->msg.nlmsg_seq);
        // Skipping keeps the receive loop going. An error reply thus ends only its query step,
        // whereas a negative result would make read_socket() drop the socket.
        return NL_SKIP;
    }

    static gboolean on_input(gint, GIOCondition cond, gpointer data)
    {
        auto* s = static_cast<Socket*>(data);
        // Once the socket is lost its descriptor is closed, so the watch has to end with it.
        return s->self->read_socket(*s, cond) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }

    bool open_socket(Socket& s)
    {
        nl_sock* sk = nl_socket_alloc();
        if (!sk) return false;
        int family = 0;
        bool ok = false;
        if (s.which == Which::Routing) {
            // Joining the link group brings a message for every interface; handle_link() picks out
            // the right one.
            ok = nl_connect(sk, NETLINK_ROUTE) == 0 && nl_socket_add_membership(sk, RTNLGRP_LINK) == 0;
        } else if (genl_connect(sk) == 0 && (family = genl_ctrl_resolve(sk, "nl80211")) > 0) {
            ok = true;
            if (s.which == Which::Event) {
                int scan = genl_ctrl_resolve_grp(sk, "nl80211", "scan");
                int mlme = genl_ctrl_resolve_grp(sk, "nl80211", "mlme");
                ok = scan >= 0 && mlme >= 0 && nl_socket_add_membership(sk, scan) == 0 &&
                     nl_socket_add_membership(sk, mlme) == 0;
            }
        }
        if (ok) {
            // Events carry no sequence number that libnl expects, and replies are read later from
            // the main loop, so the check would reject them. Nonblocking mode comes after the
            // family and group lookups, which wait for their answers.
            nl_socket_disable_seq_check(sk);
            ok = nl_socket_set_nonblocking(sk) == 0;
        }
        if (!ok) {
            // Nothing has been stored in the Socket yet, so the next attempt starts from a clean
            // state.
            nl_socket_free(sk);
            return false;
        }
        s.sk = sk;
        s.family = family;
        nl_socket_modify_cb(sk, NL_CB_VALID, NL_CB_CUSTOM, on_valid, &s);
        nl_socket_modify_cb(sk, NL_CB_FINISH, NL_CB_CUSTOM, on_end, &s);
        nl_socket_modify_cb(sk, NL_CB_ACK, NL_CB_CUSTOM, on_end, &s);
        nl_socket_modify_err_cb(sk, NL_CB_CUSTOM, on_error, &s);
        // Takes a reference that free_socket() gives back with nl_cb_put.
        s.cb = nl_socket_get_cb(sk);
        GSource* src = g_unix_fd_source_new(nl_socket_get_fd(sk), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR));
        g_source_set_callback(src, reinterpret_cast<GSourceFunc>(reinterpret_cast<void*>(on_input)), &s, nullptr);
        s.watch = g_source_attach(src, ctx());
        // The context keeps its own reference to the source, so the watch lives on.
        g_source_unref(src);
        return true;
    }

    // Frees the socket; the watch is already gone (or is removed by the caller).
    void free_socket(Socket& s)
    {
        if (s.cb) nl_cb_put(s.cb);
        if (s.sk) nl_socket_free(s.sk);
        s.cb = nullptr;
        s.sk = nullptr;
        s.watch = 0;
        s.family = 0;
    }

    void schedule_reopen(Socket& s)
    {
        if (s.reopen || !started) return;
        // Returning true keeps the timer for another attempt, false ends it. The id is cleared on
        // success so that a later loss can start a new timer.
        s.reopen = timers.start(kNetlinkReopenInterval, [this, &s] {
            if (!open_socket(s)) return true;
            s.reopen = 0;
            syslog(LOG_INFO, "netlink %s socket reopened", watch_name(s.which));
            if (s.which == Which::Command) command_socket_opened();
            return false;
        });
    }

    // A watch that ended before stop: the socket is freed and reopened every second.
    void lose_socket(Socket& s)
    {
        syslog(LOG_WARNING, "netlink %s socket closed, reopening", watch_name(s.which));
        free_socket(s);
        if (s.which == Which::Command) {
            // Replies to the request in flight are gone with the socket.
            if (running) deferred = true;
            running = false;
            // A rerun that was asked for needs no flag of its own, as the deferred sequence begins
            // with the scan anyway.
            again = false;
            step = kIdle;
        }
        schedule_reopen(s);
    }

    bool read_socket(Socket& s, GIOCondition cond)
    {
        int r = 0;
        if (cond & G_IO_IN) {
            // Reads until nothing is left; the callbacks run inside this call and at most mark the
            // step as done.
            while ((r = nl_recvmsgs_report(s.sk, s.cb)) > 0) {
            }
            if (r == -NLE_AGAIN || r == -NLE_INTR) r = 0; // everything pending was read
        }
        if (r < 0 || (cond & (G_IO_HUP | G_IO_ERR | G_IO_NVAL))) {
            // The socket is null after this, so nothing below may use it.
            lose_socket(s);
            return false;
        }
        // The next request is sent here and not from a callback, when the pending messages have
        // been drained.
        if (s.which == Which::Command && running && step_done) advance();
        return true;
    }

    void handle_message(Socket& s, nlmsghdr* nlh)
    {
        if (s.which == Which::Routing) {
            handle_link(nlh);
            return;
        }
        if (nlh->nlmsg_type != s.family || !genlmsg_valid_hdr(nlh, 0)) return;
        if (s.which == Which::Command) {
            const uint8_t cmd = static_cast<const genlmsghdr*>(nlmsg_data(nlh))->cmd;
            // Station deletions are not in this list, so a cleared BSSID is only ever reported
            // from the event socket.
            if (cmd != NL80211_CMD_NEW_INTERFACE && cmd != NL80211_CMD_SET_STATION &&
                cmd != NL80211_CMD_NEW_STATION && cmd != NL80211_CMD_NEW_SCAN_RESULTS)
                return;
        }
        deliver(examine_nl80211(nlh, ifindex, known_bssid));
    }

    void handle_link(nlmsghdr* nlh)
    {
        if (nlh->nlmsg_type != RTM_NEWLINK && nlh->nlmsg_type != RTM_DELLINK) return;
        if (!nlmsg_valid_hdr(nlh, sizeof(ifinfomsg))) return;
        nlattr* tb[IFLA_MAX + 1];
        if (nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, nullptr) < 0 || !tb[IFLA_IFNAME]) return;
        const nlattr* name = tb[IFLA_IFNAME];
        // The length is compared first, bounded by the attribute: for "wlan0", the name "wlan01"
        // has 6 characters against 5 and is rejected.
        if (strnlen(static_cast<const char*>(nla_data(name)), size_t(nla_len(name))) != ifname.size() ||
            std::memcmp(nla_data(name), ifname.data(), ifname.size()) != 0)
            return;
        // An interface that is removed and created again gets a new index, and queries with the
        // old one would fail.
        ifindex = int(if_nametoindex(ifname.c_str()));
        const auto* ifi = static_cast<const ifinfomsg*>(nlmsg_data(nlh));
        unsigned flags = ifi->ifi_flags & kLinkFlagsMask;
        if (flags != last_flags) request_query();
        last_flags = flags;
    }

    // --- query sequence ---

    void request_query()
    {
        // Requests made during a sequence collapse into one: three of them cause a single rerun.
        if (running) {
            again = true;
        } else if (!cmd.sk) {
            deferred = true;
        } else {
            begin();
        }
    }

    void command_socket_opened()
    {
        if (deferred) {
            deferred = false;
            begin();
        }
    }

    void begin()
    {
        running = true;
        ++sequences;
        send_step(kScan);
    }

    bool send(uint8_t command, int flags, const std::optional<Bssid>& mac)
    {
        if (ifindex <= 0 || !cmd.sk) return false;
        nl_msg* msg = nlmsg_alloc();
        if (!msg) return false;
        // Flags of 0 still bring a closing message, because nl_send_auto asks for an
        // acknowledgement by default. Without it the station and interface steps would not end.
        bool ok = genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, cmd.family, 0, flags, command, 0) &&
                  nla_put_u32(msg, NL80211_ATTR_IFINDEX, uint32_t(ifindex)) == 0 &&
                  (!mac || nla_put(msg, NL80211_ATTR_MAC, 6, mac->data()) == 0);
        ok = ok && nl_send_auto(cmd.sk, msg) >= 0;
        // The automatic sequence number is filled in by the sending, so it can only be read
        // afterwards. Replies are read later from the main loop and find it set.
        if (ok) step_seq = nlmsg_hdr(msg)->nlmsg_seq;
        nlmsg_free(msg);
        return ok;
    }

    void send_step(Step next)
    {
        // Goes round again only when finish() asks for a rerun. That clears the mark, so if the
        // new scan request fails too, the second finish() ends the loop.
        for (;;) {
            step = next;
            step_done = false;
            bool sent = false;
            switch (next) {
            case kScan: sent = send(NL80211_CMD_GET_SCAN, NLM_F_DUMP, std::nullopt); break;
            // With no BSSID known after the scan nothing is sent, so the sequence ends here and
            // the interface is not asked.
            case kStation: sent = known_bssid && send(NL80211_CMD_GET_STATION, 0, known_bssid); break;
            case kInterface: sent = send(NL80211_CMD_GET_INTERFACE, 0, std::nullopt); break;
            case kIdle: break;
            }
            if (sent) return;
            // A request that cannot be built or sent ends the sequence; a pending rerun starts
            // once more from the scan.
            if (!finish()) return;
            next = kScan;
        }
    }

    // The sequence is done: true when it starts again (marked while it ran).
    bool finish()
    {
        step = kIdle;
        if (!again) {
            running = false;
            return false;
        }
        again = false;
        // The rerun asks for a station only if its own scan or a newer event has named one.
        known_bssid.reset();
        ++sequences;
        return true;
    }

    // Runs after any closing message, errors included: a station request that is answered with an
    // error still leads on to the interface step.
    void advance()
    {
        switch (step) {
        case kScan: send_step(kStation); break;
        case kStation: send_step(kInterface); break;
        case kInterface:
        case kIdle:
            if (finish()) send_step(kScan);
            break;
        }
    }

    // The timer refers to this socket and is cancelled first. The source is destroyed before the
    // descriptor is closed, or the main loop would poll a closed or reused number.
    void remove_watch(Socket& s)
    {
        if (s.reopen) timers.cancel(s.reopen);
        s.reopen = 0;
        if (s.sk) {
            GSource* src = g_main_context_find_source_by_id(ctx(), s.watch);
            if (src) g_source_destroy(src);
            else syslog(LOG_ERR, "Could not remove netlink I/O %s watch", watch_name(s.which));
        }
        free_socket(s);
    }
};

NetlinkMonitor::NetlinkMonitor(std::string ifname, UpdateFn on_update, bwc::Timers& timers, GMainContext* context)
    : impl_(std::make_unique<Impl>(std::move(ifname), std::move(on_update), timers, context))
{
}

// The watches and timers hold pointers into Impl and have to be gone before it is destroyed; the
// timers object must therefore outlive the monitor.
NetlinkMonitor::~NetlinkMonitor() { stop(); }

bool NetlinkMonitor::start()
{
    Impl& m = *impl_;
    // A second call opens nothing and only tells whether all three sockets are open at the moment.
    if (m.started) return sockets_open();
    // Set before the sockets are opened, since schedule_reopen() does nothing while it is false.
    m.started = true;
    // The index must be known before the query below, which cannot be sent without it.
    m.lookup_interface();
    bool ok = true;
    for (auto* s : {&m.cmd, &m.ev, &m.rt}) {
        if (!m.open_socket(*s)) {
            syslog(LOG_ERR, "Could not open the netlink %s socket, retrying every second", watch_name(s->which));
            m.schedule_reopen(*s);
            ok = false;
        }
    }
    // If the command socket failed to open, the query is deferred until the timer has reopened it.
    m.request_query();
    return ok;
}

void NetlinkMonitor::stop()
{
    Impl& m = *impl_;
    if (!m.started) return;
    m.started = false;
    m.remove_watch(m.ev);
    m.remove_watch(m.rt);
    m.remove_watch(m.cmd);
    // A later start() begins with an idle sequence; a leftover running flag would make it wait for
    // a reply that cannot come.
    m.running = m.again = m.deferred = false;
    m.step = kIdle;
}

void NetlinkMonitor::request_query() { impl_->request_query(); }
int NetlinkMonitor::ifindex() const { return impl_->ifindex; }
bool NetlinkMonitor::query_running() const { return impl_->running; }
unsigned NetlinkMonitor::query_sequences_started() const { return impl_->sequences; }
bool NetlinkMonitor::sockets_open() const { return impl_->cmd.sk && impl_->ev.sk && impl_->rt.sk; }

} // namespace nestavo
