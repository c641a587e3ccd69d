// The installed kestrove across its starts: a real kill -9 while recording and the restart's
// recovery, the boot states (recording again after a clean stop with "last"; the docked state with
// no recorder), and the start-up failures that leave it running: a bad second rule file beside a
// good third, and missing platform services.
#include "daemon_bed.h"
#include "opstate.h"

#include <filesystem>

namespace {

using namespace kestrove_daemon_bed;
using ::testing::HasSubstr;

// A value of the operation-state file ("" when absent).
std::string opstate_value(const std::string& path, const std::string& key)
{
    // Each way out of the loop reaches the one free below, and an absent file or key leaves out
    // empty, so callers can't tell the two apart.
    GKeyFile* kf = g_key_file_new();
    std::string out;
    // "operation" is searched first, so it wins if both groups hold the key. Callers need not know
    // the group: recording_state is found in the first, main_recorder in the second.
    for (const char* group : {"operation", "crash"}) {
        if (!g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_NONE, nullptr)) break;
        if (gchar* v = g_key_file_get_value(kf, group, key.c_str(), nullptr)) {
            // GLib hands over an allocated string, so it is copied into out before it is freed.
            out = v;
            g_free(v);
            break;
        }
    }
    g_key_file_free(kf);
    return out;
}

// sarvik's row of a recording as printed, "" when there is none.
std::string sarvik_row(GDBusConnection* bus, const std::string& recording)
{
    auto r = bwc::dbus::call(bus, "com.norv.bwc.Sarvik", "/com/norv/bwc/Sarvik", "com.norv.bwc.Sarvik",
                             "RetrieveRecordings", nullptr, "(aa{sv})", 5000);
    // A failed call looks like an unknown recording. Both give "", which has_stop_time reads as
    // not stopped, so a polling caller simply tries again.
    if (!r) return "";
    bwc::Variant list = r->child(0);
    for (gsize i = 0; i < g_variant_n_children(list.get()); ++i) {
        bwc::Variant d = list.child(i);
        const char* id = nullptr;
        // "&s" lends a pointer into d, so id must not be freed or outlive d. The lookup comes
        // first in the condition because id is still null when the key is missing.
        if (g_variant_lookup(d.get(), "recording_id_bwc", "&s", &id) && recording == id) return d.print();
    }
    return "";
}

// Works on the printed row: the key has to be there and hold neither an empty string nor an int64
// zero, which both mean that the recording still runs. A missing row has no key and gives false.
bool has_stop_time(GDBusConnection* bus, const std::string& recording)
{
    const std::string row = sarvik_row(bus, recording);
    return row.find("'stoptime'") != std::string::npos && row.find("'stoptime': <''>") == std::string::npos &&
           row.find("'stoptime': <int64 0>") == std::string::npos;
}

TEST(KestroveDaemonRestart, AKillWhileRecordingIsRecoveredByTheRestart)
{
    DaemonBed bed;
    TriggerWatch watch;
    auto daemon = bed.start_ready();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(bed.record_by_key(*daemon, watch, 1));
    // The ids are read while the first daemon runs, to be compared with what the restart destroys.
    // Empty ids would make that comparison meaningless, hence the two assertions below.
    const std::string main_id = opstate_value(KESTROVE_OPSTATE_RUN_PATH, "main_recorder");
    const std::string scrub_id = opstate_value(KESTROVE_OPSTATE_RUN_PATH, "scrubbing_recorder");
    ASSERT_FALSE(main_id.empty());
    ASSERT_FALSE(scrub_id.empty());
    GDBusConnection* bus = bed.bed.sim_->bus.get();
    const std::string recording = last_recording(bus, "bwc");
    ASSERT_FALSE(recording.empty());
    std::this_thread::sleep_for(1s);

    // SIGKILL can't be caught, so no shutdown code runs and the operation-state file stays behind
    // with the recorder ids in it. That leftover is what the restart recovers from.
    ASSERT_TRUE(daemon->signal(SIGKILL));
    ASSERT_TRUE(daemon->wait(10s));
    // The one Trigger is the "on:Button" of the key press. The watch outlives the daemon, so its
    // count goes on across the restart.
    EXPECT_EQ(watch.got().size(), 1u) << "a killed daemon says nothing";
    EXPECT_FALSE(has_stop_time(bus, recording)) << "the recording runs on: " << sarvik_row(bus, recording);
    const int ready_sounds = bed.performed("BEEPER_SHORT");
    // Forgets the first daemon's calls. Without this its two CreateRecorder calls would be added
    // to the restart's, and the count of 2 further down would fail.
    ASSERT_TRUE(bed.control().clear_calls());

    // The restart: the crash's recorders destroyed (their clip ends, sarvik keeps its stop time),
    // readiness again, and the recording resumes as "Auto" without the ready sound.
    auto again = bed.start_ready();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->has_line("Recovered from crash, keep the operation state before crash"));
    auto destroys = bed.bed.recording_calls("DestroyRecorder");
    ASSERT_GE(destroys.size(), 2u);
    // The main recorder has to go before the scrubbing one. A tuple of one string prints with a
    // trailing comma, as in ('id',), so the expected text carries it too.
    EXPECT_EQ(destroys[0].args.print(), "('" + main_id + "',)");
    EXPECT_EQ(destroys[1].args.print(), "('" + scrub_id + "',)");
    EXPECT_TRUE(std::filesystem::exists(std::string(kestrove_bed::kCard) + "/current/" + recording +
                                        "/video/clip_0001.xml"));
    EXPECT_TRUE(h::wait_until([&] { return has_stop_time(bus, recording); }, 10s)) << sarvik_row(bus, recording);
    ASSERT_TRUE(watch.wait(2, 10s)) << again->tail(30);
    EXPECT_EQ(watch.texts(), (std::vector<std::string>{"on:Button", "on:Auto"}));
    // A new uuid shows that the restart begins a second recording and does not continue the killed
    // one.
    EXPECT_NE(watch.got()[1].uuid, watch.got()[0].uuid);
    EXPECT_EQ(bed.bed.recording_calls("CreateRecorder").size(), 2u);
    // Nothing can be awaited for a sound that must not come, so a late one gets a second to show
    // up before the counts are compared.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(bed.performed("BEEPER_SHORT"), ready_sounds) << "a crash restart keeps quiet";
    EXPECT_NE(last_recording(bus, "bwc"), recording);
    DaemonBed::stop(*again, "after the crash");
}

TEST(KestroveDaemonRestart, BootStateLastRecordsAgainAfterACleanStopWhileRecording)
{
    DaemonBed bed({.settings = "[boot-state]\nboot_state_recording=last\n"});
    TriggerWatch watch;
    auto daemon = bed.start_ready();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(bed.record_by_key(*daemon, watch, 1));
    DaemonBed::stop(*daemon, "clean stop");
    // The clean stop itself ends the recording and gives the second Trigger, so the third one, at
    // index 2, belongs to the restart.
    ASSERT_TRUE(watch.wait(2, 5s));
    EXPECT_FALSE(std::filesystem::exists(KESTROVE_OPSTATE_RUN_PATH)) << "a clean stop is no crash";
    // 2 is the state while recording. The stop has to save it as it was before the recording
    // ended, or "last" would have nothing to resume.
    EXPECT_EQ(opstate_value(KESTROVE_OPSTATE_PERSIST_PATH, "recording_state"), "2");

    auto again = bed.start_ready();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->has_line("Recording state: setting=last, current=on"));
    ASSERT_TRUE(watch.wait(3, 10s)) << again->tail(30);
    EXPECT_EQ(watch.texts()[2], "on:Auto");
    DaemonBed::stop(*again, "second stop");
}

TEST(KestroveDaemonRestart, DockedStateSetsNoRecorderUpAndStillShutsDown)
{
    Options o;
    o.sim_args = {"--value", "systemd.DefaultTarget='bwc-docked.target'"};
    DaemonBed bed(o);
    // Plain start(), not start_ready(): this state never reports READY=1, so the log line below is
    // the sign that the boot got far enough.
    auto daemon = bed.start();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->wait_for_line("BWC State: 1", 20s)) << daemon->tail(20);
    // The checks that follow are for things that must not happen, so they need some time in which
    // they could.
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(bed.bed.recording_calls("CreateRecorder").empty());
    for (const auto& m : bed.notify->messages()) EXPECT_THAT(m, ::testing::Not(HasSubstr("READY=1")));
    EXPECT_FALSE(bed.led("LED_STATE_BWC_OPSTATE_BOOTING"));
    DaemonBed::stop(*daemon, "docked state");
    EXPECT_TRUE(daemon->has_line("Kestrove shutting down"));
}

TEST(KestroveDaemonRestart, ABadSecondRuleFileLeavesTwoSetsToSwitchBetween)
{
    DaemonBed bed;
    // The text breaks off inside an attribute, so it can't be parsed as XML. The temporary stream
    // closes at the end of the statement, before the daemon starts.
    std::ofstream("/etc/kestrove/rules2.xml") << "<kestrove_rules><input_rule id=";
    std::ofstream("/etc/kestrove/rules3.xml") << sample_rules();
    auto daemon = bed.start_ready();
    ASSERT_TRUE(daemon);
    // The log counts from zero: rule 1 is rules2.xml.
    EXPECT_TRUE(daemon->has_line("Rule 1 create failed"));
    // Two switches: to the second set (its patterns), then back to the first, not on to a third.
    const std::vector<std::pair<const char*, const char*>> patterns = {{"VIBRATOR_S2", "BEEPER_S2"},
                                                                       {"VIBRATOR_SHORT", "BEEPER_SHORT"}};
    for (const auto& [vibration, beep] : patterns) {
        // The counts are taken before the press, so the check asks for exactly one more of each
        // pattern, whatever the boot has already played.
        const int v = bed.performed(vibration), b = bed.performed(beep);
        DaemonBed::tap(*bed.keys, kFunctionKey, 1800ms);
        // The next press has to wait for this line, since a key stamped while an action still runs
        // is dropped. The pattern is a regular expression, hence the escaped bracket.
        ASSERT_TRUE(daemon->wait_for_line("Action unknown_action\\(ID=5004.*handled", 10s));
        EXPECT_TRUE(h::wait_until([&] { return bed.performed(vibration) == v + 1 && bed.performed(beep) == b + 1; }, 5s))
            << vibration << bed.bed.plimsor_->tail();
    }
    EXPECT_EQ(bed.performed("VIBRATOR_LONG"), 0) << "no third set";
    DaemonBed::stop(*daemon, "rule sets");
}

TEST(KestroveDaemonRestart, MissingLedFeedbackTemperatureAndVideoServicesLeaveItRunning)
{
    Options o;
    // Appended to the arguments already in the options, so those stay in force.
    o.sim_args.insert(o.sim_args.end(), {"--disable", "leds", "--disable", "temperature", "--disable", "video"});
    DaemonBed bed(o);
    bed.bed.plimsor_.reset();  // no feedback service either
    // The name has to be off the bus before the daemon starts, or the daemon could still find the
    // service.
    ASSERT_TRUE(h::wait_for_bus_name_gone("com.norv.Plimsor", 5s));
    auto daemon = bed.start_ready();
    ASSERT_TRUE(daemon);
    EXPECT_TRUE(daemon->has_line("Failed to subscribe temperature signal"));
    EXPECT_TRUE(daemon->has_line("Unable to retrieve ext camera status"));
    EXPECT_EQ(bed.bed.recording_calls("CreateRecorder").size(), 2u);
    // It keeps serving: a bus trigger records.
    auto call = h::run({.argv = {"gdbus", "call", "--system", "--dest", KESTROVE_TRIGGERS_NAME, "--object-path",
                                 KESTROVE_TRIGGERS_PATH, "--method",
                                 std::string(KESTROVE_TRIGGERS_INTERFACE) + ".StartRecording", "Holster"},
                        .echo = false},
                       70s);
    ASSERT_TRUE(call) << call.error().message();
    // The assertion above only shows that gdbus ran. Its exit status tells whether the method call
    // itself succeeded.
    EXPECT_TRUE(call->status.success()) << call->err();
    // One trigger starts both recorders, so two calls are expected.
    EXPECT_EQ(bed.bed.recording_calls("StartRecording").size(), 2u);
    DaemonBed::stop(*daemon, "missing services");
}

} // namespace
