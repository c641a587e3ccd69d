// The access point channel service: GetBestChannel(s interface) -> n, the channel it recommends
// for the interface, answered from the value "acs.Channel" (n, 6) whatever the interface. Calls
// are in the call log; failures and delays through InjectError / InjectDelay.
#include "sim/platform/sim.h"

namespace bwc::sim {
namespace {

const char* kXml = R"xml(<node>
  <interface name="com.norv.bwc.ACS">
    <method name="GetBestChannel">
      <arg name="interface" type="s" direction="in"/><arg name="channel" type="n" direction="out"/>
    </method>
  </interface>
</node>)xml";

Status start(Sim& sim)
{
    sim.define("acs.Channel", Variant(g_variant_new_int16(6)));
    auto obj = sim.export_object("com.norv.bwc.ACS", "/com/norv/bwc/ACS", kXml, "com.norv.bwc.ACS");
    if (!obj) return fail(obj.error());
    sim.on_method(*obj, "GetBestChannel", [&sim](GDBusMethodInvocation* inv, GVariant*) {
        Variant channel = sim.get("acs.Channel");
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@n)", channel.get()));
    });
    return {};
}

} // namespace

BWC_SIM_SERVICE("acs", "com.norv.bwc.ACS: the access point's recommended channel", &start);

} // namespace bwc::sim
