/*
 * Checks both log outputs by logging in forked children, so changes of mode, descriptors and
 * mounts stay out of the test process. One helper turns the child's standard output into a pipe,
 * the other gives the child its own /dev/log and forwards what arrives there. Both return the
 * collected text, which the tests compare line by line.
 */
#include "debug_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Runs `body` in a child whose standard output is a pipe; returns what it printed.
template <class F>
std::string child_output(F body, int* status)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        // _exit skips the exit handlers and stdio buffers inherited from the parent, so buffered
        // test output is not printed twice. The log lines are not lost, since debug_log flushes
        // each one.
        _exit(body());
    }
    // While the parent holds a write end, read never reports the end of the data and the loop
    // below would hang.
    close(p[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, n);
    close(p[0]);
    // Waiting comes after reading, because a child that fills the pipe would block and never exit.
    waitpid(pid, status, 0);
    return out;
}

// The first log call must stay exactly three lines below this one, and the other two directly
// after it. The expected text is computed from that distance, so nothing may be inserted in
// between.
const int kFirstLine = __LINE__ + 3;
void log_three_lines()
{
    DEBUG_LOG_ERROR("bad %s", "thing");
    DEBUG_LOG_WARNING("careful");
    DEBUG_LOG_INFO("%d items", 3);
}

TEST(DebugLog, StandardOutputModeAddsExactlyOneNewlineAndNoPriority)
{
    int status = 0;
    std::string out = child_output([] { debug_set_mode(0); log_three_lines(); return 0; }, &status);
    EXPECT_EQ(status, 0);
    auto line = [](int i) { return std::to_string(kFirstLine + i); };
    EXPECT_EQ(out, "[ERROR]<log_three_lines:" + line(0) + "> bad thing\n"
                   "[WARNING]<log_three_lines:" + line(1) + "> careful\n"
                   "[INFO]<log_three_lines:" + line(2) + "> 3 items\n");
}

// Captures what the process sends to the system logger: a child with its own mount namespace
// puts a fresh /dev with a datagram socket at /dev/log, logs, and returns the datagrams on a pipe.
template <class F>
std::string syslog_datagrams(F body, bool* skipped)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        // MS_PRIVATE keeps the new /dev from spreading to the host's mounts. Exit code 77 tells
        // the parent to skip the test, while other non-zero codes make it fail.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
            _exit(77);
        int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, "/dev/log");
        // The socket is bound before the body logs, so syslog finds a receiver. The datagrams wait
        // in its queue, which lets one process both send and receive, as long as the body logs
        // just a few lines.
        if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(78);
        body();
        closelog();
        char buf[1024];
        ssize_t n;
        // MSG_DONTWAIT ends the loop once the queue is empty, where a plain recv would block.
        while ((n = recv(s, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            buf[n] = '\n';
            if (write(p[1], buf, n + 1) != n + 1) _exit(79);
        }
        _exit(0);
    }
    close(p[1]);
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, n);
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    *skipped = WIFEXITED(status) && WEXITSTATUS(status) == 77;
    EXPECT_TRUE(*skipped || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
    return out;
}

TEST(DebugLog, SyslogIsTheModeBeforeAnyCallAndCarriesThePriority)
{
    bool skipped = false;
    std::string out = syslog_datagrams([] {
        // No mode has been set in this process yet: the other test calls debug_set_mode only in
        // its own child. This line therefore shows the initial mode.
        debug_log(3, "[ERROR]<%s:%d> %s", "main", 12, "before set_mode");
        debug_set_mode(1);
        debug_log(4, "[WARNING]<%s:%d> after", "f", 7);
        debug_log(6, "[INFO]<%s:%d> info", "g", 8);
        debug_set_mode(0);
        debug_log(6, "to stdout, not syslog");
    }, &skipped);
    if (skipped) GTEST_SKIP() << "needs a private mount namespace (root)";
    // "<facility*8+priority>timestamp ident: text", facility user (1).
    const char* expected[][2] = {{"<11>", ": [ERROR]<main:12> before set_mode\n"},
                                 {"<12>", ": [WARNING]<f:7> after\n"},
                                 {"<14>", ": [INFO]<g:8> info\n"}};
    // With facility 1, priority 3 gives 1 * 8 + 3 = 11, priority 4 gives 12 and priority 6 gives
    // 14. The timestamp varies, so only the start and the end of each line are checked.
    size_t pos = 0;
    for (auto& e : expected) {
        size_t end = out.find('\n', pos);
        ASSERT_NE(end, std::string::npos) << out;
        std::string line = out.substr(pos, end + 1 - pos);
        EXPECT_EQ(line.rfind(e[0], 0), 0u) << line;
        EXPECT_NE(line.find("debug_log_test" + std::string(e[1])), std::string::npos) << line;
        pos = end + 1;
    }
    // Nothing may follow the third line, which proves that the message logged after
    // debug_set_mode(0) did not reach syslog.
    EXPECT_EQ(pos, out.size()) << out;
}

} // namespace
