// The permission service: privileged operations, recorded and played on the simulator's own state
// only (nothing here touches the machine's units, clock, target or power).
// Values: "pordane.ActiveUnits" (as, units started and not stopped), "pordane.Reboots" (u),
// "time.Zone" (s) and "time.Seconds" (x, the last time set), shared with com.norv.TimeService1,
// and "systemd.DefaultTarget" (s), shared with the systemd manager.
// Units of the unit table "pordane.UnitCommands" (a{ss}, "UNIT:ACTION" -> shell command, filled by
// --unit) are real: the command of the action (start, stop, restart) runs in the sandbox and the
// call is answered when it ends; a non-zero exit is the error "com.norv.Pordane.Error.Failed".
#include "sim/platform/sim.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <sys/wait.h>

namespace bwc::sim {
namespace {

const char* kXml = R"xml(<node>
  <interface name="com.norv.Pordane">
    <method name="StartService"><arg name="unit" type="s" direction="in"/></method>
    <method name="StopService"><arg name="unit" type="s" direction="in"/></method>
    <method name="RestartService"><arg name="unit" type="s" direction="in"/></method>
    <method name="SetDefaultTarget"><arg name="target" type="s" direction="in"/></method>
    <method name="Reboot"/>
    <method name="SetTimeZone"><arg name="zone" type="s" direction="in"/></method>
    <method name="SetTimeOfDay">
      <arg name="seconds" type="x" direction="in"/><arg name="flags" type="x" direction="in"/>
    </method>
  </interface>
</node>)xml";

void set_unit(Sim& sim, const std::string& unit, bool active)
{
    auto units = sim.get_strv("pordane.ActiveUnits");
    std::erase(units, unit);
    if (active) units.push_back(unit);
    std::sort(units.begin(), units.end());
    (void)sim.set("pordane.ActiveUnits", Variant(strv_variant(units)));
}

struct Running {
    Sim* sim;
    GDBusMethodInvocation* inv;
    std::string unit;
    std::string action;
    bool active;
};

void command_ended(GPid pid, gint status, gpointer data)
{
    std::unique_ptr<Running> r(static_cast<Running*>(data));
    g_spawn_close_pid(pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        set_unit(*r->sim, r->unit, r->active);
        g_dbus_method_invocation_return_value(r->inv, nullptr);
        return;
    }
    const std::string how = WIFEXITED(status) ? strprintf("exit status %d", WEXITSTATUS(status))
                                              : strprintf("signal %d", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    g_dbus_method_invocation_return_dbus_error(
        r->inv, "com.norv.Pordane.Error.Failed",
        strprintf("unit '%s' %s: command ended with %s", r->unit.c_str(), r->action.c_str(), how.c_str()).c_str());
}

// The command of the unit table for this unit and action, or none.
std::optional<std::string> unit_command(Sim& sim, const std::string& unit, const char* action)
{
    Variant table = sim.get("pordane.UnitCommands");
    const char* cmd = nullptr;
    if (table.get() && g_variant_lookup(table.get(), (unit + ":" + action).c_str(), "&s", &cmd)) return std::string(cmd);
    return std::nullopt;
}

// A unit operation: the unit name must be non-empty and free of path separators.
void unit_call(Sim& sim, GDBusMethodInvocation* inv, GVariant* p, bool active, const char* action)
{
    const char* unit = nullptr;
    g_variant_get(p, "(&s)", &unit);
    if (!*unit || std::string_view(unit).find('/') != std::string_view::npos)
        return return_invalid_args(inv, strprintf("not a unit name: '%s'", unit));
    if (auto cmd = unit_command(sim, unit, action)) {
        const char* argv[] = {"/bin/sh", "-c", cmd->c_str(), nullptr};
        GPid pid = 0;
        GError* err = nullptr;
        if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                           &pid, &err)) {
            g_dbus_method_invocation_return_dbus_error(inv, "com.norv.Pordane.Error.Failed", err->message);
            g_error_free(err);
            return;
        }
        g_child_watch_add(pid, command_ended, new Running{&sim, inv, unit, action, active});
        return;
    }
    set_unit(sim, unit, active);
    g_dbus_method_invocation_return_value(inv, nullptr);
}

Status start(Sim& sim)
{
    sim.define("pordane.ActiveUnits", Variant(strv_variant({})));
    sim.define("pordane.Reboots", Variant(g_variant_new_uint32(0)));
    sim.define("pordane.UnitCommands", Variant(g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0)));
    sim.define_shared("time.Zone", Variant(g_variant_new_string("UTC")));
    sim.define_shared("time.Seconds", Variant(g_variant_new_int64(0)));
    sim.define_shared("systemd.DefaultTarget", Variant(g_variant_new_string("bwc-docked.target")));
    auto obj = sim.export_object("com.norv.Pordane", "/com/norv/Pordane", kXml, "com.norv.Pordane");
    if (!obj) return fail(obj.error());
    sim.on_method(*obj, "StartService", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        unit_call(sim, inv, p, true, "start");
    });
    sim.on_method(*obj, "StopService", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        unit_call(sim, inv, p, false, "stop");
    });
    sim.on_method(*obj, "RestartService", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        unit_call(sim, inv, p, true, "restart");
    });
    sim.on_method(*obj, "SetDefaultTarget", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        const char* target = nullptr;
        g_variant_get(p, "(&s)", &target);
        // Callers name the target with or without its ".target" suffix; systemd reports it with.
        std::string name = target;
        if (name.empty() || name.find('/') != std::string::npos)
            return return_invalid_args(inv, strprintf("not a target: '%s'", target));
        if (!g_str_has_suffix(target, ".target")) name += ".target";
        (void)sim.set("systemd.DefaultTarget", Variant(g_variant_new_string(name.c_str())));
        g_dbus_method_invocation_return_value(inv, nullptr);
    });
    sim.on_method(*obj, "Reboot", [&sim](GDBusMethodInvocation* inv, GVariant*) {
        guint n = g_variant_get_uint32(sim.get("pordane.Reboots").get());
        (void)sim.set("pordane.Reboots", Variant(g_variant_new_uint32(n + 1)));
        g_dbus_method_invocation_return_value(inv, nullptr);
    });
    sim.on_method(*obj, "SetTimeZone", string_setter(sim, "time.Zone", "time zone"));
    sim.on_method(*obj, "SetTimeOfDay", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        gint64 seconds = 0, flags = 0;
        g_variant_get(p, "(xx)", &seconds, &flags);
        if (seconds < 0) return return_invalid_args(inv, "time before 1970");
        (void)sim.set("time.Seconds", Variant(g_variant_new_int64(seconds)));
        g_dbus_method_invocation_return_value(inv, nullptr);
    });
    return {};
}

} // namespace

BWC_SIM_SERVICE("pordane", "com.norv.Pordane: units, default target, reboot, time and zone",
                &start);

} // namespace bwc::sim
