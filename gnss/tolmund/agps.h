// Assistance data for the receiver (record `agps`): at start one upload of a fresh database dump
// or of today's offline data through the assistance library, and database dumps that the receiver
// schedule asks for while it records. Receiver commands go through gpsd's control socket; the
// receiver's UBX lines come from the gpsd TCP session, through one route shared by upload and dump.
#pragma once

#include "gpsc.h"

#include "base/clock.h"
#include "base/error.h"

#include <mga.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tolmund {

inline constexpr const char* kAssistDomain = "gps_assist";

inline constexpr const char* kDatabaseDir = "/etc/bwc/gnss";
inline constexpr const char* kDatabaseName = "database.agnss";
inline constexpr const char* kOfflineFile = "/etc/bwc/offline.agnss";
inline constexpr const char* kDumpTempDir = "/tmp";
inline constexpr int64_t kDatabaseValidity = 7200;         // seconds
inline constexpr int64_t kOfflineValidity = 28 * 86400;    // seconds
inline constexpr size_t kWriteMax = 1017;                  // bytes in one receiver command
inline constexpr size_t kHexMax = 2048;                    // bytes from one line
inline constexpr const char* kDevicePrefix = "&/dev/ttyS0=";
inline constexpr const char* kVersionPoll = "&/dev/ttyS0=b5620a0400000e34";
inline constexpr const char* kDatabasePoll = "&/dev/ttyS0=b5621380000093cc";
inline constexpr int kReadinessChecks = 3;

// Hex text to bytes: one byte per pair of digits (either case), 0xFF for a pair holding anything
// else, at most 2048 bytes; an odd last digit is dropped.
std::string gps_assist_str2hex(std::string_view hex);

// What the assistance code needs of the gpsd client; GpsClient's adapter is below, tests use
// their own.
class AssistPort {
public:
    virtual ~AssistPort() = default;
    // The UBX (category 2) lines, until unsubscribe.
    virtual bwc::Result<GpsClient::Handle> subscribe(GpsClient::LineCallback cb) = 0;
    virtual void unsubscribe(GpsClient::Handle& handle) = 0;
    // One control-socket exchange: open, then any number of sends, then close, under the
    // client's command lock.
    virtual bwc::Status open() = 0;
    virtual bwc::Status send(const char* bytes, size_t length) = 0;
    virtual void close() = 0;
};

class GpsClientPort final : public AssistPort {
public:
    explicit GpsClientPort(GpsClient& client, std::string control = kGpsdControlSocket)
        : client_(client), control_(std::move(control)) {}
    bwc::Result<GpsClient::Handle> subscribe(GpsClient::LineCallback cb) override;
    void unsubscribe(GpsClient::Handle& handle) override;
    bwc::Status open() override;
    bwc::Status send(const char* bytes, size_t length) override;
    void close() override;

private:
    GpsClient& client_;
    std::string control_;
    std::unique_lock<std::mutex> lock_;
};

struct AssistPaths {
    std::string database_dir = kDatabaseDir;
    std::string offline_file = kOfflineFile;
    std::string temp_dir = kDumpTempDir;
    std::string database_file() const { return database_dir + "/" + kDatabaseName; }
};

// Usable file: regular, status readable, modification time not in the future and at most
// `validity` seconds before `now`.
bwc::Status gps_assist_verify_mga_file(const std::string& path, int64_t validity, bwc::WallTime now);

class Assist {
public:
    struct Options {
        AssistPaths paths;
        std::chrono::milliseconds upload_wait{50000};
        std::chrono::milliseconds upload_pause{100};
    };
    using Completion = std::function<void()>;

    // gps_assist_init
    static bwc::Result<std::unique_ptr<Assist>> init(AssistPort& port, bwc::Clock& clock,
                                                    bwc::Timers& timers, Options options);
    static bwc::Result<std::unique_ptr<Assist>> init(AssistPort& port, bwc::Clock& clock,
                                                    bwc::Timers& timers)
    {
        return init(port, clock, timers, Options{});
    }
    ~Assist();
    Assist(const Assist&) = delete;
    Assist& operator=(const Assist&) = delete;

    // gps_assist_data_upload: choose, read, route, then the "MGA upload thread" sends.
    bwc::Status data_upload();
    // gps_assist_data_download: one database dump; `done` runs on the main loop when it ends
    // (saved or failed), but not when starting fails.
    bwc::Status data_download(Completion done);

    // gps_assist_tcp_read: the line router.
    void tcp_read(const std::string& line, uint32_t category);

    bool upload_busy() const;
    bool dump_running() const { return dump_fd_ >= 0; }
    bool receiver_ready() const { return ready_.load(); }
    // Waits (bounded) for the upload thread to end; for tests and teardown.
    bool wait_upload_idle(std::chrono::milliseconds limit);

private:
    Assist(AssistPort& port, bwc::Clock& clock, bwc::Timers& timers, Options options);
    static void on_progress(int type, void* context, const MgaEventInfo* info);
    static void on_write(void* context, const uint8_t* bytes, int count);

    bwc::Status route_acquire(bool& held);
    void route_release(bool& held);
    bwc::Result<std::string> get_mga_data();
    void upload_thread();
    void upload_clear();
    void join_upload();

    void poll_hardware_version();
    bool verify_gps();
    void dump_failed();
    void exit_dbd();
    void dbd_clear();

    AssistPort& port_;
    bwc::Clock& clock_;
    bwc::Timers& timers_;
    Options options_;

    MgaFlowConfig flow_{2000, 2, MGA_FLOW_SMART};
    MgaEventHandlers handlers_{&Assist::on_progress, &Assist::on_write};
    std::mutex lib_mutex_; // around every library call

    // One route for upload and dump: subscribed while either holds it.
    std::mutex route_mutex_;
    GpsClient::Handle route_ = nullptr;
    int route_users_ = 0;

    // Upload.
    bool upload_route_ = false;
    std::string data_;
    int32_t length_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    bool busy_ = false;
    std::thread thread_;
    std::atomic<bool> uploading_{false};
    bwc::Timers::Id timeout_timer_ = 0;

    // Dump.
    std::string temp_path_;
    std::mutex dump_mutex_; // the stream, appended to on the reader thread
    int dump_fd_ = -1;
    size_t dump_bytes_ = 0;
    bool dump_route_ = false;
    Completion completion_;
    bwc::Timers::Id poll_timer_ = 0;
    bwc::Timers::Id readiness_timer_ = 0;
    bwc::Timers::Id save_timer_ = 0;
    int readiness_count_ = 0;
    std::atomic<bool> ready_{false};
};

} // namespace tolmund
