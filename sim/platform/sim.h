// The simulated camera platform: one process that owns the platform's bus names and plays their
// services. Every platform call is recorded with its arguments and time; a control interface of its
// own ("com.norv.sim.Platform1") sets values, injects failures, emits signals and reads the log.
//
// A service is one source file under services/ that registers itself with BWC_SIM_SERVICE; its
// start function exports objects through Sim::export_object and wraps its methods with
// Sim::on_method, which records each call and applies injected failures before the handler runs.
#pragma once

#include "base/dbus.h"
#include "base/error.h"
#include "base/glib.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bwc::sim {

inline constexpr const char* kControlName = "com.norv.sim.Platform1";
inline constexpr const char* kControlPath = "/com/norv/sim/Platform1";
inline constexpr const char* kControlInterface = "com.norv.sim.Platform1";

// At most this many calls are kept in the log; older ones are dropped first.
inline constexpr size_t kMaxCallLog = 10000;

struct CallRecord {
    gint64 time_us; // wall-clock time of arrival, microseconds since 1970
    std::string sender;
    std::string interface_name;
    std::string method;
    Variant args; // the call's parameter tuple
};

// A failure armed for the next calls of one method.
struct Injection {
    std::string error_name; // empty: a delay only
    std::string message;
    guint delay_ms = 0;
    guint remaining = 0; // 0: every call until cleared
};

class Sim {
public:
    using Handler = dbus::ExportedObject::MethodHandler;
    using Getter = dbus::ExportedObject::Getter;
    using Watch = std::function<void(const std::string& key)>;

    explicit Sim(GObjectPtr<GDBusConnection> bus);
    ~Sim();
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    GDBusConnection* bus() const { return bus_.get(); }

    // Exports `iface` of `xml` at `path` and owns `bus_name` (several objects may share a name).
    // The object lives as long as the simulator.
    Result<dbus::ExportedObject*> export_object(const char* bus_name, const char* path,
                                                const char* xml, const char* iface);
    // Exports an object on the control name; its calls are not recorded.
    Result<dbus::ExportedObject*> export_control(const char* path, const char* xml,
                                                 const char* iface);

    // Registers a platform method: recorded, subject to injected failures, then `h`.
    void on_method(dbus::ExportedObject* obj, const std::string& method, Handler h);
    // Registers a property getter whose reads are recorded as Properties.Get calls.
    void on_get(dbus::ExportedObject* obj, const std::string& prop, Getter g);
    // Serves the property `prop` of `obj` from the value `key` (reads recorded as by on_get) and
    // announces each change of the value with PropertiesChanged; setting the value it already
    // has announces nothing.
    void serve_property(dbus::ExportedObject* obj, const std::string& prop, const std::string& key);
    // The same for a writable property: each write is recorded as a Properties.Set call
    // (interface, property, value) and stores the value (of the value's type) in `key`.
    void serve_writable_property(dbus::ExportedObject* obj, const std::string& prop, const std::string& key);

    // The value store shared by services and the control interface. Keys are "<service>.<name>".
    // define() sets a default (and the type SetValue must keep); set() replaces a value and runs
    // the key's watches.
    void define(const std::string& key, Variant value);
    // Defines a value that several services share, unless one of them already has.
    void define_shared(const std::string& key, Variant value);
    Variant get(const std::string& key) const;
    std::string get_string(const std::string& key) const;
    std::vector<std::string> get_strv(const std::string& key) const;
    Status set(const std::string& key, Variant value);
    bool remove(const std::string& key);
    std::vector<std::string> keys_with_prefix(const std::string& prefix) const;
    void watch(const std::string& key, Watch w);

    // Call log and failure injection (also reachable over the control interface).
    const std::deque<CallRecord>& calls() const { return calls_; }
    void clear_calls() { calls_.clear(); }
    void inject(const std::string& iface, const std::string& method, Injection inj);
    void clear_injections() { injections_.clear(); }

    // Prints every recorded call on standard output as it arrives.
    void set_verbose(bool on) { verbose_ = on; }

    // Makes the control interface available; called once all services have started.
    Status start_control();
    // Notes a service as running, for the control interface's ListServices.
    void add_running(const char* name, const char* summary) { running_.emplace_back(name, summary); }

private:
    void record(const char* sender, const std::string& iface, const std::string& method,
                GVariant* args);
    bool take_injection(const std::string& iface, const std::string& method, Injection* out);
    void control_call(const std::string& method, GDBusMethodInvocation* inv, GVariant* params);

    GObjectPtr<GDBusConnection> bus_;
    std::vector<std::unique_ptr<dbus::ExportedObject>> objects_;
    std::vector<std::string> owned_;
    std::map<std::string, Variant> values_;
    std::multimap<std::string, Watch> watches_;
    std::deque<CallRecord> calls_;
    std::map<std::pair<std::string, std::string>, std::deque<Injection>> injections_;
    std::vector<guint> pending_delays_;
    std::vector<std::pair<std::string, std::string>> running_;
    bool verbose_ = false;
};

// A service of the simulated platform. `start` runs once at start-up, on the main loop's thread.
struct Service {
    const char* name;
    const char* summary;
    Status (*start)(Sim& sim);
    // Started only when asked for with --enable: a stand-in whose name a real program of the
    // system owns in other tests.
    bool opt_in = false;
};

// Every service registered by a BWC_SIM_SERVICE line, in registration order.
std::vector<Service>& services();

struct ServiceRegistration {
    explicit ServiceRegistration(Service s) { services().push_back(s); }
};

#define BWC_SIM_CONCAT2(a, b) a##b
#define BWC_SIM_CONCAT(a, b) BWC_SIM_CONCAT2(a, b)
// BWC_SIM_SERVICE("leds", "LED controller", &start_leds);
#define BWC_SIM_SERVICE(name, summary, start)                                                    \
    static const ::bwc::sim::ServiceRegistration BWC_SIM_CONCAT(bwc_sim_service_, __LINE__)(   \
        ::bwc::sim::Service{name, summary, start})
// BWC_SIM_OPT_IN_SERVICE("velmar", "upload engine", &start_velmar); off unless --enable velmar.
#define BWC_SIM_OPT_IN_SERVICE(name, summary, start)                                             \
    static const ::bwc::sim::ServiceRegistration BWC_SIM_CONCAT(bwc_sim_service_, __LINE__)(   \
        ::bwc::sim::Service{name, summary, start, true})

// Answers an invocation with org.freedesktop.DBus.Error.InvalidArgs and `message`.
void return_invalid_args(GDBusMethodInvocation* inv, const std::string& message);
// A method handler that takes one non-empty string ("(s)") and stores it in the value `key`;
// `what` names it in the error for an empty one.
Sim::Handler string_setter(Sim& sim, const std::string& key, const std::string& what);
// Emits PropertiesChanged from `obj` with these properties and values (no invalidated ones).
Status emit_properties_changed(dbus::ExportedObject* obj,
                               const std::vector<std::pair<std::string, Variant>>& changed);
// A GVariant array of strings ("as").
GVariant* strv_variant(const std::vector<std::string>& v);
std::vector<std::string> strv_from(GVariant* as);

} // namespace bwc::sim
