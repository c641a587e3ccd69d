// The producer side of the platform's event bus. An event is the signal Event of
// com.norv.EventBus1 at /com/norv/EventBus1, sent from the well-known name com.norv.EventBus1:
// its values (a{ss}, key -> value text) and the name spaces of the keys that have one (a{ss}).
// Events are emitted over the control name: com.norv.sim.EventBus1.Emit at /com/norv/sim/EventBus.
// Value "eventbus.Emitted" (u) counts the events sent.
#include "sim/platform/sim.h"

namespace bwc::sim {
namespace {

const char* kBusXml = R"xml(<node>
  <interface name="com.norv.EventBus1">
    <signal name="Event">
      <arg name="values" type="a{ss}"/><arg name="name_spaces" type="a{ss}"/>
    </signal>
  </interface>
</node>)xml";

const char* kControlXml = R"xml(<node>
  <interface name="com.norv.sim.EventBus1">
    <method name="Emit">
      <arg name="values" type="a{ss}" direction="in"/>
      <arg name="name_spaces" type="a{ss}" direction="in"/>
    </method>
  </interface>
</node>)xml";

Status start(Sim& sim)
{
    sim.define("eventbus.Emitted", Variant(g_variant_new_uint32(0)));
    auto bus = sim.export_object("com.norv.EventBus1", "/com/norv/EventBus1", kBusXml,
                                 "com.norv.EventBus1");
    if (!bus) return fail(bus.error());
    auto control = sim.export_control("/com/norv/sim/EventBus", kControlXml,
                                      "com.norv.sim.EventBus1");
    if (!control) return fail(control.error());
    dbus::ExportedObject* producer = *bus;
    (*control)->on_method("Emit", [&sim, producer](GDBusMethodInvocation* inv, GVariant* p) {
        Variant values(g_variant_get_child_value(p, 0));
        Variant spaces(g_variant_get_child_value(p, 1));
        if (g_variant_n_children(values.get()) == 0)
            return return_invalid_args(inv, "an event needs at least one value");
        auto r = producer->emit_signal("Event", g_variant_new("(@a{ss}@a{ss})", values.get(),
                                                              spaces.get()));
        if (!r) return return_invalid_args(inv, r.error().message());
        guint n = g_variant_get_uint32(sim.get("eventbus.Emitted").get());
        (void)sim.set("eventbus.Emitted", Variant(g_variant_new_uint32(n + 1)));
        g_dbus_method_invocation_return_value(inv, nullptr);
    });
    return {};
}

} // namespace

BWC_SIM_SERVICE("eventbus", "com.norv.EventBus1: platform events (emit through "
                            "com.norv.sim.EventBus1.Emit)",
                &start);

} // namespace bwc::sim
