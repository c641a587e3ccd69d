/*
 * Runs the receiver as a state machine driven by timers. change_state() leaves the old state
 * through quit(), which cancels its timers, then arms the new one through enter(). In the sync and
 * recording states a one-second check polls the last fix time through a hook, and its outcome
 * picks the next state or turns the receiver off until the next cycle. Power requests go through
 * gps_switch(), which only notes them while a dump runs; apply_power() writes the files and keeps
 * the on-time total. The hooks arrive in start() and are dropped in teardown().
 */
#include "gc.h"

#include "debug_log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolmund {

using namespace std::chrono;

const char* gps_state_name(unsigned state)
{
    // The order follows GpsState, so a new state needs its name at the same index.
    static const char* const names[kStateNumber] = {"sync", "recording", "camera recording",
                                                    "download ephemeris"};
    return state < kStateNumber ? names[state] : "<invalid>";
}

void gps_file_set(const std::string& path, int value)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        DEBUG_LOG_ERROR("File '%s' does not exit", path.c_str());
        return;
    }
    // Without O_CREAT, a file that vanished after stat() gives an error here instead of a new
    // plain file.
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        DEBUG_LOG_ERROR("Failed to open file '%s': %s", path.c_str(), strerror(errno));
        return;
    }
    // Holds for a single digit only: 1 becomes '1', but 10 would become ':'.
    char c = char('0' + value);
    ssize_t n = write(fd, &c, 1);
    if (n != 1)
        DEBUG_LOG_ERROR("Failed to write '%d' to file '%s': %s", value, path.c_str(),
                        n < 0 ? strerror(errno) : "short write");
    close(fd);
}

Schedule::Schedule(ScheduleConfig config, bwc::Clock& clock, bwc::Timers& timers, PowerFiles files)
    : config_(config), clock_(clock), timers_(timers), files_(std::move(files))
{
    setup_time_ = clock_.monotonic();
    gps_switch(1);
    // The duration must stay below the interval, or the sync timer would start a new attempt
    // before the last check could fail the old one. A duration and interval of 60 and 60 become 60
    // and 360.
    if (int32_t(config_.sync_duration) >= int32_t(config_.sync_interval)) {
        DEBUG_LOG_WARNING("GPS sync duration(=%d) is longer than GPS sync interval(=%d), GPS sync interval will be set to %d",
                          int(config_.sync_duration), int(config_.sync_interval), int(config_.sync_duration * 6));
        config_.sync_interval = config_.sync_duration * 6;
    }
    auto onoff = [](bool b) { return b ? "enabled" : "disabled"; };
    DEBUG_LOG_INFO("Initialized GPS control parameter(s): \n  sync interval     = %d\n  sync duration     = %d\n"
                   "  record interval   = %d\n  download duration = %d\n  log period        = %d\n"
                   "  time_delta        = %d\n  distance_delta    = %d\n  dbd interval      = %d\n"
                   "  camera monitor is %s\n  GPS assist is %s\n  run info printing is %s",
                   int(config_.sync_interval), int(config_.sync_duration), int(config_.record_interval),
                   int(config_.download_duration), int(config_.record_period), int(config_.time_delta),
                   int(config_.distance_delta), int(config_.dump_interval), onoff(config_.camera_monitor),
                   onoff(config_.assist_enabled), onoff(config_.run_info));
    // A period of 0 means no restarts. The callback returns true even after a failure, so the next
    // period tries again.
    if (config_.record_period > 0)
        gpx_timer_ = timers_.start(seconds(config_.record_period), [this] {
            if (auto s = switch_gpx(true); !s) DEBUG_LOG_ERROR("Restart gpx recording failed: %s", s.error().message().c_str());
            return true;
        });
}

Schedule::~Schedule()
{
    if (started_) teardown([] {});
    cancel(gpx_timer_);
    cancel(dump_timer_);
}

void Schedule::start(Hooks hooks)
{
    hooks_ = std::move(hooks);
    started_ = true;
    state_ = kStateSync;
    enter(kStateSync);
}

void Schedule::teardown(const std::function<void()>& free_records)
{
    cancel(gpx_timer_);
    cancel(dump_timer_);
    if (started_) quit(state_);
    started_ = false;
    // Dropped before free_records() runs, so that nothing here can call into an object that is
    // about to go.
    hooks_ = Hooks{};
    if (free_records) free_records();
    // With a dump still marked as running, gps_switch(0) would only note the request and leave the
    // receiver on.
    dump_busy_ = false;
    gps_switch(0);
    if (config_.run_info)
        DEBUG_LOG_INFO("GPS total power on time=%lld seconds, total running time=%lld seconds",
                       (long long)duration_cast<microseconds>(total_on_).count() / 1000000,
                       (long long)seconds_since(setup_time_));
}

void Schedule::cancel(bwc::Timers::Id& id)
{
    if (id) timers_.cancel(id);
    id = 0;
}

int64_t Schedule::seconds_since(bwc::MonoTime t) const
{
    return duration_cast<microseconds>(clock_.monotonic() - t).count() / 1000000;
}

double Schedule::power_on_seconds() const
{
    // total_on_ grows only at power-off, so a cycle still running is added here.
    auto total = total_on_;
    if (power_ == 1) total += clock_.monotonic() - power_on_start_;
    return duration_cast<duration<double>>(total).count();
}

// ---------------------------------------------------------------------------------------------
// Power

void Schedule::gps_switch(int on)
{
    // The wanted power is always recorded, so that a dump's end restores what the schedule
    // asked for last.
    deferred_power_ = on;
    if (dump_busy_) return;
    apply_power(on);
}

void Schedule::apply_power(int on)
{
    // A repeated request must stop here: going on while the power is already on would reset
    // power_on_start_ and lose the time run so far.
    if (power_ == on) return;
    gps_file_set(files_.uart, on);
    gps_file_set(files_.enable, on);
    power_ = on;
    if (on) {
        power_on_start_ = clock_.monotonic();
        return;
    }
    auto cycle = clock_.monotonic() - power_on_start_;
    total_on_ += cycle;
    if (config_.run_info)
        DEBUG_LOG_INFO("GPS power off, this cycle power on time=%lld seconds, total power on time=%lld seconds, total time=%lld seconds",
                   (long long)duration_cast<microseconds>(cycle).count() / 1000000,
                   (long long)duration_cast<microseconds>(total_on_).count() / 1000000,
                   (long long)seconds_since(setup_time_));
}

// ---------------------------------------------------------------------------------------------
// States

void Schedule::change_state(unsigned next)
{
    if (state_ >= kStateNumber || next >= kStateNumber) {
        DEBUG_LOG_ERROR("Invalid GPS state %u -> %u", state_, next);
        return;
    }
    // Quit comes first because sync and recording share check_timer_: the other way round, quit()
    // would cancel the check that enter() has just started.
    quit(state_);
    state_ = next;
    enter(next);
}

void Schedule::enter(unsigned s)
{
    switch (s) {
    case kStateSync:
        if (hooks_.led) hooks_.led(1);
        // One attempt starts at once and one more at each interval. With a duration of 60 and an
        // interval of 300, a failed attempt turns the receiver off after 60 seconds and the next
        // begins at 300.
        start_sync();
        sync_timer_ = timers_.start(seconds(config_.sync_interval), [this] {
            start_sync();
            return true;
        });
        break;
    case kStateRecording:
        start_record();
        // The extra second lets the check give up before the cycle restarts its count: with an
        // interval of 30, the 30th check falls at 30 seconds and this timer at 31. The cast keeps
        // the largest interval from wrapping to 0.
        record_timer_ = timers_.start(seconds(uint64_t(config_.record_interval) + 1), [this] {
            start_record();
            return true;
        });
        break;
    case kStateCameraRecording:
        gps_switch(1);
        break;
    case kStateDownloadEphemeris:
        gps_switch(1);
        download_timer_ = timers_.start(seconds(config_.download_duration), [this] {
            // This timer ends by returning false, so its id is cleared before quit() would try to
            // cancel it.
            download_timer_ = 0;
            change_state(kStateRecording);
            return false;
        });
        break;
    }
}

void Schedule::quit(unsigned s)
{
    switch (s) {
    case kStateSync:
        cancel(sync_timer_);
        cancel(check_timer_);
        sync_failures_ = 0;
        if (config_.run_info) DEBUG_LOG_INFO("GPS sync finished after %lld seconds", (long long)seconds_since(power_on_start_));
        break;
    case kStateRecording:
        cancel(record_timer_);
        cancel(check_timer_);
        break;
    case kStateDownloadEphemeris:
        cancel(download_timer_);
        break;
    default:
        break;
    }
}

// A fix counts as new when its time differs from the one last seen. Before the first fix, or
// without the hook, both are -1 and the answer is false. The accuracy is refreshed either way.
bool Schedule::fixed_check()
{
    double eph = -1;
    int64_t t = hooks_.last_fix ? hooks_.last_fix(&eph) : -1;
    last_eph_ = eph;
    if (t == last_fix_seen_) return false;
    last_fix_seen_ = t;
    return true;
}

void Schedule::restart_check(bool (Schedule::*check)())
{
    gps_switch(1);
    check_count_ = 0;
    // The present fix time is the baseline, so a fix from before this cycle cannot end it.
    last_fix_seen_ = hooks_.last_fix ? hooks_.last_fix(&last_eph_) : -1;
    cancel(check_timer_);
    check_timer_ = timers_.start(seconds(1), [this, check] { return (this->*check)(); });
}

void Schedule::start_sync() { restart_check(&Schedule::check_sync); }

bool Schedule::check_sync()
{
    if (fixed_check()) {
        change_state(kStateDownloadEphemeris);
        return false;
    }
    // With a duration of 60, checks 1 to 59 go on and the 60th gives up; sync_timer_ then brings
    // the next attempt.
    if (++check_count_ < int32_t(config_.sync_duration)) return true;
    // Logs failures 1, 4, 7 and so on; the count is already raised when it is printed.
    if (sync_failures_++ % 3 == 0) DEBUG_LOG_INFO("GPS sync failed %d times", sync_failures_);
    gps_switch(0);
    check_timer_ = 0;
    return false;
}

void Schedule::start_record() { restart_check(&Schedule::check_record); }

bool Schedule::check_record()
{
    if (!fixed_check()) {
        // Reaching or passing the interval ends the cycles (an interval of 0 included).
        if (++check_count_ >= int32_t(config_.record_interval)) {
            check_timer_ = 0;
            change_state(kStateSync);
            return false;
        }
        return true;
    }
    // The first fix seen while recording starts the periodic dumps. Their timer outlives the state
    // and runs until teardown.
    if (!dump_timer_ && config_.assist_enabled && hooks_.dump) {
        dump_timer_ = timers_.start(seconds(config_.dump_interval), [this] {
            start_dump();
            return true;
        });
        start_dump();
    }
    if (last_eph_ > kRecordGoodEph) {
        // Poor accuracy: the cycle goes on, the receiver is still wanted on.
        check_count_ = 1;
        return true;
    }
    // If a dump was started just above, this only notes the 0, and dump_done() turns the receiver
    // off later.
    gps_switch(0);
    check_timer_ = 0;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Camera recordings

void Schedule::camera_event(const char* trigger, const char* recording_id, const char* event_name)
{
    if (!recording_id) return;
    std::string trig = trigger ? trigger : "", name = event_name ? event_name : "";
    if (trig == "bwc" && name == "CreateRecording") {
        // A newer recording replaces the id, so the end of the earlier one no longer leaves this
        // state.
        camera_recording_ = recording_id;
        change_state(kStateCameraRecording);
        return;
    }
    if (!camera_recording_ || *camera_recording_ != recording_id) return;
    if (name == "FinishedRecording") {
        camera_recording_.reset();
        change_state(kStateRecording);
    }
}

// ---------------------------------------------------------------------------------------------
// GPX restart and dumps

bwc::Status Schedule::switch_gpx(bool on)
{
    if (on) {
        // A failed stop returns with gpx_on_ still set, so the next restart tries the stop again;
        // a failed start clears it, so the next one goes straight to starting.
        if (gpx_on_ && hooks_.gpx_stop) {
            if (auto s = hooks_.gpx_stop(); !s) return bwc::fail(bwc::Error::wrap(std::move(s.error()), "Stop previous tolmund error, %w"));
        }
        if (hooks_.gpx_start) {
            if (auto s = hooks_.gpx_start(); !s) {
                gpx_on_ = false;
                return bwc::fail(bwc::Error::wrap(std::move(s.error()), "Restart tolmund error, %w"));
            }
        }
        gpx_on_ = true;
        return {};
    }
    if (hooks_.gpx_stop) {
        if (auto s = hooks_.gpx_stop(); !s) return bwc::fail(bwc::Error::wrap(std::move(s.error()), "Stop tolmund error, %w"));
    }
    gpx_on_ = false;
    return {};
}

void Schedule::start_dump()
{
    if (dump_busy_ || !hooks_.dump) return;
    // The dump's own power does not change what the schedule wants afterwards.
    apply_power(1);
    // Set before the hook is called, because the hook may report completion before it returns.
    dump_busy_ = true;
    if (auto s = hooks_.dump([this] { dump_done(); }); !s) {
        DEBUG_LOG_ERROR("Database dump process failure: %s", s.error().message().c_str());
        dump_done();
    }
}

void Schedule::dump_done()
{
    dump_busy_ = false;
    // Applies the latest request made during the dump, or the one before it if there was none.
    apply_power(deferred_power_);
}

} // namespace tolmund
