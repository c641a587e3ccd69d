// The storage services: the SD card's error flag (com.norv.storage.StorageManager1), the storage
// sizes (com.norv.Storage at /com/norv/Storage/S0) and the storage manager's methods at
// /com/norv/Storage (cleanup level and disk-full slack). Values "storage.Error" (b),
// "storage.TotalSize" and "storage.FreeSize" (t, bytes), "storage.StatvfsPath" (s, "": when set,
// both sizes come from statvfs of that path, as on a real card), "storage.SlackSize" (t, the
// slack last set, in the unit of the sizes), "storage.CleanupLevel" (as: "<storage id>=<KiB>"
// per storage id set).
#include "sim/platform/sim.h"

#include <sys/statvfs.h>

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

const char* kManagerMethodsXml = R"xml(<node>
  <interface name="com.norv.Storage">
    <method name="SetCleanupLevelKBytes">
      <arg name="storage" type="s" direction="in"/><arg name="kbytes" type="t" direction="in"/>
    </method>
    <method name="SetDiskFullSlackSize"><arg name="slack" type="t" direction="in"/></method>
    <method name="GetDiskFullSlackSize"><arg name="slack" type="t" direction="out"/></method>
  </interface>
</node>)xml";

// A size from the card's file system when a path is set, else from the value.
GVariant* size_of(Sim& sim, const char* key, bool total, GError** error)
{
    const std::string path = sim.get_string("storage.StatvfsPath");
    if (path.empty()) {
        // A removed value fails the read (a test's way to make the call fail).
        Variant v = sim.get(key);
        if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "no value %s", key);
        return v.ref();
    }
    struct statvfs st {};
    if (statvfs(path.c_str(), &st) != 0) {
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "statvfs %s: %s", path.c_str(),
                    g_strerror(errno));
        return nullptr;
    }
    const guint64 blocks = total ? st.f_blocks : st.f_bavail;
    return g_variant_new_uint64(blocks * st.f_frsize);
}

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
    sim.on_get(*st, "TotalSize", [&sim](GError** e) -> GVariant* { return size_of(sim, "storage.TotalSize", true, e); });
    sim.on_get(*st, "FreeSize", [&sim](GError** e) -> GVariant* { return size_of(sim, "storage.FreeSize", false, e); });

    sim.define("storage.StatvfsPath", Variant(g_variant_new_string("")));
    sim.define("storage.SlackSize", Variant(g_variant_new_uint64(0)));
    sim.define("storage.CleanupLevel", Variant(strv_variant({})));
    auto methods = sim.export_object("com.norv.Storage", "/com/norv/Storage", kManagerMethodsXml, "com.norv.Storage");
    if (!methods) return fail(methods.error());
    sim.on_method(*methods, "SetCleanupLevelKBytes", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        const char* id = nullptr;
        guint64 kbytes = 0;
        g_variant_get(p, "(&st)", &id, &kbytes);
        if (!*id) return return_invalid_args(inv, "empty storage id");
        std::vector<std::string> levels;
        const std::string prefix = std::string(id) + "=";
        for (auto& l : sim.get_strv("storage.CleanupLevel"))
            if (l.rfind(prefix, 0) != 0) levels.push_back(l);
        levels.push_back(prefix + std::to_string(kbytes));
        (void)sim.set("storage.CleanupLevel", Variant(strv_variant(levels)));
        g_dbus_method_invocation_return_value(inv, nullptr);
    });
    sim.on_method(*methods, "SetDiskFullSlackSize", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        guint64 slack = 0;
        g_variant_get(p, "(t)", &slack);
        (void)sim.set("storage.SlackSize", Variant(g_variant_new_uint64(slack)));
        g_dbus_method_invocation_return_value(inv, nullptr);
    });
    sim.on_method(*methods, "GetDiskFullSlackSize", [&sim](GDBusMethodInvocation* inv, GVariant*) {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@t)", sim.get("storage.SlackSize").ref()));
    });
    return {};
}

} // namespace

BWC_SIM_SERVICE("storage", "com.norv.storage.StorageManager1 SD_DISK Error, com.norv.Storage S0 sizes, slack and cleanup level", &start);

} // namespace bwc::sim
