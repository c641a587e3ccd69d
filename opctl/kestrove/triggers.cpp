// The operation triggers service.
#include "triggers.h"

#include "base/dbus.h"
#include "debug_log.h"
#include "triggers_xml.h"

#include <time.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

namespace {

// Trigger names in input-id order: each gets 0x100 plus its position.
const char* const kTriggerNames[] = {"Bluetooth", "Gyro", "Holster", "Drevna"};
constexpr guint32 kMaxTriggers = KESTROVE_INPUT_DBUS_LAST - KESTROVE_INPUT_DBUS_FIRST + 1;
constexpr const char* kUnauthorized = "com.norv.bwc.Status.Error.Unauthorized";

// State of the one running service. Init fills it and publishes it through the global pointer;
// method calls, the Trigger signal and the text lookup read it from there, and release tears it
// down. The rule set, and an authorizer or clock given by the caller, are borrowed and must
// outlive it.
struct TriggersService {
    bwc::GObjectPtr<GDBusConnection> bus;
    std::unique_ptr<bwc::dbus::ExportedObject> object;
    kestrove_rule_set* rules = nullptr;
    std::unique_ptr<bwc::devsvc::Authorizer> own_authorizer;
    // The one that is asked: the caller's, or own_authorizer when the caller gave none.
    bwc::devsvc::Authorizer* authorizer = nullptr;
    bwc::Clock* clock = nullptr;
    bool named = false;
    std::map<guint32, std::string> id_to_name;
    std::map<std::string, guint32> name_to_id;
};

TriggersService* service = nullptr;

// Refusals of the access check travel under the shared Unauthorized name.
GQuark access_error_quark()
{
    // Registered once, on first use. The entry for code 0 is what turns the GError of a refusal
    // into the Unauthorized name in the D-Bus reply.
    static GQuark q = bwc::dbus::register_error_domain("kestrove_triggers_access", {{0, kUnauthorized}});
    return q;
}

// Fills both directions of the name table. A name's id follows from its place in the list, so
// Holster at position 2 becomes 0x102; inserting a name would shift the ids of those after it.
void build_tables(TriggersService& s)
{
    guint32 position = 0;
    for (const char* name : kTriggerNames) {
        if (position >= kMaxTriggers) {
            DEBUG_LOG_WARNING("Reached the maximum number of triggers, %s will be ignored", name);
            continue;
        }
        const guint32 id = KESTROVE_INPUT_DBUS_FIRST + position++;
        s.id_to_name[id] = name;
        s.name_to_id[name] = id;
        debug_log(6, "[INFO]Mapping %x and %s", id, name);
    }
}

// Runs one method call; false with `error` set when it fails.
bool handle_call(TriggersService& s, const char* method, const char* sender, const char* name,
                 guint32 status, GError** error)
{
    const std::string action = std::string("com.norv.bwc.operationtriggers.") +
                               (status == KESTROVE_TRIGGERS_START ? "startrecording" : "stoprecording");
    std::string why;
    // The access check comes before the name lookup, so a refused caller gets Unauthorized even
    // for an unknown name, and no rule runs.
    const auto verdict = s.authorizer->check(sender, action.c_str(), why);
    if (verdict != bwc::devsvc::Authorizer::Verdict::kAllowed) {
        // Deny by default: a check that cannot be made refuses the call too.
        g_set_error(error, access_error_quark(), 0, "%s may not call %s: %s", sender, method, why.c_str());
        return false;
    }
    auto it = s.name_to_id.find(name);
    if (it == s.name_to_id.end()) {
        g_set_error(error, KESTROVE_TRIGGERS_ERROR, KESTROVE_TRIGGERS_ERROR_INVALID_TRIGGER,
                    "Trigger '%s' is not supported", name);
        return false;
    }
    const kestrove_trigger trigger{it->second, status, 0};
    // The rule set selects the rule of input 0x100 with this status, while the action handler
    // still sees the trigger's own id. A missing rule also comes back as failed; not applicable
    // counts as success.
    if (kestrove_run_action_by_input(s.rules, &trigger) == KESTROVE_RESULT_FAILED) {
        g_set_error(error, KESTROVE_TRIGGERS_ERROR, KESTROVE_TRIGGERS_ERROR_INTERNAL, "Action failed");
        return false;
    }
    return true;
}

// Serves both methods and answers the invocation exactly once on each path. `name` points into
// `params`, so it is valid only while `params` lives.
void on_method(const char* method, guint32 status, GDBusMethodInvocation* inv, GVariant* params)
{
    const char* name = nullptr;
    g_variant_get(params, "(&s)", &name);
    bwc::GErrorSlot err;
    // With no service the condition stops before handle_call and leaves err empty, while
    // handle_call sets it each time it returns false. An empty err below therefore means that the
    // service has stopped.
    if (!service || !handle_call(*service, method, g_dbus_method_invocation_get_sender(inv), name,
                                 status, err.out())) {
        DEBUG_LOG_WARNING("Unable to handle DBus call '%s', %s", method,
                          err ? err.message() : "service stopped");
        if (err) g_dbus_method_invocation_return_gerror(inv, err.get());
        else g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed",
                                                        "service stopped");
        return;
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
}

} // namespace

GQuark kestrove_triggers_error_quark(void)
{
    static GQuark q = bwc::dbus::register_error_domain(
        "kestrove_triggers",
        {{KESTROVE_TRIGGERS_ERROR_INVALID_TRIGGER, "com.norv.bwc.OperationTriggers.Error.InvalidTrigger"},
         {KESTROVE_TRIGGERS_ERROR_INTERNAL, "com.norv.bwc.OperationTriggers.Error.InternalError"}});
    return q;
}

// Builds the state in a local owner and publishes it last, so a failure leaves `service` null and
// init can be called again. A second init while a service runs is refused with a GLib critical and
// leaves `error` unset.
gboolean kestrove_triggers_init_full(GDBusConnection* bus, kestrove_rule_set* rules,
                                     bwc::devsvc::Authorizer* authorizer, bwc::Clock* clock,
                                     GError** error)
{
    g_return_val_if_fail(service == nullptr, FALSE);
    g_return_val_if_fail(bus != nullptr && rules != nullptr, FALSE);
    (void)kestrove_triggers_error_quark();
    auto s = std::make_unique<TriggersService>();
    s->bus = bwc::ref_object(bus);
    s->rules = rules;
    if (authorizer) {
        s->authorizer = authorizer;
    } else {
        s->own_authorizer = std::make_unique<bwc::devsvc::PlatformAuthorizer>();
        s->authorizer = s->own_authorizer.get();
    }
    s->clock = clock ? clock : &bwc::SystemClock::instance();
    build_tables(*s);

    // The object first, so that the name never stands without its methods.
    auto obj = bwc::dbus::ExportedObject::create(bus, KESTROVE_TRIGGERS_PATH, kIntrospectionXml,
                                                 KESTROVE_TRIGGERS_INTERFACE);
    if (!obj) {
        DEBUG_LOG_ERROR("Skeleton export failure: %s", obj.error().message().c_str());
    } else {
        s->object = std::move(*obj);
        // The callbacks capture nothing and reach the state through `service` at call time, so a
        // replaced rule set applies from the next call.
        s->object->on_method("StartRecording", [](GDBusMethodInvocation* inv, GVariant* p) {
            on_method("StartRecording", KESTROVE_TRIGGERS_START, inv, p);
        });
        s->object->on_method("StopRecording", [](GDBusMethodInvocation* inv, GVariant* p) {
            on_method("StopRecording", KESTROVE_TRIGGERS_STOP, inv, p);
        });
    }
    if (auto r = bwc::dbus::request_name(bus, KESTROVE_TRIGGERS_NAME); !r) {
        g_set_error(error, KESTROVE_TRIGGERS_ERROR, -1, "setup DBus handler '%s' failed",
                    KESTROVE_TRIGGERS_NAME);
        return FALSE;
    }
    s->named = true;
    service = s.release();
    return TRUE;
}

gboolean kestrove_triggers_init(kestrove_rule_set* rules, GError** error)
{
    auto bus = bwc::dbus::system_bus();
    if (!bus) {
        g_set_error(error, KESTROVE_TRIGGERS_ERROR, -1, "setup DBus handler '%s' failed",
                    KESTROVE_TRIGGERS_NAME);
        return FALSE;
    }
    return kestrove_triggers_init_full(bus->get(), rules, nullptr, nullptr, error);
}

void kestrove_triggers_update_rules(kestrove_rule_set* rules)
{
    g_return_if_fail(service != nullptr && rules != nullptr);
    // The old set is not freed here; its owner has to keep it until this swap is done, and the new
    // one for as long as the service uses it.
    service->rules = rules;
}

void kestrove_triggers_release(void)
{
    if (!service) return;
    std::unique_ptr<TriggersService> s(service);
    // Cleared before the teardown, so a call handled after this point is answered with "service
    // stopped". The name is given up while `s` still holds the connection.
    service = nullptr;
    s->object.reset();
    if (s->named) (void)bwc::dbus::release_name(s->bus.get(), KESTROVE_TRIGGERS_NAME);
}

std::string kestrove_trigger_time(gint64 unix_us)
{
    // For example, 1706745598123456 splits into 1706745598 seconds and 123456 microseconds.
    const time_t secs = static_cast<time_t>(unix_us / G_USEC_PER_SEC);
    const int micros = static_cast<int>(unix_us % G_USEC_PER_SEC);
    struct tm tm {};
    // A time before the epoch would leave a negative remainder, so it is refused; the empty result
    // makes kestrove_triggers_send drop the signal.
    if (unix_us < 0 || !gmtime_r(&secs, &tm)) return {};
    char minutes[32];
    if (strftime(minutes, sizeof minutes, "%Y-%m-%dT%H:%M", &tm) == 0) return {};
    return bwc::strprintf("%s:%02d.%06dZ", minutes, tm.tm_sec, micros);
}

std::string kestrove_trigger_text(const kestrove_trigger* trigger)
{
    if (!trigger) return "Unknown";
    const guint32 id = trigger->input_id;
    switch (id) {
    case KESTROVE_INPUT_SHUTDOWN: return "Power-off";
    case KESTROVE_INPUT_LOW_BATTERY: return "Battery Low";
    case KESTROVE_INPUT_OVER_TEMPERATURE: return "Temperature high";
    case KESTROVE_INPUT_STORAGE_FULL: return "SD card Full";
    case KESTROVE_INPUT_STORAGE_ERROR: return "SD card Error";
    case KESTROVE_INPUT_AUTO: return "Auto";
    case KESTROVE_INPUT_EXT_CAMERA:
        // A status other than connect counts as unplugged.
        return trigger->status == KESTROVE_STATUS_CONNECT ? "Accessory plugged in " : "Accessory unplugged";
    case KESTROVE_INPUT_DOCKING: return "Docked";
    default: break;
    }
    // A chord's id is its buttons' ids or-ed together: 0x1001 | 0x1002 = 0x1003, which stays
    // inside the range.
    if (id >= KESTROVE_INPUT_BUTTON_FIRST && id <= KESTROVE_INPUT_BUTTON_LAST) return "Button";
    if (id >= KESTROVE_INPUT_DBUS_FIRST && id <= KESTROVE_INPUT_DBUS_LAST) {
        // Names exist for 0x100 to 0x103 while a service runs; without one, or for a higher id,
        // the fallback below applies.
        if (service) {
            auto it = service->id_to_name.find(id);
            if (it != service->id_to_name.end()) return it->second;
        }
        return "Unknown DBus trigger";
    }
    return "Unknown";
}

void kestrove_triggers_send(guint32 method, const kestrove_trigger* trigger, const gchar* uuid)
{
    // A GVariant string cannot be null, so a missing UUID goes out as an empty string.
    if (!uuid) uuid = "";
    // Both sources give microseconds since the epoch. The fallback is needed because the time is
    // made before the service is checked.
    const gint64 now_us = service
        ? std::chrono::duration_cast<std::chrono::microseconds>(service->clock->wall().time_since_epoch()).count()
        : g_get_real_time();
    const std::string ts = kestrove_trigger_time(now_us);
    if (ts.empty()) {
        DEBUG_LOG_WARNING("Failed to create the trigger event timestamp for UUID %s", uuid);
        return;
    }
    if (method != KESTROVE_METHOD_START_RECORDING && method != KESTROVE_METHOD_STOP_RECORDING) {
        DEBUG_LOG_WARNING("Unknown method %d", static_cast<int>(method));
        return;
    }
    if (!service || !service->object) {
        DEBUG_LOG_WARNING("No trigger service, Trigger for UUID %s not emitted", uuid);
        return;
    }
    const gboolean on = method == KESTROVE_METHOD_START_RECORDING;
    const std::string text = kestrove_trigger_text(trigger);
    // g_variant_new copies the strings, so the local text and time need not outlive the signal.
    // The values must keep the order on, UUID, text, time, which receivers read by position.
    auto r = service->object->emit_signal("Trigger", g_variant_new("(bsss)", on, uuid, text.c_str(),
                                                                    ts.c_str()));
    if (!r) {
        DEBUG_LOG_WARNING("Failed to emit Trigger for UUID %s: %s", uuid, r.error().message().c_str());
        return;
    }
    debug_log(6, "[INFO]Trigger %d %s %s %s emitted", on ? 1 : 0, uuid, text.c_str(), ts.c_str());
}
