// The holster daemon: options, the run (start-up, scan or known-device connection, notifications,
// hourly battery reads, disconnection, shut-down) and its three status files.
#pragma once

#include "base/clock.h"
#include "base/error.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bwc::vorlick {

inline constexpr const char* kBatteryFile = "/var/run/bwc-vorlick/battery_lvl";
inline constexpr const char* kConnFile = "/var/run/bwc-vorlick/conn_status";
inline constexpr const char* kStatusFile = "/var/spool/storage/SD_DISK/bwc-vorlick/vorlick_status.conf";
inline constexpr int kDefaultDiscoverTime = 20;
inline constexpr int kBatteryPeriodS = 3600;

struct Options {
    bool power_off = false;
    int discover_time = kDefaultDiscoverTime;
    std::string adapter = "hci0";
    std::string device_name;
    std::optional<std::string> remove_address;
};

// What the command line asks for: run, or end at once with `exit_status` after printing `text`
// (usage or an error) on standard error.
struct Parsed {
    std::optional<Options> options;
    int exit_status = 0;
    std::string text;
};
Parsed parse_options(int argc, char** argv);
// -t: decimal, 0x hexadecimal or 0 octal; 0, a negative number or a text that is not wholly a
// number gives the default.
int parse_discover_time(const char* text);
std::string usage(const char* program);

// The battery file's text for a level: the number for 0-100, "error" for anything else.
std::string battery_text(int level);

// The status file's values; an unset optional is written as the empty text.
struct StatusValues {
    std::string adapter;
    std::optional<bool> cached, connected, paired;
    std::optional<bool> scan_result;
    std::string name, address;
    bool active_connection = false, disconnected = false;
    int battery = -1;
    int exit_status = 1;
};
// The key file (group "Vodadiz", keys in their fixed order, values escaped).
std::string status_text(const StatusValues& v);

// The hourly battery read: a read at connection, then one every hour until the 4th failed read of
// the run. A changed level is logged and written; every failed read writes "error".
class BatteryMonitor {
public:
    using ReadFn = std::function<std::optional<Result<int>>()>; // nullopt: no connected sensor
    using WriteFn = std::function<void(const std::string& text)>;
    BatteryMonitor(Timers& timers, ReadFn read, WriteFn write, std::string address)
        : timers_(timers), read_(std::move(read)), write_(std::move(write)), address_(std::move(address)) {}
    ~BatteryMonitor() { stop(); }
    // Reads now and starts the hourly timer.
    void start();
    void stop();
    // One read (log_batterty_level).
    void log_batterty_level();
    int level() const { return level_; }
    int failures() const { return failures_; }
    bool polling() const { return timer_ != 0; }

private:
    Timers& timers_;
    ReadFn read_;
    WriteFn write_;
    std::string address_;
    int level_ = -1;
    int failures_ = 0;
    Timers::Id timer_ = 0;
};

// The whole run; returns the exit status.
int run(const Options& options);

} // namespace bwc::vorlick
