/*
 * Turns gpsd's position signals into accepted fixes and keeps the state built from them. init
 * fills the store and subscribes handle_fix, which checks a signal's shape, reads its values and
 * passes them through check_fix; an accepted fix is published, shown on the LEDs, remembered as
 * the last one and, while a recording runs, queued for the GPX writer. fix_from_signal applies the
 * same check_fix to a GVariant and touches no store. The destructor undoes init and finishes an
 * open recording under the mutex.
 */
#include "gpsf.h"

#include "gpslog.h"
#include "service.h"

#include <cmath>
#include <cstring>

namespace tolmund {

bwc::Result<std::unique_ptr<FixStore>> FixStore::init(const std::string& folder,
                                                      uint32_t distance_filter,
                                                      uint32_t time_filter, GpsClient& gpsc,
                                                      Mmi& mmi, bwc::Clock& clock,
                                                      bwc::Timers& timers, GpxPaths paths)
{
    std::unique_ptr<FixStore> s(new FixStore());
    // From here until the destructor the queue always has an entry: the writer reads from position
    // 1 and compares each fix with the entry before it, and this empty slot marks the very first
    // one.
    s->queue.emplace_back(std::nullopt);
    s->folder = folder;
    s->distance_filter = distance_filter;
    s->time_filter = time_filter;
    s->gpsc = &gpsc;
    s->mmi = &mmi;
    s->clock = &clock;
    s->timers = &timers;
    s->paths = std::move(paths);
    s->owner_id = service::own_name();
    FixStore* raw = s.get();
    // The handler keeps a bare pointer: returning the unique_ptr does not move the store itself,
    // and the destructor unsubscribes before the store is gone.
    if (auto r = gpsc.dbus_signal_subscribe(
            [raw](sd_bus_message* signal) { raw->handle_fix(signal); });
        !r) {
        // Freed again without touching the LEDs.
        s->gpsc = nullptr;
        s->mmi = nullptr;
        return bwc::fail(bwc::Error::wrap(std::move(r.error()), "Initialize GPSd dbus failure: %w"));
    }
    (void)mmi.update_state(kMmiFindingFix);
    return s;
}

FixStore::~FixStore()
{
    if (mmi) (void)mmi->update_state(kMmiOff);
    std::lock_guard lock(mutex);
    if (gpsc) gpsc->dbus_signal_unsubscribe();
    if (poll_timer != 0) timers->cancel(poll_timer);
    poll_timer = 0;
    if (recording) {
        // The mutex is held here and is not recursive, so the variant that expects it locked is
        // called.
        if (auto r = gps_fix_stop_recording_locked(*this); !r)
            g_warning("Unable to finalize recording file: %s", r.error().message().c_str());
    }
    queue.clear();
    write_error.reset();
    service::release_name(owner_id);
    owner_id = 0;
}

int64_t FixStore::get_last_time(double* eph)
{
    std::lock_guard lock(mutex);
    // *eph stays untouched when the time is not above 0, so the caller must look at the result
    // first or preset it.
    if (last_time > 0 && eph) *eph = last_eph;
    return last_time;
}

int64_t gps_fix_get_last_time(FixStore* store, double* eph)
{
    return store ? store->get_last_time(eph) : -1;
}

// The checks every fix passes, whichever way its signal was read: 2D or 3D, a position, a time not
// before the last one that is a date. Sets the whole-second time and the mode.
static bool check_fix(double time, int32_t mode, FixRecord& f, int64_t last_time)
{
    if (mode != 2 && mode != 3) return false;
    if (!std::isfinite(f.latitude) || !std::isfinite(f.longitude)) {
        g_warning("Dropping a GPS fix without a position (lat=%f, lon=%f)", f.latitude, f.longitude);
        return false;
    }
    // An equal time passes, so fixes may share a second: after 100.9 was stored as 100, 100.2 is
    // still accepted. A NaN compares false here and is caught below.
    if (time < static_cast<double>(last_time)) return false;
    // Before the receiver knows the date gpsd sends times of 0; a time that is not a date at all
    // must not reach the cast.
    if (!std::isfinite(time) || time <= 0 || time > kLastFixTime) {
        g_warning("Unable to parse timestamp for GPS fix (raw=%f)", time);
        return false;
    }
    // Within these bounds the whole seconds always make a UTC date-time (years 1970 to 9999).
    f.time = static_cast<int64_t>(time);
    f.mode = mode;
    return true;
}

std::optional<FixRecord> fix_from_signal(const char* member, GVariant* params, int64_t last_time)
{
    if (!member || std::strcmp(member, "fix") != 0) {
        g_warning("Unsupported GPSD signal '%s'", member ? member : "");
        return std::nullopt;
    }
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(didddddddddddds)"))) {
        g_warning("Unsupported variant signature '%s'",
                  params ? g_variant_get_type_string(params) : "");
        return std::nullopt;
    }
    double time = 0;
    int32_t mode = 0;
    const char* device = nullptr;
    FixRecord f;
    // "&s" lends the string from params without a copy, so the name has to be copied into the
    // record before params goes away.
    g_variant_get(params, "(didddddddddddd&s)", &time, &mode, &f.ept, &f.latitude, &f.longitude,
                  &f.eph, &f.altitude, &f.epv, &f.track, &f.epd, &f.speed, &f.eps, &f.climb,
                  &f.epc, &device);
    if (!check_fix(time, mode, f, last_time)) return std::nullopt;
    std::strncpy(f.device, device, kDeviceNameMax);
    f.device[kDeviceNameMax] = '\0';
    return f;
}

void FixStore::handle_fix(sd_bus_message* signal)
{
    const char* member = sd_bus_message_get_member(signal);
    if (!member || std::strcmp(member, "fix") != 0) {
        g_warning("Unsupported GPSD signal '%s'", member ? member : "");
        return;
    }
    // The parameters are read straight from the message, without building values of them.
    const char* signature = sd_bus_message_get_signature(signal, 1);
    if (!signature || std::strcmp(signature, "didddddddddddds") != 0) {
        g_warning("Unsupported variant signature '(%s)'", signature ? signature : "");
        return;
    }
    double time = 0;
    int32_t mode = 0;
    const char* device = nullptr;
    FixRecord f;
    if (int r = sd_bus_message_read(signal, "didddddddddddds", &time, &mode, &f.ept, &f.latitude,
                                    &f.longitude, &f.eph, &f.altitude, &f.epv, &f.track, &f.epd,
                                    &f.speed, &f.eps, &f.climb, &f.epc, &device);
        r < 0) {
        g_warning("Unsupported variant signature '(%s)'", signature);
        return;
    }

    // The check against last_time and the update of last_time and last_eph share one lock, so a
    // reader on another thread gets a time and an eph of the same fix.
    std::lock_guard lock(mutex);
    if (!check_fix(time, mode, f, last_time)) return;

    service::publish_fix(f.time, f.latitude, f.longitude, f.eph);
    // An eph of exactly kGoodEph still counts as good; a NaN fails the comparison and shows as
    // poor.
    if (mmi) (void)mmi->update_state(f.eph <= kGoodEph ? kMmiGoodAccuracy : kMmiPoorAccuracy);
    last_time = f.time;
    last_eph = f.eph;
    if (recording) {
        std::strncpy(f.device, device, kDeviceNameMax);
        f.device[kDeviceNameMax] = '\0';
        queue.emplace_back(f);
    }
}

} // namespace tolmund
