/*
 * Checks the dial-failure rules, the reading of the dock tool, the group lookup and the atomic
 * flag without a bus or a controller. Lists of steps go to run_steps, which plays them in order
 * against one fresh DialFailures, so each expectation depends on the steps before it. The
 * dock-tool test writes shell scripts into a temporary directory and runs them in place of the
 * tool, so it needs /bin/sh and a writable /tmp.
 */
#include "docked/trelmo/trelmo.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace bwc::trelmo;

namespace {

// One failed dial: TLS or not, and what the loop must do.
struct Step {
    bool tls;
    bool set_error;
    bool rescue;
    bool light_after;
};

// ignore is the starting value of the counter of failures to let pass unlit. The trace names the
// failing step, counting from 1.
void run_steps(int ignore, const std::vector<Step>& steps)
{
    std::atomic<int32_t> counter{ignore};
    DialFailures f(counter);
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("failure " + std::to_string(i + 1));
        auto a = f.failed(steps[i].tls);
        EXPECT_EQ(a.set_connection_error, steps[i].set_error);
        EXPECT_EQ(a.rescue, steps[i].rescue);
        EXPECT_EQ(a.light_after_log, steps[i].light_after);
    }
}

} // namespace

TEST(DialFailures, RescueOnTheFourthTlsFailureInARow)
{
    // Failures 1 to 3 find the count at 0, 1 and 2 and raise it. The fourth finds 3, asks for the
    // rescue and returns before light_after_log is decided, hence the false in its last column.
    run_steps(0, {{true, true, false, true},
                  {true, true, false, true},
                  {true, true, false, true},
                  {true, true, true, false},
                  // the run starts again after the rescue
                  {true, true, false, true}});
}

TEST(DialFailures, OtherFailureStartsTheCountAgain)
{
    // three TLS failures, a refused connection, then three more TLS failures: no rescue yet
    run_steps(0, {{true, true, false, true},
                  {true, true, false, true},
                  {true, true, false, true},
                  {false, false, false, true},
                  {true, true, false, true},
                  {true, true, false, true},
                  {true, true, false, true},
                  {true, true, true, false}});
}

TEST(DialFailures, FirstFailureAfterDockingLeavesTheLedDark)
{
    // right after the dock switch closed: the first non-TLS failure is ignored, the next lights it
    run_steps(1, {{false, false, false, false}, {false, false, false, true}});
    // a TLS failure lights the LED even while failures are ignored, and uses up the ignore
    run_steps(1, {{true, true, false, false}, {false, false, false, true}});
}

TEST(DialFailures, SessionResetsTheRun)
{
    std::atomic<int32_t> counter{0};
    DialFailures f(counter);
    for (int i = 0; i < 3; ++i) f.failed(true);
    EXPECT_EQ(f.tls_failures(), 3);
    // The count is at 3, so without this reset the next TLS failure would ask for the rescue.
    f.reset();
    EXPECT_FALSE(f.failed(true).rescue);
    EXPECT_EQ(f.tls_failures(), 1);
}

TEST(DockTool, OnlyExactlyDockedCounts)
{
    // The whole string has to match: a substring test would accept UNDOCKED, and trimming would
    // accept the trailing newline.
    struct Case {
        const char* out;
        bool docked;
    } cases[] = {{"DOCKED", true}, {"UNDOCKED", false}, {"DOCKED\n", false}, {"", false}, {"docked", false},
                 {"DOCKEDX", false}};
    for (auto& c : cases) EXPECT_EQ(dockedFromOutput(c.out), c.docked) << '"' << c.out << '"';
}

TEST(DockTool, RunsTheToolWithItsArguments)
{
    char dir[] = "/tmp/trelmo-dock-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    auto tool = [&](const std::string& name, const std::string& body) {
        std::string path = std::string(dir) + "/" + name;
        // The temporary stream is closed at the end of this statement; a script still open for
        // writing could not be executed on Linux.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
        return path;
    };
    // The tool must be called with exactly "-g -o raw".
    auto docked = tool("docked", "[ \"$*\" = \"-g -o raw\" ] || exit 3; printf DOCKED");
    auto undocked = tool("undocked", "printf UNDOCKED");
    auto newline = tool("newline", "echo DOCKED");
    // Prints the right word but exits with 1, so the result must be an error and not true.
    auto failing = tool("failing", "printf DOCKED; exit 1");

    auto r = isDocked(docked.c_str());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(*r);
    r = isDocked(undocked.c_str());
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    r = isDocked(newline.c_str());
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_FALSE(isDocked(failing.c_str()));
    EXPECT_FALSE(isDocked((std::string(dir) + "/missing").c_str()));
    std::system(("rm -rf " + std::string(dir)).c_str());
}

TEST(Group, LooksUpTheNumericId)
{
    auto root = gid("root");
    ASSERT_TRUE(root) << root.error().message();
    EXPECT_EQ(*root, 0);
    auto missing = gid("no-such-group-here");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("no-such-group-here"), std::string::npos);
}

TEST(AtomicBool, StoresOneOrZero)
{
    atomicBool b(true);
    EXPECT_TRUE(b.Load());
    b.Store(false);
    EXPECT_FALSE(b.Load());
    b.Store(true);
    EXPECT_TRUE(b.Load());
}
