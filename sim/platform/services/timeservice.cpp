// The time service. Values "time.Zone" (s) and "time.Seconds" (x, the last time set), shared with
// com.norv.Pordane; the machine's clock is never touched.
#include "sim/platform/sim.h"

namespace bwc::sim {
namespace {

// Serves the time zone and clock setting over D-Bus from two simulator values. Both are defined
// before the object is exported and its handlers attached, and the handlers keep a reference to
// the simulator, which must outlive them. The zone can be written and read back here, while a set
// time is only stored.
const char* kXml = R"xml(<node>
  <interface name="com.norv.TimeService1">
    <method name="GetTimeZone"><arg name="zone" type="s" direction="out"/></method>
    <method name="SetTimeZone"><arg name="zone" type="s" direction="in"/></method>
    <method name="SetTime"><arg name="time" type="s" direction="in"/></method>
  </interface>
</node>)xml";

Status start(Sim& sim)
{
    sim.define_shared("time.Zone", Variant(g_variant_new_string("UTC")));
    sim.define_shared("time.Seconds", Variant(g_variant_new_int64(0)));
    auto obj = sim.export_object("com.norv.TimeService1", "/com/norv/TimeService1", kXml,
                                 "com.norv.TimeService1");
    if (!obj) return fail(obj.error());
    sim.on_method(*obj, "GetTimeZone", [&sim](GDBusMethodInvocation* inv, GVariant*) {
        g_dbus_method_invocation_return_value(
            inv, g_variant_new("(s)", sim.get_string("time.Zone").c_str()));
    });
    sim.on_method(*obj, "SetTimeZone", string_setter(sim, "time.Zone", "time zone"));
    // The time is ISO 8601 in UTC ("2024-05-01T12:00:00Z").
    sim.on_method(*obj, "SetTime", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        const char* text = nullptr;
        // The & makes text point into p, so it is not freed and must not be used after p is gone.
        g_variant_get(p, "(&s)", &text);
        // With no default zone given, text without one is refused: 12:00:00Z and 14:00:00+02:00
        // parse, to the same instant, but a bare 12:00:00 gives null.
        GDateTime* t = g_date_time_new_from_iso8601(text, nullptr);
        if (!t) return return_invalid_args(inv, strprintf("not an ISO 8601 time: '%s'", text));
        gint64 seconds = g_date_time_to_unix(t);
        g_date_time_unref(t);
        (void)sim.set("time.Seconds", Variant(g_variant_new_int64(seconds)));
        // A null value sends an empty reply, which the caller still waits for.
        g_dbus_method_invocation_return_value(inv, nullptr);
    });
    return {};
}

} // namespace

BWC_SIM_SERVICE("timeservice", "com.norv.TimeService1: time zone and time", &start);

} // namespace bwc::sim
