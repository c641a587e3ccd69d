// The gauge and charger attributes at their fixed sysfs paths, laid out by umockdev's testbed:
// conversions, ranges, the texts of the errors, and what reaches the charger's files.
#include "hallek.h"

#include <umockdev.h>

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates the file when it is missing. The temporary stream is closed at the end of the statement,
// so the text is on disk before the library reads it.
void put(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::trunc) << text;
}

// Each test gets a fresh testbed with one gauge and one charger. The library opens its fixed /sys
// paths, which umockdev redirects into the testbed, while the tests reach the same attributes
// directly through the directories that add() returns.
class HallekSysfs : public ::testing::Test {
protected:
    void SetUp() override
    {
        tb_ = umockdev_testbed_new();
        // Names and values alternate in this list. The operations that the gauge does not support
        // have no attribute here either.
        gauge_ = add("bq27621-0", {"current_now", "0", "capacity", "50", "voltage_now", "3800",
                                   "present", "1", "charge_full", "2000000", "charge_now",
                                   "1000000"});
        charger_ = add("bq24296-charger", {"constant_charge_current", "0",
                                           "constant_charge_voltage", "0", "f_chg_config", "0"});
    }
    void TearDown() override { g_object_unref(tb_); }

    // Returns the device directory as a real path, the testbed root followed by the sysfs path
    // that umockdev reports. Both strings from umockdev belong to the caller and are freed here.
    std::string add(const char* name, std::vector<const char*> attrs)
    {
        gchar* root = umockdev_testbed_get_root_dir(tb_);
        std::string r = root;
        g_free(root);
        // umockdev finds the end of the list by a null pointer. attrs is a copy, so the caller's
        // list stays as it was.
        attrs.push_back(nullptr);
        const char* props[] = {"POWER_SUPPLY_NAME", name, nullptr};
        gchar* sys = umockdev_testbed_add_devicev(tb_, "power_supply", name, nullptr,
                                                  const_cast<gchar**>(attrs.data()),
                                                  const_cast<gchar**>(props));
        EXPECT_NE(sys, nullptr);
        std::string dir = r + sys;
        g_free(sys);
        return dir;
    }

    // Sets a gauge attribute; nullopt removes it.
    void gauge(const std::string& attr, std::optional<std::string> text)
    {
        // Writing also brings back an attribute that an earlier case removed, since put() creates
        // missing files.
        if (text)
            put(gauge_ + "/" + attr, *text);
        else
            unlink((gauge_ + "/" + attr).c_str());
    }
    std::string charger(const std::string& attr) { return slurp(charger_ + "/" + attr); }

    UMockdevTestbed* tb_ = nullptr;
    // Real directories under the testbed root. The error texts still show the /sys/class paths,
    // because those are what the library opens.
    std::string gauge_, charger_;
};

// Takes the pointer by reference and leaves it null, so the same variable can serve the next call.
// No error gives an empty string; an error must also carry the library's domain and code.
std::string message(GError*& e)
{
    std::string m = e ? e->message : "";
    if (e) {
        EXPECT_EQ(e->domain, error_quark());
        EXPECT_EQ(e->code, -1);
    }
    g_clear_error(&e);
    return m;
}

TEST_F(HallekSysfs, GaugeReadsConvertOrFailWithTheOperationName)
{
    using Read = gint (*)(GError**);
    struct Case {
        const char* what;
        const char* attr;
        std::optional<std::string> text;
        Read read;
        gint expected;
        const char* error; // prefix of the error text; null: no error
    };
    // Truncation shows in -1500999 / 1000 = -1500.999, which gives -1500 where rounding down would
    // give -1501, and in 999 / 1000, which gives a valid 0. The int32 limits are tried one step
    // outside, with 2147483648 and -2147483649. In the last four rows the attribute only fills the
    // column, as those getters read no file.
    const Case cases[] = {
        {"newline after the number", "capacity", "15\n", hallek_get_gauge_capacity, 15, nullptr},
        {"mA truncated toward zero", "current_now", "1500999", hallek_get_gauge_current, 1500,
         nullptr},
        {"negative mA truncated toward zero", "current_now", "-1500999", hallek_get_gauge_current,
         -1500, nullptr},
        {"charge full in mAh", "charge_full", "2345678", hallek_get_gauge_chargefull, 2345,
         nullptr},
        {"charge now in mAh", "charge_now", "999", hallek_get_gauge_chargenow, 0, nullptr},
        {"voltage as reported", "voltage_now", "3050", hallek_get_gauge_voltage, 3050, nullptr},
        {"empty file", "capacity", "", hallek_get_gauge_capacity, -1,
         "failed to read GAUGE_CAPACITY, "},
        {"only white space", "capacity", " \n", hallek_get_gauge_capacity, -1,
         "failed to read GAUGE_CAPACITY, "},
        {"text", "capacity", "full", hallek_get_gauge_capacity, -1,
         "failed to read GAUGE_CAPACITY, "},
        {"trailing garbage", "capacity", "12x", hallek_get_gauge_capacity, -1,
         "failed to read GAUGE_CAPACITY, "},
        {"missing attribute", "voltage_now", std::nullopt, hallek_get_gauge_voltage, -1,
         "failed to read GAUGE_VOLTAGE, "},
        {"above int32", "voltage_now", "2147483648", hallek_get_gauge_voltage, -1,
         "failed to read GAUGE_VOLTAGE, "},
        {"below int32", "current_now", "-2147483649", hallek_get_gauge_current, -1,
         "failed to read GAUGE_CURRENT, "},
        {"int32 maximum", "voltage_now", "2147483647", hallek_get_gauge_voltage, INT_MAX,
         nullptr},
        {"cycle count", "capacity", "50", hallek_get_gauge_cycle_count, -3,
         "GAUGE_CYCLE_COUNT is not supported by this gauge"},
        {"time to empty", "capacity", "50", hallek_get_gauge_average_time_to_empty, -3,
         "GAUGE_AVG_TIME_TO_EMPTY is not supported by this gauge"},
        {"time to full", "capacity", "50", hallek_get_gauge_average_time_to_full, -3,
         "GAUGE_AVG_TIME_TO_FULL is not supported by this gauge"},
        {"average power", "capacity", "50", hallek_get_gauge_average_power, -3,
         "GAUGE_AVG_POWER is not supported by this gauge"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one testbed, so changes last. Each reading case sets the attribute it
        // reads and so does not depend on the order of the rows.
        gauge(c.attr, c.text);
        GError* e = nullptr;
        EXPECT_EQ(c.read(&e), c.expected);
        std::string m = message(e);
        // rfind with position 0 matches only at the start, which makes it a prefix test. The rest
        // of a read error comes from the parser or from GLib and is left open.
        if (c.error)
            EXPECT_EQ(m.rfind(c.error, 0), 0u) << m;
        else
            EXPECT_EQ(m, "");
    }
    GError* e = nullptr;
    // GAUGE_AVG_POWER is 9, so 10 is the first index past the table. It returns the same -3 as an
    // unsupported operation, and only the message tells them apart.
    EXPECT_EQ(gauge_read_integer(10, &e), -3);
    EXPECT_EQ(message(e), "invalid gauge operation");
}

TEST_F(HallekSysfs, ChargeStatusFromPresentThenCapacity)
{
    struct Case {
        std::optional<std::string> present, capacity;
        gint status;
    };
    // 95 and 94 lie on the two sides of the limit. An attribute that is missing and one that does
    // not parse, such as "yes" or "12x", lead to the same unreadable status.
    const Case cases[] = {
        {"1", "95", HALLEK_CHARGE_FULL},
        {"1", "94", HALLEK_CHARGE_NOT_FULL},
        {"1", "100\n", HALLEK_CHARGE_FULL},
        {"0", std::nullopt, HALLEK_CHARGE_NO_BATTERY}, // the capacity is not read
        {std::nullopt, "50", HALLEK_CHARGE_UNREADABLE},
        {"yes", "50", HALLEK_CHARGE_UNREADABLE},
        {"1", "12x", HALLEK_CHARGE_UNREADABLE},
        {"1", std::nullopt, HALLEK_CHARGE_UNREADABLE},
    };
    for (const auto& c : cases) {
        // Both attributes are set for each case, so one that was removed earlier returns when a
        // case gives it a text.
        gauge("present", c.present);
        gauge("capacity", c.capacity);
        EXPECT_EQ(hallek_get_gauge_chargestatus(), c.status)
            << c.present.value_or("<none>") << " " << c.capacity.value_or("<none>");
    }
    EXPECT_EQ(hallek_get_batterytype(), 1);
}

TEST_F(HallekSysfs, ChargerWritesAreRangeCheckedInTheirConvertedUnit)
{
    using Set = gboolean (*)(guint, GError**);
    struct Case {
        Set set;
        guint value;
        const char* attr;
        const char* written; // null: fails, the file keeps its text
        const char* error;
    };
    // Each range is tried at both inclusive ends and one step outside, and the messages quote the
    // converted value. 4294968 * 1000 no longer fits 32 bits, so it fails in the conversion,
    // before the range check is reached.
    const Case cases[] = {
        {hallek_set_charger_current, 511, "constant_charge_current", nullptr,
         "Unable to write CHARGER_CURRENT with input value '511000', which is out of range"},
        {hallek_set_charger_current, 512, "constant_charge_current", "512000", nullptr},
        {hallek_set_charger_current, 3008, "constant_charge_current", "3008000", nullptr},
        {hallek_set_charger_current, 3009, "constant_charge_current", nullptr,
         "Unable to write CHARGER_CURRENT with input value '3009000', which is out of range"},
        {hallek_set_charger_current, 4294968, "constant_charge_current", nullptr,
         "converting overflow"},
        {hallek_set_charger_voltage, 3503, "constant_charge_voltage", nullptr,
         "Unable to write CHARGER_VOLTAGE with input value '3503000', which is out of range"},
        {hallek_set_charger_voltage, 3504, "constant_charge_voltage", "3504000", nullptr},
        {hallek_set_charger_voltage, 4400, "constant_charge_voltage", "4400000", nullptr},
        {hallek_set_charger_voltage, 4401, "constant_charge_voltage", nullptr,
         "Unable to write CHARGER_VOLTAGE with input value '4401000', which is out of range"},
        {hallek_set_charger_switch, 1, "f_chg_config", "1", nullptr},
        {hallek_set_charger_switch, 0, "f_chg_config", "0", nullptr},
        {hallek_set_charger_switch, 2, "f_chg_config", nullptr,
         "Unable to write CHARGER_SWITCH with input value '2', which is out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.attr) + " " + std::to_string(c.value));
        // The marker shows whether the file was touched: a refusal after the truncating open would
        // leave it empty. On success the new text must replace all of it, giving "1" and not
        // "1efore".
        put(charger_ + "/" + c.attr, "before");
        GError* e = nullptr;
        EXPECT_EQ(bool(c.set(c.value, &e)), c.written != nullptr);
        EXPECT_EQ(message(e), c.error ? c.error : "");
        EXPECT_EQ(charger(c.attr), c.written ? c.written : "before");
    }

    // With the file gone the value passes its checks and the failure comes from the open, which
    // does not create the attribute.
    unlink((charger_ + "/f_chg_config").c_str());
    GError* e = nullptr;
    EXPECT_FALSE(hallek_set_charger_switch(1, &e));
    // Only the prefix is compared, since the system's error text follows it.
    EXPECT_EQ(message(e).rfind("failed to open file '/sys/class/power_supply/bq24296-charger/"
                               "f_chg_config', ",
                               0),
              0u);
    // CHARGER_SWITCH is 2, so 3 is the first index past the table. e is null again here because
    // message() cleared it.
    EXPECT_FALSE(charger_write_unsign_integer(3, 1, &e));
    EXPECT_EQ(message(e), "invalid charger operation");
}

// Needs no fixture, as neither the conversions nor the support checks open a file.
TEST(HallekConvert, TruncatesRefusesBadFactorsAndOverflow)
{
    struct Case {
        double in;
        gint mul, div;
        bool ok_int, ok_uint;
        // A double, because one column serves both functions and some results, such as 4294967000,
        // fit only the unsigned one.
        double out; // when ok
    };
    // The factor INT_MAX separates the two limits: 2 * INT_MAX = 4294967294 overflows the signed
    // function but fits the unsigned one, and 3 * INT_MAX = 6442450941 fits neither. The rows with
    // -1 and 0 as factors pass only for signed values.
    const Case cases[] = {
        {1999, 1, 1000, true, true, 1},
        {7, 3, 2, true, true, 10},        // 3.5 * 3 = 10.5
        {5, 1, 0, false, false, 0},       // division by zero
        {5, 1, -1, true, false, -5},      // a negative div only for signed values
        {5, 0, 1, true, false, 0},        // a mul below 1 only for signed values
        {3, INT_MAX, 1, false, false, 0},
        {2, INT_MAX, 1, false, true, 2.0 * INT_MAX},
        {4294967, 1000, 1, false, true, 4294967000.0},
        {4294968, 1000, 1, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + " * " + std::to_string(c.mul) + " / " +
                     std::to_string(c.div));
        // The input is cast only when it lies within int, as the cast would otherwise be
        // undefined.
        gint i = c.in <= INT_MAX ? gint(c.in) : 0;
        GError* e = nullptr;
        if (c.in <= INT_MAX) {
            EXPECT_EQ(bool(until_convert_unit_gint(&i, c.mul, c.div, &e)), c.ok_int);
            if (c.ok_int) {
                EXPECT_EQ(i, gint(c.out));
            }
            // Both functions share e, and GLib expects it to be null before another error is set.
            g_clear_error(&e);
        }
        guint u = guint(c.in);
        EXPECT_EQ(bool(until_convert_unit_guint(&u, c.mul, c.div, &e)), c.ok_uint);
        if (c.ok_uint) {
            EXPECT_EQ(u, guint(c.out));
        } else {
            EXPECT_NE(e, nullptr);
        }
        g_clear_error(&e);
    }
    // 2 * INT_MAX does not fit a signed integer, so the call must fail before it stores anything.
    gint v = INT_MAX;
    GError* e = nullptr;
    EXPECT_FALSE(until_convert_unit_gint(&v, 2, 1, &e));
    EXPECT_EQ(message(e), "converting overflow");
    EXPECT_EQ(v, INT_MAX) << "a failed conversion leaves the value";
    EXPECT_TRUE(hallek_is_ops_support_by_gauge(GAUGE_CHARGE_NOW));
    // A known operation without an attribute and an index past the table both give FALSE.
    EXPECT_FALSE(hallek_is_ops_support_by_gauge(GAUGE_AVG_POWER));
    EXPECT_FALSE(hallek_is_ops_support_by_gauge(10));
    EXPECT_TRUE(hallek_is_ops_support_by_charger(CHARGER_SWITCH));
    EXPECT_FALSE(hallek_is_ops_support_by_charger(3));
}

} // namespace
