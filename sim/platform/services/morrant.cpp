// The DHCP server of "wlan0" as the companion-app daemon switches it: com.norv.Morrant1 at
// "/com/norv/Morrant1/wlan0" with SetMode(u 0 "on" or 1 "auto"; any other: InvalidArgs "Mode must
// be 0 or 1, but %u was given"), Enable(), Disable() and the read-only properties Enabled (b) and
// Mode (u). Values "morrant.wlan0.Enabled" (b, false), "morrant.wlan0.Mode" (u, 1). The calls are
// in the call log in their order; each can be made to fail with InjectError. Started with
// --enable morrant only: the real DHCP server plug-in owns the name in its own tests.
#include "sim/platform/sim.h"

namespace bwc::sim {
namespace {

const char* kXml = R"xml(<node>
  <interface name="com.norv.Morrant1">
    <method name="Enable"/>
    <method name="Disable"/>
    <method name="SetMode"><arg name="mode" type="u" direction="in"/></method>
    <property name="Enabled" type="b" access="read"/>
    <property name="Mode" type="u" access="read"/>
  </interface>
</node>)xml";

Status start(Sim& sim)
{
    sim.define("morrant.wlan0.Enabled", Variant(g_variant_new_boolean(FALSE)));
    sim.define("morrant.wlan0.Mode", Variant(g_variant_new_uint32(1)));
    auto obj = sim.export_object("com.norv.Morrant1", "/com/norv/Morrant1/wlan0", kXml, "com.norv.Morrant1");
    if (!obj) return fail(obj.error());
    sim.serve_property(*obj, "Enabled", "morrant.wlan0.Enabled");
    sim.serve_property(*obj, "Mode", "morrant.wlan0.Mode");
    for (const char* method : {"Enable", "Disable"}) {
        const bool on = std::string(method) == "Enable";
        sim.on_method(*obj, method, [&sim, on](GDBusMethodInvocation* inv, GVariant*) {
            (void)sim.set("morrant.wlan0.Enabled", Variant(g_variant_new_boolean(on)));
            g_dbus_method_invocation_return_value(inv, nullptr);
        });
    }
    sim.on_method(*obj, "SetMode", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        guint32 mode = 0;
        g_variant_get(p, "(u)", &mode);
        if (mode > 1)
            return return_invalid_args(inv, "Mode must be 0 or 1, but " + std::to_string(mode) + " was given");
        (void)sim.set("morrant.wlan0.Mode", Variant(g_variant_new_uint32(mode)));
        g_dbus_method_invocation_return_value(inv, nullptr);
    });
    return {};
}

} // namespace

BWC_SIM_OPT_IN_SERVICE("morrant", "com.norv.Morrant1 wlan0: the DHCP server's SetMode, Enable, Disable", &start);

} // namespace bwc::sim
