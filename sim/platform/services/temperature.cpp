// The platform's temperature service (com.norv.TemperatureController): sensor ids by name, readings
// in degrees Celsius, and threshold registrations whose TemperatureSignal(i registration id) the
// test sends with the control interface's EmitSignal.
//
// Values: "temperature.Sensors" (as, ["Battery", "CPU"]: a sensor's id is its position; an unknown
// name gives -1), "temperature.Value" (d, 25.0: the reading of every sensor), "temperature.Sequence"
// (ad, empty: when not empty each GetTemperature takes the first element instead of Value, and a
// NaN element fails that call with com.norv.TemperatureController.Error.Failed),
// "temperature.RegistrationId" (i, 1: the id RegisterForTemperatureSignal returns; 0 and negative
// ids are allowed), "temperature.Active" (b, true: its second reply).
// A registration also watches "temperature.Value": when it crosses the registered threshold in the
// registered direction (rising: from below to at or above), TemperatureSignal(registration id) is
// sent by the service itself.
#include "sim/platform/sim.h"

#include <cmath>
#include <memory>
#include <vector>

namespace bwc::sim {
namespace {

constexpr const char* kName = "com.norv.TemperatureController";
constexpr const char* kPath = "/com/norv/TemperatureController";
constexpr const char* kFailed = "com.norv.TemperatureController.Error.Failed";

const char* kXml = R"xml(<node>
  <interface name="com.norv.TemperatureController">
    <method name="GetTemperatureIdFromName">
      <arg name="name" type="s" direction="in"/><arg name="id" type="i" direction="out"/>
    </method>
    <method name="GetTemperature">
      <arg name="id" type="i" direction="in"/><arg name="unit" type="s" direction="in"/>
      <arg name="temperature" type="d" direction="out"/>
    </method>
    <method name="RegisterForTemperatureSignal">
      <arg name="id" type="i" direction="in"/><arg name="threshold" type="d" direction="in"/>
      <arg name="rising" type="b" direction="in"/>
      <arg name="registration" type="i" direction="out"/><arg name="active" type="b" direction="out"/>
    </method>
    <signal name="TemperatureSignal"><arg name="registration" type="i"/></signal>
  </interface>
</node>)xml";

// One threshold registration and the side of the threshold the value was last on.
struct Registration {
    double threshold;
    bool rising;
    int32_t id;
    bool beyond;
};

bool beyond(const Registration& r, double value) { return r.rising ? value >= r.threshold : value <= r.threshold; }

double current(Sim& sim) { return g_variant_get_double(sim.get("temperature.Value").get()); }

bool known_sensor(Sim& sim, int32_t id)
{
    return id >= 0 && size_t(id) < sim.get_strv("temperature.Sensors").size();
}

Status start(Sim& sim)
{
    sim.define("temperature.Sensors", Variant(strv_variant({"Battery", "CPU"})));
    sim.define("temperature.Value", Variant(g_variant_new_double(25.0)));
    sim.define("temperature.Sequence",
               Variant(g_variant_new_fixed_array(G_VARIANT_TYPE_DOUBLE, nullptr, 0, sizeof(double))));
    sim.define("temperature.RegistrationId", Variant(g_variant_new_int32(1)));
    sim.define("temperature.Active", Variant(g_variant_new_boolean(TRUE)));
    auto obj = sim.export_object(kName, kPath, kXml, kName);
    if (!obj) return fail(obj.error());
    auto registrations = std::make_shared<std::vector<Registration>>();
    dbus::ExportedObject* exported = *obj;
    sim.watch("temperature.Value", [&sim, registrations, exported](const std::string&) {
        const double value = current(sim);
        for (auto& r : *registrations) {
            const bool now = beyond(r, value);
            if (now && !r.beyond)
                g_dbus_connection_emit_signal(exported->connection(), nullptr, kPath, kName, "TemperatureSignal",
                                              g_variant_new("(i)", r.id), nullptr);
            r.beyond = now;
        }
    });

    sim.on_method(*obj, "GetTemperatureIdFromName", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        const char* name = nullptr;
        g_variant_get(p, "(&s)", &name);
        auto sensors = sim.get_strv("temperature.Sensors");
        int32_t id = -1;
        for (size_t i = 0; i < sensors.size(); ++i)
            if (sensors[i] == name) id = int32_t(i);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(i)", id));
    });
    sim.on_method(*obj, "GetTemperature", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        int32_t id = 0;
        const char* unit = nullptr;
        g_variant_get(p, "(i&s)", &id, &unit);
        if (!known_sensor(sim, id))
            return return_invalid_args(inv, strprintf("no temperature sensor %d", id));
        double value = g_variant_get_double(sim.get("temperature.Value").get());
        Variant seq = sim.get("temperature.Sequence");
        gsize n = 0;
        const auto* items =
            static_cast<const double*>(g_variant_get_fixed_array(seq.get(), &n, sizeof(double)));
        if (n > 0) {
            value = items[0];
            std::vector<double> rest(items + 1, items + n);
            (void)sim.set("temperature.Sequence",
                          Variant(g_variant_new_fixed_array(G_VARIANT_TYPE_DOUBLE, rest.data(),
                                                            rest.size(), sizeof(double))));
        }
        if (std::isnan(value))
            return g_dbus_method_invocation_return_dbus_error(inv, kFailed, "sensor read failed");
        g_dbus_method_invocation_return_value(inv, g_variant_new("(d)", value));
    });
    sim.on_method(*obj, "RegisterForTemperatureSignal",
                  [&sim, registrations](GDBusMethodInvocation* inv, GVariant* p) {
                      int32_t id = 0;
                      double threshold = 0;
                      gboolean rising = FALSE;
                      g_variant_get(p, "(idb)", &id, &threshold, &rising);
                      if (!known_sensor(sim, id))
                          return return_invalid_args(inv, strprintf("no temperature sensor %d", id));
                      const int32_t reg = g_variant_get_int32(sim.get("temperature.RegistrationId").get());
                      Registration r{threshold, rising != FALSE, reg, false};
                      r.beyond = beyond(r, current(sim));
                      registrations->push_back(r);
                      g_dbus_method_invocation_return_value(
                          inv, g_variant_new("(ib)", reg, g_variant_get_boolean(sim.get("temperature.Active").get())));
                  });
    return {};
}

} // namespace

BWC_SIM_SERVICE("temperature",
                "com.norv.TemperatureController: sensor ids, readings, threshold registrations",
                &start);

} // namespace bwc::sim
