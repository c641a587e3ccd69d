// Storage monitoring: storage status events of the platform's event bus and a usage check of the
// storage service every `storage_monitor_interval` seconds, turned into a usage value (0 to 100,
// 101 full, negative for an invalid card), and the daemon's reaction to each value.
#pragma once

#include "kestrove.h"

#define KESTROVE_STORAGE_ERROR (g_quark_from_static_string("kestrove_storage"))

// The slack and the cleanup level given to the storage service (in the unit of its sizes).
inline constexpr guint64 KESTROVE_STORAGE_SLACK = 2929687;

// Usage values besides 0 to 100.
enum : int {
    KESTROVE_USAGE_FULL = 101,
    KESTROVE_USAGE_ERROR = -1,
    KESTROVE_USAGE_UNMOUNTED = -2,
    KESTROVE_USAGE_DISCONNECTED = -3,
};

typedef void (*kestrove_storage_usage_func)(int value, gpointer user_data);

// Subscribes to the storage events (consumer "kestrove"), gives the service the cleanup level and
// the slack, and starts the usage timer on `timers`.
gboolean kestrove_start_storage_monitoring(guint interval_s, kestrove_storage_usage_func handler,
                                           gpointer user_data, bwc::Timers* timers, GError** error);
void kestrove_stop_storage_monitoring(void);
// Runs one usage check now.
void kestrove_storage_check(void);
// The process-wide flags the recorder functions read.
gboolean kestrove_storage_invalid(void);
gboolean kestrove_storage_full(void);

// The usage value of the sizes; false when the check is skipped (no usable space, or free space
// beyond the total).
bool kestrove_storage_usage(guint64 free_size, guint64 total_size, guint64 slack, int* value);

// The warning levels of a recording resolution.
void kestrove_storage_levels(const char* resolution, guint* level1, guint* level2);

// The daemon's reaction to a usage value; `user_data` is the context.
void kestrove_storage_usage_handler(int value, gpointer user_data);
