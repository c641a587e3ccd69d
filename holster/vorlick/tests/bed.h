// The holster daemon's system-test bed: the fake BlueZ, sim-platform's LED controller and operation
// triggers, the real plimsor on mocked feedback devices, and readers of the daemon's files.
#pragma once

#include "docked/holster/holster.h"
#include "input_device.h"
#include "sim/bluez/fake_bluez.h"
#include "sim/platform/control/testing.h"
#include "tests/harness/harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

namespace vorlick_bed {

using namespace std::chrono_literals;
using bwc::sim::FakeBluez;
namespace h = bwc::harness;

constexpr const char* kVorlick = "/usr/bin/vorlick";
constexpr const char* kAddr = "C0:FF:EE:00:00:01";
constexpr const char* kBattery = "/run/bwc-vorlick/battery_lvl";
constexpr const char* kConn = "/run/bwc-vorlick/conn_status";
constexpr const char* kStatus = "/var/spool/storage/SD_DISK/bwc-vorlick/vorlick_status.conf";
constexpr const char* kTriggers = "com.norv.bwc.OperationTriggers";

// Nullopt means the file could not be opened, which lets tests tell a removed file from an empty
// one.
inline std::optional<std::string> slurp(const std::string& path)
{
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Calls f about once per millisecond until it returns true. The deadline is checked only after a
// failed call, so f runs at least once, and a slow f can overrun the timeout.
template <class F>
bool eventually(F f, std::chrono::milliseconds timeout = 10s)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class VorlickSystem : public ::testing::Test {
public:
    // The order matters: the mocked devices must exist before plimsor starts, because their socket
    // paths go into its environment, and its bus name must be up before a daemon under test asks
    // for feedback.
    void SetUp() override
    {
        auto sim = bwc::sim::start_sim({"--enable", "triggers"});
        ASSERT_TRUE(sim) << sim.error().message();
        sim_ = std::make_unique<bwc::sim::RunningSim>(std::move(*sim));
        auto vib = bwc::devmock::InputDevice::create(dir_.file("vibrator"));
        auto beep = bwc::devmock::InputDevice::create(dir_.file("beeper"));
        ASSERT_TRUE(vib && beep);
        vibrator_ = std::move(*vib);
        beeper_ = std::move(*beep);
        std::map<std::string, std::string> env;
        for (const auto& kv : bwc::devmock::child_env(bwc::devmock::map_value(
                 {{"/dev/input/by-path/platform-vibrator-event", vibrator_->socket_path()},
                  {"/dev/input/by-path/platform-beeper-event", beeper_->socket_path()}}))) {
            // Splits at the first '=', so a value may itself contain that character.
            auto eq = kv.find('=');
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        auto p = h::Process::start({.argv = {"/usr/bin/plimsor"}, .env = env});
        ASSERT_TRUE(p) << p.error().message();
        plimsor_ = std::move(*p);
        ASSERT_TRUE(h::wait_for_bus_name("com.norv.Plimsor", 10s));
        // mkdir makes one level at a time, so the parent comes first. Its result is not checked: a
        // directory left by an earlier test stays in place.
        mkdir("/run/bwc-vorlick", 0755);
        mkdir("/var/spool/storage/SD_DISK", 0755);
        mkdir("/var/spool/storage/SD_DISK/bwc-vorlick", 0755);
        restart_bluez();
    }

    // Gives a test, or one case of a table, a fresh BlueZ with a single adapter, no daemon files,
    // and no recorded calls or injections in the simulator. The simulator and plimsor keep
    // running.
    void restart_bluez()
    {
        if (bluez_) {
            bluez_.reset();
            // The new fake needs the name org.bluez, so the old owner must have left the bus
            // first.
            ASSERT_TRUE(h::wait_for_bus_name_gone("org.bluez", 10s));
        }
        auto f = FakeBluez::start();
        ASSERT_TRUE(f) << f.error().message();
        bluez_ = std::move(*f);
        ASSERT_TRUE(bluez_->add_adapter("hci0", "00:1A:7D:DA:71:13"));
        unlink(kBattery);
        unlink(kConn);
        unlink(kStatus);
        ASSERT_TRUE(sim_->control.clear_calls());
        ASSERT_TRUE(sim_->control.clear_injections());
    }

    // Takes the arguments without the program name. The debug variable makes GLib print its debug
    // and info messages too, so that tests can match them. Returns null after a failed start, so
    // callers check before use.
    std::unique_ptr<h::Process> start(std::vector<std::string> args)
    {
        args.insert(args.begin(), kVorlick);
        auto p = h::Process::start({.argv = args, .env = {{"G_MESSAGES_DEBUG", "all"}}});
        EXPECT_TRUE(p) << p.error().message();
        return p ? std::move(*p) : nullptr;
    }

    // The status file through both readers of the docked session.
    bwc::holster::StatusMap status()
    {
        auto text = slurp(kStatus);
        // A missing file gives an empty map, in which a key looked up with [] reads as "".
        if (!text) return {};
        auto direct = bwc::holster::parse_status(*text);
        // The service reads the same status file but keeps its configuration in the temporary
        // directory. Its answer must equal the direct parse.
        bwc::holster::Service service(bwc::holster::conf_store(0, dir_.file("holster.conf")),
                                      bwc::holster::status_store(kStatus), nullptr);
        auto via = service.GetStatus();
        EXPECT_TRUE(via);
        if (via) {
            EXPECT_EQ(*via, direct);
        }
        return direct;
    }

    // The arguments come back in GVariant text form, for example "(['X'], @as [])". A failed query
    // looks the same as no calls.
    std::vector<std::string> led_calls()
    {
        std::vector<std::string> out;
        auto calls = sim_->control.calls("com.norv.LEDController", "ReplaceState");
        if (calls)
            for (const auto& c : *calls) out.push_back(c.args.print());
        return out;
    }
    std::vector<std::string> actions()
    {
        std::vector<std::string> out;
        // The rfind at position 0 is a prefix test, and 8 is the length of "perform ", so "perform
        // BEEPER_SHORT" yields "BEEPER_SHORT".
        for (const auto& l : plimsor_->lines())
            if (l.text.rfind("perform ", 0) == 0) out.push_back(l.text.substr(8));
        return out;
    }
    int recordings() { return bwc::sim::count_calls(sim_->control, "bwc.OperationTriggers.StartRecording"); }

    // Adds a device that BlueZ already lists, paired or not, with the given services. After a
    // failed add the path is empty.
    std::string sensor(bool paired, std::vector<bwc::sim::Service> layout = FakeBluez::sensor_layout(87),
                       const std::string& name = "YA H42")
    {
        auto p = bluez_->add_device("hci0", kAddr, name, paired);
        EXPECT_TRUE(p) << p.error().message();
        EXPECT_TRUE(bluez_->set_layout(p ? *p : "", layout));
        return p ? *p : "";
    }
    // An advertising sensor not yet known to BlueZ; returns its future object path.
    std::string advertised(std::vector<bwc::sim::Service> layout = FakeBluez::sensor_layout(87),
                           const std::string& name = "YA H42")
    {
        std::string path = FakeBluez::device_path("hci0", kAddr);
        EXPECT_TRUE(bluez_->set_layout(path, layout));
        EXPECT_TRUE(bluez_->advertise("hci0", kAddr, name));
        return path;
    }

    // Members are destroyed in reverse order: plimsor goes before the devices it reads, and the
    // directory goes last because the devices were created inside it.
    h::TempDir dir_;
    std::unique_ptr<bwc::sim::RunningSim> sim_;
    std::unique_ptr<bwc::devmock::InputDevice> vibrator_, beeper_;
    std::unique_ptr<h::Process> plimsor_;
    std::unique_ptr<FakeBluez> bluez_;
};

} // namespace vorlick_bed
