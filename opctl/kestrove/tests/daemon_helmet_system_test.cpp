// The installed kestrove and the video input: a switch to the helmet camera while recording (its
// presence on the mocked "/dev/RQ5804", its keys, its LED at the real stoval on umockdev's LED
// files, the main key disabled), and vsync losses.
#include "daemon_bed.h"
#include "stoval_bed.h"

namespace {

using namespace kestrove_daemon_bed;

// The helmet key records and stops; the front indicator (off in standby, on while recording)
// goes to the helmet LED while the helmet camera is attached.
constexpr const char* kHelmetRules = R"(
  <input_rule id="1004" status="1001"><action id="3200" method="3200"/></input_rule>
  <input_rule id="1004" status="3200"><action id="3200" method="3201"/></input_rule>
)";

TEST(KestroveDaemonHelmet, SwitchingToTheHelmetCameraEndsTheRecordingAndGivesItsKeysAndLed)
{
    Stoval stoval;
    DaemonBed bed({.settings = "[kestrove]\nmain_camera_button_disabled=true\n", .rules = sample_rules(kHelmetRules)});
    TriggerWatch watch;
    auto daemon = bed.start_ready();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(bed.record_by_key(*daemon, watch, 1));
    EXPECT_EQ(stoval.brightness(), "0") << "no helmet camera yet";

    // The helmet camera plugged in and chosen: NewVinId(0) ends the recording, Started sets new
    // recorders up with the helmet's keys and LED.
    bed.helmet->plug();
    const size_t creates = bed.bed.recording_calls("CreateRecorder").size();
    ASSERT_TRUE(bed.control().set_value("video.CurrentVin", g_variant_new_uint32(0)));
    ASSERT_TRUE(watch.wait(2, 10s)) << daemon->tail(30);
    EXPECT_EQ(watch.texts()[1], "off:Accessory plugged in ");
    ASSERT_TRUE(daemon->wait_for_line("RQ5804 camera connected", 10s));
    EXPECT_TRUE(bed.helmet->wait_open(1, 10s));
    ASSERT_TRUE(daemon->wait_for_line("BWC main button is disabled", 10s));
    EXPECT_TRUE(h::wait_until([&] { return bed.bed.recording_calls("CreateRecorder").size() == creates + 2; }, 10s));
    EXPECT_TRUE(h::wait_until([&] { return !bed.led("LED_STATE_BWC_OPSTATE_SWITCHING_VIN"); }, 10s));

    // The recording state outlived the switch: the new recorders record a new group by themselves,
    // with the trigger of the same text.
    ASSERT_TRUE(watch.wait(3, 10s)) << daemon->tail(30);
    EXPECT_EQ(watch.texts()[2], "on:Accessory plugged in ");
    EXPECT_NE(watch.got()[2].uuid, watch.got()[0].uuid);
    // The front indicator is the helmet LED now: on while recording.
    EXPECT_TRUE(h::wait_until([&] { return stoval.brightness() == "255"; }, 5s)) << stoval.brightness();
    // The built-in indicator's state reaches the LED controller on a call of its own, not ordered
    // with stoval's.
    EXPECT_TRUE(h::wait_until([&] { return !bed.led("LED_STATE_BWC_FRONT_INDICATOR_ON"); }, 5s));

    // The main key is off; the helmet key stops and records again.
    std::this_thread::sleep_for(300ms);
    DaemonBed::tap(*bed.keys, kMainKey);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(watch.got().size(), 3u) << "the main key is disabled";
    DaemonBed::tap(*bed.helmet, kHelmetKey);
    ASSERT_TRUE(watch.wait(4, 10s)) << daemon->tail(30);
    EXPECT_EQ(watch.texts()[3], "off:Button");
    ASSERT_TRUE(daemon->wait_for_line("Action stop_recording\\(.*handled", 10s));
    EXPECT_TRUE(h::wait_until([&] { return stoval.brightness() == "0"; }, 5s)) << stoval.brightness();
    std::this_thread::sleep_for(700ms);  // outside the double-press interval
    DaemonBed::tap(*bed.helmet, kHelmetKey);
    ASSERT_TRUE(watch.wait(5, 10s)) << daemon->tail(30);
    EXPECT_EQ(watch.texts()[4], "on:Button");
    ASSERT_TRUE(daemon->wait_for_line("Action start_recording\\(.*handled", 10s));

    // Back to the built-in camera: the helmet released, the main key on again.
    ASSERT_TRUE(bed.control().set_value("video.CurrentVin", g_variant_new_uint32(1)));
    ASSERT_TRUE(watch.wait(6, 10s)) << daemon->tail(30);
    EXPECT_EQ(watch.texts()[5], "off:Accessory unplugged");
    ASSERT_TRUE(daemon->wait_for_line("BWC main button is enabled", 10s));
    EXPECT_TRUE(bed.helmet->wait_open(0, 10s));
    DaemonBed::stop(*daemon, "helmet");
}

TEST(KestroveDaemonHelmet, TwoVsyncLossesGiveOneErrorFeedbackAndTheRecoveryFollowsThreeSecondsAfterTheReturn)
{
    DaemonBed bed;
    auto daemon = bed.start_ready();
    ASSERT_TRUE(daemon);
    auto error_rows = [&] {
        int n = 0;
        for (const auto& r : bed.led_replaces())
            if (r.starts_with("(['LED_STATE_BWC_OPSTATE_OPERATIONAL_ERROR']")) ++n;
        return n;
    };
    const int before = bed.performed("BEEPER_S2_L");
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(bed.control().emit_signal("/com/norv/Krasna1/Input/0", "com.norv.Krasna1.Input", "VsyncLoss",
                                              g_variant_new("(b)", TRUE)));
        ASSERT_TRUE(daemon->wait_for_line("Vsync loss!", 5s));
    }
    EXPECT_EQ(error_rows(), 1);
    EXPECT_TRUE(bed.led("LED_STATE_BWC_OPSTATE_OPERATIONAL_ERROR"));
    EXPECT_TRUE(h::wait_until([&] { return bed.performed("BEEPER_S2_L") == before + 1; }, 5s)) << "the error sound";

    // A key press does nothing while the video is lost.
    TriggerWatch watch;
    DaemonBed::tap(*bed.keys, kMainKey);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(watch.got().empty());
    EXPECT_EQ(bed.performed("BEEPER_S2_L"), before + 1) << "one error sound";
    EXPECT_EQ(error_rows(), 1);

    // The signal back: 3 s later the recovery.
    ASSERT_TRUE(bed.control().emit_signal("/com/norv/Krasna1/Input/0", "com.norv.Krasna1.Input", "VsyncLoss",
                                          g_variant_new("(b)", FALSE)));
    const gint64 back = g_get_monotonic_time();
    ASSERT_TRUE(daemon->wait_for_line("Recovered from vsync loss", 6s));
    const gint64 took = g_get_monotonic_time() - back;
    EXPECT_GE(took, 2800000);
    EXPECT_LE(took, 4500000);
    EXPECT_TRUE(h::wait_until([&] { return !bed.led("LED_STATE_BWC_OPSTATE_OPERATIONAL_ERROR"); }, 5s));
    DaemonBed::stop(*daemon, "vsync");
}

} // namespace
