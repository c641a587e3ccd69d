/* Battery gauge and charger access through their Linux power-supply attributes in sysfs.
 *
 * The fuel gauge is read from "/sys/class/power_supply/bq27621-0/", the charger is written under
 * "/sys/class/power_supply/bq24296-charger/". Every call reads or writes the attribute anew; the
 * library keeps no state apart from its error quark. Errors are GLib errors of the domain
 * "hallek", code -1.
 */
#ifndef HALLEK_H
#define HALLEK_H

#include <glib.h>

G_BEGIN_DECLS

#define HALLEK_GAUGE_DIR "/sys/class/power_supply/bq27621-0/"
#define HALLEK_CHARGER_DIR "/sys/class/power_supply/bq24296-charger/"

/* Result of a gauge read that this gauge cannot answer. */
#define HALLEK_NOT_SUPPORTED (-3)

/* Gauge operations (index into the gauge table). */
enum {
    GAUGE_CURRENT = 0,
    GAUGE_CAPACITY = 1,
    GAUGE_VOLTAGE = 2,
    GAUGE_PRESENT = 3,
    GAUGE_CHARGE_FULL = 4,
    GAUGE_CHARGE_NOW = 5,
    GAUGE_CYCLE_COUNT = 6,
    GAUGE_AVG_TIME_TO_EMPTY = 7,
    GAUGE_AVG_TIME_TO_FULL = 8,
    GAUGE_AVG_POWER = 9,
};

/* Charger operations (index into the charger table). */
enum {
    CHARGER_CURRENT = 0,
    CHARGER_VOLTAGE = 1,
    CHARGER_SWITCH = 2,
};

/* Charge status. */
enum {
    HALLEK_CHARGE_NOT_FULL = 0,
    HALLEK_CHARGE_FULL = 1,
    HALLEK_CHARGE_NO_BATTERY = 2,
    HALLEK_CHARGE_UNREADABLE = 3,
};

/* The quark of the domain "hallek". */
GQuark error_quark(void);

/* Gauge values: the converted value, or -1 with `error` set. */
gint hallek_get_gauge_current(GError** error);     /* mA */
gint hallek_get_gauge_voltage(GError** error);     /* mV as the driver reports it */
gint hallek_get_gauge_capacity(GError** error);    /* percent */
gint hallek_get_gauge_chargefull(GError** error);  /* mAh */
gint hallek_get_gauge_chargenow(GError** error);   /* mAh */
/* Not supported by this gauge: -3 with `error` set. */
gint hallek_get_gauge_cycle_count(GError** error);
gint hallek_get_gauge_average_time_to_empty(GError** error);
gint hallek_get_gauge_average_time_to_full(GError** error);
gint hallek_get_gauge_average_power(GError** error);
/* 0 not full, 1 full (capacity above 94), 2 no battery, 3 unreadable. */
gint hallek_get_gauge_chargestatus(void);
/* The battery type of the profile table; always 1. */
gint hallek_get_batterytype(void);

/* Charger settings: current in mA (512 to 3008), voltage in mV (3504 to 4400), switch 1 on or
 * 0 off. FALSE with `error` set when the value is out of range or cannot be written. */
gboolean hallek_set_charger_current(guint milliamps, GError** error);
gboolean hallek_set_charger_voltage(guint millivolts, GError** error);
gboolean hallek_set_charger_switch(guint on, GError** error);

/* TRUE when `index` names an operation that has an attribute. */
gboolean hallek_is_ops_support_by_gauge(guint index);
gboolean hallek_is_ops_support_by_charger(guint index);

/* Helpers. */
/* Reads the whole file and parses a base-10 signed 32-bit integer (trailing white space allowed). */
gboolean until_read_integer_from_gauge_file(const gchar* path, gint* value, GError** error);
/* Writes `value` as unsigned decimal text without newline, truncating the file. */
gboolean until_write_interger_to_charger_file(const gchar* path, guint value, GError** error);
/* value := value / div * mul in double precision, truncated toward zero. */
gboolean until_convert_unit_gint(gint* value, gint mul, gint div, GError** error);
gboolean until_convert_unit_guint(guint* value, gint mul, gint div, GError** error);
gboolean gauge_is_ops_support(guint index, GError** error);
/* The converted value; -1 when the read or conversion fails, -3 when not supported. */
gint gauge_read_integer(guint index, GError** error);
gboolean charger_is_ops_support(guint index, GError** error);
gboolean charger_write_unsign_integer(guint index, guint value, GError** error);

G_END_DECLS

#endif
