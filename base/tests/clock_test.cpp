/*
 * Checks the timer contract on two clocks: a callback that returns true repeats, one that returns
 * false ends, and callbacks may cancel or start timers. ManualClock moves only through advance, so
 * its times are exact; GLibTimers runs on a real main loop and needs deadlines.
 */
#include "base/clock.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;

TEST(ManualClock, FiresDueTimersInTimeOrderAndRepeats)
{
    bwc::ManualClock clock;
    std::vector<std::string> log;
    auto t0 = clock.monotonic();
    clock.start(300ms, [&] { log.push_back("once@" + std::to_string((clock.monotonic() - t0) / 1ms)); return false; });
    // The entry is logged before the size is tested. At 300 ms "once" makes it 3 and "rep" makes
    // it 4, so this timer stops there.
    clock.start(100ms, [&] { log.push_back("rep@" + std::to_string((clock.monotonic() - t0) / 1ms)); return log.size() < 4; });
    clock.advance(250ms);
    EXPECT_EQ(log, (std::vector<std::string>{"rep@100", "rep@200"}));
    clock.advance(1000ms);  // at 300 ms both are due: the one started first runs first
    EXPECT_EQ(log, (std::vector<std::string>{"rep@100", "rep@200", "once@300", "rep@300"}));
    EXPECT_EQ(clock.pending(), 0u);
    EXPECT_EQ(clock.monotonic() - t0, 1250ms);
}

TEST(ManualClock, CallbacksMayCancelAndStartTimers)
{
    bwc::ManualClock clock;
    int a = 0, b = 0, c = 0;
    bwc::Timers::Id idb = 0;
    // At 10 ms this cancels the timer due at 20 and starts one due at 15, which the same advance
    // must still fire.
    clock.start(10ms, [&] { ++a; clock.cancel(idb); clock.start(5ms, [&] { ++c; return false; }); return false; });
    idb = clock.start(20ms, [&] { ++b; return false; });
    clock.advance(100ms);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(c, 1);
}

TEST(GLibTimers, RepeatsUntilFalseAndSurvivesCancelFromOwnCallback)
{
    GMainContext* ctx = g_main_context_new();
    {
        bwc::GLibTimers timers(ctx);
        int reps = 0, self = 0;
        timers.start(1ms, [&] { return ++reps < 3; });
        bwc::Timers::Id id = 0;
        // The callback returns true after cancelling itself; the cancel has to win, so self stays
        // 1.
        id = timers.start(1ms, [&] { ++self; timers.cancel(id); return true; });
        timers.start(500ms, [] { ADD_FAILURE() << "cancelled timer fired"; return false; });
        timers.cancel(3);
        gint64 deadline = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
        // Blocking iterations wait for the timers instead of spinning, and the deadline ends the
        // loop if they stop early.
        while ((reps < 3 || self < 1) && g_get_monotonic_time() < deadline)
            g_main_context_iteration(ctx, TRUE);
        // Give a wrongly repeating timer the chance to show itself.
        gint64 settle = g_get_monotonic_time() + 50 * 1000;
        while (g_get_monotonic_time() < settle) g_main_context_iteration(ctx, FALSE);
        EXPECT_EQ(reps, 3);
        EXPECT_EQ(self, 1);
    }
    g_main_context_unref(ctx);
}
