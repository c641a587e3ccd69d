/*
 * Pins down the drevna item table: its keys in order, defaults that pass their own checks, and
 * sample values that each check must accept or refuse.
 */
#include "drevna_conf_items.h"

#include "item_table.h"

#include <gtest/gtest.h>

namespace {

using namespace settings_test;

TEST(DrevnaConf, ThreeKeysWithTheirChecksAndParsers)
{
    EXPECT_EQ(keys_of(drevna_conf_items),
              (std::vector<std::string>{"drevna_rec_trigger_enabled", "drevna_save_sensor_data_enabled",
                                        "drevna_max_sensor_logs_per_boot"}));
    expect_defaults_valid(drevna_conf_items);
    expect_checks(drevna_conf_items, {
        {"drevna_rec_trigger_enabled", "Yes", true}, {"drevna_rec_trigger_enabled", "2", false},
        {"drevna_save_sensor_data_enabled", "off", true}, {"drevna_save_sensor_data_enabled", "", false},
        {"drevna_max_sensor_logs_per_boot", "many", true}, {"drevna_max_sensor_logs_per_boot", nullptr, false},
    });
    // Letters are stored as given; a reader parsing them gets 0.
    gint32 n = 5;
    // n starts at 5, so the 0 expected below can only have been written by the parser.
    find_row(drevna_conf_items, "drevna_max_sensor_logs_per_boot")->parse("many", &n);
    EXPECT_EQ(n, 0);
}

} // namespace
