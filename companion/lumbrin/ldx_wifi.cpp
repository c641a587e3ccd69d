/*
 * Runs a WiFi access point: its settings go through libcarnow, the interface's DHCP server and the
 * automatic channel choice through D-Bus. ldx_wifi_init_backend comes first; it writes the
 * configuration with the access point off and keeps one Backend in g_backend. Switching on and off
 * then goes through start_stop_wifi_ap, which reads the current state and has carnowd_set_ap_state
 * apply the difference. The last state read stays in the Backend for the dump and last-info
 * functions. Nothing here takes a lock, so calls must not overlap.
 */
#include "companion/lumbrin/ldx_wifi.h"

#include "companion/lumbrin/ldx_util.h"
#include "platform/libcarnow/carnow.h"

#include <gio/gio.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace lumbrin {

GQuark ldx_wifi_quark()
{
    return g_quark_from_static_string(kWifiDomain);
}

const char* ldx_wifi_state_name(uint32_t state)
{
    switch (state) {
    case LDX_WIFI_STATE_UNKNOWN: return "unknown";
    case LDX_WIFI_STATE_ACTIVE: return "active";
    case LDX_WIFI_STATE_INACTIVE: return "inactive";
    case LDX_WIFI_STATE_ERROR: return "error";
    default: return "<invalid state>";
    }
}

const char* ldx_wifi_auth_mode_name(uint32_t mode)
{
    switch (mode) {
    case LDX_WIFI_AUTH_NONE: return "none/open";
    case LDX_WIFI_AUTH_WPA2_PSK: return "wpa2 PSK";
    case LDX_WIFI_AUTH_WPA2_PSK_HEX: return "wpa2 PSK (hex)";
    case LDX_WIFI_AUTH_WPA2_EAP_PEAP: return "wpa2 enterprise PEAP_MSCHAPv2";
    case LDX_WIFI_AUTH_WPA2_EAP_TLS: return "wpa2 enterprise EAP_TLS";
    default: return "unknown";
    }
}

const char* ldx_wifi_band_name(uint32_t band)
{
    switch (band) {
    case 0: return "2.4GHz";
    case 1: return "5.0GHz";
    default: return "unknown";
    }
}

namespace {

// Holds whatever init has got so far: the destructor tests device and bus for null, so a Backend
// can be dropped at whichever later step init failed.
struct Backend {
    GDBusConnection* bus = nullptr;
    net_device* device = nullptr;
    std::string ifname = kWifiDevice;
    // Last state read from the network daemon, not the configuration asked for; a failed read
    // leaves the earlier values.
    ldx_wifi_ap_info info;
    std::string ssid;
    std::string passphrase;
    bool hidden = false;
    uint32_t channel = 0;
    WifiEnv env;

    ~Backend()
    {
        // The passphrase is a secret: do not leave it in freed memory.
        std::fill(passphrase.begin(), passphrase.end(), '\0');
        // The device handle came from the library, so it is freed before net_deinit shuts the
        // library down.
        if (device) net_device_free(device);
        if (bus) g_object_unref(bus);
        net_deinit();
    }
};

std::unique_ptr<Backend> g_backend;

// `env.clock` must be set; ldx_wifi_init_backend fills in the system clock when the caller gave
// none.
int64_t now_seconds(const WifiEnv& env)
{
    return std::chrono::duration_cast<std::chrono::seconds>(env.clock->wall().time_since_epoch()).count();
}

// Moves a failure from elsewhere (the bus) into this module's domain, keeping its text.
void take_foreign_error(GError** error, GError* from)
{
    g_set_error_literal(error, ldx_wifi_quark(), kWifiErrorLibrary, from->message);
    g_error_free(from);
}

bool retrieve_failed(GError** error, const char* what, int rc)
{
    // The result is false in every case, so a caller can return this call directly. The code is
    // shown as unsigned hex: -1 appears as 0xffffffff.
    g_set_error(error, ldx_wifi_quark(), kWifiErrorLibrary, "failed to retrieve '%s' from libcarnow (0x%x)", what,
                unsigned(rc));
    return false;
}

// Reads the access point of `device` into `info`. `info` is left alone on failure; a stored SSID
// text that did not change is kept.
bool carnowd_retrieve_ap_info(net_device* device, ldx_wifi_ap_info* info, const WifiEnv& env, GError** error)
{
    // Collected in a copy and moved to `info` after the last getter, so a failure halfway does not
    // leave a mix of old and new values.
    ldx_wifi_ap_info read = *info;
    gboolean flag = FALSE;
    if (int rc = net_device_wlan_ap_is_enabled(device, &flag)) return retrieve_failed(error, "enabled state", rc);
    read.enabled = flag;
    char* text = nullptr;
    if (int rc = net_device_get_name(device, &text)) return retrieve_failed(error, "device name", rc);
    read.device = text ? text : "";
    g_free(text);
    // Cleared because the old text is already freed: a getter that left it unwritten would
    // otherwise lead to a second free.
    text = nullptr;
    if (int rc = net_device_wlan_ap_get_ssid(device, &text)) return retrieve_failed(error, "current SSID", rc);
    if (read.ssid != (text ? text : "")) read.ssid = text ? text : "";
    g_free(text);
    if (int rc = net_device_wlan_ap_is_ssid_hidden(device, &flag)) return retrieve_failed(error, "SSID hidden", rc);
    read.hidden = flag;
    unsigned mode = 0, band = 0, channel = 0;
    if (int rc = net_device_wlan_ap_get_auth_mode(device, &mode))
        return retrieve_failed(error, "authentication mode", rc);
    read.auth_mode = mode;
    if (int rc = net_device_wlan_ap_get_channel_configuration(device, &band, &channel))
        return retrieve_failed(error, "band/channel", rc);
    read.band = band;
    read.channel = channel;
    read.refreshed = now_seconds(env);
    *info = std::move(read);
    g_debug("Successfully updated carnowd AP info for device '%s'", info->device.c_str());
    return true;
}

bool set_failed(GError** error, const char* what, int rc)
{
    g_set_error(error, ldx_wifi_quark(), kWifiErrorLibrary, "failed to set '%s' code=0x%x", what, unsigned(rc));
    return false;
}

// Adds or removes `device` in the network daemon's list of devices kept on by request. Only
// logged on failure: the switching goes on.
void update_manual_active(net_device* device, const std::string& name, bool on)
{
    net_device** list = nullptr;
    if (int rc = net_device_switching_get_manual_active_devices(&list)) {
        g_warning("Failed to set manual activation: failed to get manual device list code=0x%x", unsigned(rc));
        return;
    }
    // The list is rebuilt without this device, which is then put at the end when switching on, so
    // it cannot appear twice. With A, W, B stored and W the device, on gives A, B, W and off gives
    // A, B.
    std::vector<net_device*> wanted;
    bool found = false;
    for (net_device** d = list; d && *d; ++d) {
        char* other = nullptr;
        const bool same = net_device_get_name(*d, &other) == 0 && other && name == other;
        g_free(other);
        if (same)
            found = true;
        else
            wanted.push_back(*d);
    }
    if (on) wanted.push_back(device);
    if (!on && !found) {
        g_debug("Device '%s' was not part of manual active devices", name.c_str());
    } else {
        // The setter gets no length, so a null entry ends the list. It is counted in the logged
        // size: A, B and W show as 4.
        wanted.push_back(nullptr);
        g_debug("Set manual active devices with slen=%u", unsigned(wanted.size()));
        if (int rc = net_device_switching_set_manual_active_devices(wanted.data()))
            g_warning("Failed to set manual activation: failed to set manual device list code=0x%x", unsigned(rc));
    }
    // `wanted` borrows its pointers from `list`, so the list is freed only after the setter has
    // run.
    net_device_array_free(list);
}

bool dhcp_call(GDBusConnection* bus, const std::string& ifname, const char* method, GVariant* params,
               GError** error)
{
    const std::string path = kDhcpPathPrefix + ifname;
    GError* e = nullptr;
    // The bus name also serves as the D-Bus interface name, and the object path ends in the
    // network device's name. No reply type is demanded and the reply's contents are dropped; a
    // null `params` sends no arguments.
    GVariant* reply = g_dbus_connection_call_sync(bus, kDhcpName, path.c_str(), kDhcpName, method, params, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kWifiCallTimeoutMs, nullptr, &e);
    if (!reply) {
        take_foreign_error(error, e);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

// Switches the DHCP server of `ifname` on (mode "on", then enabled) or off.
bool dhcp_switch(GDBusConnection* bus, const std::string& ifname, bool on, GError** error)
{
    bool ok = true;
    // SetMode must succeed before Enable is sent; switching off needs no mode and goes straight to
    // Disable.
    if (on && !dhcp_call(bus, ifname, "SetMode", g_variant_new("(u)", 0u), error)) {
        g_prefix_error(error, "unable to pre-configure DHCPv4 server, ");
        ok = false;
    } else if (!dhcp_call(bus, ifname, on ? "Enable" : "Disable", nullptr, error)) {
        g_prefix_error(error, "%s DHCPv4 server failed, ", on ? "enable" : "disable");
        ok = false;
    }
    if (!ok) g_prefix_error(error, "unable to enable DHCPv4 server, ");
    return ok;
}

// Brings the access point of `device` to `wanted`: setters only for what differs from what the
// network daemon has now, the authentication as described by `wanted` (with `passphrase` when
// given, else left as it is when the mode does not change), the manual active list, on or off,
// then its DHCP server.
bool carnowd_set_ap_state(GDBusConnection* bus, net_device* device, const ldx_wifi_ap_info& wanted,
                          const char* passphrase, const WifiEnv& env, GError** error)
{
    // Read afresh, so that only real differences are sent. A failing setter ends the function and
    // leaves the earlier ones in force; a repeated call compares again and sends what still
    // differs.
    ldx_wifi_ap_info current;
    if (!carnowd_retrieve_ap_info(device, &current, env, error)) {
        g_prefix_error(error, "unable to fetch existing state, ");
        return false;
    }
    if (wanted.ssid != current.ssid)
        if (int rc = net_device_wlan_ap_set_ssid(device, wanted.ssid.c_str())) return set_failed(error, "SSID", rc);
    if (wanted.channel != current.channel || wanted.band != current.band)
        if (int rc = net_device_wlan_ap_set_channel_configuration(device, wanted.band, wanted.channel))
            return set_failed(error, "channel/band", rc);
    if (wanted.hidden != current.hidden)
        if (int rc = net_device_wlan_ap_set_ssid_hidden(device, wanted.hidden))
            return set_failed(error, "SSID hidden", rc);

    // The state read back holds no passphrase to compare with, so a given one is set even when the
    // mode is unchanged. With no passphrase and an unchanged mode this block is skipped, so an
    // access point in a mode not handled below can still be switched on or off.
    if (wanted.auth_mode != current.auth_mode || passphrase) {
        int rc = 0;
        switch (wanted.auth_mode) {
        case LDX_WIFI_AUTH_WPA2_PSK:
            if (!passphrase) {
                g_set_error_literal(error, ldx_wifi_quark(), kWifiErrorInvalid, "missing passphrase for WPA");
                return false;
            }
            rc = net_device_wlan_ap_set_auth_mode_wpa_personal_psk(device, passphrase);
            break;
        case LDX_WIFI_AUTH_NONE:
            rc = net_device_wlan_ap_set_auth_mode_none(device);
            break;
        default:
            g_set_error(error, ldx_wifi_quark(), kWifiErrorUnsupportedAuth, "unsupported auth mode 0x%x",
                        wanted.auth_mode);
            return false;
        }
        if (rc) return set_failed(error, "auth mode", rc);
    }

    update_manual_active(device, current.device.empty() ? wanted.device : current.device, wanted.enabled);

    // Access point first, DHCP server second, in both directions; if the first step fails the DHCP
    // server is not touched.
    if (wanted.enabled) {
        if (int rc = net_device_wlan_ap_enable(device)) return set_failed(error, "AP enabled", rc);
    } else {
        if (int rc = net_device_wlan_ap_disable(device)) return set_failed(error, "AP disabled", rc);
    }
    const std::string ifname = current.device.empty() ? wanted.device : current.device;
    if (!dhcp_switch(bus, ifname, wanted.enabled, error)) return false;
    g_debug("%s AP + DHCPv4 server", wanted.enabled ? "Enabled" : "Disabled");
    return true;
}

bool start_stop_wifi_ap(Backend& b, bool on, GError** error)
{
    if (!carnowd_retrieve_ap_info(b.device, &b.info, b.env, error)) {
        g_prefix_error(error, "fetch existing state: ");
        return false;
    }
    // Compared with the state just read, not an older one. When it matches already, neither the
    // manual active list nor the DHCP server is touched.
    if (b.info.enabled == on) {
        g_debug("WiFI access point is already %s", on ? "enabled" : "disabled");
        return true;
    }
    // What was read, switched; without a passphrase the authentication stays as it is.
    ldx_wifi_ap_info wanted = b.info;
    wanted.enabled = on;
    if (!carnowd_set_ap_state(b.bus, b.device, wanted, nullptr, b.env, error)) {
        g_prefix_error(error, "%s AP: ", on ? "enable" : "disable");
        return false;
    }
    // Set by hand instead of reading again, so `refreshed` still gives the time of the read before
    // the switch.
    b.info.enabled = on;
    return true;
}

bool valid_ssid(const std::string& ssid)
{
    if (ssid.empty() || ssid.size() > kWifiMaxSsidBytes) return false;
    // Must be unsigned: with a signed char, bytes above 0x7f would be negative and pass the test.
    // The UTF-8 form of é starts with 0xC3, which is refused.
    for (unsigned char c : ssid)
        if (c == 0 || c > 0x7f) return false;
    return true;
}

// The channel to use: the configured one, or the channel service's choice for 0.
bool pick_channel(Backend& b, int32_t configured, uint32_t* channel, GError** error)
{
    // A negative channel is as meaningless as one above 14.
    if (configured < 0 || configured > int32_t(kWifiMaxChannel)) {
        g_set_error(error, ldx_wifi_quark(), kWifiErrorInvalid, "invalid WiFi channel %d", configured);
        return false;
    }
    // Channel 6, for example, is used as it is, with no D-Bus call; only 0 is left for the service
    // below.
    if (configured > 0) {
        *channel = uint32_t(configured);
        return true;
    }
    GError* e = nullptr;
    // The demanded reply type makes a reply of another shape an error, so the unpacking below can
    // rely on one 16-bit number.
    GVariant* reply = g_dbus_connection_call_sync(b.bus, kAcsName, kAcsPath, kAcsName, "GetBestChannel",
                                                  g_variant_new("(s)", b.ifname.c_str()), G_VARIANT_TYPE("(n)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kWifiCallTimeoutMs, nullptr, &e);
    // Stays 0 when the call fails. That and an answer below 1 both end in kWifiFallbackChannel, so
    // a missing service does not stop init.
    gint16 best = 0;
    if (!reply) {
        g_warning("Error: failed to fetch ACS channel: %s", e->message);
        g_error_free(e);
    } else {
        g_variant_get(reply, "(n)", &best);
        g_variant_unref(reply);
    }
    *channel = best < 1 ? kWifiFallbackChannel : uint32_t(best);
    return true;
}

// The order matters: the library before the device lookup, the device before the support test, and
// the bus before pick_channel and the DHCP calls. A failure returns without undoing anything here,
// as the caller's Backend cleans up when destroyed.
bool init_backend(Backend& b, const ldx_wifi_config& config, GError** error)
{
    if (int rc = net_init()) {
        g_set_error(error, ldx_wifi_quark(), kWifiErrorLibrary, "failed to initialise carnowd backend (0x%x)",
                    unsigned(rc));
        return false;
    }
    if (int rc = net_get_device_by_name(b.ifname.c_str(), &b.device)) {
        // Whatever the failed lookup left here must not reach net_device_free in the destructor.
        b.device = nullptr;
        g_set_error(error, ldx_wifi_quark(), kWifiErrorLibrary, "failed to obtain carnowd device for %s (0x%x)",
                    b.ifname.c_str(), unsigned(rc));
        return false;
    }
    GError* e = nullptr;
    b.bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &e);
    if (!b.bus) {
        take_foreign_error(error, e);
        g_prefix_error(error, "init D-Bus connection failed, ");
        return false;
    }
    gboolean support = FALSE;
    if (int rc = net_device_wlan_ap_has_support(b.device, &support)) {
        g_set_error(error, ldx_wifi_quark(), kWifiErrorLibrary, "could not check AP support for '%s' (0x%x)",
                    b.ifname.c_str(), unsigned(rc));
        return false;
    }
    if (!support) {
        g_set_error(error, ldx_wifi_quark(), kWifiErrorNoApSupport, "device '%s' does not support AP mode",
                    b.ifname.c_str());
        return false;
    }

    bool ok = true;
    // The first failing check sets the error and skips the rest, so the GError is set just once;
    // no setting has been sent to the device by then.
    if (!valid_ssid(config.ssid)) {
        g_set_error_literal(error, ldx_wifi_quark(), kWifiErrorInvalid, "invalid SSID");
        ok = false;
    } else if (config.passphrase.empty()) {
        g_set_error_literal(error, ldx_wifi_quark(), kWifiErrorInvalid, "invalid WPA2 passphrase");
        ok = false;
    } else if (!pick_channel(b, config.channel, &b.channel, error)) {
        ok = false;
    } else {
        b.ssid = config.ssid;
        b.passphrase = config.passphrase;
        b.hidden = config.hidden;
        ldx_wifi_ap_info wanted;
        wanted.device = b.ifname;
        wanted.ssid = b.ssid;
        // Init leaves the access point configured but off: the call below also takes the device
        // from the manual active list and disables its DHCP server. ldx_wifi_set_ap_enabled turns
        // it on later.
        wanted.enabled = false;
        wanted.hidden = b.hidden;
        wanted.channel = b.channel;
        wanted.band = 0;
        wanted.auth_mode = LDX_WIFI_AUTH_WPA2_PSK;
        ok = carnowd_set_ap_state(b.bus, b.device, wanted, b.passphrase.c_str(), b.env, error);
        g_message("Configured WiFI AP with %sSSID='%s' using WPA2 on channel %d", b.hidden ? "hidden " : "",
                  b.ssid.c_str(), int(b.channel));
    }
    if (!ok) {
        g_prefix_error(error, "could not perform initial config, ");
        return false;
    }
    // Fills the cached state with what the daemon now reports, so that ldx_wifi_last_info has data
    // right after init.
    if (!carnowd_retrieve_ap_info(b.device, &b.info, b.env, error)) {
        g_prefix_error(error, "could not retrieve current config, ");
        return false;
    }
    return true;
}

} // namespace

bool ldx_wifi_init_backend(const ldx_wifi_config& config, GError** error, const WifiEnv& env)
{
    if (g_backend) {
        g_critical("ldx_wifi_init_backend: the WiFi back end is initialised already");
        g_set_error_literal(error, ldx_wifi_quark(), kWifiErrorLibrary, "WiFi back end initialised already");
        return false;
    }
    auto b = std::make_unique<Backend>();
    b->env = env;
    if (!b->env.clock) b->env.clock = &bwc::SystemClock::instance();
    if (!init_backend(*b, config, error)) return false;  // the destructor frees what was set up
    // Published only once complete, so a non-null g_backend means that device and bus are both
    // there.
    g_backend = std::move(b);
    return true;
}

bool ldx_wifi_set_ap_enabled(bool on, GError** error)
{
    if (!g_backend) {
        g_set_error_literal(error, ldx_wifi_quark(), kWifiErrorLibrary, "WiFi back end not initialised");
        return false;
    }
    return start_stop_wifi_ap(*g_backend, on, error);
}

uint32_t ldx_wifi_retrieve_state()
{
    if (!g_backend) return LDX_WIFI_STATE_UNKNOWN;
    GError* error = nullptr;
    // Asks the daemon anew and updates the cached state. On failure the cache keeps its earlier
    // values, though the result is the error state.
    if (!carnowd_retrieve_ap_info(g_backend->device, &g_backend->info, g_backend->env, &error)) {
        g_warning("Could not get AP status: %s", error->message);
        g_error_free(error);
        return LDX_WIFI_STATE_ERROR;
    }
    return g_backend->info.enabled ? LDX_WIFI_STATE_ACTIVE : LDX_WIFI_STATE_INACTIVE;
}

std::string ldx_wifi_dump_text(const ldx_wifi_ap_info& info)
{
    // 0 means never read. The time is kept in seconds and converted to microseconds: 2 becomes
    // 2000000.
    const std::string refreshed =
        info.refreshed ? ldx_util_date_str(info.refreshed * G_USEC_PER_SEC) : std::string("n/a");
    char* text = g_strdup_printf("Lumbrin carnowd AP info last refreshed: %s\n"
                                 "  Linux dev:  %s\n"
                                 "  AP Active:  %s\n"
                                 "       SSID:  %s\n"
                                 "  Is hidden:  %s\n"
                                 " Auth. Mode:  %s (0x%x)\n"
                                 "    Channel:  %d\n"
                                 "       Band:  %s (0x%x)\n\n",
                                 refreshed.c_str(), info.device.c_str(), info.enabled ? "yes" : "no",
                                 info.ssid.c_str(), info.hidden ? "yes" : "no", ldx_wifi_auth_mode_name(info.auth_mode),
                                 info.auth_mode, int(info.channel), ldx_wifi_band_name(info.band), info.band);
    std::string out = text;
    g_free(text);
    return out;
}

void ldx_wifi_dump_state()
{
    g_message("Lumbrin WiFI status:");
    // Shows the last state read without asking the daemon; call ldx_wifi_retrieve_state first for
    // a current one. Before init a default-made info is shown.
    const ldx_wifi_ap_info info = g_backend ? g_backend->info : ldx_wifi_ap_info{};
    FILE* out = g_backend && g_backend->env.out ? g_backend->env.out : stdout;
    const std::string text = ldx_wifi_dump_text(info);
    std::fputs(text.c_str(), out);
    std::fflush(out);
}

bool ldx_wifi_last_info(ldx_wifi_ap_info* out)
{
    if (!g_backend || !out) return false;
    *out = g_backend->info;
    return true;
}

void ldx_wifi_free()
{
    if (!g_backend) return;
    GError* error = nullptr;
    // Must come before the reset, since switching needs the device and the bus. A failure is only
    // logged and the back end is released all the same; an access point that is off already needs
    // no switching.
    if (!start_stop_wifi_ap(*g_backend, false, &error)) {
        g_warning("Could not disable WiFI AP: %s", error->message);
        g_error_free(error);
    }
    g_backend.reset();
}

} // namespace lumbrin
