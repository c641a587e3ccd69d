// "/dev/rtc0" for a program started with the device shim: a simulated RTC that answers the
// read-time request from the monotonic clock. Its seconds change at edges whose phase the test
// sets, or never (a stopped RTC). Because the program under the clock shim records the monotonic
// time of its clock set, the test can tell how far from the edge the set came.
#pragma once

#include "char_device.h"
#include "clockshim.h"
#include "input_device.h"

#include <linux/rtc.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>

namespace bwc::ostvik::testing {

inline int64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class SimulatedRtc {
public:
    // Shows `start` (seconds since 1970) now, with the next edge one second from now.
    SimulatedRtc(const std::string& socket_path, time_t start)
        : dev_(std::move(*devmock::CharDevice::create(socket_path))),
          base_(start + 1), origin_ns_(monotonic_ns() + 1000000000)
    {
        dev_->on_ioctl(RTC_RD_TIME, [this](const devmock::CharDevice::Peer&, std::vector<uint8_t>& arg,
                                           uint64_t) {
            time_t secs = shown_at(monotonic_ns());
            tm utc{};
            gmtime_r(&secs, &utc);
            rtc_time t{};
            t.tm_sec = utc.tm_sec;
            t.tm_min = utc.tm_min;
            t.tm_hour = utc.tm_hour;
            t.tm_mday = utc.tm_mday;
            t.tm_mon = utc.tm_mon;
            t.tm_year = utc.tm_year;
            t.tm_wday = utc.tm_wday;
            t.tm_yday = utc.tm_yday;
            std::memcpy(arg.data(), &t, std::min(arg.size(), sizeof t));
            return 0;
        });
    }

    const std::string& socket_path() const { return dev_->socket_path(); }
    devmock::CharDevice& device() { return *dev_; }

    // The seconds go on from the value shown now, the next change `delay` from now.
    void next_edge_in(std::chrono::nanoseconds delay)
    {
        dev_->locked([&] {
            int64_t now = monotonic_ns();
            time_t shown = shown_at(now);
            stopped_ = false;
            base_ = shown + 1;
            origin_ns_ = now + delay.count();
        });
    }
    // The seconds stop at the value shown now.
    void stop()
    {
        dev_->locked([&] {
            frozen_ = shown_at(monotonic_ns());
            stopped_ = true;
        });
    }
    // The monotonic time of the edge at which the RTC starts to show `secs`.
    int64_t edge_of(time_t secs)
    {
        int64_t at = 0;
        dev_->locked([&] { at = origin_ns_ + int64_t(secs - base_) * 1000000000; });
        return at;
    }
    // The RTC's time at a monotonic instant, with its fraction of a second.
    double time_at(int64_t mono_ns)
    {
        double t = 0;
        dev_->locked([&] { t = double(base_) + double(mono_ns - origin_ns_) / 1e9; });
        return t;
    }

    // The environment of a program that reads this RTC under both shims and records its clock
    // calls in `clock_log`.
    std::map<std::string, std::string> child_env(const std::string& clock_log) const
    {
        std::map<std::string, std::string> env;
        for (const auto& kv : devmock::child_env(devmock::map_value({{"/dev/rtc0", socket_path()}}))) {
            auto eq = kv.find('=');
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        env["LD_PRELOAD"] += " " + clockshim::shim_path();
        env["BWC_CLOCKSHIM_LOG"] = clock_log;
        return env;
    }

private:
    // Under the device's lock.
    time_t shown_at(int64_t mono_ns) const
    {
        if (stopped_) return frozen_;
        int64_t since = mono_ns - origin_ns_;
        return base_ + time_t(std::floor(double(since) / 1e9));
    }

    std::unique_ptr<devmock::CharDevice> dev_;
    time_t base_;       // shown from origin_ns_ on
    int64_t origin_ns_; // an edge
    bool stopped_ = false;
    time_t frozen_ = 0;
};

} // namespace bwc::ostvik::testing
