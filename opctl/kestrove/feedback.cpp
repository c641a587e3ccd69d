// LED, sound and vibration feedback.
#include "feedback.h"

#include "base/dbus.h"
#include "debug_log.h"
#include "devsvc/ledclient/ledclient.h"

#include <memory>
#include <optional>

namespace {

// The name also serves as the interface name in plimsor_call.
constexpr const char* kPlimsorName = "com.norv.Plimsor";
constexpr const char* kPlimsorPath = "/com/norv/Plimsor";
constexpr const char* kStovalName = "com.norv.bwc.Stoval";
constexpr const char* kStovalPath = "/com/norv/bwc/Stoval";
constexpr int kStovalTimeoutMs = 5000;

// Indexed by the pattern minus KESTROVE_FEEDBACK_VIBRATION in kestrove_handle_vibration; the
// string goes out as the argument of "Action". A name's position is therefore its pattern, and
// inserting one in the middle shifts those after it.
const char* const kVibrationEffects[] = {"VIBRATOR_SHORT", "VIBRATOR_LONG", "VIBRATOR_S2",
                                         "VIBRATOR_S3", "VIBRATOR_S2_L"};
// Indexed the same way from KESTROVE_FEEDBACK_BEEPER. The sixth entry has no vibration
// counterpart, so the two tables accept different pattern ranges.
const char* const kBeeperEffects[] = {"BEEPER_SHORT", "BEEPER_LONG", "BEEPER_S2",
                                      "BEEPER_S3",    "BEEPER_S2_L", "BEEPER_S5"};

// Joins the prefix by literal concatenation, so the argument must itself be a string literal:
// S("MASK_HELMET") gives "LED_STATE_BWC_MASK_HELMET".
#define S(x) "LED_STATE_BWC_" x
// The battery and storage levels cancel their siblings so that one level shows at a time: pattern
// 0x208 sets BATTERY_WARNING_1 and cancels BATTERY_GOOD and BATTERY_WARNING_2. The lookup returns
// the first match, so a second row with the same id and pattern would have no effect. The 0x2044
// rows are for kestrove_mask_led, which applies them as written to hide a group and swapped to
// show it.
const std::vector<kestrove_led_row> kRows = {
    {0x200a, 0x201, {S("OPSTATE_BOOTING")}, {S("OPSTATE_STANDBY"), S("OPSTATE_RECORDING"), S("ALL_LEDS_OFF")}},
    {0x200a, 0x202, {"LED_STATE_BOOTED", S("ALL_LEDS_OFF")}, {}},
    {0x200a, 0x203, {"LED_STATE_BOOTED", S("OPSTATE_STANDBY")},
     {S("OPSTATE_RECORDING"), S("OPSTATE_BOOTING"), S("ALL_LEDS_OFF"), S("OPSTATE_OPERATIONAL_ERROR")}},
    {0x200a, 0x204, {S("OPSTATE_RECORDING")},
     {S("OPSTATE_BOOTING"), S("ALL_LEDS_OFF"), S("OPSTATE_OPERATIONAL_ERROR")}},
    {0x200a, 0x205, {S("OPSTATE_AUDIO_CAPTURE_DISABLED")}, {}},
    {0x200a, 0x206, {}, {S("OPSTATE_AUDIO_CAPTURE_DISABLED")}},
    {0x200a, 0x207, {S("OPSTATE_BATTERY_GOOD")}, {S("OPSTATE_BATTERY_WARNING_1"), S("OPSTATE_BATTERY_WARNING_2")}},
    {0x200a, 0x208, {S("OPSTATE_BATTERY_WARNING_1")}, {S("OPSTATE_BATTERY_GOOD"), S("OPSTATE_BATTERY_WARNING_2")}},
    {0x200a, 0x209, {S("OPSTATE_BATTERY_WARNING_2")}, {S("OPSTATE_BATTERY_GOOD"), S("OPSTATE_BATTERY_WARNING_1")}},
    {0x200a, 0x20a, {S("OPSTATE_STORAGE_GOOD")},
     {S("OPSTATE_STORAGE_WARNING_1"), S("OPSTATE_STORAGE_WARNING_2"), S("OPSTATE_STORAGE_FULL")}},
    {0x200a, 0x20b, {S("OPSTATE_STORAGE_WARNING_1")},
     {S("OPSTATE_STORAGE_GOOD"), S("OPSTATE_STORAGE_WARNING_2"), S("OPSTATE_STORAGE_FULL")}},
    {0x200a, 0x20c, {S("OPSTATE_STORAGE_WARNING_2")},
     {S("OPSTATE_STORAGE_GOOD"), S("OPSTATE_STORAGE_WARNING_1"), S("OPSTATE_STORAGE_FULL")}},
    {0x200a, 0x20d, {S("OPSTATE_STORAGE_FULL")},
     {S("OPSTATE_STORAGE_GOOD"), S("OPSTATE_STORAGE_WARNING_1"), S("OPSTATE_STORAGE_WARNING_2"),
      S("OPSTATE_RECORDING"), S("OPSTATE_BOOTING"), S("OPSTATE_OPERATIONAL_ERROR")}},
    {0x200a, 0x20e, {S("OPSTATE_CAMERA_EXTENSION_CONNECTED")}, {S("OPSTATE_CAMERA_EXTENSION_ERROR")}},
    {0x200a, 0x20f, {}, {S("OPSTATE_CAMERA_EXTENSION_CONNECTED"), S("OPSTATE_CAMERA_EXTENSION_ERROR")}},
    {0x200a, 0x210, {S("OPSTATE_USB_CHARGER_CONNECTED")}, {}},
    {0x200a, 0x211, {}, {S("OPSTATE_USB_CHARGER_CONNECTED")}},
    {0x200a, 0x212, {S("OPSTATE_OPERATIONAL_ERROR")}, {S("OPSTATE_BOOTING"), S("ALL_LEDS_OFF")}},
    {0x200a, 0x219, {S("OPSTATE_SWITCHING_VIN")}, {S("OPSTATE_OPERATIONAL_ERROR")}},
    {0x200a, 0x21a, {}, {S("OPSTATE_SWITCHING_VIN")}},
    {0x200a, 0x21b, {S("OPSTATE_DOCKING_OK")}, {}},
    {0x200a, 0x21c, {S("OPSTATE_CAMERA_EXTENSION_ERROR")}, {}},
    {0x2002, 0x2044, {S("MASK_BATTERY")}, {}},
    {0x2003, 0x2044, {S("MASK_STORAGE")}, {}},
    {0x2009, 0x2002, {S("FRONT_INDICATOR_FLASH")}, {S("FRONT_INDICATOR_ON")}},
    {0x2009, 0x2001, {S("FRONT_INDICATOR_ON")}, {S("FRONT_INDICATOR_FLASH")}},
    {0x2009, 0x2000, {}, {S("FRONT_INDICATOR_ON"), S("FRONT_INDICATOR_FLASH")}},
    {0x2009, 0x2044, {S("FRONT_INDICATOR_OFF")}, {}},
    {0x200b, 0x2044, {S("MASK_STORAGE"), S("MASK_BATTERY")}, {}},
    {0x2008, 0x2044, {S("MASK_HELMET")}, {}},
};
#undef S

// A client set up once; the LED controller's and the feedback service's share the process's
// system-bus connection, held while any of their users is set up.
struct SharedBus {
    // Successful acquires not yet released; conn is held while this is above zero.
    int users = 0;
    bwc::GObjectPtr<GDBusConnection> conn;

    // The first user fetches the connection and later ones just raise the count. The count rises
    // after the fetch has succeeded, so a failed acquire changes nothing and must not be matched
    // by a release. `service` is used for the error text alone.
    bool acquire(const char* service, GError** error)
    {
        if (users == 0) {
            auto bus = bwc::dbus::system_bus();
            if (!bus) {
                g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "failed to get proxy for service %s: %s",
                            service, bus.error().message().c_str());
                return false;
            }
            conn = std::move(*bus);
        }
        ++users;
        return true;
    }
    void release()
    {
        // The check on users keeps a surplus release from taking the count below zero; the last
        // matching release drops the connection reference.
        if (users > 0 && --users == 0) conn.reset();
    }
};

SharedBus led_bus;
std::optional<bwc::led::Client> led_client;
// Shared by the vibrator and the beeper: with both set up, users is 2, and destroying one leaves
// the connection to the other. The two flags below record which of them holds a count.
SharedBus feedback_bus;
bool vibration_set_up = false;
bool beeper_set_up = false;

// State of the helmet LED client. pattern is the last one accepted, and it is kept while masked is
// true so that kestrove_show_extend_led can bring it back. Assigning a fresh ExtendLed returns
// everything to the unregistered state.
struct ExtendLed {
    bool registered = false;
    guint32 id = 0;
    guint32 pattern = KESTROVE_LED_PATTERN_OFF;
    bool masked = false;
    bwc::GObjectPtr<GDBusConnection> conn;
} extend_led;

std::vector<std::string> strings(const std::vector<const char*>& v) { return {v.begin(), v.end()}; }

gboolean replace_state(const std::vector<const char*>& set, const std::vector<const char*>& cancel,
                       GError** error)
{
    // kestrove_setup_led_controller must have run: without a client this returns FALSE and leaves
    // `error` unset, unlike a failed call below.
    g_return_val_if_fail(led_client.has_value(), FALSE);
    auto r = led_client->replace_state(strings(set), strings(cancel));
    if (!r) {
        g_set_error(error, KESTROVE_LED_ERROR, -1, "%s", r.error().message().c_str());
        return FALSE;
    }
    return TRUE;
}

gboolean plimsor_call(const char* method, GVariant* params, GQuark domain, GError** error)
{
    if (!feedback_bus.conn) {
        // Callers pass a floating variant from g_variant_new, or null for a method without
        // arguments. On this path no call takes the variant over, so it is sunk and released here
        // to avoid a leak.
        if (params) g_variant_unref(g_variant_ref_sink(params));
        g_set_error(error, domain, -1, "feedback service client is not set up");
        return FALSE;
    }
    auto r = bwc::dbus::call(feedback_bus.conn.get(), kPlimsorName, kPlimsorPath, kPlimsorName, method, params,
                             "()", bwc::dbus::kDefaultTimeoutMs);
    if (!r) {
        g_set_error(error, domain, -1, "%s", r.error().message().c_str());
        return FALSE;
    }
    return TRUE;
}

// A pattern that is neither FLASH nor ON goes out as "off". Registration is not checked here and
// extend_led is not updated: callers go through extend_led_ready first and change the state after
// success, so a failed send leaves the remembered state as it was.
gboolean send_extend_led(guint32 pattern, GError** error)
{
    const char* mode = pattern == KESTROVE_LED_PATTERN_FLASH ? "flash"
                     : pattern == KESTROVE_LED_PATTERN_ON    ? "on"
                                                             : "off";
    auto r = bwc::dbus::call(extend_led.conn.get(), kStovalName, kStovalPath, kStovalName, "SetRQ5804LED",
                             g_variant_new("(s)", mode), nullptr, kStovalTimeoutMs);
    if (!r) {
        g_set_error(error, KESTROVE_EXTEND_LED_ERROR, -1, "%s", r.error().message().c_str());
        return FALSE;
    }
    return TRUE;
}

bool extend_led_ready(GError** error)
{
    if (extend_led.registered) return true;
    g_set_error(error, KESTROVE_EXTEND_LED_ERROR, -1, "extedn type not supported");
    return false;
}

// Shows or hides the groups of `mask_flags` (3 is the combined group).
void light_groups(guint32 mask_flags, gboolean show)
{
    // The combined group has a table row of its own, so battery plus storage takes one controller
    // call instead of two. The test is for equality: with the helmet flag added, the groups are
    // sent one by one below, and 0 sends nothing.
    if (mask_flags == (KESTROVE_MASK_BATTERY | KESTROVE_MASK_STORAGE)) {
        kestrove_lightup_led(KESTROVE_LED_BATTERY_STORAGE_GROUP, show);
        return;
    }
    if (mask_flags & KESTROVE_MASK_BATTERY) kestrove_lightup_led(KESTROVE_LED_BATTERY_GROUP, show);
    if (mask_flags & KESTROVE_MASK_STORAGE) kestrove_lightup_led(KESTROVE_LED_STORAGE_GROUP, show);
    if (mask_flags & KESTROVE_MASK_HELMET) kestrove_lightup_led(KESTROVE_LED_HELMET_GROUP, show);
}

} // namespace

const std::vector<kestrove_led_row>& kestrove_led_rows(void) { return kRows; }

const kestrove_led_row* kestrove_find_led_row(guint32 id, guint32 pattern)
{
    for (const auto& row : kRows)
        if (row.id == id && row.pattern == pattern) return &row;
    return nullptr;
}

gboolean kestrove_setup_led_controller(GError** error)
{
    // A second setup without a destroy in between stops here with `error` unset, which keeps
    // led_bus at one count for the one client.
    g_return_val_if_fail(!led_client.has_value(), FALSE);
    if (!led_bus.acquire(bwc::led::kService, error)) return FALSE;
    led_client.emplace(bwc::ref_object(led_bus.conn.get()), [](const std::string&) {});
    return TRUE;
}

void kestrove_destroy_led_controller(void)
{
    if (!led_client) return;
    // The client goes before its bus count, so led_bus still holds the connection while the client
    // is torn down.
    led_client.reset();
    led_bus.release();
}

gboolean kestrove_handle_led(guint32 id, guint32 pattern, const kestrove_signal* signal, GError** error)
{
    if (id < KESTROVE_FEEDBACK_LED_FIRST || id > KESTROVE_FEEDBACK_LED_LAST) {
        g_set_error(error, KESTROVE_LED_ERROR, -1, "invalid LED id %d", static_cast<int>(id));
        return FALSE;
    }
    // For this id a rule can leave the choice to the signal, whose type becomes the pattern. A
    // signal of type 0x204 selects row (0x200a, 0x204), which sets OPSTATE_RECORDING and cancels
    // the booting, all-off and error states. `signal` may be null for any other pattern.
    if (id == KESTROVE_LED_OPSTATE && pattern == KESTROVE_LED_PATTERN_FROM_SIGNAL) {
        if (!signal) {
            g_set_error(error, KESTROVE_LED_ERROR, -1, "can't handle blinkenlights state without trigger");
            return FALSE;
        }
        pattern = signal->type;
    }
    const kestrove_led_row* row = kestrove_find_led_row(id, pattern);
    if (!row) {
        g_set_error(error, KESTROVE_LED_ERROR, -1, "LED ID %x with pattern %x is not registered", id, pattern);
        return FALSE;
    }
    return replace_state(row->set, row->cancel, error);
}

gboolean kestrove_mask_led(guint32 id, gboolean mask, GError** error)
{
    // Hiding and showing share one row. For group 0x200b, masking sets MASK_STORAGE and
    // MASK_BATTERY; showing sets nothing and cancels both.
    const kestrove_led_row* row = kestrove_find_led_row(id, KESTROVE_LED_PATTERN_MASK);
    if (!row) {
        g_set_error(error, KESTROVE_LED_ERROR, -1, "LED ID %x is not registered for masking", id);
        return FALSE;
    }
    // Showing cancels the mask names (the lists swapped).
    return mask ? replace_state(row->set, row->cancel, error) : replace_state(row->cancel, row->set, error);
}

void kestrove_lightup_led(guint32 group, gboolean show)
{
    bwc::GErrorSlot err;
    // `show` is inverted because kestrove_mask_led takes the opposite sense. A failure ends in the
    // log, so light_groups carries on with the remaining groups.
    if (!kestrove_mask_led(group, !show, err.out()))
        DEBUG_LOG_WARNING("Failed to %s LED %x: %s", show ? "unmask" : "mask", group, err.message());
}

gboolean kestrove_set_led_brightness(guint32 level, GError** error)
{
    g_return_val_if_fail(led_client.has_value(), FALSE);
    // A level above kMaxLevel is refused with `error` unset and nothing sent. Level 0 is valid:
    // the stealth light-up uses it to go dark.
    g_return_val_if_fail(level <= bwc::led::kMaxLevel, FALSE);
    auto r = led_client->set_global_brightness(level);
    if (!r) {
        g_set_error(error, KESTROVE_LED_ERROR, -1, "%s", r.error().message().c_str());
        return FALSE;
    }
    return TRUE;
}

// `ms` is checked but not passed on, since the client's call takes the level alone; another length
// returns FALSE with `error` unset.
gboolean kestrove_pulse_led_brightness(guint32 level, guint32 ms, GError** error)
{
    g_return_val_if_fail(led_client.has_value(), FALSE);
    g_return_val_if_fail(level <= bwc::led::kMaxLevel, FALSE);
    // Every caller pulses for the controller's fixed length.
    g_return_val_if_fail(ms == bwc::led::kPulseMs, FALSE);
    auto r = led_client->pulse_global_brightness(level);
    if (!r) {
        g_set_error(error, KESTROVE_LED_ERROR, -1, "%s", r.error().message().c_str());
        return FALSE;
    }
    return TRUE;
}

gboolean kestrove_setup_vibration_controller(GError** error)
{
    g_return_val_if_fail(!vibration_set_up, FALSE);
    if (!feedback_bus.acquire(kPlimsorName, error)) return FALSE;
    // Set after the acquire has succeeded, so a true flag stands for exactly one count on
    // feedback_bus.
    vibration_set_up = true;
    return TRUE;
}

void kestrove_destroy_vibration_controller(void)
{
    // A repeated destroy stops here; without the flag it would give up the beeper's count and
    // could drop the connection while the beeper still needs it.
    if (!vibration_set_up) return;
    vibration_set_up = false;
    feedback_bus.release();
}

gboolean kestrove_setup_beeper_controller(GError** error)
{
    g_return_val_if_fail(!beeper_set_up, FALSE);
    if (!feedback_bus.acquire(kPlimsorName, error)) return FALSE;
    beeper_set_up = true;
    return TRUE;
}

void kestrove_destroy_beeper_controller(void)
{
    if (!beeper_set_up) return;
    beeper_set_up = false;
    feedback_bus.release();
}

gboolean kestrove_handle_vibration(guint32 id, guint32 pattern, GError** error)
{
    g_return_val_if_fail(vibration_set_up, FALSE);
    if (id != KESTROVE_FEEDBACK_VIBRATION) {
        g_set_error(error, KESTROVE_VIBRATION_ERROR, -1, "invalid vibration ID %d", static_cast<int>(id));
        return FALSE;
    }
    // Widened to signed 64 bits before subtracting, so a pattern below the base becomes negative
    // and is rejected instead of wrapping to a huge unsigned value. The base plus 4 gives
    // "VIBRATOR_S2_L"; the base plus 5 is out of range.
    const gint64 index = gint64(pattern) - KESTROVE_FEEDBACK_VIBRATION;
    if (index < 0 || index >= gint64(G_N_ELEMENTS(kVibrationEffects))) {
        g_set_error(error, KESTROVE_VIBRATION_ERROR, -1, "feedback pattern %d is out of range", int(index));
        return FALSE;
    }
    return plimsor_call("Action", g_variant_new("(s)", kVibrationEffects[index]), KESTROVE_VIBRATION_ERROR, error);
}

gboolean kestrove_handle_beeper(guint32 id, guint32 pattern, GError** error)
{
    g_return_val_if_fail(beeper_set_up, FALSE);
    if (id != KESTROVE_FEEDBACK_BEEPER) {
        g_set_error(error, KESTROVE_BEEPER_ERROR, -1, "invalid beeper(ID=%d)", static_cast<int>(id));
        return FALSE;
    }
    // The same calculation over six effects: the base plus 5 is "BEEPER_S5" and the base plus 6 is
    // refused.
    const gint64 index = gint64(pattern) - KESTROVE_FEEDBACK_BEEPER;
    if (index < 0 || index >= gint64(G_N_ELEMENTS(kBeeperEffects))) {
        g_set_error(error, KESTROVE_BEEPER_ERROR, -1, "feedback(pattern=%d) is out of range", int(index));
        return FALSE;
    }
    return plimsor_call("Action", g_variant_new("(s)", kBeeperEffects[index]), KESTROVE_BEEPER_ERROR, error);
}

// Asks the feedback service itself to switch the vibrator; ctx->vibration_enabled, which
// kestrove_feedback_handler tests, is not changed here.
gboolean kestrove_mute_vibration(gboolean mute, GError** error)
{
    g_return_val_if_fail(vibration_set_up, FALSE);
    return plimsor_call(mute ? "DisableVibrator" : "EnableVibrator", nullptr, KESTROVE_VIBRATION_ERROR, error);
}

gboolean kestrove_mute_beeper(gboolean mute, GError** error)
{
    g_return_val_if_fail(beeper_set_up, FALSE);
    return plimsor_call(mute ? "DisableBeeper" : "EnableBeeper", nullptr, KESTROVE_BEEPER_ERROR, error);
}

gboolean kestrove_register_extend_led(guint32 id, GError** error)
{
    if (id != KESTROVE_LED_HELMET) {
        g_set_error(error, KESTROVE_EXTEND_LED_ERROR, -1, "extedn type not supported");
        return FALSE;
    }
    // Registering again succeeds and keeps the remembered pattern and mask.
    if (extend_led.registered) return TRUE;
    bwc::GErrorSlot err;
    // extend_led is filled in after the connection is obtained, so a failure leaves it
    // unregistered and the call can be repeated.
    GDBusConnection* conn = kestrove_new_system_connection(err.out());
    if (!conn) {
        g_set_error(error, KESTROVE_EXTEND_LED_ERROR, -1, "failed to get proxy for service %s: %s", kStovalName,
                    err.message());
        return FALSE;
    }
    extend_led.conn.reset(conn);
    extend_led.registered = true;
    extend_led.id = id;
    extend_led.pattern = KESTROVE_LED_PATTERN_OFF;
    extend_led.masked = false;
    return TRUE;
}

void kestrove_unregister_extend_led(void)
{
    if (!extend_led.registered) return;
    // This connection belongs to the helmet client alone, so it can be closed outright, whereas
    // the shared one is merely unreferenced. A close error is ignored because the state is reset
    // either way.
    if (extend_led.conn) g_dbus_connection_close_sync(extend_led.conn.get(), nullptr, nullptr);
    extend_led = ExtendLed{};
}

gboolean kestrove_set_extend_led_pattern(guint32 pattern, GError** error)
{
    if (!extend_led_ready(error)) return FALSE;
    // While masked the pattern is only remembered; showing sends it.
    if (!extend_led.masked && !send_extend_led(pattern, error)) return FALSE;
    // Stored after the send, so a failed call keeps the earlier pattern. For example, with FLASH
    // showing, masking sends "off", setting ON while masked just stores it, and showing then sends
    // "on".
    extend_led.pattern = pattern;
    return TRUE;
}

gboolean kestrove_mask_extend_led(GError** error)
{
    if (!extend_led_ready(error)) return FALSE;
    // Sent directly rather than through kestrove_set_extend_led_pattern, which would overwrite the
    // pattern to be restored later.
    if (!send_extend_led(KESTROVE_LED_PATTERN_OFF, error)) return FALSE;
    extend_led.masked = true;
    return TRUE;
}

gboolean kestrove_show_extend_led(GError** error)
{
    if (!extend_led_ready(error)) return FALSE;
    if (!send_extend_led(extend_led.pattern, error)) return FALSE;
    extend_led.masked = false;
    return TRUE;
}

// Without `explicit_lightup` the call is a toggle. From idle, a normal call shows the groups and
// arms 3900 ms; a second one within that time cancels the timer, hides the groups and makes the
// light-up idle again. An explicit call lights in either state and restarts the full time.
void kestrove_handle_lightup(kestrove_ctx* ctx, gboolean stealth, gboolean explicit_lightup,
                             guint32 mask_flags, guint32 intensity)
{
    g_return_if_fail(ctx != nullptr && ctx->timers != nullptr);
    kestrove_lightup* l = &ctx->lightup;
    const bool light = explicit_lightup || l->idle;
    // A pending expiry has to go first: left running, it would hide the groups in the middle of
    // the new period.
    if (l->timer) {
        ctx->timers->cancel(l->timer);
        l->timer = 0;
    }
    // At expiry the groups are taken from ctx->lightup.mask_flags as it then stands. Clearing the
    // timer id keeps a later call from cancelling a timer that has already fired, and setting idle
    // makes the next toggle light up again. ctx is captured by pointer, so it must outlive the
    // timer.
    auto expire = [ctx]() {
        kestrove_lightup* lu = &ctx->lightup;
        lu->timer = 0;
        light_groups(lu->mask_flags, FALSE);
        lu->idle = TRUE;
        return false;
    };
    bwc::GErrorSlot err;
    // Stealth lights through a brightness pulse and hides the groups after 500 ms instead of 3900;
    // switching off sends brightness 0. Outside stealth the brightness is left alone.
    if (stealth) {
        if (light) {
            if (!kestrove_pulse_led_brightness(intensity, bwc::led::kPulseMs, err.out()))
                DEBUG_LOG_ERROR("Failed to lightup in stealth mode: %s", err.message());
            // Armed even when the pulse failed, because the groups are unmasked below regardless
            // and must be masked again.
            l->timer = ctx->timers->start(KESTROVE_STEALTH_LIGHTUP_MS, expire);
        } else if (!kestrove_set_led_brightness(0, err.out())) {
            DEBUG_LOG_ERROR("Failed to turn off lightup in stealth mode: %s", err.message());
        }
    } else if (light) {
        l->timer = ctx->timers->start(KESTROVE_LIGHTUP_MS, expire);
    }
    light_groups(mask_flags, light);
    l->idle = light ? FALSE : TRUE;
}

void kestrove_feedback_handler(guint32 feedback_id, guint32 pattern, const kestrove_signal* signal,
                               gpointer user_data)
{
    auto* ctx = static_cast<kestrove_ctx*>(user_data);
    const bool led = feedback_id >= KESTROVE_FEEDBACK_LED_FIRST && feedback_id <= KESTROVE_FEEDBACK_LED_LAST;
    // In stealth mode a rule's sounds and vibrations are dropped; the daemon's own (no signal) pass.
    if (signal && ctx->opstate.stealth_on && !led) return;
    bwc::GErrorSlot err;
    if (led) {
        // With the helmet attached, its LED takes over the front indicator: the pattern goes there
        // and the body's own indicator is turned off. The || stops at the first failure, so `err`
        // is filled at most once, and a failed helmet call leaves the body's indicator as it was.
        if (feedback_id == KESTROVE_LED_FRONT_INDICATOR && ctx->helmet_attached) {
            if (!kestrove_set_extend_led_pattern(pattern, err.out()) ||
                !kestrove_handle_led(KESTROVE_LED_FRONT_INDICATOR, KESTROVE_LED_PATTERN_OFF, signal, err.out()))
                DEBUG_LOG_ERROR("Error when handling extend LED: %s", err.message());
        } else if (!kestrove_handle_led(feedback_id, pattern, signal, err.out())) {
            DEBUG_LOG_ERROR("Error when handling LED: %s", err.message());
        }
        return;
    }
    if (feedback_id == KESTROVE_FEEDBACK_VIBRATION) {
        // While the vibrator is disabled in the context the request is dropped without a log line;
        // the beeper below works alike.
        if (ctx->vibration_enabled && !kestrove_handle_vibration(feedback_id, pattern, err.out()))
            DEBUG_LOG_ERROR("Error when handling vibration: %s", err.message());
        return;
    }
    if (feedback_id == KESTROVE_FEEDBACK_BEEPER) {
        if (ctx->beeper_enabled && !kestrove_handle_beeper(feedback_id, pattern, err.out()))
            DEBUG_LOG_ERROR("Error when handling beeper: %s", err.message());
        return;
    }
    DEBUG_LOG_WARNING("Feedback(ID=%x pattern=%x) is not recognized", feedback_id, pattern);
}
