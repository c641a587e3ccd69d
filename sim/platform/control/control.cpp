/*
 * Drives a simulated platform over D-Bus and runs its process. The Control methods pack their
 * arguments into a GVariant tuple, send it through call() and unpack the reply, so a bus error or
 * a refusal by the simulator comes back as the error of the returned Status or Result.
 * Process::start spawns the simulator and polls until its control name is owned, and from then on
 * the Process object is responsible for stopping and reaping the child. A Control made before that
 * name has an owner has nobody to talk to.
 */
#include "sim/platform/control/control.h"

#include <signal.h>
#include <sys/wait.h>

namespace bwc::sim {

namespace {
constexpr const char* kName = "com.norv.sim.Platform1";
constexpr const char* kPath = "/com/norv/sim/Platform1";
constexpr const char* kIface = "com.norv.sim.Platform1";

// Gives a floating value, which the "@a{ss}" in emit_event consumes. The builder knows its type
// from the start, so an empty map makes a valid empty dictionary.
GVariant* dict(const std::map<std::string, std::string>& m)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [k, v] : m) g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
    return g_variant_builder_end(&b);
}
} // namespace

// Path and interface are parameters because emit_event talks to the event bus object, while the
// other methods use the control object under the same bus name. The result is the whole reply
// tuple, hence child(0) in the callers.
Result<Variant> Control::call(const char* path, const char* iface, const char* method,
                              GVariant* params) const
{
    return wrap(dbus::call(bus_.get(), kName, path, iface, method, params, nullptr,
                           kControlTimeoutMs),
                "platform simulator");
}

Status Control::emit_signal(const std::string& path, const std::string& iface, const std::string& signal,
                            GVariant* args) const
{
    // A null `args` travels as an empty "av", since D-Bus cannot carry an empty tuple. The
    // simulator turns it back into "()" before it emits the signal.
    GVariant* tuple = args ? args : g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0);
    auto r = call(kPath, kIface, "EmitSignal",
                  g_variant_new("(sssv)", path.c_str(), iface.c_str(), signal.c_str(), tuple));
    if (!r) return fail(r.error());
    return {};
}

// The first value of a key fixes its type: later values of another type are refused by the
// simulator and end here as an error.
Status Control::set_value(const std::string& key, GVariant* value) const
{
    auto r = call(kPath, kIface, "SetValue", g_variant_new("(sv)", key.c_str(), value));
    if (!r) return fail(r.error());
    return {};
}

Result<Variant> Control::value(const std::string& key) const
{
    auto r = call(kPath, kIface, "GetValue", g_variant_new("(s)", key.c_str()));
    if (!r) return fail(r.error());
    // The reply is "(v)", so child(0) is still the box and has to be opened to reach the value. A
    // key without a value is an error reply, not a null Variant.
    Variant boxed = r->child(0);
    return Variant(g_variant_get_variant(boxed.get()));
}

// False means that the key had no value, which is not an error.
Result<bool> Control::remove_value(const std::string& key) const
{
    auto r = call(kPath, kIface, "RemoveValue", g_variant_new("(s)", key.c_str()));
    if (!r) return fail(r.error());
    return bool(g_variant_get_boolean(r->child(0).get()));
}

// The simulator refuses an `error_name` that is not a well-formed D-Bus error name, and then
// nothing is injected.
Status Control::inject_error(const std::string& iface, const std::string& method,
                             const std::string& error_name, const std::string& message,
                             unsigned count) const
{
    auto r = call(kPath, kIface, "InjectError",
                  g_variant_new("(ssssu)", iface.c_str(), method.c_str(), error_name.c_str(),
                                message.c_str(), count));
    if (!r) return fail(r.error());
    return {};
}

// The call is held back for `delay_ms` and then handled as usual. A `count` of 0 delays the calls
// until clear_injections().
Status Control::inject_delay(const std::string& iface, const std::string& method,
                             unsigned delay_ms, unsigned count) const
{
    auto r = call(kPath, kIface, "InjectDelay",
                  g_variant_new("(ssuu)", iface.c_str(), method.c_str(), delay_ms, count));
    if (!r) return fail(r.error());
    return {};
}

Status Control::clear_injections() const
{
    auto r = call(kPath, kIface, "ClearInjections", nullptr);
    if (!r) return fail(r.error());
    return {};
}

Result<std::vector<Call>> Control::calls(const std::string& iface, const std::string& method) const
{
    auto r = call(kPath, kIface, "GetCalls", g_variant_new("(ss)", iface.c_str(), method.c_str()));
    if (!r) return fail(r.error());
    std::vector<Call> out;
    Variant list = r->child(0);
    for (gsize i = 0; i < g_variant_n_children(list.get()); ++i) {
        Variant c = list.child(i);
        // The arguments are boxed a second time as the "v" in "(xsssv)", so child 4 is opened
        // before its type can be checked.
        Variant args(g_variant_get_variant(c.child(4).get()));
        // A call without arguments comes as an empty array (D-Bus has no empty tuple).
        if (!g_variant_is_of_type(args.get(), G_VARIANT_TYPE_TUPLE))
            args = Variant(g_variant_new_tuple(nullptr, 0));
        out.push_back(Call{g_variant_get_int64(c.child(0).get()),
                           g_variant_get_string(c.child(1).get(), nullptr),
                           g_variant_get_string(c.child(2).get(), nullptr),
                           g_variant_get_string(c.child(3).get(), nullptr), std::move(args)});
    }
    return out;
}

Status Control::clear_calls() const
{
    auto r = call(kPath, kIface, "ClearCalls", nullptr);
    if (!r) return fail(r.error());
    return {};
}

Status Control::emit_event(const std::map<std::string, std::string>& values,
                           const std::map<std::string, std::string>& name_spaces) const
{
    auto r = call("/com/norv/sim/EventBus", "com.norv.sim.EventBus1", "Emit",
                  g_variant_new("(@a{ss}@a{ss})", dict(values), dict(name_spaces)));
    if (!r) return fail(r.error());
    return {};
}

Result<Process> Process::start(GDBusConnection* bus, const std::vector<std::string>& args,
                               const std::string& path, const std::vector<std::string>& env,
                               int timeout_ms)
{
    // The argument pointers borrow from `path` and `args`, which outlive the spawn call.
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    gchar** envp = g_get_environ();
    for (const auto& e : env) {
        // Splits at the first '=', so "A=b=c" sets A to "b=c". An entry without '=' is skipped.
        auto eq = e.find('=');
        if (eq == std::string::npos) continue;
        // The array may be reallocated, so the returned pointer replaces the old one.
        envp = g_environ_setenv(envp, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), TRUE);
    }
    GPid pid = 0;
    GErrorSlot err;
    // Without G_SPAWN_DO_NOT_REAP_CHILD the child could not be waited for here or in stop().
    gboolean ok = g_spawn_async(nullptr, argv.data(), envp, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                nullptr, &pid, err.out());
    g_strfreev(envp);
    if (!ok) return failf("cannot start %s: %s", path.c_str(), err.message());
    // From here on `p` owns the child, so a return that doesn't hand `p` over stops it.
    Process p(pid);
    // Polls in short steps so that a simulator that exits at start is reported at once.
    constexpr int kStepMs = 100;
    // A timeout of 250 gives three steps, at 0, 100 and 200. With 0 there is no step, and the
    // child is stopped at once.
    for (int waited = 0; waited < timeout_ms; waited += kStepMs) {
        if (dbus::wait_for_name(bus, kName, kStepMs)) return p;
        int status = 0;
        if (waitpid(p.pid_, &status, WNOHANG) == p.pid_) {
            // The child is already reaped. Clearing the pid keeps the destructor from signalling a
            // number that the system may have given to another process.
            p.pid_ = 0;
            return failf("%s exited at start (%s %d)", path.c_str(),
                         WIFEXITED(status) ? "exit status" : "signal",
                         WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        }
    }
    p.stop();
    return failf("%s did not come up within %d ms", path.c_str(), timeout_ms);
}

// Blocks until the child has ended, however long it takes to act on SIGTERM. Clearing `pid_` makes
// a second call, or the destructor after it, a no-op that returns -1.
int Process::stop()
{
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Process::~Process() { stop(); }

} // namespace bwc::sim
