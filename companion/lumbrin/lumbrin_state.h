// The companion-app daemon's state as the request handlers see it: the device map and the
// client-certificate index under the state lock, the configuration's values the replies carry, the
// runtime record the collectors fill, and the daemon's operations the handlers call (keepalive,
// feedback, pairing indication, registration with the web server).
#pragma once

#include "base/clock.h"
#include "companion/lumbrin/lumbrin_config.h"
#include "companion/lumbrin/ldx_util.h"

#include <glib.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace lumbrin {

// Feedback events of the companion-app link that the handlers show.
enum ldx_state_event : uint32_t {
    LDX_EVENT_APP_SHUTDOWN = 0,
    LDX_EVENT_APP_READY = 1,
    LDX_EVENT_READY_TO_PAIR = 2,
    LDX_EVENT_AP_ENABLED = 3,
    LDX_EVENT_PAIRING_SUCCESS = 4,
    LDX_EVENT_PAIRING_FAILURE = 5,
    LDX_EVENT_PAIRING_UNAVAILABLE = 6,
    LDX_EVENT_APP_ERROR = 7,
};

// Holster connection status in the runtime record.
enum ldx_holster_status : uint32_t {
    LDX_HOLSTER_DISCONNECTED = 0,
    LDX_HOLSTER_CONNECTED = 1,
    LDX_HOLSTER_UNREADABLE = 2,
    LDX_HOLSTER_NO_FILE = 3,
};

// The latest values of the collectors; written under `lock` by them, read by the status method.
struct ldx_runtime_info {
    mutable std::shared_mutex lock;
    int32_t battery_level = 0;      // 0..100, -1 when the last collection failed
    int32_t storage_available = 0;  // 0..100, -1 when the last collection failed
    uint32_t holster_status = 0;
    int32_t holster_battery = 0;    // 0..100, -1 when not available
    uint32_t gps_enabled = 0;
    uint32_t gps_fix_recorded = 0;
    int64_t fix_time = 0;           // seconds since the epoch
    double longitude = 0;
    double latitude = 0;
    double eph = 0;
};

// What the handlers ask of the daemon. The daemon's own implementation arms the inactivity timer,
// drives LEDs and sounds and updates the pairing indication; tests record the calls.
class DaemonHooks {
public:
    virtual ~DaemonHooks() = default;
    // Restarts the Wi-Fi inactivity time.
    virtual void keepalive() = 0;
    virtual bool state_event(uint32_t event) = 0;
    virtual void pairing_indication() = 0;
    // A pairing result changed an entity of the device map; called without the state lock.
    virtual void status_changed() {}
    // Adds a phone's certificate to the web server's client bundle and restarts it.
    virtual bool register_client(lumbrin_cert* cert, GError** error);
};

// Client-certificate index: SHA-256 fingerprint -> pairing status entity.
using CertIndex = std::unordered_map<std::string, PairingStatusRef>;

struct lumbrin_state {
    std::mutex lock;  // guards device_map, cert_index and the paired devices
    DeviceMap device_map;
    CertIndex cert_index;
    lumbrin_config config;
    uint32_t access_level = 0;
    bool location_data = false;
    std::string token_dir = kSessionTokenDir;
    ldx_runtime_info runtime;
    DaemonHooks* hooks = nullptr;
    const bwc::Clock* clock = &bwc::SystemClock::instance();
};

// Empties the index and inserts every device-map entry that has a paired device, under the state
// lock. An entry whose device has no certificate is skipped with a warning.
bool lumbrin_refresh_cli_cert_hash(lumbrin_state* state);

} // namespace lumbrin
