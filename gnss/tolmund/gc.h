// The receiver power schedule (record `gc`): synchronisation attempts until a fix, an ephemeris
// download window, record cycles until a fix of good accuracy, the receiver kept on while the
// camera records, the periodic GPX restart and database dumps. Main loop only, on the Clock and
// Timers seams; the fix store, LEDs, GPX writer and assistance are reached through hooks so that
// the daemon joins the real ones and tests their stand-ins.
#pragma once

#include "base/clock.h"
#include "base/error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tolmund {

inline constexpr const char* kGpsUartEnable = "/sys/devices/virtual/gpiomap/gps_uart_enable/value";
inline constexpr const char* kGpsEnable = "/sys/devices/virtual/gpiomap/gps_enable/value";
inline constexpr double kRecordGoodEph = 100.0; // a record cycle ends on a fix this good

enum GpsState : unsigned {
    kStateSync = 0,
    kStateRecording = 1,
    kStateCameraRecording = 2,
    kStateDownloadEphemeris = 3,
    kStateNumber = 4,
};

const char* gps_state_name(unsigned state);

struct ScheduleConfig {
    uint32_t sync_duration = 0;
    uint32_t sync_interval = 0;
    uint32_t record_interval = 0;
    uint32_t download_duration = 0;
    uint64_t dump_interval = 0;
    uint32_t record_period = 0; // GPX restart, seconds
    bool run_info = false;
    bool assist_enabled = false;
    // Only for the set-up line.
    uint32_t time_delta = 0;
    uint32_t distance_delta = 0;
    bool camera_monitor = false;
};

struct PowerFiles {
    std::string uart = kGpsUartEnable;
    std::string enable = kGpsEnable;
};

// gps_file_set: one character into an existing file; failures are logged only.
void gps_file_set(const std::string& path, int value);

class Schedule {
public:
    using Completion = std::function<void()>;
    struct Hooks {
        // The fix store's last fix time (-1 before the first) and its eph.
        std::function<int64_t(double* eph)> last_fix;
        // LED state (1: finding fix); may be empty.
        std::function<void(unsigned state)> led;
        // Starts or stops the GPX recording; may be empty.
        std::function<bwc::Status()> gpx_start;
        std::function<bwc::Status()> gpx_stop;
        // Starts a database dump; empty while there is no assistance record.
        std::function<bwc::Status(Completion done)> dump;
    };

    // Set-up steps 1, 3, 6 to 9: the receiver is powered on here, before the daemon creates
    // its gpsd client and fix store.
    Schedule(ScheduleConfig config, bwc::Clock& clock, bwc::Timers& timers, PowerFiles files = {});
    ~Schedule();
    Schedule(const Schedule&) = delete;
    Schedule& operator=(const Schedule&) = delete;

    // Set-up step 11 (the daemon does step 10, the assistance, before): state 0 is entered.
    void start(Hooks hooks);
    // Teardown: GPX restart and dump timers, the current state's quit; then `free_records`
    // (assistance, fix store, gpsd client, in that order), then power off and the run-info line.
    void teardown(const std::function<void()>& free_records);

    // gps_switch_gpx
    bwc::Status switch_gpx(bool on);
    // The camera recording handler (TriggerName, RecordingId, EventName).
    void camera_event(const char* trigger, const char* recording_id, const char* event_name);

    unsigned state() const { return state_; }
    bool powered() const { return power_ == 1; }
    int wanted_power() const { return deferred_power_; }
    bool dump_busy() const { return dump_busy_; }
    uint32_t sync_interval() const { return config_.sync_interval; }
    int sync_failures() const { return sync_failures_; }
    // Receiver on-time so far, seconds (the running cycle included).
    double power_on_seconds() const;

private:
    void change_state(unsigned next);
    void enter(unsigned s);
    void quit(unsigned s);
    void gps_switch(int on);
    void apply_power(int on);
    bool fixed_check();
    void restart_check(bool (Schedule::*check)());
    void start_sync();
    bool check_sync();
    void start_record();
    bool check_record();
    void start_dump();
    void dump_done();
    void cancel(bwc::Timers::Id& id);
    int64_t seconds_since(bwc::MonoTime t) const;

    ScheduleConfig config_;
    bwc::Clock& clock_;
    bwc::Timers& timers_;
    PowerFiles files_;
    Hooks hooks_;

    bwc::Timers::Id sync_timer_ = 0, record_timer_ = 0, download_timer_ = 0, check_timer_ = 0,
                    gpx_timer_ = 0, dump_timer_ = 0;
    int32_t check_count_ = 0;
    int32_t sync_failures_ = 0;
    int64_t last_fix_seen_ = -1;
    double last_eph_ = -1;
    bool gpx_on_ = false;
    unsigned state_ = kStateSync;
    bool started_ = false;
    int power_ = 0;
    bool dump_busy_ = false;
    int deferred_power_ = 1; // the power last asked for
    bwc::MonoTime power_on_start_{}, setup_time_{};
    bwc::MonoTime::duration total_on_{};
    std::optional<std::string> camera_recording_;
};

} // namespace tolmund
