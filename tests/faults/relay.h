// A TCP relay on loopback between a client and a server (TLS passes through untouched), for fault
// tests that need the client's uploads slow and then frozen at a chosen moment: it forwards
// client-to-server bytes at a bounded rate, and `hold()` stops that direction altogether until
// `release()`, so that the server keeps a partial upload for as long as the test needs. Answers
// and closed connections of either side are passed on at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace bwc::faults {

class Relay {
public:
    // Listens on a free port of 127.0.0.1 and connects each client to 127.0.0.1:`server_port`.
    // `rate` is the client-to-server budget in bytes per second over all connections (0: unbounded).
    Relay(int server_port, uint64_t rate);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    int port() const { return port_; }
    // Stops (resumes) forwarding client-to-server bytes; once `hold()` returns, no more such
    // bytes are passed on.
    void hold();
    void release();
    // Client-to-server bytes passed on so far.
    uint64_t forwarded() const { return forwarded_.load(); }

private:
    void run();
    void wake();

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    int server_port_;
    uint64_t rate_;
    std::atomic<bool> held_{false}, stop_{false};
    std::atomic<uint64_t> hold_seq_{0}, hold_seen_{0};
    std::atomic<uint64_t> forwarded_{0};
    std::thread thread_;
};

} // namespace bwc::faults
