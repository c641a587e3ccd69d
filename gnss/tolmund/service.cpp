#include "service.h"

#include "base/dbus.h"
#include "debug_log.h"
#include "tolmund_xml.h"

#include <memory>
#include <string>
#include <vector>

namespace tolmund::service {

namespace {

struct Values {
    bool enabled = false;
    bool recording = false;
    double latitude = 0;
    double longitude = 0;
    double eph = 0;
    int64_t timestamp = 0;
};

bool g_enabled = false;  // kept outside the object: it may be set before the bus is acquired
Values g_values;
std::unique_ptr<bwc::dbus::ExportedObject> g_object;

bool same(double a, double b) { return a == b || (a != a && b != b); }

void on_bus_acquired(GDBusConnection* conn, const gchar*, gpointer)
{
    auto obj = bwc::dbus::ExportedObject::create(conn, kObjectPath, kIntrospectionXml, kInterface);
    if (!obj) {
        DEBUG_LOG_ERROR("Failed to setup DBus backend object for tolmund: %s",
                        obj.error().message().c_str());
        return;
    }
    auto& o = **obj;
    o.on_get("enabled", [](GError**) { return g_variant_new_boolean(g_values.enabled); });
    o.on_get("recording", [](GError**) { return g_variant_new_boolean(g_values.recording); });
    o.on_get("latitude", [](GError**) { return g_variant_new_double(g_values.latitude); });
    o.on_get("longitude", [](GError**) { return g_variant_new_double(g_values.longitude); });
    o.on_get("eph", [](GError**) { return g_variant_new_double(g_values.eph); });
    o.on_get("timestamp", [](GError**) { return g_variant_new_int64(g_values.timestamp); });
    g_values = Values{};
    g_values.enabled = g_enabled;
    g_object = std::move(*obj);
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer) {}

void on_name_lost(GDBusConnection*, const gchar* name, gpointer)
{
    DEBUG_LOG_ERROR("Lost the name %s", name);
}

void announce(const std::vector<std::string>& changed)
{
    if (!g_object || changed.empty()) return;
    if (auto s = g_object->emit_properties_changed(changed); !s)
        g_warning("%s", s.error().message().c_str());
}

} // namespace

guint own_name()
{
    return g_bus_own_name(G_BUS_TYPE_SYSTEM, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE,
                          on_bus_acquired, on_name_acquired, on_name_lost, nullptr, nullptr);
}

void release_name(guint owner_id)
{
    g_object.reset();
    if (owner_id != 0) g_bus_unown_name(owner_id);
}

void set_enabled(bool enabled)
{
    g_enabled = enabled;
    if (!g_object) return;
    bool changed = g_values.enabled != enabled;
    g_values.enabled = enabled;
    if (changed) announce({"enabled"});
}

void publish_fix(int64_t time, double latitude, double longitude, double eph)
{
    if (!g_object) return;
    std::vector<std::string> changed;
    if (!g_values.recording) changed.push_back("recording");
    if (!same(g_values.latitude, latitude)) changed.push_back("latitude");
    if (!same(g_values.longitude, longitude)) changed.push_back("longitude");
    if (!same(g_values.eph, eph)) changed.push_back("eph");
    if (g_values.timestamp != time) changed.push_back("timestamp");
    g_values.recording = true;
    g_values.latitude = latitude;
    g_values.longitude = longitude;
    g_values.eph = eph;
    g_values.timestamp = time;
    announce(changed);
}

bool exported() { return g_object != nullptr; }

} // namespace tolmund::service
