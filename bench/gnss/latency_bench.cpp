// Latency added between gpsd's "fix" signal and the PropertiesChanged of com.norv.bwc.Tolmund, as
// an outside client of the bus sees both. Inside the sandbox: Debian's gpsd on a pty over
// "/dev/ttyS0" with sim-gnss, the fix store with a GPX recording open (LEDs off).
//   latency_bench --rate HZ --fixes N --pty-over PATH --sim-gnss PATH
#include "gpsf.h"
#include "gpslog.h"
#include "service.h"
#include "sim/gnss/client.h"
#include "tests/harness/harness.h"

#include <getopt.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
namespace h = bwc::harness;
using namespace tolmund;

namespace {

using Mono = std::chrono::steady_clock;

// Both signals as a client of its own sees them, on a thread and main context of its own.
class Observer {
public:
    void start()
    {
        thread_ = std::thread([this] { run(); });
        while (!ready_) std::this_thread::sleep_for(1ms);
    }
    void stop()
    {
        // Set before the wakeup: run() blocks in its context, and once woken it must find the flag
        // set or it would go back to waiting.
        quit_ = true;
        if (ctx_) g_main_context_wakeup(ctx_);
        thread_.join();
    }
    // Pairs of (fix at gpsd, properties changed) by fix second.
    std::vector<double> latencies_ms()
    {
        std::lock_guard l(m_);
        std::vector<double> out;
        // A second that has only one of the two signals is left out. The map is ordered, so the
        // result runs in order of fix time.
        for (auto& [t, fix] : fix_at_)
            if (auto it = props_at_.find(t); it != props_at_.end())
                out.push_back(std::chrono::duration<double, std::milli>(it->second - fix).count());
        return out;
    }
    // Called from the main thread while the callbacks insert, hence the lock. Each key occurs at
    // most once in props_at_, so every fix adds 0 or 1.
    size_t pairs()
    {
        std::lock_guard l(m_);
        size_t n = 0;
        for (auto& [t, fix] : fix_at_) n += props_at_.count(t);
        return n;
    }

private:
    static void on_fix(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* p, gpointer self)
    {
        // The time is taken first, so that neither unpacking nor waiting for the lock is counted
        // as latency.
        auto now = Mono::now();
        auto* o = static_cast<Observer*>(self);
        if (!g_variant_is_of_type(p, G_VARIANT_TYPE("(didddddddddddds)"))) return;
        double t;
        int mode;
        g_variant_get_child(p, 0, "d", &t);
        g_variant_get_child(p, 1, "i", &mode);
        // gpsd modes below 2 carry no position. The negated comparison also rejects a time that is
        // NaN, which "t <= 0" would let through.
        if (mode < 2 || !(t > 0)) return;
        std::lock_guard l(o->m_);
        // The key is the fix time cut to whole seconds, and emplace keeps the first arrival.
        // 1700000005.2 and 1700000005.9 would thus be one entry, so the count relies on fixes at
        // least a second apart in fix time.
        o->fix_at_.emplace(static_cast<int64_t>(t), now);
    }
    static void on_props(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* p, gpointer self)
    {
        auto now = Mono::now();
        auto* o = static_cast<Observer*>(self);
        // Child 1 is the dictionary of changed properties. It comes with a reference of its own,
        // which is released below whether or not "timestamp" is in it.
        GVariant* changed = g_variant_get_child_value(p, 1);
        gint64 ts = 0;
        if (g_variant_lookup(changed, "timestamp", "x", &ts)) {
            std::lock_guard l(o->m_);
            o->props_at_.emplace(ts, now);
        }
        g_variant_unref(changed);
    }
    void run()
    {
        ctx_ = g_main_context_new();
        // Must precede the subscriptions, which remember the thread-default context and deliver
        // their callbacks there.
        g_main_context_push_thread_default(ctx_);
        bwc::GCharPtr addr(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
        GDBusConnection* c = g_dbus_connection_new_for_address_sync(
            addr.get(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        // The null sender accepts this signal from whichever connection emits it.
        g_dbus_connection_signal_subscribe(c, nullptr, "org.gpsd", "fix", "/org/gpsd", nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_fix, this, nullptr);
        g_dbus_connection_signal_subscribe(c, nullptr, "org.freedesktop.DBus.Properties",
                                           "PropertiesChanged", service::kObjectPath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_props, this, nullptr);
        // A round trip, so that both match rules are in force before the fixes start.
        g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        ready_ = true;
        while (!quit_) g_main_context_iteration(ctx_, TRUE);
        g_object_unref(c);
        g_main_context_pop_thread_default(ctx_);
        g_main_context_unref(ctx_);
    }

    std::thread thread_;
    // Written by run() before it sets ready_, which start() waits for, so stop() may use it from
    // the main thread.
    GMainContext* ctx_ = nullptr;
    std::atomic<bool> ready_{false}, quit_{false};
    std::mutex m_;
    // Arrival times by fix second, filled on the observer's thread and read on the main thread; m_
    // guards both maps.
    std::map<int64_t, Mono::time_point> fix_at_, props_at_;
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Rounds to the nearest rank. With 1000 values, p = 0.99 gives 989.01 + 0.5, so index 989; a
    // single value always gives index 0.
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

} // namespace

int main(int argc, char** argv)
{
    double rate = 1;
    int fixes = 1000;
    std::string pty_over, sim_gnss;
    static const option opts[] = {{"rate", required_argument, nullptr, 'r'},
                                  {"fixes", required_argument, nullptr, 'n'},
                                  {"pty-over", required_argument, nullptr, 'p'},
                                  {"sim-gnss", required_argument, nullptr, 's'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    for (int o; (o = getopt_long(argc, argv, "r:n:p:s:h", opts, nullptr)) != -1;) {
        switch (o) {
        case 'r': rate = std::atof(optarg); break;
        case 'n': fixes = std::atoi(optarg); break;
        case 'p': pty_over = optarg; break;
        case 's': sim_gnss = optarg; break;
        case 'h':
            std::printf("Usage: latency_bench --rate HZ --fixes N --pty-over PATH --sim-gnss PATH\n"
                        "(inside the test sandbox; see bench/gnss/gnss-bench)\n");
            return 0;
        default: return 2;
        }
    }
    auto die = [](const std::string& what) {
        std::fprintf(stderr, "latency_bench: %s\n", what.c_str());
        return 1;
    };
    mkdir("/run/bwc-sim", 0755);
    auto rx = h::Process::start({.argv = {pty_over, "/dev/ttyS0", "--", sim_gnss, "--tty-fd", "3",
                                          "--rate", std::to_string(rate)},
                                 .echo = false});
    if (!rx || !(*rx)->wait_for_line("sim-gnss: ready", 5s)) return die("sim-gnss did not start");
    bwc::sim::gnss::Client gnss;
    // Paused until resume() below, so that the fixes start after the recording is open and the
    // observer has subscribed.
    if (!gnss.pause() || !gnss.hdop(1) || !gnss.time(1700000000) || !gnss.time_step(1))
        return die("cannot script sim-gnss");
    auto gpsd = h::Process::start({.argv = {"gpsd", "-N", "-n", "-p", "-F", "/run/gpsd.sock", "/dev/ttyS0"},
                                   .echo = false});
    if (!gpsd || !h::wait_for_file("/run/gpsd.sock", 5s)) return die("gpsd did not start");
    // These clients are dropped at once; they only show that gpsd accepts a session. The one to
    // keep is created afterwards.
    if (!h::wait_until([] { return static_cast<bool>(GpsClient::create()); }, 5s, 50ms))
        return die("gpsd takes no session");
    auto gpsc = GpsClient::create();
    if (!gpsc) return die(gpsc.error().message());
    if (!h::wait_until([&] { return static_cast<bool>((*gpsc)->unix_command(kGpsdControlSocket, "&/dev/ttyS0=b5620a0400000e34")); }, 10s, 50ms))
        return die("gpsd's control socket does not answer");

    Mmi leds;  // off: no LED calls
    bwc::SystemClock clock;
    bwc::GLibTimers timers;
    h::TempDir dir;
    auto store = FixStore::init(dir.file("gps"), 0, 1, **gpsc, leds, clock, timers,
                                GpxPaths{dir.path(), dir.file("default")});
    if (!store) return die(store.error().message());
    if (!h::wait_for_bus_name(service::kBusName, 5s)) return die("no bus name");
    if (auto r = gps_fix_start_recording(**store); !r) return die(r.error().message());

    Observer obs;
    // Returns once the subscriptions are in force, so the first fix after resume() is not missed.
    obs.start();
    if (!gnss.resume()) return die("cannot resume sim-gnss");
    // The main loop runs as in the daemon (a polling wait would delay the handler to its ticks).
    struct Run {
        Observer* obs;
        size_t want;
        // One and a half times the nominal duration plus 20 s: 1000 fixes at 10 Hz take 100 s and
        // are given 170 s.
        Mono::time_point deadline;
        bool done = false;
        bwc::MainLoopPtr loop{g_main_loop_new(nullptr, FALSE)};
    } run{&obs, static_cast<size_t>(fixes),
          Mono::now() + std::chrono::duration_cast<Mono::duration>(
                            std::chrono::duration<double>(fixes / rate * 1.5 + 20))};
    // Checks every 100 ms whether enough pairs have arrived or time is up. It works on run by
    // address, which is valid because main() stays in the loop below until this source has removed
    // itself.
    g_timeout_add(100, [](gpointer p) -> gboolean {
        auto* r = static_cast<Run*>(p);
        r->done = r->obs->pairs() >= r->want;
        if (!r->done && Mono::now() < r->deadline) return G_SOURCE_CONTINUE;
        g_main_loop_quit(r->loop.get());
        return G_SOURCE_REMOVE;
    }, &run);
    g_main_loop_run(run.loop.get());
    bool done = run.done;
    (void)gnss.pause();
    // Joins the observer's thread, so no pair can be added between reading the latencies and
    // printing them.
    obs.stop();
    auto lat = obs.latencies_ms();
    // Further fixes can arrive between two checks of the timer. Only the first N by fix time are
    // kept, so the statistics cover the number asked for.
    if (lat.size() > static_cast<size_t>(fixes)) lat.resize(fixes);
    std::printf("fix -> PropertiesChanged at %g Hz: %zu fixes%s, median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                rate, lat.size(), done ? "" : " (fewer than asked: time ran out)", percentile(lat, 0.5),
                percentile(lat, 0.99), lat.empty() ? 0.0 : *std::max_element(lat.begin(), lat.end()));
    (void)gps_fix_stop_recording(**store);
    // Depends only on whether all pairs arrived in time; no latency is too high to pass.
    return done ? 0 : 1;
}
