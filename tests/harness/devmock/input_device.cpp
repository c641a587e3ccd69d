/*
 * Emulates an evdev input device for a program started with the shim, and builds the environment
 * that connects the two. A background thread accepts opens, answers ioctls on a control socket per
 * client and collects the input_event records the program writes to its data socket. Test threads
 * inject records, set key and switch state, force errors and unplug the device. Both sides share
 * their state under mu_, a plain mutex that is held while an ioctl handler runs, so a handler must
 * not call the locking methods of the same device.
 */
#include "input_device.h"

#include "protocol.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef BWC_DEVMOCK_SHIM_PATH
// Fallback for builds that define no path; a non-empty BWC_DEVMOCK_SHIM variable still wins in
// shim_path().
#define BWC_DEVMOCK_SHIM_PATH ""
#endif

namespace bwc::devmock {

namespace {

using wire::read_all;
using wire::write_all;

constexpr unsigned long kSizeMask = static_cast<unsigned long>(_IOC_SIZEMASK) << _IOC_SIZESHIFT;

// Some evdev requests carry the caller's buffer length in their number: EVIOCGNAME(32) and
// EVIOCGNAME(256) differ in the size bits alone and compare equal once these are cleared.
unsigned long without_size(unsigned long request) { return request & ~kSizeMask; }

void close_fd(int& fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Produces the native in-memory layout of input_event, so the program reading it must use the same
// layout.
std::vector<uint8_t> encode(const InputDevice::Record& r)
{
    input_event ev{};
    ev.input_event_sec = r.sec;
    ev.input_event_usec = r.usec;
    ev.type = r.type;
    ev.code = r.code;
    ev.value = r.value;
    const auto* p = reinterpret_cast<const uint8_t*>(&ev);
    return std::vector<uint8_t>(p, p + sizeof ev);
}

// Bit 30 lands in byte 3 with mask 0x40, the layout EVIOCGKEY and EVIOCGSW return. Codes beyond
// the map are ignored.
void set_bit(uint8_t* map, size_t size, uint16_t bit, bool on)
{
    if (bit / 8 >= size) return;
    if (on)
        map[bit / 8] |= uint8_t(1u << (bit % 8));
    else
        map[bit / 8] &= uint8_t(~(1u << (bit % 8)));
}

} // namespace

// Two entries give "dev1=sock1:dev2=sock2". Nothing is escaped, so the paths must not contain a
// colon.
std::string map_value(const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::string out;
    for (const auto& [dev, sock] : entries) {
        if (!out.empty()) out += ':';
        out += dev + "=" + sock;
    }
    return out;
}

std::string shim_path()
{
    const char* env = getenv("BWC_DEVMOCK_SHIM");
    return env && *env ? env : BWC_DEVMOCK_SHIM_PATH;
}

// With descriptors 0, 1 and 2 open the directory lists four entries, the fourth being its own
// stream, and the result is 3. Returns -1 if the directory cannot be opened.
int count_open_descriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1; // the directory stream itself
}

std::vector<std::string> child_env(const std::string& map)
{
    // AddressSanitizer refuses to start when a preloaded library comes before its runtime, unless
    // this check is off. Options already set are kept in front.
    std::string asan = "verify_asan_link_order=0";
    if (const char* old = getenv("ASAN_OPTIONS"); old && *old) asan = std::string(old) + ":" + asan;
    return {"LD_PRELOAD=" + shim_path(), "BWC_DEVMOCK=" + map, "ASAN_OPTIONS=" + asan};
}

Result<std::unique_ptr<InputDevice>> InputDevice::create(const std::string& socket_path)
{
    std::unique_ptr<InputDevice> d(new InputDevice());
    d->socket_path_ = socket_path;
    sockaddr_un addr{};
    if (socket_path.size() >= sizeof addr.sun_path)
        return failf("device endpoint path too long: %s", socket_path.c_str());
    d->listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (d->listen_fd_ < 0) return fail(errno_error("socket", errno));
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path.c_str());
    unlink(socket_path.c_str());
    if (bind(d->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(d->listen_fd_, 16) != 0)
        return fail(errno_error("bind " + socket_path, errno));
    // Non-blocking, so the loop in run() that empties the pipe ends when no byte is left.
    if (pipe2(d->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail(errno_error("pipe", errno));
    d->thread_ = std::thread([p = d.get()] { p->run(); });
    return d;
}

InputDevice::~InputDevice()
{
    {
        std::lock_guard<std::mutex> l(mu_);
        stop_ = true;
    }
    // The thread may be waiting in poll without a timeout and would not notice stop_ without this
    // byte.
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (auto& c : clients_) drop(c);
    close_fd(listen_fd_);
    close_fd(wake_[0]);
    close_fd(wake_[1]);
    if (!socket_path_.empty()) unlink(socket_path_.c_str());
}

void InputDevice::run()
{
    for (;;) {
        std::vector<pollfd> fds;
        {
            std::lock_guard<std::mutex> l(mu_);
            if (stop_) return;
            fds.push_back({wake_[0], POLLIN, 0});
            fds.push_back({listen_fd_, POLLIN, 0});
            // Two entries per client: client k sits at 2+2k (control) and 3+2k (data). After
            // unplug() the data descriptor is -1, which poll skips.
            for (auto& c : clients_) {
                fds.push_back({c.ctl, POLLIN, 0});
                fds.push_back({c.data, POLLIN, 0});
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        if (fds[0].revents) {
            char buf[64];
            while (read(wake_[0], buf, sizeof buf) > 0) {}
        }
        if (fds[1].revents & POLLIN) accept_client();
        std::lock_guard<std::mutex> l(mu_);
        if (stop_) return;
        for (size_t i = 2; i + 1 < fds.size(); i += 2) {
            auto it = std::find_if(clients_.begin(), clients_.end(),
                                   [&](const Client& c) { return c.ctl == fds[i].fd; });
            if (it == clients_.end()) continue;
            // unplug() may have closed the data socket since the poll, hence the comparison with
            // the polled descriptor. Records are read before the control socket is served, so up
            // to one buffer of them is kept even if the program has just closed.
            if (fds[i + 1].revents && it->data == fds[i + 1].fd) read_written(*it);
            if (fds[i].revents && !serve_ioctl(*it)) {
                drop(*it);
                clients_.erase(it);
                cv_.notify_all();
            }
        }
    }
}

void InputDevice::accept_client()
{
    int ctl = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (ctl < 0) return;
    wire::OpenRequest req{};
    const bool got = read_all(ctl, &req, sizeof req);
    if (got && req.magic == wire::kProbeMagic) {
        wire::OpenReply rep{};
        {
            std::lock_guard<std::mutex> l(mu_);
            // A probe reports whether the device is plugged in; an error set with fail_open() does
            // not show here.
            rep.error = gone_ ? ENOENT : 0;
        }
        wire::write_all(ctl, &rep, sizeof rep);
        ::close(ctl);
        return;
    }
    if (!got || req.magic != wire::kOpenMagic) {
        ::close(ctl);
        return;
    }
    std::lock_guard<std::mutex> l(mu_);
    wire::OpenReply rep{};
    rep.error = gone_ ? ENOENT : open_error_;
    // The access mode is two bits wide, and 0, 1 and 2 are the valid modes, so this refuses the
    // value 3.
    if (rep.error == 0 && (req.flags & O_ACCMODE) != O_RDONLY && (req.flags & O_ACCMODE) != O_RDWR &&
        (req.flags & O_ACCMODE) != O_WRONLY)
        rep.error = EINVAL;
    int pair[2] = {-1, -1};
    if (rep.error == 0 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        rep.error = errno;
    iovec iov{&rep, sizeof rep};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    char cbuf[CMSG_SPACE(sizeof(int))] = {};
    if (rep.error == 0) {
        msg.msg_control = cbuf;
        msg.msg_controllen = sizeof cbuf;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &pair[1], sizeof(int));
    }
    // Reached for refused opens as well: the error reply has gone out, and no client is recorded.
    if (sendmsg(ctl, &msg, MSG_NOSIGNAL) != ssize_t(sizeof rep) || rep.error != 0) {
        ::close(ctl);
        if (pair[0] >= 0) ::close(pair[0]);
        if (pair[1] >= 0) ::close(pair[1]);
        return;
    }
    Client c;
    c.ctl = ctl;
    c.data = pair[0];
    c.peer = pair[1];
    clients_.push_back(std::move(c));
    cv_.notify_all();
}

bool InputDevice::serve_ioctl(Client& c)
{
    wire::IoctlRequest req{};
    if (!read_all(c.ctl, &req, sizeof req) || req.magic != wire::kIoctlMagic ||
        req.arg_len > wire::kMaxArg)
        return false;
    std::vector<uint8_t> arg(req.arg_len);
    if (req.arg_len && !read_all(c.ctl, arg.data(), arg.size())) return false;
    unsigned long request = req.request;
    // Logged ahead of the choice below, so requests that fail are in the list too.
    requests_.push_back(request);
    int result;
    // Order matters: an unplugged device beats a forced failure, which beats a test's handler,
    // which beats the built-in answer.
    if (gone_) {
        result = -ENODEV;
    } else if (auto f = failures_.find(request); f != failures_.end()) {
        result = -f->second;
    } else if (auto h = handlers_.find(request); h != handlers_.end()) {
        result = h->second(arg, req.value);
    } else {
        result = answer(request, arg, req.value);
    }
    cv_.notify_all();
    wire::IoctlReply rep{};
    rep.result = result < 0 ? -1 : result;
    rep.error = result < 0 ? -result : 0;
    // The whole argument buffer goes back on success, even if fewer bytes were filled in.
    rep.arg_len = result < 0 ? 0 : uint32_t(arg.size());
    return write_all(c.ctl, &rep, sizeof rep) &&
           (rep.arg_len == 0 || write_all(c.ctl, arg.data(), rep.arg_len));
}

int InputDevice::answer(unsigned long request, std::vector<uint8_t>& arg, uint64_t value)
{
    // Cuts the data to the caller's buffer and returns the number of bytes copied, which becomes
    // the ioctl's result.
    auto copy_out = [&](const void* src, size_t n) {
        n = std::min(n, arg.size());
        std::memcpy(arg.data(), src, n);
        return int(n);
    };
    unsigned long bare = without_size(request);
    if (bare == without_size(EVIOCGKEY(0))) return copy_out(keys_, sizeof keys_);
    if (bare == without_size(EVIOCGSW(0))) return copy_out(switches_, sizeof switches_);
    // Eleven characters and the terminating zero; a buffer of 8 gets the first 8 bytes and no
    // terminator.
    if (bare == without_size(EVIOCGNAME(0))) return copy_out("bwc-devmock", 12);
    switch (request) {
    case EVIOCSCLOCKID: {
        int id = 0;
        std::memcpy(&id, arg.data(), std::min(arg.size(), sizeof id));
        if (id < 0 || id > 7) return -EINVAL;
        // Just recorded for clock_id(); send() stamps with CLOCK_MONOTONIC whatever was chosen.
        clock_id_ = id;
        return 0;
    }
    case EVIOCGRAB:
        // Grabs succeed without being tracked, so two clients can both hold one; releases alone
        // are counted.
        if (value == 0) ++grab_releases_;
        return 0;
    case EVIOCGVERSION: {
        int v = EV_VERSION;
        copy_out(&v, sizeof v);
        return 0;
    }
    case EVIOCGEFFECTS:
        copy_out(&max_effects_, sizeof max_effects_);
        return 0;
    case EVIOCSFF: {
        if (arg.size() < sizeof(ff_effect)) return -EINVAL;
        ff_effect e;
        std::memcpy(&e, arg.data(), sizeof e);
        if (e.type < FF_EFFECT_MIN || e.type > FF_EFFECT_MAX) return -EINVAL;
        // Id -1 asks for a new effect, while another id must name a stored effect, which is then
        // replaced.
        if (e.id == -1) {
            // This check also makes the search below end: with fewer effects than the limit, some
            // id under the limit is free. With ids 0 and 1 stored, next_effect_ at 1 and a limit
            // of 16, the search stops at 2. A limit of 0 returns before the modulo.
            if (int(effects_.size()) >= max_effects_) return -ENOSPC;
            while (effects_.count(next_effect_)) next_effect_ = (next_effect_ + 1) % max_effects_;
            e.id = int16_t(next_effect_);
        } else if (!effects_.count(e.id)) {
            return -EINVAL;
        }
        effects_[e.id] = e;
        // The program learns the assigned id from the returned structure.
        std::memcpy(arg.data(), &e, sizeof e);
        return 0;
    }
    case EVIOCRMFF:
        return effects_.erase(int(value)) ? 0 : -EINVAL;
    default:
        return -ENOTTY;
    }
}

// The socket is a byte stream, so a record can arrive in pieces. With 24-byte records, 30 bytes
// yield one record and leave 6 in pending for the next read.
void InputDevice::read_written(Client& c)
{
    uint8_t buf[4096];
    ssize_t n = recv(c.data, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    c.pending.insert(c.pending.end(), buf, buf + n);
    while (c.pending.size() >= sizeof(input_event)) {
        input_event ev;
        std::memcpy(&ev, c.pending.data(), sizeof ev);
        c.pending.erase(c.pending.begin(), c.pending.begin() + sizeof ev);
        written_.push_back({ev.input_event_sec, ev.input_event_usec, ev.type, ev.code, ev.value});
    }
    cv_.notify_all();
}

void InputDevice::drop(Client& c)
{
    close_fd(c.ctl);
    close_fd(c.data);
    close_fd(c.peer);
}

// Changes what EVIOCGKEY reports without sending an event; send() does both.
void InputDevice::set_key(uint16_t code, bool down)
{
    std::lock_guard<std::mutex> l(mu_);
    set_bit(keys_, sizeof keys_, code, down);
}

void InputDevice::set_switch(uint16_t code, bool on)
{
    std::lock_guard<std::mutex> l(mu_);
    set_bit(switches_, sizeof switches_, code, on);
}

void InputDevice::send(const std::vector<Record>& records)
{
    std::vector<uint8_t> bytes;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    {
        std::lock_guard<std::mutex> l(mu_);
        for (Record r : records) {
            // A time of zero means now, and the records stamped this way in one call share the
            // same time.
            if (r.sec == 0 && r.usec == 0) {
                r.sec = now.tv_sec;
                r.usec = now.tv_nsec / 1000;
            }
            // State changes before the bytes go out, so a program that asks for the key state on
            // receiving the event sees the new one. A repeat (value 2) counts as down.
            if (r.type == EV_KEY) set_bit(keys_, sizeof keys_, r.code, r.value != 0);
            if (r.type == EV_SW) set_bit(switches_, sizeof switches_, r.code, r.value != 0);
            auto b = encode(r);
            bytes.insert(bytes.end(), b.begin(), b.end());
        }
    }
    // Called after the lock above is released, because send_raw() takes the same non-recursive
    // mutex.
    send_raw(bytes);
}

// The bytes need not form whole records, which lets a test send a cut one. They go to clients open
// now; nothing is kept for later opens.
void InputDevice::send_raw(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> l(mu_);
    for (auto& c : clients_)
        if (c.data >= 0) write_all(c.data, bytes.data(), bytes.size());
}

void InputDevice::unplug(bool with_error)
{
    std::lock_guard<std::mutex> l(mu_);
    gone_ = true;
    for (auto& c : clients_) {
        if (c.data < 0) continue;
        if (with_error) {
            // Unread bytes in our end when it closes make the program's end report an error
            // (ECONNRESET) together with the hang-up, as an unplugged evdev device does.
            (void)!::send(c.peer, "u", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        } else {
            uint8_t buf[256];
            // Draining our end first makes the close a plain hang-up. Records the program wrote
            // that were not yet read are dropped without reaching written().
            while (recv(c.data, buf, sizeof buf, MSG_DONTWAIT) > 0) {}
        }
        // The control socket stays open, so the program's next ioctl is still answered, with
        // ENODEV.
        close_fd(c.data);
        close_fd(c.peer);
    }
    // The thread may be polling descriptors closed just now; waking it makes it rebuild its list.
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
}

// Opens from before the unplug get ioctl answers again but no records, since their data sockets
// are closed; the program must open the device anew.
void InputDevice::plug()
{
    std::lock_guard<std::mutex> l(mu_);
    gone_ = false;
}

void InputDevice::fail_open(int err)
{
    std::lock_guard<std::mutex> l(mu_);
    open_error_ = err;
}

// Matches the full request number, size bits included, so for EVIOCGKEY use the buffer length the
// program passes. An err of 0 clears the failure.
void InputDevice::fail_ioctl(unsigned long request, int err)
{
    std::lock_guard<std::mutex> l(mu_);
    if (err)
        failures_[request] = err;
    else
        failures_.erase(request);
}

// The match is exact here too, and a handler replaces the built-in answer for that number.
void InputDevice::on_ioctl(unsigned long request, IoctlHandler h)
{
    std::lock_guard<std::mutex> l(mu_);
    handlers_[request] = std::move(h);
}

int InputDevice::open_count() const
{
    std::lock_guard<std::mutex> l(mu_);
    return int(clients_.size());
}

bool InputDevice::wait_open(int n, Duration timeout) const
{
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return int(clients_.size()) == n; });
}

// The device keeps a single clock id, so with several clients this is the last one set.
int InputDevice::clock_id() const
{
    std::lock_guard<std::mutex> l(mu_);
    return clock_id_;
}

int InputDevice::grab_releases() const
{
    std::lock_guard<std::mutex> l(mu_);
    return grab_releases_;
}

std::vector<unsigned long> InputDevice::requests() const
{
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
}

// Effects belong to the device, not to a client: they stay after the descriptor that uploaded them
// is closed.
std::map<int, ff_effect> InputDevice::effects() const
{
    std::lock_guard<std::mutex> l(mu_);
    return effects_;
}

std::vector<InputDevice::Record> InputDevice::written() const
{
    std::lock_guard<std::mutex> l(mu_);
    return written_;
}

// Counts whole records from all clients since creation, not those added after the call.
bool InputDevice::wait_written(size_t n, Duration timeout) const
{
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return written_.size() >= n; });
}

// Lowering the limit removes no stored effect; it makes new uploads fail with ENOSPC while the
// count is at or above it.
void InputDevice::set_max_effects(int n)
{
    std::lock_guard<std::mutex> l(mu_);
    max_effects_ = n;
}

} // namespace bwc::devmock
