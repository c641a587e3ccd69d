// The values behind sim-shutdown, the stand-in for the system's shutdown command: it appends its
// arguments to "power.Requests" (aas, one entry per run) and exits with "power.ShutdownStatus"
// (i, 0). No bus name of its own; nothing is powered off.
#include "sim/platform/sim.h"

namespace bwc::sim {
namespace {

Status start(Sim& sim)
{
    sim.define("power.Requests", Variant(g_variant_new_array(G_VARIANT_TYPE("as"), nullptr, 0)));
    sim.define("power.ShutdownStatus", Variant(g_variant_new_int32(0)));
    return {};
}

} // namespace

BWC_SIM_SERVICE("power", "sim-shutdown's requests and exit status (power.Requests, .ShutdownStatus)",
                &start);

} // namespace bwc::sim
