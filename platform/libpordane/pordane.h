// The platform's privileged operations that a daemon without those rights asks for: starting,
// stopping and restarting a systemd unit through the permission service `com.norv.Pordane`. Each
// call returns once the platform has finished the operation.
#pragma once

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

// Longest wait for one operation, in milliseconds.
#define PORDANE_TIMEOUT_MS 60000

gboolean pordane_start_service(const char* unit, GError** error);
gboolean pordane_stop_service(const char* unit, GError** error);
gboolean pordane_restart_service(const char* unit, GError** error);

#ifdef __cplusplus
}
#endif
