/* Clock shim: LD_PRELOAD library that records every attempt to set or steer the wall clock and
 * passes none of them to the kernel. Each call appends one line to the file named by
 * BWC_CLOCKSHIM_LOG (nothing is recorded when it is unset) and succeeds:
 *   settimeofday <sec> <usec> <monotonic ns>      ("-" for a null time value)
 *   clock_settime <clock> <sec> <nsec> <monotonic ns>
 *   adjtimex <modes> <freq> <monotonic ns>        (also ntp_adjtime)
 *   clock_adjtime <clock> <modes> <freq> <monotonic ns>
 * The same calls made through syscall() (some tools set the time zone that way) are recorded alike;
 * every other system call goes through untouched.
 * The monotonic time is taken first thing in the call, so a test can compare the moment of a set
 * with events it timed itself on the same clock. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static long long mono_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void record(const char* line, int len)
{
    const char* path = getenv("BWC_CLOCKSHIM_LOG");
    if (!path || !*path || len <= 0) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    /* One write per line, so lines of several processes never interleave. */
    ssize_t ignored = write(fd, line, (size_t)len);
    (void)ignored;
    close(fd);
}

EXPORT int settimeofday(const struct timeval* tv, const struct timezone* tz)
{
    long long now = mono_ns();
    char line[160];
    int n;
    (void)tz;
    if (tv)
        n = snprintf(line, sizeof line, "settimeofday %lld %ld %lld\n", (long long)tv->tv_sec,
                     (long)tv->tv_usec, now);
    else
        n = snprintf(line, sizeof line, "settimeofday - - %lld\n", now);
    record(line, n);
    return 0;
}

EXPORT int clock_settime(clockid_t clk, const struct timespec* ts)
{
    long long now = mono_ns();
    char line[160];
    int n = snprintf(line, sizeof line, "clock_settime %d %lld %ld %lld\n", (int)clk,
                     (long long)ts->tv_sec, (long)ts->tv_nsec, now);
    record(line, n);
    return 0;
}

static int steer(const char* name, int clk, struct timex* tx)
{
    long long now = mono_ns();
    char line[160];
    int n;
    if (clk < 0)
        n = snprintf(line, sizeof line, "%s %u %ld %lld\n", name, tx ? tx->modes : 0u,
                     tx ? (long)tx->freq : 0L, now);
    else
        n = snprintf(line, sizeof line, "%s %d %u %ld %lld\n", name, clk, tx ? tx->modes : 0u,
                     tx ? (long)tx->freq : 0L, now);
    record(line, n);
    return TIME_OK;
}

EXPORT int adjtimex(struct timex* tx) { return steer("adjtimex", -1, tx); }
EXPORT int ntp_adjtime(struct timex* tx) { return steer("adjtimex", -1, tx); }
EXPORT int clock_adjtime(clockid_t clk, struct timex* tx) { return steer("clock_adjtime", (int)clk, tx); }

typedef long (*syscall_fn)(long, ...);

EXPORT long syscall(long number, ...)
{
    va_list ap;
    long a[6];
    va_start(ap, number);
    for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
    va_end(ap);
    switch (number) {
    case SYS_settimeofday:
        return settimeofday((const struct timeval*)a[0], (const struct timezone*)a[1]);
    case SYS_clock_settime:
        return clock_settime((clockid_t)a[0], (const struct timespec*)a[1]);
    case SYS_adjtimex:
        return adjtimex((struct timex*)a[0]);
    case SYS_clock_adjtime:
        return clock_adjtime((clockid_t)a[0], (struct timex*)a[1]);
    default:
        break;
    }
    static syscall_fn next = NULL;
    if (!next) next = (syscall_fn)dlsym(RTLD_NEXT, "syscall");
    return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
