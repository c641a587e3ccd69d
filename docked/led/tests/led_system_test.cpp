// LED requests against the simulated LED controller and feedback requests against a fake feedback
// service, in the sandbox.
#include "docked/led/led.h"

#include "fake_service.h"
#include "sim/platform/control/testing.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Returns the controller's active states sorted by name. A failed property read comes back as one
// element in angle brackets, so the caller's comparison fails and prints the reason.
std::vector<std::string> states(const bwc::sim::Control& c)
{
    auto v = c.value("led.States");
    if (!v) return {"<" + v.error().message() + ">"};
    gsize n = 0;
    // The returned array belongs to the caller, but its strings still belong to the variant. They
    // are therefore copied while v is alive, and only the array is freed.
    const gchar** s = g_variant_get_strv(v->get(), &n);
    std::vector<std::string> out(s, s + n);
    g_free(s);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(LedSystem, RequestsReachTheControllerAndFailuresCarryTheState)
{
    auto sim = bwc::sim::start_sim();
    ASSERT_TRUE(sim) << sim.error().message();
    auto& lights = bwc::lightctl::BusLights::instance();
    // Turned on first so that the cancelling step of InitLights has something to remove; the
    // expected list below no longer holds this state.
    ASSERT_TRUE(lights.SetLight(bwc::lightctl::kAllLedsOff));
    ASSERT_TRUE(lights.InitLights());
    EXPECT_EQ(states(sim->control), (std::vector<std::string>{"LED_STATE_BOOTED", "LED_STATE_BWC_DKSTATE_FILE_TRANSFER_IN_PROGRESS",
                                                              "LED_STATE_BWC_MASK_BATTERY", "LED_STATE_BWC_MASK_STORAGE"}));
    // Going to unassigned and back shows that each call drops the opposite state: only STANDBY is
    // left. lightUp(true) then removes both mask states.
    ASSERT_TRUE(lights.SetUserAssigned(false));
    ASSERT_TRUE(lights.SetUserAssigned(true));
    ASSERT_TRUE(lights.lightUp(true));
    EXPECT_EQ(states(sim->control), (std::vector<std::string>{"LED_STATE_BOOTED", "LED_STATE_BWC_DKSTATE_FILE_TRANSFER_IN_PROGRESS",
                                                              "LED_STATE_BWC_DKSTATE_STANDBY"}));

    ASSERT_TRUE(sim->control.inject_error("com.norv.LEDController", "SetState", "com.norv.LEDController.Error.Failed",
                                          "no such LED", 1));
    auto r = lights.SetLight(bwc::lightctl::kStorageError);
    ASSERT_FALSE(r);
    // rfind with position 0 can only match at the start, so this checks a prefix: the operation,
    // then the state it was asked to set.
    EXPECT_EQ(r.error().message().rfind("SetLight: LED_STATE_BWC_DKSTATE_STORAGE_ERROR ", 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find("no such LED"), std::string::npos) << r.error().message();
    ASSERT_TRUE(sim->control.inject_error("com.norv.LEDController", "SetState", "com.norv.LEDController.Error.Failed",
                                          "broken", 1));
    auto init = lights.InitLights();
    ASSERT_FALSE(init);
    // The battery mask is the first state InitLights sets, so it is the one named. The prefixes
    // nest, outer operation first.
    EXPECT_EQ(init.error().message().rfind("InitLights: SetLight: LED_STATE_BWC_MASK_BATTERY ", 0), 0u)
        << init.error().message();
}

TEST(LedSystem, FeedbackEffectsAndTheirFailures)
{
    const char* xml = R"xml(<node><interface name="com.norv.Plimsor">
      <method name="Action"><arg name="effect" type="s" direction="in"/></method></interface></node>)xml";
    ::testing::internal::CaptureStdout();
    // Failures are looked for in captured stdout, so the capture has to begin before this call.
    bwc::feedbackctl::BusFeedback::instance().PerformFeedback(bwc::feedbackctl::kBeeperShort);  // no service
    auto svc = bwc::testing::FakeService::start("com.norv.Plimsor", "/com/norv/Plimsor", xml, "com.norv.Plimsor");
    ASSERT_TRUE(svc) << svc.error().message();
    (*svc)->fail("Action", "com.norv.Plimsor.Error.Failed", "busy");
    bwc::feedbackctl::BusFeedback::instance().PerformFeedback(bwc::feedbackctl::kVibratorShort);
    bwc::feedbackctl::BusFeedback::instance().PerformFeedback(bwc::feedbackctl::kBeeperShort);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("<3>feedbackctl:Unable to perform feedback 'BEEPER_SHORT': "), std::string::npos) << out;
    EXPECT_NE(out.find("<3>feedbackctl:Unable to perform feedback 'VIBRATOR_SHORT': "), std::string::npos) << out;
    EXPECT_NE(out.find("busy"), std::string::npos) << out;
    // Two entries for three requests: the first was made before the fake existed. The fake records
    // a call even when it answers with an error.
    EXPECT_EQ((*svc)->call_texts(), (std::vector<std::string>{"Action('VIBRATOR_SHORT',)", "Action('BEEPER_SHORT',)"}));
}

} // namespace
