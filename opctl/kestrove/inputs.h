// Input sources: the input definition file, the camera's and the helmet camera's keys turned into
// single, long and double presses of single keys or chords, the USB charger and the dock, the
// disabling of keys, the names of inputs and statuses for log lines, and the daemon's input
// handler that passes each input to the rule set in force.
//
// Events, timers and handling all run on the daemon's main loop.
#pragma once

#include "kestrove.h"
#include "trovel.h"

#include <functional>
#include <map>
#include <string>

#define KESTROVE_INPUT_PATH "/etc/kestrove/input.xml"
#define KESTROVE_INPUT_DEVICE "/dev/input/event2"
#define KESTROVE_HELMET_DEVICE "/dev/RQ5804"

#define KESTROVE_INPUT_ERROR (g_quark_from_static_string("kestrove_input"))

inline constexpr guint32 KESTROVE_KEY_NONE = 0x1000;  // no key: the base of every chord
inline constexpr guint16 KESTROVE_KEY_BATTERY_CODE = 236;
inline constexpr guint16 KESTROVE_DOCK_SWITCH_CODE = 5;
inline constexpr gint64 KESTROVE_STALE_EVENT_US = 200000;

inline constexpr guint32 KESTROVE_LONGPRESS_MIN_MS = 800;
inline constexpr guint32 KESTROVE_LONGPRESS_MAX_MS = 20000;

struct kestrove_input_def {
    guint32 id = 0;
    guint32 longpress_ms = 0;
    gint32 value = 0;  // the pressed or attached value
    bool is_button = false;
};

struct kestrove_input_defs {
    std::map<guint16, kestrove_input_def> keys;    // `button` and `input`, by key code
    std::map<guint16, kestrove_input_def> helmet;  // `ext_button`, by key code
    std::map<guint32, std::string> names;
};

// The long-press time of a "longpress_threshold" text: 800 to 20000 ms, 0 when absent or unreadable.
guint32 kestrove_input_longpress(const char* text);

// Reads an input definition file; faulty elements are logged and dropped. False with `error`
// ("failed to load %s", "no tag %s in file %s").
gboolean kestrove_input_load(const char* path, kestrove_input_defs* defs, GError** error);

// Turns key presses and releases into gestures: a single, long or double press of the first key
// or of the chord of the keys held together. Times run on `timers`.
class kestrove_gestures {
public:
    using Report = std::function<void(guint32 input_id, guint32 status)>;
    kestrove_gestures(bwc::Timers& timers, Report report) : timers_(timers), report_(std::move(report)) {}
    ~kestrove_gestures() { reset(); }
    void set_double_interval(guint ms) { double_ms_ = ms; }
    // A press (true) or release (false) of key `id`.
    void key(guint32 id, guint32 longpress_ms, bool pressed);
    gboolean set_disabled(guint32 id, gboolean disabled, GError** error);
    // Forgets the gesture in progress and the disabled keys.
    void reset();

private:
    static bool common(guint32 a, guint32 b) { return (a & b & ~KESTROVE_KEY_NONE) != 0; }
    void cancel(bwc::Timers::Id& id);

    bwc::Timers& timers_;
    Report report_;
    guint double_ms_ = 500;
    guint32 first_ = KESTROVE_KEY_NONE;
    guint32 chord_ = KESTROVE_KEY_NONE;
    guint32 previous_ = KESTROVE_KEY_NONE;
    guint32 disabled_ = KESTROVE_KEY_NONE;
    bwc::Timers::Id long_timer_ = 0;
    bwc::Timers::Id double_timer_ = 0;
};

typedef void (*kestrove_input_handler_func)(guint32 input_id, guint32 status, gint32 initial, gpointer user_data);

// What the monitoring runs on besides the definition file; tests replace the device paths, the
// clock, the timers and the dock switch. Null members keep the defaults; an empty key device path
// opens no device (events then come only through kestrove_input_on_event).
struct kestrove_input_seams {
    const char* key_device = nullptr;
    const char* helmet_device = nullptr;
    bwc::Clock* clock = nullptr;
    bwc::Timers* timers = nullptr;
    std::function<gboolean(gint32* value, GError** error)> dock_switch;
};
void kestrove_input_set_seams(const kestrove_input_seams& seams);

// Reads the definition file and opens the key device.
gboolean kestrove_input_start_monitoring(const char* path, kestrove_input_handler_func handler, guint double_ms,
                                         gpointer user_data, GError** error);
void kestrove_input_stop_monitoring(void);
// The helmet camera's keys.
gboolean kestrove_input_start_helmet(GError** error);
void kestrove_input_stop_helmet(void);
gboolean kestrove_input_set_button_disabled(guint32 id, gboolean disabled, GError** error);

// One event as the device reports it (the devices' callback).
void kestrove_input_on_event(const trovel_event* event);

// Names for log lines.
std::string kestrove_input_name(guint32 input_id);
const char* kestrove_status_name(guint32 status);

// The daemon's input handler; `user_data` is the daemon context.
void kestrove_input_handler(guint32 input_id, guint32 status, gint32 initial, gpointer user_data);
