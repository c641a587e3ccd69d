/*
 * Makes blocking GDBus calls that report failure as Error values, and ties exported objects and
 * signal subscriptions to C++ lifetimes. Method calls go through call_with_fds, where
 * error_from_call puts the remote error name in the Error's domain; remote_error_name reads it
 * back later, even through added context. In the other direction GDBus invokes static callbacks
 * with a raw pointer, which leads them to the registered handler. Both classes therefore
 * unregister before they release what that pointer refers to.
 */
#include "base/dbus.h"

#include <gio/gunixfdlist.h>

namespace bwc::dbus {

namespace {
constexpr const char* kRemotePrefix = "dbus:";

// Leaves freeing e to the caller. A remote failure gets a domain such as
// "dbus:org.freedesktop.DBus.Error.ServiceUnknown"; a local one, such as a timeout, keeps its GLib
// domain. Either way the code is the one GLib assigned.
Error error_from_call(const char* method, GError* e)
{
    std::string text = e->message ? e->message : "";
    std::string domain;
    int code = e->code;
    if (g_dbus_error_is_remote_error(e)) {
        // The name has to be read first: if it isn't registered, it exists only inside the
        // message, in the part that stripping removes.
        GCharPtr name(g_dbus_error_get_remote_error(e));
        domain = std::string(kRemotePrefix) + (name ? name.get() : "");
        g_dbus_error_strip_remote_error(e);
        text = e->message ? e->message : "";
    } else {
        domain = g_quark_to_string(e->domain);
    }
    return Error(strprintf("%s: %s", method, text.c_str()), domain, code);
}
} // namespace

Result<GObjectPtr<GDBusConnection>> system_bus()
{
    GErrorSlot err;
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, err.out());
    if (!c) return failf("cannot connect to the system bus: %s", err.message());
    return GObjectPtr<GDBusConnection>(c);
}

Result<Variant> call_with_fds(GDBusConnection* conn, const char* dest, const char* path,
                              const char* iface, const char* method, GVariant* params,
                              const char* reply_type, int timeout_ms, GUnixFDList* fds)
{
    GErrorSlot err;
    GVariant* reply = nullptr;
    // GDBus fails the call when the reply has another type, so callers that pass a type can unpack
    // the reply without checking it.
    const GVariantType* rt = reply_type ? G_VARIANT_TYPE(reply_type) : nullptr;
    if (fds) {
        reply = g_dbus_connection_call_with_unix_fd_list_sync(conn, dest, path, iface, method,
                                                              params, rt, G_DBUS_CALL_FLAGS_NONE,
                                                              timeout_ms, fds, nullptr, nullptr,
                                                              err.out());
    } else {
        reply = g_dbus_connection_call_sync(conn, dest, path, iface, method, params, rt,
                                            G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr,
                                            err.out());
    }
    if (!reply) {
        // error_from_call edits the GError, so it is taken out of the slot, whose get() is const,
        // and freed here by hand.
        GError* e = err.release();
        Error out = error_from_call(method, e);
        g_error_free(e);
        return fail(std::move(out));
    }
    return Variant(reply);
}

Result<Variant> call(GDBusConnection* conn, const char* dest, const char* path, const char* iface,
                     const char* method, GVariant* params, const char* reply_type, int timeout_ms)
{
    return call_with_fds(conn, dest, path, iface, method, params, reply_type, timeout_ms, nullptr);
}

Result<Variant> get_property(GDBusConnection* conn, const char* dest, const char* path,
                             const char* iface, const char* property, int timeout_ms)
{
    auto r = call(conn, dest, path, "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", iface, property), "(v)", timeout_ms);
    if (!r) return fail(Error::wrapf(std::move(r.error()), "get %s.%s", iface, property));
    GVariant* inner = nullptr;
    // Unboxing yields a new full reference, so the value outlives the reply. For a string property
    // the caller gets type "s", not "(v)".
    g_variant_get(r->get(), "(v)", &inner);
    return Variant(inner);
}

std::string remote_error_name(const Error& e)
{
    const std::string& d = e.domain();
    // Error::domain() looks through wrapped causes, so the name survives wrapf.
    // "dbus:org.example.Busy" loses its first 5 characters and gives "org.example.Busy"; a domain
    // such as "errno" gives an empty string.
    if (d.rfind(kRemotePrefix, 0) == 0) return d.substr(std::char_traits<char>::length(kRemotePrefix));
    return {};
}

bool is_remote_error(const Error& e, std::string_view name) { return remote_error_name(e) == name; }

Status request_name(GDBusConnection* conn, const char* name)
{
    // DO_NOT_QUEUE makes the bus refuse a taken name at once rather than put this connection in
    // line for it.
    auto r = call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "RequestName", g_variant_new("(su)", name, 4u /* DO_NOT_QUEUE */), "(u)",
                  kDefaultTimeoutMs);
    if (!r) return fail(Error::wrapf(std::move(r.error()), "cannot own %s", name));
    guint32 result = 0;
    g_variant_get(r->get(), "(u)", &result);
    // The call itself succeeds even when the name is refused, so the reply code decides: 3, for a
    // name owned elsewhere, ends up here.
    if (result != 1 /* PRIMARY_OWNER */ && result != 4 /* ALREADY_OWNER */)
        return failf("cannot own %s: the name has another owner", name);
    return {};
}

Status release_name(GDBusConnection* conn, const char* name)
{
    auto r = call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "ReleaseName", g_variant_new("(s)", name), "(u)", kDefaultTimeoutMs);
    if (!r) return fail(Error::wrapf(std::move(r.error()), "cannot release %s", name));
    return {};
}

Result<uint32_t> caller_uid(GDBusConnection* conn, const char* sender, int timeout_ms)
{
    auto r = call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "GetConnectionUnixUser", g_variant_new("(s)", sender), "(u)", timeout_ms);
    if (!r) return fail(Error::wrapf(std::move(r.error()), "cannot identify %s", sender));
    // A sender that has already left the bus has produced an error above, so uid is filled from a
    // real answer.
    guint32 uid = 0;
    g_variant_get(r->get(), "(u)", &uid);
    return uid;
}

GQuark register_error_domain(const char* domain, const std::vector<ErrorName>& names)
{
    // The quark keeps this pointer instead of a copy, so domain must live as long as the process,
    // as a string literal does.
    GQuark q = g_quark_from_static_string(domain);
    for (const auto& n : names) g_dbus_error_register_error(q, n.code, n.name);
    return q;
}

// ---------------------------------------------------------------------------------------------
// ExportedObject

Result<std::unique_ptr<ExportedObject>> ExportedObject::create(GDBusConnection* conn,
                                                               const char* path,
                                                               const char* introspection_xml,
                                                               const char* interface_name)
{
    // Built on the heap because GDBus keeps the raw address as callback data. The early returns
    // below destroy a half-built object, which the destructor handles by testing registration_ and
    // node_.
    std::unique_ptr<ExportedObject> self(new ExportedObject());
    GErrorSlot err;
    self->node_ = g_dbus_node_info_new_for_xml(introspection_xml, err.out());
    if (!self->node_) return failf("bad introspection data: %s", err.message());
    GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(self->node_, interface_name);
    if (!info) return failf("introspection data has no interface %s", interface_name);
    static const GDBusInterfaceVTable vtable = {&ExportedObject::on_call,
                                                &ExportedObject::on_get_property,
                                                &ExportedObject::on_set_property, {}};
    self->conn_ = ref_object(conn);
    self->path_ = path;
    self->iface_ = interface_name;
    // Calls arrive through the main context that is the thread default here, so handlers can still
    // be added after create returns, provided that context hasn't run in between.
    self->registration_ = g_dbus_connection_register_object(conn, path, info, &vtable, self.get(),
                                                            nullptr, err.out());
    if (!self->registration_) return failf("cannot export %s: %s", path, err.message());
    return self;
}

ExportedObject::~ExportedObject()
{
    // Members are destroyed after this body, so the handlers outlive the registration that leads
    // to them.
    if (registration_) g_dbus_connection_unregister_object(conn_.get(), registration_);
    if (node_) g_dbus_node_info_unref(node_);
}

void ExportedObject::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                             gpointer data)
{
    auto* self = static_cast<ExportedObject*>(data);
    auto it = self->methods_.find(method);
    if (it == self->methods_.end()) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "no such method");
        return;
    }
    // Answering consumes inv, so the handler must not touch it afterwards. params is only
    // borrowed: a handler that answers later needs its own reference to it.
    it->second(inv, params);
}

GVariant* ExportedObject::on_get_property(GDBusConnection*, const gchar*, const gchar*,
                                          const gchar*, const gchar* prop, GError** error,
                                          gpointer data)
{
    auto* self = static_cast<ExportedObject*>(data);
    auto it = self->getters_.find(prop);
    if (it == self->getters_.end()) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", prop);
        return nullptr;
    }
    return it->second(error);
}

gboolean ExportedObject::on_set_property(GDBusConnection*, const gchar*, const gchar*,
                                         const gchar*, const gchar* prop, GVariant* value,
                                         GError** error, gpointer data)
{
    auto* self = static_cast<ExportedObject*>(data);
    auto it = self->setters_.find(prop);
    if (it == self->setters_.end()) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "%s is read-only", prop);
        return FALSE;
    }
    // Nothing here announces the new value; PropertiesChanged goes out only through
    // emit_properties_changed.
    return it->second(value, error) ? TRUE : FALSE;
}

Status ExportedObject::emit_signal(const char* name, GVariant* params, const char* destination)
{
    GErrorSlot err;
    if (!g_dbus_connection_emit_signal(conn_.get(), destination, path_.c_str(), iface_.c_str(),
                                       name, params, err.out()))
        return failf("cannot emit %s: %s", name, err.message());
    return {};
}

// Asks the getters for fresh values and sends them in one signal. A name without a getter, or
// whose getter returns null, is left out: for {"A", "B"} with a getter for A alone, the signal
// carries A. It is sent even when nothing remains.
Status ExportedObject::emit_properties_changed(const std::vector<std::string>& names)
{
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    for (const auto& n : names) {
        auto it = getters_.find(n);
        if (it == getters_.end()) continue;
        GErrorSlot err;
        GVariant* v = it->second(err.out());
        if (v) g_variant_builder_add(&changed, "{sv}", n.c_str(), v);
    }
    GErrorSlot err;
    // emit_signal doesn't fit, since it sends under iface_ and this signal belongs to the
    // Properties interface. g_variant_new closes the builder, and the null stands for an empty
    // list of invalidated names.
    if (!g_dbus_connection_emit_signal(conn_.get(), nullptr, path_.c_str(),
                                       "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                       g_variant_new("(sa{sv}as)", iface_.c_str(), &changed,
                                                     nullptr),
                                       err.out()))
        return failf("cannot emit PropertiesChanged: %s", err.message());
    return {};
}

// ---------------------------------------------------------------------------------------------
// SignalSubscription

SignalSubscription::SignalSubscription(GDBusConnection* conn, const char* sender,
                                       const char* iface, const char* member, const char* path,
                                       Handler h)
    : conn_(ref_object(conn)), handler_(std::make_unique<Handler>(std::move(h)))
{
    // GDBus gets the address of the heap-held Handler, not of this object, so a subscription can
    // be moved without subscribing again.
    id_ = g_dbus_connection_signal_subscribe(conn, sender, iface, member, path, nullptr,
                                             G_DBUS_SIGNAL_FLAGS_NONE, &SignalSubscription::dispatch,
                                             handler_.get(), nullptr);
}

// Clearing the source's id_ leaves its destructor nothing to unsubscribe.
SignalSubscription::SignalSubscription(SignalSubscription&& o) noexcept
    : conn_(std::move(o.conn_)), id_(std::exchange(o.id_, 0)), handler_(std::move(o.handler_))
{
}

SignalSubscription& SignalSubscription::operator=(SignalSubscription&& o) noexcept
{
    if (this != &o) {
        // The old subscription must end before the next lines replace the connection it was made
        // on and free the Handler it points to.
        if (id_) g_dbus_connection_signal_unsubscribe(conn_.get(), id_);
        conn_ = std::move(o.conn_);
        id_ = std::exchange(o.id_, 0);
        handler_ = std::move(o.handler_);
    }
    return *this;
}

SignalSubscription::~SignalSubscription()
{
    if (id_) g_dbus_connection_signal_unsubscribe(conn_.get(), id_);
}

void SignalSubscription::dispatch(GDBusConnection*, const gchar* sender, const gchar* path,
                                  const gchar*, const gchar* signal, GVariant* params,
                                  gpointer data)
{
    (*static_cast<Handler*>(data))(sender, path, signal, params);
}

bool wait_for_name(GDBusConnection* conn, const char* name, int timeout_ms)
{
    // Widening before the multiplication keeps long waits from overflowing int: 3000000 ms is
    // 3000000000 µs. With a timeout of zero the loop never runs and the result is false without
    // asking the bus.
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    while (g_get_monotonic_time() < deadline) {
        auto r = call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                      "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name), "(b)",
                      1000);
        // A failed query counts as "no owner yet" and is tried again.
        if (r) {
            gboolean has = FALSE;
            g_variant_get(r->get(), "(b)", &has);
            if (has) return true;
        }
        // Runs what is already pending, without blocking, so callbacks go on during the wait;
        // callers must expect them to be entered from here.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(20000);
    }
    return false;
}

} // namespace bwc::dbus
