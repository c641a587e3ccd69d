// The Bluetooth pairing-state service (com.norv.corvell) as the docked session's holster module
// calls it: GetState() -> s answers the value "pairing.State" (s, a JSON object mapping device
// names to {"MAC", "Content"}; "{}" at start) and SetState(s) -> b replaces it and answers true.
// The text is kept as given; one that is not a JSON object is refused with
// org.freedesktop.DBus.Error.Failed, as the real service refuses what it cannot decode.
#include "sim/platform/sim.h"

#include <string_view>

namespace bwc::sim {
namespace {

const char* kXml = R"xml(<node>
  <interface name="com.norv.corvell">
    <method name="GetState"><arg name="state" type="s" direction="out"/></method>
    <method name="SetState">
      <arg name="state" type="s" direction="in"/><arg name="ok" type="b" direction="out"/>
    </method>
  </interface>
</node>)xml";

// An object's braces around the text, blanks aside; the members are the holder's business.
bool looks_like_object(std::string_view s)
{
    auto first = s.find_first_not_of(" \t\r\n");
    auto last = s.find_last_not_of(" \t\r\n");
    return first != std::string_view::npos && s[first] == '{' && s[last] == '}' && last > first;
}

Status start(Sim& sim)
{
    sim.define("pairing.State", Variant(g_variant_new_string("{}")));
    auto obj = sim.export_object("com.norv.corvell", "/com/norv/corvell", kXml, "com.norv.corvell");
    if (!obj) return fail(obj.error());
    sim.on_method(*obj, "GetState", [&sim](GDBusMethodInvocation* inv, GVariant*) {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", sim.get_string("pairing.State").c_str()));
    });
    sim.on_method(*obj, "SetState", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        const char* text = nullptr;
        g_variant_get(p, "(&s)", &text);
        if (!looks_like_object(text)) {
            g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed",
                                                       "pairing state is not a JSON object");
            return;
        }
        (void)sim.set("pairing.State", Variant(g_variant_new_string(text)));
        g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", TRUE));
    });
    return {};
}

} // namespace

BWC_SIM_OPT_IN_SERVICE("pairing", "com.norv.corvell pairing state: GetState, SetState (JSON text)", &start);

} // namespace bwc::sim
