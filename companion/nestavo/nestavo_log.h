// Logging of the WLAN link daemon: syslog lines (facility daemon, with the process id, console
// fallback once opened by the program). A sink can replace syslog, so modules can be run and their
// lines read without a syslog daemon.
#pragma once

#include <functional>
#include <string>

namespace nestavo {

using LogSink = std::function<void(int priority, const std::string& line)>;

// Opens syslog as "nestavo" (LOG_DAEMON, LOG_PID | LOG_CONS).
void open_log();
// Replaces syslog with `sink` (an empty sink restores syslog). Not for use while other threads log.
void set_log_sink(LogSink sink);

// printf-style; %m prints strerror(errno) as syslog does.
void log(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

} // namespace nestavo
