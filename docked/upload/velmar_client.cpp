/*
 * Makes blocking D-Bus calls to the upload engine and turns the replies into plain values. The
 * public methods go through call(), which sends the request, sorts the errors and checks the reply
 * type, so the methods can unpack a reply directly. A successful reply belongs to the method that
 * asked for it, which must unreference it after copying the values out.
 */
#include "docked/upload/transfer.h"

#include "base/glib.h"

namespace bwc::transfer {

namespace {
constexpr const char* kService = "com.norv.bwc.Velmar";
constexpr const char* kPath = "/com/norv/bwc/Velmar";
constexpr const char* kIface = "com.norv.bwc.Velmar";

// The engine is absent rather than failing: nobody owns its name, or the object is not there yet.
bool absent(const GError* e)
{
    return g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
           g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
           g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
}
} // namespace

VelmarClient::VelmarClient(GDBusConnection* conn, int timeout_ms)
    : conn_(conn ? static_cast<GDBusConnection*>(g_object_ref(conn)) : nullptr), timeout_ms_(timeout_ms)
{
}

VelmarClient::~VelmarClient()
{
    if (conn_) g_object_unref(conn_);
}

Result<GVariant*> VelmarClient::call(const char* iface, const char* method, GVariant* params, const char* reply_type)
{
    if (!conn_) {
        // A floating params is normally consumed by the bus call; on this early return it must be
        // sunk and released here or it leaks.
        if (params) g_variant_unref(g_variant_ref_sink(params));
        return fail("no system bus connection");
    }
    GErrorSlot err;
    // Blocks the calling thread for up to timeout_ms_. No reply type is passed, as the check below
    // reports a mismatch with its own message.
    GVariant* r = g_dbus_connection_call_sync(conn_, kService, kPath, iface, method, params, nullptr,
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms_, nullptr, err.out());
    if (!r) {
        Error e = Error::from_gerror(err.get());
        // Keeps the message but swaps the domain, so a caller can recognise an absent engine
        // without knowing the D-Bus codes.
        if (absent(err.get())) e = Error(e.message(), kNotOnBusDomain, 1);
        return fail(std::move(e));
    }
    if (reply_type && !g_variant_is_of_type(r, G_VARIANT_TYPE(reply_type))) {
        // The type string belongs to r, so it is copied before r is released.
        std::string got = g_variant_get_type_string(r);
        g_variant_unref(r);
        return failf("error storing dbus response on call to method '%s': reply of type %s, expected %s", method,
                     got.c_str(), reply_type);
    }
    return r;
}

Status VelmarClient::Introspect()
{
    auto r = call("org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)");
    if (!r) return fail(r.error());
    const char* xml = nullptr;
    // "&s" borrows the string from the reply, which therefore has to outlive the XML parse.
    g_variant_get(*r, "(&s)", &xml);
    GErrorSlot err;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, err.out());
    g_variant_unref(*r);
    if (!info) return fail(Error::from_gerror(err.get()));
    g_dbus_node_info_unref(info);
    return {};
}

Result<bool> VelmarClient::FinalizeRecordings()
{
    auto r = call(kIface, "FinalizeRecordings", g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                  "(b)");
    if (!r) return fail(Error::wrap(r.error(), "error finalizing recordings: %w"));
    gboolean b = FALSE;
    g_variant_get(*r, "(b)", &b);
    g_variant_unref(*r);
    return b != FALSE;
}

Result<int32_t> VelmarClient::UploadManifests()
{
    auto r = call(kIface, "UploadManifests", nullptr, "(i)");
    if (!r) return fail(Error::wrap(r.error(), "error starting manifest transfer via dbus api: %w"));
    int32_t n = 0;
    g_variant_get(*r, "(i)", &n);
    g_variant_unref(*r);
    if (n == -1) return fail("unexpected dbus response");
    return n;
}

Status VelmarClient::UploadRecordings()
{
    // With no reply type given, any reply body counts as success.
    auto r = call(kIface, "UploadRecordings", nullptr, nullptr);
    if (!r) return fail(Error::wrap(r.error(), "error starting recordning transfer via dbus api: %w"));
    g_variant_unref(*r);
    return {};
}

Result<int32_t> VelmarClient::Property(const char* name)
{
    auto r = call("org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kIface, name), "(v)");
    if (!r) {
        // "%%w" survives this formatting as "%w", the place where the inner error goes.
        Error inner = Error::wrapf(r.error(), "unable to get property '%s': %%w", name);
        return fail(Error::wrap(inner, "error reading property: %w"));
    }
    GVariant* v = nullptr;
    // "v" yields a new reference, so the inner value outlives the reply and needs its own unref.
    g_variant_get(*r, "(v)", &v);
    g_variant_unref(*r);
    // Only a signed 32-bit value is accepted; a "u" property, for example, fails.
    bool ok = g_variant_is_of_type(v, G_VARIANT_TYPE_INT32);
    int32_t value = ok ? g_variant_get_int32(v) : 0;
    g_variant_unref(v);
    if (!ok) return fail("unexpected property type");
    return value;
}

} // namespace bwc::transfer
