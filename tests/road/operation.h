// The camera's operation control in a road test: the installed kestrove as its unit starts it, on the
// camera's key device (the one that also carries the dock switch), with the sample rules and input
// definitions, its settings file, no helmet camera attached, and a notification socket for
// "READY=1". The road's simulated platform and sarvik run already.
#pragma once

#include "daemon_bed.h"
#include "kestrove_conf_items.h"
#include "tests/road/road.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace bwc::road {

struct Operation {
    std::unique_ptr<devmock::InputDevice> helmet;
    std::unique_ptr<harness::NotifySocket> notify;
    std::unique_ptr<harness::Process> kestrove;

    // Starts kestrove with `settings` in its settings file and waits until it is ready and has
    // opened `keys`. Call with ASSERT_NO_FATAL_FAILURE.
    void start(devmock::InputDevice& keys, const harness::TempDir& work, const std::string& settings = "")
    {
        namespace kdb = kestrove_daemon_bed;
        using namespace std::chrono_literals;
        std::filesystem::create_directories("/etc/kestrove");
        std::ofstream(KESTROVE_CONF_PATH) << settings;
        std::ofstream(KESTROVE_RULES_PATH) << kdb::sample_rules();
        std::ofstream("/etc/kestrove/input.xml") << kdb::read_text(std::string(KESTROVE_SAMPLE_DIR) + "/input.xml");
        auto hm = devmock::InputDevice::create(work.file("helmet"));
        ASSERT_TRUE(hm) << hm.error().message();
        helmet = std::move(*hm);
        helmet->unplug();  // no helmet camera today
        auto n = harness::NotifySocket::create();
        ASSERT_TRUE(n) << n.error().message();
        notify = std::move(*n);
        const int opened = keys.open_count();  // other programs may read the keys too
        auto env = input_env({{kdb::kKeyDevice, &keys}, {kdb::kHelmetDevice, helmet.get()}});
        env.insert(notify->env());
        auto k = harness::Process::start({.argv = {"/usr/bin/kestrove"}, .env = env});
        ASSERT_TRUE(k) << k.error().message();
        kestrove = std::move(*k);
        auto ready = notify->wait_for("READY=1", 60s);
        ASSERT_TRUE(ready) << ready.error().message() << kestrove->tail(30);
        ASSERT_TRUE(keys.wait_open(opened + 1, 10s)) << kestrove->tail(30);
    }

    // SIGTERM, as the docking's reboot ends it.
    void stop()
    {
        if (!kestrove) return;
        EXPECT_GE(kestrove_daemon_bed::DaemonBed::stop(*kestrove, "kestrove"), 0);
        kestrove.reset();
    }

    ~Operation()
    {
        if (kestrove) kestrove->terminate(std::chrono::seconds(10));
    }
};

} // namespace bwc::road
