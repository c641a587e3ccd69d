// The operation control daemon's context and the records its modules share: the persisted
// operation state, the light-up, the recorders, and the small interface through which the recorder
// and storage modules reach the action handler (recovery, error feedback, the start action and the
// pre-buffer audio rule).
//
// Everything here runs on the daemon's one GLib main loop.
#pragma once

#include "base/clock.h"
#include "kestrove_rules.h"
#include "quesko.h"

#include <gio/gio.h>
#include <glib.h>

#include <functional>
#include <string>

// Disk status of the context.
enum : int {
    KESTROVE_DISK_GOOD = 0,
    KESTROVE_DISK_FULL = 1,
    KESTROVE_DISK_ERROR = 2,
    KESTROVE_DISK_UNMOUNTED = 3,
    KESTROVE_DISK_DISCONNECTED = 4,
};

// Recorder states.
enum : gint32 {
    KESTROVE_RECORDER_NONE = 0,
    KESTROVE_RECORDER_READY = 1,      // not recording
    KESTROVE_RECORDER_RECORDING = 2,
    KESTROVE_RECORDER_STORAGE_FULL = 3,
    KESTROVE_RECORDER_ERROR = 4,
};

// The user-visible state and the recorders' ids, kept in the operation-state files.
struct kestrove_opstate {
    gboolean stealth_on = FALSE;
    gboolean audio_muted = FALSE;
    gint32 recording_state = KESTROVE_RECORDER_NONE;
    gchar* main_recorder_id = nullptr;       // owned; null when unknown
    gchar* scrubbing_recorder_id = nullptr;  // owned; null when unknown
};

// Light-up mask flags: bit 0 the battery group, bit 1 the storage group, bit 2 the helmet group.
enum : guint32 {
    KESTROVE_MASK_BATTERY = 1,
    KESTROVE_MASK_STORAGE = 2,
    KESTROVE_MASK_HELMET = 4,
};

struct kestrove_lightup {
    gboolean idle = TRUE;  // the groups are hidden
    guint32 mask_flags = KESTROVE_MASK_BATTERY | KESTROVE_MASK_STORAGE;
    bwc::Timers::Id timer = 0;
};

struct kestrove_recorder;
struct kestrove_ctx;

// What the recorder and storage modules need of the action handler's part of the daemon.
class kestrove_actions {
public:
    virtual ~kestrove_actions() = default;
    // The error feedback of the current operational error type.
    virtual void error_feedback(kestrove_ctx* ctx, bool with_sound, bool with_lightup) = 0;
    // Recovery after a storage, video or recorder change.
    virtual void recover(kestrove_ctx* ctx) = 0;
    // The start-recording action (0x3200, 0x3200) with `trigger`; 0, 1 or 2.
    virtual int start_recording(kestrove_ctx* ctx, const kestrove_trigger* trigger) = 0;
    // The pre-buffer audio rule for a recorder that records (true) or stands by (false).
    virtual void prebuffer_audio(kestrove_ctx* ctx, bool recording) = 0;
};

// The daemon context: one per process, passed to every handler.
struct kestrove_ctx {
    qsto_conf_parser* conf = nullptr;  // borrowed
    kestrove_rule_set* rule_sets[KESTROVE_MAX_RULE_SETS] = {};
    int rule_set_count = 0;
    int rule_set_index = 0;

    int disk_status = KESTROVE_DISK_GOOD;
    // The last storage usage value handled; negative until a first valid value, so that one runs
    // the recovery.
    int last_storage_value = -1;

    kestrove_recorder* main_recorder = nullptr;
    kestrove_recorder* scrubbing_recorder = nullptr;

    // "READY=1" went out (once per process); the ready feedback was given or is not wanted (a
    // restart after a crash keeps quiet).
    gboolean ready_notified = FALSE;
    gboolean ready_feedback_done = FALSE;

    gint64 last_feedback_time = 0;  // monotonic µs
    kestrove_opstate opstate;

    gboolean mute_allowed = TRUE;
    gboolean stealth_mode_allowed = TRUE;
    gboolean beeper_enabled = TRUE;
    gboolean vibration_enabled = TRUE;

    gboolean lightup_allowed = TRUE;
    kestrove_lightup lightup;

    guint32 video_input = 1;  // 1 the built-in camera
    gboolean vin_switching = FALSE;
    gboolean vsync_lost = FALSE;
    gboolean video_service_answering = TRUE;

    kestrove_trigger exit_trigger{KESTROVE_INPUT_SHUTDOWN, 1, 0};
    guint32 led_intensity = 255;
    gboolean helmet_attached = FALSE;
    gboolean over_temperature = FALSE;

    // Storage warning levels in per cent.
    guint storage_level1 = 92;
    guint storage_level2 = 96;

    // Recorder set-up retries.
    bwc::Timers::Id setup_retry_timer = 0;
    guint setup_retry_delay_s = 1;

    // Seams: time, timers, pauses on the main loop's thread, and the action handler's part.
    bwc::Clock* clock = &bwc::SystemClock::instance();
    bwc::Timers* timers = nullptr;
    std::function<void(bwc::Millis)> sleep = [](bwc::Millis d) { g_usleep(d.count() * 1000); };
    kestrove_actions* actions = nullptr;
    // Readiness notification to the service manager ("READY=1").
    std::function<void()> notify_ready;
};

// A new connection of its own to the system bus (for clients that must not share the process's
// connection); the caller closes and drops it.
GDBusConnection* kestrove_new_system_connection(GError** error);

// Settings of the daemon's item table (the item's default when unset; false, 0 or "" without
// a parser).
bool kestrove_conf_bool(qsto_conf_parser* conf, const char* key);
gint32 kestrove_conf_int(qsto_conf_parser* conf, const char* key);
std::string kestrove_conf_string(qsto_conf_parser* conf, const char* key);

// The rule set in force.
inline kestrove_rule_set* kestrove_rules_in_force(kestrove_ctx* ctx)
{
    return ctx->rule_set_count > 0 ? ctx->rule_sets[ctx->rule_set_index] : nullptr;
}

// Raises a signal on the rule set in force (nothing without one).
inline void kestrove_raise(kestrove_ctx* ctx, guint32 id, guint32 type)
{
    kestrove_rule_set* set = kestrove_rules_in_force(ctx);
    if (!set) return;
    const kestrove_signal s{id, type};
    kestrove_do_feedback_by_signal(set, &s);
}
