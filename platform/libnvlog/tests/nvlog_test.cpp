#include "nvlog.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Runs `fn` with standard output redirected into a pipe and returns what it printed.
template <class F>
std::string captured(F fn)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    fn();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fds[0]);
    return out;
}

TEST(NvLog, StdoutLinesCarryThePriority)
{
    nv_log_stdout();
    std::string out = captured([] {
        g_warning("low battery %d%%", 9);
        g_message("started");
        g_log("gps", G_LOG_LEVEL_MESSAGE, "fix");
        g_debug("hidden by default");
        nv_log(LOG_ERR, "failed: %s", "no card");
    });
    EXPECT_EQ(out, "<4>low battery 9%\n<5>started\n<5>gps: fix\n<3>failed: no card\n");

    g_log_set_debug_enabled(TRUE);
    out = captured([] { g_debug("now shown"); });
    g_log_set_debug_enabled(FALSE);
    EXPECT_EQ(out, "<7>now shown\n");
}

TEST(NvLog, SyslogTakesTheLinesOffStandardOutput)
{
    // Both calls may be made in any order and again; syslog lines never reach standard output.
    nv_log_syslog();
    std::string out = captured([] {
        g_message("to syslog");
        nv_log(LOG_INFO, "also to syslog");
    });
    EXPECT_EQ(out, "");
    nv_log_stdout();
    EXPECT_EQ(captured([] { g_message("back"); }), "<5>back\n");
}

} // namespace
