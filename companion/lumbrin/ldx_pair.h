// Pairing back end of the companion-app daemon: decides whether a phone's pairing attempt with a
// controller-issued token, PIN and client certificate is accepted, and keeps the pairing window,
// which opens at undocking and closes once for the life of the process. One back end per process;
// its mutex guards the table of requests (callers holding the daemon's state lock take it second).
#pragma once

#include "base/clock.h"
#include "companion/lumbrin/ldx_entity.h"
#include "companion/lumbrin/ldx_util.h"

#include <glib.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumbrin {

inline constexpr const char* kPairDomain = "ldx_pair";
GQuark ldx_pair_quark();

inline constexpr const char* kPairingTimerName = "pairing_timer";
inline constexpr uint32_t kPairingTimerDefaultMs = 1000;

struct PairBackendConfig {
    std::optional<int64_t> undocking_time;  // microseconds since the epoch
    uint32_t pairing_timeout_s = 300;       // 0: the window never closes
    uint32_t pin_attempts = 3;              // 0: unlimited
    std::vector<ScuRequestRef> requests;
    // Runs on the loop when the window closes (the daemon's pairing indication update); it may
    // call check_pairing_window_locked and ldx_pair_scu_requests.
    std::function<void()> on_window_closed;
    const bwc::Clock* clock = &bwc::SystemClock::instance();
    TimerLoop* loop = &glib_timer_loop();
};

// What the phone app sent with "pair".
struct ldx_app_request {
    uint32_t pairing_token = 0;
    std::string friendly_name;
    std::string pin;
    std::string client_cert;  // base64 of the PEM text; empty when none was sent
};

// Refused (false, critical warning) when a back end exists or the undocking time is missing.
bool ldx_pair_init_backend(const PairBackendConfig* config, GError** error);
// Drops the table and the window timer.
void ldx_pair_free_backend();

// Open while the window timer runs or is disabled; closed when it is ready, expired or missing.
bool check_pairing_window_locked();
// Controller requests in the table; with `only_valid` only usable ones within their time range.
// -1 without back end.
int ldx_pair_scu_requests(bool only_valid);
std::optional<std::string> ldx_pair_connection_id_from_token(uint32_t token);

// The pairing result; `device_out` gets the new paired device for result 1, `details_out` (may be
// null) the reason for any other result (none for a wrong PIN with attempts left). 11 without back
// end or arguments.
uint32_t ldx_pair_new_device(const ldx_app_request* request, PairedDeviceRef* device_out, std::string* details_out);

// Makes an accepted request usable again when its certificate could not be registered with the web
// server: status 0, PIN attempts and the stored app request kept. False when the token was not
// accepted.
bool ldx_pair_reopen_request(uint32_t token);

} // namespace lumbrin
