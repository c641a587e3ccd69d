// kestrove: the camera's operation control daemon. Wires the modules on one GLib main loop in the
// order of start-up, runs until SIGTERM or SIGINT, then ends recordings with the exit reason, gives
// the final feedback and waits out the last stamped feedback before exiting.
#include "actions.h"
#include "base/dbus.h"
#include "base/glib.h"
#include "debug_log.h"
#include "events.h"
#include "feedback.h"
#include "inputs.h"
#include "kestrove_conf_items.h"
#include "opstate.h"
#include "overlay.h"
#include "recorder.h"
#include "storage.h"
#include "triggers.h"

#include <glib-unix.h>

#include <string>

namespace {

// Both D-Bus property reads at start-up run before the main loop does and wait for their answer,
// so each can hold the start back by up to this long.
constexpr int kTimeoutMs = 5000;
// Three seconds in microseconds, counted from the last stamped feedback and not from the start of
// the shutdown.
constexpr gint64 kExitDelayUs = 3000000;

// Uses the monotonic clock, so that setting the wall clock while the daemon stops can neither
// stretch nor cut the final wait in shutdown.
gint64 now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               bwc::SystemClock::instance().monotonic().time_since_epoch())
        .count();
}

// Everything shutdown has to undo, with a flag or a non-zero id for each part that may not have
// been started yet. ctx holds bare pointers to the timers and actions members, so the three must
// live and die together.
struct daemon_state {
    kestrove_ctx ctx;
    kestrove_handler_actions actions;
    bwc::GLibTimers timers;
    kestrove_overlay overlay;
    GMainLoop* loop = nullptr;
    guint sigterm = 0, sigint = 0;
    bool overlay_created = false;
    bool input_started = false;
    bool triggers_started = false;
    bool storage_started = false;
    bool subscribed = false;
    GDBusConnection* bus = nullptr;
};

// load_rules calls this for each set before storing it in the context, so every stored set reaches
// the same two handlers with the same ctx.
void attach_handlers(kestrove_rule_set* set, kestrove_ctx* ctx)
{
    kestrove_set_rules_action_handler(set, &kestrove_action_handler, ctx);
    kestrove_set_rules_feedback_handler(set, &kestrove_feedback_handler, ctx);
}

// Rule set 0 from rules.xml, then rules2.xml and rules3.xml while they exist.
bool load_rules(kestrove_ctx* ctx)
{
    bwc::GErrorSlot err;
    // Set 0 is the only one the daemon cannot run without: its failure ends the start, while a
    // failure of a later set is logged and passed over.
    kestrove_rule_set* set = kestrove_create_rules(KESTROVE_RULES_PATH, ctx->conf, err.out());
    if (!set) {
        DEBUG_LOG_ERROR("Failed to create tule, kestrove will exit: %s", err.message());
        return false;
    }
    attach_handlers(set, ctx);
    ctx->rule_sets[0] = set;
    ctx->rule_set_count = 1;
    // n is the number in the file name. Running it from 2 up to the maximum adds at most that
    // maximum less one, so with set 0 the count never exceeds KESTROVE_MAX_RULE_SETS.
    for (int n = 2; n <= KESTROVE_MAX_RULE_SETS; ++n) {
        bwc::GCharPtr path(g_strdup_printf(KESTROVE_RULES_PATH_FORMAT, n));
        // The first gap ends the search: without rules2.xml, an existing rules3.xml is not looked
        // at.
        if (!g_file_test(path.get(), G_FILE_TEST_EXISTS)) break;
        kestrove_rule_set* more = kestrove_create_rules(path.get(), ctx->conf, err.out());
        if (!more) {
            DEBUG_LOG_WARNING("Rule %d create failed: %s", n - 1, err.message());
            // A file that exists but fails to load leaves no hole. If rules2.xml is broken and
            // rules3.xml loads, the latter lands in slot 1 and the count is 2.
            continue;
        }
        attach_handlers(more, ctx);
        ctx->rule_sets[ctx->rule_set_count++] = more;
    }
    ctx->rule_set_index = 0;
    return true;
}

const char* on_off(gboolean v) { return v ? "on" : "off"; }

// A boot setting: "on" and "off" exactly decide; anything else keeps a stored value.
gboolean boot_decision(qsto_conf_parser* conf, const char* key, gboolean stored, bool from_store)
{
    const std::string setting = kestrove_conf_string(conf, key);
    if (setting == "on") return TRUE;
    if (setting == "off") return FALSE;
    // Without a stored state the answer is FALSE whatever was passed in, so leftovers of a failed
    // read cannot switch a feature on. With setting "On" (the match is case-sensitive) and a
    // stored TRUE, the result is TRUE.
    return from_store ? stored : FALSE;
}

// Settles what the unit does after start. After a crash the retrieved state stays as it is and the
// boot settings are not consulted; otherwise each setting is weighed against the stored value.
// main applies the stealth and mute permissions afterwards, so they can still override what is
// decided here.
void decide_state(kestrove_ctx* ctx, int found)
{
    kestrove_opstate& st = ctx->opstate;
    if (found == KESTROVE_OPSTATE_CRASH) {
        // A restart after a crash keeps quiet, but still tells the service manager it is ready:
        // under Type=notify it would otherwise be killed at its start timeout.
        ctx->ready_feedback_done = TRUE;
        // The ids belong to recorders of the process that crashed. They are destroyed by id
        // because this process holds no recorder objects for them.
        if (st.main_recorder_id) {
            debug_log(6, "[INFO]Operation recovery: recorder %s ID=%s", KESTROVE_MAIN_RECORDER, st.main_recorder_id);
            bwc::GErrorSlot err;
            if (!kestrove_destroy_recorder_by_recorder_id(st.main_recorder_id, err.out()))
                DEBUG_LOG_ERROR("Failed to destroy recorder ID=%s: %s", st.main_recorder_id, err.message());
        }
        if (st.scrubbing_recorder_id) {
            debug_log(6, "[INFO]Operation recovery: recorder %s ID=%s", KESTROVE_SCRUBBING_RECORDER,
                      st.scrubbing_recorder_id);
            bwc::GErrorSlot err;
            if (!kestrove_destroy_recorder_by_recorder_id(st.scrubbing_recorder_id, err.out()))
                DEBUG_LOG_ERROR("Failed to destroy recorder %s: %s", st.scrubbing_recorder_id, err.message());
        }
        // Both ids are dropped even if a destroy call failed, so the state no longer refers to
        // recorders of the earlier process when new ones are set up.
        kestrove_opstate_set_id(&st.main_recorder_id, nullptr);
        kestrove_opstate_set_id(&st.scrubbing_recorder_id, nullptr);
        debug_log(6, "[INFO]Recovered from crash, keep the operation state before crash");
        return;
    }
    debug_log(6, "[INFO]Reconsider the operation state");
    const bool stored = found == KESTROVE_OPSTATE_STORED;
    st.stealth_on = boot_decision(ctx->conf, "boot_state_stealth", st.stealth_on, stored);
    st.audio_muted = boot_decision(ctx->conf, "boot_state_mute", st.audio_muted, stored);
    // The recorder state has more to it than on and off, so it is reduced to a boolean for the
    // decision and mapped back. A stored state other than RECORDING therefore counts as off and
    // comes out as READY, unless the setting is "on".
    const gboolean recording =
        boot_decision(ctx->conf, "boot_state_recording", st.recording_state == KESTROVE_RECORDER_RECORDING, stored);
    st.recording_state = recording ? KESTROVE_RECORDER_RECORDING : KESTROVE_RECORDER_READY;
    debug_log(6, "[INFO]Stealth mode: setting=%s, current=%s", kestrove_conf_string(ctx->conf, "boot_state_stealth").c_str(),
              on_off(st.stealth_on));
    debug_log(6, "[INFO]Mute state: setting=%s, current=%s", kestrove_conf_string(ctx->conf, "boot_state_mute").c_str(),
              on_off(st.audio_muted));
    debug_log(6, "[INFO]Recording state: setting=%s, current=%s",
              kestrove_conf_string(ctx->conf, "boot_state_recording").c_str(), on_off(recording));
}

guint32 operating_state(GDBusConnection* bus)
{
    auto v = bwc::dbus::get_property(bus, "com.norv.Ranfel1", "/com/norv/Ranfel1", "com.norv.Ranfel1", "State",
                                     kTimeoutMs);
    // 3 lies outside the accepted range of 0 to 2, so a failed read, a value of the wrong type and
    // an unknown number share one fallback. A reading of 7 becomes 2, a reading of 1 stays 1. As
    // main sets up recorders at 2, a daemon that cannot read the state still gets its recorders.
    guint32 state = 3;
    if (!v) DEBUG_LOG_ERROR("failed to read State: %s", v.error().message().c_str());
    else if (v->is_of_type("u")) state = g_variant_get_uint32(v->get());
    if (state > 2) {
        DEBUG_LOG_WARNING("Cannot identify the state, assume it is operational state");
        state = 2;
    }
    debug_log(6, "[INFO]BWC State: %d", static_cast<int>(state));
    return state;
}

// GLib calls this from the main context and not inside the signal handler, so ordinary calls are
// allowed. It returns G_SOURCE_CONTINUE to keep the source installed: shutdown removes it by id,
// and that id would be stale if the source had removed itself.
gboolean quit_loop(gpointer data)
{
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_CONTINUE;
}

// Runs at the normal end and after each start-up failure once the daemon state exists, so it has
// to cope with any part not yet started. Feedback and recorders come first because they still need
// the rule sets, controllers and configuration released further down.
void shutdown(daemon_state& d)
{
    kestrove_ctx* ctx = &d.ctx;
    debug_log(6, "[INFO]Kestrove shutting down\n");
    kestrove_store_opstate();
    // The signal sources carry a bare pointer to the loop, so they must be gone before the loop is
    // unreferenced at the end.
    if (d.sigterm) g_source_remove(d.sigterm);
    if (d.sigint) g_source_remove(d.sigint);
    d.sigterm = d.sigint = 0;
    // This also cancels the video probe and vsync timers, whose callbacks use ctx.
    if (d.subscribed) kestrove_unsubscribe_events();
    // Low battery and over-temperature have already raised their own power-off event and stamped
    // its time when they set exit_trigger, so only a requested shutdown raises one here. It has to
    // come before the rule sets are destroyed.
    if (ctx->exit_trigger.input_id == KESTROVE_INPUT_SHUTDOWN) {
        kestrove_raise(ctx, KESTROVE_SIGNAL_EVENT, KESTROVE_EVENT_POWER_OFF);
        ctx->last_feedback_time = now_us();
    }
    const kestrove_signal booted{KESTROVE_SIGNAL_LED, KESTROVE_LED_BOOTED};
    (void)kestrove_handle_led(KESTROVE_LED_OPSTATE, KESTROVE_LED_PATTERN_FROM_SIGNAL, &booted, nullptr);
    (void)kestrove_set_led_brightness(255, nullptr);
    // Ending the recorders writes the run-time file once more; it goes to the stored copy too, so
    // that a later start does not take this clean stop for a crash.
    const bool had_recorders = ctx->main_recorder || ctx->scrubbing_recorder;
    // The exit trigger goes along as the reason for the recordings' end. Whether recorders existed
    // is noted beforehand, because the pointers cannot be relied on after this call.
    kestrove_destroy_recorders(ctx, &ctx->exit_trigger);
    if (had_recorders) kestrove_store_opstate();
    // A pending retry would set up recorders again, using a context that is being taken apart.
    if (ctx->setup_retry_timer) d.timers.cancel(ctx->setup_retry_timer);
    if (d.storage_started) kestrove_stop_storage_monitoring();
    if (d.input_started) kestrove_input_stop_monitoring();
    kestrove_unregister_extend_led();
    kestrove_destroy_vibration_controller();
    kestrove_destroy_beeper_controller();
    kestrove_destroy_led_controller();
    // If load_rules failed on set 0 the count is still zero and the loop does nothing.
    for (int i = 0; i < ctx->rule_set_count; ++i) kestrove_destroy_rules(ctx->rule_sets[i]);
    ctx->rule_set_count = 0;
    if (d.overlay_created) {
        bwc::GErrorSlot err;
        if (!kestrove_destroy_overlay(&d.overlay, err.out())) DEBUG_LOG_ERROR("Unable destroy overlay: %s", err.message());
    }
    if (d.triggers_started) kestrove_triggers_release();
    if (ctx->conf) qsto_destroy_conf_parser(ctx->conf);
    ctx->conf = nullptr;
    kestrove_opstate_clear(&ctx->opstate);
    // The teardown above counts towards the three seconds. Feedback at 10,000,000 and now
    // 11,200,000 leaves 1,800,000 to sleep; at 13,500,000 the result is -500,000 and there is no
    // sleep. A zero stamp means no feedback was stamped, and the upper bound rejects a stamp that
    // lies ahead of the present.
    const gint64 wait = ctx->last_feedback_time + kExitDelayUs - now_us();
    if (ctx->last_feedback_time != 0 && wait >= 1 && wait <= kExitDelayUs - 1) {
        debug_log(6, "[INFO]Delay %dus before exiting", static_cast<int>(wait));
        g_usleep(static_cast<gulong>(wait));
    }
    if (d.loop) g_main_loop_unref(d.loop);
    if (d.bus) g_object_unref(d.bus);
}

} // namespace

int main(int argc, char** argv)
{
    gboolean no_daemon = FALSE, use_syslog = FALSE;
    gchar* userid_file = nullptr;
    GOptionEntry entries[] = {
        {"no-daemon", 'n', 0, G_OPTION_ARG_NONE, &no_daemon, "Do not daemonize", nullptr},
        {"using-syslog", 's', 0, G_OPTION_ARG_NONE, &use_syslog, "Using syslog", nullptr},
        {"userid-file", 'u', 0, G_OPTION_ARG_FILENAME, &userid_file,
         "Use the user.id file to present the BadgeID in the overlay", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    GOptionContext* options = g_option_context_new(nullptr);
    g_option_context_add_main_entries(options, entries, nullptr);
    bwc::GErrorSlot err;
    if (!g_option_context_parse(options, &argc, &argv, err.out())) {
        DEBUG_LOG_ERROR("%s", err.message());
        g_option_context_free(options);
        return 1;
    }
    g_option_context_free(options);
    // The mode is known only after parsing, so a message about bad options goes out in the default
    // mode.
    debug_set_mode(use_syslog ? 1 : 0);

    // Static storage is zeroed before any constructor runs, so plain fields without an initialiser
    // start as zero or null. shutdown depends on that when an early step fails.
    static daemon_state d;
    kestrove_ctx* ctx = &d.ctx;
    ctx->timers = &d.timers;
    ctx->actions = &d.actions;
    // Takes over the string allocated by the option parser. It must last until the overlay has
    // been configured, and is freed when main returns.
    bwc::GCharPtr userid(userid_file);
    int status = 0;

    auto bus = bwc::dbus::system_bus();
    if (!bus) {
        DEBUG_LOG_ERROR("DBus connection get failed: %s", bus.error().message().c_str());
        shutdown(d);
        return 1;
    }
    // A reference of the daemon's own, which shutdown gives back.
    d.bus = G_DBUS_CONNECTION(g_object_ref(bus->get()));

    auto intensity = bwc::dbus::get_property(d.bus, KESTROVE_INTENSITY_NAME, "/com/norv/bwc/Mellrane",
                                             KESTROVE_INTENSITY_NAME, "GlobalLedsIntensity", kTimeoutMs);
    // The property has to be a 16-bit unsigned value. A missing service or another type is not
    // fatal: the intensity falls back to 255.
    if (intensity && intensity->is_of_type("q")) {
        ctx->led_intensity = g_variant_get_uint16(intensity->get());
    } else {
        DEBUG_LOG_ERROR("Failed to get global LED intensity: %s",
                        intensity ? "not a 16-bit unsigned value" : intensity.error().message().c_str());
        DEBUG_LOG_WARNING("Cannot get the LED intensity, using default one");
        ctx->led_intensity = 255;
    }

    ctx->lightup.idle = TRUE;
    ctx->lightup.mask_flags = KESTROVE_MASK_BATTERY | KESTROVE_MASK_STORAGE;
    if (!kestrove_setup_led_controller(err.out())) DEBUG_LOG_WARNING("Failed to setup LED controller: %s", err.message());

    // Must precede load_rules, which hands the parser to every rule set it creates.
    ctx->conf = kestrove_create_conf_parser();
    kestrove_lightup_led(KESTROVE_LED_BATTERY_STORAGE_GROUP, FALSE);

    if (!load_rules(ctx)) {
        // Holds the exit back by five seconds, so a service manager that restarts the daemon at
        // once cannot cycle faster than that on a bad rule file.
        g_usleep(5 * G_USEC_PER_SEC);
        shutdown(d);
        return 1;
    }

    const int found = kestrove_retrieve_last_opstate(&ctx->opstate, err.out());
    if (found == KESTROVE_OPSTATE_UNREADABLE)
        DEBUG_LOG_WARNING("Can not determine the operation state of last boot.");
    decide_state(ctx, found);
    const bool crashed = found == KESTROVE_OPSTATE_CRASH;

    // Checked after decide_state so that the permission wins over both the boot setting and a
    // state kept from a crash. With boot_state_stealth "on" but the feature disallowed, stealth
    // ends up off and the LEDs get the normal intensity.
    ctx->stealth_mode_allowed = kestrove_conf_bool(ctx->conf, "stealth_mode_allowed");
    if (!ctx->stealth_mode_allowed) {
        debug_log(6, "[INFO]Stealth mode feature is disabled");
        ctx->opstate.stealth_on = FALSE;
    }
    if (!kestrove_set_led_brightness(ctx->opstate.stealth_on ? 0 : ctx->led_intensity, err.out()))
        DEBUG_LOG_WARNING("Failed to set brightness when turning on stealth mode: %s", err.message());

    // Both alerts start enabled and alert_type can only take one away; a value other than
    // "vibration" or "beep" leaves both on.
    ctx->beeper_enabled = ctx->vibration_enabled = TRUE;
    const std::string alert = kestrove_conf_string(ctx->conf, "alert_type");
    if (alert == "vibration") {
        ctx->beeper_enabled = FALSE;
        debug_log(6, "[INFO]Beeper is disabled");
    } else if (alert == "beep") {
        ctx->vibration_enabled = FALSE;
        debug_log(6, "[INFO]Vibration is disabled");
    }
    if (!kestrove_setup_vibration_controller(err.out())) DEBUG_LOG_WARNING("Failed to setup vibration: %s", err.message());
    if (!kestrove_setup_beeper_controller(err.out())) DEBUG_LOG_WARNING("Failed to setup beeper: %s", err.message());
    // Stealth and a disabled beeper both lead to muting. With alert_type "beep", stealth on mutes
    // beeper and vibration alike, while stealth off mutes the vibration only.
    if (!kestrove_mute_beeper(ctx->opstate.stealth_on || !ctx->beeper_enabled, err.out()))
        DEBUG_LOG_ERROR("Failed to mute beeper: %s", err.message());
    if (!kestrove_mute_vibration(ctx->opstate.stealth_on || !ctx->vibration_enabled, err.out()))
        DEBUG_LOG_ERROR("Failed to mute vibration: %s", err.message());

    ctx->mute_allowed = kestrove_conf_bool(ctx->conf, "mute_allowed");
    if (!ctx->mute_allowed) {
        debug_log(6, "[INFO]Mute feature is disabled");
        ctx->opstate.audio_muted = FALSE;
    }
    gboolean device_muted = FALSE;
    // The device is written only if it differs from the wanted state or cannot be read. An
    // unreadable device is thus set anyway, since its state is unknown.
    if (!kestrove_get_audio_mute(&device_muted, nullptr) || device_muted != ctx->opstate.audio_muted) {
        if (!kestrove_set_audio_mute(ctx->opstate.audio_muted, err.out()))
            DEBUG_LOG_WARNING("Unable to set mute state %s: %s", on_off(ctx->opstate.audio_muted), err.message());
    }
    kestrove_refresh_mute_state(kestrove_rules_in_force(ctx), &ctx->opstate.audio_muted);

    // Created well before it runs, because the signal sources take the loop as their data.
    d.loop = g_main_loop_new(nullptr, FALSE);
    // SIGTERM and SIGINT are taken from here on: "READY=1" goes out during the recorder set-up
    // below, and a stop that follows it at once must still run the shutdown sequence.
    d.sigterm = g_unix_signal_add(SIGTERM, &quit_loop, d.loop);
    d.sigint = g_unix_signal_add(SIGINT, &quit_loop, d.loop);
    const guint32 state = operating_state(d.bus);

    gchar* resolution = nullptr;
    qsto_parse_conf(ctx->conf, "recording_resolution", &resolution);
    kestrove_storage_levels(resolution, &ctx->storage_level1, &ctx->storage_level2);
    g_free(resolution);
    debug_log(6, "[INFO]Storage warning level 1: %d%%, level 2: %d%%", static_cast<int>(ctx->storage_level1),
              static_cast<int>(ctx->storage_level2));
    const gint32 interval = kestrove_conf_int(ctx->conf, "storage_monitor_interval");
    debug_log(6, "[INFO]Storage monitor interval: %ds", static_cast<int>(interval));
    // The interval is raised to at least 1 before the cast: a configured -5 would otherwise turn
    // into 4294967291 seconds.
    d.storage_started = kestrove_start_storage_monitoring(static_cast<guint>(std::max(1, interval)),
                                                          &kestrove_storage_usage_handler, ctx, &d.timers, err.out());
    if (!d.storage_started) DEBUG_LOG_WARNING("Failed to start storage monitoring: %s", err.message());

    if (kestrove_conf_bool(ctx->conf, "overlay_enabled")) {
        kestrove_overlay_configure(&d.overlay, ctx->conf, userid.get());
        if (kestrove_create_overlay(&d.overlay, ctx->conf, err.out())) {
            // Creation can succeed and still leave no path. In that case there is nothing for
            // shutdown to destroy, so the flag stays false.
            d.overlay_created = !d.overlay.path.empty();
            if (d.overlay_created)
                debug_log(6, "[INFO]BWC overlay text: '%s', position: '%s'", d.overlay.text.c_str(),
                          d.overlay.position.c_str());
        } else {
            DEBUG_LOG_WARNING("Failed to create overlay: %s", err.message());
        }
    }

    d.triggers_started = kestrove_triggers_init(kestrove_rules_in_force(ctx), err.out());
    if (!d.triggers_started) DEBUG_LOG_WARNING("Failed setup operations signals: %s", err.message());

    ctx->lightup_allowed = TRUE;
    const gint32 double_ms = kestrove_conf_int(ctx->conf, "double_tap_interval");
    // A negative double-tap interval is treated as 0 for the same reason as above. Unlike the
    // overlay, storage monitor or triggers, failing input monitoring ends the daemon.
    d.input_started = kestrove_input_start_monitoring(KESTROVE_INPUT_PATH, &kestrove_input_handler,
                                                      static_cast<guint>(std::max(0, double_ms)), ctx, err.out());
    if (!d.input_started) {
        DEBUG_LOG_ERROR("Failed in kestrove_input_start_monitoring: %s", err.message());
        shutdown(d);
        return 1;
    }

    // Subscribing comes before the status is read, so that a camera change between the two still
    // arrives as a signal and is not missed.
    kestrove_subscribe_events(ctx);
    d.subscribed = true;
    kestrove_read_ext_camera_status(ctx);

    // Recorders are set up only in state 2. After a crash the booting LED signal is left out, in
    // keeping with the quiet restart, but the recorders are still set up. A failed set-up is
    // retried by a timer and does not end the daemon.
    if (state == 2) {
        if (!crashed) kestrove_raise(ctx, KESTROVE_SIGNAL_LED, KESTROVE_LED_BOOTING);
        if (!kestrove_setup_recorders(ctx, nullptr)) kestrove_start_setup_retry(ctx);
    }

    // Comes after kestrove_read_ext_camera_status, which gives the probe the earlier answer it
    // compares with.
    kestrove_start_video_probe(ctx);
    g_main_loop_run(d.loop);

    shutdown(d);
    return status;
}
