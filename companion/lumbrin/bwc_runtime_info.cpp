/*
 * Polls the battery, storage, holster and GNSS sources on timers and writes the results into a
 * record owned by the caller. Initialisation comes first and builds the single Runtime; starting
 * then registers a timer for each row of the collector table and runs that collector straight
 * away. A timer gets a pointer to an Entry inside the Runtime, which leads it to its collector and
 * the shared bus connection. Collectors gather values into locals first and lock the record just
 * to store them. A failed battery, storage or holster read overwrites the old value with a failure
 * value, while a failed GNSS read leaves the last fix.
 */
#include "companion/lumbrin/bwc_runtime_info.h"

#include <gio/gio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace lumbrin {

GQuark bwc_runtime_info_quark()
{
    // GLib keeps this pointer instead of copying the text, so the domain has to be a string that
    // lives as long as the process.
    return g_quark_from_static_string(kRuntimeInfoDomain);
}

int32_t bwc_runtime_storage_percent(uint64_t free_bytes, uint64_t slack_bytes, uint64_t total_bytes)
{
    // Both tests come before the arithmetic because the values are unsigned: they prevent a
    // division by zero and a difference that wraps to a huge number. With free 30, slack 10 and
    // total 110 the result is 20 * 100 / 100 = 20.
    if (total_bytes <= slack_bytes) return -1;
    if (free_bytes <= slack_bytes) return 0;
    return int32_t((free_bytes - slack_bytes) * 100 / (total_bytes - slack_bytes));
}

namespace {

// Collector timers on GLib's main loop, behind the ordinary work of the loop.
class IdleTimerLoop final : public TimerLoop {
public:
    guint add_ms(guint ms, GSourceFunc fn, gpointer data) override
    {
        return g_timeout_add_full(G_PRIORITY_DEFAULT_IDLE, ms, fn, data, nullptr);
    }
    guint add_seconds(guint s, GSourceFunc fn, gpointer data) override
    {
        // The seconds variant lets GLib group wakeups with other timers, so a run may come up to
        // about a second off its interval.
        return g_timeout_add_seconds_full(G_PRIORITY_DEFAULT_IDLE, s, fn, data, nullptr);
    }
    void remove(guint id) override { g_source_remove(id); }
    int64_t monotonic_us() override { return g_get_monotonic_time(); }
};

IdleTimerLoop g_idle_loop;

struct Runtime;

struct Collector {
    const char* name;
    guint interval_s;
    // True keeps the timer.
    bool (*run)(Runtime& rt);
};

// One collector's timer: what its callback needs.
struct Entry {
    Runtime* rt = nullptr;
    const Collector* collector = nullptr;
    // Zero means no timer is registered. Stopping relies on this to skip a collector that has
    // already ended its own timer.
    guint source = 0;
};

// Owns a reference to the bus, but merely borrows the record and the loop, which must outlive it.
// Timers hold addresses of its entries, so the object must stay at one address while they are
// registered.
struct Runtime {
    ldx_runtime_info* info = nullptr;
    GDBusConnection* bus = nullptr;
    RuntimeInfoEnv env;
    TimerLoop* loop = nullptr;
    // Describes the start and stop calls, not the individual timers: it stays true after the GNSS
    // collector has ended its own timer, so another start does not bring that one back without a
    // stop first.
    bool running = false;
    // Paired by index with kCollectors, so both sizes and the loop in the initialisation have to
    // change together.
    Entry entries[4];

    ~Runtime()
    {
        if (bus) g_object_unref(bus);
    }
};

std::unique_ptr<Runtime> g_runtime;

// A property of `iface` at `dest` `path`, of `type`; null with `error` set on failure.
GVariant* get_property(Runtime& rt, const char* dest, const char* path, const char* iface, const char* prop,
                       const char* type, GError** error)
{
    // Blocks the calling thread until the reply or the timeout. The requested reply type
    // guarantees a single variant, but says nothing of what is inside it.
    GVariant* reply = g_dbus_connection_call_sync(rt.bus, dest, path, "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", iface, prop), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kRuntimeCallTimeoutMs, nullptr, error);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    // Takes a separate reference to the inner value, so it stays valid after the reply is
    // released. The caller of this function has to release it.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    // The typed getters used by the callers require a matching type, so a service that answers
    // with another one is turned into an ordinary error here.
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE(type))) {
        g_set_error(error, bwc_runtime_info_quark(), kRuntimeInfoError, "property %s is of type %s, not %s", prop,
                    g_variant_get_type_string(value), type);
        g_variant_unref(value);
        return nullptr;
    }
    return value;
}

bool get_u64_property(Runtime& rt, const char* dest, const char* path, const char* iface, const char* prop,
                      uint64_t* out, GError** error)
{
    // On failure out is left untouched and the error is passed through for the caller to log and
    // free.
    GVariant* v = get_property(rt, dest, path, iface, prop, "t", error);
    if (!v) return false;
    *out = g_variant_get_uint64(v);
    g_variant_unref(v);
    return true;
}

bool collect_battery(Runtime& rt)
{
    GError* error = nullptr;
    int32_t level = -1;
    if (GVariant* v = get_property(rt, "com.norv.bwc.Prandel", "/com/norv/bwc/Prandel", "com.norv.bwc.Prandel",
                                   "capacity", "u", &error)) {
        const guint32 capacity = g_variant_get_uint32(v);
        g_variant_unref(v);
        // Tested while still unsigned, so a huge value cannot turn into a negative level. 100 is
        // kept and 101 becomes -1.
        level = capacity > 100 ? -1 : int32_t(capacity);
    } else {
        g_warning("Battery capacity DBus call failed: %s", error->message);
        g_error_free(error);
    }
    // Taken after the bus call, so readers of the record do not wait for a slow service.
    std::unique_lock lock(rt.info->lock);
    rt.info->battery_level = level;
    return true;
}

int32_t read_storage(Runtime& rt)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(rt.bus, "com.norv.Storage", "/com/norv/Storage", "com.norv.Storage",
                                                  "GetDiskFullSlackSize", nullptr, G_VARIANT_TYPE("(t)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kRuntimeCallTimeoutMs, nullptr, &error);
    if (!reply) {
        g_warning("Disk slack size DBus call failed: %s", error->message);
        g_error_free(error);
        return -1;
    }
    guint64 slack = 0;
    g_variant_get(reply, "(t)", &slack);
    g_variant_unref(reply);
    uint64_t free_bytes = 0, total_bytes = 0;
    // The same error variable serves all three calls. That works because each failure returns at
    // once, leaving it null whenever a later call is reached.
    if (!get_u64_property(rt, "com.norv.Storage", "/com/norv/Storage/S0", "com.norv.Storage.Device", "FreeSize",
                          &free_bytes, &error)) {
        g_warning("Disk free size DBus call failed: %s", error->message);
        g_error_free(error);
        return -1;
    }
    if (!get_u64_property(rt, "com.norv.Storage", "/com/norv/Storage/S0", "com.norv.Storage.Device", "TotalSize",
                          &total_bytes, &error)) {
        g_warning("Disk total size DBus call failed: %s", error->message);
        g_error_free(error);
        return -1;
    }
    // This can also give -1, when the slack covers the whole disk, so -1 in the record does not by
    // itself mean that a call failed.
    return bwc_runtime_storage_percent(free_bytes, slack, total_bytes);
}

bool collect_storage(Runtime& rt)
{
    const int32_t available = read_storage(rt);
    std::unique_lock lock(rt.info->lock);
    rt.info->storage_available = available;
    return true;
}

// The holster's battery level from its file, or -1 (logged).
int32_t read_holster_battery(const std::string& path)
{
    char* text = nullptr;
    GError* error = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, &error)) {
        g_warning("Could not get holster battery level: %s", error->message);
        g_error_free(error);
        return -1;
    }
    // strtol reports an out-of-range number through errno but does not clear it on success, so an
    // older value would look like a failure.
    errno = 0;
    char* end = nullptr;
    const long level = std::strtol(text, &end, 10);
    // Evaluated before the text is freed, because end points into it and freeing might change
    // errno. No digits at all counts as EINVAL. Text after the number is ignored, so "87\n" gives
    // 87.
    const int conversion_errno = end == text ? EINVAL : errno;
    g_free(text);
    std::string problem;
    if (conversion_errno != 0) {
        problem = "Failed holster battery level conversion: " + std::to_string(conversion_errno);
    } else if (level < 0 || level > 100) {
        problem = "Holster battery level out of bounds: " + std::to_string(level);
    } else {
        return int32_t(level);
    }
    g_warning("Could not get holster battery level: %s", problem.c_str());
    return -1;
}

bool collect_holster(Runtime& rt)
{
    // Stands for a file that cannot be read or has unknown content. The branches below replace it
    // when they learn more, and a missing file gets its own status without a warning.
    uint32_t status = LDX_HOLSTER_UNREADABLE;
    int32_t battery = -1;
    char* text = nullptr;
    GError* error = nullptr;
    if (!g_file_get_contents(rt.env.holster_status_file.c_str(), &text, nullptr, &error)) {
        if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
            status = LDX_HOLSTER_NO_FILE;
        } else {
            g_warning("Could not get holster connection status: %s", error->message);
        }
        g_error_free(error);
    } else {
        // Cuts at the last newline, so "connected\n" matches below, while a second trailing
        // newline would leave one in the text and make it unknown.
        if (char* lf = std::strrchr(text, '\n')) *lf = '\0';
        if (g_ascii_strcasecmp(text, "disconnected") == 0) {
            status = LDX_HOLSTER_DISCONNECTED;
        } else if (g_ascii_strcasecmp(text, "connected") == 0) {
            status = LDX_HOLSTER_CONNECTED;
            // Read just for a connected holster. In the other states the battery stays -1, so no
            // old level is shown for a holster that is gone.
            battery = read_holster_battery(rt.env.holster_battery_file);
        } else {
            g_warning("Could not get holster connection status: %s", "Unknown holster status file content");
        }
        g_free(text);
    }
    // Status and battery are stored under one lock, so a reader holding it sees a pair from the
    // same poll.
    std::unique_lock lock(rt.info->lock);
    rt.info->holster_status = status;
    rt.info->holster_battery = battery;
    return true;
}

// The GNSS daemon's current fix; false once location services are off.
bool gps_get_fix_values(Runtime& rt)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(rt.bus, "com.norv.bwc.Tolmund", "/com/norv/bwc/Tolmund",
                                                  "org.freedesktop.DBus.Properties", "GetAll",
                                                  g_variant_new("(s)", "com.norv.bwc.Tolmund"), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kRuntimeCallTimeoutMs, nullptr, &error);
    if (!reply) {
        g_warning("Could not get GPS fix values: %s", error->message);
        g_error_free(error);
        // Failures return true to keep the timer, so a daemon that is down or still starting is
        // asked again at the next interval.
        return true;
    }
    // The call above set no expected reply type, so the child count and the dictionary type are
    // checked here before any lookup. The child is a reference of its own and outlives the reply.
    GVariant* props = g_variant_n_children(reply) > 0 ? g_variant_get_child_value(reply, 0) : nullptr;
    g_variant_unref(reply);
    if (!props || !g_variant_is_of_type(props, G_VARIANT_TYPE("a{sv}"))) {
        g_warning("Could not get GPS fix values: %s", "GPS data missing in DBus response");
        if (props) g_variant_unref(props);
        return true;
    }
    gboolean enabled = FALSE;
    gint64 timestamp = 0;
    double longitude = 0, latitude = 0, eph = 0;
    // A lookup fails for a missing key and also for a value of another type, so nothing is stored
    // from a partial answer.
    const bool complete = g_variant_lookup(props, "enabled", "b", &enabled) &&
                          g_variant_lookup(props, "timestamp", "x", &timestamp) &&
                          g_variant_lookup(props, "longitude", "d", &longitude) &&
                          g_variant_lookup(props, "latitude", "d", &latitude) &&
                          g_variant_lookup(props, "eph", "d", &eph);
    g_variant_unref(props);
    if (!complete) {
        g_warning("Could not get GPS fix values: %s", "GPS field(s) are missing in DBus response");
        return true;
    }
    // Returning false ends the polling timer. The record is not touched, so it keeps the last
    // stored fix.
    if (!enabled) {
        g_message("GPS location services are disabled, disabling poll");
        return false;
    }
    std::unique_lock lock(rt.info->lock);
    // Stores a fix only if it is newer than the one held, so polling the same fix twice changes
    // nothing. With 1000 held, 1000 is skipped and 1001 is stored; zero and negative times are
    // refused.
    if (timestamp > 0 && timestamp > rt.info->fix_time) {
        rt.info->gps_enabled = 1;
        rt.info->gps_fix_recorded = 1;
        rt.info->fix_time = timestamp;
        rt.info->longitude = longitude;
        rt.info->latitude = latitude;
        rt.info->eph = eph;
    }
    return true;
}

const Collector kCollectors[4] = {
    {"BWC battery level", kBatteryIntervalS, &collect_battery},
    {"BWC storage available", kStorageIntervalS, &collect_storage},
    {"Holster connection status and battery level", kHolsterIntervalS, &collect_holster},
    {"BWC GPS values", kGpsIntervalS, &gps_get_fix_values},
};

gboolean on_collector_timer(gpointer data)
{
    auto* entry = static_cast<Entry*>(data);
    if (entry->collector->run(*entry->rt)) return G_SOURCE_CONTINUE;
    g_debug("Runtime info collector '%s' stopped", entry->collector->name);
    // Returning G_SOURCE_REMOVE destroys the source, so its id is forgotten first. Otherwise a
    // later stop would try to remove a timer that no longer exists.
    entry->source = 0;
    return G_SOURCE_REMOVE;
}

} // namespace

bool bwc_runtime_info_init(ldx_runtime_info* info, GError** error, const RuntimeInfoEnv& env)
{
    if (g_runtime) {
        g_critical("bwc_runtime_info_init: the runtime information is initialised already");
        g_set_error_literal(error, bwc_runtime_info_quark(), kRuntimeInfoError, "runtime info initialised already");
        return false;
    }
    if (!info) {
        g_critical("bwc_runtime_info_init: no runtime record");
        g_set_error_literal(error, bwc_runtime_info_quark(), kRuntimeInfoError, "no runtime record");
        return false;
    }
    auto rt = std::make_unique<Runtime>();
    rt->info = info;
    rt->env = env;
    rt->loop = env.loop ? env.loop : &g_idle_loop;
    if (env.bus) {
        // Takes a reference of its own, so the destructor can release the connection in the same
        // way wherever it came from.
        rt->bus = G_DBUS_CONNECTION(g_object_ref(env.bus));
    } else {
        GError* e = nullptr;
        rt->bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &e);
        if (!rt->bus) {
            g_set_error(error, bwc_runtime_info_quark(), kRuntimeInfoError, "could not connect to the system bus: %s",
                        e->message);
            g_error_free(e);
            // The local Runtime is destroyed here and the global one stays null, so initialisation
            // can be tried again.
            return false;
        }
    }
    // These pointers remain valid after the move below, since moving the unique_ptr hands over
    // ownership and leaves the heap object in place.
    for (size_t i = 0; i < 4; ++i) rt->entries[i] = Entry{rt.get(), &kCollectors[i], 0};
    g_runtime = std::move(rt);
    return true;
}

void bwc_runtime_info_start_collectors()
{
    if (!g_runtime || g_runtime->running) return;
    Runtime& rt = *g_runtime;
    // The immediate runs happen on the calling thread. Battery makes one bus call, storage up to
    // three and GNSS one, so with the 3 s timeout a start can block for about 15 s. If location
    // services are off at this point, the GNSS timer still fires once more and ends itself then.
    for (Entry& e : rt.entries) {
        e.source = rt.loop->add_seconds(e.collector->interval_s, &on_collector_timer, &e);
        g_debug("Runtime info collector '%s' runs every %u s", e.collector->name, e.collector->interval_s);
        (void)e.collector->run(rt);  // the immediate run never stops the timer
    }
    rt.running = true;
}

void bwc_runtime_info_stop_collectors()
{
    if (!g_runtime) return;
    for (Entry& e : g_runtime->entries)
        if (e.source) {
            g_runtime->loop->remove(e.source);
            e.source = 0;
        }
    g_runtime->running = false;
}

bool bwc_runtime_info_collectors_running()
{
    return g_runtime && g_runtime->running;
}

void bwc_runtime_info_free()
{
    if (!g_runtime) return;
    // Has to come before the reset: the timers point at entries inside the Runtime and would
    // otherwise fire on freed memory.
    bwc_runtime_info_stop_collectors();
    g_runtime.reset();
}

} // namespace lumbrin
