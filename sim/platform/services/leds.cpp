// The LED controller: the set of named states in force and the global brightness.
//
// Values: "led.States" (as, the states in force, sorted), "led.Brightness" (u),
// "led.LastPulse" (au: level and duration of the last pulse, empty before the first).
#include "sim/platform/sim.h"

#include <set>

namespace bwc::sim {
namespace {

// Keeps the LED controller's state in three simulator values and changes them through D-Bus calls.
// start() defines the values before it exports the object, then binds a handler to each method.
// The three state calls meet in apply(), which checks names, edits the set and writes it back
// whole, while the brightness and pulse handlers check the level and write their own value. No
// handler caches anything, so the next call starts from whatever the values hold then.
const char* kXml = R"xml(<node>
  <interface name="com.norv.LEDController">
    <method name="SetState"><arg name="state" type="s" direction="in"/></method>
    <method name="CancelState"><arg name="state" type="s" direction="in"/></method>
    <method name="ReplaceState">
      <arg name="set" type="as" direction="in"/><arg name="cancel" type="as" direction="in"/>
    </method>
    <method name="SetGlobalBrightness"><arg name="level" type="u" direction="in"/></method>
    <method name="PulseGlobalBrightness">
      <arg name="level" type="u" direction="in"/><arg name="duration_ms" type="u" direction="in"/>
    </method>
  </interface>
</node>)xml";

constexpr const char* kPrefix = "LED_STATE_";
constexpr guint kMaxLevel = 255;

// The prefix is 10 characters long, so the size test asks for at least one more: "LED_STATE_" is
// refused, "LED_STATE_A" (11) passes.
bool valid_name(const std::string& s) { return s.rfind(kPrefix, 0) == 0 && s.size() > 10; }

// The first name that is not a state name, or "".
std::string bad_name(const std::vector<std::string>& names)
{
    // An empty name is reported as "(empty)", because returning it as it stands would read as "no
    // bad name".
    for (const auto& n : names)
        if (!valid_name(n)) return n.empty() ? std::string("(empty)") : n;
    return {};
}

// Cancels first, then sets, so a state named in both lists ends up in force. A call with a bad
// name changes nothing.
void apply(Sim& sim, GDBusMethodInvocation* inv, const std::vector<std::string>& set,
           const std::vector<std::string>& cancel)
{
    // Both lists are checked before anything is written; this is what keeps a refused call free of
    // effects.
    std::string bad = bad_name(set);
    if (bad.empty()) bad = bad_name(cancel);
    if (!bad.empty())
        return return_invalid_args(inv, strprintf("not an LED state name: %s", bad.c_str()));
    auto now = sim.get_strv("led.States");
    // The set drops duplicates and sorts. Setting a state already in force, or cancelling one that
    // is not, leaves the list as it was and still succeeds.
    std::set<std::string> states(now.begin(), now.end());
    for (const auto& c : cancel) states.erase(c);
    for (const auto& s : set) states.insert(s);
    (void)sim.set("led.States", Variant(strv_variant({states.begin(), states.end()})));
    g_dbus_method_invocation_return_value(inv, nullptr);
}

Status start(Sim& sim)
{
    sim.define("led.States", Variant(strv_variant({})));
    sim.define("led.Brightness", Variant(g_variant_new_uint32(kMaxLevel)));
    // An empty array has no child to take its type from, so the element type is given explicitly.
    sim.define("led.LastPulse", Variant(g_variant_new_array(G_VARIANT_TYPE_UINT32, nullptr, 0)));
    auto obj = sim.export_object("com.norv.LEDController", "/com/norv/LEDController", kXml,
                                 "com.norv.LEDController");
    if (!obj) return fail(obj.error());
    sim.on_method(*obj, "SetState", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        const char* s = nullptr;
        // "&s" lends a pointer into the parameters; apply() receives a std::string copy.
        g_variant_get(p, "(&s)", &s);
        apply(sim, inv, {s}, {});
    });
    sim.on_method(*obj, "CancelState", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        const char* s = nullptr;
        g_variant_get(p, "(&s)", &s);
        apply(sim, inv, {}, {s});
    });
    sim.on_method(*obj, "ReplaceState", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        Variant set = Variant(g_variant_get_child_value(p, 0));
        Variant cancel = Variant(g_variant_get_child_value(p, 1));
        apply(sim, inv, strv_from(set.get()), strv_from(cancel.get()));
    });
    sim.on_method(*obj, "SetGlobalBrightness", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        guint level = 0;
        g_variant_get(p, "(u)", &level);
        // The level is unsigned, so only the top needs a check: 255 is stored, 256 is refused and
        // the old brightness stays.
        if (level > kMaxLevel)
            return return_invalid_args(inv, strprintf("brightness %u is above %u", level, kMaxLevel));
        (void)sim.set("led.Brightness", Variant(g_variant_new_uint32(level)));
        g_dbus_method_invocation_return_value(inv, nullptr);
    });
    // A pulse is only recorded: "led.Brightness" stays as it is, no timer runs, and the duration
    // has no limit here.
    sim.on_method(*obj, "PulseGlobalBrightness", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        guint level = 0, duration = 0;
        g_variant_get(p, "(uu)", &level, &duration);
        if (level > kMaxLevel)
            return return_invalid_args(inv, strprintf("brightness %u is above %u", level, kMaxLevel));
        // The order is level, then duration: a pulse of 40 for 500 ms is stored as [40, 500]. GLib
        // copies the array, so it may live on the stack.
        guint32 pulse[2] = {level, duration};
        (void)sim.set("led.LastPulse", Variant(g_variant_new_fixed_array(
                                           G_VARIANT_TYPE_UINT32, pulse, 2, sizeof(guint32))));
        g_dbus_method_invocation_return_value(inv, nullptr);
    });
    return {};
}

} // namespace

BWC_SIM_SERVICE("leds", "com.norv.LEDController: LED states in force, global brightness, pulses",
                &start);

} // namespace bwc::sim
