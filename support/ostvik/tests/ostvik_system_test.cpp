// ostvik as installed, in the sandbox: "/dev/rtc0" is a simulated RTC on the device shim, and the
// clock shim records the frequency and time it sets (the sandbox could not set the clock anyway).
#include "sim_rtc.h"

#include "tests/harness/harness.h"

#include <gtest/gtest.h>

#include <sys/timex.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

using namespace std::chrono_literals;
namespace h = bwc::harness;
namespace fs = std::filesystem;
using bwc::ostvik::testing::monotonic_ns;
using bwc::ostvik::testing::SimulatedRtc;

namespace {

// Must stay equal to the path in main.cpp: ostvik takes no option for it, so the tests write the
// file where the program looks.
constexpr const char* kDriftFile = "/var/lib/openntpd/db/ntpd.drift";
constexpr time_t kStart = 1706745597; // 2024-01-31 23:59:57 UTC

// Gives each test its own simulated RTC and no drift file. A test shapes the RTC and the drift
// first, then calls run() and judges the exit status, the messages and the recorded clock calls.
class Ostvik : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp_.path().empty());
        rtc_ = std::make_unique<SimulatedRtc>(tmp_.file("rtc.sock"), kStart);
        fs::create_directories(fs::path(kDriftFile).parent_path());
        fs::remove(kDriftFile);
    }

    // Runs ostvik once; the calls it made go to `calls`.
    h::RunResult run(std::vector<bwc::clockshim::Call>& calls)
    {
        // A new log for each run, since the table test runs ostvik many times in one fixture and
        // expects exactly one clock set per run.
        std::string log = tmp_.file("clock-" + std::to_string(runs_++) + ".log");
        // The limit only catches a hang: ostvik gives up by itself when an edge search passes 1.5
        // s.
        auto r = h::run({.argv = {"/usr/bin/ostvik"}, .env = rtc_->child_env(log)}, 20s);
        EXPECT_TRUE(r) << r.error().message();
        calls = bwc::clockshim::read_calls(log);
        return r ? *r : h::RunResult{};
    }

    // The recorded calls of one function, in their recorded order.
    static std::vector<bwc::clockshim::Call> only(const std::vector<bwc::clockshim::Call>& calls,
                                                  const std::string& fn)
    {
        std::vector<bwc::clockshim::Call> out;
        for (const auto& c : calls)
            if (c.function == fn) out.push_back(c);
        return out;
    }

    h::TempDir tmp_;
    std::unique_ptr<SimulatedRtc> rtc_;
    int runs_ = 0;
};

} // namespace

// Each row is a full run with its own drift file. A refused drift must give exit status 1 and no
// adjtimex call, yet must not keep the clock from being set.
TEST_F(Ostvik, AppliesOnlyAWellFormedDrift)
{
    struct Case {
        const char* what;
        std::optional<std::string> content; // none: no drift file
        // 0 can serve as the mark because no accepted row holds a drift that converts to 0.
        long freq;                          // 0: no adjustment may be made
        int code;
        const char* line;
    };
    // The frequencies are ppm × 65536: 12.5 gives 819200 and -500 gives -32768000.
    const Case cases[] = {
        {"12.500 and a newline", "12.500\n", 819200, 0, "^<6>Adjusting clock frequency by 12.500000ppm$"},
        {"the negative limit", "-500\n", -32768000, 0, "^<6>Adjusting clock frequency by -500.000000ppm$"},
        {"no drift file", std::nullopt, 0, 0,
         "^<6>No ntpd.drift file exists, will not adjust the rate in which time progresses$"},
        {"no newline", "12.5", 0, 1, "^<3>Failed to get drift number from /var/lib/openntpd/db/ntpd.drift: short read$"},
        {"a letter after the line", "12.5\nx", 0, 1, "drift number from .*: short read$"},
        {"a letter for the newline", "12.5x", 0, 1, "drift number from .*: short read$"},
        {"an empty file", "", 0, 1, "drift number from .*: short read$"},
        {"nan", "nan\n", 0, 1, "drift number from .*: Numerical result out of range$"},
        {"far beyond the kernel's limit", "1e30\n", 0, 1, "drift number from .*: Numerical result out of range$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one path, so the file of the row before must go, above all for the row
        // that expects none.
        fs::remove(kDriftFile);
        if (c.content) std::ofstream(kDriftFile, std::ios::binary) << *c.content;
        // Shortens the wait for the first edge. The run still needs the second edge one second
        // later.
        rtc_->next_edge_in(30ms);
        std::vector<bwc::clockshim::Call> calls;
        auto r = run(calls);
        EXPECT_EQ(r.status.code, c.code) << r.status.describe() << "\n" << r.err();
        // With multiline, ^ and $ match at line ends, so the expected line is found among other
        // messages, such as warnings about real-time priority.
        EXPECT_TRUE(std::regex_search(r.err(), std::regex(c.line, std::regex::multiline))) << r.err();
        auto adj = only(calls, "adjtimex");
        if (c.freq == 0) {
            EXPECT_TRUE(adj.empty()) << "adjusted the frequency";
        } else {
            ASSERT_EQ(adj.size(), 1u);
            // Compared for equality, so an extra mode bit would fail as well.
            EXPECT_EQ(adj[0].args.at(0), std::to_string(ADJ_FREQUENCY)) << "only the frequency mode";
            EXPECT_EQ(adj[0].args.at(1), std::to_string(c.freq));
        }
        // The time is set from the RTC whatever the drift gave.
        EXPECT_EQ(only(calls, "settimeofday").size(), 1u);
    }
}

// Follows both edge searches of ostvik and checks the second that was set as well as how soon
// after its edge the set came.
TEST_F(Ostvik, SetsTheTimeAtTheNextEdgeWithZeroMicroseconds)
{
    // ostvik must make its first read within these 300 ms. It then reads kStart, sees the edge to
    // kStart + 1, sleeps 900 ms and polls until kStart + 2 shows, which is the time it sets.
    rtc_->next_edge_in(300ms); // shows kStart + 1 then, kStart + 2 a second later
    std::vector<bwc::clockshim::Call> calls;
    auto r = run(calls);
    EXPECT_TRUE(r.status.success()) << r.status.describe() << "\n" << r.err();
    auto set = only(calls, "settimeofday");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].args.at(0), std::to_string(kStart + 2));
    EXPECT_EQ(set[0].args.at(1), "0");
    // The set comes right after the edge at which the RTC began to show that second.
    int64_t after_edge = set[0].monotonic_ns - rtc_->edge_of(kStart + 2);
    // Both times come from the monotonic clock, which is common to all processes, so the call time
    // taken in the child can be compared with the edge known here.
    EXPECT_GE(after_edge, 0) << "set before the RTC showed that second";
    EXPECT_LT(after_edge, 50'000'000) << "set " << after_edge / 1000 << " µs after the edge";
}

// With seconds that never change, the first edge search must end by its own time limit, before any
// clock set.
TEST_F(Ostvik, GivesUpOnAStoppedRtc)
{
    std::ofstream(kDriftFile) << "1.5\n";
    rtc_->stop();
    std::vector<bwc::clockshim::Call> calls;
    int64_t started = monotonic_ns();
    auto r = run(calls);
    double took = double(monotonic_ns() - started) / 1e9;
    EXPECT_EQ(r.status.code, 1);
    EXPECT_TRUE(r.err().find("<3>Failed to find RTC clock tick, giving up\n") != std::string::npos) << r.err();
    // The lower bound is the limit of one edge search. The upper one leaves room for start-up and
    // the 10 ms pauses between reads.
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 4.0);
    EXPECT_TRUE(only(calls, "settimeofday").empty());
    EXPECT_EQ(only(calls, "adjtimex").size(), 1u) << "the frequency part does not depend on the RTC";
}

TEST_F(Ostvik, ReportsAMissingRtc)
{
    // The open fails before any RTC read, so no time is set. SetUp left no drift file either,
    // which is why the call log must be empty.
    rtc_->device().fail_open(ENOENT);
    std::vector<bwc::clockshim::Call> calls;
    auto r = run(calls);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_TRUE(r.err().find("<3>Failed to open /dev/rtc0: No such file or directory\n") != std::string::npos)
        << r.err();
    EXPECT_TRUE(calls.empty());
}
