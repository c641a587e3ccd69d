// Settings of the GNSS daemon: the item table shared by its settings plug-in and the daemon.
#pragma once

#include "quesko.h"

#define TOLMUND_CONF_PATH "/etc/tessor/tolmund.cfg"

extern "C" {

extern const qsto_conf_item tolmund_conf_items[];

// The daemon's parser over TOLMUND_CONF_PATH (null when the table is incomplete).
qsto_conf_parser* gps_create_conf_parser(void);

// Checks and parse of the numeric rows, for the daemon's own use of the table.
gboolean tolmund_check_sync_interval(const gchar* value, GHashTable* values);
gboolean tolmund_check_sync_duration(const gchar* value, GHashTable* values);
void tolmund_parse_u64(const gchar* value, gpointer target);  // guint64*
}
