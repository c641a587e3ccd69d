// The installed cantrel in the sandbox: the power-good key played by devmock, the battery's
// "online" attribute on umockdev.
#include "testbed.h"

#include <gtest/gtest.h>

namespace {

using namespace power_test;

// Polls for up to 3 s because cantrel writes from its own process. The match is exact, so "0"
// followed by a newline would not pass for "0".
bool online_is(Bed& bed, const std::string& text)
{
    return pump_until([&] { return bed.read_attr("bq24296-battery", "online") == text; }, 3000ms);
}

TEST(CantrelSystem, ShippingModeAtStartWithoutPowerAndAtEveryRemoval)
{
    struct Case {
        bool power_at_start;
        const char* online_after_start;
    };
    for (const Case& c : {Case{false, "0"}, Case{true, "1"}}) {
        SCOPED_TRACE(c.power_at_start);
        Bed bed;
        bed.set_power(c.power_at_start);
        auto p = bed.start({"/usr/bin/cantrel"});
        ASSERT_TRUE(p);
        ASSERT_TRUE(p->wait_for_line("Listen for shipping mode ...", 10000ms)) << p->tail();
        // Leaves time for an unwanted write: with power at start, online_is() would otherwise
        // succeed at once on the untouched "1".
        pump_for(200ms);
        EXPECT_TRUE(online_is(bed, c.online_after_start));
        for (int i = 0; i < 2; ++i) {
            bed.attr("bq24296-battery", "online", "1");
            // Skipped only in the first round with power at start, where power is already on, so
            // that each send_power(false) below is a real change.
            if (!c.power_at_start || i > 0) bed.send_power(true);
            pump_for(300ms);
            EXPECT_EQ(bed.read_attr("bq24296-battery", "online"), "1") << "plugging in writes nothing";
            bed.send_power(false);
            EXPECT_TRUE(online_is(bed, "0")) << "removal " << i;
        }
        EXPECT_FALSE(p->status());
    }
}

TEST(CantrelSystem, AMissingAttributeIsReportedAndAMissingDeviceEndsTheStart)
{
    Bed bed;
    bed.attr("bq24296-battery", "online", std::nullopt);
    auto p = bed.start({"/usr/bin/cantrel"});
    ASSERT_TRUE(p);
    // No key event is sent in this test, so the line shows that the callback has run for the state
    // found at start.
    ASSERT_TRUE(p->wait_for_line("File '/sys/class/power_supply/bq24296-battery/online' does not exit",
                                 10000ms))
        << p->tail();
    EXPECT_FALSE(p->status()) << "keeps running";

    bed.input().fail_open(ENOENT);
    // This start ends in main's branch for a null context, which returns 1.
    auto q = bed.start({"/usr/bin/cantrel"});
    ASSERT_TRUE(q);
    auto st = q->wait(10000ms);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->describe(), "exit status 1");
    EXPECT_TRUE(q->has_line("Failed to initialize trovel"));
}

} // namespace
