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

// The strings of an "as" value of the simulator (empty when it cannot be read).
std::vector<std::string> strv_value(const Control& control, const std::string& key);
// Whether an LED state is in force on the simulated LED controller.
bool led_in_force(const Control& control, const std::string& state);

// How often the platform saw `name`, written "Interface.Method" with the interface's "com.norv."
// prefix left out (e.g. "Pordane.Reboot", "bwc.Velmar.FinalizeRecordings").
int count_calls(const Control& control, const std::string& name);

} // namespace bwc::sim
