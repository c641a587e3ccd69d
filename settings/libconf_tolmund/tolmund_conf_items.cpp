/*
 * Defines the item table of the GPS settings together with the checks and the number parser that
 * its rows point to. Range checks read a text as unsigned, whereas the parser and the comparison
 * of the sync pair read it as signed; the range test comes first and keeps negative input away
 * from the comparison. The interval and duration checks look each other up in the table of current
 * values supplied by the caller.
 */
#include "tolmund_conf_items.h"

#include <gmodule.h>

namespace {

// Unsigned reading of the leading digits: no digits read as 0, a minus sign as a huge value.
bool in_range(const gchar* value, guint64 low, guint64 high)
{
    // Text after the digits is ignored, and a number too large for 64 bits reads as the maximum,
    // which is above every limit used here.
    if (!value) return false;
    guint64 n = g_ascii_strtoull(value, nullptr, 10);
    return n >= low && n <= high;
}

gint64 signed_value(const gchar* value) { return value ? g_ascii_strtoll(value, nullptr, 10) : 0; }

// A missing entry reads as 0, so an interval then passes on its range alone, while a duration is
// refused. The lookup is case-sensitive and needs the key as the table spells it.
gint64 other(GHashTable* values, const char* key)
{
    return signed_value(values ? static_cast<const gchar*>(g_hash_table_lookup(values, key)) : nullptr);
}

// The limits are template arguments because a row stores a plain function pointer, with no place
// for per-row data.
template <guint64 Low, guint64 High>
gboolean range(const gchar* value, GHashTable*)
{
    return in_range(value, Low, High);
}

} // namespace

extern "C" {

gboolean tolmund_check_sync_interval(const gchar* value, GHashTable* values)
{
    // Both limits lie one above those of the duration, so even the longest duration, 86400, leaves
    // a valid interval, 86401.
    return in_range(value, 31, 86401) && signed_value(value) > other(values, "gps_sync_duration");
}

gboolean tolmund_check_sync_duration(const gchar* value, GHashTable* values)
{
    return in_range(value, 30, 86400) && signed_value(value) < other(values, "gps_sync_interval");
}

void tolmund_parse_u64(const gchar* value, gpointer target)
{
    *static_cast<guint64*>(target) = static_cast<guint64>(signed_value(value));
}

// The defaults of the sync pair must pass each other's checks, as 86401 > 86400 does. The last
// row's null key ends every walk over the table.
const qsto_conf_item tolmund_conf_items[] = {
    {1, "gps_mmi_enabled", "RUNNING_CONF", "false", qsto_check_gboolean, qsto_parse_gboolean, nullptr},
    {1, "gps_enabled", "RUNNING_CONF", "true", qsto_check_gboolean, qsto_parse_gboolean, nullptr},
    {1, "gps_run_info_enabled", "RUNNING_CONF", "false", qsto_check_gboolean, qsto_parse_gboolean, nullptr},
    {1, "camera_recording_monitor", "RUNNING_CONF", "false", qsto_check_gboolean, qsto_parse_gboolean, nullptr},
    {1, "gps_assist_enabled", "RUNNING_CONF", "true", qsto_check_gboolean, qsto_parse_gboolean, nullptr},
    {1, "gps_record_period", "GPX_CONF", "3600", range<300, 86400>, tolmund_parse_u64, nullptr},
    {1, "gps_folder", "GPX_CONF", "/var/spool/storage/SD_DISK/current/gps/", qsto_default_check, qsto_parse_string, nullptr},
    {1, "gps_sync_interval", "SYNC_RECORDING", "86401", tolmund_check_sync_interval, tolmund_parse_u64, nullptr},
    {1, "gps_sync_duration", "SYNC_RECORDING", "86400", tolmund_check_sync_duration, tolmund_parse_u64, nullptr},
    {1, "gps_record_interval", "SYNC_RECORDING", "60", range<0, 43200>, tolmund_parse_u64, nullptr},
    {1, "gps_download_duration", "SYNC_RECORDING", "40", range<0, 86400>, tolmund_parse_u64, nullptr},
    {1, "gps_db_dump_interval", "SYNC_RECORDING", "2400", range<300, 7200>, tolmund_parse_u64, nullptr},
    {1, "gps_record_time_delta", "DATA_FILTER", "1", range<0, 60>, tolmund_parse_u64, nullptr},
    {1, "gps_record_distance_delta", "DATA_FILTER", "0", range<0, 10000>, tolmund_parse_u64, nullptr},
    {0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

G_MODULE_EXPORT qsto_conf_parser* gps_create_conf_parser(void)
{
    return qsto_create_conf_parser(tolmund_conf_items, TOLMUND_CONF_PATH);
}

} // extern "C"
