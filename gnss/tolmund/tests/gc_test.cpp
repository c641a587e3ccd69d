// The receiver power schedule on the manual clock with power files in a temporary directory, a
// stand-in fix source and a stand-in dump.
#include "gc.h"

#include "debug_log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace tolmund {
namespace {

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

ScheduleConfig short_config()
{
    ScheduleConfig c;
    c.sync_duration = 30;
    c.sync_interval = 100;
    c.record_interval = 5;
    c.download_duration = 2;
    c.dump_interval = 300;
    c.record_period = 0;
    c.assist_enabled = true;
    return c;
}

class ScheduleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        debug_set_mode(0);
        char tmpl[] = "/tmp/gc-test-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        files.uart = dir + "/gps_uart_enable";
        files.enable = dir + "/gps_enable";
        std::ofstream(files.uart) << "0";
        std::ofstream(files.enable) << "0";
    }
    void TearDown() override
    {
        gc.reset();
        fs::remove_all(dir);
    }
    void make(ScheduleConfig c, bool with_dump = true)
    {
        gc = std::make_unique<Schedule>(c, clock, clock, files);
        Schedule::Hooks h;
        h.last_fix = [this](double* eph) {
            if (eph) *eph = fix_eph;
            return fix_time;
        };
        h.led = [this](unsigned s) { leds.push_back(s); };
        if (with_dump)
            h.dump = [this](Schedule::Completion done) {
                ++dumps;
                pending = std::move(done);
                return bwc::Status{};
            };
        gc->start(std::move(h));
    }
    void fix(double eph)
    {
        ++fix_time;
        fix_eph = eph;
    }
    // Set-up, a first fix, a one-second download window: the first record cycle runs.
    void to_first_cycle(ScheduleConfig c, bool with_dump)
    {
        c.download_duration = 1;
        make(c, with_dump);
        fix(20);
        clock.advance(2s);
        ASSERT_EQ(gc->state(), kStateRecording);
    }
    std::string power() { return read_file(files.uart) + read_file(files.enable); }
    void finish_dump()
    {
        auto d = std::move(pending);
        pending = nullptr;
        ASSERT_TRUE(d);
        d();
    }

    std::string dir;
    PowerFiles files;
    bwc::ManualClock clock;
    std::unique_ptr<Schedule> gc;
    int64_t fix_time = -1;
    double fix_eph = -1;
    std::vector<unsigned> leds;
    int dumps = 0;
    Schedule::Completion pending;
};

TEST_F(ScheduleTest, CourseSyncDownloadRecordBackToSync)
{
    make(short_config(), false);
    EXPECT_EQ(power(), "11");
    EXPECT_EQ(gc->state(), kStateSync);
    EXPECT_EQ(leds, std::vector<unsigned>{1});
    clock.advance(3s);
    fix(20);
    clock.advance(1s);
    EXPECT_EQ(gc->state(), kStateDownloadEphemeris);
    EXPECT_EQ(power(), "11");
    clock.advance(2s);
    EXPECT_EQ(gc->state(), kStateRecording);
    // The first cycle sees a new fix of good accuracy: the receiver goes off.
    fix(20);
    clock.advance(1s);
    EXPECT_EQ(power(), "00");
    // The next cycle (record interval + 1 after the first) gets no fix within 5 checks: sync.
    clock.advance(5s);
    EXPECT_EQ(power(), "11");
    EXPECT_EQ(gc->state(), kStateRecording);
    clock.advance(4s);
    EXPECT_EQ(gc->state(), kStateRecording);
    clock.advance(1s);
    EXPECT_EQ(gc->state(), kStateSync);
    EXPECT_EQ(power(), "11");
    EXPECT_EQ(leds, (std::vector<unsigned>{1, 1}));
}

TEST_F(ScheduleTest, SyncFailuresLoggedOnTheFirstFourthAndSeventhAndResetOnLeaving)
{
    testing::internal::CaptureStdout();
    make(short_config(), false);
    for (int i = 1; i <= 7; ++i) {
        clock.advance(30s);
        EXPECT_EQ(power(), "00") << i;
        EXPECT_EQ(gc->sync_failures(), i);
        clock.advance(70s); // the next attempt
        EXPECT_EQ(power(), "11") << i;
    }
    std::string out = testing::internal::GetCapturedStdout();
    for (int i = 1; i <= 7; ++i) {
        bool logged = i == 1 || i == 4 || i == 7;
        EXPECT_EQ(count(out, "GPS sync failed " + std::to_string(i) + " times"), logged ? 1u : 0u) << i;
    }
    fix(20);
    clock.advance(1s);
    EXPECT_EQ(gc->sync_failures(), 0);
}

TEST_F(ScheduleTest, PoorFixKeepsTheCycleOnAGoodOneEndsIt)
{
    to_first_cycle(short_config(), false);
    fix(150);
    clock.advance(1s);
    EXPECT_EQ(power(), "11");
    // Count restarted at 1: four more checks without a fix stay in the cycle, the fifth ends it.
    clock.advance(3s);
    EXPECT_EQ(gc->state(), kStateRecording);
    fix(80);
    clock.advance(1s);
    EXPECT_EQ(power(), "00");
    EXPECT_EQ(gc->state(), kStateRecording);
}

TEST_F(ScheduleTest, RecordIntervalZeroEndsTheCycleAtTheFirstCheck)
{
    auto c = short_config();
    c.record_interval = 0;
    to_first_cycle(c, false);
    clock.advance(1s);
    EXPECT_EQ(gc->state(), kStateSync);
}

TEST_F(ScheduleTest, CameraRecordingEvents)
{
    make(short_config(), false);
    struct Step {
        const char* trigger;
        const char* id;
        const char* name;
        unsigned want;
    } steps[] = {
        {"button", "r1", "CreateRecording", kStateSync},     // another trigger
        {"bwc", nullptr, "CreateRecording", kStateSync},     // no id
        {"bwc", "r1", "CreateRecording", kStateCameraRecording},
        {"bwc", "r2", "FinishedRecording", kStateCameraRecording}, // another id
        {"bwc", nullptr, "FinishedRecording", kStateCameraRecording},
        {"bwc", "r3", "CreateRecording", kStateCameraRecording}, // replaces r1
        {"bwc", "r1", "FinishedRecording", kStateCameraRecording},
        {"button", "r3", "FinishedRecording", kStateRecording},
    };
    for (const Step& s : steps) {
        gc->camera_event(s.trigger, s.id, s.name);
        EXPECT_EQ(gc->state(), s.want) << s.trigger << " " << (s.id ? s.id : "-") << " " << s.name;
    }
    // While the camera records, the receiver stays on whatever the sync checks would do.
    gc->camera_event("bwc", "r4", "CreateRecording");
    clock.advance(200s);
    EXPECT_EQ(power(), "11");
    EXPECT_EQ(gc->state(), kStateCameraRecording);
}

TEST_F(ScheduleTest, PowerOffDuringADumpWaitsForItsEnd)
{
    to_first_cycle(short_config(), true);
    fix(20); // the first cycle fix starts a dump, then asks for power off
    clock.advance(1s);
    EXPECT_EQ(dumps, 1);
    EXPECT_TRUE(gc->dump_busy());
    EXPECT_EQ(power(), "11");
    EXPECT_EQ(gc->wanted_power(), 0);
    finish_dump();
    EXPECT_EQ(power(), "00");
    // A dump from the dump timer while the receiver is off ends with it off again.
    clock.advance(300s);
    EXPECT_EQ(dumps, 2);
    EXPECT_EQ(power(), "11");
    gc->camera_event("bwc", "r1", "CreateRecording"); // wanted on meanwhile
    finish_dump();
    EXPECT_EQ(power(), "11");
    gc->camera_event("bwc", "r1", "FinishedRecording");
    fix(20);
    clock.advance(1s);
    EXPECT_EQ(power(), "00");
}

TEST_F(ScheduleTest, DumpAfterACycleThatEndedOffEndsOff)
{
    auto c = short_config();
    c.dump_interval = 20;
    c.record_interval = 30; // the next cycle after the dump timer
    to_first_cycle(c, true);
    fix(20);
    clock.advance(1s);
    finish_dump();
    ASSERT_EQ(power(), "00");
    clock.advance(20s); // the dump timer (20 s after the fix), the receiver off between cycles
    ASSERT_EQ(dumps, 2);
    EXPECT_EQ(power(), "11");
    finish_dump();
    EXPECT_EQ(power(), "00");
}

TEST_F(ScheduleTest, RunInfoAndIntervalCorrection)
{
    auto c = short_config();
    c.run_info = true;
    c.sync_duration = 600;
    c.sync_interval = 600;
    testing::internal::CaptureStdout();
    clock.advance(5s);
    make(c, false);
    EXPECT_EQ(gc->sync_interval(), 3600u);
    clock.advance(600s);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("GPS sync duration(=600) is longer than GPS sync interval(=600), GPS sync interval will be set to 3600"),
              std::string::npos) << out;
    EXPECT_NE(out.find("GPS power off, this cycle power on time=600 seconds, total power on time=600 seconds, total time=600 seconds"),
              std::string::npos) << out;
}

TEST_F(ScheduleTest, GpxRestartsEachPeriodAndTeardownFreesBeforePowerOff)
{
    auto c = short_config();
    c.record_period = 300;
    gc = std::make_unique<Schedule>(c, clock, clock, files);
    std::vector<std::string> calls;
    bool fail_start = false;
    Schedule::Hooks h;
    h.last_fix = [](double*) { return int64_t(-1); };
    h.gpx_start = [&] {
        calls.push_back("start");
        return fail_start ? bwc::Status(bwc::fail("disk full")) : bwc::Status{};
    };
    h.gpx_stop = [&] {
        calls.push_back("stop");
        return bwc::Status{};
    };
    gc->start(std::move(h));
    ASSERT_TRUE(gc->switch_gpx(true));
    clock.advance(300s);
    EXPECT_EQ(calls, (std::vector<std::string>{"start", "stop", "start"}));
    // A failed restart is logged and the timer goes on; the next restart stops nothing.
    fail_start = true;
    testing::internal::CaptureStdout();
    clock.advance(300s);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Restart gpx recording failed: Restart tolmund error, disk full"), std::string::npos) << out;
    fail_start = false;
    calls.clear();
    clock.advance(300s);
    EXPECT_EQ(calls, std::vector<std::string>{"start"});
    std::string power_while_freeing;
    gc->teardown([&] { power_while_freeing = power(); });
    EXPECT_EQ(power_while_freeing, "11");
    EXPECT_EQ(power(), "00");
    calls.clear();
    clock.advance(600s);
    EXPECT_TRUE(calls.empty()) << "no restart after the teardown";
    EXPECT_EQ(clock.pending(), 0u);
}

TEST_F(ScheduleTest, SysfsFailuresAreLoggedAndTheScheduleGoesOn)
{
    fs::remove(files.enable);
    testing::internal::CaptureStdout();
    make(short_config(), false);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("File '" + files.enable + "' does not exit"), std::string::npos) << out;
    EXPECT_EQ(read_file(files.uart), "1");
    EXPECT_TRUE(gc->powered());
}

// Receiver on-time over one simulated day: the receiver gives a fix of good accuracy every
// second once it has been on for `ttff` seconds in a row.
double on_time_per_day(ScheduleConfig c, int ttff)
{
    char tmpl[] = "/tmp/gc-day-XXXXXX";
    std::string d = mkdtemp(tmpl);
    PowerFiles f{d + "/u", d + "/e"};
    std::ofstream(f.uart) << "0";
    std::ofstream(f.enable) << "0";
    bwc::ManualClock clock;
    int64_t last = -1;
    int on_for = 0;
    Schedule gc(c, clock, clock, f);
    Schedule::Hooks h;
    h.last_fix = [&](double* eph) {
        if (eph) *eph = 20;
        return last;
    };
    gc.start(h);
    for (int s = 0; s < 86400; ++s) {
        clock.advance(500ms);
        on_for = gc.powered() ? on_for + 1 : 0;
        if (on_for >= ttff) last = s;
        clock.advance(500ms);
    }
    double on = gc.power_on_seconds();
    gc.teardown([] {});
    fs::remove_all(d);
    return on;
}

TEST(ScheduleDay, ReceiverOnTimePerDay)
{
    ScheduleConfig defaults;
    defaults.sync_duration = 86400;
    defaults.sync_interval = 86401;
    defaults.record_interval = 60;
    defaults.download_duration = 40;
    defaults.record_period = 3600;
    ScheduleConfig short_sync = defaults;
    short_sync.sync_duration = 60;
    short_sync.sync_interval = 3600;
    debug_set_mode(0);
    testing::internal::CaptureStdout();
    double d30 = on_time_per_day(defaults, 30), s30 = on_time_per_day(short_sync, 30);
    double never = on_time_per_day(short_sync, 1000000);
    testing::internal::GetCapturedStdout();
    std::printf("on-time per day (fix 30 s after power-on): defaults %.0f s, sync 60/3600 %.0f s; "
                "no fix ever, sync 60/3600: %.0f s\n", d30, s30, never);
    // Without fixes a 60 s attempt each hour: 24 attempts.
    EXPECT_NEAR(never, 24 * 60, 2);
    // With fixes the record cycles dominate: each 61 s cycle is on until the fix.
    EXPECT_LT(d30, 86400 * 0.6);
    EXPECT_GT(d30, 0);
}

} // namespace
} // namespace tolmund
