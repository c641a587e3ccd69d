// The operation control modules in the sandbox: a holster start and stop through the triggers
// service as the holster daemon's account, the recording service's real clips joined by sarvik,
// the access check, and a real card filled, full, freed, lost and back.
#include "tests/bed.h"

#include "sim/recorder/media.h"

#include <umockdev.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace kestrove_bed;
using ::testing::HasSubstr;

// This text is compared character by character with the CreateRecorder argument, so the order of
// the keys matters as much as their values. A reordered but equivalent string fails the set-up
// check.
constexpr const char* kMainParams =
    "resolution=1920x1080&compression=50&videozstrength=10&videobitratemode=mbr&videomaxbitrate=18000"
    "&audionbrofchannels=1";
constexpr const char* kScrubberParams = "resolution=640x360&fps=1&videozstrength=off&videokeyframeinterval=1&audio=0";

struct TriggerSignal {
    bool on;
    std::string uuid, trigger, ts;
    gint64 received_us;
};

// Trigger signals, received on a connection of their own from the owner of the service name.
class TriggerWatch {
public:
    // The callback captures `this`, so a watch has to stay where it was built. Build it before the
    // first call whose signal matters, because signals sent earlier are not replayed.
    TriggerWatch()
    {
        bwc::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
        // The usual GLib bus getter hands out a connection shared by the whole process, so a new
        // one is opened here. The message bus flag makes GDBus say Hello to the daemon, without
        // which the connection gets no unique name and cannot be used on the bus.
        conn_.reset(g_dbus_connection_new_for_address_sync(
            address.get(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
        sub_ = bwc::dbus::SignalSubscription(conn_.get(), KESTROVE_TRIGGERS_NAME, KESTROVE_TRIGGERS_INTERFACE,
                                             "Trigger", KESTROVE_TRIGGERS_PATH,
                                             [this](const char*, const char*, const char*, GVariant* p) {
                                                 gboolean on = FALSE;
                                                 const char *u = nullptr, *t = nullptr, *ts = nullptr;
                                                 // The `&s` items borrow their text from the variant.
                                                 // The push_back below copies them into strings, so
                                                 // an entry stays valid after the callback returns.
                                                 g_variant_get(p, "(b&s&s&s)", &on, &u, &t, &ts);
                                                 got.push_back({bool(on), u, t, ts, g_get_real_time()});
                                             });
    }
    std::vector<TriggerSignal> got;

private:
    bwc::GObjectPtr<GDBusConnection> conn_;
    // Declared after `conn_` so that it is destroyed first: the subscription ends while its
    // connection still exists, and `got` outlives both.
    bwc::dbus::SignalSubscription sub_;
};

// Seconds between a Trigger time text and `us`.
double seconds_apart(const std::string& ts, gint64 us)
{
    // With no default time zone GLib refuses a text that carries no zone, so such a time counts as
    // unreadable, just like garbage. The huge result then fails the less-than-a-second check
    // instead of passing by accident.
    GDateTime* dt = g_date_time_new_from_iso8601(ts.c_str(), nullptr);
    if (!dt) return 1e9;
    // The Unix time has whole seconds, so the microseconds are added back. A text at second 100
    // with 250000 microseconds gives 100.25, and against `us` = 100750000 the result is 0.5.
    const double t = g_date_time_to_unix(dt) + g_date_time_get_microsecond(dt) / 1e6;
    g_date_time_unref(dt);
    return std::abs(t - us / 1e6);
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string slurp(const std::string& path)
{
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(KestroveSystem, HolsterStartAndStopRecordBothRecordersUnderOneGroup)
{
    Bed bed;
    bed.start("");
    bed.wire();
    ASSERT_NE(bed.ctx.main_recorder, nullptr);
    ASSERT_NE(bed.ctx.scrubbing_recorder, nullptr);
    EXPECT_EQ(bed.ready, 1);

    // The set-up: both recorders with the exact parameter text, their ids in the run-time state.
    auto creates = bed.recording_calls("CreateRecorder");
    // An assertion that ends the test, because the next checks index both entries. The main
    // recorder is created first and the scrubber second.
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(creates[0].args.print(), std::string("('bwc', 'bwc', 'SD_DISK', uint32 90000, uint32 0, true, uint32 0, '") +
                                           kMainParams + "')");
    EXPECT_EQ(creates[1].args.print(), std::string("('scrubber', 'scrubber', 'SD_DISK', uint32 90000, uint32 0, true, "
                                                   "uint32 0, '") + kScrubberParams + "')");
    const std::string state = slurp(KESTROVE_OPSTATE_RUN_PATH);
    EXPECT_THAT(state, HasSubstr(std::string("main_recorder=") + bed.ctx.main_recorder->id));
    EXPECT_THAT(state, HasSubstr(std::string("scrubbing_recorder=") + bed.ctx.scrubbing_recorder->id));

    // Subscribed before the accepted start, so `got[0]` is that start and later indexes follow the
    // order of the signals.
    TriggerWatch watch;
    GDBusConnection* bus = bed.sim_->bus.get();
    // Refused callers run nothing.
    ASSERT_TRUE(bed.sim_->control.clear_calls());
    EXPECT_THAT(bed.call_as("www", "StartRecording", "Holster"), HasSubstr("com.norv.bwc.Status.Error.Unauthorized"));
    // The account is accepted here and the trigger name is what fails: names are matched with
    // their case, so "holster" is not "Holster".
    EXPECT_THAT(bed.call_as("vorlick", "StartRecording", "holster"),
                HasSubstr("com.norv.bwc.OperationTriggers.Error.InvalidTrigger"));
    // The call log was cleared just before, so an empty list shows that both refusals came before
    // any request to the recording service.
    EXPECT_TRUE(bed.recording_calls("").empty());

    // Taken before the call and used twice: against the time text in the signal, and as the
    // beginning of the expected clip length.
    const gint64 asked = g_get_real_time();
    ASSERT_EQ(bed.call_as("vorlick", "StartRecording", "Holster"), "");
    auto starts = bed.recording_calls("StartRecording");
    ASSERT_EQ(starts.size(), 2u);
    // The second argument of the first start is the group id. The same value has to come back in
    // the scrubber's start, in both signals and in the recording's XML, since it ties the clips
    // together.
    const std::string uuid = g_variant_get_string(starts[0].args.child(1).get(), nullptr);
    EXPECT_EQ(starts[0].args.print(), "('" + std::string(bed.ctx.main_recorder->id) + "', '" + uuid + "', 'bwc')");
    EXPECT_EQ(starts[1].args.print(),
              "('" + std::string(bed.ctx.scrubbing_recorder->id) + "', '" + uuid + "', 'scrubber')");
    // The method reply and the signal travel on different connections, so the signal may arrive
    // after the call has returned and has to be waited for.
    ASSERT_TRUE(Bed::serve_until([&] { return !watch.got.empty(); }, 5s));
    EXPECT_TRUE(watch.got[0].on);
    EXPECT_EQ(watch.got[0].uuid, uuid);
    EXPECT_EQ(watch.got[0].trigger, "Holster");
    EXPECT_LT(seconds_apart(watch.got[0].ts, asked), 1.0) << watch.got[0].ts;

    // A start while recording succeeds and announces nothing.
    ASSERT_EQ(bed.call_as("vorlick", "StartRecording", "Holster"), "");
    // The log has not been cleared since the first start, so two is still the total: one call for
    // each recorder and none from the repeated request.
    EXPECT_EQ(bed.recording_calls("StartRecording").size(), 2u);
    // An absent signal cannot be waited for, so the loop is served for a fixed time in which a
    // wrong second one would arrive.
    Bed::serve(bwc::Millis(1500));
    EXPECT_EQ(watch.got.size(), 1u);

    ASSERT_EQ(bed.call_as("vorlick", "StopRecording", "Holster"), "");
    const gint64 stopped = g_get_real_time();
    ASSERT_TRUE(Bed::serve_until([&] { return watch.got.size() == 2; }, 5s));
    EXPECT_FALSE(watch.got[1].on);
    EXPECT_EQ(watch.got[1].uuid, uuid);
    EXPECT_EQ(watch.got[1].trigger, "Holster");
    EXPECT_EQ(bed.recording_calls("StopRecording").size(), 2u);

    // sarvik has joined the group with both triggers.
    const std::string recording = last_recording(bus, "bwc");
    ASSERT_FALSE(recording.empty());
    std::map<std::string, std::pair<std::string, std::string>> g;
    // Joining happens after the stop, so the groups are read again on each pass. The pair holds
    // the start trigger and the stop trigger, and a non-empty second half means the stop has been
    // recorded. The `count` check comes first because `operator[]` would insert an empty entry.
    EXPECT_TRUE(Bed::serve_until([&] {
        g = sarvik_groups(bus);
        return g.count(recording) && !g[recording].second.empty();
    }, 10s));
    EXPECT_EQ(g[recording], std::make_pair(std::string("Holster"), std::string("Holster")));

    // The clip: Matroska, video and audio, about as long as the recording.
    const std::string dir = std::string(kCard) + "/current/" + recording;
    EXPECT_TRUE(fs::exists(dir + "/recording.xml"));
    EXPECT_TRUE(fs::exists(dir + "/video/clip_0001.xml"));
    auto clip = bwc::sim::media::discover(dir + "/video/clip_0001.mkv");
    ASSERT_TRUE(clip.ok) << clip.text;
    EXPECT_THAT(clip.container, HasSubstr("Matroska"));
    EXPECT_EQ(clip.streams.size(), 2u) << clip.text;
    const double length = (stopped - asked) / 1e6;
    // `asked` and `stopped` enclose both calls, so the measured span includes start-up and
    // shut-down time. The one-second tolerance covers that difference.
    EXPECT_NEAR(clip.duration, length, 1.0) << clip.text;
    EXPECT_THAT(slurp(dir + "/recording.xml"), HasSubstr("<RecordingGroup>" + uuid + "</RecordingGroup>"));
}

// Fills the card with one more file until the usage value reads `value` (101: full).
void fill_to(const std::string& name, int value)
{
    struct statvfs st {};
    ASSERT_EQ(statvfs(kCard, &st), 0);
    // `f_blocks` and `f_bavail` are counted in units of `f_frsize`, so both are multiplied by it
    // to get bytes.
    const guint64 total = guint64(st.f_blocks) * st.f_frsize;
    const guint64 free_now = guint64(st.f_bavail) * st.f_frsize;
    // The slack is left out of the usable space, so usage reaches 100 with the slack still free.
    // With 50 MiB usable and a value of 93, the target is the slack plus 3.5 MiB plus 0.25 MiB,
    // which is 92.5 percent used. For 101 the target lies 1 MiB inside the slack.
    const guint64 usable = total - KESTROVE_STORAGE_SLACK;
    // The middle of the value's step, so a clip growing meanwhile does not move it.
    const guint64 want_free = value > 100 ? KESTROVE_STORAGE_SLACK - (1 << 20)
                                          : KESTROVE_STORAGE_SLACK + usable * (100 - value) / 100 + usable / 200;
    // Both sides are unsigned, so a card already fuller than the target would wrap the subtraction
    // below into a huge size. Calls therefore go from lower to higher values, each file adding
    // just the difference.
    ASSERT_GT(free_now, want_free);
    const int fd = open((std::string(kCard) + "/" + name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // This reserves real blocks without writing data. Setting the length alone would leave a
    // sparse file that does not change the free space. The error comes back as the return value,
    // not in `errno`.
    EXPECT_EQ(posix_fallocate(fd, 0, off_t(free_now - want_free)), 0);
    close(fd);
}

TEST(KestroveSystem, RealCardWarnsFillsUpComesBackAndIsLostAndReinserted)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounting the card needs root";
    ASSERT_EQ(g_mkdir_with_parents(kCard, 0755), 0);
    // A small memory-backed card makes each fill quick, and it keeps the fills away from the disk
    // of the machine running the test.
    ASSERT_EQ(mount("tmpfs", kCard, "tmpfs", 0, "size=64m"), 0) << g_strerror(errno);
    Bed bed;
    bed.start("[kestrove]\nstorage_monitor_interval=1\n");
    bwc::sim::Control& control = bed.sim_->control;
    // Done before `wire`, so the set-up already sees the usage of the mounted card and the later
    // fills move the value the modules read.
    ASSERT_TRUE(control.set_value("storage.StatvfsPath", g_variant_new_string(kCard)));
    bed.wire();
    ASSERT_NE(bed.ctx.main_recorder, nullptr);
    EXPECT_TRUE(bwc::sim::led_in_force(control, "LED_STATE_BWC_OPSTATE_STORAGE_GOOD"));
    GDBusConnection* bus = bed.sim_->bus.get();
    TriggerWatch watch;

    ASSERT_EQ(bed.call_as("root", "StartRecording", "Holster"), "");
    // Remembered now, because the set-up after the full card starts a newer recording and
    // `last_recording` would then return that one.
    const std::string first = last_recording(bus, "bwc");

    // Level 1, then level 2: their LED rows and beeps on the mocked beeper. A warning sounds when
    // the usage crosses its level from a value above 0, so the card is half filled first.
    fill_to("fill-0", 50);
    // The next fill has to wait until 50 has been stored. If both fills fell between two readings,
    // the value would jump from its old reading to 93 and the step through 50 would be lost.
    EXPECT_TRUE(Bed::serve_until([&] { return bed.ctx.last_storage_value == 50; }, 15s));
    fill_to("fill-1", 93);
    EXPECT_TRUE(Bed::serve_until([&] { return bwc::sim::led_in_force(control, "LED_STATE_BWC_OPSTATE_STORAGE_WARNING_1"); }, 15s));
    EXPECT_FALSE(bwc::sim::led_in_force(control, "LED_STATE_BWC_OPSTATE_STORAGE_GOOD"));
    // The closing `$` ends the match after S2, so the S2_L line expected for the full card cannot
    // satisfy it.
    EXPECT_TRUE(Bed::serve_until([&] { return bed.plimsor_->has_line("perform BEEPER_S2$"); }, 15s));
    fill_to("fill-2", 97);
    EXPECT_TRUE(Bed::serve_until([&] { return bwc::sim::led_in_force(control, "LED_STATE_BWC_OPSTATE_STORAGE_WARNING_2"); }, 15s));
    EXPECT_FALSE(bwc::sim::led_in_force(control, "LED_STATE_BWC_OPSTATE_STORAGE_WARNING_1"));
    EXPECT_TRUE(Bed::serve_until([&] { return bed.plimsor_->has_line("perform BEEPER_S3$"); }, 15s));
    // Both warnings leave the recording running; the full card below is what ends it.
    EXPECT_EQ(bed.ctx.main_recorder->state, KESTROVE_RECORDER_RECORDING);

    // Full: the recording ends with "SD card Full" and its clip is whole.
    fill_to("fill-3", 101);
    // The recorder pointer becoming null marks the end of the teardown, so the disk status, LED
    // and trigger checks come after it.
    ASSERT_TRUE(Bed::serve_until([&] { return bed.ctx.main_recorder == nullptr; }, 15s));
    EXPECT_EQ(bed.ctx.disk_status, KESTROVE_DISK_FULL);
    EXPECT_TRUE(bwc::sim::led_in_force(control, "LED_STATE_BWC_OPSTATE_STORAGE_FULL"));
    EXPECT_TRUE(Bed::serve_until([&] { return bed.plimsor_->has_line("perform BEEPER_S2_L$"); }, 15s));
    ASSERT_TRUE(Bed::serve_until([&] { return watch.got.size() >= 2; }, 15s));
    EXPECT_EQ(watch.got[1].trigger, "SD card Full");
    EXPECT_EQ(watch.got[1].uuid, watch.got[0].uuid);
    std::map<std::string, std::pair<std::string, std::string>> g;
    // Here `operator[]` may insert an empty pair for a group not yet listed. That reads as not
    // finished, and the map is replaced on the next pass.
    EXPECT_TRUE(Bed::serve_until([&] {
        g = sarvik_groups(bus);
        return !g[first].second.empty();
    }, 10s));
    EXPECT_EQ(g[first], std::make_pair(std::string("Holster"), std::string("SD card Full")));
    auto clip = bwc::sim::media::discover(std::string(kCard) + "/current/" + first + "/video/clip_0001.mkv");
    EXPECT_TRUE(clip.ok) << clip.text;
    EXPECT_EQ(clip.streams.size(), 2u);
    // No recorder is made while the card stays full.
    const size_t creates = bed.recording_calls("CreateRecorder").size();
    // As the card is still full, this fixed wait gives a wrong set-up time to show itself before
    // the count is compared.
    Bed::serve(bwc::Millis(1500));
    EXPECT_EQ(bed.recording_calls("CreateRecorder").size(), creates);

    // Space freed: the recovery sets the recorders up again.
    const int recoveries = bed.recoveries;
    // Both files go, leaving fill-0 and fill-1, so usage returns to about 93 and the first warning
    // is what lights up below. Removing fill-3 alone would bring it back to the second level at
    // 97.
    fs::remove(std::string(kCard) + "/fill-3");
    fs::remove(std::string(kCard) + "/fill-2");
    EXPECT_TRUE(Bed::serve_until([&] { return bed.ctx.main_recorder != nullptr; }, 15s));
    EXPECT_EQ(bed.recoveries, recoveries + 1);
    // One recovery creates two recorders, the main one and the scrubber, hence two more calls than
    // while the card was full.
    EXPECT_EQ(bed.recording_calls("CreateRecorder").size(), creates + 2);
    EXPECT_TRUE(bwc::sim::led_in_force(control, "LED_STATE_BWC_OPSTATE_STORAGE_WARNING_1"));
    // The recording state stayed "recording" through the full card, so the set-up starts a new
    // recording by itself.
    ASSERT_NE(bed.ctx.main_recorder, nullptr);
    EXPECT_EQ(bed.ctx.main_recorder->state, KESTROVE_RECORDER_RECORDING);
    ASSERT_TRUE(Bed::serve_until([&] { return watch.got.size() >= 3; }, 15s));
    EXPECT_EQ(watch.got[2].trigger, "Auto");

    // The card lost while recording: "SD card Error".
    const std::string second = last_recording(bus, "bwc");
    ASSERT_NE(second, first);
    // Just the event reports the loss; the tmpfs stays mounted with its files. The usage is
    // therefore unchanged when the card is reported available again.
    ASSERT_TRUE(control.emit_event({{"Category", "Storage"}, {"EventName", "StorageStatus"}, {"DiskAvailable", "No"}}));
    ASSERT_TRUE(Bed::serve_until([&] { return bed.ctx.main_recorder == nullptr; }, 15s));
    EXPECT_EQ(bed.ctx.disk_status, KESTROVE_DISK_UNMOUNTED);
    EXPECT_TRUE(Bed::serve_until([&] {
        g = sarvik_groups(bus);
        return !g[second].second.empty();
    }, 10s));
    EXPECT_EQ(g[second], std::make_pair(std::string("Auto"), std::string("SD card Error")));

    // Re-inserted at the same usage: reported again, so the recovery runs and sets the recorders up.
    ASSERT_TRUE(control.emit_event({{"Category", "Storage"}, {"EventName", "StorageStatus"}, {"DiskAvailable", "Yes"}}));
    EXPECT_TRUE(Bed::serve_until([&] { return bed.ctx.main_recorder != nullptr; }, 15s));
    // Counted from the value saved before the space was freed: one recovery for the freed space
    // and one for the re-inserted card.
    EXPECT_EQ(bed.recoveries, recoveries + 2);
    // The disk status is separate from the warning level: a card at about 93 percent is still in
    // the good state.
    EXPECT_EQ(bed.ctx.disk_status, KESTROVE_DISK_GOOD);
}

TEST(KestroveSystem, HelmetCameraTakesTheFrontIndicatorAndRemembersItWhileMasked)
{
    UMockdevTestbed* tb = umockdev_testbed_new();
    // The names and values come in two lists, attributes first and then udev properties, each
    // ended by a null. The second null closes an empty property list.
    gchar* sys = umockdev_testbed_add_device(tb, "leds", "helmet_front:red", nullptr, "brightness", "0", "trigger",
                                             "none", nullptr, nullptr);
    ASSERT_NE(sys, nullptr);
    bwc::GCharPtr root(umockdev_testbed_get_root_dir(tb));
    const std::string brightness = std::string(root.get()) + sys + "/brightness";
    // The preload sends the service's sysfs access to the testbed directory. AddressSanitizer
    // would otherwise refuse to start behind a preloaded library, so its link order check is
    // turned off.
    auto stoval = h::Process::start({.argv = {"/usr/bin/stoval"},
                                     .env = {{"LD_PRELOAD", UMOCKDEV_PRELOAD},
                                             {"UMOCKDEV_DIR", root.get()},
                                             {"ASAN_OPTIONS", "verify_asan_link_order=0"}}});
    ASSERT_TRUE(stoval) << stoval.error().message();
    // The process exists before its bus name does, so the LED calls have to wait for the name.
    ASSERT_TRUE(h::wait_for_bus_name("com.norv.bwc.Stoval", 10s));
    {
        // The inner block destroys the bed while the mocked LED still exists; the device is
        // removed after it.
        Bed bed;
        // The front indicator follows front_led_mode ("flash") while recording.
        bed.start("[kestrove]\nfront_led_mode=flash\n");
        bed.wire();
        // Registration and the attached flag both come before the start, so the recording's front
        // pattern goes to the helmet LED from its first change.
        ASSERT_TRUE(kestrove_register_extend_led(KESTROVE_LED_HELMET, nullptr));
        bed.ctx.helmet_attached = TRUE;
        bwc::sim::Control& control = bed.sim_->control;

        ASSERT_EQ(bed.call_as("root", "StartRecording", "Holster"), "");
        // "flash" on the helmet LED blinks it: its trigger is the one-hertz timer.
        EXPECT_EQ(slurp(std::string(root.get()) + sys + "/trigger"), "onehz");
        EXPECT_FALSE(bwc::sim::led_in_force(control, "LED_STATE_BWC_FRONT_INDICATOR_FLASH"))
            << "the camera's own front indicator stays off while the helmet camera has it";
        EXPECT_TRUE(bwc::sim::led_in_force(control, "LED_STATE_BWC_OPSTATE_RECORDING"));

        ASSERT_TRUE(kestrove_set_extend_led_pattern(KESTROVE_LED_PATTERN_ON, nullptr));
        EXPECT_EQ(slurp(brightness), "255");
        ASSERT_TRUE(kestrove_mask_extend_led(nullptr));
        EXPECT_EQ(slurp(brightness), "0");
        ASSERT_TRUE(kestrove_set_extend_led_pattern(KESTROVE_LED_PATTERN_ON, nullptr));
        EXPECT_EQ(slurp(brightness), "0") << "masked: only remembered";
        // No pattern is set between this call and the read: showing the LED applies the remembered
        // one, which brings 0 back to 255.
        ASSERT_TRUE(kestrove_show_extend_led(nullptr));
        EXPECT_EQ(slurp(brightness), "255");
        ASSERT_EQ(bed.call_as("root", "StopRecording", "Holster"), "");
        kestrove_unregister_extend_led();
    }
    // Removal still needs the path in `sys`, so the string is freed after it and the testbed is
    // released last.
    umockdev_testbed_remove_device(tb, sys);
    g_free(sys);
    g_object_unref(tb);
}

} // namespace
