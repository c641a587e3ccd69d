/*
 * Checks format_utc at fixed instants: the epoch, a leap day, a second before 1970, and the end of
 * 2099, which does not fit in 32 signed bits.
 */
#include "docked/timesync/timesync.h"

#include <gtest/gtest.h>

TEST(TimeFormat, UtcTextOfSecondsSince1970)
{
    struct Case {
        int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {59, "1970-01-01T00:00:59Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {1700000000, "2023-11-14T22:13:20Z"},
        {4102444799, "2099-12-31T23:59:59Z"},
        {-1, "1969-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(bwc::timeservice::format_utc(c.seconds), c.text) << c.seconds;
}
