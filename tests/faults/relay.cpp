/*
 * Forwards TCP connections from a loopback port of its own to a server port on the same host,
 * optionally limiting the client-to-server rate. One thread, run(), owns every connection and its
 * buffers; the other methods only set shared state and wake its poll through a pipe. Between
 * hold() and release() bytes towards the server stop while replies still pass.
 */
#include "tests/faults/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <list>
#include <string>
#include <vector>

namespace bwc::faults {

namespace {

using Clock = std::chrono::steady_clock;

// `up` is refilled only once it is empty, so it holds at most one read of 64 KiB.
struct Pair {
    int client = -1, server = -1;
    std::string up, down;  // bytes read and not yet written: client-to-server, server-to-client
    bool client_eof = false, server_eof = false;
};

void close_fd(int& fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int connect_server(int port)
{
    // The connect is made while the socket still blocks, so the loop gets either a usable
    // connection or -1 and needs no state for a pending one.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// Reads up to `max` bytes into `buf`; false on end of stream or error.
bool read_some(int fd, std::string& buf, size_t max)
{
    char tmp[64 * 1024];
    ssize_t n = ::read(fd, tmp, std::min(max, sizeof tmp));
    if (n > 0) {
        buf.append(tmp, static_cast<size_t>(n));
        return true;
    }
    // A read of 0 is the end of the stream and gives false; EAGAIN and EINTR give true with
    // nothing appended.
    return n < 0 && (errno == EAGAIN || errno == EINTR);
}

// Writes what it can of `buf`; false on error.
bool write_some(int fd, std::string& buf, uint64_t* counted = nullptr)
{
    if (buf.empty()) return true;
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE. After a short
    // send the unsent tail stays in `buf` for the next round.
    ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n > 0) {
        buf.erase(0, static_cast<size_t>(n));
        if (counted) *counted += static_cast<uint64_t>(n);
        return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
}

} // namespace

Relay::Relay(int server_port, uint64_t rate) : server_port_(server_port), rate_(rate)
{
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back.
    socklen_t len = sizeof a;
    if (listen_fd_ >= 0 && ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(listen_fd_, 64) == 0 && ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port_ = ntohs(a.sin_port);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) port_ = 0;
    if (port_) thread_ = std::thread([this] { run(); });
}

Relay::~Relay()
{
    // The flag is set before the wake-up so the woken loop sees it, and the join precedes the
    // closes because run() still polls these descriptors.
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    close_fd(listen_fd_);
    close_fd(wake_[0]);
    close_fd(wake_[1]);
}

void Relay::wake()
{
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
}

void Relay::hold()
{
    // Set before the sequence number rises: a loop that has seen the new number then also sees the
    // hold.
    held_ = true;
    uint64_t seq = ++hold_seq_;
    wake();
    // The loop acknowledges at the top of its next round, before it writes anything; it never
    // sleeps for longer than a few milliseconds.
    for (int i = 0; i < 5000 && hold_seen_.load() < seq && thread_.joinable(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Relay::release()
{
    held_ = false;
    wake();
}

void Relay::run()
{
    std::list<Pair> pairs;
    double budget = 0;
    auto last = Clock::now();
    // Caps what an idle spell can save up: 1,000,000 bytes/s allows 50,000, while 100,000 would
    // give 5,000 and is raised to 16,384.
    const double burst = rate_ ? std::max<double>(16 * 1024, static_cast<double>(rate_) / 20) : 0;
    while (!stop_) {
        // Read before held_, the reverse of the order in hold(); otherwise a round could
        // acknowledge a hold and still forward a buffer.
        hold_seen_ = hold_seq_.load();
        const bool held = held_.load();
        auto now = Clock::now();
        if (rate_) {
            budget += std::chrono::duration<double>(now - last).count() * static_cast<double>(rate_);
            budget = std::min(budget, burst);
        }
        last = now;

        // Pass on what is buffered, then drop connections whose ends are gone.
        for (auto& p : pairs) {
            if (!held) {
                uint64_t n = 0;
                if (!write_some(p.server, p.up, &n)) p.server_eof = true;
                forwarded_ += n;
            }
            if (!write_some(p.client, p.down)) p.client_eof = true;
        }
        for (auto it = pairs.begin(); it != pairs.end();) {
            // After the server has ended, the pair lives on until its buffered reply has reached
            // the client.
            bool done = (it->server_eof && it->down.empty()) || it->client_eof;
            if (done) {
                close_fd(it->client);
                close_fd(it->server);
                it = pairs.erase(it);
            } else {
                ++it;
            }
        }

        std::vector<pollfd> fds;
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        bool starved = false;
        for (auto& p : pairs) {
            // POLLOUT is requested only with bytes waiting, since an idle writable socket would
            // end every poll at once.
            short cev = p.down.empty() ? 0 : POLLOUT;
            bool may_read = !held && p.up.empty() && (!rate_ || budget >= 1);
            if (!held && p.up.empty() && rate_ && budget < 1) starved = true;
            if (may_read) cev |= POLLIN;
            short sev = POLLIN;
            if (!held && !p.up.empty()) sev |= POLLOUT;
            fds.push_back({p.client, cev, 0});
            fds.push_back({p.server, sev, 0});
        }
        // With the budget used up no client is polled for input, so a short sleep lets it refill:
        // 2 ms at 100,000 bytes/s adds 200 bytes.
        int timeout = starved ? 2 : 10;
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
        if (fds[0].revents) {
            char buf[64];
            while (::read(wake_[0], buf, sizeof buf) > 0) {}
        }
        if (fds[1].revents & POLLIN) {
            int c;
            while ((c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                int s = connect_server(server_port_);
                if (s < 0) {
                    ::close(c);
                    continue;
                }
                Pair p;
                p.client = c;
                p.server = s;
                pairs.push_back(std::move(p));
            }
        }
        // Entries 0 and 1 are the pipe and the listener, then two per pair in list order. New
        // pairs join at the back: with two pairs polled there are six entries, and a third stops
        // the walk at i = 6.
        size_t i = 2;
        for (auto& p : pairs) {
            if (i + 1 >= fds.size()) break;  // accepted during this round
            const pollfd& cf = fds[i++];
            const pollfd& sf = fds[i++];
            if (cf.revents & POLLIN) {
                // An earlier pair may have spent the budget this round; the floor of 1 avoids a
                // zero-length read, which would look like end of stream.
                size_t max = rate_ ? static_cast<size_t>(std::max(1.0, budget)) : 64 * 1024;
                size_t before = p.up.size();
                if (!read_some(p.client, p.up, max)) p.client_eof = true;
                if (rate_) budget -= static_cast<double>(p.up.size() - before);
            } else if (cf.revents & (POLLHUP | POLLERR)) {
                p.client_eof = true;
            }
            // Data goes before a hang-up, so reply bytes sent just before the server closed are
            // still read.
            if (sf.revents & POLLIN) {
                if (!read_some(p.server, p.down, 64 * 1024)) p.server_eof = true;
            } else if (sf.revents & (POLLHUP | POLLERR)) {
                p.server_eof = true;
            }
        }
    }
    for (auto& p : pairs) {
        close_fd(p.client);
        close_fd(p.server);
    }
}

} // namespace bwc::faults
