/*
 * Formats each log line into a local buffer and hands it to the sink if one is set, else to
 * syslog. The mutex guards the sink, and errno is the same after a call as before it.
 */
#include "companion/nestavo/nestavo_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <syslog.h>

namespace nestavo {
namespace {

std::mutex g_sink_mutex;
LogSink g_sink;

// Expands %m before formatting, as vsyslog does, so a sink sees the same text.
std::string expand_errno(const char* fmt, int err)
{
    std::string out;
    for (const char* p = fmt; *p; ++p) {
        if (p[0] == '%' && p[1] == 'm') {
            out += std::strerror(err);
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            // The pair is kept for vsnprintf and skipped as a whole, so "%%m" ends up as "%m" and
            // not as an error text.
            out += "%%";
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

} // namespace

void open_log()
{
    openlog("nestavo", LOG_PID | LOG_CONS, LOG_DAEMON);
}

void set_log_sink(LogSink sink)
{
    std::lock_guard lock(g_sink_mutex);
    g_sink = std::move(sink);
}

void log(int priority, const char* fmt, ...)
{
    // Read first, because the calls below may change errno.
    int err = errno;
    std::string format = expand_errno(fmt, err);
    va_list ap;
    va_start(ap, fmt);
    // Longer lines are cut to 1023 characters.
    char buf[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(buf, sizeof buf, format.c_str(), ap);
#pragma GCC diagnostic pop
    va_end(ap);
    {
        // Held while the sink runs, so a sink must not call log() itself.
        std::lock_guard lock(g_sink_mutex);
        if (g_sink) {
            g_sink(priority, buf);
            errno = err;
            return;
        }
    }
    syslog(priority, "%s", buf);
    errno = err;
}

} // namespace nestavo
