// The battery reading of the gauge, and the log sink of the power daemons.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <functional>
#include <string>

namespace bwc::prandel {

// One line for the daemon log: priority 3 error, 4 warning, 6 info.
using Log = std::function<void(int priority, const std::string& line)>;
// The daemons' line prefixes: severity, then the calling function and line.
#define PRANDEL_LOG(log, priority, tag, fmt, ...)                                                 \
    (log)(priority, ::bwc::strprintf("[" tag "]<%s:%d> " fmt, __func__,                           \
                                     __LINE__ __VA_OPT__(, ) __VA_ARGS__))
#define PRANDEL_ERROR(log, fmt, ...) PRANDEL_LOG(log, 3, "ERROR", fmt __VA_OPT__(, ) __VA_ARGS__)
#define PRANDEL_WARNING(log, fmt, ...)                                                            \
    PRANDEL_LOG(log, 4, "WARNING", fmt __VA_OPT__(, ) __VA_ARGS__)
#define PRANDEL_INFO(log, fmt, ...) PRANDEL_LOG(log, 6, "INFO", fmt __VA_OPT__(, ) __VA_ARGS__)

// Logs through the daemon log helper (standard output or syslog).
Log debug_log_sink();

// Charge status of the gauge library.
enum ChargeStatus : int32_t {
    kNotFull = 0,
    kFull = 1,
    kNoBattery = 2,
    kUnreadable = 3,
};

// One battery reading. A field whose read failed keeps the value of the reading before it; the
// matching *_ok flag tells whether it was read this time.
struct Reading {
    int32_t capacity = 0;       // percent
    int32_t full_capacity = 0;  // mAh
    int32_t remaining = 0;      // mAh
    int32_t voltage = 0;        // mV
    bool power = false;         // the power-good key is down
    int32_t status = kUnreadable;
    bool capacity_ok = false;
    bool full_capacity_ok = false;
    bool remaining_ok = false;
    bool voltage_ok = false;

    bool all_ok() const { return capacity_ok && full_capacity_ok && remaining_ok && voltage_ok; }
};

// Reads capacity, full charge capacity, remaining capacity, voltage and the charge status from the
// gauge into `r` (the power flag is left alone), logging each failed field.
void read_gauge(Reading& r, const Log& log);

} // namespace bwc::prandel
