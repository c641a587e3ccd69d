/*
 * Keeps the property values in one static record that sd-bus reads through the vtable, and signals
 * those that change. own_name() exports the record and asks for the bus name without waiting for
 * the answer. Until the export, publish_fix() does nothing and set_enabled() only remembers its
 * flag, which own_name() then copies in. Updates write the record first and announce afterwards,
 * because the signal carries the values read at that moment. release_name() undoes the export and
 * the claim but keeps the flag.
 */
#include "service.h"

#include "bus.h"
#include "debug_log.h"

#include <cstring>

namespace tolmund::service {

namespace {

// sd-bus reads these fields by their offsets from g_values, so each type has to match its
// signature in the vtable: int for b, double for d, int64_t for x.
struct Values {
    int enabled = 0;  // sd-bus booleans are ints
    int recording = 0;
    double latitude = 0;
    double longitude = 0;
    double eph = 0;
    int64_t timestamp = 0;
};

bool g_enabled = false;  // kept outside the object: it may be set before the bus is acquired
Values g_values;
bool g_exported = false;
bus::Slot g_object;
bus::Slot g_name_request;
bus::Slot g_name_lost;
guint g_owner_ids = 0;

// RequestName's answers that leave us the owner.
constexpr uint32_t kPrimaryOwner = 1;
constexpr uint32_t kAlreadyOwner = 4;

// Two NaNs count as equal here, so a value that stays NaN is not announced again with each fix.
bool same(double a, double b) { return a == b || (a != a && b != b); }

// The properties, in their order; read-only, each change announced with PropertiesChanged.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("enabled", "b", nullptr, offsetof(Values, enabled), SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("recording", "b", nullptr, offsetof(Values, recording), SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("latitude", "d", nullptr, offsetof(Values, latitude), SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("longitude", "d", nullptr, offsetof(Values, longitude), SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("eph", "d", nullptr, offsetof(Values, eph), SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("timestamp", "x", nullptr, offsetof(Values, timestamp), SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END};

void on_name_lost(const char* name) { DEBUG_LOG_ERROR("Lost the name %s", name); }

// The answer to RequestName: anything but the primary ownership is a lost name.
int on_request_name(sd_bus_message* reply, void*, sd_bus_error*)
{
    uint32_t result = 0;
    if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "u", &result) < 0 ||
        (result != kPrimaryOwner && result != kAlreadyOwner))
        on_name_lost(kBusName);
    return 0;
}

int on_name_lost_signal(sd_bus_message* m, void*, sd_bus_error*)
{
    const char* name = nullptr;
    if (sd_bus_message_read(m, "s", &name) >= 0 && name && std::strcmp(name, kBusName) == 0)
        on_name_lost(name);
    return 0;
}

void announce(const char* const* changed)
{
    if (!g_exported || !changed[0]) return;
    auto b = bus::connection();
    if (!b) return;
    if (int r = sd_bus_emit_properties_changed_strv(*b, kObjectPath, kInterface, const_cast<char**>(changed));
        r < 0)
        g_warning("cannot emit PropertiesChanged: %s", strerror(-r));
}

} // namespace

guint own_name()
{
    auto b = bus::connection();
    if (!b) {
        DEBUG_LOG_ERROR("Failed to initialize DBus backend for tolmund");
        return 0;
    }
    // Starts from empty values, so a fix published under an earlier claim does not show up again;
    // only the enabled flag is carried over.
    g_values = Values{};
    g_values.enabled = g_enabled;
    if (int r = sd_bus_add_object_vtable(*b, g_object.out(), kObjectPath, kInterface, kVtable, &g_values);
        r < 0) {
        DEBUG_LOG_ERROR("Failed to setup DBus backend object for tolmund: %s", strerror(-r));
    } else {
        g_exported = true;
    }
    sd_bus_match_signal(*b, g_name_lost.out(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "NameLost", on_name_lost_signal, nullptr);
    // The answer comes later, in on_request_name(). A request that cannot even be queued is
    // reported at once in the same way, and the caller still gets a non-zero id.
    if (int r = sd_bus_request_name_async(*b, g_name_request.out(), kBusName, 0, on_request_name, nullptr);
        r < 0)
        on_name_lost(kBusName);
    // Zero is kept for failure: after 4294967295 the first increment wraps to 0 and the second
    // gives 1.
    return ++g_owner_ids == 0 ? ++g_owner_ids : g_owner_ids;
}

void release_name(guint owner_id)
{
    g_object.reset();
    g_exported = false;
    if (owner_id == 0) return;
    g_name_request.reset();
    g_name_lost.reset();
    if (auto b = bus::connection()) {
        sd_bus_release_name_async(*b, nullptr, kBusName, nullptr, nullptr);
        // Pushes the queued release out now, because run() calls this after its main loop has
        // ended.
        sd_bus_flush(*b);
    }
}

void set_enabled(bool enabled)
{
    g_enabled = enabled;
    if (!g_exported) return;
    bool changed = g_values.enabled != static_cast<int>(enabled);
    g_values.enabled = enabled;
    static const char* const kEnabled[] = {"enabled", nullptr};
    if (changed) announce(kEnabled);
}

void publish_fix(int64_t time, double latitude, double longitude, double eph)
{
    if (!g_exported) return;
    // Room for the five names that can change here and the closing null.
    const char* changed[6];
    size_t n = 0;
    if (!g_values.recording) changed[n++] = "recording";
    if (!same(g_values.latitude, latitude)) changed[n++] = "latitude";
    if (!same(g_values.longitude, longitude)) changed[n++] = "longitude";
    if (!same(g_values.eph, eph)) changed[n++] = "eph";
    if (g_values.timestamp != time) changed[n++] = "timestamp";
    changed[n] = nullptr;
    g_values.recording = 1;
    g_values.latitude = latitude;
    g_values.longitude = longitude;
    g_values.eph = eph;
    g_values.timestamp = time;
    announce(changed);
}

bool exported() { return g_exported; }

} // namespace tolmund::service
