// The harness helpers on their own: output lines, waits and their bounds, exit statuses, files and
// notification sockets.
#include "tests/harness/harness.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

using namespace std::chrono_literals;
using bwc::harness::ExitStatus;
using bwc::harness::Millis;
using bwc::harness::NotifySocket;
using bwc::harness::Process;
using bwc::harness::ProcessOptions;
using bwc::harness::Stream;
using bwc::harness::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

// A failed start is recorded with EXPECT and handed back as null, since ASSERT cannot be used in a
// function that returns a value. Callers therefore check the pointer before they use it.
std::unique_ptr<Process> start_sh(const std::string& script)
{
    auto p = Process::start({.argv = {"/bin/sh", "-c", script}, .name = "sh"});
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
}

Millis since(Clock::time_point t)
{
    return std::chrono::duration_cast<Millis>(Clock::now() - t);
}

TEST(Process, EachWaitContinuesAfterThePreviousMatch)
{
    // The last piece of output has no newline, so the third match shows that an unfinished line is
    // delivered too. The line "b" has to be passed over on the way from a1 to a2.
    auto p = start_sh("echo a1; echo b; echo a2; printf 'a3 without newline'");
    ASSERT_TRUE(p);
    for (const char* want : {"a1", "a2", "a3 without newline"}) {
        auto l = p->wait_for_line("^a", 5s);
        ASSERT_TRUE(l) << l.error().message();
        EXPECT_EQ(*l, want);
    }
    // Nothing after the last line: the wait ends on the closed output, not on the timeout.
    auto t0 = Clock::now();
    EXPECT_FALSE(p->wait_for_line("^a", 20s));
    // The limit sits far below the 20 s bound: a slow machine still passes, while a wait that ran
    // to its timeout cannot.
    EXPECT_LT(since(t0), 5s);
    EXPECT_TRUE(p->has_line("^a1$")) << "has_line looks at every line";
}

TEST(Process, StdoutAndStderrAreToldApart)
{
    // Lines of the two streams arrive through two pipes, so only the order within one is fixed.
    auto p = start_sh("echo out1; echo err1 >&2; echo out2; echo err2 >&2");
    ASSERT_TRUE(p);
    // "out2" matches this pattern as well, so it is the stream argument that makes err2 the
    // answer.
    auto l = p->wait_for_line("2$", 5s, Stream::Err);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(*l, "err2");
    // Having seen err2 says nothing about how much of stdout has been read, so the program is
    // waited for before the full lists are compared.
    ASSERT_TRUE(p->wait(5s));
    std::vector<std::string> out, err;
    for (const auto& line : p->lines()) (line.stream == Stream::Out ? out : err).push_back(line.text);
    EXPECT_EQ(out, (std::vector<std::string>{"out1", "out2"}));
    EXPECT_EQ(err, (std::vector<std::string>{"err1", "err2"}));
    EXPECT_TRUE(p->has_line("^err1$", Stream::Err));
    EXPECT_FALSE(p->has_line("^err1$", Stream::Out));
}

TEST(Process, LineWaitIsBoundedAndSaysWhatItSaw)
{
    // With exec, sleep takes the place of the shell, so the started process itself stays alive and
    // keeps the output open past the 300 ms wait.
    auto p = start_sh("echo started; exec sleep 30");
    ASSERT_TRUE(p);
    auto t0 = Clock::now();
    auto l = p->wait_for_line("never printed", 300ms);
    ASSERT_FALSE(l);
    // The lower limit catches a wait that gives up early, the upper one a wait that overshoots its
    // bound.
    EXPECT_GE(since(t0), 300ms);
    EXPECT_LT(since(t0), 3s);
    EXPECT_NE(l.error().message().find("never printed"), std::string::npos);
    EXPECT_NE(l.error().message().find("started"), std::string::npos) << l.error().message();

    // A program that ends without the line fails the wait at once.
    auto q = start_sh("echo bye; exit 3");
    ASSERT_TRUE(q);
    t0 = Clock::now();
    l = q->wait_for_line("never printed", 20s);
    ASSERT_FALSE(l);
    EXPECT_LT(since(t0), 5s);
    EXPECT_NE(l.error().message().find("closed its output"), std::string::npos);
    // A failed line wait does not use up the exit status; it can still be collected afterwards.
    auto st = q->wait(5s);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->code, 3);
}

TEST(Process, BadRegexAndBadProgramAreErrors)
{
    // The program has to be alive and silent here, so that the failure can only come from the
    // pattern and not from closed output.
    auto p = start_sh("sleep 5");
    ASSERT_TRUE(p);
    auto l = p->wait_for_line("([", 1s);
    ASSERT_FALSE(l);
    EXPECT_NE(l.error().message().find("bad regular expression"), std::string::npos);

    // A program that cannot be executed makes start itself fail, rather than showing up later as a
    // child with an odd exit status. An empty argument list is refused the same way.
    auto missing = Process::start({.argv = {"/nonexistent/program"}});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("/nonexistent/program"), std::string::npos);
    EXPECT_FALSE(Process::start({}));
}

TEST(Process, ExitStatusOfEachWayToEnd)
{
    // For a process ended by a signal, code follows the shell's convention of 128 plus the signal
    // number; signal is 0 after a normal exit.
    struct Case {
        const char* script;
        int code;
        int signal;
        bool success;
    };
    // $$ is the shell's own process id, so the last two scripts kill the shell itself: TERM gives
    // code 143 and signal 15, KILL gives 137 and 9.
    const Case cases[] = {
        {"exit 0", 0, 0, true},
        {"exit 3", 3, 0, false},
        {"kill -TERM $$", 128 + 15, 15, false},
        {"kill -KILL $$", 128 + 9, 9, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto r = bwc::harness::run({.argv = {"/bin/sh", "-c", c.script}}, 5s);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->status.code, c.code);
        EXPECT_EQ(r->status.signal, c.signal);
        EXPECT_EQ(r->status.success(), c.success);
    }
    EXPECT_EQ((ExitStatus{3, 0}.describe()), "exit status 3");
    // rfind with position 0 can match only at the start, so this is a prefix test and describe()
    // may add text after it.
    EXPECT_EQ((ExitStatus{137, 9}.describe().rfind("killed by signal 9", 0)), 0u);
}

TEST(Process, TerminateStopsPoliteProgramsAndKillsStubbornOnes)
{
    // "armed" is printed once the trap is set; without waiting for it, SIGTERM could arrive first
    // and end the shell before it says bye. The shell runs a trap only after its foreground
    // command returns, hence the short sleeps.
    auto polite = start_sh("trap 'echo bye; exit 0' TERM; echo armed; while :; do sleep 0.05; done");
    ASSERT_TRUE(polite);
    ASSERT_TRUE(polite->wait_for_line("armed", 5s));
    auto st = polite->terminate(5s);
    EXPECT_FALSE(polite->killed());
    EXPECT_TRUE(st.success()) << st.describe();
    EXPECT_TRUE(polite->has_line("^bye$"));

    // An empty trap makes the shell ignore SIGTERM, so the loop outlives the 300 ms grace period
    // and only SIGKILL ends it.
    auto stubborn = start_sh("trap '' TERM; echo armed; while :; do sleep 0.05; done");
    ASSERT_TRUE(stubborn);
    ASSERT_TRUE(stubborn->wait_for_line("armed", 5s));
    auto t0 = Clock::now();
    st = stubborn->terminate(300ms);
    EXPECT_LT(since(t0), 3s);
    EXPECT_TRUE(stubborn->killed());
    EXPECT_EQ(st.signal, 9);
    EXPECT_FALSE(stubborn->signal(SIGTERM)) << "signal to an ended process";
}

TEST(Process, WaitForExitIsBounded)
{
    // Thanks to exec, the later SIGTERM hits sleep directly. It has no handler, so the status
    // reports signal 15 rather than an exit code.
    auto p = start_sh("exec sleep 30");
    ASSERT_TRUE(p);
    auto t0 = Clock::now();
    EXPECT_FALSE(p->wait(200ms));
    EXPECT_LT(since(t0), 3s);
    EXPECT_FALSE(p->status()) << "still running after a failed wait";
    EXPECT_EQ(p->terminate(5s).signal, SIGTERM);
}

TEST(Process, EnvironmentAndWorkingDirectory)
{
    // Both variables go into the test's own environment first, so that the child shows one of them
    // inherited and the other removed.
    setenv("HARNESS_TEST_DROPPED", "x", 1);
    setenv("HARNESS_TEST_KEPT", "kept", 1);
    // ${HARNESS_TEST_DROPPED-unset} prints "unset" only if the variable is absent; one that was
    // merely empty would print nothing. Removing a variable and emptying it are thus told apart.
    auto r = bwc::harness::run({.argv = {"/bin/sh", "-c",
                                         "echo \"$HARNESS_TEST_SET:$HARNESS_TEST_KEPT:"
                                         "${HARNESS_TEST_DROPPED-unset}:$(pwd)\""},
                                .env = {{"HARNESS_TEST_SET", "set"}},
                                .unset_env = {"HARNESS_TEST_DROPPED"},
                                .cwd = "/"},
                               5s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->out(), "set:kept:unset:/\n");
    EXPECT_EQ(r->err(), "");
}

TEST(Process, RunKillsAProgramThatOverruns)
{
    auto t0 = Clock::now();
    // The program name has no slash, so it has to be found through PATH. An overrun is returned as
    // an error, not as a result with a killed status.
    auto r = bwc::harness::run({.argv = {"sleep", "30"}}, 200ms);
    ASSERT_FALSE(r);
    EXPECT_LT(since(t0), 3s);
    EXPECT_NE(r.error().message().find("still running"), std::string::npos);
}

TEST(Waits, FilesAppearAndFill)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string f = dir.file("later");
    // The file appears with one line and gets the second 100 ms later, so the content wait has to
    // read it again after it exists. It then returns the whole file, not just the matching part.
    auto writer = start_sh("sleep 0.1; echo first > '" + f + "'; sleep 0.1; echo second >> '" + f + "'");
    ASSERT_TRUE(writer);
    auto st = bwc::harness::wait_for_file(f, 5s);
    EXPECT_TRUE(st) << st.error().message();
    auto content = bwc::harness::wait_for_file_content(f, "second", 5s);
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_EQ(*content, "first\nsecond\n");

    auto t0 = Clock::now();
    auto absent = bwc::harness::wait_for_file_content(f, "third", 200ms);
    ASSERT_FALSE(absent);
    EXPECT_LT(since(t0), 3s);
    // On timeout the error quotes what the file did hold, which tells a wrong content from a
    // missing file.
    EXPECT_NE(absent.error().message().find("first\nsecond"), std::string::npos);
    EXPECT_FALSE(bwc::harness::wait_for_file(dir.file("never"), 100ms));
    EXPECT_FALSE(bwc::harness::wait_for_file_content(dir.file("never"), "x", 100ms));
}

TEST(Waits, TempDirGoesWithEverythingInIt)
{
    std::string path;
    {
        // The inner scope ends the TempDir's life before the checks below look for what is left of
        // it.
        TempDir dir;
        path = dir.path();
        ASSERT_FALSE(path.empty());
        ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
        std::ofstream(dir.file("sub/file")) << "x";
        ASSERT_EQ(symlink("/etc", dir.file("link").c_str()), 0);
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(access("/etc/passwd", F_OK), 0) << "a link is removed, not followed";
}

TEST(Waits, WaitUntilIsBounded)
{
    int calls = 0;
    // The predicate is true only on its third call, so the count of 3 also shows that it is not
    // called again after it has succeeded.
    EXPECT_TRUE(bwc::harness::wait_until([&] { return ++calls == 3; }, 5s, 1ms));
    EXPECT_EQ(calls, 3);
    auto t0 = Clock::now();
    EXPECT_FALSE(bwc::harness::wait_until([] { return false; }, 100ms));
    EXPECT_GE(since(t0), 100ms);
    EXPECT_LT(since(t0), 3s);
}

TEST(Notify, ReadinessAndStoppingReachTheSocket)
{
    auto sock = NotifySocket::create();
    ASSERT_TRUE(sock) << sock.error().message();
    auto p = Process::start({.argv = {HARNESS_PROBE, "notify"}, .env = {(*sock)->env()}});
    ASSERT_TRUE(p) << p.error().message();
    auto ready = (*sock)->wait_for("READY=1", 10s);
    ASSERT_TRUE(ready) << ready.error().message();
    // One datagram is one message: both assignments come back together, although only the first
    // was searched for.
    EXPECT_EQ(*ready, "READY=1\nSTATUS=probing");

    auto t0 = Clock::now();
    // The probe never sends this. The error lists READY=1 although an earlier wait has already
    // matched it.
    auto none = (*sock)->wait_for("WATCHDOG=1", 200ms);
    ASSERT_FALSE(none);
    EXPECT_LT(since(t0), 3s);
    EXPECT_NE(none.error().message().find("READY=1"), std::string::npos) << "lists what came";

    // The probe sends STOPPING=1 after its main loop ends and before it exits, so the datagram is
    // already queued on the socket once terminate returns.
    EXPECT_TRUE((*p)->terminate(5s).success());
    auto stopping = (*sock)->wait_for("STOPPING=1", 5s);
    EXPECT_TRUE(stopping) << stopping.error().message();
    // Matching a message does not remove it, so READY=1 and STOPPING=1 both count.
    EXPECT_EQ((*sock)->messages().size(), 2u);
}

} // namespace
