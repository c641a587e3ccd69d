#include "companion/lumbrin/ldx_wifi.h"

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

bool ldx_wifi_init_backend(const ldx_wifi_config&, GError** error, const WifiEnv&)
{
    g_set_error_literal(error, ldx_wifi_quark(), kWifiErrorLibrary, "not implemented yet");
    return false;
}

bool ldx_wifi_set_ap_enabled(bool, GError** error)
{
    g_set_error_literal(error, ldx_wifi_quark(), kWifiErrorLibrary, "not implemented yet");
    return false;
}

uint32_t ldx_wifi_retrieve_state()
{
    return LDX_WIFI_STATE_UNKNOWN;
}

void ldx_wifi_dump_state() {}

std::string ldx_wifi_dump_text(const ldx_wifi_ap_info&)
{
    return {};
}

bool ldx_wifi_last_info(ldx_wifi_ap_info*)
{
    return false;
}

void ldx_wifi_free() {}

} // namespace lumbrin
