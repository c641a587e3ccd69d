// The runtime information collectors against the simulated platform in the sandbox (battery
// service, storage service, GNSS daemon), with the holster files in a temporary directory and the
// collector timers on a fake event loop that the test moves on by hand.
#include "companion/lumbrin/bwc_runtime_info.h"
#include "companion/lumbrin/tests/fake_loop.h"
#include "companion/lumbrin/tests/testutil.h"
#include "settings/testsupport/log_capture.h"
#include "sim/platform/control/testing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

namespace {

using namespace lumbrin;
using lumbrin::testing::ErrorGuard;
using lumbrin::testing::FakeLoop;

constexpr uint64_t kGiB = uint64_t(1) << 30;

// The simulated platform is started once for the suite and keeps its values between tests, so
// SetUp() puts them back; the record, the fake loop and the directory are new for each test.
class RuntimeInfo : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto sim = bwc::sim::start_sim({"--enable", "prandel", "--enable", "tolmund"});
        ASSERT_TRUE(sim) << sim.error().message();
        sim_ = new bwc::sim::RunningSim(std::move(*sim));
    }
    static void TearDownTestSuite()
    {
        delete sim_;
        sim_ = nullptr;
    }
    void SetUp() override
    {
        // An error or delay injected by an earlier test could otherwise still be waiting when this
        // one collects.
        ASSERT_TRUE(ctl().clear_injections());
        set("prandel.Capacity", g_variant_new_uint32(80));
        set("storage.SlackSize", g_variant_new_uint64(0));
        set("storage.FreeSize", g_variant_new_uint64(30 * kGiB));
        set("storage.TotalSize", g_variant_new_uint64(32 * kGiB));
        set("tolmund.Enabled", g_variant_new_boolean(TRUE));
        // Fix time 0 counts as no fix, so a test starts with none recorded.
        set_fix(0, 0, 0, 0);
        status_file_ = dir_.file("conn_status");
        battery_file_ = dir_.file("battery_lvl");
        std::filesystem::remove_all(status_file_);
        std::filesystem::remove_all(battery_file_);
        info_ = std::make_unique<ldx_runtime_info>();
        loop_ = std::make_unique<FakeLoop>();
        ErrorGuard e;
        ASSERT_TRUE(bwc_runtime_info_init(info_.get(), e.out(),
                                          RuntimeInfoEnv{status_file_.string(), battery_file_.string(), loop_.get(), nullptr}))
            << e.text();
    }
    // The collectors write into info_ and their timers sit on loop_, so they are freed before
    // these members go.
    void TearDown() override { bwc_runtime_info_free(); }

    static bwc::sim::Control& ctl() { return sim_->control; }
    // An ASSERT in a helper leaves the helper and not the test, so a failed set is reported and
    // the test runs on.
    static void set(const std::string& key, GVariant* v)
    {
        auto st = ctl().set_value(key, v);
        ASSERT_TRUE(st) << key << ": " << st.error().message();
    }
    static void remove(const std::string& key) { ASSERT_TRUE(ctl().remove_value(key)); }
    // Four separate calls, yet no collector sees a half-set fix: one runs only when a test starts
    // the collectors or moves the loop.
    static void set_fix(int64_t t, double lon, double lat, double eph)
    {
        set("tolmund.Timestamp", g_variant_new_int64(t));
        set("tolmund.Longitude", g_variant_new_double(lon));
        set("tolmund.Latitude", g_variant_new_double(lat));
        set("tolmund.Eph", g_variant_new_double(eph));
    }
    static void write(const std::filesystem::path& p, const std::optional<std::string>& text)
    {
        // remove_all() also clears a directory at this path. Without text no file is left, which
        // differs from an empty text: that gives an empty file.
        std::filesystem::remove_all(p);
        if (text) {
            ASSERT_TRUE(g_file_set_contents(p.c_str(), text->c_str(), -1, nullptr));
        }
    }
    // One immediate collection of all four collectors.
    void collect_now()
    {
        // Starting while running does nothing, so a stop has to come first. It is also called here
        // when nothing has been started, and must do no harm then.
        bwc_runtime_info_stop_collectors();
        bwc_runtime_info_start_collectors();
    }
    // The armed timers by interval in seconds.
    std::multiset<guint> armed() const
    {
        // A multiset, because two collectors share the interval of 120 s and both have to be
        // counted.
        std::multiset<guint> out;
        for (auto& [id, s] : loop_->sources) {
            EXPECT_TRUE(s.seconds);
            out.insert(s.amount);
        }
        return out;
    }
    template <typename T>
    T read(T ldx_runtime_info::*field) const
    {
        // The collectors fill this record, so the value is copied out while its lock is held.
        std::shared_lock lock(info_->lock);
        return (*info_).*field;
    }

    static bwc::sim::RunningSim* sim_;
    bwc::harness::TempDir dir_;
    std::filesystem::path status_file_, battery_file_;
    std::unique_ptr<ldx_runtime_info> info_;
    std::unique_ptr<FakeLoop> loop_;
};
bwc::sim::RunningSim* RuntimeInfo::sim_ = nullptr;

TEST_F(RuntimeInfo, StartArmsFourTimersAndCollectsAtOnce)
{
    // Init alone collects nothing: the platform already reports 80 at this point.
    EXPECT_EQ(read(&ldx_runtime_info::battery_level), 0);
    bwc_runtime_info_start_collectors();
    EXPECT_TRUE(bwc_runtime_info_collectors_running());
    // The 30 s timer is the GPS collector's, as the GPS tests below show; the battery is on 120 s.
    EXPECT_EQ(armed(), (std::multiset<guint>{30, 60, 120, 120}));
    EXPECT_EQ(read(&ldx_runtime_info::battery_level), 80);
    EXPECT_EQ(read(&ldx_runtime_info::storage_available), 93);  // 30 of 32 GiB, in 64-bit arithmetic
    EXPECT_EQ(read(&ldx_runtime_info::holster_status), uint32_t(LDX_HOLSTER_NO_FILE));
    EXPECT_EQ(read(&ldx_runtime_info::holster_battery), -1);
    EXPECT_EQ(read(&ldx_runtime_info::gps_fix_recorded), 0u);

    // Started again while running: nothing more.
    bwc_runtime_info_start_collectors();
    EXPECT_EQ(loop_->sources.size(), 4u);

    // Each collector on its own interval.
    set("prandel.Capacity", g_variant_new_uint32(55));
    set("storage.FreeSize", g_variant_new_uint64(16 * kGiB));
    // At 60 s the battery timer has not run, so the old 80 stands although the platform says 55.
    // At 120 s battery and storage have both been read again, and 16 of 32 GiB gives 50.
    loop_->advance_ms(60'000);
    EXPECT_EQ(read(&ldx_runtime_info::battery_level), 80);
    loop_->advance_ms(60'000);
    EXPECT_EQ(read(&ldx_runtime_info::battery_level), 55);
    EXPECT_EQ(read(&ldx_runtime_info::storage_available), 50);

    // Stopped: no timer left, the values stay.
    bwc_runtime_info_stop_collectors();
    EXPECT_FALSE(bwc_runtime_info_collectors_running());
    EXPECT_TRUE(loop_->sources.empty());
    EXPECT_EQ(read(&ldx_runtime_info::battery_level), 55);
}

TEST_F(RuntimeInfo, InitTwiceIsRefused)
{
    ldx_runtime_info other;
    ErrorGuard e;
    // The refusal has to leave the first record in use. other is a local that is gone before
    // TearDown(), so the collectors may not hold on to it.
    EXPECT_FALSE(bwc_runtime_info_init(&other, e.out()));
    bwc_runtime_info_start_collectors();
    EXPECT_EQ(read(&ldx_runtime_info::battery_level), 80);  // the first record is the one filled
    EXPECT_EQ(other.battery_level, 0);
}

TEST_F(RuntimeInfo, Battery)
{
    struct Case {
        const char* name;
        std::function<void()> platform;
        int32_t level;
        bool warned;
    };
    // A capacity over 100 becomes -1 without a warning, as the read itself worked; the warning
    // belongs to a failed call.
    const std::vector<Case> cases = {
        {"0", [] { set("prandel.Capacity", g_variant_new_uint32(0)); }, 0, false},
        {"100", [] { set("prandel.Capacity", g_variant_new_uint32(100)); }, 100, false},
        {"101", [] { set("prandel.Capacity", g_variant_new_uint32(101)); }, -1, false},
        {"4294967295", [] { set("prandel.Capacity", g_variant_new_uint32(UINT32_MAX)); }, -1, false},
        {"read fails", [] { remove("prandel.Capacity"); }, -1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.platform();
        settings_test::LogCapture log("lumbrin");
        collect_now();
        EXPECT_EQ(read(&ldx_runtime_info::battery_level), c.level);
        // Compares both ways: a warning for 101 fails the test just as a missing one for the
        // failed read does.
        EXPECT_EQ(log.contains(G_LOG_LEVEL_WARNING, "Battery capacity DBus call failed: "), c.warned);
        set("prandel.Capacity", g_variant_new_uint32(80));
    }
}

TEST_F(RuntimeInfo, Storage)
{
    struct Case {
        const char* name;
        uint64_t slack, free, total;
        int32_t available;
    };
    // Percent is (free - slack) * 100 / (total - slack), rounded down: free 150, slack 50 and
    // total 250 give 100 * 100 / 200 = 50, and 2 of 3 gives 66. Free at or below the slack gives
    // 0, not a wrapped unsigned difference. A total at or below the slack leaves nothing to divide
    // by and gives -1.
    const std::vector<Case> cases = {
        {"free 150, slack 50, total 250", 50, 150, 250, 50},
        {"total equal to the slack", 100, 50, 100, -1},
        {"total below the slack", 300, 50, 250, -1},
        {"free equal to the slack", 50, 50, 250, 0},
        {"free below the slack", 50, 10, 250, 0},
        {"integer division", 0, 2, 3, 66},
        {"above 4 GiB", 1 * kGiB, 30 * kGiB, 32 * kGiB, 93},
        {"no slack, full", 0, 0, 64 * kGiB, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The arguments go free, slack, total, while the rows hold slack, free, total. The
        // function is checked alone first, then the same numbers go through the storage service.
        EXPECT_EQ(bwc_runtime_storage_percent(c.free, c.slack, c.total), c.available);
        set("storage.SlackSize", g_variant_new_uint64(c.slack));
        set("storage.FreeSize", g_variant_new_uint64(c.free));
        set("storage.TotalSize", g_variant_new_uint64(c.total));
        collect_now();
        EXPECT_EQ(read(&ldx_runtime_info::storage_available), c.available);
    }
}

TEST_F(RuntimeInfo, StorageCallFailures)
{
    struct Case {
        const char* name;
        std::function<void()> platform;
        const char* warning;
    };
    const std::vector<Case> cases = {
        {"slack",
         [] { ASSERT_TRUE(ctl().inject_error("com.norv.Storage", "GetDiskFullSlackSize", "com.norv.Storage.Error.Failed")); },
         "Disk slack size DBus call failed: "},
        {"free", [] { remove("storage.FreeSize"); }, "Disk free size DBus call failed: "},
        {"total", [] { remove("storage.TotalSize"); }, "Disk total size DBus call failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A good collection comes first: with 93 in the record, the -1 below has to come from the
        // failed call.
        collect_now();
        ASSERT_EQ(read(&ldx_runtime_info::storage_available), 93);
        c.platform();
        settings_test::LogCapture log("lumbrin");
        collect_now();
        EXPECT_EQ(read(&ldx_runtime_info::storage_available), -1);
        EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING, c.warning));
        set("storage.FreeSize", g_variant_new_uint64(30 * kGiB));
        set("storage.TotalSize", g_variant_new_uint64(32 * kGiB));
    }
}

TEST_F(RuntimeInfo, StalledStorageServiceGivesUpAfterThreeSeconds)
{
    // The answer would come after 4 s, so a run that waited for it would miss the upper bound of
    // 3900 ms.
    ASSERT_TRUE(ctl().inject_delay("com.norv.Storage", "GetDiskFullSlackSize", 4000));
    settings_test::LogCapture log("lumbrin");
    const gint64 start = g_get_monotonic_time();
    // The first collection runs inside this call, so timing the call shows how long the storage
    // read held it up.
    bwc_runtime_info_start_collectors();
    const gint64 took_ms = (g_get_monotonic_time() - start) / 1000;
    EXPECT_EQ(read(&ldx_runtime_info::storage_available), -1);
    EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING, "Disk slack size DBus call failed: "));
    EXPECT_GE(took_ms, 2900);
    EXPECT_LT(took_ms, 3900);
    // The other collectors ran all the same.
    EXPECT_EQ(read(&ldx_runtime_info::battery_level), 80);
}

TEST_F(RuntimeInfo, Holster)
{
    struct Case {
        const char* name;
        std::optional<std::string> status;   // nullopt: no file
        std::optional<std::string> battery;
        uint32_t holster;
        int32_t level;
        const char* warning;  // null: none
    };
    // The status is matched without regard to case after one line feed at the end is cut. The
    // battery file counts only when connected, so disconnected with 85 still gives -1. Codes 22
    // and 34 are EINVAL and ERANGE: a text that is no number, and a number too large to convert.
    // 101 and -5 convert but lie outside 0 to 100.
    const std::vector<Case> cases = {
        {"no status file", std::nullopt, "85\n", LDX_HOLSTER_NO_FILE, -1, nullptr},
        {"disconnected", "disconnected", "85\n", LDX_HOLSTER_DISCONNECTED, -1, nullptr},
        {"Disconnected, line feed", "Disconnected\n", "85\n", LDX_HOLSTER_DISCONNECTED, -1, nullptr},
        {"CONNECTED with error battery", "CONNECTED\n", "error", LDX_HOLSTER_CONNECTED, -1,
         "Could not get holster battery level: Failed holster battery level conversion: 22"},
        {"connected, 85", "connected\n", "85\n", LDX_HOLSTER_CONNECTED, 85, nullptr},
        {"connected, 0", "connected", "0", LDX_HOLSTER_CONNECTED, 0, nullptr},
        {"connected, 100", "connected", "100", LDX_HOLSTER_CONNECTED, 100, nullptr},
        {"connected, 101", "connected", "101", LDX_HOLSTER_CONNECTED, -1,
         "Could not get holster battery level: Holster battery level out of bounds: 101"},
        {"connected, -5", "connected", "-5", LDX_HOLSTER_CONNECTED, -1,
         "Could not get holster battery level: Holster battery level out of bounds: -5"},
        {"connected, too large", "connected", "99999999999999999999999", LDX_HOLSTER_CONNECTED, -1,
         "Could not get holster battery level: Failed holster battery level conversion: 34"},
        {"connected, no battery file", "connected", std::nullopt, LDX_HOLSTER_CONNECTED, -1,
         "Could not get holster battery level: "},
        {"unknown content", "docked\n", "85", LDX_HOLSTER_UNREADABLE, -1,
         "Could not get holster connection status: Unknown holster status file content"},
        {"empty", "", "85", LDX_HOLSTER_UNREADABLE, -1,
         "Could not get holster connection status: Unknown holster status file content"},
        // Cut at the last line feed only.
        {"two line feeds", "connected\n\n", "85", LDX_HOLSTER_UNREADABLE, -1,
         "Could not get holster connection status: Unknown holster status file content"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are written anew or removed, so nothing of the case before is read.
        write(status_file_, c.status);
        write(battery_file_, c.battery);
        settings_test::LogCapture log("lumbrin");
        collect_now();
        EXPECT_EQ(read(&ldx_runtime_info::holster_status), c.holster);
        EXPECT_EQ(read(&ldx_runtime_info::holster_battery), c.level);
        if (c.warning) {
            EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING, c.warning));
        } else {
            EXPECT_TRUE(log.at(G_LOG_LEVEL_WARNING).empty());
        }
    }
}

TEST_F(RuntimeInfo, HolsterStatusUnreadable)
{
    // A directory at the path exists but cannot be read as a file. This has to be told apart from
    // a missing file, which gives LDX_HOLSTER_NO_FILE without a warning.
    ASSERT_TRUE(std::filesystem::create_directory(status_file_));
    settings_test::LogCapture log("lumbrin");
    collect_now();
    EXPECT_EQ(read(&ldx_runtime_info::holster_status), uint32_t(LDX_HOLSTER_UNREADABLE));
    EXPECT_EQ(read(&ldx_runtime_info::holster_battery), -1);
    EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING, "Could not get holster connection status: "));
}

TEST_F(RuntimeInfo, GpsStoresOnlyNewerFixesAboveZero)
{
    struct Step {
        int64_t timestamp;
        double lon;
        int64_t stored;  // fix time in the record afterwards
        double stored_lon;
    };
    bwc_runtime_info_start_collectors();
    EXPECT_EQ(read(&ldx_runtime_info::gps_fix_recorded), 0u);  // time 0 is never stored
    // A fix is stored when its time is above the stored one, which starts at 0. Once 1000 is
    // stored, 500, 1000 and 0 change nothing, and the longitude shows that: 12.0 at the equal time
    // leaves 10.5 in the record.
    const std::vector<Step> steps = {
        {-5, 1.0, 0, 0.0},       // negative: never stored
        {1000, 10.5, 1000, 10.5},
        {500, 11.0, 1000, 10.5},  // older
        {1000, 12.0, 1000, 10.5}, // equal
        {0, 13.0, 1000, 10.5},
        {2000, 14.25, 2000, 14.25},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.timestamp);
        set_fix(s.timestamp, s.lon, 48.1, 2.5);
        loop_->advance_ms(30'000);
        EXPECT_EQ(read(&ldx_runtime_info::fix_time), s.stored);
        EXPECT_DOUBLE_EQ(read(&ldx_runtime_info::longitude), s.stored_lon);
        EXPECT_EQ(read(&ldx_runtime_info::gps_fix_recorded), s.stored ? 1u : 0u);
        // The platform has GPS enabled from the start, yet this stays 0 until a fix is stored.
        EXPECT_EQ(read(&ldx_runtime_info::gps_enabled), s.stored ? 1u : 0u);
    }
    EXPECT_DOUBLE_EQ(read(&ldx_runtime_info::latitude), 48.1);
    EXPECT_DOUBLE_EQ(read(&ldx_runtime_info::eph), 2.5);
}

TEST_F(RuntimeInfo, GpsDisabledStopsItsCollectorAtTheFirstTimedRun)
{
    set_fix(1234, 5.5, 45.0, 3.0);
    bwc_runtime_info_start_collectors();
    ASSERT_EQ(read(&ldx_runtime_info::fix_time), 1234);

    set("tolmund.Enabled", g_variant_new_boolean(FALSE));
    // Newer than 1234, so it would be stored if the collector still read fixes while GPS is
    // disabled.
    set_fix(5000, 6.0, 46.0, 1.0);
    settings_test::LogCapture log("lumbrin");
    loop_->advance_ms(30'000);
    // The 30 s GPS timer has removed itself; the other three go on.
    EXPECT_EQ(armed(), (std::multiset<guint>{60, 120, 120}));
    EXPECT_TRUE(log.contains(G_LOG_LEVEL_MESSAGE, "GPS location services are disabled, disabling poll"));
    // The stored fix stays and is still reported.
    EXPECT_EQ(read(&ldx_runtime_info::fix_time), 1234);
    EXPECT_DOUBLE_EQ(read(&ldx_runtime_info::longitude), 5.5);
    EXPECT_EQ(read(&ldx_runtime_info::gps_fix_recorded), 1u);

    // Started again (next time the access point goes on): the immediate run's result is not used,
    // so the collector stays armed until its own timed run.
    bwc_runtime_info_stop_collectors();
    bwc_runtime_info_start_collectors();
    EXPECT_EQ(armed(), (std::multiset<guint>{30, 60, 120, 120}));
    loop_->advance_ms(30'000);
    EXPECT_EQ(armed(), (std::multiset<guint>{60, 120, 120}));

    set("tolmund.Enabled", g_variant_new_boolean(TRUE));
    // Start does nothing while the other three collectors run, so a stop is needed to get GPS
    // going again. 5000 is newer than 1234 and is stored by the immediate run.
    bwc_runtime_info_stop_collectors();
    bwc_runtime_info_start_collectors();
    EXPECT_EQ(read(&ldx_runtime_info::fix_time), 5000);
}

TEST_F(RuntimeInfo, GpsReadFailureKeepsTheCollector)
{
    set_fix(1234, 5.5, 45.0, 3.0);
    bwc_runtime_info_start_collectors();
    // One missing value makes the whole read fail: the newer time 9999 is not stored without its
    // eph, and 1234 stays.
    remove("tolmund.Eph");
    set("tolmund.Timestamp", g_variant_new_int64(9999));
    settings_test::LogCapture log("lumbrin");
    loop_->advance_ms(30'000);
    EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING, "Could not get GPS fix values: "));
    // A failed read is not treated like GPS switched off: the timer stays armed, and its next run
    // picks up the fix once the value is back.
    EXPECT_EQ(armed(), (std::multiset<guint>{30, 60, 120, 120}));
    EXPECT_EQ(read(&ldx_runtime_info::fix_time), 1234);
    set("tolmund.Eph", g_variant_new_double(0.5));
    loop_->advance_ms(30'000);
    EXPECT_EQ(read(&ldx_runtime_info::fix_time), 9999);
}

} // namespace
