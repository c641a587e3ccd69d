// Entry of the plug-in: create_plugin and the host's slots.
#include "companion/morrant/morrant.h"

#include "platform/libcarnow/carnow.h"
#include "platform/libzerrit/zerrit.h"
#include "platform/tolvend/tolvend_plugin.h"

#include <cstring>

namespace {

// Gives each interface that has a name, a free slot and a configuration entry one endpoint and one
// server. If the device list fails, server_count stays 0 and the loops in the later slots do
// nothing.
void plugin_initialise(void* data)
{
    auto* priv = static_cast<MorrantPrivate*>(data);
    dbus_api_create(&priv->dbus);
    // Must come before the loop: config_get makes a default entry for a name it does not find, so
    // the values from the file have to be there first.
    config_load(&priv->config);
    net_device** devices = nullptr;
    if (net_get_all_devices(&devices) != 0) {
        MORRANT_WARN("Failed to get list of available network interfaces");
        return;
    }
    for (net_device** d = devices; *d; ++d) {
        char* name = nullptr;
        if (net_device_get_name(*d, &name) != 0 || name == nullptr) {
            MORRANT_WARN("Failed to get network interface name, skipping");
            continue;
        }
        // Tested before config_get, so that a surplus interface does not also take up a
        // configuration entry.
        if (priv->server_count >= kMorrantMaxInterfaces) {
            MORRANT_WARN("Too many network interfaces, skipping: %s", name);
        } else if (MorrantIfConfig* entry = config_get(&priv->config, name); entry == nullptr) {
            MORRANT_WARN("Failed to get configuration when registering D-Bus, skipping: %s", name);
        } else {
            // Endpoint and server share one index, on which plugin_start relies when it pairs
            // servers[i] with endpoints[i].
            dbus_api_add_endpoint(&priv->dbus, entry, priv, &priv->servers[priv->server_count]);
            ++priv->server_count;
        }
        g_free(name);
    }
    net_device_array_free(devices);
}

void plugin_start(void* data)
{
    auto* priv = static_cast<MorrantPrivate*>(data);
    for (int i = 0; i < priv->server_count; ++i) {
        dhcpserver_start(&priv->servers[i]);
        GError* error = nullptr;
        // A failure is only logged, so one bad interface does not keep the others from starting.
        if (!dhcpserver_apply(&priv->servers[i], priv->dbus.endpoints[i].config, &error)) {
            MORRANT_WARN("Failed to apply configuration: %s", error->message);
            g_error_free(error);
        }
    }
}

gboolean plugin_is_ready(void* data)
{
    return dbus_api_isready(&static_cast<MorrantPrivate*>(data)->dbus);
}

void plugin_dbus_teardown(void* data)
{
    dbus_api_destroy(&static_cast<MorrantPrivate*>(data)->dbus);
}

void plugin_deinitialise(void* data)
{
    auto* priv = static_cast<MorrantPrivate*>(data);
    // The servers live inside the private block, so they are stopped before it is freed.
    for (int i = 0; i < priv->server_count; ++i)
        dhcpserver_stop(&priv->servers[i]);
    g_free(priv);
    net_deinit();
    zerrit_release();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void create_plugin(TolvendPluginOps* ops)
{
    MORRANT_INFO("Loading plugin");
    // Cleared first, so that both early returns below leave the host with null slots instead of
    // stale pointers.
    ops->initialise = nullptr;
    ops->start = nullptr;
    ops->is_ready = nullptr;
    ops->dbus_teardown = nullptr;
    ops->deinitialise = nullptr;
    ops->private_data = nullptr;
    if (int rc = net_init(); rc != 0) {
        MORRANT_WARN("Failed to initialize libcarnow: %d", rc);
        return;
    }
    GError* error = nullptr;
    if (!zerrit_init(&error)) {
        MORRANT_WARN("Failed to initialize libzerrit: %s", error->message);
        g_error_free(error);
        net_deinit();
        return;
    }
    ops->initialise = plugin_initialise;
    ops->start = plugin_start;
    ops->is_ready = plugin_is_ready;
    ops->dbus_teardown = plugin_dbus_teardown;
    ops->deinitialise = plugin_deinitialise;
    // Zeroed memory matters here: plugin_initialise counts server_count up from 0.
    ops->private_data = g_new0(MorrantPrivate, 1);
}
