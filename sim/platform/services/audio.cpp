// The platform's audio control: the internal microphone channel's Mute property of
// com.norv.AudioChannel on com.norv.AudioControl, read and written through the standard
// properties interface (each write recorded as a Properties.Set call). Value "audio.Mute" (b).
#include "sim/platform/sim.h"

namespace bwc::sim {
namespace {

const char* kXml = R"xml(<node>
  <interface name="com.norv.AudioChannel">
    <property name="Mute" type="b" access="readwrite"/>
  </interface>
</node>)xml";

Status start(Sim& sim)
{
    sim.define("audio.Mute", Variant(g_variant_new_boolean(FALSE)));
    auto obj = sim.export_object("com.norv.AudioControl",
                                 "/com/norv/AudioControl/Device0/Input0/Internal/Unbalanced/Channel0", kXml,
                                 "com.norv.AudioChannel");
    if (!obj) return fail(obj.error());
    sim.serve_writable_property(*obj, "Mute", "audio.Mute");
    return {};
}

} // namespace

BWC_SIM_SERVICE("audio", "com.norv.AudioControl: the internal microphone channel's Mute (writable)", &start);

} // namespace bwc::sim
