/*
 * Publishes the camera's operating state on D-Bus and changes it by choosing another default
 * target and rebooting. The state is fixed when the service is built, because a change takes
 * effect with the reboot. A ChangeState call passes from the exported object through
 * handle_change_state() to change_state(), which does its work through the Platform interface.
 * start() must succeed before run(), which serves calls until the bus has been quiet for the idle
 * time and then shuts down in order. The time of the last message is the state shared between the
 * message filter and the idle check.
 */
#include "ranfel.h"

#include "ranfel_xml.h"
#include "zerrit.h"

#include <systemd/sd-daemon.h>

#include <cstring>

namespace bwc::ranfel {

namespace {

// Two spellings are kept because they go to different places: default_target is compared with what
// systemd reports, and change_name is what SetDefaultTarget is given.
struct TargetRow {
    uint32_t state;
    const char* default_target;
    const char* change_name;
};
// Searched in both directions with the first match winning, so each state and each target name may
// appear once.
constexpr TargetRow kTargets[] = {
    {kActivation, "bwc-activation.target", "bwc-activation"},
    {kDocked, "bwc-docked.target", "bwc-docked"},
    {kOperation, "bwc-running.target", "bwc-running"},
};

constexpr const char* kPordaneName = "com.norv.Pordane";
constexpr const char* kPordanePath = "/com/norv/Pordane";
constexpr const char* kPordaneInterface = "com.norv.Pordane";

// A call whose failure is reported with the D-Bus error's own message.
Result<Variant> call_plain(GDBusConnection* bus, const char* dest, const char* path,
                           const char* iface, const char* method, GVariant* params,
                           const char* reply_type)
{
    GErrorSlot err;
    // Blocks until the reply or the timeout. A null reply type accepts a reply of whatever form,
    // so a caller that reads the reply must check its type itself.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, dest, path, iface, method, params, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
        G_DBUS_CALL_FLAGS_NONE, dbus::kDefaultTimeoutMs, nullptr, err.out());
    if (!reply) {
        GError* e = err.release();
        // GDBus puts the error's name in front of a remote message. Stripping turns
        // "GDBus.Error:a.b.Failed: busy" into "busy"; local errors have no such prefix.
        if (g_dbus_error_is_remote_error(e)) g_dbus_error_strip_remote_error(e);
        // The text has to be taken over before the error is freed, as release() made this function
        // its owner.
        Error out(e->message ? e->message : "No reply");
        g_error_free(e);
        return fail(std::move(out));
    }
    return Variant(reply);
}

} // namespace

std::optional<uint32_t> state_of_target(std::string_view default_target)
{
    // The whole name must match, suffix included: "bwc-docked.target" gives kDocked, while
    // "bwc-docked" gives no state.
    for (const auto& row : kTargets)
        if (default_target == row.default_target) return row.state;
    return std::nullopt;
}

const char* target_of_state(uint32_t state)
{
    for (const auto& row : kTargets)
        if (row.state == state) return row.change_name;
    // Null for an unknown number; change_state() uses this as its range check.
    return nullptr;
}

Status change_state(Platform& platform, uint32_t current, const std::string& sender,
                    uint32_t requested)
{
    // Checked before the parameter, so a caller without permission gets the authorisation error
    // even for a bad state. Nothing is changed until both checks have passed.
    if (auto ok = platform.check_auth(sender); !ok) return ok;
    const char* target = target_of_state(requested);
    if (!target)
        return failf("Invalid parameter, state must be 0, 1 or 2, but was %u", requested);
    // Must come before the reboot, since the default target decides what the next start enters.
    if (auto ok = platform.set_default_target(target); !ok)
        return failf("Failed to change default target: %s", ok.error().message().c_str());
    if (auto ok = platform.reboot(); !ok) {
        std::string msg = strprintf("Failed to trigger reboot: %s", ok.error().message().c_str());
        // Put the target of the running state back: a later start must report the state the
        // camera is really in, not one it never rebooted into.
        const char* previous = target_of_state(current);
        // Null when the running state has no row in the table; there is then nothing to put back.
        if (previous) {
            // A failed restore is added to the message and does not replace it, so the caller
            // still learns that the reboot was the first thing to fail.
            if (auto back = platform.set_default_target(previous); !back)
                msg += strprintf("; restoring default target '%s' failed: %s", previous,
                                 back.error().message().c_str());
        }
        return fail(std::move(msg));
    }
    return {};
}

Status BusPlatform::check_auth(const std::string& sender)
{
    GErrorSlot err;
    if (zerrit_check_auth(sender.c_str(), kChangeStateAction, err.out())) return {};
    return fail(err.message());
}

Status BusPlatform::set_default_target(const std::string& target)
{
    // The reply's content is not looked at; the absence of an error counts as success.
    auto r = call_plain(bus_.get(), kPordaneName, kPordanePath, kPordaneInterface,
                        "SetDefaultTarget", g_variant_new("(s)", target.c_str()), nullptr);
    if (!r) return fail(r.error());
    return {};
}

Status BusPlatform::reboot()
{
    auto r = call_plain(bus_.get(), kPordaneName, kPordanePath, kPordaneInterface, "Reboot",
                        nullptr, nullptr);
    if (!r) return fail(r.error());
    return {};
}

Result<std::string> read_default_target(GDBusConnection* bus)
{
    auto r = call_plain(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                        "org.freedesktop.systemd1.Manager", "GetDefaultTarget", nullptr, nullptr);
    if (!r)
        return failf("Failed to determine current default target: %s", r.error().message().c_str());
    // Tested before unpacking, because g_variant_get() requires a value that fits its format
    // string. The reply type was left open in the call above.
    if (!r->is_of_type("(s)"))
        return failf("Failed to parse current default target: %s",
                     strprintf("unexpected reply type %s",
                               g_variant_get_type_string(r->get())).c_str());
    const char* target = nullptr;
    // "&s" yields a pointer into the reply, not a copy, so the text is copied into the returned
    // string while the reply still exists.
    g_variant_get(r->get(), "(&s)", &target);
    return std::string(target);
}

Service::Service(GDBusConnection* bus, uint32_t state, Platform& platform,
                 std::chrono::milliseconds idle)
    : bus_(ref_object(bus)), state_(state), platform_(platform), idle_(idle)
{
}

Service::~Service()
{
    // The filter was registered with a plain pointer to this object and must not outlive it. It is
    // zero when start() did not get that far, and the loop is null when run() was never called.
    if (filter_) g_dbus_connection_remove_filter(bus_.get(), filter_);
    if (loop_) g_main_loop_unref(loop_);
}

Status Service::start()
{
    auto obj = dbus::ExportedObject::create(bus_.get(), kObjectPath, kIntrospectionXml, kInterface);
    if (!obj) return failf("Failed to register object vtable: %s", obj.error().message().c_str());
    object_ = std::move(*obj);
    object_->on_get("State", [this](GError**) -> GVariant* { return g_variant_new_uint32(state_); });
    object_->on_method("ChangeState", [this](GDBusMethodInvocation* inv, GVariant* params) {
        handle_change_state(inv, params);
    });
    // Counts as the first traffic, so a service that receives no message still stays for the full
    // idle time.
    last_traffic_us_.store(g_get_monotonic_time());
    filter_ = g_dbus_connection_add_filter(bus_.get(), &Service::on_message, this, nullptr);
    // Requested last: a caller waiting for the name can send its call as soon as the name is
    // owned, and by then the object and its handlers are in place.
    if (auto ok = dbus::request_name(bus_.get(), kBusName); !ok)
        return failf("Failed to acquire well-known bus name: %s", ok.error().message().c_str());
    return {};
}

void Service::handle_change_state(GDBusMethodInvocation* inv, GVariant* params)
{
    const char* sender = g_dbus_method_invocation_get_sender(inv);
    uint32_t requested = 0;
    Status result;
    // GDBus refuses a call whose arguments do not match the introspection data before it gets
    // here; the type test only guards against that changing.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(u)"))) {
        result = failf("Failed to read message: %s", strerror(EINVAL));
    } else {
        g_variant_get(params, "(u)", &requested);
        // The sender is null on a connection without a bus daemon; the empty string then goes to
        // the authorisation check in its place.
        result = change_state(platform_, state_, sender ? sender : "", requested);
    }
    // Each path answers the invocation exactly once, since both return functions take it over;
    // hence the return inside this block.
    if (!result) {
        g_warning("ChangeState(): %s", result.error().message().c_str());
        g_dbus_method_invocation_return_dbus_error(inv, kErrorFailed,
                                                   result.error().message().c_str());
        return;
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
}

GDBusMessage* Service::on_message(GDBusConnection*, GDBusMessage* msg, gboolean incoming,
                                  gpointer self)
{
    // GDBus runs filters on its own worker thread while the idle check runs in the main loop,
    // which is why the time is stored atomically. Outgoing messages do not extend the service's
    // life.
    if (incoming)
        static_cast<Service*>(self)->last_traffic_us_.store(g_get_monotonic_time());
    // Passed on unchanged; returning null would swallow the message.
    return msg;
}

gboolean Service::on_idle_check(gpointer data)
{
    auto* self = static_cast<Service*>(data);
    gint64 idle_us = gint64(self->idle_.count()) * 1000;
    gint64 quiet = g_get_monotonic_time() - self->last_traffic_us_.load();
    if (quiet >= idle_us) {
        g_main_loop_quit(self->loop_);
        return G_SOURCE_REMOVE;
    }
    // Look again when the idle time since the last message has passed.
    GSource* s = g_timeout_source_new(guint((idle_us - quiet) / 1000 + 1));
    g_source_set_callback(s, &Service::on_idle_check, self, nullptr);
    g_source_attach(s, g_main_context_get_thread_default());
    g_source_unref(s);
    // Each timer fires once. The new source above takes over, as the interval differs from check
    // to check.
    return G_SOURCE_REMOVE;
}

int Service::run()
{
    // Null stands for the global default context, and the GLib calls below accept it as such.
    GMainContext* ctx = g_main_context_get_thread_default();
    loop_ = g_main_loop_new(ctx, FALSE);
    GSource* s = g_timeout_source_new(guint(idle_.count()));
    g_source_set_callback(s, &Service::on_idle_check, this, nullptr);
    g_source_attach(s, ctx);
    g_source_unref(s);
    g_main_loop_run(loop_);

    // A failure here is logged and does not stop the shutdown. Zero means that there is no socket
    // to notify, and a negative value is the error number with its sign reversed.
    int rc = sd_notify(0, "STOPPING=1");
    if (rc <= 0)
        g_warning("Systemd could not be informed about shutdown: %s",
                  rc == 0 ? "NOTIFY_SOCKET not set" : strerror(-rc));
    // Given up before the remaining calls are answered, so that the bus stops sending new calls
    // for the name here and the loop below can run dry.
    if (auto ok = dbus::release_name(bus_.get(), kBusName); !ok) {
        g_critical("Failed to release well-known bus name: %s", ok.error().message().c_str());
        return 1;
    }
    // Answer every call that reached us before the name was gone.
    while (g_main_context_iteration(ctx, FALSE)) {}
    GErrorSlot err;
    // Replies are queued and written by GDBus in the background; without the flush the process
    // could exit before the last of them were sent.
    if (!g_dbus_connection_flush_sync(bus_.get(), nullptr, err.out())) {
        g_critical("Error while processing final D-Bus requests: %s", err.message());
        return 1;
    }
    return 0;
}

} // namespace bwc::ranfel
