// The statistics line: times with and without a fraction, the parser's refusals, and the
// accounting of falls and rises.
#include "stats.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

using namespace bwc::ostrela;

// Covers formatting and a round trip through the parser. The microseconds are padded to six
// digits, so 5 becomes ".000005".
TEST(OstrelaStats, TimesAndLine)
{
    EXPECT_EQ(format_time(1700000000), "2023-11-14T22:13:20Z");
    EXPECT_EQ(format_time(1700000000, 5), "2023-11-14T22:13:20.000005Z");
    // The last_written of 0 must not appear in the line: format_line() takes the second field from
    // its time argument, here 100.25 seconds after the first.
    Entry e{1700000000, 0, 91, 9};
    EXPECT_EQ(format_line(e, 1700000100LL * 1000000 + 250000),
              "2023-11-14T22:13:20Z\t2023-11-14T22:15:00.250000Z\t91\t9\n");
    auto back = parse_line(format_line(e, 1700000100LL * 1000000 + 250000));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->first_seen, 1700000000);
    // The quarter second written to the line is lost on reading, as an Entry holds whole seconds.
    EXPECT_EQ(back->last_written, 1700000100);
    EXPECT_EQ(back->recorded, 91u);
    EXPECT_EQ(back->discharge, 9u);
}

TEST(OstrelaStats, ParserRefusals)
{
    const std::string t = "2023-11-14T22:13:20Z";
    struct Case {
        std::string text;
        const char* error; // prefix; null: accepted
    };
    // The accepted cases cover trailing white space, a missing newline and the largest 32-bit
    // count. An empty field is refused as a number, not as a wrong field count. 4294967296 parses
    // but fails the 32-bit check, while 18446744073709551616 does not even fit 64 bits.
    const Case cases[] = {
        {t + "\t" + t + "\t50\t3 \n", nullptr},
        {t + "\t" + t + "\t4294967295\t0", nullptr},
        {t + "\t" + t + "\t50", "Malformed line, wrong number of fields: "},
        {t + "\t" + t + "\t50\t3\t1", "Malformed line, wrong number of fields: "},
        {t + "\t" + t + "\t12a\t3", "Failed to parse capacity string: Failed to parse guint64 from string (12a)!"},
        {t + "\t" + t + "\t-1\t3", "Failed to parse capacity string: "},
        {t + "\t" + t + "\t\t3", "Failed to parse capacity string: "},
        {t + "\t" + t + "\t50\t4294967296", "Failed to parse discharge cycle string: Value (4294967296) is out of range!"},
        {t + "\t" + t + "\t50\t18446744073709551616", "Failed to parse discharge cycle string: "},
        {"2023-13-14T22:13:20Z\t" + t + "\t50\t3", "Failed to parse first seen string "},
        {t + "\tyesterday\t50\t3", "Failed to parse last written string: yesterday"},
    };
    for (const auto& c : cases) {
        auto r = parse_line(c.text);
        if (!c.error) {
            EXPECT_TRUE(r) << c.text << ": " << r.error().message();
            continue;
        }
        ASSERT_FALSE(r) << c.text;
        // rfind() with position 0 matches only at the start, so this is a prefix test.
        EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    }
}

TEST(OstrelaStats, FallsAreCountedRisesOnlyRaiseTheRecord)
{
    struct Step {
        uint32_t c;
        bool write;
        uint32_t recorded, discharge;
    };
    // One entry runs through all steps, so their order matters. After the rise to 60, 52 waits
    // because 52 + 8 is not below 60, and 51 adds 9 to 50. Below 8 each point counts at once: 7
    // adds the 3 points since 10, and 6 adds 1. A repeated 6 is no fall.
    const Step steps[] = {
        {100, false, 100, 0}, {92, false, 100, 0}, {91, true, 91, 9}, {83, false, 91, 9},
        {82, true, 82, 18},   {50, true, 50, 50},  {60, false, 60, 50}, {52, false, 60, 50},
        {51, true, 51, 59},   {10, true, 10, 100}, {9, false, 10, 100}, {8, false, 10, 100},
        {7, true, 7, 103},    {6, true, 6, 104},   {6, false, 6, 104},
    };
    Entry e;
    for (const auto& s : steps) {
        EXPECT_EQ(account(e, s.c), s.write) << s.c;
        EXPECT_EQ(e.recorded, s.recorded) << s.c;
        EXPECT_EQ(e.discharge, s.discharge) << s.c;
    }
    // A fall of 50 with room for only 5 more must stop at the maximum; wrapping would leave 44.
    Entry full{0, 0, 100, UINT_MAX - 5};
    EXPECT_TRUE(account(full, 50));
    EXPECT_EQ(full.discharge, UINT_MAX) << "the counter stops at its maximum";
}

} // namespace
