// Card format through the platform's format unit: the unit is started through the permission
// service and its exit status is awaited in the file it writes.
#pragma once

#include "base/error.h"

#include <gio/gio.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bwc::formatter {

struct Options {
    std::string dir = "/run/drasmol";
    std::string file = "bwc-sdcard-formatter-exit-code";
    std::string unit = "bwc-sdcard-formatter.service";
};

// The verdict on the exit-code file's content: success when its first line is exactly "0", the
// error "bwc-drasmol returned exit status '%s', expected '0'" otherwise. The first line is complete
// once a line feed has arrived or once the writer has finished (closed or renamed the file); before
// that there is no verdict yet (nullopt), so a file written in pieces is judged only when whole.
std::optional<Status> ExitStatusOf(std::string_view content, bool writer_done);

// Watches the directory, runs `start_unit`, and waits (without a time limit) for the exit status.
Status FormatDiskWith(const std::function<Status()>& start_unit, const Options& opts = {});

// Starts the unit through com.norv.Pordane StartService on `conn` (no call timeout).
Status FormatDisk(GDBusConnection* conn, const Options& opts = {});

} // namespace bwc::formatter
