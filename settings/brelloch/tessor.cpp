// The bus interface com.norv.bwc.Tessor over the plug-in manager.
#include "tessor.h"
#include "tessor_internal.h"

#include "base/dbus.h"
#include "debug_log.h"
#include "tessor_xml.h"
#include "zerrit.h"

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr const char* kBusName = "com.norv.bwc.Tessor";
constexpr const char* kObjectPath = "/com/norv/bwc/Tessor";
constexpr const char* kInterface = "com.norv.bwc.Tessor";

// One row ties a bus method to the action its caller must be allowed and to its handler. serve()
// calls run only after the check has passed, and run must answer inv exactly once on every path.
struct Method {
    const char* name;
    const char* access_id;
    void (*run)(GDBusMethodInvocation* inv, GVariant* params);
};

// 0 means that no name is owned or requested. tessor_dbus_init() and tessor_dbus_close() both test
// it.
guint owner_id = 0;
// Set when the bus is acquired, which is later than tessor_dbus_init() returns, and dropped by
// tessor_dbus_close().
std::unique_ptr<bwc::dbus::ExportedObject> exported;
tessor::AccessCheck access_check;

gboolean check_access(const char* sender, const char* action_id, GError** error)
{
    if (access_check) return access_check(sender, action_id, error);
    return zerrit_check_auth(sender, action_id, error);
}

void run_get_conf(GDBusMethodInvocation* inv, GVariant* params)
{
    GVariant* keys = g_variant_get_child_value(params, 0);
    // The array is new but its strings belong to keys. That is why g_free() is enough for the
    // array, and why keys is released only after tessor_get_conf() has used them.
    const gchar** list = g_variant_get_strv(keys, nullptr);
    GVariant* conf = tessor_get_conf(list);
    g_free(list);
    g_variant_unref(keys);
    // The "@" format adds its own reference to a value that is not floating, so the reference held
    // here still has to be released afterwards.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@a{ss})", conf));
    g_variant_unref(conf);
}

void run_get_all_conf(GDBusMethodInvocation* inv, GVariant*)
{
    GVariant* conf = tessor_get_conf(nullptr);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@a{ss})", conf));
    g_variant_unref(conf);
}

// Rejected keys are a normal reply, not an error: {'a': 'b'} with no owner for a answers (['a'],).
// Only a null result, a plug-in that could not store, becomes an error reply.
void run_update_conf(GDBusMethodInvocation* inv, GVariant* params)
{
    GVariant* settings = g_variant_get_child_value(params, 0);
    GError* e = nullptr;
    GVariant* rejected = tessor_update_conf(settings, &e);
    g_variant_unref(settings);
    if (!rejected) {
        g_dbus_method_invocation_return_error_literal(inv, tessor_dbus_error_quark(),
                                                      TESSOR_DBUS_ERROR_INTERNAL,
                                                      e ? e->message : "Internal error");
        g_clear_error(&e);
        return;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@as)", rejected));
    g_variant_unref(rejected);
}

const Method kMethods[] = {
    {"get_conf", "com.norv.bwc.tessor.get-conf", run_get_conf},
    {"get_all_conf", "com.norv.bwc.tessor.get-all-conf", run_get_all_conf},
    {"update_conf", "com.norv.bwc.tessor.update-conf", run_update_conf},
};

// Gate in front of every handler. If access is granted the handler replies; otherwise this
// function does. A refusal and a check that failed get different error names, while the details of
// a failed check go to the log and the caller sees only "Internal error".
void serve(const Method& m, GDBusMethodInvocation* inv, GVariant* params)
{
    const char* sender = g_dbus_method_invocation_get_sender(inv);
    GError* e = nullptr;
    if (check_access(sender, m.access_id, &e)) {
        m.run(inv, params);
        return;
    }
    if (e && e->domain == ZERRIT_ERROR && e->code == ZERRIT_ERROR_UNAUTHORIZED) {
        DEBUG_LOG_ERROR("Unauthorized access of %s by %s", m.access_id, sender ? sender : "(none)");
        g_dbus_method_invocation_return_error_literal(inv, tessor_dbus_error_quark(),
                                                      TESSOR_DBUS_ERROR_UNAUTHORIZED,
                                                      "Unauthorized Access");
    } else {
        DEBUG_LOG_ERROR("Failed to check access of %s by %s, %s", m.access_id,
                        sender ? sender : "(none)", e ? e->message : "Unknown error");
        g_dbus_method_invocation_return_error_literal(inv, tessor_dbus_error_quark(),
                                                      TESSOR_DBUS_ERROR_INTERNAL, "Internal error");
    }
    g_clear_error(&e);
}

void on_bus_acquired(GDBusConnection* conn, const gchar* name, gpointer)
{
    DEBUG_LOG_INFO("Acquired the bus %s", name);
    // Without a valid interface description the service runs without its interface; a failure
    // to export a valid one ends the process.
    GError* e = nullptr;
    // Parsed here only to prove that the text is valid and contains kInterface. The node is then
    // dropped, and create() is given the XML text itself.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kTessorIntrospectionXml, &e);
    if (!node || !g_dbus_node_info_lookup_interface(node, kInterface)) {
        DEBUG_LOG_ERROR("Failed to create the interface %s, %s", kInterface, e ? e->message : "no such interface");
        g_clear_error(&e);
        if (node) g_dbus_node_info_unref(node);
        return;
    }
    g_dbus_node_info_unref(node);
    auto obj = bwc::dbus::ExportedObject::create(conn, kObjectPath, kTessorIntrospectionXml, kInterface);
    if (!obj) {
        DEBUG_LOG_ERROR("Failed to export %s, %s", kObjectPath, obj.error().message().c_str());
        exit(1);
    }
    exported = std::move(*obj);
    // The lambda keeps a reference to the table row, not a copy. This holds because kMethods has
    // static storage and outlives the exported object.
    for (const Method& m : kMethods)
        exported->on_method(m.name, [&m](GDBusMethodInvocation* inv, GVariant* params) { serve(m, inv, params); });
}

void on_name_acquired(GDBusConnection*, const gchar* name, gpointer)
{
    DEBUG_LOG_INFO("Acquired the name %s", name);
}

void on_name_lost(GDBusConnection*, const gchar* name, gpointer)
{
    DEBUG_LOG_ERROR("Lost the name %s", name);
}

} // namespace

void tessor::set_access_check(AccessCheck check) { access_check = std::move(check); }

extern "C" {

GQuark tessor_dbus_error_quark(void)
{
    // A function-local static, so the domain is registered once, on the first call, and later
    // calls return the same quark.
    static GQuark q = bwc::dbus::register_error_domain(
        "tessor-dbus-error-quark", {{TESSOR_DBUS_ERROR_INTERNAL, "com.norv.bwc.Status.Error.Internal"},
                                    {TESSOR_DBUS_ERROR_UNAUTHORIZED, "com.norv.bwc.Status.Error.Unauthorized"},
                                    {TESSOR_DBUS_ERROR_INVALID_ARGUMENT, "com.norv.bwc.Status.Error.InvalidArgument"}});
    return q;
}

gboolean tessor_init(const gchar* dir, GError** error) { return load_conf_plugins(dir, error); }

void tessor_release(void) { release_conf_plugins(); }

GVariant* tessor_update_conf(GVariant* settings, GError** error)
{
    g_return_val_if_fail(settings != NULL, NULL);
    // Takes a reference of its own, or sinks a floating one, so the single unref after the loop is
    // right for both kinds of argument.
    g_variant_ref_sink(settings);
    GVariantBuilder rejected;
    g_variant_builder_init(&rejected, G_VARIANT_TYPE_STRING_ARRAY);
    GVariantIter it;
    const gchar *key, *value;
    g_variant_iter_init(&it, settings);
    // key and value point into settings, which must therefore stay alive until the loop ends. The
    // builder copies the keys it is given.
    while (g_variant_iter_next(&it, "{&s&s}", &key, &value))
        if (!dispatch_conf_to_plugins(key, value)) g_variant_builder_add(&rejected, "s", key);
    g_variant_unref(settings);

    // Runs even when some or all keys had no owner, so unowned keys never hold back the accepted
    // ones.
    GVariant* by_plugins = apply_dispatched_conf(error);
    if (!by_plugins) {
        // The builder is abandoned without g_variant_builder_end(), so its contents must be freed
        // by hand.
        g_variant_builder_clear(&rejected);
        return nullptr;
    }
    // Appending after the first loop is what puts the unowned keys ahead of those the plug-ins
    // rejected.
    g_variant_iter_init(&it, by_plugins);
    while (g_variant_iter_next(&it, "&s", &key)) g_variant_builder_add(&rejected, "s", key);
    g_variant_unref(by_plugins);
    // The builder returns a floating value, and sinking it gives the caller a full reference. With
    // nothing rejected this is an empty array, which stays distinct from the null of a failure.
    return g_variant_ref_sink(g_variant_builder_end(&rejected));
}

// Filters out unowned keys before asking the plug-ins, as retrieve_conf() warns about them. If no
// key is left, an empty array is passed rather than null. The difference matters: null would
// return every key, while the empty array returns none.
GVariant* tessor_get_conf(const gchar* const* keys)
{
    if (!keys) return retrieve_conf(nullptr);
    GVariantBuilder owned;
    g_variant_builder_init(&owned, G_VARIANT_TYPE_STRING_ARRAY);
    for (const gchar* const* k = keys; *k; ++k)
        if (is_key_acceptable(*k)) g_variant_builder_add(&owned, "s", *k);
    return retrieve_conf(g_variant_builder_end(&owned));
}

gboolean tessor_dbus_init(void)
{
    if (owner_id) return TRUE;
    // Registers the error names before any call can arrive, so that the first error reply already
    // carries its proper name.
    tessor_dbus_error_quark();
    // Only starts the request. TRUE from this function does not mean that the name has been
    // acquired; the outcome arrives in the callbacks.
    owner_id = g_bus_own_name(G_BUS_TYPE_SYSTEM, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE,
                              on_bus_acquired, on_name_acquired, on_name_lost, nullptr, nullptr);
    return owner_id != 0;
}

void tessor_dbus_close(void)
{
    if (owner_id) g_bus_unown_name(owner_id);
    // Zeroed so that a second close does nothing to the name and a later tessor_dbus_init() can
    // request it again.
    owner_id = 0;
    exported.reset();
}

} // extern "C"
