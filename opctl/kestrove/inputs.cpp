/*
 * Turns button, charger and dock events from the input devices into calls of one handler with an
 * input id and a status. Definitions loaded from a file map event codes to inputs;
 * kestrove_input_on_event looks a code up and passes buttons to the gesture recogniser and the
 * charger to its own logic, and both report through the handler held in a process-wide state.
 * Monitoring must start before the helmet device, which relies on the same definitions.
 * kestrove_input_handler then runs the matching rule, and a reference time lets button events that
 * queued up meanwhile be dropped.
 */
#include "inputs.h"

#include "base/error.h"
#include "base/glib.h"
#include "debug_log.h"
#include "feedback.h"
#include "recorder.h"
#include "vessik.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace {

// Accepts text that is a number to its last character and lies within [lo, hi]; "12ms" fails on
// the "m". On failure `out` is untouched.
bool parse_number(const char* text, int base, long long lo, long long hi, long long* out)
{
    if (!text || !*text) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, base);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// One element: false (logged) when a required attribute is missing or unreadable.
bool read_def(const vessik_node* node, const char* value_attr, bool is_button, kestrove_input_def* def,
              guint16* code, std::string* name)
{
    const char* tag = vessik_node_name(node);
    long long v = 0;
    if (!parse_number(vessik_get_attribute_value(node, "id"), 16, 0, G_MAXUINT32, &v)) {
        DEBUG_LOG_ERROR("NO id attr in node:%s", tag);
        return false;
    }
    def->id = static_cast<guint32>(v);
    if (!parse_number(vessik_get_attribute_value(node, value_attr), 10, G_MININT32, G_MAXINT32, &v)) {
        DEBUG_LOG_ERROR("NO %s attr in node:%s", value_attr, tag);
        return false;
    }
    def->value = static_cast<gint32>(v);
    if (!parse_number(vessik_get_attribute_value(node, "ev_code"), 10, 0, G_MAXUINT16, &v)) {
        DEBUG_LOG_ERROR("NO ev_code attr in node:%s", tag);
        return false;
    }
    *code = static_cast<guint16>(v);
    def->is_button = is_button;
    // An unreadable threshold does not reject the button, unlike the attributes above; it becomes
    // 0.
    def->longpress_ms = is_button ? kestrove_input_longpress(vessik_get_attribute_value(node, "longpress_threshold")) : 0;
    const char* n = vessik_get_attribute_value(node, "name");
    *name = n ? n : bwc::strprintf("%x", def->id);
    return true;
}

struct TreeFree {
    void operator()(vessik_tree* t) const { vessik_free_tree(t); }
};
struct ListFree {
    void operator()(const vessik_node** l) const { vessik_free_list(l); }
};

// Reads every element `tag`; false when there is none.
bool read_tag(const vessik_tree* tree, const char* tag, const char* value_attr, bool is_button,
              std::map<guint16, kestrove_input_def>* table, std::map<guint32, std::string>* names)
{
    std::unique_ptr<const vessik_node*[], ListFree> list(vessik_list_tags(tree, tag, nullptr));
    bool any = false;
    // The array ends with a null pointer, and the list itself may be null, hence both tests.
    for (const vessik_node** n = list.get(); n && *n; ++n) {
        kestrove_input_def def;
        guint16 code = 0;
        std::string name;
        // A bad element is skipped and the others still load. A later element with the same
        // ev_code replaces the earlier definition.
        if (!read_def(*n, value_attr, is_button, &def, &code, &name)) continue;
        (*table)[code] = def;
        (*names)[def.id] = name;
        any = true;
    }
    return any;
}

} // namespace

guint32 kestrove_input_longpress(const char* text)
{
    long long v = 0;
    // Missing, malformed or negative text gives 0 and skips the clamping, while an explicit "0" is
    // raised to the minimum.
    if (!parse_number(text, 10, 0, G_MAXINT64, &v)) return 0;
    if (v < KESTROVE_LONGPRESS_MIN_MS) return KESTROVE_LONGPRESS_MIN_MS;
    if (v > KESTROVE_LONGPRESS_MAX_MS) return KESTROVE_LONGPRESS_MAX_MS;
    return static_cast<guint32>(v);
}

// `defs` is cleared after the root element has been accepted, so a failed load leaves the caller's
// tables alone. Missing element kinds are logged and do not fail the load, so TRUE can come with
// empty tables. Buttons and inputs share the `keys` table, where an input replaces a button with
// the same code.
gboolean kestrove_input_load(const char* path, kestrove_input_defs* defs, GError** error)
{
    std::unique_ptr<vessik_tree, TreeFree> tree(vessik_load_file(path));
    if (!tree) {
        g_set_error(error, KESTROVE_INPUT_ERROR, -1, "failed to load %s", path);
        return FALSE;
    }
    const char* root_tag = "kestrove_input_def";
    const vessik_node* root = vessik_root(tree.get());
    if (!root || g_strcmp0(vessik_node_name(root), root_tag) != 0) {
        g_set_error(error, KESTROVE_INPUT_ERROR, -1, "no tag %s in file %s", root_tag, path);
        return FALSE;
    }
    *defs = {};
    if (!read_tag(tree.get(), "button", "press_state", true, &defs->keys, &defs->names))
        DEBUG_LOG_WARNING("No tags %s found in file %s", "button", path);
    if (!read_tag(tree.get(), "input", "attach_state", false, &defs->keys, &defs->names))
        DEBUG_LOG_WARNING("No rule %s found in file %s", "input", path);
    if (!read_tag(tree.get(), "ext_button", "press_state", true, &defs->helmet, &defs->names))
        DEBUG_LOG_WARNING("No tags %s found in file %s", "ext_button", path);
    return TRUE;
}

// Zeroing the caller's id marks the timer as not running, so a repeated cancel does nothing.
void kestrove_gestures::cancel(bwc::Timers::Id& id)
{
    if (id) timers_.cancel(id);
    id = 0;
}

// A gesture starts with the first key down and ends when that same key goes up; keys pressed in
// between are ORed into chord_. With bits 1 and 2, pressing 1, then 2, then releasing 1 reports
// both bits as one single press, and the later release of 2 is ignored. A single press is reported
// at once, without waiting for a possible second one, so a double press arrives as a single
// followed by a double.
void kestrove_gestures::key(guint32 id, guint32 longpress_ms, bool pressed)
{
    if (common(id, disabled_)) return;
    if (pressed) {
        if (first_ == KESTROVE_KEY_NONE) {
            first_ = id;
            cancel(long_timer_);
            long_timer_ = timers_.start(bwc::Millis(longpress_ms), [this] {
                long_timer_ = 0;
                // The first key alone is reported, not the chord. Clearing first_ makes the coming
                // release a no-op, so a long press is not followed by a single press. The state is
                // reset before report_ so that a handler calling back in finds no gesture in
                // progress.
                const guint32 first = first_;
                first_ = chord_ = previous_ = KESTROVE_KEY_NONE;
                cancel(double_timer_);
                report_(first, KESTROVE_STATUS_LONG_PRESS);
                return false;
            });
        }
        chord_ |= id;
        // The second press of a possible double has begun within the interval. The timer is
        // stopped so that it cannot clear previous_ before the release compares the chords.
        if (common(id, previous_)) cancel(double_timer_);
        return;
    }
    if (id != first_) return;
    cancel(long_timer_);
    cancel(double_timer_);
    const guint32 chord = chord_;
    first_ = chord_ = KESTROVE_KEY_NONE;
    if (chord == previous_) {
        // Cleared so that a third press counts as a new single press instead of another double.
        previous_ = KESTROVE_KEY_NONE;
        report_(chord, KESTROVE_STATUS_DOUBLE_PRESS);
        return;
    }
    // Remembered for double_ms_; if no matching press begins by then, the timer forgets it.
    previous_ = chord;
    double_timer_ = timers_.start(bwc::Millis(double_ms_), [this] {
        double_timer_ = 0;
        previous_ = KESTROVE_KEY_NONE;
        return false;
    });
    report_(chord, KESTROVE_STATUS_SINGLE_PRESS);
}

gboolean kestrove_gestures::set_disabled(guint32 id, gboolean disabled, GError** error)
{
    if (id < KESTROVE_INPUT_BUTTON_FIRST || id > KESTROVE_INPUT_BUTTON_LAST) {
        g_set_error(error, KESTROVE_INPUT_ERROR, -1, "%x is not a valid button ID", id);
        return FALSE;
    }
    // The base bits of KESTROVE_KEY_NONE are part of button ids and are stripped, so that only the
    // button bits enter or leave the mask. An id with several button bits switches all of them.
    const guint32 bits = id & ~KESTROVE_KEY_NONE;
    if (!disabled) {
        disabled_ &= ~bits;
        return TRUE;
    }
    disabled_ |= bits;
    // key() ignores events of disabled keys, releases included, so a gesture led by this key would
    // not get its end. It is abandoned here, and its long-press timer with it.
    if (common(first_, disabled_)) {
        first_ = KESTROVE_KEY_NONE;
        cancel(long_timer_);
    }
    chord_ &= ~(disabled_ & ~KESTROVE_KEY_NONE);
    return TRUE;
}

void kestrove_gestures::reset()
{
    cancel(long_timer_);
    cancel(double_timer_);
    // This also enables disabled buttons again.
    first_ = chord_ = previous_ = disabled_ = KESTROVE_KEY_NONE;
}

namespace {

// The input state of the process.
struct input_state {
    kestrove_input_defs defs;
    trovel_ctx* keys = nullptr;
    trovel_ctx* helmet = nullptr;
    kestrove_input_handler_func handler = nullptr;
    gpointer user_data = nullptr;
    std::unique_ptr<kestrove_gestures> gestures;
    // Monotonic microseconds; button events stamped more than KESTROVE_STALE_EVENT_US before it
    // are dropped. kNever means an action is running.
    gint64 reference_us = 0;
    // Whether the last connection was reported as docking, so that charger() can report the
    // matching disconnect.
    bool docked = false;
    bool started = false;
};

input_state& state()
{
    static input_state s;
    return s;
}

kestrove_input_seams& seams()
{
    static kestrove_input_seams s;
    return s;
}

bwc::Clock& clock() { return seams().clock ? *seams().clock : bwc::SystemClock::instance(); }

// Asked once per start, when the gestures are built, so a replacement set through the seams must
// be in place before monitoring starts.
bwc::Timers& timers()
{
    static bwc::GLibTimers glib;
    return seams().timers ? *seams().timers : glib;
}

// Compared with event timestamps, so the events must be stamped on the same clock.
gint64 now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(clock().monotonic().time_since_epoch()).count();
}

constexpr gint64 kNever = G_MAXINT64;

void report(guint32 input_id, guint32 status, gint32 initial)
{
    input_state& s = state();
    if (s.handler) s.handler(input_id, status, initial, s.user_data);
}

gboolean read_dock_switch(gint32* value, GError** error)
{
    if (seams().dock_switch) return seams().dock_switch(value, error);
    input_state& s = state();
    if (!s.keys) {
        g_set_error(error, KESTROVE_INPUT_ERROR, -1, "no key device");
        return FALSE;
    }
    trovel_event sw{};
    sw.type = TROVEL_TYPE_SWITCH;
    sw.code = KESTROVE_DOCK_SWITCH_CODE;
    if (!trovel_get_state(s.keys, &sw, error)) return FALSE;
    *value = sw.value;
    return TRUE;
}

// The charger and the dock: the dock switch tells a charger in the dock from a cable.
void charger(const kestrove_input_def& def, const trovel_event* event)
{
    input_state& s = state();
    const bool initial = (event->kind & TROVEL_KIND_INITIAL) != 0;
    const bool attached = event->value == def.value;
    const gint32 flag = initial ? 1 : 0;
    // On removal the remembered s.docked decides which input is reported as disconnected; the dock
    // switch is not read again.
    if (!initial && !attached) {
        if (s.docked) {
            s.docked = false;
            report(KESTROVE_INPUT_DOCKING, KESTROVE_STATUS_DISCONNECT, flag);
        } else {
            report(KESTROVE_INPUT_USB_CHARGER, KESTROVE_STATUS_DISCONNECT, flag);
        }
        return;
    }
    gint32 dock = 0;
    bwc::GErrorSlot err;
    // Reached on a connection, or for the initial state whether attached or not. The switch is
    // compared with the charger's own attach value. If it cannot be read, the event is reported as
    // a plain USB charger.
    if (!read_dock_switch(&dock, err.out())) {
        DEBUG_LOG_WARNING("Failed to fetch docking status: %s", err.message());
    } else if (dock == def.value) {
        s.docked = true;
        report(KESTROVE_INPUT_DOCKING, KESTROVE_STATUS_CONNECT, flag);
        return;
    }
    report(KESTROVE_INPUT_USB_CHARGER, attached ? KESTROVE_STATUS_CONNECT : KESTROVE_STATUS_DISCONNECT, flag);
}

void on_port_changed_cb(const trovel_event* event, void*) { kestrove_input_on_event(event); }

// The caller owns the list and its elements and frees both with g_list_free_full.
GList* registrations(const std::map<guint16, kestrove_input_def>& table, bool key_device)
{
    GList* regs = nullptr;
    for (const auto& [code, def] : table) {
        auto* r = g_new0(trovel_reg, 1);
        r->code = code;
        r->type = TROVEL_TYPE_KEY;
        // On the key device the battery key is registered without INITIAL, because
        // kestrove_input_start_monitoring reads its first state itself; asking for it here too
        // could report it twice.
        r->flags = key_device && code == KESTROVE_KEY_BATTERY_CODE
                       ? (TROVEL_KIND_ACTIVATION | TROVEL_KIND_CHANGE)
                       : (TROVEL_KIND_INITIAL | TROVEL_KIND_ACTIVATION | TROVEL_KIND_CHANGE);
        r->callback = &on_port_changed_cb;
        regs = g_list_append(regs, r);
    }
    return regs;
}

const char* path_or(const char* p, const char* fallback) { return p ? p : fallback; }

} // namespace

void kestrove_input_set_seams(const kestrove_input_seams& s)
{
    seams() = s;
}

void kestrove_input_on_event(const trovel_event* event)
{
    input_state& s = state();
    if (!event || event->type != TROVEL_TYPE_KEY) return;
    const kestrove_input_def* def = nullptr;
    // The key table takes precedence: a code defined in both tables resolves to the key definition
    // even when the event comes from the helmet.
    if (auto it = s.defs.keys.find(event->code); it != s.defs.keys.end()) def = &it->second;
    else if (auto h = s.defs.helmet.find(event->code); h != s.defs.helmet.end()) def = &h->second;
    if (!def) return;
    if (def->is_button) {
        // The age check covers buttons alone, so a charger event that arrives during an action is
        // still handled. kNever is tested by itself, and then a button event is dropped whatever
        // its timestamp.
        const gint64 at = event->tv_sec * G_USEC_PER_SEC + event->tv_usec;
        // Presses queued while an earlier input was handled are dropped.
        if (s.reference_us == kNever || at < s.reference_us - KESTROVE_STALE_EVENT_US) return;
    }
    if (def->id == KESTROVE_INPUT_EXT_CAMERA) return;
    // An auto-repeat is neither a press nor a release.
    if (event->value == 2 && !(event->kind & TROVEL_KIND_INITIAL)) return;
    if (def->id == KESTROVE_INPUT_USB_CHARGER) {
        charger(*def, event);
        return;
    }
    if (s.gestures) s.gestures->key(def->id, def->longpress_ms, event->value == def->value);
}

gboolean kestrove_input_start_monitoring(const char* path, kestrove_input_handler_func handler, guint double_ms,
                                         gpointer user_data, GError** error)
{
    input_state& s = state();
    if (s.started) {
        DEBUG_LOG_WARNING("Events are already subscribed");
        return TRUE;
    }
    // Loaded into a local first, so a bad file leaves the state stopped and unchanged.
    kestrove_input_defs defs;
    if (!kestrove_input_load(path, &defs, error)) return FALSE;
    s.defs = std::move(defs);
    // Names for inputs raised by the daemon itself; they are added after the move, which replaces
    // the whole name table.
    s.defs.names[KESTROVE_INPUT_SHUTDOWN] = "Shutdown";
    s.defs.names[KESTROVE_INPUT_LOW_BATTERY] = "LowBattery";
    s.defs.names[KESTROVE_INPUT_STORAGE_FULL] = "StorageFull";
    s.defs.names[KESTROVE_INPUT_STORAGE_ERROR] = "StorageError";
    s.defs.names[KESTROVE_INPUT_DBUS_FIRST] = "DBus";
    s.defs.names[KESTROVE_INPUT_AUTO] = "Auto";
    s.defs.names[KESTROVE_INPUT_DOCKING] = "Docking";
    s.handler = handler;
    s.user_data = user_data;
    s.gestures = std::make_unique<kestrove_gestures>(
        timers(), [](guint32 id, guint32 status) { report(id, status, 0); });
    s.gestures->set_double_interval(double_ms);
    // Button events from before the start, beyond the stale allowance, are ignored.
    s.reference_us = now_us();
    s.docked = false;
    s.started = true;
    if (s.defs.keys.empty()) {
        DEBUG_LOG_WARNING("No input items to register");
        return TRUE;
    }
    // An empty replacement path starts monitoring without opening a key device.
    if (seams().key_device && !*seams().key_device) return TRUE;
    GList* regs = registrations(s.defs.keys, true);
    s.keys = trovel_init(path_or(seams().key_device, KESTROVE_INPUT_DEVICE), regs, error);
    g_list_free_full(regs, g_free);
    if (!s.keys) {
        // The state was filled in above, so it has to be undone or the next start would return
        // early as already subscribed.
        kestrove_input_stop_monitoring();
        return FALSE;
    }
    // charger() reads the dock switch through s.keys, which is null until trovel_init has
    // returned. The battery key's first state is therefore fetched here and fed through the normal
    // path, marked as initial.
    if (s.defs.keys.count(KESTROVE_KEY_BATTERY_CODE)) {
        trovel_event ev{};
        ev.type = TROVEL_TYPE_KEY;
        ev.code = KESTROVE_KEY_BATTERY_CODE;
        bwc::GErrorSlot err;
        if (trovel_get_state(s.keys, &ev, err.out())) {
            ev.kind = TROVEL_KIND_INITIAL;
            kestrove_input_on_event(&ev);
        } else {
            DEBUG_LOG_WARNING("Failed to get state of KEY_BATTERY: %s", err.message());
        }
    }
    return TRUE;
}

void kestrove_input_stop_monitoring(void)
{
    input_state& s = state();
    // Both devices are released before the gestures and definitions that their events use are
    // cleared.
    kestrove_input_stop_helmet();
    trovel_release(std::exchange(s.keys, nullptr));
    s.gestures.reset();
    s.defs = {};
    s.handler = nullptr;
    s.user_data = nullptr;
    s.docked = false;
    s.started = false;
}

gboolean kestrove_input_start_helmet(GError** error)
{
    input_state& s = state();
    if (s.helmet) {
        DEBUG_LOG_WARNING("Events are already subscribed");
        return TRUE;
    }
    // The helmet table is filled by kestrove_input_start_monitoring. A file without helmet buttons
    // is not an error: the call succeeds with no device open.
    if (s.defs.helmet.empty()) {
        DEBUG_LOG_WARNING("No helmet input items to register");
        return TRUE;
    }
    GList* regs = registrations(s.defs.helmet, false);
    s.helmet = trovel_init(path_or(seams().helmet_device, KESTROVE_HELMET_DEVICE), regs, error);
    g_list_free_full(regs, g_free);
    return s.helmet != nullptr;
}

void kestrove_input_stop_helmet(void) { trovel_release(std::exchange(state().helmet, nullptr)); }

gboolean kestrove_input_set_button_disabled(guint32 id, gboolean disabled, GError** error)
{
    input_state& s = state();
    // The disabled set lives in the gestures object, so it is lost on stop and must be applied
    // again after the next start.
    if (!s.gestures) {
        g_set_error(error, KESTROVE_INPUT_ERROR, -1, "input monitoring is not started");
        return FALSE;
    }
    return s.gestures->set_disabled(id, disabled, error);
}

const char* kestrove_status_name(guint32 status)
{
    switch (status) {
    case KESTROVE_STATUS_SINGLE_PRESS: return "SinglePress";
    case KESTROVE_STATUS_LONG_PRESS:
    case KESTROVE_STATUS_RECORDING_LONG_PRESS: return "LongPress";
    case KESTROVE_STATUS_DOUBLE_PRESS:
    case KESTROVE_STATUS_RECORDING_DOUBLE_PRESS: return "DoublePress";
    case KESTROVE_STATUS_CONNECT: return "Connect";
    case KESTROVE_STATUS_DISCONNECT: return "Disconnect";
    case 0x1000: return "NOP";
    case 1: return "InternalAction";
    default: return "Unknown";
    }
}

std::string kestrove_input_name(guint32 input_id)
{
    if (input_id >= KESTROVE_INPUT_DBUS_FIRST && input_id <= KESTROVE_INPUT_DBUS_LAST) return "DBus";
    auto& names = state().defs.names;
    if (auto it = names.find(input_id); it != names.end()) return it->second;
    // A chord without a name of its own is spelled from its buttons, lowest bit first whatever the
    // order of pressing: bits 0x01 and 0x04 named "A" and "B" give "A+B". Bits without a name are
    // left out.
    if (input_id > KESTROVE_KEY_NONE && input_id <= KESTROVE_INPUT_BUTTON_LAST) {
        std::string joined;
        for (guint32 bit = 1; bit <= 0x80; bit <<= 1) {
            if (!(input_id & bit)) continue;
            auto it = names.find(KESTROVE_KEY_NONE | bit);
            if (it == names.end()) continue;
            if (!joined.empty()) joined += "+";
            joined += it->second;
        }
        if (!joined.empty()) {
            // Kept for the next lookup; stopping clears it with the rest of the definitions.
            names[input_id] = joined;
            return joined;
        }
    }
    return "Unknown";
}

void kestrove_input_handler(guint32 input_id, guint32 status, gint32 initial, gpointer user_data)
{
    auto* ctx = static_cast<kestrove_ctx*>(user_data);
    g_return_if_fail(ctx != nullptr);
    debug_log(6, "[INFO]Input: %s(%x) on %s(%x)", kestrove_status_name(status), status,
              kestrove_input_name(input_id).c_str(), input_id);
    // During a recording the press statuses move to their recording variants, so rules can tell
    // the two apart. The offset arithmetic needs both groups to list single, long and double press
    // in the same order. The log line above shows the status before this change.
    if (ctx->main_recorder && ctx->main_recorder->state == KESTROVE_RECORDER_RECORDING &&
        status >= KESTROVE_STATUS_SINGLE_PRESS && status <= KESTROVE_STATUS_DOUBLE_PRESS)
        status = KESTROVE_STATUS_RECORDING_SINGLE_PRESS + (status - KESTROVE_STATUS_SINGLE_PRESS);
    // Docking while running bypasses the rules: it sets the exit trigger, notes the time and shows
    // the docking LED. When the device was already docked at start, `initial` is 1 and the event
    // goes to the rules instead.
    if (input_id == KESTROVE_INPUT_DOCKING && status == KESTROVE_STATUS_CONNECT && initial == 0) {
        ctx->exit_trigger = {KESTROVE_INPUT_DOCKING, KESTROVE_STATUS_CONNECT, 0};
        ctx->last_feedback_time =
            std::chrono::duration_cast<std::chrono::microseconds>(ctx->clock->monotonic().time_since_epoch()).count();
        const kestrove_signal docking{KESTROVE_SIGNAL_LED, KESTROVE_LED_DOCKING_OK};
        bwc::GErrorSlot err;
        if (!kestrove_handle_led(KESTROVE_LED_OPSTATE, KESTROVE_LED_PATTERN_FROM_SIGNAL, &docking, err.out()))
            DEBUG_LOG_ERROR("Failed to set docking LED: %s", err.message());
        return;
    }
    kestrove_rule_set* rules = kestrove_rules_in_force(ctx);
    if (!rules) return;
    // Button events that reach kestrove_input_on_event while the action runs are dropped.
    state().reference_us = kNever;
    const kestrove_trigger trigger{input_id, status, initial};
    (void)kestrove_run_action_by_input(rules, &trigger);
    // Presses made during the action but still queued carry older timestamps, so they are dropped
    // too, except those within the stale allowance.
    state().reference_us = now_us();
}
