// The companion-app daemon's two JSON files: the configuration the controller pushed while the
// camera was docked (read only), and the status file the daemon writes at exit with the outcome of
// every used pairing request and every paired device (read back at the next start, handed to the
// controller by the docked session). Also the undocking time, which is the modification time of
// the systemd default-target link, and the device map built from both files. Errors are in the
// domain "ldx_cfg"; certificate errors keep the domain "ldx_cert".
#pragma once

#include "base/clock.h"
#include "companion/lumbrin/ldx_entity.h"

#include <glib.h>
#include <jansson.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumbrin {

inline constexpr const char* kCfgDomain = "ldx_cfg";
GQuark ldx_cfg_quark();

inline constexpr const char* kConfigFile = "/etc/ldx/cfg.json";
inline constexpr const char* kStatusFile = "/etc/ldx/status.json";
inline constexpr const char* kDefaultTargetLink = "/etc/systemd/system/default.target";
inline constexpr const char* kOperationTarget = "bwc-running.target";
inline constexpr int kDefaultExpiryHours = 24;
inline constexpr int kSupportedVersion = 1;
inline constexpr size_t kMaxSsidBytes = 32;

// What the readers take from outside the files: the default-target link and the current time.
struct ConfigEnv {
    const char* default_target = kDefaultTargetLink;
    const bwc::Clock* clock = &bwc::SystemClock::instance();
};

struct lumbrin_config {
    double version = 0;
    bool enabled = false;
    int64_t undocking_time = 0;  // microseconds since the epoch (whole seconds)
    CertRef server_cert;
    std::string user_id;
    std::optional<std::string> shown_id;
    bool has_access_point = false;
    std::string ssid;
    std::string passphrase;
    bool hidden = false;
    int32_t channel = 0;
    std::vector<ScuRequestRef> requests;
    std::vector<PairedDeviceRef> devices;
};

// Connection id -> pairing status.
using DeviceMap = std::map<std::string, PairingStatusRef>;

bool lumbrin_config_parse(const char* path, lumbrin_config* out, GError** error, const ConfigEnv& env = {});
bool lumbrin_config_read_status(const char* path, std::vector<PairingStatusRef>* out, GError** error,
                                const ConfigEnv& env = {});
bool lumbrin_config_write_status(const char* path, const std::vector<PairingStatusRef>& entries, GError** error,
                                 const ConfigEnv& env = {});
// The status file's text for `entries`, created at `now_s`.
bool lumbrin_config_status_text(const std::vector<PairingStatusRef>& entries, int64_t now_s, std::string* out,
                                GError** error);
bool lumbrin_config_init_status_hash(DeviceMap* out, const lumbrin_config& config,
                                     const std::vector<PairingStatusRef>& status, GError** error);
void lumbrin_config_clear(lumbrin_config* config);

// Element parsers of the two readers.
ldx_scu_request* ldx_pairing_req_from_json(json_t* obj, GError** error, const ConfigEnv& env = {});
ldx_paired_device* ldx_paired_device_from_json(json_t* obj, GError** error, const ConfigEnv& env = {});
ldx_pairing_status* ldx_pairing_status_from_json(json_t* obj, GError** error, const ConfigEnv& env = {});
bool parse_entities_from_json_array(std::vector<EntityRef<ldx_entity>>* out, uint32_t type, json_t* array,
                                    GError** error, const ConfigEnv& env = {});
bool cfg_json_check_version(json_t* doc, double* version, GError** error);

} // namespace lumbrin
