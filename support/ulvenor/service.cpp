/*
 * Serves Subscribe and Unsubscribe on the system bus from one GLib main loop. run() asks for the
 * name and starts the idle timer; once the connection arrives the object is exported, and both
 * handlers restart the timer, pass admit() and then work on the subscriber file. Idle expiry and
 * signals go through stop(), a lost name or failed export straight to give_up_name(), which ends
 * the loop. The subscription is kept in the file and not in memory, so it outlasts the process.
 */
#include "service.h"

#include "subscriber.h"
#include "ulvenor_xml.h"
#include "zerrit.h"

#include <glib-unix.h>
#include <systemd/sd-daemon.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace bwc::ulvenor {

GQuark app_error_quark()
{
    // The static local runs the registration once, on the first call; later calls return the same
    // quark.
    static GQuark q = dbus::register_error_domain(
        "ulvenor-app-error-quark", {{kFailed, "com.norv.Ulvenor1.Error.Failed"},
                                    {kInvalidArgument, "com.norv.Ulvenor1.Error.InvalidArgument"},
                                    {kTooManySubscribers, "com.norv.Ulvenor1.Error.TooManySubscribers"},
                                    {kNotSubscribed, "com.norv.Ulvenor1.Error.NotSubscribed"}});
    return q;
}

namespace {

void set_error(GError** error, const Error& e)
{
    // An Error with a domain is converted as it is; one without is reported as kFailed in the
    // service's own domain.
    if (!e.domain().empty()) {
        *error = e.to_gerror();
        return;
    }
    g_set_error_literal(error, app_error_quark(), kFailed, e.message().c_str());
}

} // namespace

Service::Service(std::string subscriber_file, std::chrono::milliseconds idle)
    : file_(std::move(subscriber_file)), idle_(idle)
{
    app_error_quark();
}

Service::~Service()
{
    // Zero and null mark what was not created or is already released. After a lost name the idle
    // timer can still be pending, as give_up_name() leaves it alone.
    for (guint id : signal_ids_)
        if (id) g_source_remove(id);
    if (idle_id_) g_source_remove(idle_id_);
    if (owner_id_) g_bus_unown_name(owner_id_);
    if (loop_) g_main_loop_unref(loop_);
}

int Service::run()
{
    loop_ = g_main_loop_new(g_main_context_get_thread_default(), FALSE);
    owner_id_ = g_bus_own_name(G_BUS_TYPE_SYSTEM, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE,
                               &Service::on_bus_acquired, nullptr, &Service::on_name_lost, this,
                               nullptr);
    restart_idle_timer();
    const int sigs[] = {SIGHUP, SIGINT, SIGTERM};
    for (size_t i = 0; i < 3; ++i) signal_ids_[i] = g_unix_signal_add(sigs[i], &Service::on_stop, this);
    g_main_loop_run(loop_);

    // Answer what is still queued before the process goes.
    while (g_main_context_iteration(g_main_context_get_thread_default(), FALSE)) {}
    if (conn_) g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
    return 0;
}

void Service::on_bus_acquired(GDBusConnection* conn, const gchar*, gpointer data)
{
    auto* self = static_cast<Service*>(data);
    self->conn_ = conn;
    // GLib calls this before it requests the name, so the object is in place when callers can
    // first reach it by that name.
    auto obj = dbus::ExportedObject::create(conn, kObjectPath, kIntrospectionXml, kInterface);
    if (!obj) {
        g_critical("Failed to export dbus interface on object path '%s': %s", kObjectPath,
                   obj.error().message().c_str());
        self->give_up_name();
        return;
    }
    self->object_ = std::move(*obj);
    self->object_->on_method("Subscribe", [self](GDBusMethodInvocation* inv, GVariant* p) {
        self->handle_subscribe(inv, p);
    });
    self->object_->on_method("Unsubscribe", [self](GDBusMethodInvocation* inv, GVariant* p) {
        self->handle_unsubscribe(inv, p);
    });
}

void Service::on_name_lost(GDBusConnection*, const gchar* name, gpointer data)
{
    // GLib also calls this when it cannot reach the bus at all; object_ is then still empty.
    g_critical("Lost ownership of well known bus name '%s', or failed to register it", name);
    static_cast<Service*>(data)->give_up_name();
}

gboolean Service::on_stop(gpointer data)
{
    static_cast<Service*>(data)->stop();
    // The source stays installed because its id stays in signal_ids_ and the destructor removes
    // it.
    return G_SOURCE_CONTINUE;
}

void Service::restart_idle_timer()
{
    // One timer at a time, counted from the latest call: with 10000 ms, a call at 4 s moves the
    // stop to 14 s.
    if (idle_id_) g_source_remove(idle_id_);
    idle_id_ = g_timeout_add(guint(idle_.count()), [](gpointer data) -> gboolean {
        auto* self = static_cast<Service*>(data);
        // Cleared first, since G_SOURCE_REMOVE destroys this source and stop() would otherwise
        // remove it as well.
        self->idle_id_ = 0;
        self->stop();
        return G_SOURCE_REMOVE;
    }, this);
}

void Service::stop()
{
    // The 0 keeps NOTIFY_SOCKET in the environment, so a repeated stop can still notify; without
    // that variable the call does nothing.
    sd_notify(0, "STOPPING=1");
    give_up_name();
    if (idle_id_) {
        g_source_remove(idle_id_);
        idle_id_ = 0;
    }
}

void Service::give_up_name()
{
    // May run twice, as when a signal follows the idle stop: the object is then gone, the id is 0
    // and quitting a stopped loop has no effect. The loop must exist, so this is for use from
    // run() onwards.
    object_.reset();
    if (owner_id_) {
        g_bus_unown_name(owner_id_);
        owner_id_ = 0;
    }
    g_main_loop_quit(loop_);
}

bool Service::admit(GDBusMethodInvocation* inv, const char* action, const char* path,
                    GError** error)
{
    // The right is checked before the path, so a caller without it gets the access error even for
    // a bad path.
    if (!zerrit_check_auth(g_dbus_method_invocation_get_sender(inv), action, error)) return false;
    if (!valid_object_path(path)) {
        g_set_error_literal(error, app_error_quark(), kInvalidArgument,
                            "Malformed object path specified");
        return false;
    }
    return true;
}

void Service::handle_subscribe(GDBusMethodInvocation* inv, GVariant* params)
{
    // Comes before the checks, so a refused call also postpones the idle stop.
    restart_idle_timer();
    const char* sender = g_dbus_method_invocation_get_sender(inv);
    const char* path = nullptr;
    // The "&" borrows the string from params, so path is not freed and is valid as long as params
    // is.
    g_variant_get(params, "(&o)", &path);
    GError* error = nullptr;
    // A false return must leave error set: the code below reads its message.
    auto attempt = [&]() -> bool {
        if (!admit(inv, kSubscribeAction, path, &error)) return false;
        // With no file there is nobody to ask about. A file that cannot be read or parsed refuses
        // the call instead of being overwritten.
        if (access(file_.c_str(), F_OK) == 0) {
            auto current = read_subscriber(file_);
            if (!current) {
                set_error(&error, current.error());
                return false;
            }
            // A record whose client has left the bus may be replaced; a living one blocks
            // everybody, its own client included.
            GVariant* owned = g_dbus_connection_call_sync(
                conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "NameHasOwner", g_variant_new("(s)", current->bus_name.c_str()),
                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
            if (!owned) return false;
            gboolean alive = FALSE;
            g_variant_get(owned, "(b)", &alive);
            g_variant_unref(owned);
            if (alive) {
                g_set_error(&error, app_error_quark(), kTooManySubscribers,
                            "Another subscriber already exists and is alive on bus '%s' and "
                            "object path '%s'",
                            current->bus_name.c_str(), current->object_path.c_str());
                return false;
            }
        }
        if (auto ok = write_subscriber(file_, {sender, path}); !ok) {
            set_error(&error, ok.error());
            return false;
        }
        return true;
    };
    if (!attempt()) {
        g_warning("Subscribe(): %s", error->message);
        // Takes ownership of error, so the warning has to read the message before this.
        g_dbus_method_invocation_take_error(inv, error);
        return;
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
}

void Service::handle_unsubscribe(GDBusMethodInvocation* inv, GVariant* params)
{
    restart_idle_timer();
    const char* sender = g_dbus_method_invocation_get_sender(inv);
    const char* path = nullptr;
    g_variant_get(params, "(&o)", &path);
    GError* error = nullptr;
    auto attempt = [&]() -> bool {
        if (!admit(inv, kUnsubscribeAction, path, &error)) return false;
        // Read without an existence check: with no subscription the read fails, and that error is
        // the answer.
        auto current = read_subscriber(file_);
        if (!current) {
            set_error(&error, current.error());
            return false;
        }
        // Name and path must both match, so a client cannot end another's subscription or name a
        // path it did not subscribe.
        if (current->bus_name != sender || current->object_path != path) {
            g_set_error(&error, app_error_quark(), kNotSubscribed,
                        "Caller on bus '%s' and object path '%s' is not currently subscribed.",
                        sender, path);
            return false;
        }
        if (unlink(file_.c_str()) != 0) {
            g_set_error(&error, app_error_quark(), kFailed, "Failed to remove '%s': %s",
                        file_.c_str(), strerror(errno));
            return false;
        }
        return true;
    };
    if (!attempt()) {
        g_warning("Unsubscribe(): %s", error->message);
        g_dbus_method_invocation_take_error(inv, error);
        return;
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
}

} // namespace bwc::ulvenor
