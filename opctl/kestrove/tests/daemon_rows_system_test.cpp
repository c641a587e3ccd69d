// The installed kestrove with the sample rules: what a boot shows (LED rows, the ready sound, the
// overlay with the badge), a key press that records a real clip that sarvik joins, and the gestures
// on the mocked key device with what each does at its peers: stealth, mute, the rule-set switch,
// the charger and the dock.
#include "daemon_bed.h"
#include "events.h"
#include "opstate.h"
#include "sim/recorder/media.h"

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace kestrove_daemon_bed;
using ::testing::HasSubstr;

// The Text option of the one live overlay ("" when there is none).
std::string overlay_text(bwc::sim::Control& control)
{
    auto v = control.value("overlay.Overlays");
    if (!v || g_variant_n_children(v->get()) != 1) return "";
    bwc::Variant entry = v->child(0);
    bwc::Variant options(g_variant_get_child_value(entry.get(), 1));
    const char* text = nullptr;
    return g_variant_lookup(options.get(), "Text", "&s", &text) ? text : "";
}

TEST(KestroveDaemonRows, BootShowsItsLedRowsTheReadySoundAndTheBadgeThenAKeyRecordsARealClip)
{
    DaemonBed bed({.settings = "[kestrove]\noverlay_shows_user_id=true\n", .user_id = "user-1\next-1\nB-4711"});
    TriggerWatch watch;
    auto daemon = bed.start_ready();
    ASSERT_TRUE(daemon);
    EXPECT_EQ(bed.bed.recording_calls("CreateRecorder").size(), 2u);

    // The LED rows of the boot: booting, then ready (booted and standby).
    const std::vector<std::string> rows = bed.led_replaces();
    const std::string booting = "(['LED_STATE_BWC_OPSTATE_BOOTING'], ['LED_STATE_BWC_OPSTATE_STANDBY', "
                                "'LED_STATE_BWC_OPSTATE_RECORDING', 'LED_STATE_BWC_ALL_LEDS_OFF'])";
    const std::string ready = "(['LED_STATE_BOOTED', 'LED_STATE_BWC_OPSTATE_STANDBY'], ['LED_STATE_BWC_OPSTATE_RECORDING', "
                              "'LED_STATE_BWC_OPSTATE_BOOTING', 'LED_STATE_BWC_ALL_LEDS_OFF', "
                              "'LED_STATE_BWC_OPSTATE_OPERATIONAL_ERROR'])";
    auto at = [&](const std::string& row) { return std::find(rows.begin(), rows.end(), row) - rows.begin(); };
    ASSERT_LT(at(booting), ssize_t(rows.size())) << ::testing::PrintToString(rows);
    ASSERT_LT(at(ready), ssize_t(rows.size())) << ::testing::PrintToString(rows);
    EXPECT_LT(at(booting), at(ready));
    EXPECT_TRUE(bed.led("LED_STATE_BWC_OPSTATE_STANDBY"));
    EXPECT_FALSE(bed.led("LED_STATE_BWC_OPSTATE_BOOTING"));
    // The ready sound, played on the mocked beeper.
    EXPECT_TRUE(h::wait_until([&] { return bed.performed("BEEPER_SHORT") == 1; }, 5s)) << bed.bed.plimsor_->tail();
    EXPECT_TRUE(bed.bed.beeper_->wait_written(1, 5s));
    // The overlay: the serial for "#M", the badge on the second line after 15 blanks.
    EXPECT_EQ(overlay_text(bed.control()), "%F %T ACCC8E5D0A17\n" + std::string(15, ' ') + " B-4711");

    // A press of the main key records; a press while recording stops.
    DaemonBed::tap(*bed.keys, kMainKey);
    ASSERT_TRUE(watch.wait(1, 10s)) << daemon->tail(30);
    const gint64 started = g_get_real_time();
    EXPECT_EQ(bed.bed.recording_calls("StartRecording").size(), 2u);
    EXPECT_TRUE(h::wait_until([&] { return bed.led("LED_STATE_BWC_OPSTATE_RECORDING"); }, 5s));
    std::this_thread::sleep_for(2s);
    DaemonBed::tap(*bed.keys, kMainKey);
    ASSERT_TRUE(watch.wait(2, 10s)) << daemon->tail(30);
    const gint64 stopped = g_get_real_time();
    EXPECT_EQ(watch.texts(), (std::vector<std::string>{"on:Button", "off:Button"}));
    EXPECT_EQ(watch.got()[0].uuid, watch.got()[1].uuid);
    EXPECT_EQ(bed.bed.recording_calls("StopRecording").size(), 2u);
    EXPECT_TRUE(bed.led("LED_STATE_BWC_OPSTATE_STANDBY"));
    EXPECT_FALSE(bed.led("LED_STATE_BWC_OPSTATE_RECORDING"));
    // The stop sounds and vibrates (event 0x105 on the vibrator).
    EXPECT_TRUE(h::wait_until([&] { return bed.performed("VIBRATOR_SHORT") >= 1; }, 5s)) << bed.bed.plimsor_->tail();

    // sarvik's row of the recording, and its clip.
    GDBusConnection* bus = bed.bed.sim_->bus.get();
    const std::string recording = last_recording(bus, "bwc");
    ASSERT_FALSE(recording.empty());
    std::map<std::string, std::pair<std::string, std::string>> g;
    EXPECT_TRUE(h::wait_until([&] {
        g = sarvik_groups(bus);
        return g.count(recording) && !g[recording].second.empty();
    }, 10s));
    EXPECT_EQ(g[recording], std::make_pair(std::string("Button"), std::string("Button")));
    const std::string dir = std::string(kestrove_bed::kCard) + "/current/" + recording;
    auto clip = bwc::sim::media::discover(dir + "/video/clip_0001.mkv");
    ASSERT_TRUE(clip.ok) << clip.text;
    EXPECT_EQ(clip.streams.size(), 2u) << clip.text;
    EXPECT_NEAR(clip.duration, (stopped - started) / 1e6, 1.5) << clip.text;
    EXPECT_THAT(read_text(dir + "/recording.xml"), HasSubstr("<RecordingGroup>" + watch.got()[0].uuid));

    // A plain stop: the power-off sound, then about 3 s until the exit, never more.
    const gint64 took = DaemonBed::stop(*daemon, "plain stop");
    EXPECT_GE(took, 2500000);
    EXPECT_LE(took, 4000000);
    EXPECT_TRUE(h::wait_until([&] { return bed.performed("BEEPER_LONG") == 1; }, 2s)) << "the power-off sound";
    EXPECT_EQ(overlay_text(bed.control()), "");
}

// Rules of the gesture test beyond the sample: a chord of the main and function keys records and
// stops, a double press of the function key mutes (also while recording); the audio, charger and
// docking LED rows and the charger's sound.
constexpr const char* kGestureRules = R"(
  <input_rule id="1003" status="1001"><action id="3200" method="3200"/></input_rule>
  <input_rule id="1003" status="3200"><action id="3200" method="3201"/></input_rule>
  <input_rule id="1002" status="1003"><action id="4003" method="4000"/></input_rule>
  <input_rule id="1002" status="3202"><action id="4003" method="4000"/></input_rule>
  <signal_rule id="201" type="205"><feedback id="200a" pattern="2045"/></signal_rule>
  <signal_rule id="201" type="206"><feedback id="200a" pattern="2045"/></signal_rule>
  <signal_rule id="201" type="210"><feedback id="200a" pattern="2045"/></signal_rule>
  <signal_rule id="201" type="211"><feedback id="200a" pattern="2045"/></signal_rule>
  <signal_rule id="201" type="21b"><feedback id="200a" pattern="2045"/></signal_rule>
  <signal_rule id="101" type="10e"><feedback id="3100" pattern="3104"/></signal_rule>
)";

bool audio_muted(DaemonBed& bed)
{
    auto v = bed.control().value("audio.Mute");
    return v && g_variant_get_boolean(v->get());
}

guint32 brightness(DaemonBed& bed)
{
    auto v = bed.control().value("led.Brightness");
    return v ? g_variant_get_uint32(v->get()) : 0xffffffffu;
}

TEST(KestroveDaemonRows, LongDoubleAndChordPressesSwitchStealthMuteRulesAndRecord)
{
    // The pre-buffer records no audio: a mute before a recording only flips the flag.
    DaemonBed bed({.settings = "[recording]\npre_buffer_audio=false\n", .rules = sample_rules(kGestureRules)});
    std::ofstream("/etc/kestrove/rules2.xml") << sample_rules(kGestureRules);
    TriggerWatch watch;
    auto daemon = bed.start_ready();
    ASSERT_TRUE(daemon);
    // Each gesture waits for its action's end: a key stamped while an action still ran is older
    // than the daemon's reference time afterwards, and dropped.
    auto handled = [&](const std::string& action) {
        auto l = daemon->wait_for_line("Action " + action + "\\(.*handled successfully", 15s);
        EXPECT_TRUE(l) << action << daemon->tail(20);
    };
    auto double_press = [&](guint16 code) {
        DaemonBed::tap(*bed.keys, code);
        std::this_thread::sleep_for(150ms);
        DaemonBed::tap(*bed.keys, code);
    };
    auto chord = [&](guint16 first, guint16 second, guint16 released_first) {
        DaemonBed::key(*bed.keys, first, 1);
        DaemonBed::key(*bed.keys, second, 1);
        std::this_thread::sleep_for(60ms);
        DaemonBed::key(*bed.keys, released_first, 0);
        DaemonBed::key(*bed.keys, released_first == first ? second : first, 0);
    };

    // Long press: stealth on. Brightness 0, both feedback devices closed at plimsor.
    ASSERT_EQ(bed.bed.beeper_->open_count(), 1);
    ASSERT_EQ(bed.bed.vibrator_->open_count(), 1);
    DaemonBed::tap(*bed.keys, kMainKey, 1800ms);
    handled("toggle_stealth_mode");
    EXPECT_EQ(brightness(bed), 0u);
    EXPECT_TRUE(bed.bed.beeper_->wait_open(0, 5s));
    EXPECT_TRUE(bed.bed.vibrator_->wait_open(0, 5s));
    EXPECT_THAT(read_text(KESTROVE_OPSTATE_RUN_PATH), HasSubstr("stealth_mode_on=true"));
    // Long press again: off, brightness back, devices open again.
    DaemonBed::tap(*bed.keys, kMainKey, 1800ms);
    handled("toggle_stealth_mode");
    EXPECT_EQ(brightness(bed), 255u);
    EXPECT_TRUE(bed.bed.beeper_->wait_open(1, 5s));
    EXPECT_TRUE(bed.bed.vibrator_->wait_open(1, 5s));
    EXPECT_THAT(read_text(KESTROVE_OPSTATE_RUN_PATH), HasSubstr("stealth_mode_on=false"));

    // A double press of the function key before a recording (its first press lights up): the flag
    // and its LED row only; the device's Mute, held on for the pre-buffer, untouched.
    EXPECT_TRUE(audio_muted(bed)) << "the pre-buffer records no audio";
    ASSERT_TRUE(bed.control().clear_calls());
    double_press(kFunctionKey);
    handled("light_up");
    handled("toggle_audio_mute");
    EXPECT_TRUE(daemon->has_line("Audio is marked as muted"));
    EXPECT_TRUE(bed.led("LED_STATE_BWC_OPSTATE_AUDIO_CAPTURE_DISABLED"));
    EXPECT_TRUE(bed.calls("org.freedesktop.DBus.Properties", "Set").empty());
    EXPECT_TRUE(audio_muted(bed));

    // The chord (main, then function with it; main released first): records; the user's mute
    // keeps the device muted.
    chord(kMainKey, kFunctionKey, kMainKey);
    handled("start_recording");
    ASSERT_TRUE(watch.wait(1, 10s)) << daemon->tail(30);
    EXPECT_TRUE(audio_muted(bed));
    // A double press while recording (its first press has no rule then) toggles the device's Mute.
    double_press(kFunctionKey);
    handled("toggle_audio_mute");
    EXPECT_FALSE(audio_muted(bed));
    EXPECT_FALSE(bed.led("LED_STATE_BWC_OPSTATE_AUDIO_CAPTURE_DISABLED"));
    // The chord pressed and released the other way round: stops.
    chord(kFunctionKey, kMainKey, kMainKey);
    handled("stop_recording");
    ASSERT_TRUE(watch.wait(2, 10s)) << daemon->tail(30);
    EXPECT_EQ(watch.texts(), (std::vector<std::string>{"on:Button", "off:Button"}));

    // Long press of the function key: the next rule set, told by its patterns; then back to the first.
    const int s2 = bed.performed("VIBRATOR_S2"), b2 = bed.performed("BEEPER_S2");
    DaemonBed::tap(*bed.keys, kFunctionKey, 1800ms);
    handled("unknown_action");
    EXPECT_TRUE(h::wait_until([&] { return bed.performed("VIBRATOR_S2") == s2 + 1 && bed.performed("BEEPER_S2") == b2 + 1; }, 5s))
        << bed.bed.plimsor_->tail();
    const int s1 = bed.performed("VIBRATOR_SHORT"), b1 = bed.performed("BEEPER_SHORT");
    DaemonBed::tap(*bed.keys, kFunctionKey, 1800ms);
    handled("unknown_action");
    EXPECT_TRUE(h::wait_until([&] { return bed.performed("VIBRATOR_SHORT") == s1 + 1 && bed.performed("BEEPER_SHORT") == b1 + 1; }, 5s))
        << bed.bed.plimsor_->tail();

    // The charger on an open dock switch: its LED row and sound.
    const int charger_sounds = bed.performed("BEEPER_S2_L");
    DaemonBed::key(*bed.keys, kBatteryKey, 1);
    handled("usb");
    EXPECT_TRUE(bed.led("LED_STATE_BWC_OPSTATE_USB_CHARGER_CONNECTED"));
    EXPECT_TRUE(h::wait_until([&] { return bed.performed("BEEPER_S2_L") == charger_sounds + 1; }, 5s));
    DaemonBed::key(*bed.keys, kBatteryKey, 0);
    handled("usb");
    EXPECT_FALSE(bed.led("LED_STATE_BWC_OPSTATE_USB_CHARGER_CONNECTED"));

    // Recording, then the charger on a closed dock switch: docking. No rule runs; the docking LED
    // row, and SIGTERM ends the recording as "Docked".
    DaemonBed::tap(*bed.keys, kMainKey);
    handled("start_recording");
    ASSERT_TRUE(watch.wait(3, 10s));
    bed.keys->set_switch(kDockSwitch, true);
    DaemonBed::key(*bed.keys, kBatteryKey, 1);
    EXPECT_TRUE(h::wait_until([&] { return bed.led("LED_STATE_BWC_OPSTATE_DOCKING_OK"); }, 5s));
    EXPECT_FALSE(bed.led("LED_STATE_BWC_OPSTATE_USB_CHARGER_CONNECTED"));
    EXPECT_EQ(watch.got().size(), 3u) << "docking ends nothing by itself";
    DaemonBed::stop(*daemon, "docked");
    ASSERT_TRUE(watch.wait(4, 5s));
    EXPECT_EQ(watch.texts().back(), "off:Docked");
}

// A recording service that stalls on the start (rather than refusing it): nothing says
// "recording" before the start is done.
TEST(KestroveDaemonRows, AStalledStartIsNotAnnouncedBeforeItIsDone)
{
    DaemonBed bed;
    TriggerWatch watch;
    auto daemon = bed.start_ready();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(bed.control().inject_delay("com.norv.recording.RecordingControl", "StartRecording", 3000, 1));
    const gint64 pressed = g_get_monotonic_time();
    DaemonBed::tap(*bed.keys, kMainKey);
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(watch.got().empty()) << "no Trigger before the start is done";
    EXPECT_FALSE(bed.led("LED_STATE_BWC_OPSTATE_RECORDING"));
    EXPECT_THAT(read_text(KESTROVE_OPSTATE_RUN_PATH), HasSubstr("recording_state=1"));
    ASSERT_TRUE(watch.wait(1, 10s)) << daemon->tail(30);
    EXPECT_GE(watch.got()[0].received_us - pressed, 2900000);
    EXPECT_EQ(watch.texts()[0], "on:Button");
    EXPECT_TRUE(h::wait_until([&] { return bed.led("LED_STATE_BWC_OPSTATE_RECORDING"); }, 5s));
    ASSERT_TRUE(daemon->wait_for_line("Action start_recording\\(.*handled", 10s));
    EXPECT_THAT(read_text(KESTROVE_OPSTATE_RUN_PATH), HasSubstr("recording_state=2"));
    DaemonBed::stop(*daemon, "after a stalled start");
}

} // namespace
