// The bus interface com.norv.Morrant1: one object per interface, methods checked against the
// access control, each change announced, saved and applied.
#include "companion/morrant/morrant.h"

#include "platform/libzerrit/zerrit.h"

#include <cstring>
#include <string>

namespace {

// The properties are read-only, so changes come in through the methods. GDBus checks the argument
// types of a call against this description before handle_method() runs, which is why the handler
// can unpack its parameters without testing their types.
const char* kIntrospection = R"xml(<node name="/com/norv/Morrant1">
  <interface name="com.norv.Morrant1">
    <method name="Enable"/>
    <method name="Disable"/>
    <method name="SetMode"><arg name="mode" type="u" direction="in"/></method>
    <method name="SetAddressRange">
      <arg name="start" type="s" direction="in"/>
      <arg name="end" type="s" direction="in"/>
    </method>
    <method name="SetLeaseTime"><arg name="lease_time" type="u" direction="in"/></method>
    <property name="Enabled" type="b" access="read"/>
    <property name="Mode" type="u" access="read"/>
    <property name="AddressRange" type="(ss)" access="read"/>
    <property name="LeaseTime" type="u" access="read"/>
  </interface>
</node>)xml";

// The length is bounded by the field size, so a name without a terminator is not read past its
// end.
std::string endpoint_name(const MorrantEndpoint* e)
{
    return std::string(e->config->name, strnlen(e->config->name, kMorrantNameSize));
}

std::string object_path(const MorrantEndpoint* e)
{
    std::string path = std::string(kMorrantObjectPrefix) + endpoint_name(e);
    return path.size() > 255 ? path.substr(0, 255) : path;
}

// The conversion covers ASCII letters regardless of the locale, so the access control action names
// do not vary with the system language.
std::string lower(const char* text)
{
    gchar* l = g_ascii_strdown(text, -1);
    std::string out = l;
    g_free(l);
    return out;
}

// Replying hands the invocation back to GDBus, so a caller must return right after this and not
// reply a second time.
void refuse(GDBusMethodInvocation* invocation, const char* method, const char* dbus_error,
            const std::string& text)
{
    MORRANT_WARN("%s(): %s", method, text.c_str());
    g_dbus_method_invocation_return_dbus_error(invocation, dbus_error, text.c_str());
}

// Serves all methods of one interface object. The call is checked, turned into a changed copy of
// the settings, and only then stored, announced, saved and applied, so a refused call leaves the
// live entry untouched. Every path through the function replies exactly once.
void handle_method(GDBusConnection* connection, const char* sender, const char* path,
                   const char* interface, const char* method, GVariant* parameters,
                   GDBusMethodInvocation* invocation, gpointer user_data)
{
    auto* endpoint = static_cast<MorrantEndpoint*>(user_data);
    MorrantIfConfig* config = endpoint->config;

    // 1. Access check, also for calls that would change nothing.
    const std::string action = std::string("com.norv.morrant1.") + lower(method);
    // This one variable serves all the steps below. It must be null again before each of them,
    // since GLib does not allow an error to be set over another.
    GError* error = nullptr;
    // The action is built from the lowercased method name: SetMode asks for
    // "com.norv.morrant1.setmode". A new method therefore needs an action of its own.
    if (!zerrit_check_auth(sender, action.c_str(), &error)) {
        // The message is copied into a string for this call, so the error can be cleared
        // afterwards.
        refuse(invocation, method, "org.freedesktop.DBus.Error.AccessDenied",
               error ? error->message : "access denied");
        g_clear_error(&error);
        return;
    }

    // 2. Arguments and the new value.
    MorrantIfConfig changed = *config;
    // Each branch below fills in both the changed copy and the name and value for the signal. A
    // new branch has to set all three, as the common part relies on them.
    GVariant* property = nullptr;
    const char* property_name = nullptr;
    if (std::strcmp(method, "Enable") == 0 || std::strcmp(method, "Disable") == 0) {
        changed.enabled = method[0] == 'E' ? 1 : 0;
        property_name = "Enabled";
        property = g_variant_new_boolean(changed.enabled);
    } else if (std::strcmp(method, "SetMode") == 0) {
        guint32 mode = 0;
        g_variant_get(parameters, "(u)", &mode);
        // The two accepted numbers are kMorrantModeOn (0) and kMorrantModeAuto (1), so the
        // argument can be stored without conversion.
        if (mode > 1) {
            gchar* t = g_strdup_printf("Mode must be 0 or 1, but %u was given", mode);
            refuse(invocation, method, "org.freedesktop.DBus.Error.InvalidArgs", t);
            g_free(t);
            return;
        }
        changed.mode = mode;
        property_name = "Mode";
        property = g_variant_new_uint32(mode);
    } else if (std::strcmp(method, "SetAddressRange") == 0) {
        const char* start_text = nullptr;
        const char* end_text = nullptr;
        // The "&s" format borrows the texts from `parameters`; they must not be freed and are
        // valid as long as it is.
        g_variant_get(parameters, "(&s&s)", &start_text, &end_text);
        const uint32_t start = parsing_parseipv4(start_text);
        const uint32_t end = parsing_parseipv4(end_text);
        // A text that is no address has become 0 and is refused here together with a reversed
        // range, such as a start ending in .20 with an end in .10.
        if (end == 0 || !morrant::range_valid(start, end)) {
            gchar* t = g_strdup_printf("Address range '%s' to '%s' is not a valid IPv4 range",
                                       start_text, end_text);
            refuse(invocation, method, "org.freedesktop.DBus.Error.InvalidArgs", t);
            g_free(t);
            return;
        }
        changed.range_start = start;
        changed.range_end = end;
        property_name = "AddressRange";
        // The caller's own texts can be announced, because the parser accepts just one spelling
        // per address and ipv4_text() would produce the same.
        property = g_variant_new("(ss)", start_text, end_text);
    } else if (std::strcmp(method, "SetLeaseTime") == 0) {
        guint32 lease = 0;
        g_variant_get(parameters, "(u)", &lease);
        // The check runs on the full 32-bit argument: 59 and 864001 are refused, 60 and 864000 are
        // accepted.
        if (!morrant::lease_valid(lease)) {
            gchar* t = g_strdup_printf(
                "Lease time in seconds must be between %u and %u, but %u was given",
                kMorrantLeaseMin, kMorrantLeaseMax, lease);
            refuse(invocation, method, "org.freedesktop.DBus.Error.InvalidArgs", t);
            g_free(t);
            return;
        }
        changed.lease_time = lease;
        property_name = "LeaseTime";
        property = g_variant_new_uint32(lease);
    } else {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", "Unknown method");
        return;
    }
    // The new variant is floating. Taking a real reference keeps it alive after the builder has
    // used it and lets both paths below release it in the same way.
    g_variant_ref_sink(property);

    // 3. An equal value is a no-op, unless the last apply failed: then it is applied again.
    const bool equal = std::memcmp(&changed, config, sizeof changed) == 0;
    if (equal && !endpoint->apply_failed) {
        g_variant_unref(property);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }

    // A retry after a failed apply comes here with an equal value. It skips the store, the signal
    // and the save and goes straight to applying.
    if (!equal) {
        // 4. Store.
        *config = changed;

        // 5. Announce only the changed property.
        GVariantBuilder changes;
        g_variant_builder_init(&changes, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&changes, "{sv}", property_name, property);
        // The builder is used up by g_variant_new(), so it needs no clearing, and the null gives
        // an empty list of invalidated properties. A failed signal is logged and does not undo the
        // stored value.
        if (!g_dbus_connection_emit_signal(
                connection, nullptr, path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                g_variant_new("(sa{sv}as)", interface, &changes, nullptr), &error)) {
            MORRANT_WARN("Failed to send signal PropertiesChanged: %s", error->message);
            g_clear_error(&error);
        }

        // 6. Save the whole configuration.
        if (!config_save(&endpoint->priv->config, &error)) {
            MORRANT_WARN("Failed to save configuration: %s", error->message);
            g_clear_error(&error);
        }
    }
    g_variant_unref(property);

    // 7. Apply, whatever became of the signal and the save.
    if (!dhcpserver_apply(endpoint->server, config, &error)) {
        const std::string name = endpoint_name(endpoint);
        MORRANT_WARN("Failed to apply configuration for %s: %s", name.c_str(), error->message);
        endpoint->apply_failed = TRUE;
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   error->message);
        g_error_free(error);
        return;
    }
    endpoint->apply_failed = FALSE;

    // 8. Done.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Reads the live entry, so a value shows up as soon as it is stored, even when applying it failed.
GVariant* handle_get(GDBusConnection*, const char*, const char*, const char*, const char* property,
                     GError** error, gpointer user_data)
{
    const MorrantIfConfig* c = static_cast<MorrantEndpoint*>(user_data)->config;
    if (std::strcmp(property, "Enabled") == 0)
        return g_variant_new_boolean(c->enabled != 0);
    if (std::strcmp(property, "Mode") == 0)
        return g_variant_new_uint32(c->mode);
    if (std::strcmp(property, "LeaseTime") == 0)
        return g_variant_new_uint32(c->lease_time);
    if (std::strcmp(property, "AddressRange") == 0)
        return g_variant_new("(ss)", morrant::ipv4_text(c->range_start).c_str(),
                             morrant::ipv4_text(c->range_end).c_str());
    // GDBus expects an error to be set whenever a getter returns null.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "Unknown property %s",
                property);
    return nullptr;
}

// The null entry is the property setter, which is not needed while the description offers no
// writable property.
const GDBusInterfaceVTable kVtable = {handle_method, handle_get, nullptr, {}};

// Every failure here leaves `registration_id` at 0. The interface then has no bus object, but its
// settings and server are not affected.
void register_endpoint(MorrantDbusState* state, MorrantEndpoint* endpoint)
{
    GError* error = nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (info == nullptr) {
        MORRANT_WARN("Failed to parse static XML data: %s", error->message);
        g_error_free(error);
        return;
    }
    const std::string path = object_path(endpoint);
    // The check has to come before registering: for a malformed path GLib returns 0 without
    // setting an error, and the message below would read through a null pointer.
    if (!g_variant_is_object_path(path.c_str())) {
        // Names such as "br-lan" or "eth0.5" are no object path element.
        MORRANT_WARN("Failed to register D-Bus object '%s': not a valid object path",
                     path.c_str());
        g_dbus_node_info_unref(info);
        return;
    }
    // The endpoint's address becomes the handlers' `user_data`, so the endpoint must stay in place
    // while it is registered.
    endpoint->registration_id = g_dbus_connection_register_object(
        state->connection, path.c_str(), info->interfaces[0], &kVtable, endpoint, nullptr, &error);
    if (endpoint->registration_id == 0) {
        MORRANT_WARN("Failed to register D-Bus object '%s': %s", path.c_str(), error->message);
        g_error_free(error);
    }
    g_dbus_node_info_unref(info);
}

// GDBus calls this before it requests the name, so the objects are in place when clients see the
// name. Endpoints added before the connection existed still have id 0 and are registered here.
void on_bus_acquired(GDBusConnection* connection, const char* name, gpointer data)
{
    auto* state = static_cast<MorrantDbusState*>(data);
    state->connection = connection;
    MORRANT_INFO("D-Bus bus for '%s' acquired", name);
    for (int i = 0; i < state->count; ++i)
        if (state->endpoints[i].registration_id == 0)
            register_endpoint(state, &state->endpoints[i]);
}

void on_name_acquired(GDBusConnection*, const char* name, gpointer data)
{
    MORRANT_INFO("D-Bus name for '%s' acquired", name);
    static_cast<MorrantDbusState*>(data)->ready = TRUE;
}

// Losing the name, or not getting it at all, also sets `ready`. The flag means that the attempt is
// settled, not that the name is held.
void on_name_lost(GDBusConnection*, const char* name, gpointer data)
{
    MORRANT_LOG(G_LOG_LEVEL_WARNING, "D-Bus name for '%s' lost", name);
    static_cast<MorrantDbusState*>(data)->ready = TRUE;
}

}  // namespace

// The request returns at once and the callbacks run later from the main loop, so `state` must stay
// valid until dbus_api_destroy().
void dbus_api_create(MorrantDbusState* state)
{
    state->connection = nullptr;
    state->ready = FALSE;
    state->owner_id = g_bus_own_name(G_BUS_TYPE_SYSTEM, kMorrantBusName, G_BUS_NAME_OWNER_FLAGS_NONE,
                                     on_bus_acquired, on_name_acquired, on_name_lost, state,
                                     nullptr);
}

// Works before and after the bus connects: without a connection the endpoint just waits in the
// array for on_bus_acquired(). The pointers are kept, not copied, so the entry, the private data
// and the server must outlive the endpoint.
void dbus_api_add_endpoint(MorrantDbusState* state, MorrantIfConfig* config, MorrantPrivate* priv,
                           MorrantDhcpServer* server)
{
    if (state->count >= kMorrantMaxInterfaces) {
        MORRANT_WARN("Max number of D-Bus endpoints reached, failed to add: %.8s", config->name);
        return;
    }
    MorrantEndpoint* endpoint = &state->endpoints[state->count++];
    *endpoint = MorrantEndpoint{0, config, priv, server, FALSE};
    if (state->connection)
        register_endpoint(state, endpoint);
}

gboolean dbus_api_isready(MorrantDbusState* state)
{
    return state->ready;
}

// Objects are unregistered while the connection is still held by the name request, and the name is
// given up afterwards. Ids are zeroed even when unregistering fails, so a second call finds
// nothing to do.
void dbus_api_destroy(MorrantDbusState* state)
{
    for (int i = 0; i < state->count; ++i) {
        MorrantEndpoint* e = &state->endpoints[i];
        if (e->registration_id == 0)
            continue;
        if (!g_dbus_connection_unregister_object(state->connection, e->registration_id)) {
            const std::string name = endpoint_name(e);
            MORRANT_WARN("Failed to unregister D-Bus object for '%s'", name.c_str());
        }
        e->registration_id = 0;
    }
    if (state->owner_id)
        g_bus_unown_name(state->owner_id);
    state->owner_id = 0;
    state->connection = nullptr;
}
