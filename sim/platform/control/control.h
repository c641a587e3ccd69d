// Client of the simulated platform's control interface, and a runner for the simulator process,
// for system tests and tools.
#pragma once

#include "base/dbus.h"
#include "base/error.h"
#include "base/glib.h"

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace bwc::sim {

inline constexpr const char* kInstalledPath = "/usr/libexec/bwc-sim/sim-platform";
inline constexpr int kControlTimeoutMs = 5000;

struct Call {
    gint64 time_us; // arrival, microseconds since 1970
    std::string sender;
    std::string interface_name;
    std::string method;
    Variant args; // the parameter tuple ("()" for a call without arguments)
};

class Control {
public:
    explicit Control(GDBusConnection* bus) : bus_(ref_object(bus)) {}

    // `value` may be floating (it is consumed).
    Status set_value(const std::string& key, GVariant* value) const;
    Result<Variant> value(const std::string& key) const;
    Result<bool> remove_value(const std::string& key) const;
    // The next `count` calls of the method (0: all until cleared) answer the D-Bus error.
    Status inject_error(const std::string& iface, const std::string& method,
                        const std::string& error_name, const std::string& message = "injected failure",
                        unsigned count = 1) const;
    Status inject_delay(const std::string& iface, const std::string& method, unsigned delay_ms,
                        unsigned count = 1) const;
    Status clear_injections() const;
    // Calls in arrival order; "" matches every interface or method.
    Result<std::vector<Call>> calls(const std::string& iface = "", const std::string& method = "") const;
    Status clear_calls() const;
    // A platform event: values and the name spaces of the keys that have one.
    Status emit_event(const std::map<std::string, std::string>& values,
                      const std::map<std::string, std::string>& name_spaces = {}) const;
    // A signal from the simulator's connection; `args` (may be floating, consumed) is the
    // argument tuple, null for none.
    Status emit_signal(const std::string& path, const std::string& iface, const std::string& signal,
                       GVariant* args = nullptr) const;

private:
    Result<Variant> call(const char* path, const char* iface, const char* method,
                         GVariant* params) const;
    GObjectPtr<GDBusConnection> bus_;
};

// The simulator as a child process: started, then waited for until its control name (taken after
// every platform name) has an owner; stopped with SIGTERM and reaped on destruction.
class Process {
public:
    // `env` entries ("NAME=value") are added to this process's environment for the child.
    static Result<Process> start(GDBusConnection* bus, const std::vector<std::string>& args = {},
                                 const std::string& path = kInstalledPath,
                                 const std::vector<std::string>& env = {}, int timeout_ms = 10000);
    Process(Process&& o) noexcept : pid_(std::exchange(o.pid_, 0)) {}
    Process& operator=(Process&&) = delete;
    ~Process();
    // Stops the simulator; returns its exit status (-1 when it was not running or was killed).
    int stop();
    pid_t pid() const { return pid_; }

private:
    explicit Process(pid_t pid) : pid_(pid) {}
    pid_t pid_ = 0;
};

} // namespace bwc::sim
