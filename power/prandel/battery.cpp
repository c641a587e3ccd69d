#include "battery.h"

#include "debug_log.h"
#include "hallek.h"

namespace bwc::prandel {

Log debug_log_sink()
{
    return [](int priority, const std::string& line) { debug_log(priority, "%s", line.c_str()); };
}

namespace {

// Reads one field; a failure is logged and the field keeps its last value.
void read_field(gint (*read)(GError**), int32_t& value, bool& ok, const char* what, const Log& log)
{
    GError* e = nullptr;
    gint v = read(&e);
    ok = e == nullptr && v >= 0;
    if (ok) {
        value = v;
        return;
    }
    // The caller's log line names its function; keep the text of the service's own messages.
    log(3, strprintf("[ERROR]<%s:%d> Failed to get %s: %s", "battery_monitor_notify", __LINE__, what,
                     e ? e->message : "negative value"));
    g_clear_error(&e);
}

} // namespace

void read_gauge(Reading& r, const Log& log)
{
    read_field(hallek_get_gauge_capacity, r.capacity, r.capacity_ok, "capacity", log);
    read_field(hallek_get_gauge_chargefull, r.full_capacity, r.full_capacity_ok, "fcc", log);
    read_field(hallek_get_gauge_chargenow, r.remaining, r.remaining_ok, "rcap", log);
    read_field(hallek_get_gauge_voltage, r.voltage, r.voltage_ok, "voltage", log);
    r.status = hallek_get_gauge_chargestatus();
}

} // namespace bwc::prandel
