// The session token line: which creation times and validities make a live token.
#include "tresk_session.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A fixed "now" keeps the results independent of the clock.
constexpr long long kNow = 1'800'000'000;

// Covers the limits of the age check, the number formats strtod accepts or rejects, and the
// overflow of now - created.
TEST(TreskSession, LiveOnlyWithinAFiniteValidity)
{
    struct Case {
        const char* what;
        std::string line;
        bool live;
    };
    const std::string at = std::to_string(kNow - 100);  // created 100 s ago
    // With an age of 100 the test is age > validity, so 100 and 100.5 pass while 99.9 fails. In
    // the last two rows the age is about 9.2e18 s: more than 3600, yet less than 1e300.
    const Case cases[] = {
        {"validity left", at + ":alice:3600", true},
        {"age equals the validity", at + ":alice:100", true},
        {"one second over", at + ":alice:99", false},
        {"fraction still covers the age", at + ":alice:100.5", true},
        {"fraction just short", at + ":alice:99.9", false},
        {"exponent", at + ":alice:1e3", true},
        {"zero validity, created now", std::to_string(kNow) + ":alice:0", true},
        {"negative validity", std::to_string(kNow) + ":alice:-1", false},
        {"nan", at + ":alice:nan", false},
        {"NAN with payload", at + ":alice:NAN(1)", false},
        {"inf", at + ":alice:inf", false},
        {"infinity", at + ":alice:Infinity", false},
        {"-inf", at + ":alice:-inf", false},
        {"beyond the range of a double", at + ":alice:1e400", false},
        {"empty validity", at + ":alice:", false},
        {"trailing text", at + ":alice:3600s", false},
        {"two fields", at + ":alice", false},
        {"created in the future", std::to_string(kNow + 1) + ":alice:3600", false},
        {"creation time not a number", "yesterday:alice:3600", false},
        // now - created does not fit a long long: still measured, not wrapped round to "future".
        {"created at the earliest time, ordinary validity", "-9223372036854775808:alice:3600", false},
        {"created at the earliest time, validity beyond it", "-9223372036854775808:alice:1e300", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The function overwrites the ":" separators with NULs, so it gets a copy of the const
        // row. `user` points into this copy, which must outlive the check below.
        std::string line = c.line;
        const char* user = nullptr;
        EXPECT_EQ(tresk_session_live(line.data(), kNow, &user), c.live ? 1 : 0);
        // `user` is set only for a live token; otherwise it is still nullptr.
        if (c.live) {
            EXPECT_STREQ(user, "alice");
        }
    }
}

} // namespace
