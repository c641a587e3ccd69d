// Runtime information for the app's status call: while the access point is on, four collectors
// poll the battery service, the storage service, the holster status files and the GNSS daemon at
// fixed intervals and keep the latest values in the daemon's runtime record (under its write lock).
// Collectors run on the main loop; their bus calls are synchronous with a 3000 ms timeout.
#pragma once

#include "companion/lumbrin/ldx_util.h"
#include "companion/lumbrin/lumbrin_state.h"

#include <gio/gio.h>
#include <glib.h>

#include <cstdint>
#include <string>

namespace lumbrin {

inline constexpr const char* kRuntimeInfoDomain = "bwc_runtime_info";
GQuark bwc_runtime_info_quark();
inline constexpr int kRuntimeInfoError = 6;

inline constexpr const char* kHolsterStatusFile = "/var/run/bwc-vorlick/conn_status";
inline constexpr const char* kHolsterBatteryFile = "/var/run/bwc-vorlick/battery_lvl";
inline constexpr int kRuntimeCallTimeoutMs = 3000;

// Collector intervals in seconds.
inline constexpr guint kBatteryIntervalS = 120;
inline constexpr guint kStorageIntervalS = 120;
inline constexpr guint kHolsterIntervalS = 60;
inline constexpr guint kGpsIntervalS = 30;

// What the collectors take from outside: the holster files, the event loop of their timers and
// the bus.
struct RuntimeInfoEnv {
    std::string holster_status_file = kHolsterStatusFile;
    std::string holster_battery_file = kHolsterBatteryFile;
    // Repeating second timers; null: the thread-default GLib main context at the default idle
    // priority. Only add_seconds and remove are used.
    TimerLoop* loop = nullptr;
    // Null: the system bus.
    GDBusConnection* bus = nullptr;
};

// Connects to the system bus and keeps `info` for the collectors. Refused with a critical warning
// when already initialised.
bool bwc_runtime_info_init(ldx_runtime_info* info, GError** error, const RuntimeInfoEnv& env = {});
// Adds each collector's repeating timer and runs it once at once (that run's result is not used).
// Does nothing while they run.
void bwc_runtime_info_start_collectors();
// Removes the timers still running. The record keeps its values.
void bwc_runtime_info_stop_collectors();
bool bwc_runtime_info_collectors_running();
// Stops the collectors and drops the connection.
void bwc_runtime_info_free();

// Percent of the storage available above the disk-full slack, in unsigned 64-bit arithmetic:
// -1 when total <= slack, 0 when free <= slack, else (free - slack) * 100 / (total - slack).
int32_t bwc_runtime_storage_percent(uint64_t free_bytes, uint64_t slack_bytes, uint64_t total_bytes);

} // namespace lumbrin
