// Test side of a mocked kernel input device. An InputDevice listens on a Unix socket; a program
// started with the device shim (LD_PRELOAD=libbwc_devmock.so, BWC_DEVMOCK=<path>=<socket>) that
// opens the device path is connected to it. The test then sends input records, sets the key and
// switch state the device reports, answers or fails its device requests, records force-feedback
// uploads and plays, and unplugs the device.
#pragma once

#include "base/error.h"

#include <linux/input.h>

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

// The value of BWC_DEVMOCK for a set of (device path, endpoint socket) pairs.
std::string map_value(const std::vector<std::pair<std::string, std::string>>& entries);

// The path of the device shim library (set by the build; overridable with BWC_DEVMOCK_SHIM).
std::string shim_path();

// Descriptors this process has open (for leak checks around a test).
int count_open_descriptors();

// Environment entries that load the shim into a child program with the given map; an ASan-built
// child is told not to insist on its runtime coming first.
std::vector<std::string> child_env(const std::string& map);

class InputDevice {
public:
    using Duration = std::chrono::milliseconds;

    // One input record as the kernel delivers it.
    struct Record {
        int64_t sec = 0;
        int64_t usec = 0;
        uint16_t type = 0;
        uint16_t code = 0;
        int32_t value = 0;
    };

    // A custom answer to a device request: the handler gets the argument bytes (empty for a
    // by-value argument, whose value is passed separately), may change them, and returns the
    // result (>= 0) or -errno.
    using IoctlHandler = std::function<int(std::vector<uint8_t>& arg, uint64_t value)>;

    static Result<std::unique_ptr<InputDevice>> create(const std::string& socket_path);
    ~InputDevice();
    InputDevice(const InputDevice&) = delete;
    InputDevice& operator=(const InputDevice&) = delete;

    const std::string& socket_path() const { return socket_path_; }

    // State reported by EVIOCGKEY and EVIOCGSW.
    void set_key(uint16_t code, bool down);
    void set_switch(uint16_t code, bool on);

    // Sends records to every open descriptor; key and switch records also update the state.
    // The time of a record left at 0 is filled with the monotonic clock.
    void send(const std::vector<Record>& records);
    void send(uint16_t type, uint16_t code, int32_t value) { send({Record{0, 0, type, code, value}}); }
    // Sends bytes as they are (partial records, garbage).
    void send_raw(const std::vector<uint8_t>& bytes);

    // Unplugs the device: every open descriptor sees hang-up (with the error condition too when
    // `with_error`, as a real evdev device does), later requests fail with ENODEV and later opens
    // with ENOENT until plug().
    void unplug(bool with_error = true);
    void plug();

    // Makes opens fail with `err` (0 to clear).
    void fail_open(int err);
    // Makes a request fail with `err` (0 to clear).
    void fail_ioctl(unsigned long request, int err);
    // Replaces the built-in answer to a request.
    void on_ioctl(unsigned long request, IoctlHandler h);

    // Observations.
    int open_count() const;
    bool wait_open(int n, Duration timeout) const;
    int clock_id() const;
    int grab_releases() const; // EVIOCGRAB with argument 0
    std::vector<unsigned long> requests() const;

    // Force feedback: effects uploaded with EVIOCSFF (by id), removed with EVIOCRMFF, and the
    // records the program wrote to the device (EV_FF plays, gain).
    std::map<int, ff_effect> effects() const;
    std::vector<Record> written() const;
    bool wait_written(size_t n, Duration timeout) const;
    void set_max_effects(int n);

private:
    struct Client {
        int ctl = -1;   // control connection
        int data = -1;  // our end of the data socket pair
        int peer = -1;  // a duplicate of the program's end (to unplug with an error)
        std::vector<uint8_t> pending; // partial record written by the program
    };

    InputDevice() = default;
    void run();
    void accept_client();
    bool serve_ioctl(Client& c);
    void read_written(Client& c);
    int answer(unsigned long request, std::vector<uint8_t>& arg, uint64_t value);
    void drop(Client& c);

    std::string socket_path_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool stop_ = false;
    bool gone_ = false;
    int open_error_ = 0;
    std::vector<Client> clients_;
    uint8_t keys_[96] = {};
    uint8_t switches_[2] = {};
    int clock_id_ = 0;
    int grab_releases_ = 0;
    int max_effects_ = 16;
    int next_effect_ = 0;
    std::vector<unsigned long> requests_;
    std::map<unsigned long, int> failures_;
    std::map<unsigned long, IoctlHandler> handlers_;
    std::map<int, ff_effect> effects_;
    std::vector<Record> written_;
};

} // namespace bwc::devmock
