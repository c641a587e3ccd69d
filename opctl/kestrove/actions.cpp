/*
 * Turns an action id and a method number into work on the recorders, LEDs, beeper, vibration and
 * audio channel, and answers failed, done or not applicable. Control enters at
 * kestrove_action_handler, dispatch chooses a branch by method first and action second, and a
 * branch may set a GError that the handler logs. The branches share the daemon context, whose
 * opstate is written out by the recording, stealth and mute branches. A second path classifies the
 * operational error from that context, signals it and rebuilds recorders. A failed recording call
 * runs that path too, after clearing the main recorder pointer, because the classification reads
 * it.
 */
#include "actions.h"

#include "base/glib.h"
#include "debug_log.h"
#include "feedback.h"
#include "opstate.h"
#include "recorder.h"
#include "triggers.h"

#include <utility>

// The row with the null name ends the table and stops the lookup loop, so it must stay last. Rule
// switching and the no-op action have no row and are logged as "unknown_action".
const kestrove_action_name kestrove_action_names[] = {
    {kestrove_pack(KESTROVE_ACTION_RECORDING, KESTROVE_METHOD_START_RECORDING), "start_recording"},
    {kestrove_pack(KESTROVE_ACTION_RECORDING, KESTROVE_METHOD_STOP_RECORDING), "stop_recording"},
    {kestrove_pack(KESTROVE_ACTION_TOGGLE_STEALTH, KESTROVE_METHOD_STATE), "toggle_stealth_mode"},
    {kestrove_pack(KESTROVE_ACTION_TOGGLE_MUTE, KESTROVE_METHOD_STATE), "toggle_audio_mute"},
    {kestrove_pack(KESTROVE_ACTION_USB, KESTROVE_METHOD_STATE), "usb"},
    {kestrove_pack(KESTROVE_ACTION_LIGHT_UP, KESTROVE_METHOD_COMMAND), "light_up"},
    {kestrove_pack(KESTROVE_ACTION_SNAPSHOT, KESTROVE_METHOD_COMMAND), "snapshot"},
    {kestrove_pack(KESTROVE_ACTION_BOOKMARK, KESTROVE_METHOD_COMMAND), "bookmark"},
    {0, nullptr},
};

// A linear scan on the packed key. The result is a string literal in either case, so it is never
// null and must not be freed.
const char* kestrove_lookup_action_name(guint32 action_id, guint32 method)
{
    const guint32 key = kestrove_pack(action_id, method);
    for (const kestrove_action_name* n = kestrove_action_names; n->name; ++n)
        if (n->key == key) return n->name;
    return "unknown_action";
}

namespace {

// Both ends of the range count as buttons. A null trigger is not a button, so calls without a
// trigger skip the button restrictions below.
bool is_button(const kestrove_trigger* t)
{
    return t && t->input_id >= KESTROVE_INPUT_BUTTON_FIRST && t->input_id <= KESTROVE_INPUT_BUTTON_LAST;
}

bool is_dbus(const kestrove_trigger* t)
{
    return t && t->input_id >= KESTROVE_INPUT_DBUS_FIRST && t->input_id <= KESTROVE_INPUT_DBUS_LAST;
}

// The audio is held muted while only the pre-buffer runs.
bool prebuffer_mutes_audio(const kestrove_ctx* ctx)
{
    // All three settings matter: without a pre-buffer or without audio capture there is nothing to
    // hold muted, and with pre_buffer_audio set the pre-buffer is meant to have sound.
    return kestrove_conf_bool(ctx->conf, "pre_buffer_enabled") && kestrove_conf_bool(ctx->conf, "audio_capture_enabled") &&
           !kestrove_conf_bool(ctx->conf, "pre_buffer_audio");
}

// Sets the audio channel for the state being entered: muted when recording ends, unmuted when it
// starts unless the user has muted it. It never changes opstate.audio_muted, so the user's choice
// outlives the pre-buffer mute. A failure is logged and does not stop the recording call.
void apply_prebuffer_audio(kestrove_ctx* ctx, bool recording)
{
    if (!prebuffer_mutes_audio(ctx)) return;
    bwc::GErrorSlot err;
    if (!recording) {
        if (!kestrove_set_audio_mute(TRUE, err.out()))
            DEBUG_LOG_WARNING("Failed to mute in pre buffering state: %s", err.message());
    } else if (!ctx->opstate.audio_muted) {
        if (!kestrove_set_audio_mute(FALSE, err.out()))
            DEBUG_LOG_WARNING("Failed to unmute in recording state: %s", err.message());
    }
}

// Gives the scrubbing recorder the main recorder's call; a failure replaces it.
void scrubber_follows(kestrove_ctx* ctx, guint32 action_id, guint32 method, const kestrove_trigger* trigger,
                      const gchar* uuid)
{
    // The scrubbing recorder is optional, and its failure stays here: the main recorder's result
    // is what the caller gets.
    if (!ctx->scrubbing_recorder) return;
    bwc::GErrorSlot err;
    if (kestrove_handle_recording(ctx->scrubbing_recorder, action_id, method, trigger, uuid, err.out()) !=
        KESTROVE_RESULT_FAILED)
        return;
    DEBUG_LOG_ERROR("Failed to handle recording action on recorder %s(ID=%x, method=%x): %s",
                    KESTROVE_SCRUBBING_RECORDER, action_id, method, err.message());
    // The context pointer is already null when the destroy call runs, so nothing reached from
    // there can pick up the dying recorder. The stored id is cleared before setup runs, and the
    // failed call is not repeated on a new recorder.
    kestrove_destroy_recorder(std::exchange(ctx->scrubbing_recorder, nullptr), trigger);
    kestrove_opstate_set_id(&ctx->opstate.scrubbing_recorder_id, nullptr);
    (void)kestrove_setup_recorders(ctx, nullptr);
}

// Copies the main recorder's state into the opstate and writes it out, with NONE standing for no
// recorder. Call it after each step that may change or replace the recorder.
void store_recording_state(kestrove_ctx* ctx)
{
    ctx->opstate.recording_state = ctx->main_recorder ? ctx->main_recorder->state : KESTROVE_RECORDER_NONE;
    kestrove_write_opstate(ctx);
}

// Passes a start or stop to the main recorder, then to the scrubbing recorder. On failure the main
// recorder is destroyed, the error is signalled, setup and recovery run, and the call still
// returns failed even if a new recorder is ready.
int recording_action(kestrove_ctx* ctx, guint32 action_id, guint32 method, const kestrove_trigger* trigger,
                     GError** error)
{
    kestrove_rule_set* rules = kestrove_rules_in_force(ctx);
    if (!ctx->main_recorder) {
        DEBUG_LOG_WARNING("Recorder %s is not ready.", KESTROVE_MAIN_RECORDER);
        (void)kestrove_setup_recorders(ctx, nullptr);
        // The setup call just made helps a later request; this one fails even if it produced a
        // recorder.
        g_set_error(error, KESTROVE_RECORDING_ERROR, -1, "recorder %s is not ready", KESTROVE_MAIN_RECORDER);
        return KESTROVE_RESULT_FAILED;
    }
    const bool start = method == KESTROVE_METHOD_START_RECORDING;
    // Runs before the recorder gets the call, so on a start the channel has already been unmuted
    // when recording begins.
    apply_prebuffer_audio(ctx, start);

    bwc::GCharPtr uuid;
    if (start) {
        // Both recorders get this same id for a start. For a stop it stays null.
        uuid.reset(g_uuid_string_random());
    } else if ((is_button(trigger) || is_dbus(trigger)) &&
               ctx->opstate.recording_state == KESTROVE_RECORDER_RECORDING &&
               ctx->disk_status == KESTROVE_DISK_GOOD) {
        // The stored recording state still describes the time before this call, as it is refreshed
        // only after the recorder answers. Stops from other triggers, or with the disk not in good
        // state, raise neither of these signals here.
        kestrove_raise(ctx, KESTROVE_SIGNAL_EVENT, KESTROVE_EVENT_RECORDING_STOPPED);
        kestrove_raise(ctx, KESTROVE_SIGNAL_LED, KESTROVE_LED_READY);
    }

    bwc::GErrorSlot err;
    const int r = kestrove_handle_recording(ctx->main_recorder, action_id, method, trigger, uuid.get(), err.out());
    // Not applicable takes this path as well and is returned unchanged, so the scrubbing recorder
    // gets the call in that case too.
    if (r != KESTROVE_RESULT_FAILED) {
        store_recording_state(ctx);
        scrubber_follows(ctx, action_id, method, trigger, uuid.get());
        kestrove_refresh_recording_state(ctx->main_recorder, kestrove_rules_in_force(ctx));
        return r;
    }

    // Records the failed recorder's own state before it is destroyed; the second store below
    // records what recovery left in its place.
    store_recording_state(ctx);
    // Clearing the pointer first makes the classification below see a missing recorder. With video
    // input 1, working video, normal temperature and a disk that is not full,
    // kestrove_error_feedback then finds KESTROVE_ERROR_NO_RECORDER and disallows light-up by
    // button.
    kestrove_destroy_recorder(std::exchange(ctx->main_recorder, nullptr), trigger);
    kestrove_opstate_set_id(&ctx->opstate.main_recorder_id, nullptr);
    kestrove_error_feedback(ctx, rules, true, true);
    (void)kestrove_setup_recorders(ctx, nullptr);
    // Must follow the setup call: if that produced a recorder and no other error remains, this
    // refreshes its state and allows light-up again. If the recorder is still missing, it tries
    // setup once more.
    kestrove_recover(ctx, kestrove_rules_in_force(ctx));
    store_recording_state(ctx);
    // The scrubbing recorder gets the call even though the main one failed, with the same id.
    scrubber_follows(ctx, action_id, method, trigger, uuid.get());
    // Ownership of the main recorder's error passes to the caller here. The steps above keep their
    // own errors apart, so this is still the original cause.
    if (error) *error = err.release();
    return KESTROVE_RESULT_FAILED;
}

// The beeper and vibration patterns that tell which rule set is in force.
struct set_feedback {
    guint32 vibration, beeper;
};
// Indexed by rule_set_index, so row order is what counts. The values do not rise with the index:
// index 1 uses 0x3002 and 0x3102, index 2 uses 0x3001 and 0x3103.
constexpr set_feedback kSetFeedback[KESTROVE_MAX_RULE_SETS] = {{0x3000, 0x3100}, {0x3002, 0x3102}, {0x3001, 0x3103}};

// Moves to the next rule set, plays its patterns and hands its rules to the triggers. The set
// count must not exceed KESTROVE_MAX_RULE_SETS, or the pattern lookup runs past the table.
int switch_rules(kestrove_ctx* ctx)
{
    // Also keeps the modulo below from dividing by zero. No error is set, so the handler logs
    // "Unknown error".
    if (ctx->rule_set_count <= 0) return KESTROVE_RESULT_FAILED;
    // Wraps at the end: with three sets, index 2 becomes (2 + 1) % 3 = 0.
    ctx->rule_set_index = (ctx->rule_set_index + 1) % ctx->rule_set_count;
    const set_feedback& f = kSetFeedback[ctx->rule_set_index];
    kestrove_feedback_handler(KESTROVE_FEEDBACK_VIBRATION, f.vibration, nullptr, ctx);
    kestrove_feedback_handler(KESTROVE_FEEDBACK_BEEPER, f.beeper, nullptr, ctx);
    kestrove_triggers_update_rules(kestrove_rules_in_force(ctx));
    return KESTROVE_RESULT_DONE;
}

// A button press is refused while light-up is disallowed; other triggers, and a null one, get
// through regardless.
int light_up(kestrove_ctx* ctx, const kestrove_trigger* trigger)
{
    const bool button = is_button(trigger);
    if (!ctx->lightup_allowed && button) return KESTROVE_RESULT_NOT_APPLICABLE;
    // Past the check above this comes down to "not a button": an allowed press gives FALSE,
    // anything else gives TRUE.
    const gboolean explicit_lightup = !(ctx->lightup_allowed && button);
    kestrove_handle_lightup(ctx, ctx->opstate.stealth_on, explicit_lightup, ctx->lightup.mask_flags,
                            ctx->led_intensity);
    return KESTROVE_RESULT_DONE;
}

// Toggles stealth mode. The brightness call decides: if it fails, nothing else is touched and the
// flag keeps its value, yet the result is still done. Once it succeeds, failures of the later
// steps are logged and the mode changes anyway.
int handle_stealth(kestrove_ctx* ctx)
{
    if (!ctx->stealth_mode_allowed) return KESTROVE_RESULT_NOT_APPLICABLE;
    bwc::GErrorSlot err;
    if (!ctx->opstate.stealth_on) {
        if (!kestrove_set_led_brightness(0, err.out())) {
            DEBUG_LOG_ERROR("Failed to set brightness when turning on stealth mode: %s", err.message());
        } else {
            if (!kestrove_mask_led(KESTROVE_LED_FRONT_INDICATOR, TRUE, err.out()))
                DEBUG_LOG_ERROR("Failed to mask recording LED: %s", err.message());
            if (!kestrove_mask_extend_led(err.out()))
                DEBUG_LOG_ERROR("Failed to mask extend recording LED: %s", err.message());
            if (!kestrove_mute_beeper(TRUE, err.out())) DEBUG_LOG_ERROR("Failed to mute beeper: %s", err.message());
            if (!kestrove_mute_vibration(TRUE, err.out()))
                DEBUG_LOG_ERROR("Failed to mute vibration: %s", err.message());
            // Raised before the flag is set, while the off event is raised after it is cleared, so
            // code that reads stealth_on during either call sees it as off.
            kestrove_raise(ctx, KESTROVE_SIGNAL_EVENT, KESTROVE_EVENT_STEALTH_ON);
            ctx->opstate.stealth_on = TRUE;
        }
    } else {
        if (!kestrove_set_led_brightness(ctx->led_intensity, err.out())) {
            DEBUG_LOG_ERROR("Failed to set brightness when turning off stealth mode: %s", err.message());
        } else {
            if (!kestrove_mask_led(KESTROVE_LED_FRONT_INDICATOR, FALSE, err.out()))
                DEBUG_LOG_ERROR("Failed to unmask recording LED: %s", err.message());
            if (!kestrove_show_extend_led(err.out()))
                DEBUG_LOG_ERROR("Failed to unmask extend recording LED: %s", err.message());
            // Returns to the configured setting rather than plainly unmuting: with beeper_enabled
            // false the argument is TRUE and the beeper stays muted. Vibration works the same way.
            if (!kestrove_mute_beeper(!ctx->beeper_enabled, err.out()))
                DEBUG_LOG_ERROR("Failed to unmute beeper: %s", err.message());
            if (!kestrove_mute_vibration(!ctx->vibration_enabled, err.out()))
                DEBUG_LOG_ERROR("Failed to unmute vibration: %s", err.message());
            // Cleared before the light-up action below, because light_up passes this flag on to
            // kestrove_handle_lightup.
            ctx->opstate.stealth_on = FALSE;
            kestrove_raise(ctx, KESTROVE_SIGNAL_EVENT, KESTROVE_EVENT_STEALTH_OFF);
            if (kestrove_rule_set* rules = kestrove_rules_in_force(ctx))
                (void)kestrove_run_action(rules, KESTROVE_ACTION_LIGHT_UP, KESTROVE_METHOD_COMMAND, nullptr);
        }
    }
    debug_log(6, "[INFO]Stealth mode is %s", ctx->opstate.stealth_on ? "on" : "off");
    kestrove_write_opstate(ctx);
    return KESTROVE_RESULT_DONE;
}

// Toggles the user's mute. While only a silent pre-buffer runs it flips the flag alone; otherwise
// it flips the channel itself and reads the result back.
int handle_mute(kestrove_ctx* ctx, GError** error)
{
    if (!ctx->mute_allowed) return KESTROVE_RESULT_NOT_APPLICABLE;
    if (!kestrove_conf_bool(ctx->conf, "pre_buffer_audio") && kestrove_conf_bool(ctx->conf, "pre_buffer_enabled") &&
        ctx->opstate.recording_state == KESTROVE_RECORDER_READY) {
        // The audio is already muted for the pre-buffer: only the user's flag flips, and a start
        // applies it.
        ctx->opstate.audio_muted = !ctx->opstate.audio_muted;
        // The LED shows the user's choice, not the channel, which stays muted. If the flag went
        // from false to true, a later start finds audio_muted set in apply_prebuffer_audio and
        // leaves the channel muted.
        kestrove_raise(ctx, KESTROVE_SIGNAL_LED,
                       ctx->opstate.audio_muted ? KESTROVE_LED_AUDIO_MUTED : KESTROVE_LED_AUDIO_ON);
        debug_log(6, "[INFO]Audio is marked as %s", ctx->opstate.audio_muted ? "muted" : "on");
        kestrove_write_opstate(ctx);
        return KESTROVE_RESULT_DONE;
    }
    bwc::GErrorSlot err;
    gboolean muted = FALSE;
    // The new value comes from the channel, not from audio_muted, so the toggle works even when
    // the two differ.
    bool ok = kestrove_get_audio_mute(&muted, err.out());
    if (!ok) {
        DEBUG_LOG_ERROR("Failed to get mute state: %s", err.message());
    } else if (!(ok = kestrove_set_audio_mute(!muted, err.out()))) {
        DEBUG_LOG_ERROR("Failed to set mute state: %s", err.message());
    } else {
        // Reads the channel again instead of assuming the new value, then updates the flag and the
        // LED. If that read fails, the flag keeps its old value and the action still counts as
        // done.
        kestrove_refresh_mute_state(kestrove_rules_in_force(ctx), &ctx->opstate.audio_muted);
    }
    debug_log(6, "[INFO]Audio is %s", ctx->opstate.audio_muted ? "muted" : "on");
    // Reached on failure too, in which case the mute flag is written unchanged.
    kestrove_write_opstate(ctx);
    if (!ok) {
        if (error) *error = err.release();
        return KESTROVE_RESULT_FAILED;
    }
    return KESTROVE_RESULT_DONE;
}

// Signals that an external camera or charger was connected or disconnected. Other inputs, and a
// null trigger, count as done with no feedback.
int attachment_report(kestrove_ctx* ctx, const kestrove_trigger* trigger)
{
    if (!trigger) return KESTROVE_RESULT_DONE;
    // Any status other than connect is treated as a disconnect.
    const bool connected = trigger->status == KESTROVE_STATUS_CONNECT;
    guint32 led = 0, sound = 0;
    if (trigger->input_id == KESTROVE_INPUT_EXT_CAMERA) {
        debug_log(6, connected ? "[INFO]Ext cam connected" : "[INFO]Ext cam disconnected");
        led = connected ? KESTROVE_LED_EXT_CAMERA_CONNECTED : KESTROVE_LED_EXT_CAMERA_DISCONNECTED;
        sound = connected ? KESTROVE_EVENT_EXT_CAMERA_CONNECTED : KESTROVE_EVENT_EXT_CAMERA_DISCONNECTED;
    } else if (trigger->input_id == KESTROVE_INPUT_USB_CHARGER) {
        debug_log(6, connected ? "[INFO]Charger connected" : "[INFO]Charger disconnected");
        // Plugging in the charger shows the battery light-up, but stealth mode suppresses it. The
        // LED and sound signals below are raised either way.
        if (connected && !ctx->opstate.stealth_on)
            kestrove_handle_lightup(ctx, FALSE, TRUE, KESTROVE_MASK_BATTERY, ctx->led_intensity);
        led = connected ? KESTROVE_LED_CHARGER_CONNECTED : KESTROVE_LED_CHARGER_DISCONNECTED;
        sound = connected ? KESTROVE_EVENT_CHARGER_CONNECTED : KESTROVE_EVENT_CHARGER_DISCONNECTED;
    } else {
        return KESTROVE_RESULT_DONE;
    }
    kestrove_raise(ctx, KESTROVE_SIGNAL_LED, led);
    // A nonzero initial holds back the sound while the LED signal still goes out.
    if (trigger->initial == 0) kestrove_raise(ctx, KESTROVE_SIGNAL_EVENT, sound);
    return KESTROVE_RESULT_DONE;
}

int unknown_method(guint32 method, GError** error)
{
    DEBUG_LOG_WARNING("Method %d is not recognized", static_cast<int>(method));
    g_set_error(error, KESTROVE_RECORDING_ERROR, -1, "method %d is not recognized", static_cast<int>(method));
    return KESTROVE_RESULT_FAILED;
}

// The method is tested before the action, so the start and stop methods reach recording_action
// whatever the action id. Under the state and command methods, an action id without a case counts
// as done.
int dispatch(kestrove_ctx* ctx, guint32 action_id, guint32 method, const kestrove_trigger* trigger, GError** error)
{
    if (is_button(trigger) && action_id == KESTROVE_ACTION_RECORDING) {
        // A button does not start or stop while the video input changes or recording cannot work.
        const int type = kestrove_get_operational_error_type(ctx);
        // With a full disk, for example, the type is KESTROVE_ERROR_DISK_FULL and a button start
        // or stop ends here as not applicable, while the same request from another trigger reaches
        // the recorder.
        if (ctx->vin_switching || type != KESTROVE_ERROR_NONE) return KESTROVE_RESULT_NOT_APPLICABLE;
    }
    switch (method) {
    case KESTROVE_METHOD_START_RECORDING:
    case KESTROVE_METHOD_STOP_RECORDING:
        return recording_action(ctx, action_id, method, trigger, error);
    case KESTROVE_METHOD_STATE:
        if (is_button(trigger) && action_id == KESTROVE_ACTION_RECORDING) return KESTROVE_RESULT_DONE;
        switch (action_id) {
        case KESTROVE_ACTION_TOGGLE_STEALTH: return handle_stealth(ctx);
        case KESTROVE_ACTION_TOGGLE_MUTE: return handle_mute(ctx, error);
        case KESTROVE_ACTION_USB: return attachment_report(ctx, trigger);
        default: return KESTROVE_RESULT_DONE;
        }
    case KESTROVE_METHOD_COMMAND:
        if (is_button(trigger) && action_id == KESTROVE_ACTION_RECORDING) return KESTROVE_RESULT_DONE;
        switch (action_id) {
        case KESTROVE_ACTION_LIGHT_UP: return light_up(ctx, trigger);
        case KESTROVE_ACTION_SNAPSHOT:
        case KESTROVE_ACTION_BOOKMARK:
            // For snapshot and bookmark this branch checks that a main recorder exists and does
            // nothing more.
            if (ctx->main_recorder) return KESTROVE_RESULT_DONE;
            DEBUG_LOG_WARNING("Recorder %s is not ready.", KESTROVE_MAIN_RECORDER);
            g_set_error(error, KESTROVE_RECORDING_ERROR, -1, "recorder %s is not ready", KESTROVE_MAIN_RECORDER);
            return KESTROVE_RESULT_FAILED;
        case KESTROVE_ACTION_SWITCH_RULES: return switch_rules(ctx);
        case KESTROVE_ACTION_NOP: return KESTROVE_RESULT_NOT_APPLICABLE;
        default: return KESTROVE_RESULT_DONE;
        }
    default:
        return unknown_method(method, error);
    }
}

} // namespace

// Callback entry point. The caller gets just the result code; the error text ends in the log.
int kestrove_action_handler(guint32 action_id, guint32 method, const kestrove_trigger* trigger, gpointer user_data)
{
    auto* ctx = static_cast<kestrove_ctx*>(user_data);
    g_return_val_if_fail(ctx != nullptr, KESTROVE_RESULT_FAILED);
    bwc::GErrorSlot err;
    const int r = dispatch(ctx, action_id, method, trigger, err.out());
    const char* name = kestrove_lookup_action_name(action_id, method);
    // Not applicable is not logged, so refused button presses leave no line here. A failure
    // without an error is logged as "Unknown error".
    if (r == KESTROVE_RESULT_DONE)
        debug_log(6, "[INFO]Action %s(ID=%x method=%x) handled successfully", name, action_id, method);
    else if (r == KESTROVE_RESULT_FAILED)
        DEBUG_LOG_ERROR("Action %s(ID=%x method=%x) handled failed: %s", name, action_id, method,
                        err.get() ? err.message() : "Unknown error");
    return r;
}

// Returns the first match, so the order of the checks is the priority. An external input with lost
// vsync and a full disk gives KESTROVE_ERROR_EXT_CAMERA, not DISK_FULL.
int kestrove_get_operational_error_type(const kestrove_ctx* ctx)
{
    const bool builtin = ctx->video_input == 1;
    if (!ctx->video_service_answering || ctx->vsync_lost) return builtin ? KESTROVE_ERROR_VIDEO : KESTROVE_ERROR_EXT_CAMERA;
    // A missing recorder on an external input is blamed on the camera, ahead of temperature and
    // disk. KESTROVE_ERROR_NO_RECORDER can therefore come up only with video input 1.
    if (!ctx->main_recorder && !builtin) return KESTROVE_ERROR_EXT_CAMERA;
    if (ctx->over_temperature) return KESTROVE_ERROR_VIDEO;
    if (ctx->disk_status == KESTROVE_DISK_FULL) return KESTROVE_ERROR_DISK_FULL;
    if (!ctx->main_recorder) return KESTROVE_ERROR_NO_RECORDER;
    return KESTROVE_ERROR_NONE;
}

namespace {

// Raises a signal on the rule set passed in. With no rule set, the signal is dropped.
void raise_on(kestrove_rule_set* rules, guint32 id, guint32 type)
{
    if (!rules) return;
    const kestrove_signal s{id, type};
    kestrove_do_feedback_by_signal(rules, &s);
}

// Sets the flag that light_up checks for button presses. Disk-full and external-camera errors
// leave light-up allowed.
void update_lightup_allowed(kestrove_ctx* ctx, int type)
{
    ctx->lightup_allowed = type != KESTROVE_ERROR_VIDEO && type != KESTROVE_ERROR_NO_RECORDER;
}

} // namespace

// Classifies the error afresh and signals it on the given rule set. With no error it just updates
// lightup_allowed and returns. Stealth mode suppresses the light-up, but not the sound or LED
// signal.
void kestrove_error_feedback(kestrove_ctx* ctx, kestrove_rule_set* rules, bool with_sound, bool with_lightup)
{
    const int type = kestrove_get_operational_error_type(ctx);
    update_lightup_allowed(ctx, type);
    const bool light = with_lightup && !ctx->opstate.stealth_on;
    guint32 sound = 0, led = 0;
    switch (type) {
    case KESTROVE_ERROR_DISK_FULL:
        if (light) kestrove_handle_lightup(ctx, FALSE, TRUE, KESTROVE_MASK_STORAGE, ctx->led_intensity);
        sound = KESTROVE_EVENT_DISK_FULL;
        led = KESTROVE_LED_STORAGE_FULL;
        break;
    case KESTROVE_ERROR_EXT_CAMERA: {
        // The flag stays in the context, so later light_up calls pass it on until kestrove_recover
        // clears it. It is set, and the LED group masked, even without a light-up.
        ctx->lightup.mask_flags |= KESTROVE_MASK_HELMET;
        bwc::GErrorSlot err;
        if (!kestrove_mask_led(KESTROVE_LED_HELMET_GROUP, TRUE, err.out()))
            DEBUG_LOG_ERROR("Failed to mask helmet LEDs: %s", err.message());
        if (light) kestrove_handle_lightup(ctx, FALSE, TRUE, KESTROVE_MASK_HELMET, ctx->led_intensity);
        sound = KESTROVE_EVENT_EXT_CAMERA_ERROR;
        led = KESTROVE_LED_EXT_CAMERA_ERROR;
        break;
    }
    case KESTROVE_ERROR_VIDEO:
    case KESTROVE_ERROR_NO_RECORDER:
        sound = KESTROVE_EVENT_OPERATIONAL_ERROR;
        led = KESTROVE_LED_OPERATIONAL_ERROR;
        break;
    default:
        return;
    }
    if (with_sound) raise_on(rules, KESTROVE_SIGNAL_EVENT, sound);
    raise_on(rules, KESTROVE_SIGNAL_LED, led);
}

// Brings signals, recorder and lightup_allowed in line with the current error, and may be called
// with no error present. Any remaining error is signalled again without sound or light-up.
void kestrove_recover(kestrove_ctx* ctx, kestrove_rule_set* rules)
{
    int type = kestrove_get_operational_error_type(ctx);
    if (type != KESTROVE_ERROR_NONE) kestrove_error_feedback(ctx, rules, false, false);
    if (type == KESTROVE_ERROR_EXT_CAMERA) {
        // With a recorder already present there is nothing to rebuild for a camera error, so
        // recovery ends here.
        if (ctx->main_recorder) {
            update_lightup_allowed(ctx, type);
            return;
        }
        (void)kestrove_setup_recorders(ctx, nullptr);
        type = kestrove_get_operational_error_type(ctx);
    } else {
        // An external input that reaches this branch has working video and a recorder, even if
        // another error such as a full disk remains, so the camera is shown as connected and its
        // LEDs are unmasked.
        if (ctx->video_input != 1) {
            raise_on(rules, KESTROVE_SIGNAL_LED, KESTROVE_LED_EXT_CAMERA_CONNECTED);
            ctx->lightup.mask_flags &= ~KESTROVE_MASK_HELMET;
            bwc::GErrorSlot err;
            if (!kestrove_mask_led(KESTROVE_LED_HELMET_GROUP, FALSE, err.out()))
                DEBUG_LOG_ERROR("Failed to unmask helmet LEDs: %s", err.message());
        }
        // Reached without a recorder only on video input 1, since an external input would have
        // been classed as a camera error.
        if (!ctx->main_recorder) {
            (void)kestrove_setup_recorders(ctx, nullptr);
            // Classified again because setup may have cured the error: NO_RECORDER turns into NONE
            // once a recorder exists, and the refresh below then runs.
            type = kestrove_get_operational_error_type(ctx);
        }
    }
    // No error implies that the main recorder exists, so the pointer is not null here.
    if (type == KESTROVE_ERROR_NONE) kestrove_refresh_recording_state(ctx->main_recorder, rules);
    // Replaces the value kestrove_error_feedback set from the earlier type: after NO_RECORDER is
    // cured, light-up goes from disallowed back to allowed.
    update_lightup_allowed(ctx, type);
}

void kestrove_refresh_mute_state(kestrove_rule_set* rules, gboolean* muted)
{
    // Read into a local, so a failed read cannot overwrite the caller's flag. `muted` must not be
    // null; null rules skip the LED signal but the flag is still updated.
    gboolean m = FALSE;
    bwc::GErrorSlot err;
    if (!kestrove_get_audio_mute(&m, err.out())) {
        DEBUG_LOG_ERROR("Failed to get mute state: %s", err.message());
        return;
    }
    raise_on(rules, KESTROVE_SIGNAL_LED, m ? KESTROVE_LED_AUDIO_MUTED : KESTROVE_LED_AUDIO_ON);
    *muted = m;
}

// Supplies the rule set in force, so that callers need only the context.
void kestrove_handler_actions::error_feedback(kestrove_ctx* ctx, bool with_sound, bool with_lightup)
{
    kestrove_error_feedback(ctx, kestrove_rules_in_force(ctx), with_sound, with_lightup);
}

void kestrove_handler_actions::recover(kestrove_ctx* ctx) { kestrove_recover(ctx, kestrove_rules_in_force(ctx)); }

// Goes straight to recording_action and so skips dispatch's button check: a button trigger passed
// here is not refused for an operational error or a video input change. The error is logged here
// and the caller gets the result code.
int kestrove_handler_actions::start_recording(kestrove_ctx* ctx, const kestrove_trigger* trigger)
{
    bwc::GErrorSlot err;
    const int r = recording_action(ctx, KESTROVE_ACTION_RECORDING, KESTROVE_METHOD_START_RECORDING, trigger,
                                   err.out());
    if (r == KESTROVE_RESULT_FAILED)
        DEBUG_LOG_ERROR("Action %s(ID=%x method=%x) handled failed: %s", "start_recording", KESTROVE_ACTION_RECORDING,
                        KESTROVE_METHOD_START_RECORDING, err.get() ? err.message() : "Unknown error");
    return r;
}

// Gives callers outside this handler the same mute rule that recording_action applies, including
// its respect for the user's mute.
void kestrove_handler_actions::prebuffer_audio(kestrove_ctx* ctx, bool recording)
{
    apply_prebuffer_audio(ctx, recording);
}
