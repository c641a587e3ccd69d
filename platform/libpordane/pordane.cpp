/*
 * Turns plain function calls into blocking D-Bus calls on the system bus. The three unit
 * operations differ only in the method name they hand to unit_call(), while the serial number
 * comes from a second service whose reply is unpacked here. Failures of the bus or the service
 * come back as FALSE with the GError filled in by GIO.
 */
#include "pordane.h"

#include <gio/gio.h>

// Defines pordane_error_quark(), the function behind PORDANE_ERROR.
G_DEFINE_QUARK(lib-pordane, pordane_error)

namespace {

// The device information service answers at once; it is not worth the unit operations' wait.
constexpr int kSernoTimeoutMs = 5000;

gboolean unit_call(const char* method, const char* unit, GError** error)
{
    // A null or empty unit logs a critical message and returns FALSE with `error` left unset, so
    // callers must not read the error unchecked.
    g_return_val_if_fail(unit && *unit, FALSE);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
    if (!bus) return FALSE;
    // No reply type is demanded, as only the arrival of a reply counts. The call takes over the
    // floating argument variant, so it is not freed here.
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

gboolean pordane_read_serno(gchar** serno, GError** error)
{
    g_return_val_if_fail(serno != nullptr, FALSE);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
    if (!bus) return FALSE;
    const gchar* keys[] = {"SerialNumber", nullptr};
    // The required type "(a{ss})" makes GIO report any other reply as an error, so the unpacking
    // below can rely on a tuple holding one dictionary.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "com.norv.BasicDeviceInfo1", "/com/norv/BasicDeviceInfo1", "com.norv.BasicDeviceInfo1", "Get",
        g_variant_new("(^as)", keys), G_VARIANT_TYPE("(a{ss})"), G_DBUS_CALL_FLAGS_NONE, kSernoTimeoutMs, nullptr,
        error);
    g_object_unref(bus);
    if (!reply) return FALSE;
    GVariant* info = g_variant_get_child_value(reply, 0);
    const gchar* value = nullptr;
    // "&s" lends a pointer into `info` without copying, hence the g_strdup() before the variants
    // are released. An empty serial number counts as missing.
    const gboolean found = g_variant_lookup(info, "SerialNumber", "&s", &value) && value && *value;
    if (found) *serno = g_strdup(value);
    else g_set_error(error, PORDANE_ERROR, -1, "no serial number in the device information");
    g_variant_unref(info);
    g_variant_unref(reply);
    return found;
}
