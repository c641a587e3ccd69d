// The GNSS daemon's client of gpsd (record `gpsc`). Three channels:
// - positions: gpsd's "fix" signal on the system bus (object "/org/gpsd", interface "org.gpsd"),
//   taken only from connections of root or of the gpsd account;
// - receiver messages: a TCP watch session with gpsd (libgps) read by the thread "tcp_read", which
//   hands each line to the subscribers of its category (NMEA, UBX as hex text, gpsd JSON);
// - commands to the receiver: gpsd's control socket, one whole exchange under one lock.
#pragma once

#include "base/dbus.h"
#include "base/error.h"
#include "base/glib.h"
#include "bus.h"

#include <gps.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace tolmund {

inline constexpr const char* kGpsClientDomain = "gpsd_client";

inline constexpr const char* kGpsdHost = "localhost";
inline constexpr const char* kGpsdPort = "2947";
inline constexpr const char* kGpsdControlSocket = "/run/gpsd.sock";
inline constexpr const char* kGpsdPath = "/org/gpsd";
inline constexpr const char* kGpsdInterface = "org.gpsd";
inline constexpr const char* kGpsdFixMember = "fix";

// Watch flags: enable with NMEA and binary packets dumped as hex; disable the same kinds.
inline constexpr unsigned kWatchStart = WATCH_ENABLE | WATCH_NMEA | WATCH_RARE;  // 0x61
inline constexpr unsigned kWatchStop = WATCH_DISABLE | WATCH_NMEA | WATCH_RARE;  // 0x62

// Line categories (bits of a subscriber's mask).
inline constexpr uint32_t kCategoryNmea = 1;  // "$..."
inline constexpr uint32_t kCategoryUbx = 2;   // "b562..."
inline constexpr uint32_t kCategoryJson = 8;  // "{..."

inline constexpr int kWaitMicros = 70000;
inline constexpr size_t kBufferSize = 2048;
inline constexpr int kReadMax = 2046;
inline constexpr int kMaxErrorsInARow = 10;
inline constexpr int kControlTimeoutMs = 1000;
inline constexpr size_t kAnswerMax = 8;

// The category of a line (without its line end), 0 for none.
uint32_t line_category(std::string_view line);

// The line gps_read() left in `buffer` (at least kReadMax bytes, zeroed before the read) when it
// returned `n` (0 or more): up to the first NUL and at most n - 1 bytes, less the "\r" before the
// line end. None while nothing whole has arrived.
std::optional<std::string> read_line(const char* buffer, int n);

class GpsClient {
public:
    // Called on the reader thread with the client's mutex held: it must not subscribe or
    // unsubscribe.
    using LineCallback = std::function<void(const std::string& line, uint32_t category)>;
    struct Subscriber {
        uint32_t mask;
        LineCallback callback;
    };
    using Handle = Subscriber*;
    // Called on the main loop for each accepted signal, with the message (read it, do not keep it).
    using FixCallback = std::function<void(sd_bus_message* signal)>;

    struct Options {
        std::string host = kGpsdHost;
        std::string port = kGpsdPort;
        // The account gpsd runs as; its connections (and root's) may send the fix signal.
        std::string gpsd_user;
    };

    // Creates the client and proves that gpsd answers (a session opened and closed again).
    static bwc::Result<std::unique_ptr<GpsClient>> create();
    static bwc::Result<std::unique_ptr<GpsClient>> create(Options options);
    // Ends the reader thread, the control socket, the fix subscription and the session.
    ~GpsClient();
    GpsClient(const GpsClient&) = delete;
    GpsClient& operator=(const GpsClient&) = delete;

    // TCP session (the caller holds no lock; these take none).
    bwc::Status tcp_connect();
    bwc::Status tcp_disconnect();
    bwc::Status subscribe_category(unsigned flags);

    // Adds a subscriber for the categories in `mask`, opening the session and the watch when none
    // is open and starting the reader thread (again, when it ended after too many errors).
    bwc::Result<Handle> tcp_read_subscribe(LineCallback callback, uint32_t mask);
    // Removes a subscriber and clears the handle; the last one ends the watch and the session.
    void tcp_read_unsubscribe(Handle& handle);

    // Control socket. An exchange is unix_socket_init, unix_command_send, unix_socket_clear with
    // the command lock held throughout; unix_command() does all of it.
    std::unique_lock<std::mutex> command_lock() { return std::unique_lock<std::mutex>(command_mutex_); }
    bwc::Status unix_socket_init(const std::string& path);
    bwc::Status unix_command_send(const char* command, size_t length);
    void unix_socket_clear();
    bwc::Status unix_command(const std::string& path, std::string_view command);

    // The fix signal, matched at the bus (path, interface and member), delivered on the main loop
    // the daemon's bus connection is attached to.
    bwc::Status dbus_signal_subscribe(FixCallback callback);
    void dbus_signal_unsubscribe();

    // For tests and diagnostics.
    bool session_open() const;
    bool reader_running() const;

private:
    explicit GpsClient(Options options);
    bwc::Status tcp_connect_locked();
    bwc::Status tcp_disconnect_locked();
    void close_session_locked();
    void reader_thread();
    bool sender_allowed(const char* sender);
    static int on_signal(sd_bus_message* m, void* self, sd_bus_error*);

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::atomic<bool> quit_{false};
    // Callers waiting for the mutex: the reader, which takes it again at once, lets them in first.
    mutable std::atomic<int> contenders_{0};
    std::unique_lock<std::mutex> caller_lock() const;
    void let_callers_in();
    bool gpsdata_initialized_ = false;
    struct gps_data_t gpsdata_ {};
    char buffer_[kBufferSize] = {};
    std::optional<std::list<Subscriber>> subscribers_;
    std::thread reader_;
    bool reader_started_ = false;
    bool reader_ended_ = false;

    std::mutex command_mutex_;
    int sock_ = -1;

    bwc::GObjectPtr<GDBusConnection> conn_;  // the shared connection, for the uid queries
    bus::Slot dbus_sig_;
    FixCallback fix_callback_;
    std::set<uint32_t> allowed_uids_;
    std::map<std::string, bool, std::less<>> sender_checked_;
    // The sender of the last accepted signal: gpsd is nearly always that one.
    std::string last_allowed_;
};

} // namespace tolmund
