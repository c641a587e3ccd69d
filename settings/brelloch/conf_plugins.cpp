// The plug-in manager: loading, key ownership and routing of keys to their plug-ins.
#include "tessor.h"

#include "debug_log.h"

#include <cstring>

// Splits a flat set of settings among plug-ins and merges their answers. Everything hangs off this
// pointer: an array that owns the plug-ins, and a table from key to plug-in that only borrows
// them. load_conf_plugins creates both and has to come first; after release_conf_plugins a new
// load is possible. Writing takes two steps: dispatch_conf_to_plugins queues a pair with the key's
// owner, then apply_dispatched_conf hands each plug-in its queue in one call. retrieve_conf queues
// and calls in one go.
conf_plugin_context* cpc = nullptr;

namespace {

// Keys are owned ignoring ASCII case.
guint key_hash(gconstpointer key)
{
    // Keys that key_equal calls equal must hash alike, so the hash is taken over a lower-case
    // copy: "Port" and "PORT" both hash as "port". Change the two functions together, or lookups
    // start to miss.
    gchar* lower = g_ascii_strdown(static_cast<const gchar*>(key), -1);
    guint h = g_str_hash(lower);
    g_free(lower);
    return h;
}

gboolean key_equal(gconstpointer a, gconstpointer b)
{
    return g_ascii_strcasecmp(static_cast<const gchar*>(a), static_cast<const gchar*>(b)) == 0;
}

void free_builder(GVariantBuilder*& b)
{
    if (b) g_variant_builder_unref(b);
    b = nullptr;
}

// A null module is normal: plug-ins registered through add_conf_plugins have none.
void unload(GModule* module, const char* function)
{
    if (module && !g_module_close(module))
        debug_log(4, "[WARNING]<%s:%d> Failed to unload %s: %s", function, __LINE__,
                  g_module_name(module), g_module_error());
}

// Runs for each element when the plug-in array is freed. Builders still set here hold entries that
// were queued but never handed over; they are discarded.
void free_plugin(gpointer data)
{
    auto* p = static_cast<conf_plugin*>(data);
    g_free(p->name);
    free_builder(p->pending_settings);
    free_builder(p->pending_keys);
    unload(p->module, "release_conf_plugins");
    g_free(p);
}

// Checks the function table before anything is allocated, so a failure leaves nothing to free. The
// table and the name are both copied, and the caller's struct need not outlive the call.
conf_plugin* new_conf_plugin(const qsto_func_set* funcs, GError** error)
{
    const char* missing = !funcs->get_plugin_name ? "get_plugin_name should not be NULL"
                        : !funcs->get_conf        ? "get_conf should not be NULL"
                        : !funcs->set_conf        ? "set_conf should not be NULL"
                        : !funcs->get_key_list    ? "get_key_list should not be NULL"
                                                  : nullptr;
    if (missing) {
        g_set_error_literal(error, CONF_PLUGINS_ERROR, -1, missing);
        return nullptr;
    }
    const gchar* name = funcs->get_plugin_name();
    if (!name) {
        g_set_error_literal(error, CONF_PLUGINS_ERROR, -1, "get_plugin_name returned NULL");
        return nullptr;
    }
    auto* p = g_new0(conf_plugin, 1);
    p->funcs = *funcs;
    p->name = g_strdup(name);
    return p;
}

// Hands `p` over to the plug-in array. The first plug-in to claim a key keeps it: if one lists
// "port" and a later one "PORT", the later claim is dropped with a warning, yet that plug-in is
// still installed with its other keys.
void install_plugin(conf_plugin* p)
{
    GVariant* keys = p->funcs.get_key_list();
    if (keys) {
        // Takes over a floating reference and leaves a full one alone, so the unref below is right
        // whichever kind the plug-in returned.
        g_variant_take_ref(keys);
        GVariantIter it;
        const gchar* key;
        g_variant_iter_init(&it, keys);
        while (g_variant_iter_next(&it, "&s", &key)) {
            auto* owner = static_cast<conf_plugin*>(g_hash_table_lookup(cpc->keys, key));
            // "&s" lends a pointer into `keys`, which is released below, so the table needs its
            // own copy; it frees that copy with g_free.
            if (!owner)
                g_hash_table_insert(cpc->keys, g_strdup(key), p);
            else
                DEBUG_LOG_WARNING("key %s is already defined in plugin %s, drop the key inplugin %s",
                                  key, owner->name, p->name);
        }
        g_variant_unref(keys);
    }
    // Read before the add, so it equals the position the plug-in is about to get.
    p->index = cpc->plugins->len;
    g_ptr_array_add(cpc->plugins, p);
    DEBUG_LOG_INFO("plugin %s installed", p->name);
}

conf_plugin* load_plugin_from_file(const gchar* dir, const gchar* entry, GError** error)
{
    gchar* path = g_build_path("/", dir, entry, nullptr);
    // Every plug-in exports the same four symbol names; local binding keeps one module's symbols
    // from resolving another's references.
    GModule* module = g_module_open(path, GModuleFlags(G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL));
    if (!module) {
        g_set_error(error, CONF_PLUGINS_ERROR, -1, "dlopen %s failed, %s", path, g_module_error());
        g_free(path);
        return nullptr;
    }
    g_free(path);
    qsto_func_set funcs{};
    struct { const char* symbol; gpointer* slot; } symbols[] = {
        {"qsto_func_get_plugin_name", reinterpret_cast<gpointer*>(&funcs.get_plugin_name)},
        {"qsto_func_get_key_list", reinterpret_cast<gpointer*>(&funcs.get_key_list)},
        {"qsto_func_set_conf", reinterpret_cast<gpointer*>(&funcs.set_conf)},
        {"qsto_func_get_conf", reinterpret_cast<gpointer*>(&funcs.get_conf)},
    };
    // A missing symbol is not reported here. Its slot is set to null, and new_conf_plugin turns
    // that into an error naming the function.
    for (auto& s : symbols)
        if (!g_module_symbol(module, s.symbol, s.slot)) *s.slot = nullptr;
    conf_plugin* p = new_conf_plugin(&funcs, error);
    if (!p) {
        unload(module, __func__);
        return nullptr;
    }
    p->module = module;
    return p;
}

bool have_cpc()
{
    g_return_val_if_fail(cpc != NULL, false);
    return true;
}

// Ends a builder into a full reference (null for none) and forgets it.
GVariant* take(GVariantBuilder*& b)
{
    // Null means nothing was queued, and the callers then skip the plug-in. Since the builder is
    // forgotten, a batch is delivered once: a failed set_conf does not get it again.
    if (!b) return nullptr;
    GVariant* v = g_variant_ref_sink(g_variant_builder_end(b));
    free_builder(b);
    return v;
}

bool empty(GVariant* v) { return !v || g_variant_n_children(v) == 0; }

} // namespace

extern "C" {

GQuark conf_plugins_error_quark(void) { return g_quark_from_static_string("conf-plugins"); }

// With a null `dir` the manager starts empty, ready for add_conf_plugins. The context is set up
// before the directory is opened, so it also exists after a failed open, and another load then
// needs release_conf_plugins first.
gboolean load_conf_plugins(const gchar* dir, GError** error)
{
    if (cpc) {
        g_critical("cpc == NULL");
        g_set_error_literal(error, CONF_PLUGINS_ERROR, -1, "plugins are already loaded");
        return FALSE;
    }
    cpc = g_new0(conf_plugin_context, 1);
    cpc->plugins = g_ptr_array_new_with_free_func(free_plugin);
    cpc->keys = g_hash_table_new_full(key_hash, key_equal, g_free, nullptr);
    if (!dir) return TRUE;

    GError* e = nullptr;
    GDir* d = g_dir_open(dir, 0, &e);
    if (!d) {
        g_propagate_prefixed_error(error, e, "failed to parse plugin dir, ");
        return FALSE;
    }
    while (const gchar* entry = g_dir_read_name(d)) {
        GError* le = nullptr;
        conf_plugin* p = load_plugin_from_file(dir, entry, &le);
        // One entry that cannot be loaded, such as a stray text file, costs a warning and does not
        // stop the others.
        if (!p) {
            DEBUG_LOG_WARNING("Load plugin %s failed, %s", entry, le ? le->message : "Unknown error");
            g_clear_error(&le);
            continue;
        }
        install_plugin(p);
    }
    g_dir_close(d);
    return TRUE;
}

gboolean add_conf_plugins(const qsto_func_set* funcs, GError** error)
{
    if (!have_cpc()) {
        g_set_error_literal(error, CONF_PLUGINS_ERROR, -1, "plugins are not loaded");
        return FALSE;
    }
    g_return_val_if_fail(funcs != NULL, FALSE);
    conf_plugin* p = new_conf_plugin(funcs, error);
    if (!p) return FALSE;
    install_plugin(p);
    return TRUE;
}

void release_conf_plugins(void)
{
    if (!cpc) return;
    g_hash_table_destroy(cpc->keys);
    g_ptr_array_free(cpc->plugins, TRUE);
    g_free(cpc);
    cpc = nullptr;
}

gboolean is_key_acceptable(const gchar* key)
{
    return cpc && key && g_hash_table_contains(cpc->keys, key);
}

// TRUE means queued, not stored. The key travels in the caller's spelling, and a key dispatched
// twice appears twice in the batch, in order.
gboolean dispatch_conf_to_plugins(const gchar* key, const gchar* value)
{
    if (!have_cpc() || !key || !value) return FALSE;
    auto* owner = static_cast<conf_plugin*>(g_hash_table_lookup(cpc->keys, key));
    if (!owner) {
        DEBUG_LOG_WARNING("key %s is not handled by any plugin", key);
        return FALSE;
    }
    if (!owner->pending_settings) owner->pending_settings = g_variant_builder_new(G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(owner->pending_settings, "{ss}", key, value);
    return TRUE;
}

// Returns the rejected keys as a full reference, empty when all were accepted, or null with
// `error` set. A failing plug-in does not stop the later ones, so after an error some settings may
// already be stored.
GVariant* apply_dispatched_conf(GError** error)
{
    GVariantBuilder rejected;
    g_variant_builder_init(&rejected, G_VARIANT_TYPE_STRING_ARRAY);
    GError* first = nullptr;
    for (guint i = 0; cpc && i < cpc->plugins->len; ++i) {
        auto* p = static_cast<conf_plugin*>(g_ptr_array_index(cpc->plugins, i));
        GVariant* settings = take(p->pending_settings);
        if (!settings) continue;
        GError* e = nullptr;
        GVariant* result = p->funcs.set_conf(settings, &e);
        g_variant_unref(settings);
        if (result) g_variant_take_ref(result);
        if (e) {
            DEBUG_LOG_ERROR("Failed to store conf of plugin %s, %s", p->name, e->message);
            // Only the first error is kept for the caller, and propagating hands `e` over; later
            // ones are just logged and must be freed here.
            if (!first)
                g_propagate_prefixed_error(&first, e, "failed to store conf of plugin %s, ", p->name);
            else
                g_error_free(e);
        } else if (empty(result)) {
            DEBUG_LOG_INFO("conf for plugin %s is updated successfully", p->name);
        } else {
            GVariantIter it;
            const gchar* key;
            g_variant_iter_init(&it, result);
            while (g_variant_iter_next(&it, "&s", &key)) {
                DEBUG_LOG_WARNING("%s is rejected by the plugin %s", key, p->name);
                g_variant_builder_add(&rejected, "s", key);
            }
        }
        if (result) g_variant_unref(result);
    }
    if (first) {
        // The builder lives on the stack and is not ended on this path, so its contents have to be
        // cleared by hand. Rejected keys collected so far are lost to the caller, though logged.
        g_variant_builder_clear(&rejected);
        g_propagate_error(error, first);
        return nullptr;
    }
    return g_variant_ref_sink(g_variant_builder_end(&rejected));
}

// Null `keys` asks for every owned key. Unknown keys are skipped with a warning, and the result is
// a full reference, empty rather than null when nothing was found.
GVariant* retrieve_conf(GVariant* keys)
{
    // Consumes a floating argument; for a full one it adds a reference that the unref below gives
    // back, so the caller keeps its own.
    if (keys) g_variant_ref_sink(keys);
    // Groups keys by owner first, so that get_conf runs once per plug-in however many of its keys
    // are asked for.
    auto queue = [](const gchar* key) {
        auto* owner = cpc ? static_cast<conf_plugin*>(g_hash_table_lookup(cpc->keys, key)) : nullptr;
        if (!owner) {
            DEBUG_LOG_WARNING("key %s is not handled by any plugin", key);
            return;
        }
        if (!owner->pending_keys) owner->pending_keys = g_variant_builder_new(G_VARIANT_TYPE_STRING_ARRAY);
        g_variant_builder_add(owner->pending_keys, "s", key);
    };
    if (keys) {
        GVariantIter it;
        const gchar* key;
        g_variant_iter_init(&it, keys);
        while (g_variant_iter_next(&it, "&s", &key)) queue(key);
        g_variant_unref(keys);
    } else if (cpc) {
        GHashTableIter it;
        gpointer key;
        g_hash_table_iter_init(&it, cpc->keys);
        while (g_hash_table_iter_next(&it, &key, nullptr)) queue(static_cast<const gchar*>(key));
    }

    GVariantBuilder conf;
    g_variant_builder_init(&conf, G_VARIANT_TYPE("a{ss}"));
    for (guint i = 0; cpc && i < cpc->plugins->len; ++i) {
        auto* p = static_cast<conf_plugin*>(g_ptr_array_index(cpc->plugins, i));
        GVariant* asked = take(p->pending_keys);
        if (!asked) continue;
        GVariant* result = p->funcs.get_conf(asked);
        g_variant_unref(asked);
        if (result) g_variant_take_ref(result);
        if (empty(result)) {
            DEBUG_LOG_WARNING("Retrieved keys from plugin %s, but there is no result ", p->name);
        } else {
            GVariantIter it;
            const gchar *k, *v;
            g_variant_iter_init(&it, result);
            while (g_variant_iter_next(&it, "{&s&s}", &k, &v)) g_variant_builder_add(&conf, "{ss}", k, v);
        }
        if (result) g_variant_unref(result);
    }
    return g_variant_ref_sink(g_variant_builder_end(&conf));
}

} // extern "C"
