// The battery service as the docked session reads it: the properties is_charging (b) and
// capacity (u, percent) of com.norv.bwc.Prandel, served from the values "prandel.IsCharging" and
// "prandel.Capacity"; a change of either value is announced with PropertiesChanged (setting the
// value it already has announces nothing). The service's signals (LowPower, LowPowerWarning) can be
// sent with the control interface's EmitSignal. Started with --enable prandel only: the real battery
// service owns the name in its own tests. "prandel.Served" (b, true) set false releases the bus
// name, so that the real battery service can own it for a while (the demo's field); set true again
// the simulator owns it anew (it fails, and the value stays false, while another owner holds it).
#include "sim/platform/sim.h"

#include <memory>

namespace bwc::sim {
namespace {

constexpr const char* kName = "com.norv.bwc.Prandel";

const char* kXml = R"xml(<node>
  <interface name="com.norv.bwc.Prandel">
    <property name="is_charging" type="b" access="read"/>
    <property name="capacity" type="u" access="read"/>
  </interface>
</node>)xml";

Status start(Sim& sim)
{
    sim.define("prandel.IsCharging", Variant(g_variant_new_boolean(TRUE)));
    sim.define("prandel.Capacity", Variant(g_variant_new_uint32(80)));
    auto obj = sim.export_object("com.norv.bwc.Prandel", "/com/norv/bwc/Prandel", kXml, "com.norv.bwc.Prandel");
    if (!obj) return fail(obj.error());
    sim.serve_property(*obj, "is_charging", "prandel.IsCharging");
    sim.serve_property(*obj, "capacity", "prandel.Capacity");
    sim.define("prandel.Served", Variant(g_variant_new_boolean(TRUE)));
    auto served = std::make_shared<bool>(true);
    sim.watch("prandel.Served", [&sim, served](const std::string& key) {
        Variant v = sim.get(key);
        if (!v) return;  // removed: nothing changes
        const bool want = g_variant_get_boolean(v.get());
        if (want == *served) return;
        auto r = want ? dbus::request_name(sim.bus(), kName) : dbus::release_name(sim.bus(), kName);
        if (!r) {
            g_printerr("sim-platform: prandel: %s\n", r.error().message().c_str());
            (void)sim.set(key, Variant(g_variant_new_boolean(*served)));
            return;
        }
        *served = want;
    });
    return {};
}

} // namespace

BWC_SIM_OPT_IN_SERVICE("prandel", "com.norv.bwc.Prandel battery: is_charging, capacity", &start);

} // namespace bwc::sim
