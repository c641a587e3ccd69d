// LED, sound and vibration feedback: the feedback handler attached to every rule set, the LED
// state table, masking of LED groups and the timed light-up that shows them, the global
// brightness, the beeper and vibrator effects of the feedback service, and the helmet camera's
// LED.
//
// The LED controller client and the feedback service client each use the process's shared
// system-bus connection, held by reference count while a user is set up; the helmet LED client
// opens a connection of its own.
#pragma once

#include "kestrove.h"

#include <string>
#include <vector>

// Error domains (every code -1).
#define KESTROVE_LED_ERROR (g_quark_from_static_string("kestrove_led"))
#define KESTROVE_VIBRATION_ERROR (g_quark_from_static_string("kestrove_vibration"))
#define KESTROVE_BEEPER_ERROR (g_quark_from_static_string("kestrove_beeper"))
#define KESTROVE_EXTEND_LED_ERROR (g_quark_from_static_string("led_extend_controller"))

// LED patterns beyond the front indicator's (kestrove_rules.h).
enum : guint32 {
    KESTROVE_LED_PATTERN_MASK = 0x2044,
    KESTROVE_LED_PATTERN_FROM_SIGNAL = 0x2045,
};

// LED ids with a meaning of their own.
enum : guint32 {
    KESTROVE_LED_BATTERY_GROUP = 0x2002,
    KESTROVE_LED_STORAGE_GROUP = 0x2003,
    KESTROVE_LED_HELMET_GROUP = 0x2008,
    KESTROVE_LED_OPSTATE = 0x200a,
    KESTROVE_LED_BATTERY_STORAGE_GROUP = 0x200b,
    KESTROVE_LED_HELMET = 0x200C,
};

// Light-up durations.
inline constexpr bwc::Millis KESTROVE_LIGHTUP_MS{3900};
inline constexpr bwc::Millis KESTROVE_STEALTH_LIGHTUP_MS{500};

// One row of the LED state table.
struct kestrove_led_row {
    guint32 id;
    guint32 pattern;
    std::vector<const char*> set;
    std::vector<const char*> cancel;
};
// The row of (id, pattern), or null.
const kestrove_led_row* kestrove_find_led_row(guint32 id, guint32 pattern);
const std::vector<kestrove_led_row>& kestrove_led_rows(void);

// LED controller.
gboolean kestrove_setup_led_controller(GError** error);
void kestrove_destroy_led_controller(void);
gboolean kestrove_handle_led(guint32 id, guint32 pattern, const kestrove_signal* signal, GError** error);
// Hides (mask) or shows the group of the row (id, 0x2044).
gboolean kestrove_mask_led(guint32 id, gboolean mask, GError** error);
// The same, logging a failure.
void kestrove_lightup_led(guint32 group, gboolean show);
gboolean kestrove_set_led_brightness(guint32 level, GError** error);
gboolean kestrove_pulse_led_brightness(guint32 level, guint32 ms, GError** error);

// Vibrator and beeper of the feedback service.
gboolean kestrove_setup_vibration_controller(GError** error);
void kestrove_destroy_vibration_controller(void);
gboolean kestrove_handle_vibration(guint32 id, guint32 pattern, GError** error);
gboolean kestrove_mute_vibration(gboolean mute, GError** error);
gboolean kestrove_setup_beeper_controller(GError** error);
void kestrove_destroy_beeper_controller(void);
gboolean kestrove_handle_beeper(guint32 id, guint32 pattern, GError** error);
gboolean kestrove_mute_beeper(gboolean mute, GError** error);

// The helmet camera's LED (id 0x200C).
gboolean kestrove_register_extend_led(guint32 id, GError** error);
void kestrove_unregister_extend_led(void);
gboolean kestrove_set_extend_led_pattern(guint32 pattern, GError** error);
gboolean kestrove_mask_extend_led(GError** error);
gboolean kestrove_show_extend_led(GError** error);

// Lights the masked groups up (`explicit_lightup`) or toggles the light-up; `mask_flags` names
// the groups to show. Timers of the light-up run on `ctx->timers`.
void kestrove_handle_lightup(kestrove_ctx* ctx, gboolean stealth, gboolean explicit_lightup,
                             guint32 mask_flags, guint32 intensity);

// The feedback handler of every rule set; `user_data` is the daemon context.
void kestrove_feedback_handler(guint32 feedback_id, guint32 pattern, const kestrove_signal* signal,
                               gpointer user_data);
