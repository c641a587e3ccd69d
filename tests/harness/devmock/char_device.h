// Test side of a mocked character device that is driven by requests (ioctl) rather than by
// records: a program started with the device shim that opens the device path is connected here.
// The test answers each request with a handler, which may also read and write the program's
// memory at addresses the request carries (a driver that copies records to a user buffer), and
// decides when the program's descriptor polls readable.
#pragma once

#include "base/error.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bwc::devmock {

class CharDevice {
public:
    using Duration = std::chrono::milliseconds;

    // The memory of the program that made a request.
    class Peer {
    public:
        explicit Peer(pid_t pid) : pid_(pid) {}
        pid_t pid() const { return pid_; }
        // Copies into / out of the program's address space; false when the address is not
        // the program's.
        bool write(uint64_t address, const void* data, size_t size) const;
        bool read(uint64_t address, void* data, size_t size) const;

    private:
        pid_t pid_;
    };

    // Answers a request: gets the argument bytes (may change them; empty for a by-value
    // argument, whose value is passed separately) and returns the result (>= 0) or -errno.
    // Handlers run on the device's thread, one at a time; they may call set_readable().
    using Handler = std::function<int(const Peer& peer, std::vector<uint8_t>& arg, uint64_t value)>;

    static Result<std::unique_ptr<CharDevice>> create(const std::string& socket_path);
    ~CharDevice();
    CharDevice(const CharDevice&) = delete;
    CharDevice& operator=(const CharDevice&) = delete;

    const std::string& socket_path() const { return socket_path_; }

    // Requests without a handler fail with ENOTTY.
    void on_ioctl(unsigned long request, Handler h);
    // Makes opens fail with `err` (0 to clear).
    void fail_open(int err);
    // Whether every open descriptor polls readable (level: stays so until cleared).
    void set_readable(bool readable);
    // Runs `fn` under the lock the handlers run under, so test state shared with the handlers
    // needs no lock of its own (and no lock order to keep).
    void locked(const std::function<void()>& fn);

    int open_count() const;
    bool wait_open(int n, Duration timeout) const;
    // Requests received so far, in order.
    std::vector<unsigned long> requests() const;
    size_t count(unsigned long request) const;
    bool wait_count(unsigned long request, size_t n, Duration timeout) const;

private:
    struct Client {
        int ctl = -1;
        int data = -1;  // our end of the data socket pair
        int peer = -1;  // the program's end, kept to take back the readable byte
        pid_t pid = -1;
        bool readable = false;
    };
    CharDevice() = default;
    void run();
    void accept_client();
    bool serve(Client& c);
    void apply_readable(Client& c);
    static void drop(Client& c);

    std::string socket_path_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;

    mutable std::recursive_mutex mu_;
    mutable std::condition_variable_any cv_;
    bool stop_ = false;
    bool readable_ = false;
    int open_error_ = 0;
    std::vector<Client> clients_;
    std::map<unsigned long, Handler> handlers_;
    std::vector<unsigned long> requests_;
};

} // namespace bwc::devmock
