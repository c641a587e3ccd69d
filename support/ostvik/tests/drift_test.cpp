/*
 * Checks parse_drift and frequency_offset on fixed inputs, with no file or clock involved: an
 * accepted text must give its number, a refused one its exact error text.
 */
#include "drift.h"

#include <gtest/gtest.h>

using bwc::ostvik::frequency_offset;
using bwc::ostvik::parse_drift;

TEST(Drift, Parsing)
{
    struct Case {
        std::string text;
        bool ok;
        double ppm;
        const char* error;
    };
    // The embedded NUL stops the parser after 4 of the 6 bytes, so the length check refuses that
    // text. 1e999 already overflows in the parser, while 1e30 parses and then fails the ppm limit.
    const Case cases[] = {
        {"12.500\n", true, 12.5, nullptr},
        {"-3.25\n", true, -3.25, nullptr},
        {"500\n", true, 500, nullptr},
        {"-500.000\n", true, -500, nullptr},
        {"12.5", false, 0, "short read"},
        {"12.5\nx", false, 0, "short read"},
        {"12.5x", false, 0, "short read"},
        {"12.5\r\n", false, 0, "short read"},
        {std::string("12.5\0\n", 6), false, 0, "short read"},
        {"", false, 0, "short read"},
        {"\n", false, 0, "short read"},
        {"nan\n", false, 0, "Numerical result out of range"},
        {"inf\n", false, 0, "Numerical result out of range"},
        {"1e30\n", false, 0, "Numerical result out of range"},
        {"500.001\n", false, 0, "Numerical result out of range"},
        {"1e999\n", false, 0, "Numerical result out of range"},
    };
    for (const auto& c : cases) {
        auto r = parse_drift(c.text);
        // An ASSERT, because the branches below read the value or the error that c.ok promises.
        ASSERT_EQ(r.has_value(), c.ok) << "\"" << c.text << "\"";
        if (c.ok)
            EXPECT_DOUBLE_EQ(*r, c.ppm) << c.text;
        else
            EXPECT_EQ(r.error(), c.error) << "\"" << c.text << "\"";
    }
}

TEST(Drift, FrequencyOffsetIsTruncated)
{
    EXPECT_EQ(frequency_offset(12.5), 819200);
    EXPECT_EQ(frequency_offset(500), 32768000);
    EXPECT_EQ(frequency_offset(-500), -32768000);
    EXPECT_EQ(frequency_offset(0.00001), 0);   // 0.65536 truncated
    // Rounding down would give -2 here.
    EXPECT_EQ(frequency_offset(-0.00002), -1); // -1.31072 truncated towards zero
}
