// Figures of the operation triggers service, inside the sandbox. The modules run on the main loop
// of this process as the daemon runs them (tests/bed.h); a client on a thread and bus connection of
// its own measures:
// 1. StartRecording("Holster") through a rule whose only action does nothing, calls per second,
//    beside org.freedesktop.DBus.Peer.Ping of the same connection (one bus round trip);
// 2. StartRecording("Holster") until its Trigger arrives (both recorders started, zero-delay
//    recording service without media), median and p99, beside the same recording-service calls
//    (StartRecording and the status check for both recorders) made by the client itself.
#include "bench/opctl/bench_common.h"
#include "tests/bed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

namespace {

using namespace kestrove_bed;
using namespace opctl_bench;

constexpr int kCalls = 2000;
constexpr int kRecordings = 300;

double seconds_since(gint64 start_us) { return (g_get_monotonic_time() - start_us) / 1e6; }

// Runs `client` on a thread of its own while this thread serves the modules.
void with_client(const std::function<void()>& client)
{
    std::atomic<bool> done{false};
    std::thread t([&] {
        GMainContext* ctx = g_main_context_new();
        g_main_context_push_thread_default(ctx);
        client();
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
        done = true;
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    t.join();
}

bool trigger_call(GDBusConnection* c, const char* method)
{
    return call(c, KESTROVE_TRIGGERS_NAME, KESTROVE_TRIGGERS_PATH, KESTROVE_TRIGGERS_INTERFACE, method,
                g_variant_new("(s)", "Holster"));
}

// Wakes the main thread's loop now and then so that with_client notices the end.
struct Waker {
    Waker() : id(g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr)) {}
    ~Waker() { g_source_remove(id); }
    guint id;
};

TEST(OpctlTriggersBench, StartRecordingThroughANoOpRuleBesidePing)
{
    Bed bed;
    bed.start("");
    // A rules file whose D-Bus start rule does nothing.
    std::ofstream("/etc/kestrove/rules.xml")
        << "<kestrove_rules><input_rule id=\"100\" status=\"1004\"><action id=\"5005\" method=\"5000\"/>"
           "</input_rule></kestrove_rules>\n";
    bed.wire();
    Waker waker;
    double ping_rate = 0, start_rate = 0;
    with_client([&] {
        auto conn = own_connection();
        for (int i = 0; i < 100; ++i) trigger_call(conn.get(), "StartRecording");
        gint64 t0 = g_get_monotonic_time();
        for (int i = 0; i < kCalls; ++i) trigger_call(conn.get(), "StartRecording");
        start_rate = kCalls / seconds_since(t0);
        t0 = g_get_monotonic_time();
        for (int i = 0; i < kCalls; ++i)
            call(conn.get(), KESTROVE_TRIGGERS_NAME, KESTROVE_TRIGGERS_PATH, "org.freedesktop.DBus.Peer", "Ping",
                 nullptr);
        ping_rate = kCalls / seconds_since(t0);
    });
    EXPECT_EQ(bed.recording_calls("StartRecording").size(), 0u) << "the no-op rule records nothing";
    std::printf("StartRecording through a no-op rule: %.0f calls/s; Peer.Ping of the same process: %.0f calls/s "
                "(%.2fx)\n",
                start_rate, ping_rate, start_rate / ping_rate);
}

TEST(OpctlTriggersBench, StartRecordingToTriggerBesideTheBareRecordingCalls)
{
    Bed bed;
    bed.start("");
    ASSERT_TRUE(bed.sim_->control.set_value("recording.Media", g_variant_new_boolean(FALSE)));
    bed.wire();
    ASSERT_NE(bed.ctx.main_recorder, nullptr);
    ASSERT_NE(bed.ctx.scrubbing_recorder, nullptr);
    Waker waker;
    std::vector<double> via_trigger, bare;
    with_client([&] {
        auto conn = own_connection();
        GDBusConnection* c = conn.get();
        gint64 got = 0;
        bwc::dbus::SignalSubscription sub(c, KESTROVE_TRIGGERS_NAME, KESTROVE_TRIGGERS_INTERFACE, "Trigger",
                                          KESTROVE_TRIGGERS_PATH,
                                          [&](const char*, const char*, const char*, GVariant* p) {
                                              gboolean on = FALSE;
                                              g_variant_get_child(p, 0, "b", &on);
                                              if (on) got = g_get_monotonic_time();
                                          });
        for (int i = 0; i < kRecordings; ++i) {
            got = 0;
            const gint64 t0 = g_get_monotonic_time();
            trigger_call(c, "StartRecording");
            while (!got) g_main_context_iteration(g_main_context_get_thread_default(), TRUE);
            via_trigger.push_back((got - t0) / 1000.0);
            trigger_call(c, "StopRecording");
        }
        // The same recording-service calls from this client, on recorders of its own.
        BareRecorders bare_recorders{c};
        bare_recorders.create();
        if (::testing::Test::HasFatalFailure()) return;
        for (int i = 0; i < kRecordings; ++i) {
            bwc::GCharPtr uuid(g_uuid_string_random());
            const gint64 t0 = g_get_monotonic_time();
            bare_recorders.start(uuid.get());
            bare.push_back(seconds_since(t0) * 1000.0);
            bare_recorders.stop();
        }
    });
    const Quantiles t = quantiles(via_trigger), b = quantiles(bare);
    std::printf("StartRecording -> Trigger (both recorders): median %.2f ms, p99 %.2f ms; the same recording calls "
                "from a bare client: median %.2f ms, p99 %.2f ms (median %.2fx)\n",
                t.median, t.p99, b.median, b.p99, t.median / b.median);
}

} // namespace
