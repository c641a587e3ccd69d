// ostvik: run once at boot. Gives the kernel clock the frequency correction the NTP daemon
// learned, then sets the system time from the RTC at the moment its seconds change, so the system
// time starts without a sub-second error.
#include "drift.h"

#include <fcntl.h>
#include <linux/rtc.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr const char* kDriftFile = "/var/lib/openntpd/db/ntpd.drift";
constexpr const char* kRtc = "/dev/rtc0";
constexpr size_t kDriftMax = 31;
constexpr long kPollNs = 10L * 1000 * 1000;         // between reads while finding the first edge
constexpr long kBeforeEdgeNs = 900L * 1000 * 1000;  // sleep before polling for the next edge
constexpr double kEdgeLimitS = 1.5;                 // per edge search

// Part 1: the frequency. Returns false on an error.
bool adjust_frequency()
{
    int fd = open(kDriftFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            fprintf(stderr, "<6>No ntpd.drift file exists, will not adjust the rate in which time "
                            "progresses\n");
            return true;
        }
        fprintf(stderr, "<3>Failed to open %s: %s\n", kDriftFile, strerror(errno));
        return false;
    }
    char buf[kDriftMax];
    ssize_t n;
    do {
        n = read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    int read_err = errno;
    close(fd);
    if (n < 0) {
        fprintf(stderr, "<3>Failed to read %s: %s\n", kDriftFile, strerror(read_err));
        return false;
    }
    auto ppm = bwc::ostvik::parse_drift(std::string_view(buf, size_t(n)));
    if (!ppm) {
        fprintf(stderr, "<3>Failed to get drift number from %s: %s\n", kDriftFile, ppm.error().c_str());
        return false;
    }
    fprintf(stderr, "<6>Adjusting clock frequency by %fppm\n", *ppm);
    timex tx{};
    tx.modes = ADJ_FREQUENCY;
    tx.freq = bwc::ostvik::frequency_offset(*ppm);
    if (adjtimex(&tx) < 0) {
        fprintf(stderr, "<3>Failed to adjust frequency: %s\n", strerror(errno));
        return false;
    }
    return true;
}

bool monotonic(timespec* ts)
{
    if (clock_gettime(CLOCK_MONOTONIC, ts) == 0) return true;
    fprintf(stderr, "<3>Failed to get monotonic clock: %s\n", strerror(errno));
    return false;
}

double seconds_since(const timespec& from, const timespec& now)
{
    return double(now.tv_sec - from.tv_sec) + double(now.tv_nsec - from.tv_nsec) / 1e9;
}

bool read_rtc(int fd, rtc_time* t)
{
    if (ioctl(fd, RTC_RD_TIME, t) == 0) return true;
    fprintf(stderr, "<3>Failed to read from RTC: %s\n", strerror(errno));
    return false;
}

void pause_ns(long ns)
{
    timespec d{ns / 1000000000L, ns % 1000000000L};
    if (nanosleep(&d, nullptr) != 0) fprintf(stderr, "<4>Failed to nanosleep(): %s\n", strerror(errno));
}

// Reads the RTC until its seconds differ from `from_sec` (into `now`), pausing `pause` between
// reads (0: busy poll); gives up once more than 1.5 s have passed since `since`.
bool wait_for_edge(int rtc, int from_sec, const timespec& since, long pause, rtc_time* now)
{
    timespec t{};
    for (;;) {
        if (!read_rtc(rtc, now)) return false;
        if (now->tm_sec != from_sec) return true;
        if (!monotonic(&t)) return false;
        if (seconds_since(since, t) > kEdgeLimitS) {
            fprintf(stderr, "<3>Failed to find RTC clock tick, giving up\n");
            return false;
        }
        if (pause) pause_ns(pause);
    }
}

// Steps 3 to 7 at real-time priority: the two edges, then the set.
bool set_from_rtc(int rtc)
{
    rtc_time now{};
    timespec t0{}, t1{};
    if (!read_rtc(rtc, &now) || !monotonic(&t0)) return false;
    if (!wait_for_edge(rtc, now.tm_sec, t0, kPollNs, &now)) return false;
    pause_ns(kBeforeEdgeNs);
    if (!monotonic(&t1)) return false;
    if (!wait_for_edge(rtc, now.tm_sec, t1, 0, &now)) return false;
    tm broken{};
    broken.tm_sec = now.tm_sec;
    broken.tm_min = now.tm_min;
    broken.tm_hour = now.tm_hour;
    broken.tm_mday = now.tm_mday;
    broken.tm_mon = now.tm_mon;
    broken.tm_year = now.tm_year;
    errno = 0;
    time_t secs = timegm(&broken);
    if (secs == time_t(-1) && errno != 0) {
        fprintf(stderr, "<3>Failed to timegm(): %s\n", strerror(errno));
        return false;
    }
    timeval tv{secs, 0};
    if (settimeofday(&tv, nullptr) != 0) {
        fprintf(stderr, "<3>Failed to settimeofday(): %s\n", strerror(errno));
        return false;
    }
    return true;
}

// Part 2: the time from the RTC. Returns false on an error.
bool time_from_rtc()
{
    int rtc = open(kRtc, O_RDONLY | O_CLOEXEC);
    if (rtc < 0) {
        fprintf(stderr, "<3>Failed to open %s: %s\n", kRtc, strerror(errno));
        return false;
    }
    // The C library reads the time zone on its first time conversion; done here, the timegm()
    // between the RTC edge and the set is arithmetic only (it would cost some 400 µs there).
    tzset();
    if (mlockall(MCL_CURRENT) != 0) fprintf(stderr, "<4>Failed to mlockall(): %s\n", strerror(errno));
    sched_param rt{};
    rt.sched_priority = sched_get_priority_max(SCHED_FIFO);
    if (sched_setscheduler(0, SCHED_FIFO, &rt) != 0)
        fprintf(stderr, "<4>Failed to setscheduler(): %s\n", strerror(errno));

    bool ok = set_from_rtc(rtc);

    // Back to normal whatever happened, so a failure does not leave a real-time busy process.
    if (munlockall() != 0) fprintf(stderr, "<4>Failed to munlockall(): %s\n", strerror(errno));
    sched_param normal{};
    normal.sched_priority = 0;
    if (sched_setscheduler(0, SCHED_OTHER, &normal) != 0)
        fprintf(stderr, "<4>Failed to setscheduler(): %s\n", strerror(errno));
    close(rtc);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("Usage: %s\n\nApplies the NTP daemon's learned drift (%s) to the kernel\nclock's "
               "frequency, then sets the system time from %s at the moment the RTC's\nseconds "
               "change. Exit status 0 when both parts succeeded, 1 otherwise.\n",
               argv[0], kDriftFile, kRtc);
        return 0;
    }
    bool frequency_ok = adjust_frequency();
    bool time_ok = time_from_rtc();
    return frequency_ok && time_ok ? 0 : 1;
}
