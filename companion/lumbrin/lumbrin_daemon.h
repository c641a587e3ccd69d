// The companion-app daemon lumbrin: its options, the start-up and shutdown of the modules it
// drives, the key handler that switches the web server, the access point and its DHCP server on,
// the inactivity handler that switches them off again, the pairing indication and the status file.
#pragma once

#include "companion/lumbrin/ldx_util.h"
#include "companion/lumbrin/lumbrin_state.h"

#include <glib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace lumbrin {

inline constexpr const char* kLumbrinVersion = "R0.3.1";
inline constexpr uint32_t kDefaultPairingTimeoutS = 300;
inline constexpr uint32_t kMinPairingTimeoutS = 60;
inline constexpr uint32_t kMaxPairingTimeoutS = 86400;
inline constexpr uint32_t kPinAttempts = 3;
inline constexpr uint32_t kWifiInactivityS = 300;
inline constexpr uint32_t kDefaultAccessLevel = 0;
inline constexpr int kTolmundTimeoutMs = 5000;
inline constexpr const char* kInactivityTimerName = "wifi inactivity";

struct lumbrin_options {
    std::string cfg_file;
    std::optional<std::string> status_file;
    uint32_t pairing_timeout_s = kDefaultPairingTimeoutS;
    bool disable_mmi = false;
    uint32_t access_level = kDefaultAccessLevel;
};

// Parses the command line. None: go on; otherwise the exit status, with the text for standard
// error (the banner, the error if any and the usage) in `err_text`.
std::optional<int> lumbrin_parse_options(int argc, char** argv, lumbrin_options* out, std::string* err_text);

// What the key and inactivity handlers switch; the daemon's own drives the modules, tests record.
class ApSwitch {
public:
    virtual ~ApSwitch() = default;
    virtual int scu_requests(bool only_valid) = 0;
    virtual int registered_clients() = 0;
    virtual bool window_open() = 0;
    virtual uint32_t ap_state() = 0;
    virtual bool set_ap_enabled(bool on, GError** error) = 0;
    virtual bool webserver_enable(GError** error) = 0;
    virtual bool webserver_disable(GError** error) = 0;
    virtual void collectors(bool run) = 0;
    virtual void reset_call_counters() = 0;
    virtual bool clear_session_tokens(GError** error) = 0;
    virtual bool state_event(uint32_t event) = 0;
};
// The modules themselves.
ApSwitch& module_ap_switch();

struct lumbrin_daemon;

// The daemon's side of the handlers' hooks.
class LumbrinHooks final : public DaemonHooks {
public:
    explicit LumbrinHooks(lumbrin_daemon* d) : d_(d) {}
    void keepalive() override;
    bool state_event(uint32_t event) override;
    void pairing_indication() override;
    void status_changed() override;

private:
    lumbrin_daemon* d_;
};

struct lumbrin_daemon {
    lumbrin_options options;
    uint32_t pin_attempts = kPinAttempts;
    uint32_t wifi_inactivity_s = kWifiInactivityS;
    lumbrin_state state;
    std::optional<int64_t> last_status_write_us;
    ldx_util_timer* inactivity = nullptr;
    ApSwitch* ap = &module_ap_switch();
    TimerLoop* loop = &glib_timer_loop();
    GMainLoop* main_loop = nullptr;
    LumbrinHooks hooks{this};
    lumbrin_daemon() { state.hooks = &hooks; }
};

// Restarts the inactivity timer when there is one.
void lumbrin_connection_keepalive(lumbrin_daemon* d);
// Shows "ready to pair" while the window is open, a request is valid and the access point is on,
// otherwise "pairing unavailable".
void lumbrin_pairing_indication(lumbrin_daemon* d);
// The key event "toggle WiFi".
void lumbrin_toggle_wifi(int watch_id, uint32_t event_id, gpointer daemon);
// The "wifi inactivity" timer fired.
gboolean lumbrin_wifi_inactivity(ldx_util_timer* timer, const char* name, gpointer daemon);
// Writes every device-map entry with a pairing result to the status file, under the state lock.
bool lumbrin_write_status(lumbrin_daemon* d, GError** error);

// The program after its options: start-up, main loop, shutdown; the exit status.
int lumbrin_run(const lumbrin_options& options);

} // namespace lumbrin
