// The camera's Wi-Fi access point on "wlan0" and its DHCP server: configured once at start (SSID,
// passphrase, hidden flag, channel; left switched off), switched on and off together, its state
// read back from the network daemon and printed on request. The access point belongs to the
// network daemon, reached through its client library libcarnow; the DHCP server is morrant's
// "/com/norv/Morrant1/wlan0" object; a channel of 0 is asked of the channel service
// com.norv.bwc.ACS. Errors are in the domain "ldx_wifi". The passphrase is never logged or printed.
// Every call runs on the main loop; the module keeps no lock.
#pragma once

#include "base/clock.h"

#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace lumbrin {

inline constexpr const char* kWifiDomain = "ldx_wifi";
GQuark ldx_wifi_quark();
// Error codes of the domain.
inline constexpr int kWifiErrorUnsupportedAuth = -1;
inline constexpr int kWifiErrorInvalid = 2;      // bad configuration or missing passphrase
inline constexpr int kWifiErrorNoApSupport = 3;  // the device cannot be an access point
inline constexpr int kWifiErrorLibrary = 6;      // a libcarnow call failed

inline constexpr const char* kWifiDevice = "wlan0";
inline constexpr size_t kWifiMaxSsidBytes = 32;
inline constexpr uint32_t kWifiMaxChannel = 14;
inline constexpr uint32_t kWifiFallbackChannel = 10;  // when the channel service gives none
inline constexpr int kWifiCallTimeoutMs = 10000;      // ACS and DHCP server calls

inline constexpr const char* kAcsName = "com.norv.bwc.ACS";
inline constexpr const char* kAcsPath = "/com/norv/bwc/ACS";
inline constexpr const char* kDhcpName = "com.norv.Morrant1";
inline constexpr const char* kDhcpPathPrefix = "/com/norv/Morrant1/";

// What ldx_wifi_retrieve_state returns.
enum ldx_wifi_state : uint32_t {
    LDX_WIFI_STATE_UNKNOWN = 0,  // no back end
    LDX_WIFI_STATE_ACTIVE = 1,
    LDX_WIFI_STATE_INACTIVE = 2,
    LDX_WIFI_STATE_ERROR = 3,
};
// "unknown", "active", "inactive", "error", else "<invalid state>".
const char* ldx_wifi_state_name(uint32_t state);

enum ldx_wifi_auth_mode : uint32_t {
    LDX_WIFI_AUTH_NONE = 0,
    LDX_WIFI_AUTH_WPA2_PSK = 1,
    LDX_WIFI_AUTH_WPA2_PSK_HEX = 2,
    LDX_WIFI_AUTH_WPA2_EAP_PEAP = 3,
    LDX_WIFI_AUTH_WPA2_EAP_TLS = 4,
};
// "none/open", "wpa2 PSK", "wpa2 PSK (hex)", "wpa2 enterprise PEAP_MSCHAPv2",
// "wpa2 enterprise EAP_TLS", else "unknown".
const char* ldx_wifi_auth_mode_name(uint32_t mode);
// 0 "2.4GHz", 1 "5.0GHz", else "unknown".
const char* ldx_wifi_band_name(uint32_t band);

// The access point's configuration (the configuration file's access point).
struct ldx_wifi_config {
    std::string ssid;        // empty: none configured
    std::string passphrase;
    bool hidden = false;
    int32_t channel = 0;     // 0: ask the channel service
};

// The access point as last read from the network daemon (no passphrase: it is never read back).
struct ldx_wifi_ap_info {
    int64_t refreshed = 0;  // seconds since the epoch, 0 = never
    std::string device;
    std::string ssid;
    bool enabled = false;
    bool hidden = false;
    uint32_t channel = 0;
    uint32_t auth_mode = 0;
    uint32_t band = 0;
};

// What the module takes from outside besides the bus and the library: the clock of the refresh
// time and the stream of the dump.
struct WifiEnv {
    const bwc::Clock* clock = &bwc::SystemClock::instance();
    FILE* out = nullptr;  // null: standard output
};

// Connects to the network daemon and the system bus, checks the configuration, picks the channel
// and configures the access point switched off (WPA2 with the passphrase); then reads it back.
// Refused with a critical warning when the back end exists. Every failure frees what was set up.
bool ldx_wifi_init_backend(const ldx_wifi_config& config, GError** error, const WifiEnv& env = {});
// Switches the access point and its DHCP server on (SetMode(0), then Enable) or off (Disable).
// Nothing is done, and nothing sent, when the access point already is in the wanted state. A
// failing DHCP call fails the switch after the access point itself has been switched.
bool ldx_wifi_set_ap_enabled(bool on, GError** error);
// The state, read afresh: active, inactive, error on a failed read (logged), unknown without back end.
uint32_t ldx_wifi_retrieve_state();
// Logs "Lumbrin WiFI status:" and prints the information as last read (not refreshed).
void ldx_wifi_dump_state();
// The dump's text for `info`.
std::string ldx_wifi_dump_text(const ldx_wifi_ap_info& info);
// The information last read; false without back end.
bool ldx_wifi_last_info(ldx_wifi_ap_info* out);
// Switches the access point and the DHCP server off (a failure is logged) and frees the back end.
void ldx_wifi_free();

} // namespace lumbrin
