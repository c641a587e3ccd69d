// The netlink monitor following the kernel's link messages for a veth interface "eth1": its
// nl80211 side is simulated, its routing side is the kernel's. Run in a network namespace of its
// own (CTest starts it under `unshare -rn`); anywhere else it skips rather than touch the
// machine's interfaces.
#include "companion/nestavo/netlink_monitor.h"

#include "base/glib.h"
#include "nl80211_peer.h"

#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <linux/nl80211.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>

namespace {

using namespace std::chrono_literals;
namespace sim = bwc::nl80211sim;

// True when this network namespace holds nothing but the loopback.
bool private_namespace()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    std::set<std::string> names;
    for (ifaddrs* i = list; i; i = i->ifa_next) names.insert(i->ifa_name);
    freeifaddrs(list);
    return names == std::set<std::string>{"lo"};
}

bool ip(const std::string& args)
{
    return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0;
}

class LinkFlags : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!private_namespace()) GTEST_SKIP() << "needs a network namespace of its own (unshare -rn)";
        ASSERT_TRUE(ip("link add eth1 type veth peer name peer1"));
        ASSERT_TRUE(ip("link set peer1 up"));
        ASSERT_TRUE(ip("link set eth1 up"));
        ifindex_ = if_nametoindex("eth1");
        ASSERT_GT(ifindex_, 0u);
        ASSERT_TRUE(wait_flags(IFF_UP | IFF_RUNNING));
        char tmpl[] = "/tmp/nestavo-link-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        peer_ = std::move(sim::Peer::create(dir_ + "/nl80211.sock").value());
        setenv("BWC_NL80211SIM", peer_->socket_path().c_str(), 1);
        peer_->set_interface({.ifindex = ifindex_, .bssid = sim::mac("01:80:c2:00:00:03")});
        context_.reset(g_main_context_new());
        monitor_ = std::make_unique<nestavo::NetlinkMonitor>("eth1", nullptr, clock_, context_.get());
    }
    void TearDown() override
    {
        monitor_.reset();
        peer_.reset();
        unsetenv("BWC_NL80211SIM");
        if (!dir_.empty()) rmdir(dir_.c_str());
        ip("link del eth1");
    }

    static unsigned flags()
    {
        ifaddrs* list = nullptr;
        unsigned f = 0;
        if (getifaddrs(&list) != 0) return 0;
        for (ifaddrs* i = list; i; i = i->ifa_next)
            if (std::string(i->ifa_name) == "eth1") f = i->ifa_flags;
        freeifaddrs(list);
        return f & nestavo::kLinkFlagsMask;
    }
    static bool wait_flags(unsigned want)
    {
        for (int i = 0; i < 300; ++i) {
            if (flags() == want) return true;
            usleep(10000);
        }
        return false;
    }
    // Runs the context for `d`.
    void pump(std::chrono::milliseconds d)
    {
        auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
            while (g_main_context_iteration(context_.get(), FALSE)) {
            }
            usleep(2000);
        }
    }
    // Runs the context until the monitor has started `n` sequences and is idle (bounded), then a
    // little longer so that a sequence too many would show.
    unsigned settle(unsigned n)
    {
        auto until = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < until &&
               (monitor_->query_sequences_started() < n || monitor_->query_running()))
            pump(5ms);
        pump(300ms);
        return monitor_->query_sequences_started();
    }

    uint32_t ifindex_ = 0;
    std::string dir_;
    std::unique_ptr<sim::Peer> peer_;
    bwc::MainContextPtr context_;
    bwc::ManualClock clock_;
    std::unique_ptr<nestavo::NetlinkMonitor> monitor_;
};

TEST_F(LinkFlags, EachChangeOfUpOrRunningStartsOneQuerySequence)
{
    ASSERT_TRUE(monitor_->start());
    EXPECT_EQ(monitor_->ifindex(), int(ifindex_));
    EXPECT_EQ(settle(1), 1u); // the start-up sequence only: the flags are read at start

    ASSERT_TRUE(ip("link set eth1 down")); // up|running -> none: one change
    ASSERT_TRUE(wait_flags(0));
    EXPECT_EQ(settle(2), 2u);

    ASSERT_TRUE(ip("link set peer1 down")); // eth1's flags stay as they are
    EXPECT_EQ(settle(2), 2u);

    ASSERT_TRUE(ip("link set eth1 up")); // up, no carrier: not running
    ASSERT_TRUE(wait_flags(IFF_UP));
    EXPECT_EQ(settle(3), 3u);

    ASSERT_TRUE(ip("link set peer1 up")); // carrier: running
    ASSERT_TRUE(wait_flags(IFF_UP | IFF_RUNNING));
    EXPECT_EQ(settle(4), 4u);

    // A change that leaves the up/running flags alone starts nothing.
    ASSERT_TRUE(ip("link set eth1 mtu 1400"));
    EXPECT_EQ(settle(4), 4u);
    auto scans = peer_->requests(NL80211_CMD_GET_SCAN);
    EXPECT_EQ(scans.size(), 4u);
    for (const auto& r : scans) EXPECT_EQ(r.ifindex, ifindex_);
}

TEST_F(LinkFlags, UpWithTheCarrierPresentIsOneOrTwoChanges)
{
    // The kernel reports "up" before "running" (the carrier comes through a deferred link
    // event), so bringing the interface up may be two changes: the second one either arrives
    // while the first sequence runs (one more sequence) or after it (a sequence of its own).
    ASSERT_TRUE(monitor_->start());
    EXPECT_EQ(settle(1), 1u);
    ASSERT_TRUE(ip("link set eth1 down"));
    ASSERT_TRUE(wait_flags(0));
    EXPECT_EQ(settle(2), 2u);
    ASSERT_TRUE(ip("link set eth1 up"));
    ASSERT_TRUE(wait_flags(IFF_UP | IFF_RUNNING));
    unsigned n = settle(3);
    EXPECT_GE(n, 3u);
    EXPECT_LE(n, 4u);
}

TEST_F(LinkFlags, TheIndexIsLookedUpAgainWhenTheInterfaceComesBack)
{
    ASSERT_TRUE(monitor_->start());
    EXPECT_EQ(settle(1), 1u);
    ASSERT_TRUE(ip("link del eth1"));
    ASSERT_TRUE(ip("link add eth1 type veth peer name peer1"));
    ASSERT_TRUE(ip("link set peer1 up"));
    ASSERT_TRUE(ip("link set eth1 up"));
    uint32_t now = if_nametoindex("eth1");
    ASSERT_NE(now, ifindex_);
    ASSERT_TRUE(wait_flags(IFF_UP | IFF_RUNNING));
    settle(2);
    EXPECT_EQ(monitor_->ifindex(), int(now));
    auto scans = peer_->requests(NL80211_CMD_GET_SCAN);
    ASSERT_GE(scans.size(), 2u);
    EXPECT_EQ(scans.back().ifindex, now);
}

} // namespace
