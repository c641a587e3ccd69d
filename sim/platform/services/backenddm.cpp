// The controller unit's device manager as the RFID check-out daemon calls it (opt-in:
// --enable backenddm): Tag(s request) -> s reply on "/com/norv/backenddm/BwcCheckout", interface
// com.norv.backenddm.BwcCheckOut. The reply is the value "backenddm.Reply" (s, default
// {"Error":null}), sent whatever the request holds; requests are in the call log, errors and
// delays come from the control interface's injections.
#include "sim/platform/sim.h"

namespace bwc::sim {
namespace {

const char* kXml = R"xml(<node>
  <interface name="com.norv.backenddm.BwcCheckOut">
    <method name="Tag">
      <arg name="request" type="s" direction="in"/><arg name="reply" type="s" direction="out"/>
    </method>
  </interface>
</node>)xml";

Status start(Sim& sim)
{
    sim.define("backenddm.Reply", Variant(g_variant_new_string("{\"Error\":null}")));
    auto obj = sim.export_object("com.norv.backenddm", "/com/norv/backenddm/BwcCheckout", kXml,
                                 "com.norv.backenddm.BwcCheckOut");
    if (!obj) return fail(obj.error());
    sim.on_method(*obj, "Tag", [&sim](GDBusMethodInvocation* inv, GVariant*) {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", sim.get_string("backenddm.Reply").c_str()));
    });
    return {};
}

} // namespace

BWC_SIM_OPT_IN_SERVICE("backenddm",
                       "com.norv.backenddm BwcCheckOut: Tag(s) -> s, the reply from backenddm.Reply", &start);

} // namespace bwc::sim
