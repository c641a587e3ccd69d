// The storage services the docked session reads: the SD card's error flag
// (com.norv.storage.StorageManager1) and the storage sizes (com.norv.Storage). Values
// "storage.Error" (b), "storage.TotalSize" and "storage.FreeSize" (t).
#include "sim/platform/sim.h"

namespace bwc::sim {
namespace {

const char* kManagerXml = R"xml(<node>
  <interface name="com.norv.storage.StorageManager1.Device">
    <property name="Error" type="b" access="read"/>
  </interface>
</node>)xml";

const char* kStorageXml = R"xml(<node>
  <interface name="com.norv.Storage.Device">
    <property name="TotalSize" type="t" access="read"/>
    <property name="FreeSize" type="t" access="read"/>
  </interface>
</node>)xml";

Status start(Sim& sim)
{
    sim.define("storage.Error", Variant(g_variant_new_boolean(FALSE)));
    sim.define("storage.TotalSize", Variant(g_variant_new_uint64(uint64_t(32) << 30)));
    sim.define("storage.FreeSize", Variant(g_variant_new_uint64(uint64_t(30) << 30)));
    auto mgr = sim.export_object("com.norv.storage.StorageManager1", "/com/norv/storage/StorageManager1/SD_DISK",
                                 kManagerXml, "com.norv.storage.StorageManager1.Device");
    if (!mgr) return fail(mgr.error());
    sim.on_get(*mgr, "Error", [&sim](GError**) -> GVariant* { return sim.get("storage.Error").ref(); });
    auto st = sim.export_object("com.norv.Storage", "/com/norv/Storage/S0", kStorageXml, "com.norv.Storage.Device");
    if (!st) return fail(st.error());
    sim.on_get(*st, "TotalSize", [&sim](GError**) -> GVariant* { return sim.get("storage.TotalSize").ref(); });
    sim.on_get(*st, "FreeSize", [&sim](GError**) -> GVariant* { return sim.get("storage.FreeSize").ref(); });
    return {};
}

} // namespace

BWC_SIM_SERVICE("storage", "com.norv.storage.StorageManager1 SD_DISK Error, com.norv.Storage S0 sizes", &start);

} // namespace bwc::sim
