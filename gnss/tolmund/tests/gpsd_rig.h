// Debian's gpsd on the simulated receiver's "/dev/ttyS0" (receiver_rig.h), and the receiver's two
// gpiomap power files laid out by umockdev's testbed, which the installed tolmund reads under
// umockdev's preload (UMOCKDEV_PRELOAD).
#pragma once

#include "gpsc.h"
#include "sim/gnss/client.h"
#include "tests/harness/harness.h"

#include <gtest/gtest.h>
#include <umockdev.h>

#include <map>
#include <memory>
#include <string>

namespace tolmund::testing {

struct GpsdRig {
    std::unique_ptr<bwc::harness::Process> gpsd;
    UMockdevTestbed* testbed = nullptr;
    bwc::GCharPtr root;

    GpsdRig() = default;
    GpsdRig(const GpsdRig&) = delete;
    GpsdRig& operator=(const GpsdRig&) = delete;
    ~GpsdRig()
    {
        if (testbed) g_object_unref(testbed);
    }

    // gpsd on "/dev/ttyS0", once it answers on its control socket. Call with ASSERT_NO_FATAL_FAILURE.
    void start_gpsd()
    {
        namespace h = bwc::harness;
        using namespace std::chrono_literals;
        auto g = h::Process::start({.argv = {"gpsd", "-N", "-n", "-p", "-F", "/run/gpsd.sock", "/dev/ttyS0"}});
        ASSERT_TRUE(g) << g.error().message();
        gpsd = std::move(*g);
        ASSERT_TRUE(h::wait_for_file("/run/gpsd.sock", 5s));
        // The first control-socket exchange after gpsd's start can take over a second: wait for
        // one (an empty UBX frame of a class no one uses) before the daemon starts.
        auto probe = tolmund::GpsClient::create();
        ASSERT_TRUE(h::wait_until([&] { return probe || (probe = tolmund::GpsClient::create()); }, 5s, 50ms));
        ASSERT_TRUE(h::wait_until(
            [&] { return bool((*probe)->unix_command(tolmund::kGpsdControlSocket, "&/dev/ttyS0=b562ff000000fffc")); },
            10s, 50ms));
    }

    // The power files "gps_uart_enable" and "gps_enable" (value 0), shown to the simulated receiver
    // as its power lines. Call with ASSERT_NO_FATAL_FAILURE.
    void power_lines(const bwc::sim::gnss::Client& receiver)
    {
        testbed = umockdev_testbed_new();
        for (const char* dev : {"gps_uart_enable", "gps_enable"}) {
            std::string rec = std::string("P: /devices/virtual/gpiomap/") + dev + "\nE: SUBSYSTEM=gpiomap\nA: value=0\n";
            GError* err = nullptr;
            ASSERT_TRUE(umockdev_testbed_add_from_string(testbed, rec.c_str(), &err)) << (err ? err->message : "");
        }
        root.reset(umockdev_testbed_get_root_dir(testbed));
        const std::string base = power_dir();
        ASSERT_TRUE(receiver.command("powerfiles " + base + "gps_uart_enable/value " + base + "gps_enable/value"));
    }
    std::string power_dir() const { return std::string(root.get()) + "/sys/devices/virtual/gpiomap/"; }

    // The environment of a tolmund that sees the testbed's files.
    std::map<std::string, std::string> daemon_env() const
    {
        return {{"UMOCKDEV_DIR", root.get()}, {"LD_PRELOAD", UMOCKDEV_PRELOAD}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    }
};

} // namespace tolmund::testing
