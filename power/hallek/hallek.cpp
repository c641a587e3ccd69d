// Gauge reads and charger writes on the power-supply attributes; see hallek.h.
#include "hallek.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Every function of the header is exported by its C name.
#define HALLEK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct GaugeOp {
    const char* name;
    const char* attribute; // null: not supported by this gauge
    gint mul;
    gint div;
};

// The limits apply after mul and div, so they are in the unit of the attribute and not in that of
// the caller.
struct ChargerOp {
    const char* name;
    const char* attribute;
    gint mul;
    gint div;
    guint min; // range of the converted value written, inclusive
    guint max;
};

// Rows are found by position, so their order must follow the GAUGE_ constants of the header. A
// reading becomes value / div * mul: -1500999 in current_now gives -1500. Rows without an
// attribute keep the later indices in place and supply the name for the error text.
const GaugeOp kGauge[] = {
    {"GAUGE_CURRENT", "current_now", 1, 1000},
    {"GAUGE_CAPACITY", "capacity", 1, 1},
    {"GAUGE_VOLTAGE", "voltage_now", 1, 1},
    {"GAUGE_PRESENT", "present", 1, 1},
    {"GAUGE_CHARGE_FULL", "charge_full", 1, 1000},
    {"GAUGE_CHARGE_NOW", "charge_now", 1, 1000},
    {"GAUGE_CYCLE_COUNT", nullptr, 1, 1},
    {"GAUGE_AVG_TIME_TO_EMPTY", nullptr, 1, 1},
    {"GAUGE_AVG_TIME_TO_FULL", nullptr, 1, 1},
    {"GAUGE_AVG_POWER", nullptr, 1, 1},
};

// The order must follow the CHARGER_ constants. A current of 512 becomes 512000, just inside the
// range, while 511 becomes 511000 and is refused.
const ChargerOp kCharger[] = {
    {"CHARGER_CURRENT", "constant_charge_current", 1000, 1, 512000, 3008000},
    {"CHARGER_VOLTAGE", "constant_charge_voltage", 1000, 1, 3504000, 4400000},
    {"CHARGER_SWITCH", "f_chg_config", 1, 1, 0, 1},
};

constexpr guint kGaugeOps = G_N_ELEMENTS(kGauge);
constexpr guint kChargerOps = G_N_ELEMENTS(kCharger);

void set_error(GError** error, const char* format, ...) G_GNUC_PRINTF(2, 3);
// Does nothing when the caller passed no error location. Otherwise *error must be null on entry,
// as GLib requires for setting an error.
void set_error(GError** error, const char* format, ...)
{
    if (!error) return;
    va_list args;
    va_start(args, format);
    gchar* text = g_strdup_vprintf(format, args);
    va_end(args);
    // The literal variant keeps a '%' in the finished text, for example from file contents, from
    // being read as a format again. It copies the text, which is why the text is freed here.
    g_set_error_literal(error, error_quark(), -1, text);
    g_free(text);
}

// The converted value, or nullopt-like failure through `ok`: value / div * mul, truncated toward
// zero, in double precision.
bool convert(double value, gint mul, gint div, double* out)
{
    // Dividing first in double keeps the fraction: 7 with mul 3 and div 2 gives 3.5 * 3 = 10.5,
    // then 10, where integer division would give 9. The result may exceed 32 bits, so callers
    // check the range before they narrow it.
    if (div == 0) return false;
    *out = std::trunc(value / div * mul);
    return true;
}

} // namespace

HALLEK_EXPORT GQuark error_quark(void)
{
    return g_quark_from_static_string("hallek");
}

// Stores through value only on success, and value may be null when just the check is wanted.
HALLEK_EXPORT gboolean until_read_integer_from_gauge_file(const gchar* path, gint* value,
                                                          GError** error)
{
    gchar* text = nullptr;
    GError* e = nullptr;
    if (!g_file_get_contents(path, &text, nullptr, &e)) {
        // The GLib error is replaced by one of this library's domain, keeping only its text, so
        // callers deal with a single domain and code.
        set_error(error, "%s", e->message);
        g_error_free(e);
        return FALSE;
    }
    g_strchomp(text);
    // g_ascii_strtoll reports 64-bit overflow through errno and does not reset it on success, so
    // an old ERANGE would look like a failure.
    errno = 0;
    gchar* end = nullptr;
    gint64 v = g_ascii_strtoll(text, &end, 10);
    gboolean ok = FALSE;
    // The strict test refuses an empty text, one without digits, and a rest such as the "x" of
    // "12x". Leading white space needs its own test because g_ascii_strtoll skips it. A number
    // like 2147483648 parses well in 64 bits and is then caught by the int32 limits.
    if (*text == '\0' || end == text || *end != '\0' || g_ascii_isspace(*text))
        set_error(error, "'%s' of '%s' is not a base-10 integer", text, path);
    else if (errno == ERANGE || v < G_MININT32 || v > G_MAXINT32)
        set_error(error, "'%s' of '%s' is out of range", text, path);
    else {
        if (value) *value = gint(v);
        ok = TRUE;
    }
    // Freed only now because the error texts above quote it.
    g_free(text);
    return ok;
}

HALLEK_EXPORT gboolean until_write_interger_to_charger_file(const gchar* path, guint value,
                                                            GError** error)
{
    // Without O_CREAT a missing attribute makes the open fail instead of leaving a new plain file.
    int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        set_error(error, "failed to open file '%s', %s", path, g_strerror(errno));
        return FALSE;
    }
    // A 32-bit unsigned value has at most 10 digits, so the text and its terminator fit.
    gchar text[16];
    int len = g_snprintf(text, sizeof text, "%u", value);
    ssize_t n = write(fd, text, size_t(len));
    // Saved because close() may overwrite errno before the message is built.
    int saved = errno;
    close(fd);
    if (n != len) {
        set_error(error, "failed to write '%u' to file '%s', %s", value, path,
                  n < 0 ? g_strerror(saved) : "short write");
        return FALSE;
    }
    return TRUE;
}

HALLEK_EXPORT gboolean until_convert_unit_gint(gint* value, gint mul, gint div, GError** error)
{
    double r = 0;
    // Negative factors are allowed for signed values: 5 with div -1 gives -5. A zero div is
    // refused inside convert().
    if (!value || !convert(*value, mul, div, &r)) {
        set_error(error, "invalid conversion parameters (mul %d, div %d)", mul, div);
        return FALSE;
    }
    // Checked while still a double, since casting an out-of-range double to an integer is
    // undefined. On failure *value keeps its old content.
    if (r < G_MININT32 || r > G_MAXINT32) {
        set_error(error, "converting overflow");
        return FALSE;
    }
    *value = gint(r);
    return TRUE;
}

HALLEK_EXPORT gboolean until_convert_unit_guint(guint* value, gint mul, gint div, GError** error)
{
    double r = 0;
    // With mul at least 1 and div not negative the result cannot fall below zero, so only the
    // upper limit is tested afterwards.
    if (!value || div < 0 || mul < 1 || !convert(*value, mul, div, &r)) {
        set_error(error, "invalid conversion parameters (mul %d, div %d)", mul, div);
        return FALSE;
    }
    // With mul 1000, 4294967 gives 4294967000 and passes, while 4294968 gives 4294968000, above
    // the limit of 4294967295.
    if (r > G_MAXUINT32) {
        set_error(error, "converting overflow");
        return FALSE;
    }
    *value = guint(r);
    return TRUE;
}

HALLEK_EXPORT gboolean gauge_is_ops_support(guint index, GError** error)
{
    // Must come before any access to the table, as index arrives unchecked from the exported
    // functions.
    if (index >= kGaugeOps) {
        set_error(error, "invalid gauge operation");
        return FALSE;
    }
    if (!kGauge[index].attribute) {
        set_error(error, "%s is not supported by this gauge", kGauge[index].name);
        return FALSE;
    }
    return TRUE;
}

HALLEK_EXPORT gint gauge_read_integer(guint index, GError** error)
{
    if (!gauge_is_ops_support(index, error)) return HALLEK_NOT_SUPPORTED;
    const GaugeOp& op = kGauge[index];
    gchar* path = g_strconcat(HALLEK_GAUGE_DIR, op.attribute, nullptr);
    gint value = 0;
    // A local error is used so that there is a message to wrap with the operation name even when
    // the caller passed null.
    GError* e = nullptr;
    gboolean read = until_read_integer_from_gauge_file(path, &value, &e);
    g_free(path);
    if (!read) {
        set_error(error, "failed to read %s, %s", op.name, e->message);
        g_error_free(e);
        return -1;
    }
    if (!until_convert_unit_gint(&value, op.mul, op.div, error)) return -1;
    return value;
}

HALLEK_EXPORT gboolean charger_is_ops_support(guint index, GError** error)
{
    if (index >= kChargerOps) {
        set_error(error, "invalid charger operation");
        return FALSE;
    }
    if (!kCharger[index].attribute) {
        set_error(error, "%s is not supported by this charger", kCharger[index].name);
        return FALSE;
    }
    return TRUE;
}

HALLEK_EXPORT gboolean charger_write_unsign_integer(guint index, guint value, GError** error)
{
    if (!charger_is_ops_support(index, error)) return FALSE;
    const ChargerOp& op = kCharger[index];
    // Converts the parameter in place, so the range test and its message below use the converted
    // value. Both checks precede the open, which truncates, so a refused value leaves the
    // attribute as it was.
    if (!until_convert_unit_guint(&value, op.mul, op.div, error)) return FALSE;
    if (value < op.min || value > op.max) {
        set_error(error, "Unable to write %s with input value '%u', which is out of range", op.name,
                  value);
        return FALSE;
    }
    gchar* path = g_strconcat(HALLEK_CHARGER_DIR, op.attribute, nullptr);
    gboolean ok = until_write_interger_to_charger_file(path, value, error);
    g_free(path);
    return ok;
}

HALLEK_EXPORT gint hallek_get_gauge_current(GError** error)
{
    return gauge_read_integer(GAUGE_CURRENT, error);
}
HALLEK_EXPORT gint hallek_get_gauge_voltage(GError** error)
{
    return gauge_read_integer(GAUGE_VOLTAGE, error);
}
HALLEK_EXPORT gint hallek_get_gauge_capacity(GError** error)
{
    return gauge_read_integer(GAUGE_CAPACITY, error);
}
HALLEK_EXPORT gint hallek_get_gauge_chargefull(GError** error)
{
    return gauge_read_integer(GAUGE_CHARGE_FULL, error);
}
HALLEK_EXPORT gint hallek_get_gauge_chargenow(GError** error)
{
    return gauge_read_integer(GAUGE_CHARGE_NOW, error);
}
// This and the next three getters end in gauge_is_ops_support() with -3 and touch no file, because
// their table rows have no attribute.
HALLEK_EXPORT gint hallek_get_gauge_cycle_count(GError** error)
{
    return gauge_read_integer(GAUGE_CYCLE_COUNT, error);
}
HALLEK_EXPORT gint hallek_get_gauge_average_time_to_empty(GError** error)
{
    return gauge_read_integer(GAUGE_AVG_TIME_TO_EMPTY, error);
}
HALLEK_EXPORT gint hallek_get_gauge_average_time_to_full(GError** error)
{
    return gauge_read_integer(GAUGE_AVG_TIME_TO_FULL, error);
}
HALLEK_EXPORT gint hallek_get_gauge_average_power(GError** error)
{
    return gauge_read_integer(GAUGE_AVG_POWER, error);
}

// Both operations used here have attributes, so -3 cannot occur and -1 is the only failure to
// test. The capacity is read only after a battery is found; 95 counts as full and 94 does not.
HALLEK_EXPORT gint hallek_get_gauge_chargestatus(void)
{
    gint present = gauge_read_integer(GAUGE_PRESENT, nullptr);
    if (present == -1) return HALLEK_CHARGE_UNREADABLE;
    if (present == 0) return HALLEK_CHARGE_NO_BATTERY;
    gint capacity = gauge_read_integer(GAUGE_CAPACITY, nullptr);
    if (capacity == -1) return HALLEK_CHARGE_UNREADABLE;
    return capacity > 94 ? HALLEK_CHARGE_FULL : HALLEK_CHARGE_NOT_FULL;
}

HALLEK_EXPORT gint hallek_get_batterytype(void)
{
    return 1;
}

HALLEK_EXPORT gboolean hallek_set_charger_current(guint milliamps, GError** error)
{
    return charger_write_unsign_integer(CHARGER_CURRENT, milliamps, error);
}
HALLEK_EXPORT gboolean hallek_set_charger_voltage(guint millivolts, GError** error)
{
    return charger_write_unsign_integer(CHARGER_VOLTAGE, millivolts, error);
}
// The value is not reduced to true or false: 2 fails the range check.
HALLEK_EXPORT gboolean hallek_set_charger_switch(guint on, GError** error)
{
    return charger_write_unsign_integer(CHARGER_SWITCH, on, error);
}

// With a null error location set_error() returns at once, leaving just the yes or no.
HALLEK_EXPORT gboolean hallek_is_ops_support_by_gauge(guint index)
{
    return gauge_is_ops_support(index, nullptr);
}
HALLEK_EXPORT gboolean hallek_is_ops_support_by_charger(guint index)
{
    return charger_is_ops_support(index, nullptr);
}
