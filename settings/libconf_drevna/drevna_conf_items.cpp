/*
 * Defines the drevna settings with their defaults, checks and parsers, and creates a parser that
 * reads them from DREVNA_CONF_PATH.
 */
#include "drevna_conf_items.h"

#include <gmodule.h>

extern "C" {

// The row with the null key ends the table, so new rows go above it.
const qsto_conf_item drevna_conf_items[] = {
    {1, "drevna_rec_trigger_enabled", "GENERAL", "false", qsto_check_gboolean, qsto_parse_gboolean, nullptr},
    {1, "drevna_save_sensor_data_enabled", "GENERAL", "true", qsto_check_gboolean, qsto_parse_gboolean, nullptr},
    {1, "drevna_max_sensor_logs_per_boot", "GENERAL", "10", qsto_default_check, qsto_parse_int, nullptr},
    {0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

G_MODULE_EXPORT qsto_conf_parser* drevna_create_conf_parser(void)
{
    return qsto_create_conf_parser(drevna_conf_items, DREVNA_CONF_PATH);
}

} // extern "C"
