/*
 * Receives Trigger signals over D-Bus and hands their parameters to a handler only when the sender
 * is the current owner of the expected bus name. A name watch keeps owner_ up to date, and the
 * subscription leads to on_signal, which checks each sender against current_owner. Until the watch
 * has reported, current_owner asks the bus itself and stores the answer in owner_.
 */
#include "recdb/sarvik/trigger_source.h"

#include <glib.h>

namespace sarvik {

TriggerSource::TriggerSource(GDBusConnection* conn, Handler handler)
    : conn_(bwc::ref_object(conn)), handler_(std::move(handler))
{
    // The callbacks hold a raw this, so the watch must end before the object does.
    watch_ = g_bus_watch_name_on_connection(
        conn, kTriggerBusName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
            static_cast<TriggerSource*>(self)->owner_ = owner;
        },
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<TriggerSource*>(self)->owner_.clear(); },
        this, nullptr);
    sub_ = bwc::dbus::SignalSubscription(conn, kTriggerBusName, kTriggerInterface, "Trigger", kTriggerPath,
                                         [this](const char* sender, const char* path, const char*, GVariant* p) {
                                             on_signal(sender, path, p);
                                         });
}

TriggerSource::~TriggerSource()
{
    if (watch_) g_bus_unwatch_name(watch_);
}

std::string TriggerSource::current_owner()
{
    // The watch reports the owner asynchronously; a signal may come first.
    if (owner_.empty()) {
        auto r = bwc::dbus::call(conn_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kTriggerBusName),
                                 "(s)", 1000);
        // A failed call leaves owner_ empty, so the next signal asks again.
        if (r) {
            const char* o = nullptr;
            g_variant_get(r->get(), "(&s)", &o);
            owner_ = o;
        }
    }
    return owner_;
}

void TriggerSource::on_signal(const char* sender, const char* path, GVariant* params)
{
    // The bus stamps signals with the sender's unique name, such as ":1.42", so the comparison
    // needs the owner's unique name and not the well-known one. An unknown owner is "" and matches
    // no real sender.
    if (!sender || !path || std::string(path) != kTriggerPath || current_owner() != sender) {
        g_warning("Ignoring a Trigger signal from '%s' at '%s': not sent by %s", sender ? sender : "",
                  path ? path : "", kTriggerBusName);
        return;
    }
    handler_(params);
}

} // namespace sarvik
