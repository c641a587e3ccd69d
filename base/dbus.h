// D-Bus helpers on GDBus: the shared system-bus connection, calls with explicit timeouts, owning a
// well-known name, exporting an object from its introspection XML, and named D-Bus errors.
#pragma once

#include "base/error.h"
#include "base/glib.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bwc::dbus {

// Timeout for calls whose callee names none (the library default of 25 s is kept deliberately
// explicit, so every call site states its timeout).
inline constexpr int kDefaultTimeoutMs = 25000;

// The process's shared system-bus connection.
Result<GObjectPtr<GDBusConnection>> system_bus();

// A synchronous method call. `params` may be null or floating (it is consumed). `reply_type` may
// be null to accept any reply. D-Bus errors keep their remote name in the Error's domain
// ("dbus:<name>") so callers can test for them with dbus::is_remote_error().
Result<Variant> call(GDBusConnection* conn, const char* dest, const char* path, const char* iface,
                     const char* method, GVariant* params, const char* reply_type, int timeout_ms);

// Same, with a file-descriptor list passed along.
Result<Variant> call_with_fds(GDBusConnection* conn, const char* dest, const char* path,
                              const char* iface, const char* method, GVariant* params,
                              const char* reply_type, int timeout_ms, GUnixFDList* fds);

// org.freedesktop.DBus.Properties.Get; returns the unboxed value.
Result<Variant> get_property(GDBusConnection* conn, const char* dest, const char* path,
                             const char* iface, const char* property, int timeout_ms);

// The D-Bus error name carried by an Error from call(), or "" when it came from elsewhere.
std::string remote_error_name(const Error& e);
bool is_remote_error(const Error& e, std::string_view name);

// Requests a well-known name and fails unless this connection became its primary owner (the bus
// policy refusing the name is an error too).
Status request_name(GDBusConnection* conn, const char* name);
Status release_name(GDBusConnection* conn, const char* name);

// Unix uid of the connection that sent a message (asks the bus daemon).
Result<uint32_t> caller_uid(GDBusConnection* conn, const char* sender, int timeout_ms = 5000);

// Registers a GError domain so that its codes travel as the given D-Bus error names.
struct ErrorName {
    int code;
    const char* name;
};
GQuark register_error_domain(const char* domain, const std::vector<ErrorName>& names);

// An object exported on the bus for one interface of an introspection document. Methods and
// properties are dispatched to handlers registered by name; a method without a handler answers
// org.freedesktop.DBus.Error.UnknownMethod. Unregistered on destruction.
class ExportedObject {
public:
    // Handlers get the invocation and must return it (g_dbus_method_invocation_return_*), now
    // or later.
    using MethodHandler = std::function<void(GDBusMethodInvocation* inv, GVariant* params)>;
    // Returns the property value (floating or full reference, consumed), or null with `error` set.
    using Getter = std::function<GVariant*(GError** error)>;
    using Setter = std::function<bool(GVariant* value, GError** error)>;

    static Result<std::unique_ptr<ExportedObject>> create(GDBusConnection* conn, const char* path,
                                                          const char* introspection_xml,
                                                          const char* interface_name);
    ~ExportedObject();
    ExportedObject(const ExportedObject&) = delete;
    ExportedObject& operator=(const ExportedObject&) = delete;

    void on_method(const std::string& name, MethodHandler h) { methods_[name] = std::move(h); }
    void on_get(const std::string& name, Getter g) { getters_[name] = std::move(g); }
    void on_set(const std::string& name, Setter s) { setters_[name] = std::move(s); }

    // Emits a signal of this interface from this object (params floating or null, consumed).
    Status emit_signal(const char* name, GVariant* params, const char* destination = nullptr);
    // Emits org.freedesktop.DBus.Properties.PropertiesChanged with the current values of `names`.
    Status emit_properties_changed(const std::vector<std::string>& names);

    GDBusConnection* connection() const { return conn_.get(); }
    const std::string& path() const { return path_; }
    const std::string& interface_name() const { return iface_; }

private:
    ExportedObject() = default;
    static void on_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                        gpointer self);
    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* prop, GError** error, gpointer self);
    static gboolean on_set_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* prop, GVariant* value, GError** error,
                                    gpointer self);

    GObjectPtr<GDBusConnection> conn_;
    GDBusNodeInfo* node_ = nullptr;
    guint registration_ = 0;
    std::string path_;
    std::string iface_;
    std::map<std::string, MethodHandler> methods_;
    std::map<std::string, Getter> getters_;
    std::map<std::string, Setter> setters_;
};

// A signal subscription, removed on destruction.
class SignalSubscription {
public:
    using Handler = std::function<void(const char* sender, const char* path, const char* signal,
                                       GVariant* params)>;
    SignalSubscription() = default;
    // `sender` should be the well-known name of the service that owns the signal, so that no other
    // client of the bus can forge it.
    SignalSubscription(GDBusConnection* conn, const char* sender, const char* iface,
                       const char* member, const char* path, Handler h);
    SignalSubscription(SignalSubscription&&) noexcept;
    SignalSubscription& operator=(SignalSubscription&&) noexcept;
    ~SignalSubscription();
    explicit operator bool() const { return id_ != 0; }

private:
    static void dispatch(GDBusConnection*, const gchar* sender, const gchar* path,
                         const gchar* iface, const gchar* signal, GVariant* params, gpointer data);
    GObjectPtr<GDBusConnection> conn_;
    guint id_ = 0;
    std::unique_ptr<Handler> handler_;
};

// Waits (running the thread-default main context) until `name` has an owner or `timeout_ms`
// passes.
bool wait_for_name(GDBusConnection* conn, const char* name, int timeout_ms);

} // namespace bwc::dbus
