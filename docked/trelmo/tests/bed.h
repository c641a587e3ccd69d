// Test bed of the installed trelmo in the sandbox: sim-controller (the controller's secure and rescue
// endpoints), the platform simulator (LEDs, device information, systemd, permission service, time,
// firmware manager, storage, battery, pairing state and a scripted upload engine), the real
// operating-state service, dock tool and settings service, and the camera's input device mocked
// below the program. Used by the system test and the session benchmark.
#pragma once

#include "base/dbus.h"
#include "docked/protocol/bwcprotocol.h"
#include "sim/controller/control_client.h"
#include "sim/controller/control_frames.h"
#include "sim/platform/control/testing.h"
#include "tests/harness/devmock/input_device.h"
#include "tests/harness/harness.h"
#include "tests/harness/pki/pki.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <glib.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace trelmo_bed {

namespace fs = std::filesystem;
namespace h = bwc::harness;
namespace proto = bwc::bwcprotocol;
using namespace std::chrono_literals;
using bwc::simctl::SimController;

constexpr const char* kCerts = "/etc/bwc/certs";
constexpr const char* kSerial = "ACC0000001";  // the serial of the test PKI's camera certificate

inline std::string slurp(const std::string& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const std::string& p, const std::string& text)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::string field(const std::string& event, int index) { return bwc::simctl::event_word(event, index); }
inline std::string hex(std::span<const uint8_t> data) { return bwc::simctl::to_hex(data); }
inline std::vector<uint8_t> unhex(const std::string& s) { return bwc::simctl::from_hex(s); }

inline proto::Bytes bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

inline std::string text(const proto::Bytes& b) { return b ? std::string(b->begin(), b->end()) : "<null>"; }

// A message as the controller would send it.
inline std::string frame_hex(const proto::Message& m)
{
    auto f = proto::WsEncodeMsg(m);
    EXPECT_TRUE(f) << f.error().message();
    return f ? hex(*f) : "";
}

struct Bed : ::testing::Test {
    void SetUp() override
    {
        // Every test starts from a camera just activated: nothing kept from an earlier one.
        for (const char* d : {"/etc/bwc", "/etc/vorlick", "/etc/ldx", "/etc/sarvik", "/etc/tessor", "/run/kestrove"}) {
            fs::create_directories(d);
            for (const auto& e : fs::directory_iterator(d)) fs::remove_all(e.path());
        }
        fs::create_directories(kCerts);
        // The settings service runs as ranfel and keeps its files in /etc/tessor.
        struct passwd* pw = getpwnam("ranfel");
        struct group* gr = getgrnam("ranfel");
        ASSERT_TRUE(pw && gr);
        ASSERT_EQ(chown("/etc/tessor", pw->pw_uid, gr->gr_gid), 0);

        auto c = SimController::start_installed(work.path(), "scu-gen-1", scu_args);
        ASSERT_TRUE(c) << c.error().message();
        scu = std::move(*c);
        for (const auto& e : fs::directory_iterator(scu->pki_dir() + "/camera"))
            fs::copy_file(e.path(), fs::path(kCerts) / e.path().filename(), fs::copy_options::overwrite_existing);

        auto d = bwc::devmock::InputDevice::create(work.file("event2"));
        ASSERT_TRUE(d) << d.error().message();
        dev = std::move(*d);
        dev->set_switch(SW_DOCK, true);
    }

    void start_platform(std::vector<std::string> extra = {}, bool engine = true)
    {
        std::vector<std::string> args{"--enable", "prandel", "--value",
                                      "deviceinfo.SerialNumber='" + std::string(kSerial) + "'"};
        if (engine) args.insert(args.end(), {"--enable", "velmar"});
        args.insert(args.end(), extra.begin(), extra.end());
        auto s = bwc::sim::start_sim(args);
        ASSERT_TRUE(s) << s.error().message();
        sim.emplace(std::move(*s));
    }

    void start_settings()
    {
        auto p = h::Process::start({.argv = {"/usr/bin/brelloch", "-n", "-d", "/usr/lib/tessor"}});
        ASSERT_TRUE(p) << p.error().message();
        settings = std::move(*p);
        ASSERT_TRUE(settings->wait_for_line("Acquired the name com.norv.bwc.Tessor", 10000ms));
    }

    std::map<std::string, std::string> trelmo_env()
    {
        std::map<std::string, std::string> env{{"SCU_INSECURE_ENDPOINT", "127.0.0.1:8600"},
                                               {"SCU_SECURE_ENDPOINT", "127.0.0.1:8610"}};
        for (const auto& kv : bwc::devmock::child_env(
                 bwc::devmock::map_value({{"/dev/input/event2", dev->socket_path()}}))) {
            auto eq = kv.find('=');
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        return env;
    }

    void start_trelmo(std::map<std::string, std::string> env_over = {})
    {
        auto n = h::NotifySocket::create();
        ASSERT_TRUE(n) << n.error().message();
        notify = std::move(*n);
        auto env = trelmo_env();
        env.insert(notify->env());
        for (auto& [k, v] : env_over) env[k] = v;
        auto p = h::Process::start({.argv = {"/usr/bin/trelmo"}, .env = env});
        ASSERT_TRUE(p) << p.error().message();
        trelmo = std::move(*p);
    }

    bwc::sim::Control& control() { return sim->control; }
    void set(const std::string& key, GVariant* v) { ASSERT_TRUE(control().set_value(key, v)); }
    unsigned value_u(const std::string& key)
    {
        auto v = control().value(key);
        return v ? g_variant_get_uint32(v->get()) : 9999;
    }
    std::vector<std::string> leds() { return bwc::sim::strv_value(control(), "led.States"); }
    bool led_on(const std::string& s) { return bwc::sim::led_in_force(control(), s); }
    // How often the platform saw "Interface.Method" (without the "com.norv." prefix).
    int calls_of(const std::string& name) { return bwc::sim::count_calls(control(), name); }
    bool wait_calls(const std::string& name, int at_least, h::Millis timeout = 20000ms)
    {
        return h::wait_until([&] { return calls_of(name) >= at_least; }, timeout, 50ms);
    }

    // The id of the next connection that opens on the secure endpoint (rescue links on the
    // insecure one are skipped).
    std::string wait_session(int timeout_ms = 30000)
    {
        for (;;) {
            auto open = scu->wait_event("open ", timeout_ms);
            EXPECT_TRUE(open) << open.error().message() << "\n" << (trelmo ? trelmo->tail(20) : "");
            if (!open) return "";
            if (field(*open, 2) == "secure") return field(*open, 1);
        }
    }

    // The next message that arrives on connection `id` before `until`: a decoded message, or
    // none when the time is up (frames that do not decode are skipped).
    std::optional<proto::Message> next_message(const std::string& id, std::chrono::steady_clock::time_point until)
    {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto ev = scu->wait_event("recv " + id + " ", int(left.count()));
            if (!ev) return std::nullopt;
            auto msg = proto::WsDecodeMsg(unhex(field(*ev, 2)));
            if (msg) return *msg;
        }
    }
    static std::chrono::steady_clock::time_point in_ms(int ms)
    {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    }

    // Waits for a status report of connection `id` that satisfies `pred` (reports from different
    // tasks arrive in any order: never rely on "the next report"). Other messages are kept for
    // wait_message.
    std::optional<proto::DockedStatus> wait_report(const std::string& id,
                                                   const std::function<bool(const proto::DockedStatus&)>& pred,
                                                   int timeout_ms = 20000)
    {
        auto until = in_ms(timeout_ms);
        while (auto msg = next_message(id, until)) {
            if (auto* st = std::get_if<proto::DockedStatus>(&*msg)) {
                if (pred(*st)) return *st;
            } else {
                others.push_back(*msg);
            }
        }
        return std::nullopt;
    }
    // The next message with type code `code` on connection `id`.
    std::optional<proto::Message> wait_message(const std::string& id, int code, int timeout_ms = 20000)
    {
        auto match = [&](const proto::Message& m) { return proto::type_code(m) == code; };
        auto it = std::find_if(others.begin(), others.end(), match);
        if (it != others.end()) {
            auto m = *it;
            others.erase(it);
            return m;
        }
        auto until = in_ms(timeout_ms);
        while (auto msg = next_message(id, until))
            if (match(*msg)) return msg;
        return std::nullopt;
    }
    void send(const std::string& id, const proto::Message& m)
    {
        auto r = scu->command("send " + id + " " + frame_hex(m));
        ASSERT_TRUE(r) << r.error().message();
    }

    h::TempDir work;
    std::vector<std::string> scu_args;  // extra options of sim-controller, set before SetUp
    std::unique_ptr<SimController> scu;
    std::unique_ptr<bwc::devmock::InputDevice> dev;
    std::optional<bwc::sim::RunningSim> sim;
    std::unique_ptr<h::Process> settings;
    std::unique_ptr<h::NotifySocket> notify;
    std::unique_ptr<h::Process> trelmo;
    std::vector<proto::Message> others;
};

} // namespace trelmo_bed
