// morsk gives a mount that never becomes active its 600 reads, 100 ms apart, then fails.
#include "activation/morsk/tests/morsk_cases.h"

#include <chrono>

namespace {

using namespace std::chrono_literals;
using namespace morsk_test;

TEST(MorskSlow, GivesUpAfterSixHundredReads)
{
    auto sim = bwc::sim::start_sim();
    ASSERT_TRUE(sim) << sim.error().message();
    ASSERT_TRUE(set_state(sim->control, "activating"));
    auto started = std::chrono::steady_clock::now();
    // The pause also follows the last read, so 600 times 100 ms gives the lower bound of 60 s. The
    // 150 s limit lies above the 140 s bound, leaving a slow run to fail on its duration.
    auto r = h::run({.argv = {kMorsk, "SD_5fDISK"}}, 150s);
    ASSERT_TRUE(r) << r.error().message();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(r->status.code, 1);
    EXPECT_EQ(reads(sim->control), 600u);
    EXPECT_GE(took, 60.0);
    EXPECT_LT(took, 140.0);
    EXPECT_EQ(r->out() + r->err(), "");
}

} // namespace
