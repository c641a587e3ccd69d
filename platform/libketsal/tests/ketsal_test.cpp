/*
 * Checks that registered signals come back as callbacks on a running main loop and that unsuitable
 * registrations are refused. Each round raises one signal and then runs the loop, whose callback
 * records the number and quits.
 */
#include "ketsal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

namespace {

struct Seen {
    GMainLoop* loop;
    std::vector<int> signals;
};

// Quitting after each signal hands control back to the test, so one g_main_loop_run() call covers
// one signal.
void on_signal(int signum, gpointer data)
{
    auto* seen = static_cast<Seen*>(data);
    seen->signals.push_back(signum);
    g_main_loop_quit(seen->loop);
}

TEST(Ketsal, DeliversRegisteredSignalsOnTheLoopAndRefusesOthers)
{
    GMainContext* ctx = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    Seen seen{loop, {}};
    signal_source* s = signal_source_attach(loop, on_signal, &seen);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(signal_source_register(s, SIGTERM), 0);
    EXPECT_EQ(signal_source_register(s, SIGINT), 0);
    EXPECT_EQ(signal_source_register(s, SIGINT), -1);   // twice
    EXPECT_EQ(signal_source_register(s, SIGKILL), -1);  // cannot be caught
    EXPECT_EQ(signal_source_register(s, SIGSEGV), -1);  // not deliverable as an event

    // A timeout bounds the wait should a signal never arrive.
    GSource* guard = g_timeout_source_new(5000);
    // One timer covers both rounds together, and it removes itself if it fires.
    g_source_set_callback(guard, [](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop, nullptr);
    g_source_attach(guard, ctx);

    // Raising one signal per run fixes the order of the recorded numbers.
    for (int sig : {SIGTERM, SIGINT}) {
        raise(sig);
        g_main_loop_run(loop);
    }
    EXPECT_EQ(seen.signals, (std::vector<int>{SIGTERM, SIGINT}));

    g_source_destroy(guard);
    g_source_unref(guard);
    signal_source_free(s);
    signal_source_free(nullptr);
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
}

} // namespace
