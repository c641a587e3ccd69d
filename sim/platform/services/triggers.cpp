// Operation triggers (com.norv.bwc.OperationTriggers) as a stand-in for the operation control
// daemon in tests: StartRecording(s) and StopRecording(s) are recorded and answered at once;
// failures are injected through the control interface like any platform call. Opt-in, so that
// the real daemon, or sim-record, can own the name.
#include "sim/platform/sim.h"

namespace bwc::sim {
namespace {

const char* kXml = R"xml(<node>
  <interface name="com.norv.bwc.OperationTriggers">
    <method name="StartRecording"><arg name="trigger" type="s" direction="in"/></method>
    <method name="StopRecording"><arg name="trigger" type="s" direction="in"/></method>
    <signal name="Trigger">
      <arg name="on" type="b"/><arg name="uuid" type="s"/><arg name="trigger" type="s"/>
      <arg name="trigger_ts" type="s"/>
    </signal>
  </interface>
</node>)xml";

Status start(Sim& sim)
{
    auto obj = sim.export_object("com.norv.bwc.OperationTriggers", "/com/norv/bwc/OperationTriggers", kXml,
                                 "com.norv.bwc.OperationTriggers");
    if (!obj) return fail(obj.error());
    for (const char* m : {"StartRecording", "StopRecording"})
        sim.on_method(*obj, m, [](GDBusMethodInvocation* inv, GVariant*) {
            g_dbus_method_invocation_return_value(inv, nullptr);
        });
    return {};
}

} // namespace

BWC_SIM_OPT_IN_SERVICE("triggers", "com.norv.bwc.OperationTriggers: StartRecording, StopRecording recorded",
                       &start);

} // namespace bwc::sim
