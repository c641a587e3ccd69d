// Platform events against the simulator: low power only from the battery service, the warning
// levels, the over-temperature monitor with its wait, vsync loss and its recovery timer, a video
// input switch with the helmet camera, the video-service probe and the LED intensity.
#include "events.h"

#include "actions.h"
#include "feedback.h"
#include "opstate.h"
#include "recorder.h"
#include "tests/wired.h"
#include "triggers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using kestrove_test::control;
using kestrove_test::sig;

// Tests run against the simulator with two kinds of time: bus signals need the main loop served in
// real time, while the daemon's timers follow clock_ and move only when a test advances it.
class Events : public kestrove_test::Wired {
protected:
    Events() : Wired({"--enable", "prandel"}) {}
    void SetUp() override
    {
        // The base comes first, because the lines below use its dir_ and ctx_.
        Wired::SetUp();
        // Points the helmet check into the test's own directory. The file does not exist until the
        // switch test creates it.
        kestrove_events_set_helmet_path((dir_ + "/RQ5804").c_str());
        kestrove_subscribe_events(&ctx_);
        // The battery sensor's monitor at 65 °C, rising.
        auto regs = kestrove_test::calls(KESTROVE_TEMPERATURE_NAME, "RegisterForTemperatureSignal");
        ASSERT_EQ(regs.size(), 1u);
        EXPECT_EQ(regs[0].args.print(), "(0, 65.0, true)");
        // Drops what the set-up recorded, so each test counts from zero.
        clear();
    }
    void TearDown() override
    {
        // The handlers hold a pointer to ctx_, so they are removed before the base tears down. The
        // helmet path outlives the fixture and is reset for the next test.
        kestrove_unsubscribe_events();
        kestrove_events_set_helmet_path(nullptr);
        Wired::TearDown();
    }
    // Serves the test's main loop until `done` or 3 s.
    static bool serve_until(const std::function<bool()>& done)
    {
        const gint64 end = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
        while (g_get_monotonic_time() < end) {
            // Handles whatever is pending without blocking, then looks at the condition, so done()
            // sees the effects of all signals that have arrived. A timeout gives false.
            while (g_main_context_iteration(nullptr, FALSE)) {}
            if (done()) return true;
            g_usleep(5000);
        }
        return false;
    }
    // Unlike serve_until this runs for the full time, which suits checks that a signal has no
    // effect.
    static void serve(bwc::Millis d)
    {
        const gint64 end = g_get_monotonic_time() + d.count() * 1000;
        while (g_get_monotonic_time() < end) {
            while (g_main_context_iteration(nullptr, FALSE)) {}
            g_usleep(2000);
        }
    }
    void emit(const char* path, const char* iface, const char* name, GVariant* args = nullptr)
    {
        // A failed assertion here leaves only emit, not the calling test. The test then fails at
        // its own wait.
        ASSERT_TRUE(control().emit_signal(path, iface, name, args));
    }
    int count(const std::string& s) { return static_cast<int>(std::count(signals_.begin(), signals_.end(), s)); }
};

TEST_F(Events, LowPowerCountsOnlyFromTheBatteryService)
{
    // The same signal from another connection of the bus is ignored.
    g_dbus_connection_emit_signal(kestrove_test::bus().conn.get(), nullptr, "/com/norv/bwc/Prandel",
                                  KESTROVE_BATTERY_NAME, "LowPower", nullptr, nullptr);
    serve(bwc::Millis(300));
    EXPECT_NE(ctx_.main_recorder, nullptr);
    EXPECT_TRUE(signals_.empty());

    // Path, interface and name are the same as above. Only the sender differs, and that decides.
    emit("/com/norv/bwc/Prandel", KESTROVE_BATTERY_NAME, "LowPower");
    ASSERT_TRUE(serve_until([&] { return !signals_.empty(); }));
    EXPECT_EQ(ctx_.main_recorder, nullptr);
    EXPECT_EQ(ctx_.scrubbing_recorder, nullptr);
    EXPECT_EQ(ctx_.exit_trigger.input_id, guint32(KESTROVE_INPUT_LOW_BATTERY));
    EXPECT_THAT(signals_, ElementsAre(sig(0x101, 0x102)));
    // Low power saves the state to the persistent file and removes the running one, so the next
    // start is not taken for a crash.
    EXPECT_TRUE(g_file_test((dir_ + "/etc.state").c_str(), G_FILE_TEST_EXISTS));
    EXPECT_FALSE(g_file_test((dir_ + "/run.state").c_str(), G_FILE_TEST_EXISTS));
    EXPECT_EQ(ctx_.last_feedback_time, 0);  // the manual clock stands at 0
}

TEST_F(Events, LowPowerWarningLevels)
{
    struct Case {
        // The boundary lies between 10 and 11: a capacity of 10 still gives 0x111, 11 gives the
        // milder 0x110, and 0 is treated like 10.
        guint32 capacity;
        std::string signal;
    } cases[] = {{10, sig(0x101, 0x111)}, {11, sig(0x101, 0x110)}, {0, sig(0x101, 0x111)}};
    for (const auto& c : cases) {
        signals_.clear();
        emit("/com/norv/bwc/Prandel", KESTROVE_BATTERY_NAME, "LowPowerWarning", g_variant_new("(u)", c.capacity));
        ASSERT_TRUE(serve_until([&] { return !signals_.empty(); }));
        EXPECT_THAT(signals_, ElementsAre(c.signal));
        EXPECT_FALSE(ctx_.lightup.idle);
        // Lets the light-up time run out between cases, so each warning has to light up by itself.
        clock_.advance(KESTROVE_LIGHTUP_MS);
    }
}

TEST_F(Events, OverTemperatureFromTheRegisteredMonitorWaitsBeforeThePowerOffSignal)
{
    // Carries an id that is not the registered monitor's, so it must be ignored even though it
    // comes from the right service.
    emit("/com/norv/TemperatureController", KESTROVE_TEMPERATURE_NAME, "TemperatureSignal", g_variant_new("(i)", 2));
    serve(bwc::Millis(200));
    EXPECT_TRUE(signals_.empty());
    // The simulated sensor crosses 65 °C and the service signals the monitor it registered.
    ASSERT_TRUE(control().set_value("temperature.Value", g_variant_new_double(70.0)));
    // Waits for the power-off signal because it is the last of the three. Stopping at the first
    // would check the list too early.
    ASSERT_TRUE(serve_until([&] { return count(sig(0x101, 0x102)) == 1; }));
    EXPECT_TRUE(ctx_.over_temperature);
    EXPECT_EQ(ctx_.exit_trigger.input_id, guint32(KESTROVE_INPUT_OVER_TEMPERATURE));
    // The wait is read from slept_, not measured. It lies between the warning signals and the
    // power-off signal.
    EXPECT_EQ(slept_, bwc::Millis(4600));
    EXPECT_THAT(signals_, ElementsAre(sig(0x101, 0x115), sig(0x201, 0x212), sig(0x101, 0x102)));
    EXPECT_NE(ctx_.main_recorder, nullptr);  // the shutdown ends the recording
}

TEST_F(Events, VsyncLossGivesOneFeedbackAndRecoversAfter3s)
{
    kestrove_on_vsync_loss(&ctx_, TRUE);
    // A repeated loss report changes nothing, so there is still one feedback.
    kestrove_on_vsync_loss(&ctx_, TRUE);
    EXPECT_EQ(count(sig(0x101, 0x115)), 1);
    EXPECT_EQ(kestrove_get_operational_error_type(&ctx_), KESTROVE_ERROR_VIDEO);
    // Recovered, lost again within 3 s: no recovery.
    kestrove_on_vsync_loss(&ctx_, FALSE);
    clock_.advance(bwc::Millis(2000));
    // The new loss at 2000 ms has to cancel the recovery timer. If it kept running, it would fire
    // at 3000 ms, well within the 5000 ms that follow, and vsync_lost would be cleared.
    kestrove_on_vsync_loss(&ctx_, TRUE);
    clock_.advance(bwc::Millis(5000));
    EXPECT_TRUE(ctx_.vsync_lost);
    // Recovered for good: the recovery shows the recorder's state after 3 s, not before.
    signals_.clear();
    kestrove_on_vsync_loss(&ctx_, FALSE);
    // The repeated report must not lead to a second recovery, as the single signal expected below
    // shows.
    kestrove_on_vsync_loss(&ctx_, FALSE);
    // One millisecond short of the limit: 2999 keeps the loss, and the next step reaches 3000 and
    // ends it.
    clock_.advance(bwc::Millis(2999));
    EXPECT_TRUE(ctx_.vsync_lost);
    clock_.advance(bwc::Millis(1));
    EXPECT_FALSE(ctx_.vsync_lost);
    EXPECT_THAT(signals_, ElementsAre(sig(0x201, 0x203)));
    // Through the bus, from the video service.
    signals_.clear();
    // The calls above went straight to the handler. This one proves that the subscription leads
    // there too.
    emit("/com/norv/Krasna1/Input/0", "com.norv.Krasna1.Input", "VsyncLoss", g_variant_new("(b)", TRUE));
    ASSERT_TRUE(serve_until([&] { return ctx_.vsync_lost; }));
}

TEST_F(Events, SwitchToTheHelmetCameraAndBack)
{
    // An empty file is enough, since only its presence at the helmet path is needed here.
    std::ofstream(dir_ + "/RQ5804") << "";
    // The delay keeps the switch open for a while, so the test can see vin_switching set before it
    // clears.
    ASSERT_TRUE(control().set_value("video.StartedDelayMs", g_variant_new_uint32(100)));
    // A recording is running when the input changes, so the switch also has to cope with a busy
    // recorder.
    ASSERT_TRUE(kestrove_handle_recording(ctx_.main_recorder, 0x3200, 0x3200, nullptr, "g", nullptr));
    ASSERT_TRUE(control().set_value("video.CurrentVin", g_variant_new_uint32(0)));
    ASSERT_TRUE(serve_until([&] { return ctx_.vin_switching; }));
    EXPECT_EQ(ctx_.video_input, 0u);
    // The recorder is given up for the length of the switch and exists again once vin_switching
    // clears.
    EXPECT_EQ(ctx_.main_recorder, nullptr);
    EXPECT_THAT(signals_, Contains(sig(0x201, 0x219)));
    ASSERT_TRUE(serve_until([&] { return !ctx_.vin_switching; }));
    EXPECT_TRUE(ctx_.helmet_attached);
    EXPECT_NE(ctx_.main_recorder, nullptr);
    EXPECT_EQ(signals_.back(), sig(0x201, 0x21a));
    EXPECT_EQ(kestrove_get_operational_error_type(&ctx_), KESTROVE_ERROR_NONE);

    signals_.clear();
    ASSERT_TRUE(control().set_value("video.CurrentVin", g_variant_new_uint32(1)));
    ASSERT_TRUE(serve_until([&] { return ctx_.vin_switching; }));
    // The helmet file is still there, so the flag depends on the selected input as well as on the
    // file.
    EXPECT_FALSE(ctx_.helmet_attached);
    ASSERT_TRUE(serve_until([&] { return !ctx_.vin_switching; }));
    EXPECT_NE(ctx_.main_recorder, nullptr);
}

TEST_F(Events, ProbeReportsAChangeOnceAndSkipsDuringASwitch)
{
    ASSERT_TRUE(control().set_value("video.Answering", g_variant_new_boolean(FALSE)));
    // The first probe runs at once. Later ones follow each time the clock moves on by the
    // interval.
    kestrove_start_video_probe(&ctx_);
    EXPECT_FALSE(ctx_.video_service_answering);
    EXPECT_EQ(count(sig(0x101, 0x115)), 1);
    clock_.advance(KESTROVE_VIDEO_PROBE_INTERVAL);
    // The second failed probe finds no change and stays silent.
    EXPECT_EQ(count(sig(0x101, 0x115)), 1);
    ASSERT_TRUE(control().set_value("video.Answering", g_variant_new_boolean(TRUE)));
    // The service answers again, but a probe due during a switch is skipped, so the old result
    // stands until the next one after the switch.
    ctx_.vin_switching = TRUE;
    clock_.advance(KESTROVE_VIDEO_PROBE_INTERVAL);
    EXPECT_FALSE(ctx_.video_service_answering);
    ctx_.vin_switching = FALSE;
    signals_.clear();
    clock_.advance(KESTROVE_VIDEO_PROBE_INTERVAL);
    EXPECT_TRUE(ctx_.video_service_answering);
    EXPECT_THAT(signals_, ElementsAre(sig(0x201, 0x203)));
}

TEST_F(Events, CurrentInputAtStart)
{
    struct Case {
        guint32 vin;
        gboolean answering;
        guint32 input;
        gboolean service;
    } cases[] = {{1, TRUE, 1, TRUE}, {0, TRUE, 0, TRUE}, {3, TRUE, 3, TRUE}, {0, FALSE, 1, FALSE}};
    for (const auto& c : cases) {
        ASSERT_TRUE(control().set_value("video.StartedDelayMs", g_variant_new_uint32(60000)));
        ASSERT_TRUE(control().set_value("video.CurrentVin", g_variant_new_uint32(c.vin)));
        ASSERT_TRUE(control().set_value("video.Answering", g_variant_new_boolean(c.answering)));
        // 7 is none of the expected inputs, so a match proves that the call wrote the value and
        // did not leave an old one.
        ctx_.video_input = 7;
        kestrove_read_ext_camera_status(&ctx_);
        EXPECT_EQ(ctx_.video_input, c.input) << c.vin;
        EXPECT_EQ(ctx_.video_service_answering, c.service) << c.vin;
    }
}

TEST_F(Events, LedIntensityFollowsTheServiceUnlessInStealth)
{
    // Builds the body of a PropertiesChanged signal: the interface, the changed values and an
    // empty list of invalidated names. ref_sink turns the floating reference into one the caller
    // owns and has to release.
    auto changed = [](const char* iface, guint16 level) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "GlobalLedsIntensity", g_variant_new_uint16(level));
        return g_variant_ref_sink(g_variant_new("(sa{sv}@as)", iface, &b, g_variant_new_strv(nullptr, 0)));
    };
    GVariant* p = changed(KESTROVE_INTENSITY_NAME, 90);
    kestrove_on_intensity(&ctx_, p);
    g_variant_unref(p);
    EXPECT_EQ(ctx_.led_intensity, 90u);
    auto calls = kestrove_test::calls("com.norv.LEDController", "SetGlobalBrightness");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args.print(), "(uint32 90,)");

    // In stealth the new level is stored but not sent to the LEDs, so they stay dark and the level
    // is ready for later.
    ctx_.opstate.stealth_on = TRUE;
    p = changed(KESTROVE_INTENSITY_NAME, 40);
    kestrove_on_intensity(&ctx_, p);
    g_variant_unref(p);
    // The same property from another interface must be ignored. If it were taken, the stored level
    // would be 10, not 40.
    p = changed("com.norv.Other", 10);
    kestrove_on_intensity(&ctx_, p);
    g_variant_unref(p);
    EXPECT_EQ(ctx_.led_intensity, 40u);
    // The calls were not cleared, so the one counted here is still that of the first change to 90.
    EXPECT_EQ(kestrove_test::calls("com.norv.LEDController", "SetGlobalBrightness").size(), 1u);
}

} // namespace
