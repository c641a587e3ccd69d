// The platform's device library (stand-in): the privileged operations that a daemon without those
// rights asks for (starting, stopping and restarting a systemd unit through the permission service
// `com.norv.Pordane`, each call returning once the platform has finished the operation), and the
// device's identity as the platform keeps it.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

// Longest wait for one unit operation, in milliseconds.
#define PORDANE_TIMEOUT_MS 60000

gboolean pordane_start_service(const char* unit, GError** error);
gboolean pordane_stop_service(const char* unit, GError** error);
gboolean pordane_restart_service(const char* unit, GError** error);

#define PORDANE_ERROR (pordane_error_quark())
GQuark pordane_error_quark(void);

// The device serial number (twelve hexadecimal digits) into `serno`, freed with g_free(). FALSE
// with `error` set when the service does not answer or has no serial number.
gboolean pordane_read_serno(gchar** serno, GError** error);

G_END_DECLS
