// The quota monitor in this process, with the quota shim preloaded (its answers come from a table
// the test writes) and a private bus for the warning signals.
#include "quota_monitor.h"
#include "quota_table.h"
#include "tests/harness/harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

using namespace std::chrono_literals;

namespace {

// /proc is a mount point everywhere; the shim answers for its device "proc".
constexpr const char* kMount = "/proc";
// The shim's table is keyed by device and user, so entries must use this name and not the mount
// path.
constexpr const char* kDevice = "proc";

// The arguments of one callback from the monitor, kept in order of arrival so that tests can check
// both the number of reports and their content.
struct Report {
    bool exceeded;
    uint64_t soft, hard, usage;
};

// Each test writes the shim's answer first, creates the monitor, and then drives it either by
// advancing clock_ or by sending a warning over the private bus. The effects appear in the
// monitor's queries, in reports_ and in the table's list of reads.
class QuotaMonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        table_ = std::make_unique<bwc::harness::QuotaTable>(dir_.path());
        // Only the shim's own settings are copied into this process. It is already loaded here, so
        // the rest of the environment meant for a child is not needed.
        for (const auto& [k, v] : table_->env())
            if (k.starts_with("BWC_QUOTACTL")) setenv(k.c_str(), v.c_str(), 1);
        dbus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(dbus_);
        // A private connection needs both flags: one to authenticate as the client, the other to
        // register with the message bus, without which it could not exchange signals through it.
        bus_.reset(g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(dbus_),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
        ASSERT_TRUE(bus_);
    }
    void TearDown() override
    {
        // The monitor goes first because it was given the connection, then the connection, and the
        // bus daemon last, when nothing uses it any more.
        monitor_.reset();
        bus_.reset();
        g_test_dbus_down(dbus_);
        g_object_unref(dbus_);
    }

    // Limits are in units of 1024 bytes, usage is in bytes: the soft limit is 102,400 bytes and
    // the hard limit 204,800.
    void set_usage(uint64_t usage) { table_->set(kDevice, uid_text(), 100, 200, usage); }
    static std::string uid_text() { return std::to_string(getuid()); }

    bwc::Status create()
    {
        auto m = pendrak::QuotaMonitor::create(
            kMount, getuid(), [this](bool e, uint64_t s, uint64_t h, uint64_t u) {
                // The callback holds a pointer to the fixture, so the monitor must not outlive it;
                // TearDown() sees to that.
                reports_.push_back({e, s, h, u});
            },
            bus_.get(), clock_);
        if (!m) return bwc::fail(m.error());
        monitor_ = std::move(*m);
        return {};
    }

    // Sends a warning and waits until it has been handled (a bus round trip later).
    void warn(uint32_t type, uint64_t id)
    {
        g_dbus_connection_emit_signal(bus_.get(), nullptr, "/", pendrak::kWarningInterface,
                                      pendrak::kWarningSignal,
                                      g_variant_new("(utuuut)", 0u, guint64(id), type, 7u, 0u,
                                                    guint64(id)),
                                      nullptr);
        // The bus handles messages from one connection in order, so when this reply is back the
        // signal sent before it has passed through as well. The answer itself is of no interest.
        GVariant* r = g_dbus_connection_call_sync(bus_.get(), "org.freedesktop.DBus",
                                                  "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  5000, nullptr, nullptr);
        if (r) g_variant_unref(r);
        // Signal handlers run from the main context, so it is emptied here without blocking. Until
        // then the monitor has not seen the warning and reports_ would be unchanged.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    bwc::harness::TempDir dir_;
    std::unique_ptr<bwc::harness::QuotaTable> table_;
    GTestDBus* dbus_ = nullptr;
    bwc::GObjectPtr<GDBusConnection> bus_;
    // Time stands still unless a test advances it, so the ten-second limit can be checked to the
    // millisecond without waiting.
    bwc::ManualClock clock_;
    std::unique_ptr<pendrak::QuotaMonitor> monitor_;
    std::vector<Report> reports_;
};

TEST_F(QuotaMonitorTest, NoQuotaOrAZeroSoftLimitDisablesItForGood)
{
    struct Case {
        const char* name;
        bool esrch;
    };
    for (const Case& c : {Case{"quotas off (ESRCH)", true}, Case{"soft limit 0", false}}) {
        SCOPED_TRACE(c.name);
        if (c.esrch)
            table_->fail(kDevice, uid_text(), ESRCH);
        else
            table_->set(kDevice, uid_text(), 0, 50, 4096);
        ASSERT_TRUE(create());
        EXPECT_FALSE(monitor_->enabled());
        size_t reads = table_->reads().size();
        // 1 MiB is far above the soft limit, so any read from here on would turn the state to
        // exceeded. Waiting a minute, asking, checking and a warning must all fail to cause one.
        table_->set(kDevice, uid_text(), 100, 200, 1 << 20); // would be exceeded
        clock_.advance(60s);
        EXPECT_FALSE(monitor_->exceeded());
        auto checked = monitor_->check();
        ASSERT_TRUE(checked);
        EXPECT_FALSE(*checked);
        warn(pendrak::kWarningSoftReached, getuid());
        EXPECT_TRUE(reports_.empty());
        EXPECT_EQ(table_->reads().size(), reads) << "a disabled monitor never asks the kernel";
    }
}

TEST_F(QuotaMonitorTest, OtherReadErrorsFailTheSetUp)
{
    // Only ESRCH means that there are no quotas. Another error leaves the state unknown, so
    // creation has to fail instead of quietly disabling the monitor.
    table_->fail(kDevice, uid_text(), EACCES);
    auto st = create();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("Could not get quota on '/proc' for UID"), std::string::npos)
        << st.error().message();

    auto missing = pendrak::QuotaMonitor::create("/no/such/mount", getuid(), {}, bus_.get(), clock_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Could not get mount point info for '/no/such/mount'");
}

TEST_F(QuotaMonitorTest, UsageAtTheSoftLimitIsExceededAndQueriesRereadAfterTenSeconds)
{
    set_usage(100 * 1024); // exactly the soft limit
    ASSERT_TRUE(create());
    EXPECT_TRUE(monitor_->enabled());
    EXPECT_EQ(monitor_->soft_limit(), 102400u);
    EXPECT_EQ(monitor_->hard_limit(), 204800u);
    EXPECT_TRUE(monitor_->exceeded());

    set_usage(100 * 1024 - 1);
    // Together with the next millisecond this finds the boundary: at 9,999 ms the old state is
    // returned, at 10,000 ms the quota is read again. The usage is then one byte below the limit,
    // which is no longer exceeded.
    clock_.advance(9999ms);
    EXPECT_TRUE(monitor_->exceeded()) << "no new read within 10 s";
    clock_.advance(1ms);
    EXPECT_FALSE(monitor_->exceeded());
    EXPECT_EQ(monitor_->usage(), 100u * 1024 - 1);

    // A failing read keeps the last state and is not retried at every query.
    table_->fail(kDevice, uid_text(), EIO);
    clock_.advance(10001ms);
    size_t reads = table_->reads().size();
    // The failed read starts a new interval just as a good one does, so a hundred queries cost one
    // read and all give the last known state.
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(monitor_->exceeded());
    EXPECT_EQ(table_->reads().size(), reads + 1);
    set_usage(200 * 1024);
    clock_.advance(10001ms);
    EXPECT_TRUE(monitor_->exceeded());
}

TEST_F(QuotaMonitorTest, WarningsRereadAndCallBackOncePerChange)
{
    set_usage(10);
    ASSERT_TRUE(create());

    set_usage(300 * 1024);
    warn(pendrak::kWarningSoftReached, getuid());
    warn(pendrak::kWarningSoftReached, getuid()); // the second changes nothing
    // Creating the monitor reports nothing, so the first entry comes from the first warning.
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_TRUE(reports_[0].exceeded);
    EXPECT_EQ(reports_[0].usage, 300u * 1024);

    warn(3, getuid()); // a type the monitor does not act on
    EXPECT_EQ(reports_.size(), 1u);

    set_usage(20);
    warn(pendrak::kWarningBelowSoft, getuid());
    ASSERT_EQ(reports_.size(), 2u);
    EXPECT_FALSE(reports_[1].exceeded);
}

TEST_F(QuotaMonitorTest, AWarningForAnotherUserReportsOurTrueState)
{
    set_usage(10);
    ASSERT_TRUE(create());
    size_t reads = table_->reads().size();

    // The warning says "exceeded", but about somebody else. The monitor reads its own quota and
    // reports that state, even though it was within range before as well.
    warn(pendrak::kWarningSoftReached, getuid() + 1000);
    EXPECT_EQ(table_->reads().size(), reads + 1);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_FALSE(reports_[0].exceeded) << "our own quota is within range";

    // The collector was told "within range", so a real soft-limit warning must reach it.
    set_usage(300 * 1024);
    warn(pendrak::kWarningSoftReached, getuid());
    ASSERT_EQ(reports_.size(), 2u);
    EXPECT_TRUE(reports_[1].exceeded);
}

TEST_F(QuotaMonitorTest, AFailedRereadStillReportsTheWarning)
{
    set_usage(10);
    ASSERT_TRUE(create());
    table_->fail(kDevice, uid_text(), EIO);
    // With no usable reading, the type of the warning decides: the last good usage was only 10
    // bytes, yet the report says exceeded, so the collector still learns of the limit.
    warn(pendrak::kWarningSoftReached, getuid());
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_TRUE(reports_[0].exceeded);
}

} // namespace
