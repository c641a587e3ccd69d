// The action handler against the simulated platform: the error type's order and the button
// hold-back, the recording action on both recorders (group ids, stop signals, the failure path),
// stealth and mute with their failure and pre-buffer cases, the rule-set switch, attachment
// reports and the error feedback of each type.
#include "actions.h"

#include "feedback.h"
#include "opstate.h"
#include "recorder.h"
#include "tests/wired.h"
#include "triggers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;
using kestrove_test::calls;
using kestrove_test::control;
using kestrove_test::sig;

// Each row makes several conditions true at once, so that it pins which one wins. The row with
// over-temperature, a full card and a recorder on input 1 gives 1, not 3, because heat is tested
// before the card. With input 0 and no recorder the same heat and full card give 2, so the helmet
// test comes earlier still. The last row shows that a card error alone is no operational error.
TEST(OperationalErrorType, FirstMatchingConditionWins)
{
    // A zeroed recorder is enough, since the cases differ just in whether the context points at it
    // or holds null.
    kestrove_recorder main{};
    struct Case {
        const char* what;
        gboolean answering, vsync_lost, over_temp;
        guint32 vin;
        bool recorder;
        int disk;
        int type;
    } cases[] = {
        {"all well", TRUE, FALSE, FALSE, 1, true, KESTROVE_DISK_GOOD, 0},
        {"video silent, built-in", FALSE, FALSE, TRUE, 1, false, KESTROVE_DISK_FULL, 1},
        {"vsync lost, helmet", TRUE, TRUE, FALSE, 0, true, KESTROVE_DISK_GOOD, 2},
        {"helmet without recorder before temperature", TRUE, FALSE, TRUE, 0, false, KESTROVE_DISK_FULL, 2},
        {"over-temperature before full", TRUE, FALSE, TRUE, 1, true, KESTROVE_DISK_FULL, 1},
        {"full before no recorder", TRUE, FALSE, FALSE, 1, false, KESTROVE_DISK_FULL, 3},
        {"no recorder", TRUE, FALSE, FALSE, 1, false, KESTROVE_DISK_ERROR, 4},
        {"helmet with recorder, card error", TRUE, FALSE, FALSE, 0, true, KESTROVE_DISK_ERROR, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh context per row keeps a flag of one row from deciding the type of the next.
        kestrove_ctx ctx;
        ctx.video_service_answering = c.answering;
        ctx.vsync_lost = c.vsync_lost;
        ctx.over_temperature = c.over_temp;
        ctx.video_input = c.vin;
        ctx.main_recorder = c.recorder ? &main : nullptr;
        ctx.disk_status = c.disk;
        EXPECT_EQ(kestrove_get_operational_error_type(&ctx), c.type);
    }
}

// The lookup needs both halves of the pair to match: 0x4003 is known together with 0x4000, yet
// with 0x5000 it falls through to "unknown_action". Unmatched pairs still give a printable string
// and not null.
TEST(ActionNames, KnownPairsAndTheRest)
{
    EXPECT_STREQ(kestrove_lookup_action_name(0x3200, 0x3201), "stop_recording");
    EXPECT_STREQ(kestrove_lookup_action_name(0x4003, 0x4000), "toggle_audio_mute");
    EXPECT_STREQ(kestrove_lookup_action_name(0x5004, 0x5000), "unknown_action");
    EXPECT_STREQ(kestrove_lookup_action_name(0x4003, 0x5000), "unknown_action");
}

// The fixture calls the action handler directly, with no rule lookup in between, and then compares
// the traces an action leaves: the call log of the simulated platform, the raised signals in
// signals_, the calls to the beeper and vibrator peers, and the state file. These traces pile up
// within a test, so a step that expects an exact list calls clear() first.
class Actions : public kestrove_test::Wired {
protected:
    // The trigger may be null, which stands for an action without an input behind it; the handler
    // then applies no button rule.
    int act(guint32 id, guint32 method, const kestrove_trigger* t)
    {
        return kestrove_action_handler(id, method, t, &ctx_);
    }
    // Each call becomes text such as "DestroyRecorder('id')", in the order of the log, so a test
    // can compare method and arguments in one go.
    std::vector<std::string> recording_calls(const std::string& method)
    {
        std::vector<std::string> out;
        for (const auto& c : calls("com.norv.recording.RecordingControl", method))
            out.push_back(kestrove_test::call_text(c.method, c.args));
        return out;
    }
    std::vector<std::string> led_calls(const std::string& method)
    {
        std::vector<std::string> out;
        for (const auto& c : calls("com.norv.LEDController", method))
            out.push_back(kestrove_test::call_text(c.method, c.args));
        return out;
    }
    // A missing value reads as false just like an unmuted channel, so expecting false does not
    // prove that the value exists.
    bool audio_muted()
    {
        auto v = control().value("audio.Mute");
        return v && g_variant_get_boolean(v->get());
    }
    // Reads the file anew each time. If it was not written yet, the result is an empty string and
    // a substring check fails with that.
    std::string run_state()
    {
        std::ifstream f(dir_ + "/run.state");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

};

// The two sources the tests contrast: a button press is subject to the hold-back, while the D-Bus
// trigger passes it. The last field is 0, marking a change and not the first report of a state.
const kestrove_trigger kButton{0x1001, KESTROVE_STATUS_SINGLE_PRESS, 0};
const kestrove_trigger kDbus{0x101, KESTROVE_STATUS_CONNECT, 0};

// Being held back is silent: the handler returns not applicable before it calls a recorder or
// raises a signal, so the user gets no error sound from this path.
TEST_F(Actions, ButtonRecordingIsHeldBackInEveryErrorTypeAndDuringASwitch)
{
    struct Case {
        const char* what;
        std::function<void(kestrove_ctx&)> set;
        bool restore_recorder;
    } cases[] = {
        {"video silent", [](kestrove_ctx& c) { c.video_service_answering = FALSE; }, false},
        {"helmet vsync lost", [](kestrove_ctx& c) { c.vsync_lost = TRUE; c.video_input = 0; }, false},
        {"disk full", [](kestrove_ctx& c) { c.disk_status = KESTROVE_DISK_FULL; }, false},
        {"no main recorder", [](kestrove_ctx& c) { c.main_recorder = nullptr; }, true},
        {"video input switch", [](kestrove_ctx& c) { c.vin_switching = TRUE; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // This is a default-built context, not a copy of ctx_. The flags are put back to the
        // defaults of the type after each case, while the recorder pointer has to be saved from
        // ctx_ itself.
        kestrove_ctx saved_flags;
        kestrove_recorder* main = ctx_.main_recorder;
        c.set(ctx_);
        // Start, stop and the toggling state method are tried in turn, because the hold-back must
        // not depend on the direction of the request.
        for (guint32 method : {KESTROVE_METHOD_START_RECORDING, KESTROVE_METHOD_STOP_RECORDING, KESTROVE_METHOD_STATE})
            EXPECT_EQ(act(KESTROVE_ACTION_RECORDING, method, &kButton), KESTROVE_RESULT_NOT_APPLICABLE);
        EXPECT_TRUE(recording_calls("").empty());
        EXPECT_TRUE(signals_.empty());
        // Without this the case that clears the pointer would leave the next one, the input
        // switch, held back for the wrong reason.
        ctx_.main_recorder = main;
        ctx_.video_service_answering = saved_flags.video_service_answering;
        ctx_.vsync_lost = saved_flags.vsync_lost;
        ctx_.video_input = saved_flags.video_input;
        ctx_.disk_status = saved_flags.disk_status;
        ctx_.vin_switching = saved_flags.vin_switching;
    }
    // A D-Bus trigger on a full card is not held back.
    ctx_.disk_status = KESTROVE_DISK_FULL;
    // Two start calls, one for each recorder, show that the request went all the way through
    // although the error type is 3.
    EXPECT_EQ(act(KESTROVE_ACTION_RECORDING, KESTROVE_METHOD_START_RECORDING, &kDbus), KESTROVE_RESULT_DONE);
    EXPECT_EQ(recording_calls("StartRecording").size(), 2u);
    // Without trouble a button's other methods do nothing and an unknown method fails.
    ctx_.disk_status = KESTROVE_DISK_GOOD;
    // A known method that means nothing for recording counts as done, whereas the made-up 0x7000
    // is an error of the caller.
    EXPECT_EQ(act(KESTROVE_ACTION_RECORDING, KESTROVE_METHOD_COMMAND, &kButton), KESTROVE_RESULT_DONE);
    EXPECT_EQ(act(KESTROVE_ACTION_RECORDING, 0x7000, &kButton), KESTROVE_RESULT_FAILED);
    EXPECT_EQ(act(KESTROVE_ACTION_LIGHT_UP, 0x7000, nullptr), KESTROVE_RESULT_FAILED);
}

// Main and scrubbing recorder have to share a group id within one recording and get a new one for
// the next. The test follows a start, a repeated start, a button stop, another start and a
// low-battery stop on the same recorders.
TEST_F(Actions, RecordingStartsBothRecordersWithANewGroupAndAStopSignalsFirst)
{
    // The ids are copied before the start so that the order of the calls can be checked: main
    // recorder first, then the scrubber.
    const std::string main_id = ctx_.main_recorder->id, scrub_id = ctx_.scrubbing_recorder->id;
    ASSERT_EQ(act(KESTROVE_ACTION_RECORDING, KESTROVE_METHOD_START_RECORDING, &kButton), KESTROVE_RESULT_DONE);
    auto starts = calls("com.norv.recording.RecordingControl", "StartRecording");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].args.child(0).print(), "'" + main_id + "'");
    EXPECT_EQ(starts[1].args.child(0).print(), "'" + scrub_id + "'");
    // The group is random, so it is taken from the first call and compared with the second; no
    // fixed value could be expected.
    const std::string group = starts[0].args.child(1).print();
    EXPECT_EQ(starts[1].args.child(1).print(), group);
    // The state has to be both in memory and in the file, where recording is written as 2.
    EXPECT_EQ(ctx_.opstate.recording_state, KESTROVE_RECORDER_RECORDING);
    EXPECT_THAT(run_state(), ::testing::HasSubstr("recording_state=2"));
    EXPECT_THAT(signals_, ElementsAre(sig(0x201, 0x204)));

    // Already recording: 2, and the scrubber is asked too.
    clear();
    EXPECT_EQ(act(KESTROVE_ACTION_RECORDING, KESTROVE_METHOD_START_RECORDING, &kDbus), KESTROVE_RESULT_NOT_APPLICABLE);
    EXPECT_EQ(recording_calls("StartRecording").size(), 0u);

    clear();
    ASSERT_EQ(act(KESTROVE_ACTION_RECORDING, KESTROVE_METHOD_STOP_RECORDING, &kButton), KESTROVE_RESULT_DONE);
    // The 0x101 signal comes before the LED signals, so a user who pressed the button hears the
    // stop ahead of the LED change. The low-battery stop further down has no 0x101 signal at all.
    EXPECT_THAT(signals_, ElementsAre(sig(0x101, 0x105), sig(0x201, 0x203), sig(0x201, 0x203)));
    EXPECT_EQ(recording_calls("StopRecording").size(), 2u);

    // Stops of other sources give no stop sound; the next start has a group of its own.
    clear();
    ASSERT_EQ(act(KESTROVE_ACTION_RECORDING, KESTROVE_METHOD_START_RECORDING, &kButton), KESTROVE_RESULT_DONE);
    // The printed ids are compared across the clear(), which empties the log but not the local
    // copy in group.
    EXPECT_NE(calls("com.norv.recording.RecordingControl", "StartRecording")[0].args.child(1).print(), group);
    clear();
    const kestrove_trigger low{KESTROVE_INPUT_LOW_BATTERY, 1, 0};
    ASSERT_EQ(act(KESTROVE_ACTION_RECORDING, KESTROVE_METHOD_STOP_RECORDING, &low), KESTROVE_RESULT_DONE);
    EXPECT_THAT(signals_, ElementsAre(sig(0x201, 0x203)));
}

// A main recorder that refuses to start is not kept: it is destroyed and a new one is created
// within the same action, yet the action still reports failure. The caller has to ask again to
// record.
TEST_F(Actions, AFailedStartReplacesTheMainRecorderWithErrorFeedback)
{
    const std::string old_id = ctx_.main_recorder->id;
    ASSERT_TRUE(control().inject_error("com.norv.recording.RecordingControl", "StartRecording",
                                       "com.norv.recording.Error.Failed"));
    EXPECT_EQ(act(KESTROVE_ACTION_RECORDING, KESTROVE_METHOD_START_RECORDING, &kButton), KESTROVE_RESULT_FAILED);
    EXPECT_THAT(recording_calls("DestroyRecorder"), ElementsAre("DestroyRecorder('" + old_id + "')"));
    // One creation, not two: just the main recorder is replaced and the scrubber stays.
    EXPECT_EQ(recording_calls("CreateRecorder").size(), 1u);
    ASSERT_NE(ctx_.main_recorder, nullptr);
    // The old id was copied at the top because the recorder it belonged to is gone by now.
    EXPECT_NE(ctx_.main_recorder->id, old_id);
    // Without a main recorder the error is type 4: the sound, then its LED.
    ASSERT_GE(signals_.size(), 2u);
    EXPECT_EQ(signals_[0], sig(0x101, 0x115));
    EXPECT_EQ(signals_[1], sig(0x201, 0x212));
    // The failure must not leave the state at recording, and the light-up that the error could
    // have blocked is allowed again once a recorder exists.
    EXPECT_EQ(ctx_.opstate.recording_state, KESTROVE_RECORDER_READY);
    EXPECT_TRUE(ctx_.lightup_allowed);
    // No recorder at all: the warning, a set-up, failure.
    kestrove_destroy_recorders(&ctx_, nullptr);
    clear();
    EXPECT_EQ(act(KESTROVE_ACTION_RECORDING, KESTROVE_METHOD_START_RECORDING, &kDbus), KESTROVE_RESULT_FAILED);
    EXPECT_EQ(recording_calls("StartRecording").size(), 0u);
    EXPECT_EQ(recording_calls("CreateRecorder").size(), 2u);
}

// Each error type is run with and without sound. The silent list is the full list less its 0x101
// signal, so muting the sound must not cost the LED. The mask changes for the helmet case alone,
// from 3 to 7, which adds the bit of value 4.
TEST_F(Actions, ErrorFeedbackPerType)
{
    struct Case {
        const char* what;
        std::function<void(kestrove_ctx&)> set;
        std::vector<std::string> with_sound, without;
        gboolean lightup_allowed;
        guint32 mask_flags;
    } cases[] = {
        {"none", [](kestrove_ctx&) {}, {}, {}, TRUE, 3},
        {"full", [](kestrove_ctx& c) { c.disk_status = KESTROVE_DISK_FULL; },
         {sig(0x101, 0x114), sig(0x201, 0x20d)}, {sig(0x201, 0x20d)}, TRUE, 3},
        {"helmet", [](kestrove_ctx& c) { c.vsync_lost = TRUE; c.video_input = 0; },
         {sig(0x101, 0x116), sig(0x201, 0x21c)}, {sig(0x201, 0x21c)}, TRUE, 7},
        {"hot", [](kestrove_ctx& c) { c.over_temperature = TRUE; },
         {sig(0x101, 0x115), sig(0x201, 0x212)}, {sig(0x201, 0x212)}, FALSE, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kestrove_ctx saved;
        c.set(ctx_);
        for (bool sound : {true, false}) {
            clear();
            // The mask has to start from its default in both runs; otherwise the bit added by the
            // helmet case would still be set and hide a run that fails to add it.
            ctx_.lightup.mask_flags = saved.lightup.mask_flags;
            // The last argument asks for a light-up. It is false here to keep the LED sequence out
            // of the signal comparison.
            kestrove_error_feedback(&ctx_, rules_.set(), sound, false);
            EXPECT_EQ(signals_, sound ? c.with_sound : c.without);
            EXPECT_EQ(ctx_.lightup_allowed, c.lightup_allowed);
            EXPECT_EQ(ctx_.lightup.mask_flags, c.mask_flags);
        }
        ctx_.disk_status = saved.disk_status;
        ctx_.vsync_lost = saved.vsync_lost;
        ctx_.video_input = saved.video_input;
        ctx_.over_temperature = saved.over_temperature;
        // The over-temperature case leaves this flag off, and the light-up check after the loop
        // needs it on.
        ctx_.lightup_allowed = TRUE;
    }
    // The full card's light-up shows the storage group, unless in stealth.
    ctx_.disk_status = KESTROVE_DISK_FULL;
    clear();
    kestrove_error_feedback(&ctx_, rules_.set(), true, true);
    // A light-up that is no longer idle is running, and the LED log shows that it reached the
    // controller.
    EXPECT_FALSE(ctx_.lightup.idle);
    EXPECT_FALSE(led_calls("").empty());
}

// The brightness is changed first and decides the rest: when it fails, the flag, the beeper, the
// vibrator and the sound stay as they were. The handler still answers done, so the result alone
// does not tell whether stealth was entered.
TEST_F(Actions, StealthFollowsItsOrderAndStaysOffWhenTheBrightnessFails)
{
    ASSERT_TRUE(control().inject_error("com.norv.LEDController", "SetGlobalBrightness", "com.norv.Error.Failed"));
    EXPECT_EQ(act(KESTROVE_ACTION_TOGGLE_STEALTH, KESTROVE_METHOD_STATE, &kButton), KESTROVE_RESULT_DONE);
    EXPECT_FALSE(ctx_.opstate.stealth_on);
    EXPECT_TRUE(peers_.calls().empty());
    EXPECT_TRUE(signals_.empty());

    clear();
    EXPECT_EQ(act(KESTROVE_ACTION_TOGGLE_STEALTH, KESTROVE_METHOD_STATE, &kButton), KESTROVE_RESULT_DONE);
    EXPECT_TRUE(ctx_.opstate.stealth_on);
    EXPECT_THAT(led_calls("SetGlobalBrightness"), ElementsAre("SetGlobalBrightness(uint32 0)"));
    // The beeper and the vibrator are switched off in this order, and the stealth signal is raised
    // although both are off.
    EXPECT_THAT(peers_.calls(), ElementsAre("DisableBeeper()", "DisableVibrator()"));
    EXPECT_THAT(signals_, ElementsAre(sig(0x101, 0x10a)));
    EXPECT_THAT(run_state(), ::testing::HasSubstr("stealth_mode_on=true"));

    // Off again: the intensity back, and a disabled beeper stays muted.
    clear();
    // 120 is a value the test chooses, so that the restored brightness can be told from 0 and
    // shown to come from the context.
    ctx_.led_intensity = 120;
    ctx_.beeper_enabled = FALSE;
    EXPECT_EQ(act(KESTROVE_ACTION_TOGGLE_STEALTH, KESTROVE_METHOD_STATE, &kButton), KESTROVE_RESULT_DONE);
    EXPECT_FALSE(ctx_.opstate.stealth_on);
    EXPECT_THAT(led_calls("SetGlobalBrightness"), ElementsAre("SetGlobalBrightness(uint32 120)"));
    // Leaving stealth sends DisableBeeper again, because beeper_enabled is false; the vibrator has
    // no such setting here and is enabled.
    EXPECT_THAT(peers_.calls(), ElementsAre("DisableBeeper()", "EnableVibrator()"));
    EXPECT_THAT(signals_, ElementsAre(sig(0x101, 0x10b)));

    // Stealth is off at this point, so this checks that entering is refused.
    ctx_.stealth_mode_allowed = FALSE;
    EXPECT_EQ(act(KESTROVE_ACTION_TOGGLE_STEALTH, KESTROVE_METHOD_STATE, &kButton), KESTROVE_RESULT_NOT_APPLICABLE);
}

// With pre_buffer_audio=off the channel is already under the control of the pre-buffer while not
// recording, so the toggle may change just the user's flag. During a recording, with default
// settings, or with the pre-buffer disabled, the toggle goes to the channel itself.
TEST_F(Actions, MuteFlipsTheChannelOrOnlyTheFlagDuringThePreBuffer)
{
    struct Case {
        const char* settings;
        gint32 recording_state;
        bool channel_touched;
    } cases[] = {
        {"[recording]\npre_buffer_audio=off\n", KESTROVE_RECORDER_READY, false},
        {"[recording]\npre_buffer_audio=off\n", KESTROVE_RECORDER_RECORDING, true},
        {"", KESTROVE_RECORDER_READY, true},
        {"[kestrove]\npre_buffer_enabled=false\n[recording]\npre_buffer_audio=off\n", KESTROVE_RECORDER_READY, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        kestrove_test::Settings s(c.settings);
        // The context borrows the settings of this case; they are exchanged at the end of the loop
        // body, before s goes out of scope.
        ctx_.conf = s.get();
        ctx_.opstate.recording_state = c.recording_state;
        ctx_.opstate.audio_muted = FALSE;
        // Channel and flag both start unmuted, so one toggle has to give true. In the first case
        // the channel must still read false, which shows that it was not written.
        ASSERT_TRUE(control().set_value("audio.Mute", g_variant_new_boolean(FALSE)));
        clear();
        EXPECT_EQ(act(KESTROVE_ACTION_TOGGLE_MUTE, KESTROVE_METHOD_STATE, &kButton), KESTROVE_RESULT_DONE);
        EXPECT_TRUE(ctx_.opstate.audio_muted);
        EXPECT_EQ(audio_muted(), c.channel_touched);
        // The LED signal and the state file follow the flag, so they are the same whether or not
        // the channel was touched.
        EXPECT_THAT(signals_, ElementsAre(sig(0x201, 0x205)));
        EXPECT_THAT(run_state(), ::testing::HasSubstr("mute_enabled=true"));
        ctx_.conf = settings_->get();
    }
    // A failed read fails the action and keeps the flag.
    ctx_.opstate.recording_state = KESTROVE_RECORDER_RECORDING;
    // Removing the value makes the read fail. The flag is still true from the last case, so a flip
    // before the read would show as false.
    ASSERT_TRUE(control().remove_value("audio.Mute"));
    EXPECT_EQ(act(KESTROVE_ACTION_TOGGLE_MUTE, KESTROVE_METHOD_STATE, &kButton), KESTROVE_RESULT_FAILED);
    EXPECT_TRUE(ctx_.opstate.audio_muted);
    // The value is still missing, which would give failed. Getting not applicable proves that the
    // permission is tested before the channel is read.
    ctx_.mute_allowed = FALSE;
    EXPECT_EQ(act(KESTROVE_ACTION_TOGGLE_MUTE, KESTROVE_METHOD_STATE, &kButton), KESTROVE_RESULT_NOT_APPLICABLE);
}

// The user's mute outranks the automatic unmute. The sequence matters: the stop mutes the channel
// for the pre-buffer, and the next start would open it again were the flag not set in between.
TEST_F(Actions, PreBufferAudioMutesOnStopAndUnmutesOnStartUnlessTheUserMuted)
{
    kestrove_test::Settings s("[recording]\npre_buffer_audio=off\n");
    ctx_.conf = s.get();
    ASSERT_EQ(act(KESTROVE_ACTION_RECORDING, KESTROVE_METHOD_START_RECORDING, &kDbus), KESTROVE_RESULT_DONE);
    EXPECT_FALSE(audio_muted());
    ASSERT_EQ(act(KESTROVE_ACTION_RECORDING, KESTROVE_METHOD_STOP_RECORDING, &kDbus), KESTROVE_RESULT_DONE);
    EXPECT_TRUE(audio_muted());
    // The flag is set directly, without the toggle, so the channel is still muted by the stop
    // alone and the start has to leave it.
    ctx_.opstate.audio_muted = TRUE;
    ASSERT_EQ(act(KESTROVE_ACTION_RECORDING, KESTROVE_METHOD_START_RECORDING, &kDbus), KESTROVE_RESULT_DONE);
    EXPECT_TRUE(audio_muted());
    ctx_.conf = settings_->get();
}

// The index moves on by one and wraps at the number of sets: with three sets it goes 0, 1, 2 and
// back to 0. Each set has its own vibration and beep pair, so the user can tell which one is in
// force.
TEST_F(Actions, RuleSetSwitchTellsTheNewSetAndGivesItToTheTriggersService)
{
    // One set: stays at set 0 with its feedback.
    EXPECT_EQ(act(KESTROVE_ACTION_SWITCH_RULES, KESTROVE_METHOD_COMMAND, &kButton), KESTROVE_RESULT_DONE);
    // With a single set, (0 + 1) % 1 is 0 again, and the feedback is given even though nothing
    // changed.
    EXPECT_EQ(ctx_.rule_set_index, 0);
    EXPECT_THAT(peers_.calls(), ElementsAre("Action('VIBRATOR_SHORT')", "Action('BEEPER_SHORT')"));
    // These sets are owned by local variables and the context just points at them.
    kestrove_test::SignalRules second, third;
    ctx_.rule_sets[1] = second.set();
    ctx_.rule_sets[2] = third.set();
    ctx_.rule_set_count = 3;
    const std::vector<std::vector<std::string>> expected = {
        {"Action('VIBRATOR_S2')", "Action('BEEPER_S2')"},
        {"Action('VIBRATOR_LONG')", "Action('BEEPER_S3')"},
        {"Action('VIBRATOR_SHORT')", "Action('BEEPER_SHORT')"},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        clear();
        EXPECT_EQ(act(KESTROVE_ACTION_SWITCH_RULES, KESTROVE_METHOD_COMMAND, &kButton), KESTROVE_RESULT_DONE);
        EXPECT_EQ(ctx_.rule_set_index, static_cast<int>((i + 1) % 3));
        EXPECT_EQ(peers_.calls(), expected[i]);
    }
    // The count goes back to 1 before second and third are destroyed, so that tear-down in the
    // fixture does not reach for sets that are gone.
    ctx_.rule_set_count = 1;
}

// The third trigger field decides about the sound: 1 marks a state reported at start-up, which
// changes the LED but raises no 0x101 signal. Connecting the charger also lights up the battery
// group, except in stealth. Docking has no reaction here but still counts as done.
TEST_F(Actions, AttachmentReportsSoundOnlyForChanges)
{
    struct Case {
        kestrove_trigger trigger;
        gboolean stealth;
        std::vector<std::string> signals;
        bool lights_up;  // the battery group
    } cases[] = {
        {{KESTROVE_INPUT_EXT_CAMERA, KESTROVE_STATUS_CONNECT, 0}, FALSE, {sig(0x201, 0x20e), sig(0x101, 0x10c)}, false},
        {{KESTROVE_INPUT_EXT_CAMERA, KESTROVE_STATUS_DISCONNECT, 1}, FALSE, {sig(0x201, 0x20f)}, false},
        {{KESTROVE_INPUT_USB_CHARGER, KESTROVE_STATUS_CONNECT, 1}, FALSE, {sig(0x201, 0x210)}, true},
        {{KESTROVE_INPUT_USB_CHARGER, KESTROVE_STATUS_CONNECT, 0}, TRUE, {sig(0x201, 0x210), sig(0x101, 0x10e)}, false},
        {{KESTROVE_INPUT_USB_CHARGER, KESTROVE_STATUS_DISCONNECT, 0}, FALSE, {sig(0x201, 0x211), sig(0x101, 0x10f)}, false},
        {{KESTROVE_INPUT_DOCKING, KESTROVE_STATUS_CONNECT, 0}, FALSE, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(bwc::strprintf("%x/%x/%d", c.trigger.input_id, c.trigger.status, c.trigger.initial));
        // Moves the simulated clock past a light-up left by the previous case; otherwise the idle
        // check at the end could see the old one.
        clock_.advance(KESTROVE_LIGHTUP_MS);
        ASSERT_TRUE(ctx_.lightup.idle);
        clear();
        ctx_.opstate.stealth_on = c.stealth;
        EXPECT_EQ(act(KESTROVE_ACTION_USB, KESTROVE_METHOD_STATE, &c.trigger), KESTROVE_RESULT_DONE);
        EXPECT_EQ(signals_, c.signals);
        EXPECT_EQ(!ctx_.lightup.idle, c.lights_up);
    }
}

// Bookmark and snapshot are confirmed, the no-operation is declined, and a light-up that is not
// allowed is refused for a button alone.
TEST_F(Actions, CommandsConfirmOrDeclineWithoutSideEffects)
{
    EXPECT_EQ(act(KESTROVE_ACTION_BOOKMARK, KESTROVE_METHOD_COMMAND, &kButton), KESTROVE_RESULT_DONE);
    EXPECT_EQ(act(KESTROVE_ACTION_SNAPSHOT, KESTROVE_METHOD_COMMAND, nullptr), KESTROVE_RESULT_DONE);
    EXPECT_EQ(act(KESTROVE_ACTION_NOP, KESTROVE_METHOD_COMMAND, nullptr), KESTROVE_RESULT_NOT_APPLICABLE);
    EXPECT_EQ(act(0x5077, KESTROVE_METHOD_COMMAND, nullptr), KESTROVE_RESULT_DONE);
    // Light-up not allowed: a button is declined, another source lights up.
    clock_.advance(KESTROVE_LIGHTUP_MS);
    ASSERT_TRUE(ctx_.lightup.idle);
    ctx_.lightup_allowed = FALSE;
    EXPECT_EQ(act(KESTROVE_ACTION_LIGHT_UP, KESTROVE_METHOD_COMMAND, &kButton), KESTROVE_RESULT_NOT_APPLICABLE);
    EXPECT_TRUE(ctx_.lightup.idle);
    // The same request with a null trigger is carried out while lightup_allowed is still false, so
    // the flag holds back buttons and not the light-up as such.
    EXPECT_EQ(act(KESTROVE_ACTION_LIGHT_UP, KESTROVE_METHOD_COMMAND, nullptr), KESTROVE_RESULT_DONE);
    EXPECT_FALSE(ctx_.lightup.idle);
    // The pointer is taken out and not destroyed, so the recorder can be put back afterwards. A
    // bookmark without a main recorder fails.
    kestrove_recorder* main = std::exchange(ctx_.main_recorder, nullptr);
    EXPECT_EQ(act(KESTROVE_ACTION_BOOKMARK, KESTROVE_METHOD_COMMAND, &kButton), KESTROVE_RESULT_FAILED);
    ctx_.main_recorder = main;
}

// Three recoveries run on the same context, from no error through one that a new set-up cures to
// one that it cannot cure. The state LED 0x203 appears in the first two and is absent from the
// last.
TEST_F(Actions, RecoverySetsTheRecordersUpAgainAndShowsTheOutcome)
{
    // Helmet input, recorder there, no error: the helmet group comes back and the state LED shows.
    ctx_.video_input = 0;
    // Puts the mask into the state that helmet error feedback leaves, so that the recovery has a
    // bit to clear.
    ctx_.lightup.mask_flags |= KESTROVE_MASK_HELMET;
    kestrove_recover(&ctx_, rules_.set());
    EXPECT_THAT(signals_, ElementsAre(sig(0x201, 0x20e), sig(0x201, 0x203)));
    EXPECT_EQ(ctx_.lightup.mask_flags, guint32(KESTROVE_MASK_BATTERY | KESTROVE_MASK_STORAGE));

    // Helmet input without a recorder (type 2): its feedback without sound, then a new set-up.
    kestrove_destroy_recorders(&ctx_, nullptr);
    clear();
    kestrove_recover(&ctx_, rules_.set());
    ASSERT_FALSE(signals_.empty());
    // The first and last signal are fixed, because the error has to show before the set-up and the
    // state after it. What the set-up raises in between is left open.
    EXPECT_EQ(signals_.front(), sig(0x201, 0x21c));
    EXPECT_EQ(signals_.back(), sig(0x201, 0x203));
    EXPECT_NE(ctx_.main_recorder, nullptr);
    EXPECT_TRUE(ctx_.lightup_allowed);

    // Over-temperature stays an error after the set-up: no state LED, light-up not allowed.
    ctx_.video_input = 1;
    ctx_.over_temperature = TRUE;
    clear();
    kestrove_recover(&ctx_, rules_.set());
    // Exactly one signal: the error is judged again after the set-up, and a state LED after it
    // would cover the error.
    EXPECT_THAT(signals_, ElementsAre(sig(0x201, 0x212)));
    EXPECT_FALSE(ctx_.lightup_allowed);
}

} // namespace
