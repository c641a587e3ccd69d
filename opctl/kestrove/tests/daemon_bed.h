// The installed kestrove in the sandbox with its peers: sim-platform (operating state from the real
// ranfel, started by the bus on the first read, over the simulator's default target), sarvik and
// plimsor on mocked beeper and vibrator (kestrove_bed::Bed), the key device "/dev/input/event2"
// and the helmet camera's keys "/dev/RQ5804" played by devmock, the sample rules and input
// definitions (or a test's own), and a notification socket for "READY=1".
#pragma once

#include "opstate.h"
#include "tests/bed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace kestrove_daemon_bed {

namespace h = bwc::harness;
using namespace std::chrono_literals;

inline constexpr const char* kKeyDevice = "/dev/input/event2";
inline constexpr const char* kHelmetDevice = "/dev/RQ5804";
inline constexpr guint16 kMainKey = 260;
inline constexpr guint16 kFunctionKey = 261;
inline constexpr guint16 kHelmetKey = 262;
inline constexpr guint16 kBatteryKey = 236;
inline constexpr guint16 kDockSwitch = 5;

inline std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The sample rules (platform data) with `extra` rules added before the end.
inline std::string sample_rules(const std::string& extra = "")
{
    std::string text = read_text(std::string(KESTROVE_SAMPLE_DIR) + "/rules.xml");
    const auto end = text.rfind("</kestrove_rules>");
    if (end == std::string::npos) {
        ADD_FAILURE() << "no sample rules";
        return text;
    }
    return text.insert(end, extra);
}

struct Options {
    std::string settings;  // "/etc/tessor/kestrove.cfg"
    std::vector<std::string> sim_args = {"--value", "systemd.DefaultTarget='bwc-running.target'"};
    std::string rules = sample_rules();
    std::string input = read_text(std::string(KESTROVE_SAMPLE_DIR) + "/input.xml");
    std::string user_id;  // the -u file's content; empty: no -u
};

class DaemonBed {
public:
    explicit DaemonBed(Options o = {}) : options_(std::move(o))
    {
        // The tests of one program share the sandbox: nothing of a previous daemon stays.
        for (const char* f : {KESTROVE_OPSTATE_RUN_PATH, KESTROVE_OPSTATE_PERSIST_PATH, "/etc/kestrove/rules2.xml",
                              "/etc/kestrove/rules3.xml"})
            unlink(f);
        bed.start(options_.settings, options_.sim_args);
        end_ranfel();
        std::ofstream(KESTROVE_RULES_PATH) << options_.rules;
        std::ofstream("/etc/kestrove/input.xml") << options_.input;
        auto k = bwc::devmock::InputDevice::create(dir.file("keys"));
        if (!k) ADD_FAILURE() << k.error().message();
        else keys = std::move(*k);
        auto hm = bwc::devmock::InputDevice::create(dir.file("helmet"));
        if (!hm) ADD_FAILURE() << hm.error().message();
        else helmet = std::move(*hm);
        helmet->unplug();  // the helmet camera is not there until a test plugs it in
        if (!options_.user_id.empty()) std::ofstream(dir.file("user.id")) << options_.user_id;
    }

    // The operating-state service, started by the bus for an earlier test, keeps the state it read
    // from that test's simulator until it idles out: it is ended, so the next read starts it anew.
    void end_ranfel()
    {
        GDBusConnection* conn = bed.sim_->bus.get();
        auto pid = bwc::dbus::call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetConnectionUnixProcessID", g_variant_new("(s)", "com.norv.Ranfel1"), "(u)", 5000);
        if (!pid) return;  // not running
        guint32 id = 0;
        g_variant_get(pid->get(), "(u)", &id);
        if (id > 1) kill(pid_t(id), SIGTERM);
        if (!h::wait_for_bus_name_gone("com.norv.Ranfel1", 10s)) ADD_FAILURE() << "ranfel did not end";
    }

    // Starts the daemon (again, after a previous one ended) with a fresh notification socket.
    std::unique_ptr<h::Process> start(const std::map<std::string, std::string>& extra_env = {})
    {
        auto n = h::NotifySocket::create();
        if (!n) {
            ADD_FAILURE() << n.error().message();
            return nullptr;
        }
        notify = std::move(*n);
        std::map<std::string, std::string> env = extra_env;
        for (const auto& kv : bwc::devmock::child_env(bwc::devmock::map_value(
                 {{kKeyDevice, keys->socket_path()}, {kHelmetDevice, helmet->socket_path()}}))) {
            auto eq = kv.find('=');
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        env.insert(notify->env());
        std::vector<std::string> argv = {"/usr/bin/kestrove"};
        if (!options_.user_id.empty()) argv.insert(argv.end(), {"-u", dir.file("user.id")});
        auto p = h::Process::start({.argv = argv, .env = env});
        if (!p) {
            ADD_FAILURE() << p.error().message();
            return nullptr;
        }
        return std::move(*p);
    }

    // Starts the daemon and waits for "READY=1".
    std::unique_ptr<h::Process> start_ready(const std::map<std::string, std::string>& extra_env = {})
    {
        auto p = start(extra_env);
        if (!p) return nullptr;
        auto ready = notify->wait_for("READY=1", 60s);
        if (!ready) {
            ADD_FAILURE() << ready.error().message() << p->tail(30);
            return nullptr;
        }
        // Set-up ends after the notification; the key device is open by then.
        if (!keys->wait_open(1, 10s)) ADD_FAILURE() << "key device not opened" << p->tail(30);
        return p;
    }

    // One key record on `dev`, stamped now on the monotonic clock as the kernel does.
    static void key(bwc::devmock::InputDevice& dev, guint16 code, int32_t value, guint16 type = EV_KEY)
    {
        const gint64 now = g_get_monotonic_time();
        dev.send({{now / G_USEC_PER_SEC, now % G_USEC_PER_SEC, type, code, value}});
    }
    // A press and release (`held` apart).
    static void tap(bwc::devmock::InputDevice& dev, guint16 code, bwc::Millis held = bwc::Millis(60))
    {
        key(dev, code, 1);
        std::this_thread::sleep_for(held);
        key(dev, code, 0);
    }

    // A press of the main key that starts a recording: its Trigger (the `signals`th of `watch`)
    // and the action's end (keys stamped while an action runs are dropped as stale).
    template <class Watch>
    bool record_by_key(h::Process& daemon, Watch& watch, size_t signals)
    {
        tap(*keys, kMainKey);
        if (!watch.wait(signals, 10s)) {
            ADD_FAILURE() << "no Trigger" << daemon.tail(30);
            return false;
        }
        auto done = daemon.wait_for_line("Action start_recording\\(.*handled", 10s);
        if (!done) ADD_FAILURE() << done.error().message();
        return bool(done);
    }

    // Calls of the simulator, "Interface.Method" arguments printed.
    std::vector<bwc::sim::Call> calls(const std::string& iface, const std::string& method = "")
    {
        auto c = bed.sim_->control.calls(iface, method);
        return c ? *c : std::vector<bwc::sim::Call>{};
    }
    std::vector<std::string> led_replaces()
    {
        std::vector<std::string> out;
        for (const auto& c : calls("com.norv.LEDController", "ReplaceState")) out.push_back(c.args.print());
        return out;
    }
    bool led(const std::string& state) { return bwc::sim::led_in_force(bed.sim_->control, state); }
    bwc::sim::Control& control() { return bed.sim_->control; }
    // Lines of plimsor naming the effect it performed.
    int performed(const std::string& effect)
    {
        int n = 0;
        for (const auto& l : bed.plimsor_->lines())
            if (l.text == "perform " + effect) ++n;
        return n;
    }

    // Ends the daemon with SIGTERM; the time it took in µs (negative when it did not end well).
    static gint64 stop(h::Process& p, const char* why = "")
    {
        const gint64 term = g_get_monotonic_time();
        if (!p.signal(SIGTERM)) return -1;
        auto status = p.wait(30s);
        if (!status) {
            ADD_FAILURE() << why << ": no exit" << p.tail(30);
            return -1;
        }
        EXPECT_TRUE(status->success()) << why << ": " << status->describe() << p.tail(30);
        return g_get_monotonic_time() - term;
    }

    Options options_;
    kestrove_bed::Bed bed;
    h::TempDir dir;
    std::unique_ptr<bwc::devmock::InputDevice> keys;
    std::unique_ptr<bwc::devmock::InputDevice> helmet;
    std::unique_ptr<h::NotifySocket> notify;
};

// Trigger signals of the operation triggers service, received on a connection of their own.
class TriggerWatch {
public:
    struct Signal {
        bool on;
        std::string uuid, trigger;
        gint64 received_us;  // monotonic
    };
    TriggerWatch()
    {
        bwc::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
        conn_.reset(g_dbus_connection_new_for_address_sync(
            address.get(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
        thread_ = std::thread([this] { run(); });
        // Subscribed once its loop runs.
        if (!h::wait_until([&] { return loop_.load() != nullptr; }, 5s)) ADD_FAILURE() << "trigger watch not running";
    }
    ~TriggerWatch()
    {
        h::wait_until([&] { return loop_.load() != nullptr; }, 5s);
        if (GMainLoop* loop = loop_.load()) g_main_loop_quit(loop);
        thread_.join();
    }
    std::vector<Signal> got()
    {
        std::lock_guard l(mu_);
        return got_;
    }
    // "on:trigger" / "off:trigger" texts in order.
    std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        for (const auto& s : got()) out.push_back((s.on ? "on:" : "off:") + s.trigger);
        return out;
    }
    bool wait(size_t n, bwc::Millis timeout)
    {
        return h::wait_until([&] { return got().size() >= n; }, timeout);
    }

private:
    void run()
    {
        ctx_ = g_main_context_new();
        g_main_context_push_thread_default(ctx_);
        {
            bwc::dbus::SignalSubscription sub(conn_.get(), KESTROVE_TRIGGERS_NAME, KESTROVE_TRIGGERS_INTERFACE, "Trigger",
                                              KESTROVE_TRIGGERS_PATH,
                                              [this](const char*, const char*, const char*, GVariant* p) {
                                                  gboolean on = FALSE;
                                                  const char *u = nullptr, *t = nullptr, *ts = nullptr;
                                                  g_variant_get(p, "(b&s&s&s)", &on, &u, &t, &ts);
                                                  std::lock_guard l(mu_);
                                                  got_.push_back({bool(on), u, t, g_get_monotonic_time()});
                                              });
            GMainLoop* loop = g_main_loop_new(ctx_, FALSE);
            loop_pending_ = loop;
            GSource* running = g_idle_source_new();
            g_source_set_callback(running, [](gpointer self) {
                auto* w = static_cast<TriggerWatch*>(self);
                w->loop_ = w->loop_pending_;
                return G_SOURCE_REMOVE;
            }, this, nullptr);
            g_source_attach(running, ctx_);
            g_source_unref(running);
            g_main_loop_run(loop);
            g_main_loop_unref(loop);
        }
        g_main_context_pop_thread_default(ctx_);
        g_main_context_unref(ctx_);
    }
    bwc::GObjectPtr<GDBusConnection> conn_;
    std::thread thread_;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_pending_ = nullptr;
    std::atomic<GMainLoop*> loop_{nullptr};  // set once the loop runs
    std::mutex mu_;
    std::vector<Signal> got_;
};

using kestrove_bed::last_recording;
using kestrove_bed::sarvik_groups;

} // namespace kestrove_daemon_bed
