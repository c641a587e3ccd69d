// ostrela: keeps the battery wear statistics and prints a line with charge, capacities and battery
// temperature whenever the charge changes, the Wi-Fi interface gains or loses its address, or a
// recording starts or stops.
#include "stats.h"

#include "base/dbus.h"
#include "merrow.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace {

using namespace bwc::ostrela;

// Bounds each bus call. The calls in report() block the main loop, so a service that does not
// answer holds up other events for up to this long.
constexpr int kCallTimeoutMs = 5000;
constexpr const char* kAccount = "ranfel";
constexpr const char* kPrandel = "com.norv.bwc.Prandel";
constexpr const char* kPrandelPath = "/com/norv/bwc/Prandel";
constexpr const char* kTemperature = "com.norv.TemperatureController";
constexpr const char* kTemperaturePath = "/com/norv/TemperatureController";
constexpr uint32_t kMaxCapacity = 100;

// State shared by the start-up code and both callbacks. It lives in main(), which hands its
// address to the event consumer and a reference to the signal lambda, so it must stay in place
// while the main loop runs.
struct Tool {
    GDBusConnection* bus = nullptr;
    int32_t sensor = -1;
    uint32_t full_capacity = 0, remaining = 0, capacity = 0;
    bool capacity_known = false; // a value the battery service gave (not the 0 of a failed read)
    std::string path;
    Entry entry;
};

// Gives up root for the tool's own account. The groups are set while the process still has the
// right to do so, and setuid() comes last because after it neither setgid() nor initgroups() would
// be permitted. A failure at any step makes main() exit.
bwc::Status drop_privileges()
{
    // getpwnam() returns null both for an unknown name and for a lookup error; clearing errno
    // first lets the message tell the two apart.
    errno = 0;
    struct passwd* pw = getpwnam(kAccount);
    if (!pw)
        return bwc::failf("Could not retrieve UID for user '%s': %s\n", kAccount,
                          errno ? g_strerror(errno) : "no such user");
    errno = 0;
    struct group* gr = getgrnam(kAccount);
    if (!gr)
        return bwc::failf("Could not retrieve GID for group '%s': %s\n", kAccount,
                          errno ? g_strerror(errno) : "no such group");
    uid_t uid = pw->pw_uid;
    gid_t gid = gr->gr_gid;
    if (setgid(gid) != 0) return bwc::failf("Failed setting GID to '%d': %s\n", int(gid), g_strerror(errno));
    if (initgroups(kAccount, gid) != 0)
        return bwc::failf("Unable to run initgroups() with username: %s, GID: %d\n", kAccount, int(gid));
    if (setuid(uid) != 0) return bwc::fail(bwc::strprintf("Failed setting UID to %d\n", int(uid)), "ostrela");
    return {};
}

// Loads the entry from the file, or creates the file when there is none. A file that cannot be
// read or parsed is an error and is left untouched, so damaged statistics are not replaced with
// zeros. It runs after drop_privileges(), so the account itself must be able to write in the
// file's directory.
bwc::Status battery_stats_init(Tool& t)
{
    int64_t now_us = g_get_real_time();
    // A new entry starts with both counters at 0, so the first known charge, say 100, is a rise:
    // account() takes it as the starting point and counts no discharge.
    t.entry = Entry{now_us / G_USEC_PER_SEC, now_us / G_USEC_PER_SEC, 0, 0};
    if (!g_file_test(t.path.c_str(), G_FILE_TEST_EXISTS)) {
        g_warning("No battery statistics file, will create it ...");
        std::string line;
        auto ok = write_entry(t.path, t.entry, now_us, &line);
        g_debug("write: %s", line.c_str());
        return ok;
    }
    gchar* text = nullptr;
    GError* e = nullptr;
    if (!g_file_get_contents(t.path.c_str(), &text, nullptr, &e)) {
        bwc::Error err(e->message);
        g_error_free(e);
        return bwc::fail(err);
    }
    g_message("Read initial data: %s", text);
    auto entry = parse_line(text);
    g_free(text);
    if (!entry) return bwc::fail(entry.error());
    t.entry = *entry;
    return {};
}

// Prints one line and then does the accounting. Without a temperature it does neither, yet no
// discharge is lost: the recorded capacity stays as it was, so the next successful report measures
// the fall from the same point.
void report(Tool& t, const char* tag)
{
    auto r = bwc::dbus::call(t.bus, kTemperature, kTemperaturePath, kTemperature, "GetTemperature",
                             g_variant_new("(is)", t.sensor, ""), "(d)", kCallTimeoutMs);
    if (!r) {
        g_warning("Failed to get battery temperature: %s", r.error().message().c_str());
        return;
    }
    double temperature = 0;
    g_variant_get(r->get(), "(d)", &temperature);
    std::printf("capacity: %3u %4u %4u, temperature: %.2f, %s\n", t.capacity, t.remaining,
                t.full_capacity, temperature, tag);
    // When standard output is a pipe it is fully buffered, so without the flush a reader would get
    // lines late, and SIGTERM's default action would drop those still in the buffer.
    std::fflush(stdout);
    // Only a percentage the battery service published counts: the 0 of a failed read or a value
    // above 100 would count as a deep discharge.
    if (!t.capacity_known || t.capacity > kMaxCapacity) return;
    // False also covers a rise, which changes the entry in memory only. After a failed write the
    // entry keeps the new counters, and the next successful write carries them.
    if (!account(t.entry, t.capacity)) return;
    std::string line;
    auto ok = write_entry(t.path, t.entry, g_get_real_time(), &line);
    g_debug("write: %s", line.c_str());
    if (!ok) g_warning("Record battery statistics failed: %s", ok.error().message().c_str());
}

// Takes new values from a PropertiesChanged signal and reports. The type is checked first because
// g_variant_get() requires the value to match its format string.
void capacity_changed_handler(Tool& t, GVariant* params)
{
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) {
        g_warning("Failed to parse the parameter in capacity change notification");
        return;
    }
    const char* iface = nullptr;
    GVariant* changed = nullptr;
    GVariant* invalidated = nullptr;
    // "&s" borrows the string from params, while each "@" returns a new reference that has to be
    // released below.
    g_variant_get(params, "(&s@a{sv}@as)", &iface, &changed, &invalidated);
    if (g_strcmp0(iface, kPrandel) == 0) {
        guint32 v = 0;
        // The lookup fails when the key is absent or has another type, and the last known value
        // then stays in use.
        if (g_variant_lookup(changed, "RemainingCapacity", "u", &v)) t.remaining = v;
        if (g_variant_lookup(changed, "capacity", "u", &v)) {
            t.capacity = v;
            t.capacity_known = true;
        }
    }
    g_variant_unref(changed);
    g_variant_unref(invalidated);
    report(t, "");
}

// Turns an event into the tag that ends the printed line; an event without a tag prints nothing.
// It serves all three subscriptions, so the topics are examined again here. The event is freed at
// the end on every path, after the last use of the strings read from it.
void event_receiver_cb(Event* event, gpointer data)
{
    auto& t = *static_cast<Tool*>(data);
    const char* topic0 = event_get_value(event, "topic0");
    const char* topic1 = event_get_value(event, "topic1");
    const char* tag = nullptr;
    if (!g_strcmp0(topic0, "Device") && !g_strcmp0(topic1, "Network")) {
        const char* topic2 = event_get_value(event, "topic2");
        const char* tag_of = !g_strcmp0(topic2, "AddressAdded")     ? "WiFi ON"
                             : !g_strcmp0(topic2, "AddressRemoved") ? "WiFi OFF"
                                                                    : nullptr;
        // Both the interface and the address must match. The same address on eth0, or another one
        // on wlan0, leaves the tag null.
        if (tag_of && !g_strcmp0(event_get_value(event, "interface"), "wlan0") &&
            !g_strcmp0(event_get_value(event, "address"), "192.168.0.90"))
            tag = tag_of;
    } else if (!g_strcmp0(topic0, "Storage") && !g_strcmp0(topic1, "Recording")) {
        const char* recording = event_get_value(event, "recording");
        // Any value other than "0" or "1", or a missing one, gives no report; g_strcmp0() accepts
        // null.
        tag = !g_strcmp0(recording, "0") ? "REC OFF" : !g_strcmp0(recording, "1") ? "REC ON" : nullptr;
    }
    if (tag) report(t, tag);
    event_free(event);
}

// Returns 0 when the property cannot be read or is not a uint32, so start-up can go on. Only for
// "capacity" is success remembered, because only that value reaches account(): with 80 recorded, a
// false 0 would add 80 points to the discharge.
uint32_t get_battery(Tool& t, const char* property)
{
    auto v = bwc::dbus::get_property(t.bus, kPrandel, kPrandelPath, kPrandel, property, kCallTimeoutMs);
    if (!v || !g_variant_is_of_type(v->get(), G_VARIANT_TYPE_UINT32)) {
        g_warning("Failed to get battery %s: %s", property,
                  v ? "not an unsigned value" : v.error().message().c_str());
        return 0;
    }
    if (!strcmp(property, "capacity")) t.capacity_known = true;
    return g_variant_get_uint32(v->get());
}

// One row per event subscription: the warning to log if it fails, and the keys that go into its
// expression. A null name space leaves that key without one.
struct Subscription {
    const char* failure;
    std::vector<std::tuple<const char*, const char*, const char*>> keys; // key, value, name space
};

} // namespace

// Privileges are dropped before the file and the bus are touched. Failures up to the battery
// signal subscription end the tool with status 1, except unreadable battery properties, which only
// log a warning.
int main(int argc, char** argv)
{
    gchar* path = nullptr;
    GOptionEntry entries[] = {
        {"battery-statistics-file", 'd', 0, G_OPTION_ARG_FILENAME, &path,
         "Path to the file where battery statistics will be saved", nullptr},
        {},
    };
    GOptionContext* options = g_option_context_new(nullptr);
    g_option_context_add_main_entries(options, entries, nullptr);
    GError* e = nullptr;
    gboolean parsed = g_option_context_parse(options, &argc, &argv, &e);
    g_option_context_free(options);
    // A successful parse can still leave path null when the option was not given. In that case e
    // is null too, so its message may be read only after a failed parse.
    if (!parsed || !path) {
        std::fprintf(stderr, "%s\nTry -? or --help for more information.\n",
                     parsed ? "Missing parameter" : e->message);
        g_clear_error(&e);
        g_free(path);
        return 1;
    }
    Tool t;
    t.path = path;
    g_free(path);

    if (auto ok = drop_privileges(); !ok) {
        g_warning("Failed setting UID and GID of the process: %s", ok.error().message().c_str());
        return 1;
    }
    if (auto ok = battery_stats_init(t); !ok) {
        g_warning("Init battery statistics file failed: %s", ok.error().message().c_str());
        return 1;
    }
    auto bus = bwc::dbus::system_bus();
    if (!bus) {
        g_warning("D-Bus connection get failed: %s", bus.error().message().c_str());
        return 1;
    }
    t.bus = bus->get();
    auto id = bwc::dbus::call(t.bus, kTemperature, kTemperaturePath, kTemperature,
                              "GetTemperatureIdFromName", g_variant_new("(s)", "Battery"), "(i)",
                              kCallTimeoutMs);
    if (id) g_variant_get(id->get(), "(i)", &t.sensor);
    if (!id || t.sensor < 0) {
        g_warning("Failed to get temperature ID for battery: %s",
                  id ? "invalid sensor id" : id.error().message().c_str());
        return 1;
    }
    // Seeds the printed values, so an event that comes before the first capacity change already
    // has figures to report.
    t.capacity = get_battery(t, "capacity");
    t.remaining = get_battery(t, "RemainingCapacity");
    t.full_capacity = get_battery(t, "FullChargeCapacity");

    // Only the battery service's own announcements count.
    bwc::dbus::SignalSubscription changes(
        t.bus, kPrandel, "org.freedesktop.DBus.Properties", "PropertiesChanged", kPrandelPath,
        [&t](const char*, const char*, const char*, GVariant* p) { capacity_changed_handler(t, p); });
    if (!changes) {
        g_warning("Failed to subscribe to battery capacity notification: %s",
                  "Could not create battery capacity subscription");
        return 1;
    }

    EventConsumer* consumer = event_consumer_new("ostrela");
    const Subscription subscriptions[] = {
        {"Failed to subscribe to Storage:Recording.",
         {{"topic1", "Recording", "tnsnorv"}, {"topic0", "Storage", "tnsnorv"}}},
        {"Failed to subscribe to Network:AddressAdded.",
         {{"topic2", "AddressAdded", nullptr}, {"topic1", "Network", "tnsnorv"}, {"topic0", "Device", "tns1"}}},
        {"Failed to subscribe to Network:AddressRemoved.",
         {{"topic2", "AddressRemoved", nullptr}, {"topic1", "Network", "tnsnorv"}, {"topic0", "Device", "tns1"}}},
    };
    // A failed event subscription is only logged; battery accounting and the other subscriptions
    // carry on. With a null consumer each row logs its own warning.
    for (const auto& s : subscriptions) {
        SubscribeExpression* expr = subscribe_expression_new();
        for (const auto& [key, value, ns] : s.keys) {
            subscribe_expression_add_key_value(expr, key, value);
            if (ns) subscribe_expression_set_name_space(expr, key, ns);
        }
        if (!consumer || event_consumer_subscribe(consumer, expr, &event_receiver_cb, &t) == 0)
            g_warning("%s", s.failure);
        subscribe_expression_free(expr);
    }

    // No signal handling of its own: SIGTERM's default action ends the tool.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
