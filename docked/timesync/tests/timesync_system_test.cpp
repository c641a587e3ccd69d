// Time, zone and network time against the simulated platform in the sandbox: the order of the
// calls, their arguments, and what a failure leaves out.
#include "docked/timesync/timesync.h"

#include "sim/platform/control/testing.h"

#include <gtest/gtest.h>

namespace {

// Flattens the recorded calls to the two interfaces into method name plus printed arguments, in
// recorded order, so that one vector comparison checks both order and arguments. If the log cannot
// be fetched, the error text in angle brackets is the sole element, and the comparison fails with
// the reason visible.
std::vector<std::string> calls(const bwc::sim::Control& c)
{
    std::vector<std::string> out;
    auto all = c.calls();
    if (!all) return {"<" + all.error().message() + ">"};
    for (const auto& call : *all)
        if (call.interface_name == "com.norv.Pordane" || call.interface_name == "com.norv.TimeService1")
            out.push_back(call.method + call.args.print());
    return out;
}

// Each test gets its own simulator with a cleared call log, so that calls made while it starts do
// not end up in the expected lists.
class TimeSystem : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto sim = bwc::sim::start_sim();
        ASSERT_TRUE(sim) << sim.error().message();
        sim_ = std::make_unique<bwc::sim::RunningSim>(std::move(*sim));
        ASSERT_TRUE(sim_->control.clear_calls());
    }
    std::unique_ptr<bwc::sim::RunningSim> sim_;
};

TEST_F(TimeSystem, SetTimeStopsSetsTimeAndZoneAndStartsAgain)
{
    bwc::timesync::applySetTime(0, "Europe/Stockholm");
    EXPECT_EQ(calls(sim_->control), (std::vector<std::string>{"StopService('ntp',)", "SetTime('1970-01-01T00:00:00Z',)",
                                                              "SetTimeZone('Europe/Stockholm',)",
                                                              "StartService('ntp',)"}));
    EXPECT_EQ(bwc::timeservice::GetTimezone(), "Europe/Stockholm");
}

TEST_F(TimeSystem, FailedStopGoesOnAndFailedSetTimeLeavesTheZone)
{
    // A stop error is only logged, so SetTime is still tried; its failure returns before
    // SetTimeZone, yet applySetTime still starts the client. That leaves three calls and no zone
    // call.
    ASSERT_TRUE(sim_->control.inject_error("com.norv.Pordane", "StopService", "com.norv.Pordane.Error.Failed"));
    ASSERT_TRUE(sim_->control.inject_error("com.norv.TimeService1", "SetTime", "com.norv.TimeService1.Error.Failed"));
    ::testing::internal::CaptureStdout();
    bwc::timesync::applySetTime(1700000000, "Asia/Tokyo");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(calls(sim_->control), (std::vector<std::string>{"StopService('ntp',)", "SetTime('2023-11-14T22:13:20Z',)",
                                                              "StartService('ntp',)"}));
    // The stop is logged by the timesync logger and the clock by the timeservice logger, hence the
    // two prefixes.
    EXPECT_NE(out.find("<3>main:failed to stop NTP service: "), std::string::npos) << out;
    EXPECT_NE(out.find("<3>timeservice:Failed to set time: "), std::string::npos) << out;
    EXPECT_EQ(bwc::timeservice::GetTimezone(), "UTC");

    // A failed zone change is logged after a successful time change.
    ASSERT_TRUE(sim_->control.inject_error("com.norv.TimeService1", "SetTimeZone", "com.norv.TimeService1.Error.Failed"));
    ::testing::internal::CaptureStdout();
    bwc::timeservice::SetTime(86400, "Asia/Tokyo");
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("<3>timeservice:Failed to set timezone: "), std::string::npos) << out;
    // The clock did move, to one day after the epoch (86400 s): a zone failure does not undo the
    // time already set.
    auto seconds = sim_->control.value("time.Seconds");
    ASSERT_TRUE(seconds);
    EXPECT_EQ(g_variant_get_int64(seconds->get()), 86400);
}

TEST_F(TimeSystem, UniversalIsReportedAsUtcAndFailuresAsEmpty)
{
    // Only this exact name is translated; other zones are returned as the service gives them.
    ASSERT_TRUE(sim_->control.set_value("time.Zone", g_variant_new_string("Universal")));
    EXPECT_EQ(bwc::timeservice::GetTimezone(), "UTC");
    ASSERT_TRUE(sim_->control.inject_error("com.norv.TimeService1", "GetTimeZone", "com.norv.TimeService1.Error.Failed"));
    ::testing::internal::CaptureStdout();
    // The empty string is all the caller learns of a failure; the reason goes to the log.
    EXPECT_EQ(bwc::timeservice::GetTimezone(), "");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("<3>timeservice:Failed to retrieve system timezone: "), std::string::npos) << out;
}

} // namespace
