// A stand-in for gpsd's two sockets, for tests that need a peer that misbehaves on purpose: a TCP
// server that records what clients send and sends them the lines a test asks for, and a control
// socket with a scripted answer. Loopback and paths inside the sandbox only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolmund::testing {

// The constructor's thread does the accepting and reading, while the test calls the other methods
// from its own thread. `m_` guards `clients_` and `received_`, which both sides touch; the stop
// flag and the accept count are atomics instead.
class FakeGpsdTcp {
public:
    explicit FakeGpsdTcp(uint16_t port = 2947)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        // Lets the next test bind the same port while connections of the previous one linger in
        // TIME_WAIT; without it that `bind` could fail.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed bind or listen only shows in `ok()`, so a test has to check it before relying
        // on the server.
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0;
        thread_ = std::thread([this] { run(); });
    }
    ~FakeGpsdTcp()
    {
        // The thread is joined before any descriptor is closed, since it may still be polling
        // them; the wait is normally one 20 ms poll at most.
        stop_ = true;
        thread_.join();
        close(fd_);
        std::lock_guard l(m_);
        for (int c : clients_) close(c);
    }
    bool ok() const { return ok_; }
    // Counts connections ever made and never falls, unlike `open_clients()`: a client that
    // connects, drops and reconnects ends with 2 here and 1 there.
    int accepted() const { return accepted_; }
    int open_clients()
    {
        std::lock_guard l(m_);
        return static_cast<int>(clients_.size());
    }
    std::string received()
    {
        std::lock_guard l(m_);
        return received_;
    }
    // Sends `text` to every connected client.
    void send_all(const std::string& text)
    {
        // Holding the lock over the loop keeps `run()` from closing a descriptor that is about to
        // be written.
        std::lock_guard l(m_);
        for (int c : clients_) (void)!write(c, text.data(), text.size());
    }

private:
    void run()
    {
        while (!stop_) {
            // Index 0 is the listener and clients start at 1. The list is rebuilt each round, so a
            // client accepted now is first read in the next one.
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            {
                std::lock_guard l(m_);
                for (int c : clients_) fds.push_back({c, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    std::lock_guard l(m_);
                    clients_.push_back(c);
                    accepted_++;
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                // A hang-up counts as readable too, so that `read` returns 0 and the client is
                // dropped below.
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                char buf[4096];
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                std::lock_guard l(m_);
                if (n <= 0) {
                    close(fds[i].fd);
                    std::erase(clients_, fds[i].fd);
                } else {
                    // Bytes of all clients land in one string in order of arrival, with no mark
                    // between clients or reads.
                    received_.append(buf, static_cast<size_t>(n));
                }
            }
        }
    }

    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex m_;
    std::vector<int> clients_;
    std::string received_;
    std::thread thread_;
};

// A control socket that answers every command with `answer` ("" closes without a word; with
// `stall` it never answers). Records each command as received.
class FakeControlSocket {
public:
    FakeControlSocket(std::string path, std::string answer, bool stall = false)
        : path_(std::move(path)), answer_(std::move(answer)), stall_(stall)
    {
        // A socket file left at this path would make `bind` fail.
        unlink(path_.c_str());
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Copying one byte less than the array holds leaves the zero from `a{}` as terminator.
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0;
        thread_ = std::thread([this] { run(); });
    }
    ~FakeControlSocket()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
        unlink(path_.c_str());
    }
    bool ok() const { return ok_; }
    std::vector<std::string> commands()
    {
        std::lock_guard l(m_);
        return commands_;
    }

private:
    void run()
    {
        while (!stop_) {
            // Clients are served one at a time; others wait in the listen queue.
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string got;
            char buf[4096];
            // One command: whatever arrives until the client stops sending for a moment.
            for (;;) {
                pollfd q{c, POLLIN, 0};
                // 100 ms of silence ends the command, so pieces sent closer together are joined. A
                // client that sends nothing is recorded as an empty command.
                if (poll(&q, 1, 100) <= 0) break;
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
            {
                // Stored before the answer goes out, so a test that has read the answer finds its
                // command in `commands()`.
                std::lock_guard l(m_);
                commands_.push_back(got);
            }
            if (stall_) {
                // Holds the connection open for about 1.5 s (150 × 10 ms), checking `stop_` at
                // each step so that the destructor is not held up.
                for (int i = 0; i < 150 && !stop_; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            } else if (!answer_.empty()) {
                (void)!write(c, answer_.data(), answer_.size());
            }
            close(c);
        }
    }

    std::string path_, answer_;
    bool stall_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<std::string> commands_;
    std::thread thread_;
};

} // namespace tolmund::testing
