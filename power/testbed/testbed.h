// The power daemons' system-test bed inside the sandbox: the gauge, charger and battery
// power-supply devices on a umockdev testbed, "/dev/input/event2" played by devmock, the platform
// simulator with the operating state of the real ranfel, and signal recording on the test's bus.
#pragma once

#include "input_device.h"

#include "base/dbus.h"
#include "sim/platform/control/testing.h"
#include "tests/harness/harness.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace power_test {

using namespace std::chrono_literals;
namespace h = bwc::harness;

inline constexpr uint16_t kPowerKey = 116;
inline constexpr uint16_t kPowerGoodKey = 236;

// Runs the thread-default main context until `done` or `timeout`.
bool pump_until(const std::function<bool()>& done, h::Millis timeout);
// Runs it for `d`.
void pump_for(h::Millis d);

class Bed {
public:
    Bed();
    ~Bed();
    Bed(const Bed&) = delete;
    Bed& operator=(const Bed&) = delete;

    // Sets (or, with nullopt, removes) an attribute of "bq27621-0", "bq24296-charger" or
    // "bq24296-battery".
    void attr(const std::string& device, const std::string& name, std::optional<std::string> text);
    void gauge(const std::string& name, std::optional<std::string> text) { attr("bq27621-0", name, text); }
    std::string read_attr(const std::string& device, const std::string& name) const;
    std::string charger(const std::string& name) const { return read_attr("bq24296-charger", name); }

    bwc::devmock::InputDevice& input() { return *input_; }
    // The power-good key's state at once (no event), and a change sent as an event.
    void set_power(bool on) { input_->set_key(kPowerGoodKey, on); }
    void send_power(bool on) { input_->send({{0, 0, 1, kPowerGoodKey, on ? 1 : 0}, {0, 0, 0, 0, 0}}); }

    // Starts the simulator with the default target of `state` (0 activation, 1 docked, 2
    // operation, anything else a target ranfel refuses) and `extra` arguments.
    void start_sim(uint32_t state, std::vector<std::string> extra = {});
    bwc::sim::RunningSim& sim() { return *sim_; }
    GDBusConnection* bus() { return sim_->bus.get(); }
    // Ends the running ranfel, so that the next start reads the default target anew.
    void stop_ranfel();

    // Starts an installed program with the device mocks in its environment.
    std::unique_ptr<h::Process> start(std::vector<std::string> argv,
                                      std::map<std::string, std::string> env = {});

    // Makes sim-shutdown the system's shutdown command.
    void install_shutdown();
    // The argument lists sim-shutdown was run with.
    std::vector<std::vector<std::string>> shutdown_requests();

    // Sends a signal from the simulator's connection (com.norv.sim.Platform1.EmitSignal).
    bwc::Status emit(const char* path, const char* iface, const char* signal, GVariant* args);

private:
    UMockdevTestbed* testbed_ = nullptr;
    std::string root_;
    std::map<std::string, std::string> dirs_;
    std::unique_ptr<h::TempDir> tmp_;
    std::unique_ptr<bwc::devmock::InputDevice> input_;
    std::optional<bwc::sim::RunningSim> sim_;
    std::map<std::string, std::string> env_;
};

// Records signals of one sender on the test's connection as text: "Name(args)" for plain signals,
// "prop=value" for each changed property of PropertiesChanged.
class Recorder {
public:
    Recorder(GDBusConnection* bus, const char* sender, const char* path);
    // Pumps until at least `n` entries arrived (or 3 s), then `settle` more; returns them all and
    // starts afresh.
    std::vector<std::string> take(size_t n, h::Millis settle = 300ms);
    size_t size() const { return entries_.size(); }

private:
    std::vector<std::string> entries_;
    std::vector<bwc::dbus::SignalSubscription> subs_;
};

} // namespace power_test
