/*
 * Sets the system clock and zone over D-Bus, with the network time unit stopped around the change.
 * applySetTime runs the steps in order on the calling thread: stop, clock, zone, start. No step
 * reports back to the caller, so the start is sent even when an earlier one failed.
 */
#include "docked/timesync/timesync.h"

#include "base/dbus.h"
#include "docked/common/logger/logger.h"

#include <ctime>

namespace bwc {

namespace timeservice {

namespace {

logger::Logger& log()
{
    static logger::Logger l("timeservice:");
    return l;
}

// The time service names no limit of its own: the bus library's default.
constexpr int kTimeoutMs = dbus::kDefaultTimeoutMs;

Result<Variant> call(const char* method, GVariant* params)
{
    auto bus = dbus::system_bus();
    if (!bus) {
        // g_variant_new returns a floating reference that the bus call would normally take over.
        // With no bus, it is sunk and released here, or it would leak.
        if (params) g_variant_unref(g_variant_ref_sink(params));
        return fail(bus.error());
    }
    return dbus::call(bus->get(), kService, kPath, kInterface, method, params, nullptr, kTimeoutMs);
}

} // namespace

std::string format_utc(int64_t seconds)
{
    time_t t = time_t(seconds);
    struct tm tm{};
    gmtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0: 951782400 gives 100, 1 and 29, printed as
    // 2000-02-29.
    return strprintf("%04lld-%02d-%02dT%02d:%02d:%02dZ", (long long)tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string GetTimezone()
{
    auto r = call("GetTimeZone", nullptr);
    // The type is checked before child(0) is read as a string; a mismatch becomes an error and
    // shares the log path below.
    if (r && !r->is_of_type("(s)")) r = fail("reply of type " + std::string(g_variant_get_type_string(r->get())));
    if (!r) {
        log().Error("Failed to retrieve system timezone: %s", r.error().message());
        return {};
    }
    std::string zone = g_variant_get_string(r->child(0).get(), nullptr);
    return zone == "Universal" ? "UTC" : zone;
}

void SetTime(int64_t seconds, const std::string& zone)
{
    if (auto r = call("SetTime", g_variant_new("(s)", format_utc(seconds).c_str())); !r) {
        log().Error("Failed to set time: %s", r.error().message());
        return;
    }
    if (auto r = call("SetTimeZone", g_variant_new("(s)", zone.c_str())); !r)
        log().Error("Failed to set timezone: %s", r.error().message());
}

} // namespace timeservice

namespace timesync {

namespace {

logger::Logger& log()
{
    static logger::Logger l("main:");
    return l;
}

// Starting or stopping a unit waits for the job; the library default leaves it ample time.
constexpr int kUnitTimeoutMs = dbus::kDefaultTimeoutMs;

// failure is the logger's format string and receives the Error as its one argument, so it must
// hold exactly one placeholder for it, such as %v.
void unit_call(const char* method, const char* failure)
{
    auto bus = dbus::system_bus();
    if (!bus) {
        log().Warning("Failed to connect to systembus");
        return;
    }
    auto r = dbus::call(bus->get(), kPordaneService, kPordanePath, kPordaneInterface, method,
                        g_variant_new("(s)", kNtpUnit), nullptr, kUnitTimeoutMs);
    if (!r) log().Error(failure, r.error());
}

} // namespace

void startNTPClient() { unit_call("StartService", "failed to start NTP service: %v"); }
void stopNTPClient() { unit_call("StopService", "failed to stop NTP service: %v"); }

void applySetTime(int64_t seconds, const std::string& zone)
{
    stopNTPClient();
    timeservice::SetTime(seconds, zone);
    startNTPClient();
}

} // namespace timesync

} // namespace bwc
