// Time from a holster notification to the recording request it causes, over 1000 notifications,
// one at a time (median and 99th percentile printed; the goal is a p99 under 50 ms).
#include "bed.h"

#include <algorithm>

namespace {

using namespace vorlick_bed;

TEST_F(VorlickSystem, NotificationToRecordingRequestLatency)
{
    std::string path = sensor(true);
    auto v = h::Process::start({.argv = {"/usr/bin/vorlick", "-d", "H42"}, .echo = false});
    ASSERT_TRUE(v);
    ASSERT_TRUE((*v)->wait_for_line("Connected to device 'H42'", 10s)) << (*v)->tail(10);
    constexpr int kCount = 1000;
    std::vector<double> ms;
    for (int i = 0; i < kCount; ++i) {
        ASSERT_TRUE(sim_->control.clear_calls());
        gint64 sent = g_get_real_time();
        ASSERT_TRUE(bluez_->notify(path, bwc::sim::kHolsterState, {2}));
        // One at a time, so each figure is that of one request.
        std::optional<gint64> arrived;
        ASSERT_TRUE(eventually([&] {
            auto calls = sim_->control.calls(kTriggers, "StartRecording");
            if (calls && !calls->empty()) arrived = calls->front().time_us;
            return bool(arrived);
        }, 5s)) << i;
        ms.push_back(double(*arrived - sent) / 1000.0);
    }
    std::sort(ms.begin(), ms.end());
    double median = ms[ms.size() / 2], p99 = ms[ms.size() * 99 / 100];
    std::printf("notification to StartRecording, %d notifications: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                kCount, median, p99, ms.back());
    RecordProperty("median_ms", std::to_string(median));
    RecordProperty("p99_ms", std::to_string(p99));
    EXPECT_LT(p99, 50.0);
    (*v)->terminate(10s);
}

} // namespace
