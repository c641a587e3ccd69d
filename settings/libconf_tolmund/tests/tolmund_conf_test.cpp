/*
 * Tests the tolmund item table directly and through the library calls that store and load it. The
 * row checks run first without a file; the later tests write or read a key file in a temporary
 * directory. Most of the cases concern the sync interval and duration, whose checks compare each
 * with the other, so the outcome depends on which values are known at that moment and on the order
 * in which they are parsed.
 */
#include "tolmund_conf_items.h"

#include "item_table.h"
#include "log_capture.h"

#include <gtest/gtest.h>

namespace {

using namespace settings_test;

TEST(TolmundConf, TableHoldsTheFourteenKeysInOrderWithValidDefaults)
{
    EXPECT_EQ(keys_of(tolmund_conf_items),
              (std::vector<std::string>{
                  "gps_mmi_enabled", "gps_enabled", "gps_run_info_enabled", "camera_recording_monitor",
                  "gps_assist_enabled", "gps_record_period", "gps_folder", "gps_sync_interval",
                  "gps_sync_duration", "gps_record_interval", "gps_download_duration",
                  "gps_db_dump_interval", "gps_record_time_delta", "gps_record_distance_delta"}));
    expect_defaults_valid(tolmund_conf_items);
}

TEST(TolmundConf, ChecksOfEachRow)
{
    // With the default duration of 86400, the only interval that is both in range and larger is
    // 86401: 100 fails the comparison and 86402 fails the range. The duration has more room, as
    // anything from 30 to 86400 is below the default interval.
    expect_checks(tolmund_conf_items, {
        {"gps_enabled", "TRUE", true}, {"gps_enabled", "maybe", false}, {"gps_mmi_enabled", nullptr, false},
        {"gps_record_period", "299", false}, {"gps_record_period", "300", true},
        {"gps_record_period", "86400", true}, {"gps_record_period", "86401", false},
        {"gps_folder", "", true}, {"gps_folder", nullptr, false},
        {"gps_record_interval", "abc", true},    // no digits reads as 0
        {"gps_record_interval", "-1", false},    // a minus sign reads as a huge value
        {"gps_record_interval", "43200", true}, {"gps_record_interval", "43201", false},
        {"gps_download_duration", "86400", true}, {"gps_download_duration", "86401", false},
        {"gps_db_dump_interval", "299", false}, {"gps_db_dump_interval", "300", true},
        {"gps_db_dump_interval", "7200", true}, {"gps_db_dump_interval", "7201", false},
        {"gps_record_time_delta", "60", true}, {"gps_record_time_delta", "61", false},
        {"gps_record_distance_delta", "10000", true}, {"gps_record_distance_delta", "10001", false},
        // Against the default duration 86400 and interval 86401.
        {"gps_sync_interval", "100", false}, {"gps_sync_interval", "86401", true},
        {"gps_sync_interval", "86402", false}, {"gps_sync_duration", "29", false},
        {"gps_sync_duration", "30", true}, {"gps_sync_duration", "86401", false},
    });
    // Each of the pair is compared with the other's current value.
    expect_checks(tolmund_conf_items, {
        {"gps_sync_interval", "101", true}, {"gps_sync_interval", "100", false},
        {"gps_sync_duration", "199", true}, {"gps_sync_duration", "200", false},
        {"gps_sync_duration", "-5", false},
    }, {{"gps_sync_duration", "100"}, {"gps_sync_interval", "200"}});
}

// Returns a floating variant. qsto_set_conf sinks it and drops it at the end of the call, so the
// tests pass it inline and do not unref it.
GVariant* settings(std::initializer_list<std::pair<const char*, const char*>> kv)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    for (auto& [k, v] : kv) g_variant_builder_add(&b, "{ss}", k, v);
    return g_variant_builder_end(&b);
}

// Joins the refused keys with spaces and consumes v, which must not be null. g_variant_get_strv
// allocates only the array; the strings belong to v, so v is released last.
std::string rejected(GVariant* v)
{
    std::string out;
    gsize n = 0;
    const gchar** s = g_variant_get_strv(v, &n);
    for (gsize i = 0; i < n; ++i) out += std::string(i ? " " : "") + s[i];
    g_free(s);
    g_variant_unref(v);
    return out;
}

TEST(TolmundConf, IntervalAndDurationAreAcceptedTogetherButNotApart)
{
    TempDir dir;
    std::string path = dir / "tolmund.cfg";
    // Alone, the interval 100 is compared with the stored duration, here the default 86400, and is
    // refused.
    EXPECT_EQ(rejected(qsto_set_conf(tolmund_conf_items, path.c_str(),
                                     settings({{"gps_sync_interval", "100"}}), nullptr)),
              "gps_sync_interval");
    // In one batch the checks see both new values: 100 is above 50 and 50 is below 100, so nothing
    // is refused.
    EXPECT_EQ(rejected(qsto_set_conf(tolmund_conf_items, path.c_str(),
                                     settings({{"gps_sync_interval", "100"}, {"gps_sync_duration", "50"}}),
                                     nullptr)),
              "");
    // The exact text shows that only accepted settings are written: no defaults appear, and the
    // refused first call left nothing behind.
    EXPECT_EQ(read_text(path), "[SYNC_RECORDING]\ngps_sync_interval=100\ngps_sync_duration=50\n");
}

TEST(TolmundConf, DaemonStartResetsTheFirstOfAnEqualPairAndParsesNumbers)
{
    TempDir dir;
    std::string path = dir / "tolmund.cfg";
    ASSERT_TRUE(write_text(path, "[SYNC_RECORDING]\ngps_sync_interval=100\ngps_sync_duration=100\n"
                                 "gps_record_interval=abc\n[GPX_CONF]\ngps_folder=/x/\n"));
    LogCapture log("quesko");
    qsto_conf_parser* p = qsto_create_conf_parser(tolmund_conf_items, path.c_str());
    ASSERT_NE(p, nullptr);
    // Starts at 9 so that the 0 expected for "abc" can only come from the parser.
    guint64 interval = 0, duration = 0, record_interval = 9;
    gchar* folder = nullptr;
    gboolean enabled = FALSE;
    // The interval must be parsed first for the results below. Starting with the duration, 100 is
    // not below 100 and becomes 86400; the interval 100 is then not above 86400 and becomes 86401,
    // so both would be reset.
    qsto_parse_conf(p, "gps_sync_interval", &interval);
    qsto_parse_conf(p, "gps_sync_duration", &duration);
    qsto_parse_conf(p, "gps_record_interval", &record_interval);
    qsto_parse_conf(p, "gps_folder", &folder);
    qsto_parse_conf(p, "gps_enabled", &enabled);
    // The interval falls back to its default; the duration is then below it and stays.
    EXPECT_EQ(interval, 86401u);
    EXPECT_EQ(duration, 100u);
    EXPECT_EQ(record_interval, 0u);
    EXPECT_STREQ(folder, "/x/");
    // gps_enabled is not in the file, so this is the table's default "true".
    EXPECT_TRUE(enabled);
    // One warning in all: the duration and the text "abc" both pass their checks.
    EXPECT_EQ(log.at(G_LOG_LEVEL_WARNING),
              (std::vector<std::string>{"gps_sync_interval=100 is invalid, use default value 86401"}));
    // The string parser stores a copy, which belongs to the test and not to the parser.
    g_free(folder);
    qsto_destroy_conf_parser(p);
}

} // namespace
