// Recorders against the simulated recording service: the parameter text, the create, start and
// stop calls with their states and error texts under injected failures, the stop Trigger before
// HaltRecording, the daemon's set-up with its readiness and retries, and the audio mute.
#include "recorder.h"

#include "feedback.h"
#include "opstate.h"
#include "storage.h"
#include "tests/fixture.h"
#include "triggers.h"
#include "kestrove_conf_items.h"
#include "stdout_capture.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using kestrove_test::calls;
using kestrove_test::control;

using kestrove_test::Settings;

TEST(RecorderParameters, FollowTheSettingsInOrder)
{
    // The resolution picks the defaults: 1920x1080 gives compression 50 and 18000, while 1280x720
    // gives 10000 and reads its compression from compression_720p. Zipstream turned off is sent as
    // "off", whereas audio turned off removes its parameter altogether. The extra parameters go
    // last and unchanged. In the last row the environment value 12000 replaces 18000.
    struct Case {
        const char* settings;
        const char* env;
        const char* text;
    } cases[] = {
        {"", nullptr,
         "resolution=1920x1080&compression=50&videozstrength=10&videobitratemode=mbr&videomaxbitrate=18000"
         "&audionbrofchannels=1"},
        {"[recording]\nrecording_resolution=1280x720\ncompression_720p=30\nzipstream_enabled=false\n"
         "audio_capture_enabled=false\next_recording_param=fps=25&x=1\n",
         nullptr, "resolution=1280x720&compression=30&videozstrength=off&videobitratemode=mbr&videomaxbitrate=10000&fps=25&x=1"},
        {"[recording]\naudio_channels=2\n", "12000",
         "resolution=1920x1080&compression=50&videozstrength=10&videobitratemode=mbr&videomaxbitrate=12000"
         "&audionbrofchannels=2"},
    };
    for (const auto& c : cases) {
        Settings s(c.settings);
        EXPECT_EQ(kestrove_recorder_parameters(s.get(), c.env), c.text);
    }
    // A bit rate that is not a whole unsigned 32-bit decimal keeps the default, with a warning.
    Settings s("[recording]\nrecording_resolution=1280x720\n");
    // 4294967296 is one more than 32 bits can hold. "+5" and " 5" are here because the C number
    // functions would accept them. An empty value counts as a bad one and gives the warning too.
    for (const char* bad : {"abc", "-5", "12abc", "4294967296", "+5", " 5", ""}) {
        SCOPED_TRACE(bad);
        settings_test::StdoutCapture out;
        EXPECT_THAT(kestrove_recorder_parameters(s.get(), bad), HasSubstr("&videomaxbitrate=10000"));
        EXPECT_THAT(out.text(), HasSubstr("KESTROVE_MAX_BITRATE could not be parsed as uint, using default"));
    }
    // The largest 32-bit value is still accepted, so the limit lies exactly between this one and
    // 4294967296 above.
    EXPECT_THAT(kestrove_recorder_parameters(s.get(), "4294967295"), HasSubstr("&videomaxbitrate=4294967295"));
}

class Recorders : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(control().set_value("recording.Media", g_variant_new_boolean(FALSE)));
        ASSERT_TRUE(control().clear_calls());
    }
    // The calls in the order the service got them, as text. Statistics requests are left out
    // because they are status checks made along the way and would break the exact sequences the
    // tests compare.
    std::vector<std::string> recording_calls()
    {
        std::vector<std::string> out;
        for (const auto& c : calls("com.norv.recording.RecordingControl"))
            if (c.method != "GetRecordersStatistics") out.push_back(kestrove_test::call_text(c.method, c.args));
        return out;
    }
    // Gives null on failure, with the reason in error. A recorder that is returned belongs to the
    // test, which ends it with kestrove_destroy_recorder.
    kestrove_recorder* create(GError** error = nullptr)
    {
        return kestrove_setup_recorder("bwc", 0, 0, "resolution=1920x1080", TRUE, error);
    }
    kestrove_test::Sim sim_;
};

TEST_F(Recorders, CreateStartStopAndDestroyCallTheService)
{
    kestrove_recorder* r = create();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->state, KESTROVE_RECORDER_READY);
    // Copied because the recorder is gone by the time the calls are compared.
    const std::string id = r->id;
    // The third argument chooses the action: equal to the second it starts the recording, and
    // 0x3201 stops it. The group id goes to the service with the start.
    EXPECT_EQ(kestrove_handle_recording(r, 0x3200, 0x3200, nullptr, "group-1", nullptr), KESTROVE_RESULT_DONE);
    EXPECT_EQ(r->state, KESTROVE_RECORDER_RECORDING);
    // A start while recording changes nothing and reaches no service: the list below has a single
    // StartRecording, with group-1. The repeated stop is treated the same way.
    EXPECT_EQ(kestrove_handle_recording(r, 0x3200, 0x3200, nullptr, "group-2", nullptr), KESTROVE_RESULT_NOT_APPLICABLE);
    EXPECT_EQ(kestrove_handle_recording(r, 0x3200, 0x3201, nullptr, nullptr, nullptr), KESTROVE_RESULT_DONE);
    EXPECT_EQ(r->state, KESTROVE_RECORDER_READY);
    EXPECT_EQ(kestrove_handle_recording(r, 0x3200, 0x3201, nullptr, nullptr, nullptr), KESTROVE_RESULT_NOT_APPLICABLE);
    kestrove_destroy_recorder(r, nullptr);
    EXPECT_THAT(recording_calls(),
                ElementsAre("RecordingPossible('SD_DISK')",
                            // No pre-buffer still asks the service for 100 ms.
                            "CreateRecorder('bwc', 'bwc', 'SD_DISK', uint32 100, uint32 0, true, uint32 0, "
                            "'resolution=1920x1080')",
                            "StartRecording('" + id + "', 'group-1', 'bwc')", "StopRecording('" + id + "')",
                            "DestroyRecorder('" + id + "')"));
}

TEST_F(Recorders, ServiceFailuresGiveStateAndText)
{
    // A failed start, or a bad status after it, leaves the recorder in the error state, but a
    // refused stop leaves it ready. The expected texts are only beginnings, because a recorder id
    // or the service's own message can follow. Rows with action 0 end at creation, so their result
    // and state are not looked at.
    struct Case {
        const char* what;
        const char* method;    // injected failure ("" none)
        const char* status;    // statistics status text set after creation ("" none)
        guint32 action;        // 0: creation only
        int result;
        gint32 state;
        const char* error;
    } cases[] = {
        {"recording not possible check fails", "RecordingPossible", "", 0, 0, 0,
         "failed to check if recording is possible: "},
        {"create refused", "CreateRecorder", "", 0, 0, 0, "failed to create recorder: "},
        {"start refused", "StartRecording", "", 0x3200, KESTROVE_RESULT_FAILED, KESTROVE_RECORDER_ERROR,
         "failed to start recording on "},
        {"bad status after start", "", "encoder stalled", 0x3200, KESTROVE_RESULT_FAILED, KESTROVE_RECORDER_ERROR,
         "failed to handle recording: recorder bwc error: encoder stalled"},
        {"statistics unreadable after start", "GetRecordersStatistics", "", 0x3200, KESTROVE_RESULT_FAILED,
         KESTROVE_RECORDER_ERROR, "failed to handle recording: failed to get statistics of recorder bwc(ID="},
        {"stop refused", "StopRecording", "", 0x3201, KESTROVE_RESULT_FAILED, KESTROVE_RECORDER_READY,
         "failed to stop recording on "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(control().clear_injections());
        // An earlier row may have left status 7 behind, which would fail the start of the rows
        // after it.
        ASSERT_TRUE(control().set_value("recording.bwc.Status", g_variant_new_uint32(0)));
        const bool at_creation = c.action == 0;
        // Creation failures must be in place before the recorder is made. The other rows inject
        // theirs after creation, so that the failure hits the start or the stop.
        if (at_creation && *c.method) {
            ASSERT_TRUE(control().inject_error("com.norv.recording.RecordingControl", c.method, "com.norv.recording.Error.Failed"));
        }
        bwc::GErrorSlot err;
        kestrove_recorder* r = create(err.out());
        if (at_creation) {
            EXPECT_EQ(r, nullptr);
            EXPECT_THAT(err.message(), ::testing::StartsWith(c.error));
            continue;
        }
        ASSERT_NE(r, nullptr) << err.message();
        if (c.action == 0x3201) {
            // The stop needs a running recording, otherwise it would be not applicable and the
            // injected failure would never be met.
            ASSERT_EQ(kestrove_handle_recording(r, 0x3200, 0x3200, nullptr, "g", nullptr), 1);
        }
        if (*c.method) {
            ASSERT_TRUE(control().inject_error("com.norv.recording.RecordingControl", c.method, "com.norv.recording.Error.Failed"));
        }
        if (*c.status) {
            // StartRecording itself succeeds in this row. The statistics read after it then show
            // the non-zero status, and its text ends up in the error.
            ASSERT_TRUE(control().set_value("recording.bwc.Status", g_variant_new_uint32(7)));
            ASSERT_TRUE(control().set_value("recording.bwc.Text", g_variant_new_string(c.status)));
        }
        EXPECT_EQ(kestrove_handle_recording(r, 0x3200, c.action, nullptr, "g", err.out()), c.result);
        EXPECT_EQ(r->state, c.state);
        EXPECT_THAT(err.message(), ::testing::StartsWith(c.error));
        // Cleared before the recorder is destroyed, so a leftover failure cannot disturb the
        // clean-up.
        ASSERT_TRUE(control().clear_injections());
        kestrove_destroy_recorder(r, nullptr);
    }
    // A recorder the statistics do not list.
    ASSERT_TRUE(control().set_value("recording.bwc.Status", g_variant_new_uint32(0)));
    kestrove_recorder* other = kestrove_setup_recorder("bwc", 0, 0, "", TRUE, nullptr);
    ASSERT_NE(other, nullptr);
    g_free(other->name);
    // The statistics are searched by name, so a renamed recorder is not found although the service
    // still has it. The recorder owns its name as GLib memory, hence the free above and the
    // g_strdup here.
    other->name = g_strdup("nobody");
    bwc::GErrorSlot err;
    EXPECT_EQ(kestrove_handle_recording(other, 0x3200, 0x3200, nullptr, "g", err.out()), KESTROVE_RESULT_FAILED);
    EXPECT_STREQ(err.message(), "failed to handle recording: recorder nobody does not exist");
    kestrove_destroy_recorder(other, nullptr);
}

TEST_F(Recorders, DestroyingARecordingAnnouncesTheStopBeforeTheHalt)
{
    kestrove_test::SignalRules rules;
    ASSERT_TRUE(kestrove_triggers_init_full(bwc::dbus::system_bus()->get(), rules.set(), nullptr, nullptr, nullptr));
    kestrove_recorder* r = create();
    ASSERT_NE(r, nullptr);
    const kestrove_trigger button{0x1001, 0x1001, 0};
    ASSERT_EQ(kestrove_handle_recording(r, 0x3200, 0x3200, &button, "group-9", nullptr), 1);
    // The halt is made to fail because a failure writes a log line. That line gives the halt a
    // place in the output, which can then be compared with the place of the Trigger line.
    ASSERT_TRUE(control().inject_error("com.norv.recording.RecordingControl", "HaltRecording", "com.norv.recording.Error.Failed", "halt refused"));
    const std::string id = r->id;
    // Capturing begins after the start, so the only Trigger text searched is that of the stop.
    settings_test::StdoutCapture out;
    const kestrove_trigger full{KESTROVE_INPUT_STORAGE_FULL, 1, 0};
    kestrove_destroy_recorder(r, &full);
    const std::string log = out.text();
    // The 0 marks the stop. The group id is the one given at the start, which the recorder has
    // kept, and "SD card Full" comes from the trigger passed to the destruction.
    const size_t trigger = log.find("[INFO]Trigger 0 group-9 SD card Full ");
    const size_t halt = log.find("Failed to halt recorder bwc: ");
    ASSERT_NE(trigger, std::string::npos) << log;
    ASSERT_NE(halt, std::string::npos) << log;
    EXPECT_LT(trigger, halt);
    // Destroyed although the halt failed.
    EXPECT_EQ(recording_calls().back(), "DestroyRecorder('" + id + "')");
    // Released while the local rules still exist, since the triggers were given their rule set.
    kestrove_triggers_release();
}

// The set-up of both recorders as the daemon does it, with a test's part of the action handler.
class FakeActions : public kestrove_actions {
public:
    void error_feedback(kestrove_ctx*, bool sound, bool lightup) override
    {
        log.push_back(bwc::strprintf("error_feedback(%d,%d)", sound, lightup));
    }
    void recover(kestrove_ctx*) override { log.push_back("recover"); }
    // Starts the real main recorder, so an automatic start goes through the same states and
    // service calls as a requested one. The log keeps the input id and status in hexadecimal.
    int start_recording(kestrove_ctx* ctx, const kestrove_trigger* t) override
    {
        log.push_back(bwc::strprintf("start %x/%x", t->input_id, t->status));
        return kestrove_handle_recording(ctx->main_recorder, 0x3200, 0x3200, t, "auto-group", nullptr);
    }
    void prebuffer_audio(kestrove_ctx*, bool recording) override
    {
        log.push_back(recording ? "prebuffer(recording)" : "prebuffer(standby)");
    }
    std::vector<std::string> log;
};

class Setup : public Recorders {
protected:
    void SetUp() override
    {
        // Overriding SetUp replaces the base version, so it has to be called by hand to reset the
        // simulated service.
        Recorders::SetUp();
        dir_ = bwc::GCharPtr(g_dir_make_tmp("kestrove-setup-XXXXXX", nullptr)).get();
        // Both state files go to a directory of this test, so runs neither read nor change the
        // state of an installed daemon.
        kestrove_opstate_set_paths((dir_ + "/run.state").c_str(), (dir_ + "/etc.state").c_str());
        ASSERT_TRUE(kestrove_setup_led_controller(nullptr));
        ctx_.conf = settings_.get();
        ctx_.rule_sets[0] = rules_.set();
        ctx_.rule_set_count = 1;
        ctx_.timers = &clock_;
        ctx_.clock = &clock_;
        ctx_.actions = &actions_;
        // Only adds up the requested time. The tests can check how long the set-up would have
        // waited without waiting themselves.
        ctx_.sleep = [this](bwc::Millis d) { slept_ += d; };
        ctx_.notify_ready = [this] { ++ready_; };
        kestrove_set_rules_feedback_handler(rules_.set(), &Setup::feedback, this);
        ASSERT_TRUE(kestrove_triggers_init_full(bwc::dbus::system_bus()->get(), rules_.set(), nullptr, nullptr, nullptr));
    }
    void TearDown() override
    {
        // The recorders go first, while the triggers, the LED controller and the state file paths
        // are still in place: destroying them can announce a stop, and it removes their ids from
        // the state file. The paths are reset before the directory is deleted.
        kestrove_destroy_recorders(&ctx_, nullptr);
        kestrove_triggers_release();
        kestrove_opstate_clear(&ctx_.opstate);
        kestrove_destroy_led_controller();
        kestrove_opstate_set_paths(nullptr, nullptr);
        bwc::GCharPtr cmd(g_strdup_printf("rm -rf '%s'", dir_.c_str()));
        (void)system(cmd.get());
    }
    static void feedback(guint32, guint32, const kestrove_signal* s, gpointer self)
    {
        if (s) static_cast<Setup*>(self)->signals_.push_back(kestrove_test::sig(s->id, s->type));
    }
    std::string run_state()
    {
        std::ifstream f(dir_ + "/run.state");
        // A missing file reads as an empty string.
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // The length is in seconds and the service is asked in milliseconds, so 30 appears as 30000 in
    // both create calls.
    Settings settings_{"[recording]\npre_buffer_length=30\n"};
    kestrove_test::SignalRules rules_;
    bwc::ManualClock clock_;
    FakeActions actions_;
    // Declared after the settings, rules, clock and actions it points to. Members are destroyed in
    // reverse order, so those outlive it.
    kestrove_ctx ctx_;
    std::string dir_;
    bwc::Millis slept_{0};
    int ready_ = 0;
    std::vector<std::string> signals_;
};

TEST_F(Setup, BothRecordersReadinessOnceAndTheStateFile)
{
    ASSERT_TRUE(kestrove_setup_recorders(&ctx_, nullptr));
    ASSERT_NE(ctx_.main_recorder, nullptr);
    ASSERT_NE(ctx_.scrubbing_recorder, nullptr);
    auto creates = calls("com.norv.recording.RecordingControl", "CreateRecorder");
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(creates[0].args.print(),
              "('bwc', 'bwc', 'SD_DISK', uint32 30000, uint32 0, true, uint32 0, 'resolution=1920x1080&compression=50"
              "&videozstrength=10&videobitratemode=mbr&videomaxbitrate=18000&audionbrofchannels=1')");
    // The scrubbing recorder takes the same pre-buffer as the main one but has its own fixed
    // parameters: a small picture, one frame a second and no audio, whatever the recording
    // settings say.
    EXPECT_EQ(creates[1].args.print(),
              "('scrubber', 'scrubber', 'SD_DISK', uint32 30000, uint32 0, true, uint32 0, "
              "'resolution=640x360&fps=1&videozstrength=off&videokeyframeinterval=1&audio=0')");
    EXPECT_EQ(ready_, 1);
    // Goes with the ready feedback of a first set-up; a restart whose feedback is already done
    // does not sleep at all.
    EXPECT_EQ(slept_, bwc::Millis(150));
    // Standby LED, then the ready sound (no storage monitor: the disk counts as good).
    EXPECT_THAT(signals_, ElementsAre("201/203", "101/100"));
    EXPECT_THAT(actions_.log, ElementsAre("prebuffer(standby)"));
    const std::string state = run_state();
    EXPECT_THAT(state, HasSubstr(std::string("main_recorder=") + ctx_.main_recorder->id));
    EXPECT_THAT(state, HasSubstr(std::string("scrubbing_recorder=") + ctx_.scrubbing_recorder->id));
    EXPECT_THAT(state, HasSubstr("recording_state=1"));

    // A later set-up (after an error) notifies nothing and gives no ready feedback again.
    kestrove_destroy_recorders(&ctx_, nullptr);
    // The search text is the common end of both keys, so this covers the main and the scrubbing
    // recorder at once.
    EXPECT_EQ(run_state().find("recorder="), std::string::npos);
    signals_.clear();
    ASSERT_TRUE(kestrove_setup_recorders(&ctx_, nullptr));
    EXPECT_EQ(ready_, 1);
    EXPECT_THAT(signals_, ElementsAre("201/203"));
}

TEST_F(Setup, RestoredRecordingStartsAutomaticallyAndACrashRestartStillNotifies)
{
    // Stands for a state kept from before the restart: the recorder was recording and should go on
    // doing so.
    ctx_.opstate.recording_state = KESTROVE_RECORDER_RECORDING;
    ctx_.ready_feedback_done = TRUE;  // restarted after a crash
    ASSERT_TRUE(kestrove_setup_recorders(&ctx_, nullptr));
    // The automatic start comes after the standby call, with a trigger of input id 7 and status 1.
    EXPECT_THAT(actions_.log, ElementsAre("prebuffer(standby)", "start 7/1"));
    EXPECT_EQ(ctx_.opstate.recording_state, KESTROVE_RECORDER_RECORDING);
    // Just the recording signal. The ready sound 101/100 is missing because its flag was already
    // set, yet the readiness below is still notified: the two are tracked separately.
    EXPECT_THAT(signals_, ElementsAre("201/204"));
    EXPECT_EQ(ready_, 1);
    EXPECT_EQ(slept_, bwc::Millis(0));
}

TEST_F(Setup, UnmountedCardRetriesAtGrowingIntervalsAndNotifiesOnceSetUp)
{
    ASSERT_TRUE(control().set_value("recording.Possible", g_variant_new_boolean(FALSE)));
    // Set by hand since no storage monitor runs here. This status is what keeps the retries going;
    // with another one the first retry gives up, as the next test shows.
    ctx_.disk_status = KESTROVE_DISK_UNMOUNTED;
    ASSERT_FALSE(kestrove_setup_recorders(&ctx_, nullptr));
    EXPECT_THAT(signals_, ElementsAre("201/212"));
    kestrove_start_setup_retry(&ctx_);
    // Attempts at 1 s, then after 1, 2, 4, ..., 64, 128, 128 s.
    std::vector<int> gaps;
    int since = 0;
    // The attempt made directly above is already counted here, so the gaps hold retries only.
    size_t attempts = calls("com.norv.recording.RecordingControl", "RecordingPossible").size();
    // The steps add up to 384 simulated seconds. With the gap doubling up to 128, the attempts
    // fall at seconds 1, 2, 4, 8, 16, 32, 64, 128, 256 and 384, which makes ten gaps with the last
    // attempt on the final step.
    for (int t = 1; t <= 1 + 1 + 2 + 4 + 8 + 16 + 32 + 64 + 128 + 128; ++t) {
        clock_.advance(bwc::Millis(1000));
        ++since;
        const size_t now = calls("com.norv.recording.RecordingControl", "RecordingPossible").size();
        if (now != attempts) {
            gaps.push_back(since);
            since = 0;
            attempts = now;
        }
    }
    EXPECT_THAT(gaps, ElementsAre(1, 1, 2, 4, 8, 16, 32, 64, 128, 128));
    EXPECT_EQ(ready_, 0) << "no READY=1 while no set-up succeeded";
    ASSERT_TRUE(control().set_value("recording.Possible", g_variant_new_boolean(TRUE)));
    // The last attempt was at the end of the loop and the gap no longer grows, so exactly one more
    // retry falls due here.
    clock_.advance(bwc::Millis(128000));
    EXPECT_NE(ctx_.main_recorder, nullptr);
    EXPECT_EQ(ready_, 1);
    // Far longer than the largest gap of 128 s, so a retry still scheduled would have run by now.
    clock_.advance(bwc::Millis(600000));
    EXPECT_EQ(clock_.pending(), 0u) << "a successful set-up ends the retries";
    EXPECT_EQ(ready_, 1);
}

TEST_F(Setup, OtherDiskTroubleEndsTheRetriesWithReadinessAndErrorFeedback)
{
    ASSERT_TRUE(control().set_value("recording.Possible", g_variant_new_boolean(FALSE)));
    ASSERT_FALSE(kestrove_setup_recorders(&ctx_, nullptr));
    kestrove_start_setup_retry(&ctx_);
    clock_.advance(bwc::Millis(1000));
    EXPECT_EQ(clock_.pending(), 0u);
    EXPECT_EQ(ready_, 1);
    // One standby call for the direct attempt and one for the single retry. Only then do the
    // retries end, with sound and light, and readiness is notified although no recorder exists.
    EXPECT_THAT(actions_.log, ElementsAre("prebuffer(standby)", "prebuffer(standby)", "error_feedback(1,1)"));
}

TEST(AudioMute, ReadsAndWritesOnAFreshConnectionWithoutLeakingDescriptors)
{
    kestrove_test::Sim sim;
    // Starts as TRUE so that the FALSE read below must have come from the service.
    gboolean muted = TRUE;
    ASSERT_TRUE(kestrove_get_audio_mute(&muted, nullptr));
    EXPECT_FALSE(muted);
    ASSERT_TRUE(kestrove_set_audio_mute(TRUE, nullptr));
    ASSERT_TRUE(kestrove_get_audio_mute(&muted, nullptr));
    EXPECT_TRUE(muted);
    auto sets = calls("org.freedesktop.DBus.Properties", "Set");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].args.print(), "('com.norv.AudioChannel', 'Mute', <true>)");

    auto fds = [] {
        // Also counts ".", ".." and the descriptor opened for the listing itself. These are the
        // same in every count, so comparing two counts is still exact.
        int n = 0;
        DIR* d = opendir("/proc/self/fd");
        while (readdir(d)) ++n;
        closedir(d);
        return n;
    };
    // Taken after several reads and writes, so descriptors the bus library opens once and keeps
    // are already included.
    const int before = fds();
    // 1000 calls in all; even one descriptor lost in a few hundred would show in the count.
    for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(kestrove_get_audio_mute(&muted, nullptr));
        ASSERT_TRUE(kestrove_set_audio_mute(i % 2, nullptr));
    }
    // The bus library closes a dropped connection's socket on its worker thread: give it a moment.
    for (int i = 0; i < 100 && fds() > before; ++i) g_usleep(20000);
    // The wait above ends as soon as the count is back, and after about two seconds at the latest,
    // so a real leak fails here instead of hanging.
    EXPECT_EQ(fds(), before);

    // Without the value the simulated service cannot answer, so the read has to report a failure
    // and name the property.
    ASSERT_TRUE(control().remove_value("audio.Mute"));
    bwc::GErrorSlot err;
    EXPECT_FALSE(kestrove_get_audio_mute(&muted, err.out()));
    EXPECT_THAT(err.message(), HasSubstr("failed to read Mute"));
}

} // namespace
