// The fix store (`gpsf`): the fix handler of gpsd's "fix" signal, the last accepted fix (published
// as the service's properties and shown on the LEDs) and the queue of fixes for the GPX writer.
// One per daemon while GNSS recording runs; every field is guarded by `mutex`. Main loop only,
// apart from gps_fix_get_last_time, which any thread may call.
#pragma once

#include "base/clock.h"
#include "base/error.h"
#include "gpsc.h"
#include "mmi.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolmund {

inline constexpr size_t kDeviceNameMax = 20;
// The last instant a fix time may name (9999-12-31T23:59:59Z), so that it makes a date.
inline constexpr double kLastFixTime = 253402300799.0;
inline constexpr double kGoodEph = 100.0;

struct FixRecord {
    int64_t time = 0;  // UTC, whole seconds since the epoch (the fix time truncated)
    int32_t mode = 0;
    double latitude = 0, longitude = 0, altitude = 0, speed = 0, track = 0, climb = 0;
    char device[kDeviceNameMax + 1] = {};
    double ept = 0, eph = 0, epv = 0, eps = 0, epd = 0, epc = 0;
};

// The fix a gpsd "fix" signal carries, checked as the fix handler checks it: none (with a warning
// where the signal is bad) for another member or signature, a mode other than 2D or 3D, no
// position, a time before `last_time`, or a time that is no date. The time is cut to whole
// seconds and the device name to kDeviceNameMax characters.
std::optional<FixRecord> fix_from_signal(const char* member, GVariant* params, int64_t last_time);

struct Recording;  // gpslog.h

// Where the GPX writer keeps its open file; tests point it elsewhere.
struct GpxPaths {
    std::string temp_dir = "/tmp";
    std::string default_folder = "/var/spool/storage/SD_DISK/current/gps/";
};

struct FixStore {
    // gps_fix_init: the store, the bus name, the fix signal through `gpsc`, LED state 1.
    static bwc::Result<std::unique_ptr<FixStore>> init(const std::string& folder,
                                                       uint32_t distance_filter,
                                                       uint32_t time_filter, GpsClient& gpsc,
                                                       Mmi& mmi, bwc::Clock& clock,
                                                       bwc::Timers& timers, GpxPaths paths = {});
    // gps_fix_free: LED state 0, the signal unsubscribed, an open file finished and moved, the
    // bus name released.
    ~FixStore();

    // The last fix time (-1 before the first), and its eph when the time is above 0.
    int64_t get_last_time(double* eph = nullptr);

    // The fix handler (steps of the signal: member, parameters).
    void handle_fix(sd_bus_message* signal);

    std::mutex mutex;
    int64_t last_time = -1;
    double last_eph = -1.0;
    // Position 0 is the last fix written before, or the empty slot.
    // A vector: after each write it keeps its capacity, so queuing a fix allocates nothing.
    std::vector<std::optional<FixRecord>> queue;
    // The last fix written into a track: what the writer's time and distance filters measure from.
    std::optional<FixRecord> last_written;
    std::unique_ptr<Recording> recording;
    bwc::Timers::Id poll_timer = 0;
    int poll_seconds = 0;
    int poll_count = 0;
    std::string folder;
    uint32_t distance_filter = 0;
    uint32_t time_filter = 0;
    std::optional<bwc::Error> write_error;
    guint owner_id = 0;
    GpsClient* gpsc = nullptr;
    Mmi* mmi = nullptr;
    bwc::Clock* clock = nullptr;
    bwc::Timers* timers = nullptr;
    GpxPaths paths;

private:
    FixStore() = default;
};

// gps_fix_get_last_time on a store that may be absent (-1 then).
int64_t gps_fix_get_last_time(FixStore* store, double* eph = nullptr);

} // namespace tolmund
