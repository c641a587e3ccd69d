/*
 * Tests the start-up of a daemon by running nvsd_daemon() in forked children, so the test process
 * itself is never detached or given another umask. Each case judges the result from the child's
 * exit status, and where a pid file is expected also from its text. The fixture points the run
 * directory at a fresh temporary one before the fork, so children and parent agree on where the
 * pid file lies.
 */
#include "nv_daemon.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class NvDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(g_mkdtemp(dir_));
        nvsd_set_run_dir(dir_);
    }
    void TearDown() override
    {
        char* path = nvsd_pid_file_path("nvtest");
        g_unlink(path);
        free(path);
        // g_rmdir() removes only empty directories, so the pid file goes first, then its
        // directory, then the temporary root.
        g_rmdir((std::string(dir_) + "/nvtest").c_str());
        g_rmdir(dir_);
        nvsd_set_run_dir(nullptr);
    }
    // Runs `body` in a child process and returns its exit status.
    template <class F>
    int in_child(F body)
    {
        pid_t pid = fork();
        // _exit() skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or print twice.
        if (pid == 0) _exit(body());
        int status = 0;
        waitpid(pid, &status, 0);
        // Death by a signal maps to 128 plus its number, for example 143 for SIGTERM, apart from
        // the small codes the bodies return.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string pid_file_text()
    {
        char* path = nvsd_pid_file_path("nvtest");
        gchar* text = nullptr;
        g_file_get_contents(path, &text, nullptr, nullptr);
        free(path);
        std::string s = text ? text : "";
        g_free(text);
        return s;
    }
    char dir_[32] = "/tmp/nvdaemon-XXXXXX";
};

TEST_F(NvDaemon, BackgroundDaemonReleasesTheForegroundWithItsPidFileAndHoldsTheLock)
{
    int rc = in_child([] {
        const mode_t mask = 022;
        if (nvsd_daemon("nvtest", &mask, nullptr, nullptr, 0, nullptr) != 0) return 3;
        if (nvsd_create_pid_file() != 0) return 4;
        // Keeps the background process, and with it the lock, alive until the test sends SIGTERM.
        pause();
        return 0;
    });
    EXPECT_EQ(rc, 0);  // the foreground process left once the pid file was there
    std::string text = pid_file_text();
    pid_t daemon = static_cast<pid_t>(atol(text.c_str()));
    ASSERT_GT(daemon, 1) << text;
    EXPECT_EQ(kill(daemon, 0), 0);

    // A second instance finds the pid file locked.
    EXPECT_EQ(in_child([] {
        if (nvsd_daemon("nvtest", nullptr, nullptr, nullptr, NVSD_FLAG_NO_FORK, nullptr) != 0)
            return 3;
        return nvsd_create_pid_file() == 0 ? 0 : 5;
    }), 5);

    kill(daemon, SIGTERM);
    // Waits at most 200 times 10 ms, two seconds, for the daemon to go before TearDown() removes
    // its files.
    for (int i = 0; i < 200 && kill(daemon, 0) == 0; ++i) g_usleep(10000);
}

TEST_F(NvDaemon, ForegroundLeftWithStatusOneWhenTheDaemonDiesEarly)
{
    EXPECT_EQ(in_child([] {
        if (nvsd_daemon("nvtest", nullptr, nullptr, nullptr, 0, nullptr) != 0) return 3;
        _exit(9);  // dies before writing its pid file
    }), 1);
}

TEST_F(NvDaemon, ForegroundModeSetsTheMaskAndReportsAnUnknownUser)
{
    EXPECT_EQ(in_child([] {
        const mode_t mask = 027;
        char* err = nullptr;
        int rc = nvsd_daemon("nvtest", &mask, "no-such-user-here", "no-such-group-here",
                             NVSD_FLAG_NO_FORK | NVSD_FLAG_SWITCH_USER, &err);
        // umask() tells the old mask only by setting a new one; the change stays in this child.
        // Finding 027 here shows that the mask was applied although the call failed on the user.
        mode_t now = umask(0);
        bool ok = rc == -1 && err && std::string(err) == "unknown user no-such-user-here" &&
                  now == 027;
        free(err);
        return ok && nvsd_create_pid_file() == 0 ? 0 : 6;
    }), 0);
    EXPECT_EQ(atol(pid_file_text().c_str()) > 1, true);
}

} // namespace
