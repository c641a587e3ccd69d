// The network daemon's name servers, as the platform's network client library reads them.
// Value "network.NameServers" (as, empty by default).
#include "sim/platform/sim.h"

namespace bwc::sim {
namespace {

const char* kXml = R"xml(<node>
  <interface name="com.norv.Net.Manager">
    <method name="GetNameServers"><arg name="servers" type="as" direction="out"/></method>
  </interface>
</node>)xml";

Status start(Sim& sim)
{
    sim.define("network.NameServers", Variant(g_variant_new_strv(nullptr, 0)));
    auto obj = sim.export_object("com.norv.Net", "/com/norv/Net", kXml, "com.norv.Net.Manager");
    if (!obj) return fail(obj.error());
    sim.on_method(*obj, "GetNameServers", [&sim](GDBusMethodInvocation* inv, GVariant*) {
        Variant servers = sim.get("network.NameServers");
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@as)", servers.get()));
    });
    return {};
}

} // namespace

BWC_SIM_SERVICE("network", "com.norv.Net: the network daemon's name servers", &start);

} // namespace bwc::sim
