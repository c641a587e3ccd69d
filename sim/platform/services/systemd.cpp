// The systemd manager as the camera's programs see it: boot progress and the default target.
// Values "systemd.Progress" (d, 1.0 once booted; setting it emits PropertiesChanged) and
// "systemd.DefaultTarget" (s; also changed by com.norv.Pordane SetDefaultTarget).
#include "sim/platform/sim.h"

namespace bwc::sim {
namespace {

const char* kXml = R"xml(<node>
  <interface name="org.freedesktop.systemd1.Manager">
    <method name="GetDefaultTarget"><arg name="name" type="s" direction="out"/></method>
    <property name="Progress" type="d" access="read"/>
  </interface>
</node>)xml";

Status start(Sim& sim)
{
    sim.define("systemd.Progress", Variant(g_variant_new_double(1.0)));
    sim.define_shared("systemd.DefaultTarget", Variant(g_variant_new_string("bwc-docked.target")));
    auto obj = sim.export_object("org.freedesktop.systemd1", "/org/freedesktop/systemd1", kXml,
                                 "org.freedesktop.systemd1.Manager");
    if (!obj) return fail(obj.error());
    dbus::ExportedObject* manager = *obj;
    sim.on_method(manager, "GetDefaultTarget", [&sim](GDBusMethodInvocation* inv, GVariant*) {
        g_dbus_method_invocation_return_value(
            inv, g_variant_new("(s)", sim.get_string("systemd.DefaultTarget").c_str()));
    });
    sim.on_get(manager, "Progress", [&sim](GError**) -> GVariant* {
        return sim.get("systemd.Progress").ref();
    });
    sim.watch("systemd.Progress", [manager](const std::string&) {
        (void)manager->emit_properties_changed({"Progress"});
    });
    return {};
}

} // namespace

BWC_SIM_SERVICE("systemd", "org.freedesktop.systemd1 Manager: Progress, GetDefaultTarget", &start);

} // namespace bwc::sim
