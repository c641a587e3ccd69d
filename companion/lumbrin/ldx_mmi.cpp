/*
 * Turns raw key events into button states and named key events, and state events into LED, beeper
 * and vibrator output. ldx_mmi_key_event and the long-press timer change a button's state, and
 * both end in match_key_events, which calls the watches whose mask is fulfilled. In the other
 * direction ldx_mmi_perform_state_event looks up a table row and sends it through an MmiOutput.
 * Both directions share g_mmi, which exists from a successful ldx_mmi_init to ldx_mmi_free;
 * outside that time the entry points do nothing or report failure.
 */
#include "companion/lumbrin/ldx_mmi.h"

#include "base/dbus.h"
#include "base/error.h"
#include "devsvc/ledclient/ledclient.h"
#include "trovel.h"

#include <map>
#include <memory>
#include <utility>

namespace lumbrin {

GQuark ldx_mmi_quark() { return g_quark_from_static_string(kMmiDomain); }

namespace {

constexpr const char* kPlimsorName = "com.norv.Plimsor";
constexpr const char* kPlimsorPath = "/com/norv/Plimsor";
constexpr const char* kPlimsorInterface = "com.norv.Plimsor";
constexpr uint16_t kEvKey = 1;
constexpr uint32_t kButtonFlags = TROVEL_KIND_ACTIVATION | TROVEL_KIND_CHANGE;
constexpr int32_t kKeyAutoRepeat = 2;

// A key counts as PRESS_SHORT from the moment it goes down, not from its release, and turns
// PRESS_LONG when its timer fires while it is still held. This is what lets a combination match
// while the keys are down.
enum press_state : uint32_t { PRESS_NONE = 0, PRESS_SHORT = 1, PRESS_LONG = 2 };
const char* press_name(uint32_t s)
{
    switch (s) {
    case PRESS_NONE: return "none";
    case PRESS_SHORT: return "short";
    case PRESS_LONG: return "long";
    }
    return "<invalid>";
}

// One key and its current press. Each key owns one bit for short and one for long, so the states
// of all keys fit into a single mask. While long_timer is not 0, the timer holds a pointer to this
// object, so the object must neither move nor go away before the timer is removed.
struct Button {
    const char* name;
    uint16_t type;
    uint16_t code;
    uint32_t short_bit;
    uint32_t long_bit;
    uint32_t state = PRESS_NONE;
    uint32_t last_press = PRESS_NONE;
    int64_t press_us = 0;
    guint long_timer = 0;
};

struct KeyEvent {
    uint32_t id;
    const char* name;
    uint32_t mask;
};
constexpr KeyEvent kKeyEvents[] = {{LDX_KEY_EVENT_TOGGLE_WIFI, "toggle WiFi", kToggleWifiMask}};

struct Watch {
    const KeyEvent* event;
    int id;
    ldx_key_event_cb callback;
    gpointer user_data;
};

// Sound types and their names in the feedback service's action names.
enum sound_type : uint32_t { SOUND_NONE = 0, SOUND_SHORT, SOUND_S2, SOUND_S3, SOUND_LONG, SOUND_S2_L };
const char* sound_name(uint32_t t)
{
    static const char* const names[] = {"NONE", "SHORT", "S2", "S3", "LONG", "S2_L"};
    return t < G_N_ELEMENTS(names) ? names[t] : "NONE";
}

struct Step {
    int repeat;  // negative ends the list, 0 means once
    uint32_t pause_ms;
    uint32_t beeper;
    uint32_t vibrator;
};

// A row of the feedback table: the LED state to set, the ones to cancel, and the sound steps,
// closed by a step with a negative repeat.
struct StateEvent {
    const char* name;
    const char* set;  // null: none
    std::vector<const char*> cancel;
    Step steps[2];
};

// The position in this list is the event id, so rows must keep their order and their number must
// equal kMmiEventCount, the only bound checked before indexing. Id 4, for example, is "pairing
// success".
const std::vector<StateEvent>& state_events()
{
    static const std::vector<StateEvent> events = {
        {"app shutdown", nullptr, {kLedAccepting, kLedSuccess, kLedFailure, kLedAppError},
         {{0, 0, SOUND_NONE, SOUND_NONE}, {-1, 0, 0, 0}}},
        {"app ready", nullptr, {kLedAccepting, kLedSuccess, kLedFailure, kLedAppError},
         {{0, 0, SOUND_NONE, SOUND_NONE}, {-1, 0, 0, 0}}},
        {"ready to pair", kLedAccepting, {}, {{0, 0, SOUND_NONE, SOUND_NONE}, {-1, 0, 0, 0}}},
        {"wireless AP is enabled", nullptr, {}, {{0, 0, SOUND_SHORT, SOUND_SHORT}, {-1, 0, 0, 0}}},
        {"pairing success", kLedSuccess, {kLedAccepting, kLedFailure}, {{0, 0, SOUND_NONE, SOUND_S2}, {-1, 0, 0, 0}}},
        {"pairing failure", kLedFailure, {kLedAccepting, kLedSuccess},
         {{0, 0, SOUND_NONE, SOUND_SHORT}, {-1, 0, 0, 0}}},
        {"pairing unavailable", nullptr, {kLedAccepting}, {{0, 0, SOUND_NONE, SOUND_NONE}, {-1, 0, 0, 0}}},
        {"app/pairing error", kLedAppError, {kLedAccepting, kLedSuccess, kLedFailure},
         {{0, 0, SOUND_S2_L, SOUND_S2_L}, {-1, 0, 0, 0}}},
    };
    return events;
}

// The platform's LED controller and feedback service on the system bus.
class BusOutput final : public MmiOutput {
public:
    // bus_ is declared before leds_ and therefore initialised first: it takes its own reference
    // while `bus` still holds the connection, and only then is `bus` moved into the LED client.
    // Swapping the two members would read a moved-from pointer.
    explicit BusOutput(bwc::GObjectPtr<GDBusConnection> bus)
        : bus_(bwc::ref_object(bus.get())), leds_(std::move(bus), [](const std::string&) {})
    {
    }
    bool replace_state(const std::vector<std::string>& set, const std::vector<std::string>& cancel,
                       GError** error) override
    {
        auto st = leds_.replace_state(set, cancel, "ReplaceState");
        if (st) return true;
        g_set_error(error, ldx_mmi_quark(), 6, "%s", st.error().message().c_str());
        return false;
    }
    bool action(const std::string& name, GError** error) override
    {
        auto r = bwc::dbus::call(bus_.get(), kPlimsorName, kPlimsorPath, kPlimsorInterface, "Action",
                                 g_variant_new("(s)", name.c_str()), nullptr, bwc::dbus::kDefaultTimeoutMs);
        if (r) return true;
        g_set_error(error, ldx_mmi_quark(), 6, "%s", r.error().message().c_str());
        return false;
    }

private:
    bwc::GObjectPtr<GDBusConnection> bus_;
    bwc::led::Client leds_;
};

// State of the one MMI. `output` is what the code calls; it points either to the caller's object,
// which must then outlive the MMI, or to own_output. The buttons live in a std::map because its
// nodes keep their address, which the timers rely on.
struct Mmi {
    trovel_ctx* trovel = nullptr;
    std::map<std::pair<uint16_t, uint16_t>, Button> buttons;
    std::map<int, Watch> watches;
    int watch_counter = 0;
    std::unique_ptr<MmiOutput> own_output;
    MmiOutput* output = nullptr;
    TimerLoop* loop = nullptr;
    bool leds = true;
    bool sound = true;
};
Mmi* g_mmi = nullptr;

// Builds the mask from the states of all buttons anew at every call and keeps no memory of earlier
// matches, so a watch is called at each key change during which its combination holds.
void match_key_events()
{
    uint32_t mask = 0;
    for (const auto& [key, b] : g_mmi->buttons) {
        if (b.state == PRESS_SHORT) mask |= b.short_bit;
        else if (b.state == PRESS_LONG) mask |= b.long_bit;
    }
    // Copy first: a callback may add or remove watches.
    std::vector<Watch> due;
    // Every bit of the event must be present, further bits do no harm. Top and side held short
    // give 0x01 | 0x04 = 0x05 and match "toggle WiFi"; with record held as well the mask is 0x15
    // and still matches. Once top turns long the mask is 0x02 | 0x04 = 0x06 and no longer does.
    for (const auto& [id, w] : g_mmi->watches)
        if ((w.event->mask & mask) == w.event->mask) due.push_back(w);
    for (const Watch& w : due) {
        g_debug("Matched key event '%s' (mask=0x%x)", w.event->name, mask);
        w.callback(w.id, w.event->id, w.user_data);
        // A callback may call ldx_mmi_free, after which nothing of the global state may be
        // touched.
        if (!g_mmi) return;
    }
}

gboolean long_press_fired(gpointer data)
{
    auto* b = static_cast<Button*>(data);
    // Returning G_SOURCE_REMOVE ends this timer, so its id is forgotten first; otherwise the
    // release of the key would remove an id that is no longer ours. The button must not be used
    // after match_key_events, since a callback may have freed it.
    b->long_timer = 0;
    b->state = PRESS_LONG;
    g_debug("Long press of button '%s' detected", b->name);
    match_key_events();
    return G_SOURCE_REMOVE;
}

void trovel_cb(const trovel_event* ev, void*) { ldx_mmi_key_event(ev); }

// Composes the action name from kind and sound, such as "BEEPER" and SOUND_SHORT to
// "BEEPER_SHORT". SOUND_NONE counts as played without a call; on failure `what` becomes the prefix
// of the error message.
bool play(const char* kind, uint32_t type, const char* what, GError** error)
{
    if (type == SOUND_NONE) return true;
    const std::string name = bwc::strprintf("%s_%s", kind, sound_name(type));
    GError* e = nullptr;
    if (g_mmi->output->action(name, &e)) return true;
    g_propagate_prefixed_error(error, e, "%s", what);
    return false;
}

} // namespace

bool ldx_mmi_init(GError** error, const MmiEnv& env)
{
    if (g_mmi) {
        g_critical("MMI backend is initialised already");
        return false;
    }
    // Until the final release() the unique_ptr owns the state, so each early return frees it
    // together with own_output.
    auto mmi = std::make_unique<Mmi>();
    mmi->loop = env.loop ? env.loop : &glib_timer_loop();
    if (env.output) {
        mmi->output = env.output;
    } else {
        auto bus = bwc::dbus::system_bus();
        if (!bus) {
            g_set_error(error, ldx_mmi_quark(), 6, "%s", bus.error().message().c_str());
            return false;
        }
        mmi->own_output = std::make_unique<BusOutput>(std::move(*bus));
        mmi->output = mmi->own_output.get();
    }
    mmi->trovel = trovel_init(env.device, nullptr, error);
    if (!mmi->trovel) return false;
    // The bits must stay distinct across all keys and both press lengths, and kToggleWifiMask is
    // built from the short bits of top and side. The final log line takes its number from
    // kMmiButtonCount, so adding a key means changing that too.
    static const Button table[] = {{"top", kEvKey, 148, 0x01, 0x02}, {"side", kEvKey, 149, 0x04, 0x08},
                                   {"record", kEvKey, 167, 0x10, 0x20}};
    for (const Button& b : table) mmi->buttons.emplace(std::pair{b.type, b.code}, b);
    for (const Button& b : table) {
        trovel_reg reg{b.code, b.type, kButtonFlags, &trovel_cb, nullptr};
        GError* e = nullptr;
        // The callbacks look the button up in the global state; set it before they can run.
        g_mmi = mmi.get();
        if (!trovel_register(mmi->trovel, &reg, &e)) {
            // The global is cleared before the input device is released and the state is
            // destroyed, so that no callback can find a dying object.
            g_mmi = nullptr;
            g_propagate_prefixed_error(error, e, "button '%s': ", b.name);
            trovel_release(mmi->trovel);
            return false;
        }
        g_debug("Registered button '%s' type=%u code=%u", b.name, unsigned(b.type), unsigned(b.code));
    }
    g_mmi = mmi.release();
    g_debug("Successfully initialised MMI backend - %d buttons", int(kMmiButtonCount));
    return true;
}

void ldx_mmi_set_feedback_enabled(bool sound, bool leds)
{
    if (!g_mmi) return;
    g_mmi->sound = sound;
    g_mmi->leds = leds;
    g_message("MMI feedback: LEDS=%s Beeper/vibrator=%s", leds ? "enabled" : "disabled",
              sound ? "enabled" : "disabled");
}

int ldx_mmi_register_key_event_watch(uint32_t event_id, ldx_key_event_cb callback, gpointer user_data)
{
    if (!g_mmi || !callback || event_id >= G_N_ELEMENTS(kKeyEvents)) return -1;
    // Ids start at 1 and are not reused after an unregister, so a stale id cannot hit a newer
    // watch and -1 stays free for failure.
    const int id = ++g_mmi->watch_counter;
    g_mmi->watches[id] = Watch{&kKeyEvents[event_id], id, callback, user_data};
    g_debug("Registered key event callback '%s' with w_id=%d, total events=%d", kKeyEvents[event_id].name, id,
            int(g_mmi->watches.size()));
    return id;
}

void ldx_mmi_unregister_key_event_watch(int watch_id)
{
    if (g_mmi) g_mmi->watches.erase(watch_id);
}

const char* ldx_mmi_event_name(uint32_t event_id)
{
    return event_id < kMmiEventCount ? state_events()[event_id].name : "<invalid>";
}

bool ldx_mmi_perform_state_event(uint32_t event_id)
{
    if (event_id >= kMmiEventCount) {
        g_critical("Invalid MMI state event %u", event_id);
        return false;
    }
    if (!g_mmi) return false;
    // Feedback switched off altogether is a success for the caller; only a failed output call, a
    // bad id or a missing MMI gives false.
    if (!g_mmi->leds && !g_mmi->sound) {
        g_debug("Sensory/LED feedback is disabled");
        return true;
    }
    const StateEvent& ev = state_events()[event_id];
    std::vector<std::string> set;
    if (ev.set) set.emplace_back(ev.set);
    std::vector<std::string> cancel(ev.cancel.begin(), ev.cancel.end());
    // For "pairing success" this sets kLedSuccess, cancels the accepting and failure states, skips
    // the beeper and plays VIBRATOR_S2. The first failing call ends the whole event, so a failed
    // LED call also suppresses the sound.
    for (const Step& step : ev.steps) {
        if (step.repeat < 0) break;
        GError* e = nullptr;
        bool ok = true;
        if (g_mmi->leds) ok = g_mmi->output->replace_state(set, cancel, &e);
        for (int i = 0; ok && g_mmi->sound && i <= step.repeat; ++i) {
            ok = play("BEEPER", step.beeper, "handle beeper: ", &e) &&
                 play("VIBRATOR", step.vibrator, "handle buzz: ", &e);
            // The pause blocks the calling thread, which is the main loop, so long pauses in the
            // table would hold up key events and timers.
            if (ok && step.pause_ms) g_usleep(gulong(step.pause_ms) * 1000);
        }
        if (!ok) {
            g_warning("Failed to set MMI state to '%s': %s", ev.name, e ? e->message : "Unknown error");
            g_clear_error(&e);
            return false;
        }
    }
    return true;
}

void ldx_mmi_key_event(const trovel_event* ev)
{
    if (!g_mmi || !ev) return;
    auto it = g_mmi->buttons.find({ev->type, ev->code});
    if (it == g_mmi->buttons.end()) {
        g_message("Unknown button with type=%d code=%d is %s", int(ev->type), int(ev->code),
                  ev->value ? "pressed" : "released");
        return;
    }
    Button& b = it->second;
    // An auto-repeat of a held key is neither a press nor a release: the key stays held and its
    // long-press timer keeps running, so a held key still turns long.
    if (ev->value == kKeyAutoRepeat) return;
    g_debug("Button '%s' is %s", b.name, ev->value ? "pressed" : "released");
    // Both a release and a new press end the running timer, so a button has at most one and a
    // released key cannot turn long afterwards.
    if (b.long_timer) {
        g_mmi->loop->remove(b.long_timer);
        b.long_timer = 0;
    }
    // Durations come from the event's own timestamps, not from the time of handling. A press at
    // 10.0 s and a release at 10.4 s give 400000, logged as 0.400000 secs.
    const int64_t t = ev->tv_sec * 1000000 + ev->tv_usec;
    if (ev->value != 0) {
        b.long_timer = g_mmi->loop->add_ms(kLongPressMs, &long_press_fired, &b);
        b.state = PRESS_SHORT;
        b.press_us = t;
    } else {
        const int64_t d = t - b.press_us;
        g_debug("Button '%s' was pressed for %ld.%06ld secs (%s press)", b.name, long(d / 1000000),
                long(d % 1000000), press_name(b.state));
        b.last_press = b.state;
        b.state = PRESS_NONE;
    }
    match_key_events();
}

void ldx_mmi_free(bool shutdown_event)
{
    if (!g_mmi) return;
    // The timers hold pointers into the button map and must be gone before it is cleared.
    for (auto& [key, b] : g_mmi->buttons)
        if (b.long_timer) g_mmi->loop->remove(b.long_timer);
    g_mmi->buttons.clear();
    g_mmi->watches.clear();
    trovel_release(g_mmi->trovel);
    g_mmi->trovel = nullptr;
    // Runs after the input is shut down but before the delete, because performing the event still
    // needs g_mmi and its output.
    if (shutdown_event) ldx_mmi_perform_state_event(0);
    delete g_mmi;
    g_mmi = nullptr;
}

} // namespace lumbrin
