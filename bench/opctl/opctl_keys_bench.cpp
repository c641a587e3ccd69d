// Figures of the operation control daemon's key path, inside the sandbox: the installed kestrove
// with its peers (opctl/kestrove/tests/daemon_bed.h: sim-platform with a recording service without
// media, sarvik, plimsor, the key device played by devmock).
// 1. A key release until the main recorder's StartRecording reaches the recording service and until
//    the Trigger signal arrives, 200 presses (each recording stopped by the function key), median
//    and p99; beside the same recording-service calls (StartRecording and the status check for two
//    recorders) made by a bare client.
// 2. The daemon's resident memory and open descriptors over 10 000 StartRecording/StopRecording
//    pairs on the bus and 10 000 mute toggles by key.
#include "bench/opctl/bench_common.h"
#include "daemon_bed.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace {

using namespace kestrove_daemon_bed;
using namespace opctl_bench;

// Counts can be lowered for a quick look: OPCTL_KEYS_BENCH_SCALE=<divisor>.
int scaled(int n)
{
    const char* s = g_getenv("OPCTL_KEYS_BENCH_SCALE");
    const int d = s ? std::max(1, atoi(s)) : 1;
    return std::max(10, n / d);
}
const int kPresses = scaled(200);
const int kPairs = scaled(10000);
const int kToggles = scaled(10000);

// The main key records, the function key stops; the function key toggles the mute when not
// recording (its double press as well, so that every press toggles once).
constexpr const char* kRules = R"(<kestrove_rules>
  <input_rule id="1001" status="1001"><action id="3200" method="3200"/></input_rule>
  <input_rule id="1002" status="3200"><action id="3200" method="3201"/></input_rule>
  <input_rule id="1002" status="1001"><action id="4003" method="4000"/></input_rule>
  <input_rule id="1002" status="1003"><action id="4003" method="4000"/></input_rule>
</kestrove_rules>
)";

// Resident memory (KiB) and open descriptors of a process.
std::pair<long, long> footprint(pid_t pid)
{
    long rss = -1;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    long fds = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
        ++fds;
    return {rss, fds};
}

// The arrival time (µs since 1970) of the main recorder's last StartRecording.
gint64 last_main_start(DaemonBed& bed)
{
    auto calls = bed.bed.recording_calls("StartRecording");
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
        const char* name = nullptr;
        g_variant_get_child(it->args.get(), 2, "&s", &name);
        if (g_strcmp0(name, "bwc") == 0) return it->time_us;
    }
    return 0;
}

TEST(OpctlKeysBench, KeyReleaseToRecordingAndTriggerBesideABareClientThenFootprint)
{
    DaemonBed bed({.settings = "", .rules = kRules});
    ASSERT_TRUE(bed.control().set_value("recording.Media", g_variant_new_boolean(FALSE)));
    TriggerWatch watch;
    auto daemon = bed.start_ready();
    ASSERT_TRUE(daemon);
    auto handled = [&](const char* action) {
        auto l = daemon->wait_for_line(std::string("Action ") + action + "\\(.*handled", 30s);
        if (!l) ADD_FAILURE() << action << daemon->tail(10);
        return bool(l);
    };

    // 1. Key release -> StartRecording at the recording service, and -> Trigger.
    std::vector<double> to_start, to_trigger;
    for (int i = 0; i < kPresses + 10; ++i) {
        DaemonBed::key(*bed.keys, kMainKey, 1);
        std::this_thread::sleep_for(20ms);
        const size_t before = watch.got().size();
        const gint64 real = g_get_real_time(), mono = g_get_monotonic_time();
        DaemonBed::key(*bed.keys, kMainKey, 0);
        ASSERT_TRUE(watch.wait(before + 1, 10s));
        const gint64 got = watch.got()[before].received_us;
        ASSERT_TRUE(handled("start_recording"));
        if (i >= 10) {  // the first ones warm up
            to_trigger.push_back((got - mono) / 1000.0);
            to_start.push_back((last_main_start(bed) - real) / 1000.0);
        }
        DaemonBed::tap(*bed.keys, kFunctionKey, 20ms);
        ASSERT_TRUE(watch.wait(before + 2, 10s));
        ASSERT_TRUE(handled("stop_recording"));
    }

    // The same recording-service calls from a bare client on recorders of its own.
    std::vector<double> bare_start, bare_all;
    {
        auto conn = own_connection();
        BareRecorders bare_recorders{conn.get()};
        bare_recorders.create();
        if (::testing::Test::HasFatalFailure()) return;
        for (int i = 0; i < kPresses + 10; ++i) {
            bwc::GCharPtr uuid(g_uuid_string_random());
            const gint64 t0 = g_get_monotonic_time();
            const gint64 first = bare_recorders.start(uuid.get());
            if (i >= 10) {
                bare_start.push_back((first - t0) / 1000.0);
                bare_all.push_back((g_get_monotonic_time() - t0) / 1000.0);
            }
            bare_recorders.stop();
        }
        bare_recorders.destroy();
    }
    const Quantiles ks = quantiles(to_start), kt = quantiles(to_trigger), bs = quantiles(bare_start),
                    ba = quantiles(bare_all);
    std::printf("Key release -> StartRecording at the recording service: median %.2f ms, p99 %.2f ms; a bare "
                "client's StartRecording: median %.2f ms, p99 %.2f ms\n",
                ks.median, ks.p99, bs.median, bs.p99);
    std::printf("Key release -> Trigger (both recorders): median %.2f ms, p99 %.2f ms; the same four recording "
                "calls from a bare client: median %.2f ms, p99 %.2f ms; the key path adds %.2f ms to the median\n",
                kt.median, kt.p99, ba.median, ba.p99, kt.median - ba.median);

    // 2. Footprint over trigger pairs on the bus and mute toggles by key.
    auto conn = own_connection();
    auto pair = [&] {
        call(conn.get(), KESTROVE_TRIGGERS_NAME, KESTROVE_TRIGGERS_PATH, KESTROVE_TRIGGERS_INTERFACE, "StartRecording",
             g_variant_new("(s)", "Holster"));
        call(conn.get(), KESTROVE_TRIGGERS_NAME, KESTROVE_TRIGGERS_PATH, KESTROVE_TRIGGERS_INTERFACE, "StopRecording",
             g_variant_new("(s)", "Holster"));
    };
    for (int i = 0; i < 200; ++i) pair();
    const auto [rss0, fds0] = footprint(daemon->pid());
    const gint64 p0 = g_get_monotonic_time();
    for (int i = 0; i < kPairs; ++i) {
        pair();
        if (i % 1000 == 999) {
            ASSERT_TRUE(bed.control().clear_calls());  // keeps the simulator's log small
        }
    }
    const double pairs_s = (g_get_monotonic_time() - p0) / 1e6;
    const auto [rss1, fds1] = footprint(daemon->pid());
    const gint64 m0 = g_get_monotonic_time();
    for (int i = 0; i < kToggles; ++i) {
        DaemonBed::tap(*bed.keys, kFunctionKey, bwc::Millis(2));
        ASSERT_TRUE(handled("toggle_audio_mute")) << i;
    }
    const double toggles_s = (g_get_monotonic_time() - m0) / 1e6;
    const auto [rss2, fds2] = footprint(daemon->pid());
    std::printf("Footprint: resident %ld KiB, %ld descriptors after warm-up; %ld KiB, %ld after %d trigger pairs "
                "(%.1f s); %ld KiB, %ld after %d mute toggles (%.1f s)\n",
                rss0, fds0, rss1, fds1, kPairs, pairs_s, rss2, fds2, kToggles, toggles_s);
    EXPECT_EQ(fds1, fds0);
    EXPECT_EQ(fds2, fds0);
    DaemonBed::stop(*daemon, "bench");
}

} // namespace
