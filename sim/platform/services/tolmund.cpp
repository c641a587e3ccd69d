// The GNSS daemon's properties as the companion-app daemon reads them: com.norv.bwc.Tolmund at
// "/com/norv/bwc/Tolmund", properties enabled (b), timestamp (x, seconds since the epoch of the
// current fix), longitude, latitude and eph (d), read one by one or with GetAll, served from the
// values "tolmund.Enabled" (b, true), "tolmund.Timestamp" (x, 0), "tolmund.Longitude",
// "tolmund.Latitude", "tolmund.Eph" (d, 0.0); a change is announced with PropertiesChanged. A
// removed value fails every read that includes it. Started with --enable tolmund only: the real
// GNSS daemon owns the name in its own tests.
#include "sim/platform/sim.h"

namespace bwc::sim {
namespace {

const char* kXml = R"xml(<node>
  <interface name="com.norv.bwc.Tolmund">
    <property name="enabled" type="b" access="read"/>
    <property name="timestamp" type="x" access="read"/>
    <property name="longitude" type="d" access="read"/>
    <property name="latitude" type="d" access="read"/>
    <property name="eph" type="d" access="read"/>
  </interface>
</node>)xml";

Status start(Sim& sim)
{
    sim.define("tolmund.Enabled", Variant(g_variant_new_boolean(TRUE)));
    sim.define("tolmund.Timestamp", Variant(g_variant_new_int64(0)));
    sim.define("tolmund.Longitude", Variant(g_variant_new_double(0)));
    sim.define("tolmund.Latitude", Variant(g_variant_new_double(0)));
    sim.define("tolmund.Eph", Variant(g_variant_new_double(0)));
    auto obj = sim.export_object("com.norv.bwc.Tolmund", "/com/norv/bwc/Tolmund", kXml, "com.norv.bwc.Tolmund");
    if (!obj) return fail(obj.error());
    sim.serve_property(*obj, "enabled", "tolmund.Enabled");
    sim.serve_property(*obj, "timestamp", "tolmund.Timestamp");
    sim.serve_property(*obj, "longitude", "tolmund.Longitude");
    sim.serve_property(*obj, "latitude", "tolmund.Latitude");
    sim.serve_property(*obj, "eph", "tolmund.Eph");
    return {};
}

} // namespace

BWC_SIM_OPT_IN_SERVICE("tolmund", "com.norv.bwc.Tolmund GNSS daemon: enabled and the current fix", &start);

} // namespace bwc::sim
