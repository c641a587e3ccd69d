// Camera time and zone through the platform's time service, and the network time client started
// and stopped through the platform's permission service. All calls are blocking bus calls on the
// shared system-bus connection; failures are logged and otherwise ignored.
#pragma once

#include <cstdint>
#include <string>

namespace bwc::timeservice {

inline constexpr const char* kService = "com.norv.TimeService1";
inline constexpr const char* kPath = "/com/norv/TimeService1";
inline constexpr const char* kInterface = "com.norv.TimeService1";

// The zone of the time service ("Universal" as "UTC"); empty on any failure.
std::string GetTimezone();
// Sets the clock, then (only when that worked) the zone.
void SetTime(int64_t seconds, const std::string& zone);
// "1970-01-01T00:00:00Z" for 0.
std::string format_utc(int64_t seconds);

} // namespace bwc::timeservice

namespace bwc::timesync {

inline constexpr const char* kPordaneService = "com.norv.Pordane";
inline constexpr const char* kPordanePath = "/com/norv/Pordane";
inline constexpr const char* kPordaneInterface = "com.norv.Pordane";
inline constexpr const char* kNtpUnit = "ntp";

// StartService / StopService of the unit "ntp" (log name "main").
void startNTPClient();
void stopNTPClient();

// The controller's SetTime: the network time client is stopped so that it does not fight the new
// time, time and zone are set, and the client is started again.
void applySetTime(int64_t seconds, const std::string& zone);

} // namespace bwc::timesync
