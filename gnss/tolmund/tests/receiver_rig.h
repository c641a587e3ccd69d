// The simulated devices of the GNSS system tests: sim-platform, and sim-gnss on a pty laid over
// "/dev/ttyS0" (pty-over, at PTY_OVER), sending five fixes a second.
#pragma once

#include "sim/platform/control/testing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <optional>

namespace tolmund::testing {

struct ReceiverRig {
    std::optional<bwc::sim::RunningSim> sim;
    std::unique_ptr<bwc::harness::Process> receiver;

    // Call with ASSERT_NO_FATAL_FAILURE.
    void start()
    {
        using namespace std::chrono_literals;
        auto s = bwc::sim::start_sim();
        ASSERT_TRUE(s) << s.error().message();
        sim.emplace(std::move(*s));
        start_receiver();
    }

    // The receiver alone, beside a simulated platform someone else started.
    void start_receiver()
    {
        using namespace std::chrono_literals;
        mkdir("/run/bwc-sim", 0755);
        auto rx = bwc::harness::Process::start({.argv = {PTY_OVER, "/dev/ttyS0", "--", "/usr/libexec/bwc-sim/sim-gnss",
                                                         "--tty-fd", "3", "--rate", "5"}});
        ASSERT_TRUE(rx) << rx.error().message();
        receiver = std::move(*rx);
        ASSERT_TRUE(receiver->wait_for_line("sim-gnss: ready", 5s));
    }
};

} // namespace tolmund::testing
