/*
 * Ties the interface's D-Bus error name to a GError domain and code, so GDBus can translate either
 * way.
 */
#include "zandor.h"

static const GDBusErrorEntry buzzer_error_entries[] = {
    {BUZZER_ERROR_SYSTEM, "com.norv.Zandor.System"},
};

GQuark buzzer_error_quark(void)
{
    static gsize quark = 0;
    g_dbus_error_register_error_domain("buzzer-error-quark", &quark, buzzer_error_entries,
                                       G_N_ELEMENTS(buzzer_error_entries));
    return (GQuark)quark;
}
