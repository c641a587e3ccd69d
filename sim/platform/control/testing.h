// For system tests inside the sandbox: the platform simulator started as a child of the test,
// with a control client on the system bus.
#pragma once

#include "sim/platform/control/control.h"
#include "tests/harness/harness.h"

#include <memory>
#include <string>
#include <vector>

namespace bwc::sim {

struct RunningSim {
    std::unique_ptr<harness::Process> process; // killed and reaped when dropped
    GObjectPtr<GDBusConnection> bus;            // the test's system-bus connection
    Control control;
};

// Starts the installed simulator with `args` (e.g. {"--disable", "leds"}) and waits until all its
// names are owned.
Result<RunningSim> start_sim(const std::vector<std::string>& args = {},
                             harness::Millis timeout = harness::Millis(10000));

} // namespace bwc::sim
