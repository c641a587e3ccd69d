// Status report fields, battery and storage monitors with scripted sources.
#include "docked/status/status.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <deque>

using namespace bwc;
using namespace bwc::status;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// The cases surround the switch from single percents to steps of five: 95 stays 95, 94 drops to
// 90. 2 of 3 checks that the fraction is cut before the step, 66.7 to 66 to 65. The last case uses
// sizes beyond 32 bits.
TEST(StorageLevel, StepsOfFiveBelowNinetyFive)
{
    struct Case {
        uint64_t total, free;
        std::optional<int> level;
    };
    const Case cases[] = {{100, 51, 50}, {100, 49, 45}, {100, 97, 97}, {100, 96, 96}, {100, 95, 95},
                          {100, 94, 90}, {100, 93, 90}, {100, 91, 90}, {100, 4, 0},   {0, 0, std::nullopt},
                          {3, 2, 65}, {uint64_t(64) << 30, uint64_t(32) << 30, 50}};
    for (const auto& c : cases) EXPECT_EQ(freeLevel(c.total, c.free), c.level) << c.total << " " << c.free;
}

TEST(BatteryReading, FromPropertyValues)
{
    auto b = [](GVariant* ch, GVariant* cap) {
        // New variants carry a floating reference. Sinking it gives the helper ownership, which it
        // releases once batteryFrom has read the values.
        auto r = batteryFrom(g_variant_ref_sink(ch), g_variant_ref_sink(cap));
        g_variant_unref(ch);
        g_variant_unref(cap);
        return r;
    };
    auto ok = b(g_variant_new_boolean(TRUE), g_variant_new_uint32(77));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->ChargePercent, 77u);
    EXPECT_TRUE(ok->IsCharging);
    // 100 is the highest charge accepted and 101 the first refused. The largest uint32 must be
    // refused as well, not pass as a negative number.
    EXPECT_TRUE(b(g_variant_new_boolean(FALSE), g_variant_new_uint32(100)));
    EXPECT_FALSE(b(g_variant_new_boolean(FALSE), g_variant_new_uint32(101)));
    EXPECT_FALSE(b(g_variant_new_boolean(FALSE), g_variant_new_uint32(0xFFFFFFFF)));
    // The right value in the wrong type is no reading: an int32 charge and the text "true" are
    // both refused, unlike in variantAsBool, which accepts such text.
    EXPECT_FALSE(b(g_variant_new_boolean(FALSE), g_variant_new_int32(50)));
    EXPECT_FALSE(b(g_variant_new_string("true"), g_variant_new_uint32(50)));
}

TEST(BatteryReading, ReportDue)
{
    struct Case {
        Battery last, now;
        bool due;
    };
    // 41 and 44 share band 8 and 45 and 49 share band 9, so neither pair is due while charging,
    // whereas 44 to 45 crosses over. On battery one percent is enough, and 44 to 44 is due only
    // when the charger state flips.
    const Case cases[] = {
        {{41, true}, {44, true}, false}, {{44, true}, {45, true}, true}, {{44, false}, {43, false}, true},
        {{44, false}, {44, false}, false}, {{44, false}, {44, true}, true}, {{45, true}, {49, true}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(batteryReportDue(c.last, c.now), c.due) << c.last.ChargePercent << " -> " << c.now.ChargePercent;
}

// Plays a fixed series of readings through a running monitor. After the baseline of 41, 45 is
// reported for its new band. The failed reading clears the baseline, so the next 45 is silent.
// Unplugging at 45 and the drop to 44 are then reported.
TEST(BatteryMonitor, ReportsOnlyNoticeableChanges)
{
    asio::io_context io;
    asio::thread_pool pool(1);
    std::deque<std::optional<Battery>> script = {
        Battery{41, true},  // first reading at Start
        Battery{44, true},  Battery{45, true},  std::nullopt,        Battery{45, true},
        Battery{45, true},  Battery{45, false}, Battery{44, false},  Battery{44, false},
    };
    // The reader runs on the pool thread while check runs on the io thread, so script and done are
    // shared under this mutex.
    std::mutex mu;
    bool done = false;
    auto reader = [&]() -> std::optional<Battery> {
        std::lock_guard l(mu);
        if (script.empty()) {
            done = true;
            // Repeats the last scripted reading, so further polls before Stop cannot add a report.
            return Battery{44, false};
        }
        auto v = script.front();
        script.pop_front();
        return v;
    };
    auto mon = BatteryMonitor::create(io.get_executor(), pool.get_executor(), reader, 5ms);
    std::vector<uint32_t> reports;
    // Packs charge and charger state into one number: 45 while charging is 451, 45 on battery is
    // 450. It relies on the monitor storing the reading before it calls back.
    asio::co_spawn(io, mon->Start([&] { reports.push_back(mon->Last()->ChargePercent * 10 + mon->Last()->IsCharging); }),
                   asio::detached);
    asio::steady_timer poll(io);
    std::function<void()> check = [&] {
        bool d;
        {
            std::lock_guard l(mu);
            d = done;
        }
        if (d) {
            // Ends the monitor's loop, and the timer is not set again. With no work left io.run
            // returns, which it would not do while the monitor keeps sleeping and polling.
            mon->Stop();
            return;
        }
        poll.expires_after(2ms);
        poll.async_wait([&](auto) { check(); });
    };
    check();
    io.run();
    EXPECT_EQ(reports, (std::vector<uint32_t>{451, 450, 440}));
    EXPECT_FALSE(mon->Running());
}

namespace {
// Scripted source in which Error moves on to the next poll and Sizes answers from that same poll.
// This depends on the monitor asking for Error first, once per round. When the script runs out,
// the last poll is repeated.
struct ScriptedStorage : StorageSource {
    struct Poll {
        Result<bool> error;
        Result<std::pair<uint64_t, uint64_t>> sizes;
    };
    std::mutex mu;
    std::deque<Poll> polls;
    int taken = 0;
    Poll current{false, std::make_pair(uint64_t(0), uint64_t(0))};
    Result<bool> Error() override
    {
        std::lock_guard l(mu);
        if (!polls.empty()) {
            current = polls.front();
            polls.pop_front();
        }
        // Counts polls, including those after the script has ended, which is how the test knows
        // that the last row has been handled.
        ++taken;
        return current.error;
    }
    Result<std::pair<uint64_t, uint64_t>> Sizes() override
    {
        std::lock_guard l(mu);
        return current.sizes;
    }
};
} // namespace

// Each row of the table is one poll, and the test compares the polls at which the callback fired
// with the rows marked true. Those are polls 1 to 5 and 7.
TEST(StorageMonitor, ReportsLevelAndErrorChanges)
{
    asio::io_context io;
    asio::thread_pool pool(1);
    auto src = std::make_shared<ScriptedStorage>();
    // The total is fixed at 100, so the free value is also the percentage.
    auto sz = [](uint64_t free) { return Result<std::pair<uint64_t, uint64_t>>(std::make_pair(uint64_t(100), free)); };
    // Each poll with whether it must report.
    std::vector<std::pair<ScriptedStorage::Poll, bool>> table = {
        {{false, sz(51)}, true},                 // first reading counts
        {{false, sz(49)}, true},                 // 50 -> 45
        {{false, sz(97)}, true},
        {{false, sz(96)}, true},
        {{false, sz(93)}, true},                 // 96 -> 90
        {{false, sz(91)}, false},                // still 90
        {{true, sz(91)}, true},                  // error on, same level
        {{fail("no reply"), sz(91)}, false},     // unreadable error counts as unchanged
        {{true, fail("no reply")}, false},       // sizes stay
        {{true, std::make_pair(uint64_t(0), uint64_t(0))}, false},  // a total of 0 is no level
    };
    for (auto& [p, _] : table) src->polls.push_back(p);
    std::vector<bool> leds;
    auto mon = StorageMonitor::create(io.get_executor(), pool.get_executor(), [&](bool on) { leds.push_back(on); }, 2ms);
    // Before Init there is no record at all, as opposed to one with default values.
    EXPECT_FALSE(mon->GetStorageInfo());
    std::vector<int> reported_at;
    // Subscribed before Init so that the report of the first poll is not missed. The count still
    // names the current poll, because the monitor calls back before it sleeps and asks again.
    mon->SubscribeStatus([&] { reported_at.push_back(src->taken); });
    mon->Init(src);
    asio::steady_timer poll(io);
    std::function<void()> check = [&] {
        // An eleventh poll can start only after the tenth has been handled completely. It repeats
        // the tenth row, which changes nothing, so it adds no report.
        if (src->taken > static_cast<int>(table.size())) {
            mon->Stop();
            return;
        }
        poll.expires_after(1ms);
        poll.async_wait([&](auto) { check(); });
    };
    check();
    io.run();
    std::vector<int> expected;
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].second) expected.push_back(static_cast<int>(i) + 1);
    EXPECT_EQ(reported_at, expected);
    // The error state changes once, in row 7. The unreadable error in row 8 must not switch it
    // off, or a second call would follow in row 9.
    EXPECT_EQ(leds, std::vector<bool>{true});
    auto info = mon->GetStorageInfo();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->Error);
    // The zero sizes of the last row are recorded even though they give no level and no report.
    EXPECT_EQ(info->TotalStorage, 0u);
    EXPECT_EQ(info->FreeStorage, 0u);
}

// Gives the sources distinguishable values where the type allows, such as hashes 1 to 5 and states
// 1 and 2, so a source wired to the wrong field shows up. A second report then covers failing and
// absent sources.
TEST(StatusReport, EveryFieldFromItsSource)
{
    using bwcprotocol::Bytes;
    Sources s;
    s.model = "CAM-3";
    s.firmware = [] { return Result<std::string>("4.2.0"); };
    s.policy_hash = [] { return Bytes(std::vector<uint8_t>{1}); };
    s.encryption_key_hash = [] { return Bytes(std::vector<uint8_t>{2}); };
    s.categories_hash = [] { return Bytes(std::vector<uint8_t>{3}); };
    s.features_hash = [] { return Bytes(std::vector<uint8_t>{4}); };
    s.ldx_config_hash = [] { return Bytes(std::vector<uint8_t>{5}); };
    s.recordings = [] { return 1; };
    s.manifests = [] { return 2; };
    s.ready_for_use = [] { return true; };
    s.storage = [] { return std::optional<Storage>(Storage{true, 10, 5}); };
    s.user = [] { return std::optional<bwcprotocol::User>(bwcprotocol::User{"u1", "ext", "H1", std::nullopt, "U"}); };
    s.battery = [] { return std::optional<Battery>(Battery{80, true}); };
    s.now = [] { return int64_t(1700000000); };
    s.timezone = [] { return Result<std::string>("Europe/Oslo"); };
    s.rescue_hash = [] { return std::vector<uint8_t>(20, 7); };
    s.has_ldx_status = [] { return true; };
    s.has_holster_status = [] { return true; };
    s.offload_scu = [] { return std::string("scu-a"); };
    s.configured_offload_scu = [] { return std::string("scu-b"); };
    auto d = statusReporter(s).Build();
    EXPECT_EQ(d.Model, "CAM-3");
    EXPECT_EQ(d.Firmware, "4.2.0");
    EXPECT_EQ(d.PolicyHash, Bytes(std::vector<uint8_t>{1}));
    EXPECT_EQ(d.EncryptionKeyHash, Bytes(std::vector<uint8_t>{2}));
    EXPECT_EQ(d.CategoriesHash, Bytes(std::vector<uint8_t>{3}));
    EXPECT_EQ(d.FeaturesHash, Bytes(std::vector<uint8_t>{4}));
    EXPECT_EQ(d.LDXConfigHash, Bytes(std::vector<uint8_t>{5}));
    EXPECT_EQ(d.HasRecordings, 1);
    EXPECT_EQ(d.HasManifests, 2);
    EXPECT_TRUE(d.IsReadyForUse);
    ASSERT_TRUE(d.Storage);
    EXPECT_EQ(d.Storage->FreeStorage, 5u);
    ASSERT_TRUE(d.User);
    EXPECT_EQ(d.User->HolsterID, "H1");
    ASSERT_TRUE(d.Battery);
    EXPECT_EQ(d.Battery->ChargePercent, 80u);
    EXPECT_EQ(d.TimeUtc, 1700000000);
    EXPECT_EQ(d.TimeZone, "Europe/Oslo");
    EXPECT_EQ(d.RescueHash, Bytes(std::vector<uint8_t>(20, 7)));
    EXPECT_TRUE(d.HasLDXStatus);
    EXPECT_TRUE(d.HasHolsterStatus);
    EXPECT_EQ(d.OffloadSCU, "scu-a");
    EXPECT_EQ(d.ConfiguredOffloadSCU, "scu-b");

    // Failing sources give their "not available" values and the report still goes out.
    Sources f;
    // Four sources are present but fail or return nothing; the others are not set at all. Both
    // kinds must end in an empty field.
    f.model = "CAM-3";
    f.firmware = [] { return Result<std::string>(fail("no obj")); };
    f.timezone = [] { return Result<std::string>(fail("no bus")); };
    f.storage = [] { return std::optional<Storage>(); };
    f.battery = [] { return std::optional<Battery>(); };
    auto e = statusReporter(f).Build();
    EXPECT_EQ(e.Firmware, "");
    EXPECT_EQ(e.TimeZone, "");
    EXPECT_FALSE(e.Storage);
    EXPECT_FALSE(e.Battery);
    EXPECT_FALSE(e.User);
    EXPECT_EQ(e.HasRecordings, 0);
    EXPECT_EQ(e.RescueHash, Bytes(std::vector<uint8_t>{}));  // present but empty
    // With no clock source the system time is used, so only a lower bound can be checked.
    EXPECT_GT(e.TimeUtc, 1600000000);
    // A report with most fields absent must still encode, and decode as the same message type.
    auto frame = bwcprotocol::WsEncodeMsg(e);
    ASSERT_TRUE(frame);
    auto back = bwcprotocol::WsDecodeMsg(*frame);
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::holds_alternative<bwcprotocol::DockedStatus>(*back));
}
