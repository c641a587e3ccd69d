// The installed lumbrin in the sandbox with what it drives: the simulated platform (LED controller,
// access point of "wlan0" behind libcarnow, channel service, DHCP server, GNSS daemon, storage,
// battery, the unit "httpd" as the real Apache of the companion web bed), the real plimsor on
// mocked beeper and vibrator devices, and the key device "/dev/input/event2" mocked by the test.
#pragma once

#include "input_device.h"
#include "sim/platform/control/testing.h"
#include "web_bed.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lumbrin::daemonbed {

using namespace webbed;
using bwc::devmock::InputDevice;

inline constexpr const char* kKeyDevice = "/dev/input/event2";
inline constexpr const char* kVibratorPath = "/dev/input/by-path/platform-vibrator-event";
inline constexpr const char* kBeeperPath = "/dev/input/by-path/platform-beeper-event";
inline constexpr const char* kDefaultTarget = "/etc/systemd/system/default.target";
inline constexpr const char* kStatusFile = "/etc/ldx/status.json";
inline constexpr uint16_t kTop = 148, kSide = 149;

inline std::string cfg_path() { return std::string(kTmp) + "/cfg.json"; }

// Changes the prepared configuration: `edit` gets the document.
template <class F>
inline void edit_cfg(F edit)
{
    json_t* doc = json_load_file(cfg_path().c_str(), 0, nullptr);
    ASSERT_NE(doc, nullptr);
    edit(doc);
    ASSERT_EQ(json_dump_file(doc, cfg_path().c_str(), JSON_INDENT(2)), 0);
    json_decref(doc);
}

// The default-target link, stamped `age_s` seconds ago (the undocking time).
inline void undock(int64_t age_s) { ASSERT_TRUE(link_default_target(kDefaultTarget, age_s)); }

class Bed {
public:
    ~Bed() { stop_leftover_web_server(); }

    // `phones` pairing requests (none paired) and the access point in the configuration.
    void start(int phones, const std::vector<std::string>& sim_args = {})
    {
        ASSERT_EQ(prepare(LUMBRIN_WEB_CONF, phones, 0), "");
        start_prepared(sim_args);
    }
    // The same on a configuration prepared by the caller.
    void start_prepared(const std::vector<std::string>& sim_args = {})
    {
        edit_cfg([](json_t* doc) {
            json_object_set_new(doc, "AccessPoint",
                                json_pack("{s:s, s:s, s:I, s:b}", "SSID", "BWC-0001", "WPA2Key", "correct horse",
                                          "Channel", json_int_t(6), "Hidden", 0));
        });
        undock(0);
        fs::create_directories("/etc/ldx");
        // "wlan0" as the network daemon would find it; its peer plays the phone's side.
        auto r = h::run({.argv = {"sh", "-c", "ip link show wlan0 >/dev/null 2>&1 || "
                                              "{ ip link add wlan0 type veth peer name phone0 && ip link set wlan0 up; }"}},
                        10s);
        ASSERT_TRUE(r && r->status.success());
        std::vector<std::string> args = httpd_unit_args();
        for (const char* s : {"morrant", "tolmund", "prandel"}) args.insert(args.end(), {"--enable", s});
        args.insert(args.end(), sim_args.begin(), sim_args.end());
        auto sim = bwc::sim::start_sim(args);
        ASSERT_TRUE(sim) << sim.error().message();
        sim_ = std::make_unique<bwc::sim::RunningSim>(std::move(*sim));

        keys_ = std::move(*InputDevice::create(dir_.file("keys")));
        vibrator_ = std::move(*InputDevice::create(dir_.file("vibrator")));
        beeper_ = std::move(*InputDevice::create(dir_.file("beeper")));
        auto plimsor = h::Process::start({.argv = {"/usr/bin/plimsor"},
                                          .env = devmock_env({{kVibratorPath, vibrator_->socket_path()},
                                                              {kBeeperPath, beeper_->socket_path()}}),
                                          .echo = false});
        ASSERT_TRUE(plimsor) << plimsor.error().message();
        plimsor_ = std::move(*plimsor);
        ASSERT_TRUE(h::wait_for_bus_name("com.norv.Plimsor", 10s));
    }

    static std::map<std::string, std::string> devmock_env(const std::map<std::string, std::string>& map)
    {
        std::map<std::string, std::string> env;
        std::vector<std::pair<std::string, std::string>> paths(map.begin(), map.end());
        for (const auto& kv : bwc::devmock::child_env(bwc::devmock::map_value(paths))) {
            auto eq = kv.find('=');
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        return env;
    }

    // Starts lumbrin with the unit's options (the configuration at the bed's path) and `extra`;
    // without `with_keys` the key device does not exist.
    std::unique_ptr<h::Process> lumbrin(const std::vector<std::string>& extra = {}, bool with_keys = true)
    {
        std::vector<std::string> argv = {"/usr/bin/lumbrin", "-c", cfg_path(), "-s", kStatusFile, "-a", "2"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::map<std::string, std::string> env;
        if (with_keys) env = devmock_env({{kKeyDevice, keys_->socket_path()}});
        env["G_MESSAGES_DEBUG"] = "lumbrin";
        auto p = h::Process::start({.argv = argv, .env = env, .name = "lumbrin"});
        if (!p) {
            ADD_FAILURE() << p.error().message();
            return nullptr;
        }
        return std::move(*p);
    }

    // A key change stamped now, as the kernel does.
    void key(uint16_t code, int32_t value)
    {
        const gint64 now = g_get_monotonic_time();
        keys_->send({{now / G_USEC_PER_SEC, now % G_USEC_PER_SEC, 1, code, value}});
    }
    // Top, then side, both released again.
    void toggle()
    {
        key(kTop, 1);
        g_usleep(50 * 1000);
        key(kSide, 1);
        g_usleep(50 * 1000);
        key(kSide, 0);
        key(kTop, 0);
    }

    // The simulator's calls of one method, each as its printed arguments.
    std::vector<std::string> calls(const std::string& iface, const std::string& method) const
    {
        std::vector<std::string> out;
        auto c = sim_->control.calls(iface, method);
        if (!c) return out;
        for (const auto& call : *c) out.push_back(call.args.print());
        return out;
    }
    std::vector<std::string> led_calls() const { return calls("com.norv.LEDController", "ReplaceState"); }
    // Calls of every interface in the order they arrived, as "Interface.Method".
    std::vector<std::string> all_calls(const std::string& iface_prefix) const
    {
        std::vector<std::string> out;
        auto c = sim_->control.calls();
        if (!c) return out;
        for (const auto& call : *c)
            if (call.interface_name.rfind(iface_prefix, 0) == 0) out.push_back(call.interface_name + "." + call.method);
        return out;
    }
    void clear_calls() const { (void)sim_->control.clear_calls(); }

    std::unique_ptr<bwc::sim::RunningSim> sim_;
    h::TempDir dir_;
    std::unique_ptr<InputDevice> keys_, vibrator_, beeper_;
    std::unique_ptr<h::Process> plimsor_;
};

// The LED calls of the events as the simulator prints their arguments.
inline const std::string kEvent0 = "(@as [], ['LED_STATE_LDX_WIFI_PAIR_ACCEPTING', 'LED_STATE_LDX_WIFI_PAIR_SUCCESS', "
                                   "'LED_STATE_LDX_WIFI_PAIR_FAILURE', 'LED_STATE_LDX_WIFI_APP_ERROR'])";
inline const std::string kEvent1 = kEvent0;
inline const std::string kEvent3 = "(@as [], @as [])";
inline const std::string kEvent6 = "(@as [], ['LED_STATE_LDX_WIFI_PAIR_ACCEPTING'])";
inline const std::string kEvent2 = "(['LED_STATE_LDX_WIFI_PAIR_ACCEPTING'], @as [])";
inline const std::string kEvent7 = "(['LED_STATE_LDX_WIFI_APP_ERROR'], ['LED_STATE_LDX_WIFI_PAIR_ACCEPTING', "
                                   "'LED_STATE_LDX_WIFI_PAIR_SUCCESS', 'LED_STATE_LDX_WIFI_PAIR_FAILURE'])";

} // namespace lumbrin::daemonbed
