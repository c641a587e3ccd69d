#include "companion/lumbrin/bwc_runtime_info.h"

namespace lumbrin {

GQuark bwc_runtime_info_quark()
{
    return g_quark_from_static_string(kRuntimeInfoDomain);
}

bool bwc_runtime_info_init(ldx_runtime_info*, GError** error, const RuntimeInfoEnv&)
{
    g_set_error_literal(error, bwc_runtime_info_quark(), kRuntimeInfoError, "not implemented yet");
    return false;
}

void bwc_runtime_info_start_collectors() {}
void bwc_runtime_info_stop_collectors() {}
bool bwc_runtime_info_collectors_running()
{
    return false;
}
void bwc_runtime_info_free() {}

int32_t bwc_runtime_storage_percent(uint64_t free_bytes, uint64_t slack_bytes, uint64_t total_bytes)
{
    if (total_bytes <= slack_bytes) return -1;
    if (free_bytes <= slack_bytes) return 0;
    return int32_t((free_bytes - slack_bytes) * 100 / (total_bytes - slack_bytes));
}

} // namespace lumbrin
