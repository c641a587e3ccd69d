/*
 * Sends log lines to standard output or syslog, whichever was chosen last. GLib messages arrive
 * through a writer function and nv_log() lines directly, and both end in emit(), which reads the
 * shared target for each line. route() switches the target and installs the GLib writer on its
 * first call.
 */
#include "nvlog.h"

#include <glib.h>
#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

enum Target { kStdout, kSyslog };

// Atomic because any thread may log while another switches the target; the mutex below covers only
// the opening of syslog.
std::atomic<int> g_target{kStdout};
std::once_flag g_writer_once;
std::mutex g_open_mutex;
bool g_syslog_open = false;

int priority_of(GLogLevelFlags level)
{
    // Tests single bits from the most severe down, since the level may carry further flags such as
    // the fatal one.
    if (level & G_LOG_LEVEL_ERROR) return LOG_CRIT;
    if (level & G_LOG_LEVEL_CRITICAL) return LOG_ERR;
    if (level & G_LOG_LEVEL_WARNING) return LOG_WARNING;
    if (level & G_LOG_LEVEL_MESSAGE) return LOG_NOTICE;
    if (level & G_LOG_LEVEL_INFO) return LOG_INFO;
    return LOG_DEBUG;
}

void emit(int priority, const char* text)
{
    if (g_target.load() == kSyslog) {
        // The fixed "%s" keeps percent signs in the text from being taken as conversions.
        syslog(priority, "%s", text);
        return;
    }
    std::printf("<%d>%s\n", priority, text);
    // Output to a pipe is block buffered, so without the flush lines would reach the reader late.
    std::fflush(stdout);
}

GLogWriterOutput writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer)
{
    const char* domain = nullptr;
    const char* message = "";
    for (gsize i = 0; i < n_fields; ++i) {
        if (g_strcmp0(fields[i].key, "MESSAGE") == 0)
            message = static_cast<const char*>(fields[i].value);
        else if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0)
            domain = static_cast<const char*>(fields[i].value);
    }
    // Debug and info lines only where GLib's own writer would show them.
    if (g_log_writer_default_would_drop(level, domain)) return G_LOG_WRITER_HANDLED;
    std::string line = domain ? std::string(domain) + ": " + message : message;
    emit(priority_of(level), line.c_str());
    return G_LOG_WRITER_HANDLED;
}

void route(Target t)
{
    if (t == kSyslog) {
        std::lock_guard lock(g_open_mutex);
        if (!g_syslog_open) {
            const char* ident = g_get_prgname();
            openlog(ident ? ident : program_invocation_short_name, LOG_PID, LOG_DAEMON);
            g_syslog_open = true;
        }
    }
    // Stored after openlog() and before the writer is installed, so the first line through the
    // writer already finds its target ready.
    g_target.store(t);
    // GLib allows the writer to be set only once per process.
    std::call_once(g_writer_once, [] { g_log_set_writer_func(writer, nullptr, nullptr); });
}

} // namespace

extern "C" {

void nv_log_syslog(void) { route(kSyslog); }

void nv_log_stdout(void) { route(kStdout); }

void nv_log(int priority, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    char* text = g_strdup_vprintf(format, ap);
    va_end(ap);
    // LOG_PRI() drops facility bits: LOG_DAEMON | LOG_ERR is 24 + 3 = 27 and becomes 3.
    emit(LOG_PRI(priority), text);
    g_free(text);
}

} // extern "C"
