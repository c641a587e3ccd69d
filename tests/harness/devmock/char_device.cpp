/*
 * Plays the device's side of a small socket protocol on a background thread. The thread polls a
 * wake pipe, the listening socket and the control socket of each open client; an open is answered
 * by passing back one end of a socket pair, and a request runs the handler registered for its
 * number. Test threads and the device thread share the client list, handlers and request log under
 * mu_, a recursive mutex, so a handler running with it held can call back into the object.
 * Shutdown sets stop_, wakes the poll and joins the thread before closing descriptors.
 */
#include "char_device.h"

#include "protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bwc::devmock {

namespace {

// Resetting to -1 makes a second close harmless; the old number may by then belong to another
// descriptor.
void close_fd(int& fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

} // namespace

// A transfer cut short counts as failure too, so after false some bytes may already have been
// copied.
bool CharDevice::Peer::write(uint64_t address, const void* data, size_t size) const
{
    iovec local{const_cast<void*>(data), size};
    iovec remote{reinterpret_cast<void*>(uintptr_t(address)), size};
    return process_vm_writev(pid_, &local, 1, &remote, 1, 0) == ssize_t(size);
}

bool CharDevice::Peer::read(uint64_t address, void* data, size_t size) const
{
    iovec local{data, size};
    iovec remote{reinterpret_cast<void*>(uintptr_t(address)), size};
    return process_vm_readv(pid_, &local, 1, &remote, 1, 0) == ssize_t(size);
}

Result<std::unique_ptr<CharDevice>> CharDevice::create(const std::string& socket_path)
{
    std::unique_ptr<CharDevice> d(new CharDevice());
    d->socket_path_ = socket_path;
    sockaddr_un addr{};
    // The path needs room for its terminating zero, which the strcpy below relies on.
    if (socket_path.size() >= sizeof addr.sun_path)
        return failf("device endpoint path too long: %s", socket_path.c_str());
    d->listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (d->listen_fd_ < 0) return fail(errno_error("socket", errno));
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path.c_str());
    // A socket file left at this path would make bind fail with EADDRINUSE.
    unlink(socket_path.c_str());
    if (bind(d->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(d->listen_fd_, 16) != 0)
        return fail(errno_error("bind " + socket_path, errno));
    if (pipe2(d->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail(errno_error("pipe", errno));
    // Started last, so the failures above return with no thread running. The raw pointer stays
    // valid because the destructor joins the thread.
    d->thread_ = std::thread([p = d.get()] { p->run(); });
    return d;
}

CharDevice::~CharDevice()
{
    {
        std::lock_guard l(mu_);
        stop_ = true;
    }
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    // Once joined, the device thread no longer uses the clients, so they are closed without the
    // lock.
    if (thread_.joinable()) thread_.join();
    for (auto& c : clients_) drop(c);
    close_fd(listen_fd_);
    close_fd(wake_[0]);
    close_fd(wake_[1]);
    if (!socket_path_.empty()) unlink(socket_path_.c_str());
}

void CharDevice::run()
{
    for (;;) {
        std::vector<pollfd> fds;
        {
            std::lock_guard l(mu_);
            if (stop_) return;
            fds.push_back({wake_[0], POLLIN, 0});
            fds.push_back({listen_fd_, POLLIN, 0});
            for (auto& c : clients_) fds.push_back({c.ctl, POLLIN, 0});
        }
        // After EINTR the revents are still zero from the setup above, so the pass does nothing
        // and polls again.
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        if (fds[0].revents) {
            char buf[64];
            while (::read(wake_[0], buf, sizeof buf) > 0) {}
        }
        if (fds[1].revents & POLLIN) accept_client();
        std::lock_guard l(mu_);
        if (stop_) return;
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            // Looked up by descriptor, not by index: accepting or erasing a client can move the
            // vector's elements.
            auto it = std::find_if(clients_.begin(), clients_.end(),
                                   [&](const Client& c) { return c.ctl == fds[i].fd; });
            if (it == clients_.end()) continue;
            if (!serve(*it)) {
                drop(*it);
                clients_.erase(it);
                cv_.notify_all();
            }
        }
    }
}

void CharDevice::accept_client()
{
    int ctl = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (ctl < 0) return;
    wire::OpenRequest req{};
    // Read before mu_ is taken, so a peer slow to send its request does not hold up test calls.
    const bool got = wire::read_all(ctl, &req, sizeof req);
    if (got && req.magic == wire::kProbeMagic) {
        wire::OpenReply rep{}; // a request-driven device is there while it listens
        wire::write_all(ctl, &rep, sizeof rep);
        ::close(ctl);
        return;
    }
    if (!got || req.magic != wire::kOpenMagic) {
        ::close(ctl);
        return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    getsockopt(ctl, SOL_SOCKET, SO_PEERCRED, &cred, &len);
    std::lock_guard l(mu_);
    wire::OpenReply rep{};
    rep.error = open_error_;
    int pair[2] = {-1, -1};
    if (rep.error == 0 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        rep.error = errno;
    iovec iov{&rep, sizeof rep};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    char cbuf[CMSG_SPACE(sizeof(int))] = {};
    // The descriptor travels as SCM_RIGHTS data beside the reply, and a refused open sends the
    // reply alone.
    if (rep.error == 0) {
        msg.msg_control = cbuf;
        msg.msg_controllen = sizeof cbuf;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &pair[1], sizeof(int));
    }
    if (sendmsg(ctl, &msg, MSG_NOSIGNAL) != ssize_t(sizeof rep) || rep.error != 0) {
        ::close(ctl);
        if (pair[0] >= 0) ::close(pair[0]);
        if (pair[1] >= 0) ::close(pair[1]);
        return;
    }
    Client c;
    c.ctl = ctl;
    c.data = pair[0];
    // While this copy is open, the program closing its end does not hang up the pair; the close
    // has to show on ctl.
    c.peer = pair[1];
    c.pid = cred.pid;
    // A new client starts as not readable, so this brings it to the current level.
    apply_readable(c);
    clients_.push_back(c);
    cv_.notify_all();
}

bool CharDevice::serve(Client& c)
{
    wire::IoctlRequest req{};
    if (!wire::read_all(c.ctl, &req, sizeof req) || req.magic != wire::kIoctlMagic ||
        req.arg_len > wire::kMaxArg)
        return false;
    std::vector<uint8_t> arg(req.arg_len);
    if (req.arg_len && !wire::read_all(c.ctl, arg.data(), arg.size())) return false;
    // Logged before the handler lookup, so unanswered requests are counted as well.
    requests_.push_back(req.request);
    int result = -ENOTTY;
    if (auto h = handlers_.find(req.request); h != handlers_.end())
        result = h->second(Peer(c.pid), arg, req.value);
    // A handler may have changed the readable state; every client follows it.
    for (auto& other : clients_) apply_readable(other);
    // Waiters need mu_, which run() holds for the rest of the pass, so they resume after the reply
    // was written.
    cv_.notify_all();
    wire::IoctlReply rep{};
    // A handler's -5 becomes result -1 with error 5 and no argument bytes; 0 or more goes back
    // with the argument as the handler left it.
    rep.result = result < 0 ? -1 : result;
    rep.error = result < 0 ? -result : 0;
    rep.arg_len = result < 0 ? 0 : uint32_t(arg.size());
    return wire::write_all(c.ctl, &rep, sizeof rep) &&
           (rep.arg_len == 0 || wire::write_all(c.ctl, arg.data(), rep.arg_len));
}

void CharDevice::apply_readable(Client& c)
{
    // Acting only on a change keeps at most one byte queued, however often the same level is set.
    if (c.readable == readable_ || c.data < 0) return;
    if (readable_) {
        (void)!::send(c.data, "r", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
        // The byte is still in the program's end (it reads records through requests): take it
        // back through our duplicate of that end.
        char b;
        while (recv(c.peer, &b, 1, MSG_DONTWAIT) > 0) {}
    }
    c.readable = readable_;
}

void CharDevice::drop(Client& c)
{
    close_fd(c.ctl);
    close_fd(c.data);
    close_fd(c.peer);
}

void CharDevice::on_ioctl(unsigned long request, Handler h)
{
    std::lock_guard l(mu_);
    handlers_[request] = std::move(h);
}

// Affects later opens; descriptors already open and probes do not look at it.
void CharDevice::fail_open(int err)
{
    std::lock_guard l(mu_);
    open_error_ = err;
}

void CharDevice::set_readable(bool readable)
{
    std::lock_guard l(mu_);
    readable_ = readable;
    for (auto& c : clients_) apply_readable(c);
}

void CharDevice::locked(const std::function<void()>& fn)
{
    std::lock_guard l(mu_);
    fn();
}

int CharDevice::open_count() const
{
    std::lock_guard l(mu_);
    return int(clients_.size());
}

// Waits for exactly n. Do not call it inside locked() or a handler: waiting releases one level of
// the recursive mutex, so the device thread could not progress.
bool CharDevice::wait_open(int n, Duration timeout) const
{
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return int(clients_.size()) == n; });
}

std::vector<unsigned long> CharDevice::requests() const
{
    std::lock_guard l(mu_);
    return requests_;
}

size_t CharDevice::count(unsigned long request) const
{
    std::lock_guard l(mu_);
    return size_t(std::count(requests_.begin(), requests_.end(), request));
}

// Counts from creation and accepts more than n; to await one further request, pass an earlier
// count() plus 1.
bool CharDevice::wait_count(unsigned long request, size_t n, Duration timeout) const
{
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] {
        return size_t(std::count(requests_.begin(), requests_.end(), request)) >= n;
    });
}

} // namespace bwc::devmock
