// Rule engine of the operation control daemon: rules files that map each input (a source and what
// it did) to a list of actions and each named signal to a list of feedbacks, and the three ways of
// running them (an input, an action looked up by content, a signal).
//
// A rule set owns its rules and two handlers. Every run takes the set's recursive lock, so an
// action or feedback handler may run further rules of the same set from inside a running rule.
// A missing set or handler is a precondition failure: a GLib critical warning and result 0.
#pragma once

#include "quesko.h"

#include <glib.h>

#define KESTROVE_RULES_PATH "/etc/kestrove/rules.xml"
// The further rule sets, numbered 2 and 3.
#define KESTROVE_RULES_PATH_FORMAT "/etc/kestrove/rules%d.xml"
#define KESTROVE_MAX_RULE_SETS 3

// Errors of kestrove_create_rules(): domain "kestrove_rules", code -1.
#define KESTROVE_RULES_ERROR (kestrove_rules_error_quark())
GQuark kestrove_rules_error_quark(void);

// Packed value: the low 16 bits an id, the high 16 bits its qualifier (status, method, type or
// pattern). Rule keys are packed values too: input id with status, signal id with type.
constexpr guint32 KESTROVE_PACKED_MAX = 0xFFFF;  // largest id or qualifier that packs
constexpr guint32 kestrove_pack(guint32 id, guint32 qualifier)
{
    return (qualifier << 16) | (id & 0xFFFF);
}
constexpr guint32 kestrove_packed_id(guint32 packed) { return packed & 0xFFFF; }
constexpr guint32 kestrove_packed_qualifier(guint32 packed) { return packed >> 16; }

// Input ids (the source of an input).
enum : guint32 {
    KESTROVE_INPUT_SHUTDOWN = 0x2,           // exit trigger only
    KESTROVE_INPUT_LOW_BATTERY = 0x3,
    KESTROVE_INPUT_OVER_TEMPERATURE = 0x4,
    KESTROVE_INPUT_STORAGE_FULL = 0x5,
    KESTROVE_INPUT_STORAGE_ERROR = 0x6,
    KESTROVE_INPUT_AUTO = 0x7,               // automatic start at boot
    KESTROVE_INPUT_DBUS_FIRST = 0x100,       // D-Bus triggers; rules use 0x100 for all of them
    KESTROVE_INPUT_DBUS_LAST = 0x1FF,
    KESTROVE_INPUT_BUTTON_FIRST = 0x1001,    // camera buttons; a chord ors its buttons' ids
    KESTROVE_INPUT_BUTTON_LAST = 0x10FF,
    KESTROVE_INPUT_EXT_CAMERA = 0x1100,
    KESTROVE_INPUT_USB_CHARGER = 0x1200,
    KESTROVE_INPUT_DOCKING = 0x1400,
};

// Statuses (what the source did).
enum : guint32 {
    KESTROVE_STATUS_SINGLE_PRESS = 0x1001,
    KESTROVE_STATUS_LONG_PRESS = 0x1002,
    KESTROVE_STATUS_DOUBLE_PRESS = 0x1003,
    KESTROVE_STATUS_CONNECT = 0x1004,        // or start
    KESTROVE_STATUS_DISCONNECT = 0x1005,     // or stop
    KESTROVE_STATUS_RECORDING_SINGLE_PRESS = 0x3200,  // presses while the main recorder records
    KESTROVE_STATUS_RECORDING_LONG_PRESS = 0x3201,
    KESTROVE_STATUS_RECORDING_DOUBLE_PRESS = 0x3202,
};

// Action ids and methods.
enum : guint32 {
    KESTROVE_ACTION_RECORDING = 0x3200,      // with the methods start and stop recording
    KESTROVE_ACTION_TOGGLE_STEALTH = 0x4001,
    KESTROVE_ACTION_TOGGLE_MUTE = 0x4003,
    KESTROVE_ACTION_USB = 0x4004,            // report an attachment change
    KESTROVE_ACTION_LIGHT_UP = 0x5001,
    KESTROVE_ACTION_SNAPSHOT = 0x5002,
    KESTROVE_ACTION_BOOKMARK = 0x5003,
    KESTROVE_ACTION_SWITCH_RULES = 0x5004,   // switch to the next rule set
    KESTROVE_ACTION_NOP = 0x5005,

    KESTROVE_METHOD_START_RECORDING = 0x3200,
    KESTROVE_METHOD_STOP_RECORDING = 0x3201,
    KESTROVE_METHOD_STATE = 0x4000,          // stealth, mute and attachment actions
    KESTROVE_METHOD_COMMAND = 0x5000,        // light-up, snapshot, bookmark, switch, no-op
};

// Feedback ids and the front indicator's patterns.
enum : guint32 {
    KESTROVE_FEEDBACK_LED_FIRST = 0x2000,
    KESTROVE_FEEDBACK_LED_LAST = 0x201F,
    KESTROVE_FEEDBACK_VIBRATION = 0x3000,
    KESTROVE_FEEDBACK_BEEPER = 0x3100,

    KESTROVE_LED_FRONT_INDICATOR = 0x2009,
    KESTROVE_LED_PATTERN_OFF = 0x2000,
    KESTROVE_LED_PATTERN_ON = 0x2001,
    KESTROVE_LED_PATTERN_FLASH = 0x2002,
};

// Signals the daemon raises: the id names the family, the type the event.
enum : guint32 {
    KESTROVE_SIGNAL_LED = 0x201,             // LED states
    KESTROVE_SIGNAL_EVENT = 0x101,           // events that sound, vibrate or light up

    KESTROVE_LED_BOOTING = 0x201,
    KESTROVE_LED_BOOTED = 0x202,             // all LEDs off
    KESTROVE_LED_READY = 0x203,              // main recorder ready, not recording
    KESTROVE_LED_RECORDING = 0x204,
    KESTROVE_LED_AUDIO_MUTED = 0x205,
    KESTROVE_LED_AUDIO_ON = 0x206,
    KESTROVE_LED_STORAGE_GOOD = 0x20a,
    KESTROVE_LED_STORAGE_WARNING_1 = 0x20b,
    KESTROVE_LED_STORAGE_WARNING_2 = 0x20c,
    KESTROVE_LED_STORAGE_FULL = 0x20d,
    KESTROVE_LED_EXT_CAMERA_CONNECTED = 0x20e,
    KESTROVE_LED_EXT_CAMERA_DISCONNECTED = 0x20f,
    KESTROVE_LED_CHARGER_CONNECTED = 0x210,
    KESTROVE_LED_CHARGER_DISCONNECTED = 0x211,
    KESTROVE_LED_OPERATIONAL_ERROR = 0x212,
    KESTROVE_LED_VIN_SWITCHING = 0x219,
    KESTROVE_LED_VIN_SWITCHED = 0x21a,
    KESTROVE_LED_DOCKING_OK = 0x21b,
    KESTROVE_LED_EXT_CAMERA_ERROR = 0x21c,

    KESTROVE_EVENT_READY = 0x100,            // ready after start-up
    KESTROVE_EVENT_POWER_OFF = 0x101,        // normal shutdown
    KESTROVE_EVENT_POWER_OFF_EMERGENCY = 0x102,  // low battery or over-temperature
    KESTROVE_EVENT_DBUS_RECORDING_STARTED = 0x103,
    KESTROVE_EVENT_RECORDING_STOPPED = 0x105,    // by a button or a D-Bus trigger
    KESTROVE_EVENT_STEALTH_ON = 0x10a,
    KESTROVE_EVENT_STEALTH_OFF = 0x10b,
    KESTROVE_EVENT_EXT_CAMERA_CONNECTED = 0x10c,
    KESTROVE_EVENT_EXT_CAMERA_DISCONNECTED = 0x10d,
    KESTROVE_EVENT_CHARGER_CONNECTED = 0x10e,
    KESTROVE_EVENT_CHARGER_DISCONNECTED = 0x10f,
    KESTROVE_EVENT_LOW_POWER_WARNING = 0x110,
    KESTROVE_EVENT_LOW_POWER_CRITICAL = 0x111,   // below 11 %
    KESTROVE_EVENT_STORAGE_WARNING_1 = 0x112,
    KESTROVE_EVENT_STORAGE_WARNING_2 = 0x113,
    KESTROVE_EVENT_DISK_FULL = 0x114,
    KESTROVE_EVENT_OPERATIONAL_ERROR = 0x115,
    KESTROVE_EVENT_EXT_CAMERA_ERROR = 0x116,
};

// Results of an action handler and of running a rule.
enum : int {
    KESTROVE_RESULT_FAILED = 0,
    KESTROVE_RESULT_DONE = 1,
    KESTROVE_RESULT_NOT_APPLICABLE = 2,
};

// An input: its source, what it did, and whether it reports the state found at start (1) rather
// than a change (0).
struct kestrove_trigger {
    guint32 input_id;
    guint32 status;
    gint32 initial;
};

// A raised signal.
struct kestrove_signal {
    guint32 id;
    guint32 type;
};

typedef struct kestrove_rule_set kestrove_rule_set;

// Carries out one action; returns KESTROVE_RESULT_FAILED, _DONE or _NOT_APPLICABLE. `trigger` is
// null when the action was run without an input.
typedef int (*kestrove_action_handler_func)(guint32 action_id, guint32 method,
                                            const kestrove_trigger* trigger, gpointer user_data);
// Shows or sounds one feedback; `signal` is the signal that asked for it (null when the daemon
// calls the handler itself).
typedef void (*kestrove_feedback_handler_func)(guint32 feedback_id, guint32 pattern,
                                               const kestrove_signal* signal, gpointer user_data);

// Loads the rules file at `path` over the built-in rules. With `settings`, `front_led_mode` and
// `recording_activation_mode` rewrite the loaded rules. Null with `error` set when the file cannot
// be read as XML or lacks the root element; faulty rules inside a readable file are logged and
// skipped.
kestrove_rule_set* kestrove_create_rules(const gchar* path, qsto_conf_parser* settings,
                                         GError** error);
void kestrove_destroy_rules(kestrove_rule_set* set);

void kestrove_set_rules_action_handler(kestrove_rule_set* set,
                                       kestrove_action_handler_func handler, gpointer user_data);
void kestrove_set_rules_feedback_handler(kestrove_rule_set* set,
                                         kestrove_feedback_handler_func handler,
                                         gpointer user_data);

// Runs the rule of the trigger's input and status (every D-Bus trigger id selects the rule of
// input 0x100). 0 when there is no such rule or an action failed, 1 when an action was done, 2 when
// none applied.
int kestrove_run_action_by_input(kestrove_rule_set* set, const kestrove_trigger* trigger);

// Runs the whole rule that contains the action (the one with the lowest key when several do),
// with `trigger` or none. 0 when no rule contains it; otherwise as above.
int kestrove_run_action(kestrove_rule_set* set, guint32 action_id, guint32 method,
                        const kestrove_trigger* trigger);

// Raises a signal: the feedback handler is called for each feedback of its rule, in order.
void kestrove_do_feedback_by_signal(kestrove_rule_set* set, const kestrove_signal* signal);
