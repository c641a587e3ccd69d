// morsk in the sandbox against the simulated systemd: its argument, the bus, and the wait for the
// SD card's mount unit.
#include "activation/morsk/tests/morsk_cases.h"

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace morsk_test;

TEST(Morsk, RefusedArgumentsAndNoBus)
{
    auto sim = bwc::sim::start_sim();
    ASSERT_TRUE(sim) << sim.error().message();
    ASSERT_TRUE(set_state(sim->control, "active"));
    ASSERT_TRUE(sim->control.set_value("systemd.unit.var-spool-storage-SD_DISK_1234.mount.ActiveState",
                                       g_variant_new_string("active")));
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        const char* err; // standard error, whole
    };
    const Case cases[] = {
        {{}, {}, 1, "Missing argument (D-Bus object path suffix)\n"},
        // 63 characters around the suffix: 17 make 80.
        {{"SD_5fDISK_5f12345"}, {}, 1, "Failed to create D-Bus object path\n"},
        {{"SD-DISK"}, {}, 1, "Failed to create D-Bus message: Invalid argument\n"},
        {{"SD_5fDISK"}, {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/no-such-bus"}}, 1,
         "Failed to connect to system bus: No such file or directory\n"},
        // 16 make 79: accepted, and that unit is active.
        {{"SD_5fDISK_5f1234"}, {}, 0, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = c.args;
        argv.insert(argv.begin(), kMorsk);
        auto r = h::run({.argv = argv, .env = c.env, .echo = false}, 10s);
        ASSERT_TRUE(r) << r.error().message();
        std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(r->status.code, c.status) << what;
        EXPECT_EQ(r->err(), c.err) << what;
        EXPECT_EQ(r->out(), "") << what;
    }
    EXPECT_EQ(reads(sim->control), 0u);
}

TEST(Morsk, WaitsWhileTheMountActivatesAndEndsOnActive)
{
    auto sim = bwc::sim::start_sim();
    ASSERT_TRUE(sim) << sim.error().message();
    ASSERT_TRUE(set_state(sim->control, "activating"));
    auto started = std::chrono::steady_clock::now();
    auto morsk = h::Process::start({.argv = {kMorsk, "SD_5fDISK"}});
    ASSERT_TRUE(morsk) << morsk.error().message();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(set_state(sim->control, "active"));
    auto status = (*morsk)->wait(10s);
    ASSERT_TRUE(status) << status.error().message();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(status->code, 0) << status->describe();
    // One read every 100 ms and the call time: about 10 while activating, the last one active.
    unsigned n = reads(sim->control);
    EXPECT_GE(n, 5u);
    EXPECT_LE(n, 12u);
    EXPECT_GE(took, 1.0);
    EXPECT_LT(took, 4.0);
    EXPECT_TRUE((*morsk)->lines().empty());
}

TEST(Morsk, OnlyExactlyActiveEndsTheWait)
{
    // States that only look like it keep it polling; a unit of another disk is not read.
    auto sim = bwc::sim::start_sim();
    ASSERT_TRUE(sim) << sim.error().message();
    for (const char* state : {"active ", "Active", "reloading", "failed"}) {
        ASSERT_TRUE(set_state(sim->control, state));
        unsigned before = reads(sim->control);
        auto morsk = h::Process::start({.argv = {kMorsk, "SD_5fDISK"}, .echo = false});
        ASSERT_TRUE(morsk) << morsk.error().message();
        ASSERT_TRUE(h::wait_until([&] { return reads(sim->control) >= before + 3; }, 5s)) << state;
        EXPECT_FALSE((*morsk)->status()) << state;
        (*morsk)->terminate(2s);
    }
    ASSERT_TRUE(set_state(sim->control, "active"));
    auto other = h::run({.argv = {kMorsk, "CARD2"}, .echo = false}, 3s);
    ASSERT_FALSE(other) << "a unit without a state must not count as active";
}

TEST(Morsk, KeepsPollingThroughFailedCalls)
{
    // No systemd on the bus at first: each call fails and is reported, and the polling goes on
    // until the manager appears with the mount active.
    auto morsk = h::Process::start({.argv = {kMorsk, "SD_5fDISK"}, .echo = false});
    ASSERT_TRUE(morsk) << morsk.error().message();
    auto failed = (*morsk)->wait_for_line("^Failed to send DBus message: .+", 5s, h::Stream::Err);
    ASSERT_TRUE(failed) << failed.error().message();
    auto sim = bwc::sim::start_sim();
    ASSERT_TRUE(sim) << sim.error().message();
    ASSERT_TRUE(set_state(sim->control, "active"));
    auto status = (*morsk)->wait(10s);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->code, 0) << status->describe();
    EXPECT_GE(reads(sim->control), 1u);
}

} // namespace
