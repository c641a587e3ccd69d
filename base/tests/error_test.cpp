/*
 * Checks how Error builds its message from context and cause, how domain and code survive wrapping
 * and the passage to and from GError, and how the Result helpers treat values and failures. Each
 * test builds its errors locally and shares no state with the others.
 */
#include "base/error.h"

#include <glib.h>
#include <gtest/gtest.h>

using bwc::Error;

TEST(Error, WrapPlacesCauseTextWhereTheContextAsks)
{
    // With "%w" the cause goes exactly there; without it, the cause follows after ": ". An empty
    // context adds no separator, so the cause's text stands alone.
    struct Case {
        const char* context;
        const char* want;
    } cases[] = {
        {"failed to read config: %w", "failed to read config: no such file"},
        {"%w (while docking)", "no such file (while docking)"},
        {"failed to read config", "failed to read config: no such file"},
        {"", "no such file"},
    };
    for (const auto& c : cases) {
        Error e = Error::wrap(Error("no such file"), c.context);
        EXPECT_EQ(e.message(), c.want) << c.context;
        ASSERT_NE(e.cause(), nullptr);
        EXPECT_EQ(e.cause()->message(), "no such file");
    }
}

TEST(Error, DomainAndCodeComeFromTheInnermostCauseThatHasThem)
{
    Error inner("database locked", "sarvik", 2);
    // Neither wrapper has a domain or code, so both are looked up two levels down, while the
    // message grows from the left.
    Error outer = Error::wrapf(Error::wrap(inner, "insert group"), "trigger %s", "on");
    EXPECT_EQ(outer.message(), "trigger on: insert group: database locked");
    EXPECT_EQ(outer.domain(), "sarvik");
    EXPECT_EQ(outer.code(), 2);
    EXPECT_TRUE(outer.is("sarvik", 2));
    EXPECT_FALSE(outer.is("sarvik", 3));
    EXPECT_FALSE(outer.is("other", 2));
}

TEST(Error, RoundTripsThroughGError)
{
    GError* g = g_error_new_literal(g_quark_from_static_string("test-domain"), 7, "boom");
    Error e = Error::from_gerror(g);
    // Freed before the checks, so e must hold copies of the text and not pointers into g.
    g_error_free(g);
    EXPECT_EQ(e.message(), "boom");
    EXPECT_EQ(e.domain(), "test-domain");
    EXPECT_EQ(e.code(), 7);

    GError* back = Error::wrap(e, "while testing").to_gerror();
    EXPECT_STREQ(g_quark_to_string(back->domain), "test-domain");
    EXPECT_EQ(back->code, 7);
    EXPECT_STREQ(back->message, "while testing: boom");
    g_error_free(back);
}

TEST(Error, ResultHelpersKeepValuesAndWrapErrors)
{
    bwc::Result<int> ok = 5;
    EXPECT_EQ(*bwc::wrap(ok, "ctx"), 5);
    bwc::Result<int> bad = bwc::failf("code %d", 9);
    auto wrapped = bwc::wrap(bad, "reading");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().message(), "reading: code 9");
    EXPECT_EQ(bwc::errno_error("open /x", ENOENT).message(), "open /x: No such file or directory");
    EXPECT_EQ(bwc::strprintf("%s-%05d", "a", 42), "a-00042");
}
