/*
 * Formats a message and hands it to syslog or, as one locked and flushed line, to standard output,
 * depending on a process-wide flag.
 */
#include "debug_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <syslog.h>

namespace {
// Atomic because one thread may switch the mode while others log.
std::atomic<bool> use_syslog{true};
}

extern "C" void debug_set_mode(int syslog_mode) { use_syslog = syslog_mode != 0; }

extern "C" void debug_log(int priority, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    if (use_syslog) {
        vsyslog(priority, format, ap);
    } else {
        // One write per line, so lines of different threads never interleave.
        char* text = nullptr;
        int n = vasprintf(&text, format, ap);
        // A negative count means that formatting failed and text cannot be used, so nothing is
        // printed.
        if (n >= 0) {
            flockfile(stdout);
            fwrite(text, 1, static_cast<size_t>(n), stdout);
            fputc('\n', stdout);
            fflush(stdout);
            funlockfile(stdout);
            free(text);
        }
    }
    va_end(ap);
}
