/*
 * Exercises the ldx_util functions inside one process: session tokens, the access-level file, JSON
 * error texts, time texts and named timers. The file tests work in a TempDir and compare its
 * complete listing afterwards, so a leftover file fails them as surely as a missing one. Where the
 * clock or the random bytes matter, a copy of the system TokenOps gets a replacement function and
 * is passed in. Most timer tests hand the timer a FakeLoop, whose time moves only through
 * advance_ms, and read its sources to see what is armed; the last one runs a real GLib main loop.
 */
#include "companion/lumbrin/ldx_util.h"
#include "companion/lumbrin/tests/fake_loop.h"

#include "companion/lumbrin/tests/testutil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

namespace {

namespace fs = std::filesystem;
using namespace lumbrin;
using lumbrin::testing::b64;
using lumbrin::testing::ErrorGuard;
// Within this namespace the name hides the POSIX read() that unistd.h declares, so the calls below
// take a path and return the file's text.
const auto read = lumbrin::testing::read_file;
using lumbrin::testing::FakeLoop;

struct TempDir {
    fs::path path;
    TempDir()
    {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/lumbrin-util-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    // Returns bare names, hidden files and subdirectories included. A set makes comparisons
    // independent of the order in which the directory is read.
    std::set<std::string> names() const
    {
        std::set<std::string> out;
        for (auto& e : fs::directory_iterator(path)) out.insert(e.path().filename());
        return out;
    }
};



TEST(SessionToken, FileHoldsCreationUserAndLifetimeWithMode0660)
{
    TempDir dir;
    // A usual mask of 022 would turn a file created with 0660 into 0640. Clearing it lets the mode
    // check below see the bits that were asked for.
    const mode_t old = umask(0);
    TokenOps ops = system_token_ops();
    // A fixed clock makes the file's text a constant that can be compared in full.
    ops.now = [] { return int64_t(1798365600); };
    std::set<std::string> tokens;
    for (int i = 0; i < 20; ++i) {
        std::string path;
        ErrorGuard err;
        ASSERT_TRUE(ldx_util_generate_session_token(dir.path.c_str(), "user-7", &path, err.out(), ops)) << err.text();
        const std::string name = fs::path(path).filename();
        EXPECT_EQ(fs::path(path).parent_path(), dir.path);
        // Fourteen hexadecimal digits correspond to seven random bytes at two digits each.
        EXPECT_TRUE(std::regex_match(name, std::regex("[0-9A-F]{14}"))) << name;
        EXPECT_EQ(read(path), "1798365600:user-7:3600\n");
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        tokens.insert(name);
    }
    umask(old);
    // The set drops duplicates, so a size of 20 proves that the names all differ. The listing
    // check after it shows that nothing besides the tokens was left in the directory.
    EXPECT_EQ(tokens.size(), 20u);
    EXPECT_EQ(dir.names(), tokens);
}

TEST(SessionToken, FailuresLeaveNoFile)
{
    TempDir dir;
    // Every draw gives the same bytes, and a file of that name exists already.
    int draws = 0;
    TokenOps same = system_token_ops();
    // With each byte set to 0xab, the name comes out as ABABABABABABAB, which collides with the
    // file created below on every attempt. The counter shows later how many attempts were made.
    same.random = [&draws](std::span<uint8_t> b) {
        ++draws;
        for (auto& x : b) x = 0xab;
        return true;
    };
    std::ofstream(dir.path / "ABABABABABABAB") << "taken";
    TokenOps broken = system_token_ops();
    // Sets errno as a failing system call would, because the expected message ends with the text
    // for that error.
    broken.random = [](std::span<uint8_t>) { errno = ENOSYS; return false; };

    // The rows cover a failure in drawing or creating the name and user ids that are refused. The
    // colon separates the fields of a token file and the line feed ends its line, so neither can
    // be part of a user id. The NUL row gives its length explicitly, since building the string
    // from the literal alone would stop after the first letter.
    struct Case {
        const char* what;
        std::string dir;
        std::string user;
        const TokenOps* ops;
        std::string message;
    } cases[] = {
        {"five collisions", dir.path, "u", &same, "could not generate a unique token"},
        {"no random bytes", dir.path, "u", &broken, "could not generate token: Function not implemented"},
        {"missing directory", dir.path / "nope", "u", &system_token_ops(), "could not generate token: No such file or directory"},
        {"colon in user id", dir.path, "a:b", &system_token_ops(), "user id cannot be carried"},
        {"line feed", dir.path, "a\nb", &system_token_ops(), "user id cannot be carried"},
        {"carriage return", dir.path, "a\r", &system_token_ops(), "user id cannot be carried"},
        {"NUL", dir.path, std::string("a\0b", 3), &system_token_ops(), "user id cannot be carried"},
        {"empty", dir.path, "", &system_token_ops(), "user id cannot be carried"},
        {"64 bytes", dir.path, std::string(64, 'u'), &system_token_ops(), "user id cannot be carried"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        draws = 0;
        std::string path = "untouched";
        ErrorGuard err;
        EXPECT_FALSE(ldx_util_generate_session_token(c.dir.c_str(), c.user, &path, err.out(), *c.ops));
        ASSERT_NE(err.e, nullptr);
        EXPECT_TRUE(g_error_matches(err.e, ldx_util_quark(), 6)) << err.text();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test and further text may follow the expected message.
        EXPECT_EQ(err.text().rfind(c.message, 0), 0u) << err.text();
        EXPECT_EQ(path, "untouched");
        // Besides the file placed there beforehand, a failed call leaves nothing in the directory,
        // and the caller's path keeps its old value.
        EXPECT_EQ(dir.names(), std::set<std::string>{"ABABABABABABAB"});
    }
    draws = 0;
    ErrorGuard err;
    // Passing null for the path is allowed when the caller does not want it. The call gives up
    // after five draws and leaves the existing file's content alone.
    ldx_util_generate_session_token(dir.path.c_str(), "u", nullptr, err.out(), same);
    EXPECT_EQ(draws, 5);
    EXPECT_EQ(read(dir.path / "ABABABABABABAB"), "taken");

    // The longest user id the audit mailbox carries is accepted.
    EXPECT_TRUE(ldx_util_generate_session_token(dir.path.c_str(), std::string(63, 'u'), nullptr, err.out()));
}

TEST(SessionToken, ClearRemovesOnlyTokenNames)
{
    TempDir dir;
    // The first three names have 14 hexadecimal digits, in upper, lower and mixed case, and are
    // removed. The others stay: one is a digit short, one a digit long, one ends in G, and
    // .hidden0123456 has the right length but other characters.
    for (const char* name : {"0123456789ABCD", "abcdef01234567", "AbCdEf01234567", "0123456789ABC", "0123456789ABCDE",
                             "0123456789ABCG", "README", ".hidden0123456"})
        std::ofstream(dir.path / name) << "x";
    // A directory whose name looks like a token cannot be removed like a file, which provokes one
    // failure.
    fs::create_directory(dir.path / "FFFFFFFFFFFFFF");
    ErrorGuard err;
    EXPECT_FALSE(ldx_util_clear_session_tokens(dir.path.c_str(), err.out()));
    EXPECT_TRUE(g_error_matches(err.e, ldx_util_quark(), 6));
    EXPECT_EQ(err.text(), "failed to remove 1 tokens");
    // One failed removal does not stop the sweep: the three real token files are gone even though
    // the call returned false.
    EXPECT_EQ(dir.names(), (std::set<std::string>{"0123456789ABC", "0123456789ABCDE", "0123456789ABCG", "README",
                                                  ".hidden0123456", "FFFFFFFFFFFFFF"}));

    fs::remove(dir.path / "FFFFFFFFFFFFFF");
    EXPECT_TRUE(ldx_util_clear_session_tokens(dir.path.c_str(), err.out())) << err.text();
    EXPECT_EQ(dir.names().size(), 5u);

    // A missing directory is an error, unlike a directory that holds no tokens.
    EXPECT_FALSE(ldx_util_clear_session_tokens((dir.path / "gone").c_str(), err.out()));
    EXPECT_EQ(err.text(), "open session dir: No such file or directory");
}

TEST(AccessLevel, DefineFilePerLevel)
{
    TempDir dir;
    const std::string path = dir.path / "ldx_access.def";
    struct Case {
        uint32_t level;
        const char* name;
        const char* text;
    } cases[] = {
        {0, "none/no access", "# LDX Media access levels\n"},
        {1, "live view only", "# LDX Media access levels\nDefine APACHE_LDX_MEDIA_ACCESS_LIVE\n"},
        {2, "live + recorded content",
         "# LDX Media access levels\nDefine APACHE_LDX_MEDIA_ACCESS_LIVE\nDefine APACHE_LDX_MEDIA_ACCESS_PLAYBACK\n"},
    };
    // All levels are written to the same path in turn, so each exact comparison also shows that
    // the file is replaced and not appended to.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        ErrorGuard err;
        EXPECT_STREQ(ldx_util_access_level_name(c.level), c.name);
        ASSERT_TRUE(ldx_util_write_access_level_file(c.level, err.out(), path.c_str())) << err.text();
        EXPECT_EQ(read(path), c.text);
    }
    ErrorGuard err;
    EXPECT_STREQ(ldx_util_access_level_name(3), "invalid/undefined");
    EXPECT_FALSE(ldx_util_write_access_level_file(3, err.out(), path.c_str()));
    // The refused level 3 leaves the text of level 2 in place, and the listing shows no temporary
    // file beside it.
    EXPECT_EQ(read(path), cases[2].text);
    EXPECT_EQ(dir.names(), std::set<std::string>{"ldx_access.def"});
}

TEST(JsonError, MessageForms)
{
    // Three error positions are prepared: line and column, line without column, and no position at
    // all, marked by line -1. The message drops whatever part of the position is absent.
    json_error_t positioned{};
    positioned.line = 3;
    positioned.column = 7;
    snprintf(positioned.text, sizeof positioned.text, "%s", "unexpected token");
    json_error_t line_only = positioned;
    line_only.column = 0;
    json_error_t unplaced{};
    unplaced.line = -1;
    snprintf(unplaced.text, sizeof unplaced.text, "%s", "Object item not present: ID");
    struct Case {
        const json_error_t* e;
        const char* fmt;
        const char* message;
    } cases[] = {
        {&positioned, "unable to parse config file '%s'", "unable to parse config file 'x' (JSON error: L3:7  - unexpected token)"},
        {&line_only, "unable to parse config file '%s'", "unable to parse config file 'x' (JSON error: L3 - unexpected token)"},
        {&unplaced, nullptr, "JSON error: Object item not present: ID"},
        {&unplaced, "parse WiFi AP", "parse WiFi AP (JSON error: Object item not present: ID)"},
    };
    // Without a format the JSON part stands alone and loses its parentheses. The argument "x" is
    // passed each time; a format without %s simply ignores it.
    for (const Case& c : cases) {
        ErrorGuard err;
        ldx_util_json_error_to_gerror(err.out(), g_quark_from_static_string("ldx_cfg"), 2, c.e, c.fmt, "x");
        EXPECT_EQ(err.text(), c.message);
        EXPECT_TRUE(g_error_matches(err.e, g_quark_from_static_string("ldx_cfg"), 2));
    }
}

TEST(Texts, Durations)
{
    // Output starts at the largest unit that is not zero and then keeps every smaller one, even at
    // zero: 3725 is 3600 + 2 * 60 + 5, and 86401 still shows its hours and minutes. From a minute
    // upwards seconds are always shown. Only the value 1 takes the singular, so zero reads as "00
    // secs". The sign is dropped, so -61 reads like 61.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "00 secs"},
        {1, "01 sec"},
        {59, "59 secs"},
        {60, "01 min and 00 secs"},
        {300, "05 mins and 00 secs"},
        {3725, "01 hour, 02 mins and 05 secs"},
        {86401, "01 day, 00 hours, 00 mins and 01 sec"},
        {2 * 86400 + 3600 + 60 + 2, "02 days, 01 hour, 01 min and 02 secs"},
        {-61, "01 min and 01 sec"},
    };
    for (auto& [s, text] : cases) EXPECT_EQ(ldx_util_duration_str(s), text) << s;
    EXPECT_EQ(ldx_util_date_str(std::nullopt), "<invalid>");
    // The argument is in microseconds, so this lies more than 140,000 years ahead.
    EXPECT_EQ(ldx_util_date_str(int64_t(1) << 62), "<invalid>");
    // The expected text is local time, so the zone is fixed first, and tzset makes the C library
    // take up the change.
    setenv("TZ", "UTC", 1);
    tzset();
    // The extra 999999 microseconds are cut off, not rounded up to the next second.
    EXPECT_EQ(ldx_util_date_str(int64_t(1798365600) * 1000000 + 999999), "2026-12-27 10:00:00");
}

// ---- named timer --------------------------------------------------------------------------

struct Calls {
    // Passed to count_cb as user data: n counts the firings, result is what the callback returns,
    // and inside, when set, runs within the callback so that a test can act on the timer while it
    // is firing.
    int n = 0;
    gboolean result = TRUE;
    std::function<void(ldx_util_timer*)> inside;
};
// The timer already reads as expired while its callback runs; re-arming a repeating timer comes
// after the callback has returned.
gboolean count_cb(ldx_util_timer* t, const char* name, gpointer ud)
{
    auto* c = static_cast<Calls*>(ud);
    EXPECT_STREQ(name, t->name);
    EXPECT_EQ(ldx_util_timer_get_status(t, nullptr), LDX_TIMER_EXPIRED);
    ++c->n;
    if (c->inside) c->inside(t);
    return c->result;
}

TEST(NamedTimer, ArmingKindFollowsTheInterval)
{
    // Whole seconds from 2000 ms up are armed as a timer in seconds, so 2000 becomes 2. Anything
    // else stays in milliseconds, including 1000 and 2001.
    struct Case {
        uint32_t ms;
        bool seconds;
        guint amount;
    } cases[] = {
        {500, false, 500}, {999, false, 999}, {1000, false, 1000}, {1500, false, 1500},
        {2000, true, 2}, {2001, false, 2001}, {300000, true, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        FakeLoop loop;
        // Creating the timer in the running state arms it at once, without a call to start.
        ldx_util_timer* t = ldx_util_timer_new("t", LDX_TIMER_RUNNING, c.ms, false, nullptr, nullptr, loop);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(loop.sources.size(), 1u);
        EXPECT_EQ(loop.sources.begin()->second.seconds, c.seconds);
        EXPECT_EQ(loop.sources.begin()->second.amount, c.amount);
        ldx_util_timer_destroy(t);
        EXPECT_TRUE(loop.sources.empty());
    }
}

TEST(NamedTimer, RefusedArguments)
{
    FakeLoop loop;
    // Each of the four calls breaks one rule: a missing name, state 0, state 5, and an interval
    // below 500 ms.
    EXPECT_EQ(ldx_util_timer_new(nullptr, 1, 1000, false, nullptr, nullptr, loop), nullptr);
    EXPECT_EQ(ldx_util_timer_new("t", 0, 1000, false, nullptr, nullptr, loop), nullptr);
    EXPECT_EQ(ldx_util_timer_new("t", 5, 1000, false, nullptr, nullptr, loop), nullptr);
    EXPECT_EQ(ldx_util_timer_new("t", 1, 499, false, nullptr, nullptr, loop), nullptr);
    ldx_util_timer* t = ldx_util_timer_new("t", LDX_TIMER_READY, 500, false, nullptr, nullptr, loop);
    ASSERT_NE(t, nullptr);
    // A timer created as ready has nothing in the loop until it is started.
    EXPECT_TRUE(loop.sources.empty());
    EXPECT_FALSE(ldx_util_timer_set_interval(t, 499));
    EXPECT_EQ(t->interval_ms, 500u);
    EXPECT_TRUE(ldx_util_timer_set_interval(t, 4000));
    EXPECT_TRUE(loop.sources.empty()) << "a new interval takes effect at the next arming only";
    ldx_util_timer_start(t);
    // The new 4000 ms interval is a whole number of seconds, so it is armed as 4.
    EXPECT_EQ(loop.sources.begin()->second.amount, 4u);
    ldx_util_timer_destroy(t);

    // Starting from 99 shows that the remaining time is set to zero even when there is no timer.
    uint32_t left = 99;
    EXPECT_EQ(ldx_util_timer_get_status(nullptr, &left), LDX_TIMER_NO_TIMER);
    EXPECT_EQ(left, 0u);
    const std::pair<uint32_t, const char*> names[] = {{0, "none/uninitialised"}, {1, "ready"}, {2, "running"},
                                                      {3, "expired"}, {4, "disabled"}, {5, "<invalid>"}};
    for (auto& [s, n] : names) EXPECT_STREQ(ldx_util_timer_state_name(s), n);
}

TEST(NamedTimer, StatesAndRemainingTime)
{
    // Each row: the timer's repeat flag and callback result, then what the loop holds after it fired.
    struct Case {
        const char* what;
        bool repeat;
        bool with_callback;
        gboolean result;
        uint32_t state_after;
        bool armed_after;
    } cases[] = {
        {"one-shot, true", false, true, TRUE, LDX_TIMER_EXPIRED, false},
        {"one-shot, false", false, true, FALSE, LDX_TIMER_EXPIRED, false},
        {"repeating, true", true, true, TRUE, LDX_TIMER_RUNNING, true},
        {"repeating, false", true, true, FALSE, LDX_TIMER_EXPIRED, false},
        {"repeating, no callback", true, false, TRUE, LDX_TIMER_RUNNING, true},
        {"one-shot, no callback", false, false, TRUE, LDX_TIMER_EXPIRED, false},
    };
    // With a 3000 ms interval, 1200 ms leaves 1800, and the next 1800 ms fires the timer. A
    // repeating timer starts again with the full 3000 unless its callback returned FALSE; a
    // one-shot timer stays expired whatever the callback returns.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeLoop loop;
        Calls calls{.result = c.result};
        ldx_util_timer* t = ldx_util_timer_new("wifi inactivity", LDX_TIMER_READY, 3000, c.repeat,
                                               c.with_callback ? count_cb : nullptr, &calls, loop);
        uint32_t left = 1;
        EXPECT_EQ(ldx_util_timer_get_status(t, &left), LDX_TIMER_READY);
        EXPECT_EQ(left, 0u);
        ldx_util_timer_start(t);
        loop.advance_ms(1200);
        EXPECT_EQ(ldx_util_timer_get_status(t, &left), LDX_TIMER_RUNNING);
        EXPECT_EQ(left, 1800u);
        loop.advance_ms(1800);
        EXPECT_EQ(calls.n, c.with_callback ? 1 : 0);
        EXPECT_EQ(ldx_util_timer_get_status(t, &left), c.state_after);
        EXPECT_EQ(left, c.state_after == LDX_TIMER_RUNNING ? 3000u : 0u);
        EXPECT_EQ(!loop.sources.empty(), c.armed_after);
        // The source id is zero exactly when nothing is armed.
        EXPECT_EQ(t->source != 0, c.armed_after);
        ldx_util_timer_destroy(t);
        EXPECT_TRUE(loop.sources.empty());
    }
}

TEST(NamedTimer, RestartDisableAndCallbackThatRestarts)
{
    FakeLoop loop;
    Calls calls;
    ldx_util_timer* t = ldx_util_timer_new("t", LDX_TIMER_RUNNING, 1000, false, count_cb, &calls, loop);
    loop.advance_ms(900);
    // The first expiry was due at 1000 ms. Restarting at 900 moves it to 1900 and replaces the old
    // source, so at 1800 nothing has fired and 100 ms remain.
    ldx_util_timer_start(t);  // a restart pushes the expiry on
    EXPECT_EQ(loop.sources.size(), 1u);
    loop.advance_ms(900);
    EXPECT_EQ(calls.n, 0);
    uint32_t left = 0;
    EXPECT_EQ(ldx_util_timer_get_status(t, &left), LDX_TIMER_RUNNING);
    EXPECT_EQ(left, 100u);

    // A callback that restarts its own one-shot timer leaves it armed once.
    calls.inside = [](ldx_util_timer* self) { ldx_util_timer_start(self); };
    // Reaches 1900 ms, where the callback starts the timer again. Handling after the callback must
    // not overwrite the new source id or the running state, which the checks below confirm.
    loop.advance_ms(100);
    EXPECT_EQ(calls.n, 1);
    EXPECT_EQ(ldx_util_timer_get_status(t, nullptr), LDX_TIMER_RUNNING);
    EXPECT_EQ(loop.sources.size(), 1u);
    EXPECT_EQ(loop.sources.count(t->source), 1u);

    calls.inside = nullptr;
    ldx_util_timer_disable(t);
    EXPECT_EQ(ldx_util_timer_get_status(t, &left), LDX_TIMER_DISABLED);
    EXPECT_TRUE(loop.sources.empty());
    // Far beyond the 1000 ms interval, the disabled timer still does not fire.
    loop.advance_ms(5000);
    EXPECT_EQ(calls.n, 1);
    ldx_util_timer_destroy(t);
}

TEST(NamedTimer, RealMainLoopFiresOnce)
{
    GMainLoop* ml = g_main_loop_new(nullptr, FALSE);
    struct Ctx {
        GMainLoop* ml;
        int n = 0;
    } ctx{ml};
    // No loop is passed, so the timer uses the real one. It holds a pointer to ctx on this stack
    // frame and is therefore destroyed before the function returns.
    ldx_util_timer* t = ldx_util_timer_new(
        "short", LDX_TIMER_RUNNING, 500, false,
        [](ldx_util_timer*, const char*, gpointer ud) -> gboolean {
            ++static_cast<Ctx*>(ud)->n;
            return TRUE;
        },
        &ctx);
    // Stopping at 1200 ms leaves room for a second firing at about 1000 ms. A count of 1 thus
    // shows that a one-shot timer does not repeat, although its callback returns TRUE. Returning
    // FALSE here lets GLib remove this source by itself.
    guint stop = g_timeout_add(1200, [](gpointer ud) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(ud)); return FALSE; }, ml);
    g_main_loop_run(ml);
    EXPECT_EQ(ctx.n, 1);
    EXPECT_EQ(ldx_util_timer_get_status(t, nullptr), LDX_TIMER_EXPIRED);
    EXPECT_EQ(t->source, 0u);
    (void)stop;
    ldx_util_timer_destroy(t);
    g_main_loop_unref(ml);
}

} // namespace
