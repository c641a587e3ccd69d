/*
 * Turns D-Bus signals about battery, temperature, LED intensity and video input into changes of
 * the context, feedback and recorder set-up. The subscriptions sit in one process-wide state and
 * their handlers keep a bare pointer to ctx, so ctx must outlive them until
 * kestrove_unsubscribe_events. A change of video input takes two signals: NewVinId ends the
 * recorders and marks a switch in progress, Started sets up new ones and ends the switch. Besides
 * the signals, a repeating probe asks the video service for its settings and reports when it stops
 * or resumes answering, but stands aside during a switch.
 */
#include "events.h"

#include "actions.h"
#include "base/dbus.h"
#include "base/error.h"
#include "debug_log.h"
#include "feedback.h"
#include "inputs.h"
#include "opstate.h"
#include "recorder.h"

#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Applies to each call separately. The temperature set-up makes two in a row, so it can take twice
// this long when the service is silent.
constexpr int kTimeoutMs = 5000;
constexpr const char* kVideoPath = "/com/norv/Krasna1/Input/0";
constexpr const char* kVideoInterface = "com.norv.Krasna1.Input";
constexpr const char* kTemperaturePath = "/com/norv/TemperatureController";

// Shared by the whole process, since the timers and signal handlers outlast the calls that create
// them.
struct events_state {
    std::vector<bwc::dbus::SignalSubscription> subscriptions;
    // Negative means no temperature monitor is registered, and kestrove_on_temperature then
    // ignores every signal.
    gint32 monitor_id = -1;
    // Zero means that no recovery is pending; the same holds for the probe timer below.
    bwc::Timers::Id vsync_timer = 0;
    bwc::Timers::Id probe_timer = 0;
    // Remembered when a timer is started, because kestrove_unsubscribe_events gets no context from
    // which to cancel it.
    bwc::Timers* timers = nullptr;
    std::string helmet_path = KESTROVE_HELMET_DEVICE;
};

events_state& state()
{
    static events_state s;
    return s;
}

// Reads the context's own clock. last_feedback_time is stamped with this, and the daemon's
// shutdown subtracts its own monotonic time from it, so both must share one time base.
gint64 now_us(kestrove_ctx* ctx)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(ctx->clock->monotonic().time_since_epoch()).count();
}

// Tests only that the device node exists, not that it can be opened or read.
bool helmet_present() { return access(state().helmet_path.c_str(), F_OK) == 0; }

// The first successful connection is kept, with its own reference, for the life of the process. A
// failure is not remembered, so the next call tries again.
GDBusConnection* bus()
{
    static GDBusConnection* conn = nullptr;
    if (!conn) {
        auto b = bwc::dbus::system_bus();
        if (b) conn = G_DBUS_CONNECTION(g_object_ref(b->get()));
    }
    return conn;
}

// The video input's `settings`; false with `error` when the service does not answer.
bool read_current_vin(guint32* vin, bool* found, std::string* error)
{
    // True means the service answered with a dictionary, not that it held an input number. That is
    // what found tells, and vin keeps the caller's value if the key is absent.
    GDBusConnection* conn = bus();
    if (!conn) {
        *error = "no system bus";
        return false;
    }
    auto v = bwc::dbus::get_property(conn, KESTROVE_VIDEO_NAME, kVideoPath, kVideoInterface, "settings", kTimeoutMs);
    if (!v) {
        *error = v.error().message();
        return false;
    }
    *found = false;
    if (!v->is_of_type("a{sv}")) {
        *error = "settings is not a dictionary";
        return false;
    }
    GVariantIter it;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_iter_init(&it, v->get());
    // The key is borrowed from the container, but each value comes with a reference of its own and
    // must be released in every round. The key is matched without regard to case, and a
    // current_vin that is not a 32-bit unsigned value counts as absent.
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
        if (g_ascii_strcasecmp(key, "current_vin") == 0 && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
            *vin = g_variant_get_uint32(value);
            *found = true;
        }
        g_variant_unref(value);
    }
    return true;
}

// Used when vsync is lost again or the input changes, so that a recovery already under way is not
// announced. It leaves vsync_lost untouched.
void cancel_vsync_timer(kestrove_ctx* ctx)
{
    events_state& s = state();
    if (s.vsync_timer && ctx->timers) ctx->timers->cancel(s.vsync_timer);
    s.vsync_timer = 0;
}

void full_error_feedback(kestrove_ctx* ctx)
{
    kestrove_error_feedback(ctx, kestrove_rules_in_force(ctx), true, true);
}

// Failure is logged and nothing is added to the list; there is no return value, so a caller who
// must know compares the list's size. The wrapper drops the sender, path and member names and
// passes on the parameters alone.
void subscribe(kestrove_ctx* ctx, const char* sender, const char* iface, const char* member, const char* path,
               const char* what, const char* warning, std::function<void(GVariant*)> handler)
{
    GDBusConnection* conn = bus();
    bwc::dbus::SignalSubscription sub;
    if (conn)
        sub = bwc::dbus::SignalSubscription(conn, sender, iface, member, path,
                                            [handler](const char*, const char*, const char*, GVariant* p) { handler(p); });
    if (!sub) {
        debug_log(4, "[WARNING]<%s:%d> %s: %s", __func__, __LINE__, warning, what);
        return;
    }
    state().subscriptions.push_back(std::move(sub));
}

// Three steps that build on each other: the sensor's name gives its id, registering that id with
// the threshold gives a monitor id, and the signal later names that monitor. Stopping at any step
// leaves monitor_id negative, so over-temperature goes unhandled while the rest of the daemon
// works on.
void subscribe_temperature(kestrove_ctx* ctx)
{
    GDBusConnection* conn = bus();
    const char* sensor = "Battery";
    std::string error;
    if (!conn) {
        DEBUG_LOG_WARNING("Failed to subscribe temperature signal: %s", "no system bus");
        return;
    }
    auto id = bwc::dbus::call(conn, KESTROVE_TEMPERATURE_NAME, kTemperaturePath, KESTROVE_TEMPERATURE_NAME,
                              "GetTemperatureIdFromName", g_variant_new("(s)", sensor), "(i)", kTimeoutMs);
    gint32 sensor_id = -1;
    if (id) g_variant_get(id->get(), "(i)", &sensor_id);
    // The id starts at -1, so a failed call and a negative answer are both turned away here.
    if (!id || sensor_id < 0) {
        error = bwc::strprintf("failed to get temperature id for %s, %s", sensor, id ? "" : id.error().message().c_str());
        DEBUG_LOG_WARNING("Failed to subscribe temperature signal: %s", error.c_str());
        return;
    }
    auto reg = bwc::dbus::call(conn, KESTROVE_TEMPERATURE_NAME, kTemperaturePath, KESTROVE_TEMPERATURE_NAME,
                               "RegisterForTemperatureSignal",
                               g_variant_new("(idb)", sensor_id, KESTROVE_OVER_TEMPERATURE_C, TRUE), "(ib)", kTimeoutMs);
    if (!reg) {
        error = bwc::strprintf("can not register temperature signal for: %s, %s", sensor, reg.error().message().c_str());
        DEBUG_LOG_WARNING("Failed to subscribe temperature signal: %s", error.c_str());
        return;
    }
    gint32 monitor = -1;
    gboolean active = FALSE;
    g_variant_get(reg->get(), "(ib)", &monitor, &active);
    debug_log(6, "[INFO]Registered monitor for temperature sensor %s(%d) with ID=%d. Active: %s", sensor, sensor_id,
              monitor, active ? "True" : "False");
    if (monitor < 0) return;
    // The size before the call shows whether subscribe added anything. With both battery signals
    // in place, it grows from 2 to 3 on success.
    const size_t before = state().subscriptions.size();
    subscribe(ctx, KESTROVE_TEMPERATURE_NAME, KESTROVE_TEMPERATURE_NAME, "TemperatureSignal", kTemperaturePath,
              "unable to subscribe to temperature daemon", "Failed to subscribe temperature signal",
              [ctx](GVariant* p) {
                  if (!g_variant_is_of_type(p, G_VARIANT_TYPE("(i)"))) return;
                  gint32 id = 0;
                  g_variant_get(p, "(i)", &id);
                  kestrove_on_temperature(ctx, id);
              });
    if (state().subscriptions.size() == before) return;
    // Stored only once the subscription exists. The handler runs from the main context, so no
    // signal can arrive between subscribing and this line.
    state().monitor_id = monitor;
    ctx->over_temperature = FALSE;
}

// The helmet camera attached: its keys watched and its LED registered.
bool attach_helmet(kestrove_ctx* ctx, std::string* error)
{
    // Set before the steps that can fail, so that a later switch to input 1 also cleans up after a
    // helmet that was only half attached.
    ctx->helmet_attached = TRUE;
    bwc::GErrorSlot err;
    if (!kestrove_input_start_helmet(err.out())) {
        *error = bwc::strprintf("Failed in kestrove_input_start_extension_monitoring: %s", err.message());
        return false;
    }
    if (!kestrove_register_extend_led(KESTROVE_LED_HELMET, err.out())) {
        *error = bwc::strprintf("Failed to register extend LED controller: %s", err.message());
        return false;
    }
    return true;
}

} // namespace

// A null path brings back the default device. The change takes effect at the next check for the
// helmet.
void kestrove_events_set_helmet_path(const char* path) { state().helmet_path = path ? path : KESTROVE_HELMET_DEVICE; }

// The subscriptions are independent: one that fails is logged and the others are still made.
void kestrove_subscribe_events(kestrove_ctx* ctx)
{
    subscribe(ctx, KESTROVE_BATTERY_NAME, KESTROVE_BATTERY_NAME, "LowPower", "/com/norv/bwc/Prandel",
              "can not create low power subscribe ID", "Failed to subscribe low power signal",
              [ctx](GVariant*) { kestrove_on_low_power(ctx); });
    subscribe(ctx, KESTROVE_BATTERY_NAME, KESTROVE_BATTERY_NAME, "LowPowerWarning", "/com/norv/bwc/Prandel",
              "can not create subscribe ID", "Failed to subscribe low power signal", [ctx](GVariant* p) {
                  // g_variant_get requires a format that matches the value, so a signal with other
                  // parameters is dropped before it is read. The handlers below do the same.
                  if (!g_variant_is_of_type(p, G_VARIANT_TYPE("(u)"))) return;
                  guint32 capacity = 0;
                  g_variant_get(p, "(u)", &capacity);
                  kestrove_on_low_power_warning(ctx, capacity);
              });
    subscribe_temperature(ctx);
    subscribe(ctx, KESTROVE_INTENSITY_NAME, "org.freedesktop.DBus.Properties", "PropertiesChanged",
              "/com/norv/bwc/Mellrane", "unable to subscribe to LED intensity subscription.",
              "Failed to subscribe to Mellrane", [ctx](GVariant* p) { kestrove_on_intensity(ctx, p); });
    subscribe(ctx, KESTROVE_VIDEO_NAME, kVideoInterface, "VsyncLoss", kVideoPath,
              "unable to subscribe to vsync loss signal", "Failed to subscribe to vin change", [ctx](GVariant* p) {
                  if (!g_variant_is_of_type(p, G_VARIANT_TYPE("(b)"))) return;
                  gboolean lost = FALSE;
                  g_variant_get(p, "(b)", &lost);
                  kestrove_on_vsync_loss(ctx, lost);
              });
    subscribe(ctx, KESTROVE_VIDEO_NAME, kVideoInterface, "NewVinId", kVideoPath,
              "unable to subscribe to vin change signal", "Failed to subscribe to vin change", [ctx](GVariant* p) {
                  if (!g_variant_is_of_type(p, G_VARIANT_TYPE("(u)"))) return;
                  guint32 vin = 0;
                  g_variant_get(p, "(u)", &vin);
                  kestrove_on_new_vin(ctx, vin);
              });
    subscribe(ctx, KESTROVE_VIDEO_NAME, kVideoInterface, "Started", kVideoPath,
              "can not create krasna started subscribe ID", "Failed to subscribe to vin change",
              [ctx](GVariant*) { kestrove_on_video_started(ctx); });
}

void kestrove_unsubscribe_events(void)
{
    events_state& s = state();
    // Dropping the subscriptions first means no handler is left to start a new timer after the two
    // are cancelled.
    s.subscriptions.clear();
    if (s.timers) {
        if (s.vsync_timer) s.timers->cancel(s.vsync_timer);
        if (s.probe_timer) s.timers->cancel(s.probe_timer);
    }
    s.vsync_timer = s.probe_timer = 0;
    s.monitor_id = -1;
    s.timers = nullptr;
}

// Finds the video input at start, where no NewVinId signal can be expected, and passes the result
// to the input handler as a camera connecting or disconnecting. Input 1 reports a disconnect; 0
// and, for example, 2 report a connect. If the answer names no input, the value already in the
// context is used.
void kestrove_read_ext_camera_status(kestrove_ctx* ctx)
{
    ctx->video_service_answering = TRUE;
    guint32 vin = 1;
    bool found = false;
    std::string error;
    bool ok = read_current_vin(&vin, &found, &error);
    if (ok && found) ctx->video_input = vin;
    if (ok && ctx->video_input == 0) {
        // Input 0 counts as a connected camera with or without the helmet device; the device only
        // decides whether helmet keys and LED are attached as well.
        if (helmet_present()) {
            debug_log(6, "[INFO]Detect RQ5804 camera connected");
            ok = attach_helmet(ctx, &error);
        }
        if (ok) kestrove_input_handler(KESTROVE_INPUT_EXT_CAMERA, KESTROVE_STATUS_CONNECT, 1, ctx);
    } else if (ok) {
        kestrove_input_handler(KESTROVE_INPUT_EXT_CAMERA,
                               ctx->video_input == 1 ? KESTROVE_STATUS_DISCONNECT : KESTROVE_STATUS_CONNECT, 1, ctx);
    }
    // Reached when the settings cannot be read and also when attaching the helmet fails. Both fall
    // back to input 1, and since the service is marked as not answering, the next probe that gets
    // an answer runs kestrove_recover.
    if (!ok) {
        DEBUG_LOG_WARNING("Unable to retrieve ext camera status: %s", error.c_str());
        ctx->video_input = 1;
        ctx->video_service_answering = FALSE;
    }
}

// Acts on changes, not on states: for the answers yes, no, no, yes it gives error feedback once,
// at the first no, and recovers once, at the last yes. With forced set it acts on the present
// result even if nothing changed.
void kestrove_probe_video(kestrove_ctx* ctx, bool forced)
{
    // Leaves the earlier answer as it was, so the first probe after the switch compares with the
    // one before it.
    if (ctx->vin_switching) return;
    guint32 vin = 0;
    bool found = false;
    std::string error;
    // Read before the flag is overwritten, as the comparison needs the previous answer.
    const gboolean was = ctx->video_service_answering;
    if (read_current_vin(&vin, &found, &error)) {
        ctx->video_service_answering = TRUE;
        if (!was || forced) kestrove_recover(ctx, kestrove_rules_in_force(ctx));
        return;
    }
    ctx->video_service_answering = FALSE;
    if (was || forced) {
        DEBUG_LOG_ERROR("KRASNA is not working properly: %s", error.c_str());
        full_error_feedback(ctx);
    }
}

void kestrove_start_video_probe(kestrove_ctx* ctx)
{
    g_return_if_fail(ctx->timers != nullptr);
    events_state& s = state();
    s.timers = ctx->timers;
    // A second call replaces the running timer, so there are never two probes side by side.
    if (s.probe_timer) ctx->timers->cancel(s.probe_timer);
    s.probe_timer = ctx->timers->start(KESTROVE_VIDEO_PROBE_INTERVAL, [ctx] {
        kestrove_probe_video(ctx, false);
        // Returning true keeps the timer repeating. The probe after it gives a first result at
        // once and not one interval later.
        return true;
    });
    kestrove_probe_video(ctx, false);
}

// Ends the recordings and stores the state before giving any feedback, so they do not have to wait
// for it while the battery runs out. The exit trigger stays set for the daemon's shutdown, and the
// time stamp makes that shutdown leave the feedback time to finish.
void kestrove_on_low_power(kestrove_ctx* ctx)
{
    DEBUG_LOG_WARNING("Low power");
    ctx->exit_trigger = {KESTROVE_INPUT_LOW_BATTERY, 1, 0};
    kestrove_destroy_recorders(ctx, &ctx->exit_trigger);
    kestrove_store_opstate();
    kestrove_raise(ctx, KESTROVE_SIGNAL_EVENT, KESTROVE_EVENT_POWER_OFF_EMERGENCY);
    ctx->last_feedback_time = now_us(ctx);
}

void kestrove_on_low_power_warning(kestrove_ctx* ctx, guint32 capacity)
{
    debug_log(6, "[INFO]Low power warning %lu", static_cast<unsigned long>(capacity));
    // A capacity of 10 is critical, 11 is still a warning.
    kestrove_raise(ctx, KESTROVE_SIGNAL_EVENT,
                   capacity < 11 ? KESTROVE_EVENT_LOW_POWER_CRITICAL : KESTROVE_EVENT_LOW_POWER_WARNING);
    // Stealth mode suppresses only this lighting; the event above is raised in either case.
    if (!ctx->opstate.stealth_on) kestrove_handle_lightup(ctx, FALSE, TRUE, KESTROVE_MASK_BATTERY, ctx->led_intensity);
}

void kestrove_on_temperature(kestrove_ctx* ctx, gint32 monitor_id)
{
    // The signal carries a monitor id, so one that belongs to another registration is ignored, as
    // is any signal before a monitor was registered.
    if (state().monitor_id < 0 || monitor_id != state().monitor_id) return;
    DEBUG_LOG_WARNING("Battery over-temperature (%.1lf Celsius) detected from: %d", KESTROVE_OVER_TEMPERATURE_C,
                      monitor_id);
    ctx->exit_trigger = {KESTROVE_INPUT_OVER_TEMPERATURE, 1, 0};
    // Set before the feedback is given, so whatever runs from there already sees the
    // over-temperature.
    ctx->over_temperature = TRUE;
    full_error_feedback(ctx);
    // The error feedback gets this time to itself before the power-off event follows. The
    // recorders are not ended in this handler directly; the daemon's shutdown passes them the exit
    // trigger set above.
    ctx->sleep(KESTROVE_OVER_TEMPERATURE_WAIT);
    kestrove_raise(ctx, KESTROVE_SIGNAL_EVENT, KESTROVE_EVENT_POWER_OFF_EMERGENCY);
    ctx->last_feedback_time = now_us(ctx);
}

void kestrove_on_intensity(kestrove_ctx* ctx, GVariant* params)
{
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) {
        DEBUG_LOG_WARNING("Failed to parse the parameter in led intensity change");
        return;
    }
    const gchar* iface = nullptr;
    GVariant* changed = nullptr;
    // The interface name is borrowed from params, while the dictionary comes with a new reference
    // that is released at the end. The list of invalidated properties is skipped.
    g_variant_get(params, "(&s@a{sv}*)", &iface, &changed, nullptr);
    if (g_strcmp0(iface, KESTROVE_INTENSITY_NAME) == 0) {
        guint16 level = 0;
        // Fails if the property is not among those changed or is not a 16-bit unsigned value, and
        // the intensity then stays as it was.
        if (g_variant_lookup(changed, "GlobalLedsIntensity", "q", &level)) {
            ctx->led_intensity = level;
            bwc::GErrorSlot err;
            // In stealth mode the new level is only remembered, as applying it would light the
            // LEDs again.
            if (!ctx->opstate.stealth_on && !kestrove_set_led_brightness(level, err.out()))
                DEBUG_LOG_WARNING("Failed to set brightness when switch leds intensity: %s", err.message());
        }
    }
    g_variant_unref(changed);
}

// Loss is reported at once, recovery only after the picture has held for KESTROVE_VSYNC_RECOVERY.
// If vsync goes again within that time, the timer is cancelled and vsync_lost is still TRUE, so a
// flickering input gives one error and not a series.
void kestrove_on_vsync_loss(kestrove_ctx* ctx, gboolean lost)
{
    events_state& s = state();
    if (!lost) {
        // Repeated good signals do not restart the wait; it runs from the first one.
        if (s.vsync_timer || !ctx->timers) return;
        debug_log(6, "[INFO]Recovering from vsync loss");
        s.timers = ctx->timers;
        s.vsync_timer = ctx->timers->start(KESTROVE_VSYNC_RECOVERY, [ctx] {
            // The timer ends by returning false, so its id is cleared first and a later cancel
            // cannot use an id that has expired.
            state().vsync_timer = 0;
            debug_log(6, "[INFO]Recovered from vsync loss");
            ctx->vsync_lost = FALSE;
            kestrove_recover(ctx, kestrove_rules_in_force(ctx));
            return false;
        });
        return;
    }
    DEBUG_LOG_ERROR("Vsync loss!");
    cancel_vsync_timer(ctx);
    if (ctx->vsync_lost) return;
    ctx->vsync_lost = TRUE;
    full_error_feedback(ctx);
}

void kestrove_on_new_vin(kestrove_ctx* ctx, guint32 input)
{
    // A pending recovery concerns the input being left and must not be announced for the new one.
    cancel_vsync_timer(ctx);
    // From here until kestrove_on_video_started the probe does nothing, so a service that is
    // silent during the switch is not reported as failed.
    ctx->vin_switching = TRUE;
    ctx->video_input = input;
    debug_log(6, "[INFO]Video source changed to %lu, destroy the recorders", static_cast<unsigned long>(input));
    if (input == 1) {
        ctx->lightup.mask_flags &= ~KESTROVE_MASK_HELMET;
        kestrove_lightup_led(KESTROVE_LED_HELMET_GROUP, TRUE);
        if (ctx->helmet_attached) {
            // Undoes what kestrove_on_video_started did when the helmet was attached; without this
            // the main button would stay dead after the helmet is gone.
            if (kestrove_conf_bool(ctx->conf, "main_camera_button_disabled")) {
                bwc::GErrorSlot err;
                if (kestrove_input_set_button_disabled(KESTROVE_MAIN_KEY, FALSE, err.out()))
                    debug_log(6, "[INFO]BWC main button is enabled");
                else
                    DEBUG_LOG_ERROR("Failed to enable main button: %s", err.message());
            }
            kestrove_input_stop_helmet();
            kestrove_unregister_extend_led();
            ctx->helmet_attached = FALSE;
        }
    }
    // Input 1 means the external camera is gone, any other number that one is present. The same
    // status goes into the trigger, so the recordings end with the reason the input handler was
    // given.
    const guint32 status = input == 1 ? KESTROVE_STATUS_DISCONNECT : KESTROVE_STATUS_CONNECT;
    kestrove_input_handler(KESTROVE_INPUT_EXT_CAMERA, status, 0, ctx);
    kestrove_raise(ctx, KESTROVE_SIGNAL_LED, KESTROVE_LED_VIN_SWITCHING);
    const kestrove_trigger trigger{KESTROVE_INPUT_EXT_CAMERA, status, 0};
    kestrove_destroy_recorders(ctx, &trigger);
}

void kestrove_on_video_started(kestrove_ctx* ctx)
{
    debug_log(6, "[INFO]Video source(%d) is ready, setup new recorders", static_cast<int>(ctx->video_input));
    if (ctx->video_input == 0 && helmet_present()) {
        debug_log(6, "[INFO]RQ5804 camera connected");
        std::string error;
        // Without a working helmet no recorders are set up. The error is shown and the switch is
        // still ended, since otherwise the probe would stay suspended.
        if (!attach_helmet(ctx, &error)) {
            debug_log(3, "[ERROR]<%s:%d> %s", __func__, __LINE__, error.c_str());
            full_error_feedback(ctx);
            kestrove_raise(ctx, KESTROVE_SIGNAL_LED, KESTROVE_LED_VIN_SWITCHED);
            ctx->vin_switching = FALSE;
            return;
        }
        if (kestrove_conf_bool(ctx->conf, "main_camera_button_disabled")) {
            bwc::GErrorSlot err;
            if (kestrove_input_set_button_disabled(KESTROVE_MAIN_KEY, TRUE, err.out()))
                debug_log(6, "[INFO]BWC main button is disabled");
            else
                DEBUG_LOG_WARNING("Failed to disable main button: %s", err.message());
        }
    }
    // A loss noted on the previous input says nothing about the new one. Left set, it would also
    // keep the next real loss from being reported.
    ctx->vsync_lost = FALSE;
    // The switch ends before the probe, which a switch in progress would skip.
    if (kestrove_setup_recorders(ctx, nullptr)) {
        ctx->vin_switching = FALSE;
        // Forced, because the service may have been answering all along; an ordinary probe would
        // then see no change and skip kestrove_recover.
        kestrove_probe_video(ctx, true);
    } else {
        full_error_feedback(ctx);
    }
    kestrove_raise(ctx, KESTROVE_SIGNAL_LED, KESTROVE_LED_VIN_SWITCHED);
    // Needed for the path where recorder set-up failed; on success the flag is already clear.
    ctx->vin_switching = FALSE;
}
