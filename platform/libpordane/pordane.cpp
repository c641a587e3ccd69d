#include "pordane.h"

#include <gio/gio.h>

namespace {

gboolean unit_call(const char* method, const char* unit, GError** error)
{
    g_return_val_if_fail(unit && *unit, FALSE);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
    if (!bus) return FALSE;
    GVariant* reply = g_dbus_connection_call_sync(bus, "com.norv.Pordane", "/com/norv/Pordane", "com.norv.Pordane",
                                                  method, g_variant_new("(s)", unit), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, PORDANE_TIMEOUT_MS, nullptr, error);
    g_object_unref(bus);
    if (!reply) return FALSE;
    g_variant_unref(reply);
    return TRUE;
}

} // namespace

gboolean pordane_start_service(const char* unit, GError** error) { return unit_call("StartService", unit, error); }
gboolean pordane_stop_service(const char* unit, GError** error) { return unit_call("StopService", unit, error); }
gboolean pordane_restart_service(const char* unit, GError** error) { return unit_call("RestartService", unit, error); }
