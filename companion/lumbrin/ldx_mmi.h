// Buttons and feedback of the companion-app daemon: the top, side and record keys on the camera's
// input device (short and long presses, the "toggle WiFi" combination of top and side held
// together) and the eight state events of the companion-app link as LED states of the platform's
// LED controller and as beeper and vibrator actions of the feedback service. One MMI per process;
// everything runs on the main loop.
#pragma once

#include "companion/lumbrin/ldx_util.h"

#include "trovel.h"

#include <glib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lumbrin {

inline constexpr const char* kMmiDomain = "ldx_mmi";
GQuark ldx_mmi_quark();

inline constexpr const char* kMmiInputDevice = "/dev/input/event2";
inline constexpr uint32_t kLongPressMs = 1500;
inline constexpr uint32_t kMmiButtonCount = 3;
inline constexpr uint32_t kMmiEventCount = 8;

enum ldx_key_event : uint32_t { LDX_KEY_EVENT_TOGGLE_WIFI = 0 };
inline constexpr uint32_t kToggleWifiMask = 0x05;  // top and side, both held short

inline constexpr const char* kLedAccepting = "LED_STATE_LDX_WIFI_PAIR_ACCEPTING";
inline constexpr const char* kLedSuccess = "LED_STATE_LDX_WIFI_PAIR_SUCCESS";
inline constexpr const char* kLedFailure = "LED_STATE_LDX_WIFI_PAIR_FAILURE";
inline constexpr const char* kLedAppError = "LED_STATE_LDX_WIFI_APP_ERROR";

// Where the feedback goes: the LED controller and the feedback service on the system bus by
// default; tests record the calls.
class MmiOutput {
public:
    virtual ~MmiOutput() = default;
    virtual bool replace_state(const std::vector<std::string>& set, const std::vector<std::string>& cancel,
                               GError** error) = 0;
    // A beeper or vibrator action of the feedback service ("BEEPER_SHORT", ...).
    virtual bool action(const std::string& name, GError** error) = 0;
};

struct MmiEnv {
    const char* device = kMmiInputDevice;
    MmiOutput* output = nullptr;  // null: com.norv.LEDController and com.norv.Plimsor
    TimerLoop* loop = nullptr;    // null: the GLib main loop
};

// Watch id, key-event id, user data.
using ldx_key_event_cb = void (*)(int watch_id, uint32_t event_id, gpointer user_data);

// Refused with a critical warning when initialised already.
bool ldx_mmi_init(GError** error, const MmiEnv& env = {});
void ldx_mmi_set_feedback_enabled(bool sound, bool leds);
// -1 for an event id other than 0, no callback or no MMI.
int ldx_mmi_register_key_event_watch(uint32_t event_id, ldx_key_event_cb callback, gpointer user_data);
void ldx_mmi_unregister_key_event_watch(int watch_id);
// Ids of 8 or more are refused with a critical warning.
bool ldx_mmi_perform_state_event(uint32_t event_id);
// Drops the tables and the input device; performs event 0 first when `shutdown_event` is set.
void ldx_mmi_free(bool shutdown_event);

// The input event library's callback for the three keys.
void ldx_mmi_key_event(const trovel_event* event);

// Name of a state event ("app ready", ...), "<invalid>" for others.
const char* ldx_mmi_event_name(uint32_t event_id);

} // namespace lumbrin
