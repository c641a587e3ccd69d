// The systemd manager as the camera's programs see it: boot progress, the default target and the
// units' objects. Values "systemd.Progress" (d, 1.0 once booted; setting it emits
// PropertiesChanged), "systemd.DefaultTarget" (s; also changed by com.norv.Pordane
// SetDefaultTarget), and per unit "systemd.unit.<unit name>.ActiveState" (s; a unit without one is
// "inactive") served as ActiveState of org.freedesktop.systemd1.Unit at
// "/org/freedesktop/systemd1/unit/<escaped unit name>"; each read of it counts in
// "systemd.unit.<unit name>.Reads" (u).
#include "sim/platform/sim.h"

#include <cctype>
#include <cstring>

namespace bwc::sim {
namespace {

const char* kXml = R"xml(<node>
  <interface name="org.freedesktop.systemd1.Manager">
    <method name="GetDefaultTarget"><arg name="name" type="s" direction="out"/></method>
    <property name="Progress" type="d" access="read"/>
  </interface>
</node>)xml";

const char* kUnitXml = R"xml(<node>
  <interface name="org.freedesktop.systemd1.Unit">
    <property name="ActiveState" type="s" access="read"/>
  </interface>
</node>)xml";

constexpr const char* kUnitPrefix = "/org/freedesktop/systemd1/unit";

// systemd writes every byte of a unit name other than a letter or digit as "_" and two hex digits.
std::string unescape_unit(const char* node)
{
    std::string out;
    for (const char* p = node; *p; ++p) {
        if (*p == '_' && std::isxdigit(static_cast<unsigned char>(p[1])) &&
            std::isxdigit(static_cast<unsigned char>(p[2]))) {
            out += char(std::stoi(std::string(p + 1, 2), nullptr, 16));
            p += 2;
        } else {
            out += *p;
        }
    }
    return out;
}

struct Units {
    Sim* sim;
    GDBusNodeInfo* info;
};

GVariant* unit_get(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* prop,
                   GError** error, gpointer data)
{
    auto* units = static_cast<Units*>(data);
    const char* node = path + std::strlen(kUnitPrefix);
    if (*node == '/') ++node;
    if (g_strcmp0(prop, "ActiveState") != 0 || !*node) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", prop);
        return nullptr;
    }
    std::string key = "systemd.unit." + unescape_unit(node);
    Variant reads = units->sim->get(key + ".Reads");
    guint n = reads.is_of_type("u") ? g_variant_get_uint32(reads.get()) : 0;
    (void)units->sim->set(key + ".Reads", Variant(g_variant_new_uint32(n + 1)));
    std::string state = units->sim->get_string(key + ".ActiveState");
    return g_variant_new_string(state.empty() ? "inactive" : state.c_str());
}

const GDBusInterfaceVTable kUnitVtable = {nullptr, unit_get, nullptr, {}};

gchar** unit_enumerate(GDBusConnection*, const gchar*, const gchar*, gpointer)
{
    return g_new0(gchar*, 1);
}

GDBusInterfaceInfo** unit_introspect(GDBusConnection*, const gchar*, const gchar*, const gchar* node,
                                     gpointer data)
{
    if (!node) return nullptr;
    auto* units = static_cast<Units*>(data);
    auto** out = g_new0(GDBusInterfaceInfo*, 2);
    out[0] = g_dbus_interface_info_ref(units->info->interfaces[0]);
    return out;
}

const GDBusInterfaceVTable* unit_dispatch(GDBusConnection*, const gchar*, const gchar*,
                                          const gchar* iface, const gchar* node,
                                          gpointer* out_user_data, gpointer data)
{
    if (!node || g_strcmp0(iface, "org.freedesktop.systemd1.Unit") != 0) return nullptr;
    *out_user_data = data;
    return &kUnitVtable;
}

const GDBusSubtreeVTable kUnitSubtree = {unit_enumerate, unit_introspect, unit_dispatch, {}};

// Serves the unit objects for the simulator's lifetime (the manager's bus name is already owned).
Status export_units(Sim& sim)
{
    static Units units{};
    GErrorSlot err;
    units.sim = &sim;
    units.info = g_dbus_node_info_new_for_xml(kUnitXml, err.out());
    if (!units.info) return failf("bad unit introspection: %s", err.message());
    if (g_dbus_connection_register_subtree(sim.bus(), kUnitPrefix, &kUnitSubtree,
                                           G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES,
                                           &units, nullptr, err.out()) == 0)
        return failf("cannot export the unit objects: %s", err.message());
    return {};
}

Status start(Sim& sim)
{
    sim.define("systemd.Progress", Variant(g_variant_new_double(1.0)));
    sim.define_shared("systemd.DefaultTarget", Variant(g_variant_new_string("bwc-docked.target")));
    auto obj = sim.export_object("org.freedesktop.systemd1", "/org/freedesktop/systemd1", kXml,
                                 "org.freedesktop.systemd1.Manager");
    if (!obj) return fail(obj.error());
    dbus::ExportedObject* manager = *obj;
    sim.on_method(manager, "GetDefaultTarget", [&sim](GDBusMethodInvocation* inv, GVariant*) {
        g_dbus_method_invocation_return_value(
            inv, g_variant_new("(s)", sim.get_string("systemd.DefaultTarget").c_str()));
    });
    sim.on_get(manager, "Progress", [&sim](GError**) -> GVariant* {
        return sim.get("systemd.Progress").ref();
    });
    sim.watch("systemd.Progress", [manager](const std::string&) {
        (void)manager->emit_properties_changed({"Progress"});
    });
    return export_units(sim);
}

} // namespace

BWC_SIM_SERVICE("systemd", "org.freedesktop.systemd1 Manager: Progress, GetDefaultTarget; units' ActiveState", &start);

} // namespace bwc::sim
