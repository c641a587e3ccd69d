// Storage monitoring: the usage value of the sizes, the reaction to each value (levels, sounds,
// recovery, destroyed recorders), and the monitor on the simulated storage service and event bus.
#include "storage.h"

#include "opstate.h"
#include "recorder.h"
#include "tests/fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;
using kestrove_test::control;

TEST(StorageUsage, ValuesOfTheSizes)
{
    constexpr guint64 kMax = G_MAXUINT64;
    constexpr guint64 slack = KESTROVE_STORAGE_SLACK;
    struct Case {
        guint64 free_size, total, slack;
        bool reported;
        int value;
    } cases[] = {
        {slack + 500, slack + 1000, slack, true, 50},
        {slack + 1000, slack + 1000, slack, true, 0},  // empty card
        {slack + 1, slack + 1000, slack, true, 100},   // within one step of full: integer division
        {slack, 64 << 20, slack, true, 101},           // free equal to the slack: full
        {slack - 1, 64 << 20, slack, true, 101},       // free below the slack: full, not a huge value
        {0, 64 << 20, slack, true, 101},
        {100, slack, slack, false, 0},                 // no usable space beyond the slack
        {100, slack - 1, slack, false, 0},
        {kMax, kMax, slack, true, 0},                  // the largest sizes: no overflow in the x100
        {kMax / 2, kMax, 0, true, 51},
        {2000, 1000, 0, false, 0},                     // more free than total: skipped
    };
    for (const auto& c : cases) {
        int value = -99;
        EXPECT_EQ(kestrove_storage_usage(c.free_size, c.total, c.slack, &value), c.reported)
            << c.free_size << "/" << c.total;
        if (c.reported) {
            EXPECT_EQ(value, c.value) << c.free_size << "/" << c.total;
        }
    }
    guint l1 = 0, l2 = 0;
    kestrove_storage_levels("1920x1080", &l1, &l2);
    EXPECT_EQ(l1 * 1000 + l2, 92096u);
    kestrove_storage_levels("1280X720", &l1, &l2);
    EXPECT_EQ(l1 * 1000 + l2, 96098u);
    kestrove_storage_levels("640x480", &l1, &l2);
    EXPECT_EQ(l1 * 1000 + l2, 92096u);
}

class Actions : public kestrove_actions {
public:
    void error_feedback(kestrove_ctx*, bool sound, bool lightup) override
    {
        log.push_back(bwc::strprintf("error_feedback(%d,%d)", sound, lightup));
    }
    void recover(kestrove_ctx*) override { log.push_back("recover"); }
    int start_recording(kestrove_ctx*, const kestrove_trigger*) override { return 1; }
    void prebuffer_audio(kestrove_ctx*, bool) override {}
    std::vector<std::string> log;
};

class Usage : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx_.rule_sets[0] = rules_.set();
        ctx_.rule_set_count = 1;
        ctx_.actions = &actions_;
        ctx_.timers = &clock_;
    }
    // Feeds the values; returns what each raised: signals, then the actions' calls.
    std::vector<std::string> feed(std::initializer_list<int> values)
    {
        std::vector<std::string> out;
        for (int v : values) {
            rules_.signals.clear();
            actions_.log.clear();
            kestrove_storage_usage_handler(v, &ctx_);
            std::string s = std::to_string(v) + ":";
            for (const auto& a : actions_.log) s += " " + a;
            for (const auto& g : rules_.signals) s += " " + g;
            out.push_back(s);
        }
        return out;
    }
    kestrove_test::SignalRules rules_;
    Actions actions_;
    bwc::ManualClock clock_;
    kestrove_ctx ctx_;
};

TEST_F(Usage, LevelsAt1080p)
{
    // The first value runs the recovery and shows its level; warnings sound only when a value
    // crosses a level upwards from one at or below it.
    EXPECT_THAT(feed({50, 91, 93, 94, 90, 95, 97, 97, 99, 20}),
                ElementsAre("50: recover 201/20a", "91:", "93: 201/20b 101/112", "94:", "90: recover 201/20a",
                            "95: 201/20b 101/112", "97: 201/20c 101/113", "97:", "99:", "20: recover 201/20a"));
    EXPECT_EQ(ctx_.disk_status, KESTROVE_DISK_GOOD);
}

TEST_F(Usage, LevelsAt720pAndAJumpOverBoth)
{
    ctx_.storage_level1 = 96;
    ctx_.storage_level2 = 98;
    EXPECT_THAT(feed({95, 97, 99}), ElementsAre("95: recover 201/20a", "97: 201/20b 101/112", "99: 201/20c 101/113"));
    EXPECT_THAT(feed({10, 99}), ElementsAre("10: recover 201/20a", "99: 201/20c 101/113"));
    // From 0 (an empty card) a jump is no crossing.
    EXPECT_THAT(feed({0, 97}), ElementsAre("0: recover 201/20a", "97:"));
}

TEST_F(Usage, FullAndInvalidCardsEndRecordingAndComeBackWithRecovery)
{
    struct Case {
        int value;
        int disk;
    } cases[] = {{101, KESTROVE_DISK_FULL}, {-1, KESTROVE_DISK_ERROR}, {-2, KESTROVE_DISK_UNMOUNTED},
                 {-3, KESTROVE_DISK_DISCONNECTED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_THAT(feed({40}), ::testing::SizeIs(1));
        EXPECT_THAT(feed({c.value}), ElementsAre(std::to_string(c.value) + ": error_feedback(1,1)"));
        EXPECT_EQ(ctx_.disk_status, c.disk);
        // The card back at the same usage: recovery, so recorders are set up again.
        EXPECT_THAT(feed({40}), ElementsAre("40: recover 201/20a"));
    }
}

class Monitor : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(control().set_value("storage.TotalSize", g_variant_new_uint64(KESTROVE_STORAGE_SLACK + 1000)));
        ASSERT_TRUE(control().set_value("storage.FreeSize", g_variant_new_uint64(KESTROVE_STORAGE_SLACK + 600)));
        ASSERT_TRUE(kestrove_start_storage_monitoring(300, &Monitor::handler, this, &clock_, nullptr));
    }
    void TearDown() override { kestrove_stop_storage_monitoring(); }
    static void handler(int value, gpointer self) { static_cast<Monitor*>(self)->values.push_back(value); }
    void event(std::map<std::string, std::string> v)
    {
        v["Category"] = "Storage";
        v["EventName"] = "StorageStatus";
        ASSERT_TRUE(control().emit_event(v));
        const size_t before = values.size();
        // Events arrive on this thread's main context; a report may or may not follow.
        kestrove_test::bus();
        for (int i = 0; i < 20; ++i) {
            g_usleep(5000);
            while (g_main_context_iteration(nullptr, FALSE)) {}
        }
        (void)before;
    }
    void free_space(guint64 above_slack)
    {
        ASSERT_TRUE(control().set_value("storage.FreeSize", g_variant_new_uint64(KESTROVE_STORAGE_SLACK + above_slack)));
    }
    kestrove_test::Sim sim_;
    bwc::ManualClock clock_;
    std::vector<int> values;
};

TEST_F(Monitor, StartGivesCleanupLevelAndSlackThenReportsEachChangeOnce)
{
    auto cleanup = kestrove_test::calls("com.norv.Storage", "SetCleanupLevelKBytes");
    ASSERT_EQ(cleanup.size(), 1u);
    EXPECT_EQ(cleanup[0].args.print(), "('SD_DISK', uint64 2929687)");
    auto slack = control().value("storage.SlackSize");
    ASSERT_TRUE(slack);
    EXPECT_EQ(slack->print(), "uint64 2929687");

    clock_.advance(bwc::Millis(300000));  // the interval of the test: 300 s
    free_space(600);
    clock_.advance(bwc::Millis(300000));  // unchanged: not reported again
    free_space(100);
    clock_.advance(bwc::Millis(299999));
    EXPECT_THAT(values, ElementsAre(40));
    clock_.advance(bwc::Millis(1));
    free_space(0);
    event({{"DiskStatus", "OK"}});  // an event checks at once
    EXPECT_THAT(values, ElementsAre(40, 90, 101));
    EXPECT_TRUE(kestrove_storage_full());
}

TEST_F(Monitor, AnInvalidCardIsReportedOnceAndItsReturnAgainAtTheSameUsage)
{
    kestrove_storage_check();
    event({{"DiskAvailable", "No"}});
    event({{"DiskAvailable", "No"}});
    EXPECT_TRUE(kestrove_storage_invalid());
    event({{"DiskAvailable", "Yes"}});
    EXPECT_FALSE(kestrove_storage_invalid());
    event({{"DiskStatus", "disconnected"}});
    event({{"DiskStatus", "connected"}, {"DiskFull", "Yes"}});
    EXPECT_TRUE(kestrove_storage_full());
    event({{"DiskFull", "No"}});
    EXPECT_FALSE(kestrove_storage_full());
    EXPECT_THAT(values, ElementsAre(40, -2, 40, -3, 101, 40));
}

TEST_F(Monitor, UnreadableSizesSkipTheCheck)
{
    ASSERT_TRUE(control().inject_error("com.norv.Storage", "GetDiskFullSlackSize", "org.freedesktop.DBus.Error.Failed"));
    kestrove_storage_check();
    EXPECT_TRUE(values.empty());
    kestrove_storage_check();
    EXPECT_THAT(values, ElementsAre(40));
}

} // namespace
