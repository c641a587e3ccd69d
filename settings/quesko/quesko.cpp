// Configuration item library: item tables over GLib key files.
#include "quesko.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <sys/stat.h>

#undef G_LOG_DOMAIN
// GLib's log macros expand this name where they are used, so defining it after the includes still
// tags every message below. Log handlers select the library's messages by it.
#define G_LOG_DOMAIN "quesko"

namespace {

// A GVariant argument held for the duration of a call (sinks a floating one).
class Borrowed {
public:
    // A floating argument becomes owned here and is freed at the end of the call; for any other,
    // the added reference is dropped again and the caller's count is unchanged.
    explicit Borrowed(GVariant* v) : v_(g_variant_ref_sink(v)) {}
    ~Borrowed() { g_variant_unref(v_); }
    // A copy would release the same reference twice.
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;
    GVariant* get() const { return v_; }

private:
    GVariant* v_;
};

// Matches keys without regard to ASCII case and returns the first hit, or null for an unknown or
// null key. Hash table lookups are case-sensitive, so callers go on with row->key rather than the
// key they were given.
const qsto_conf_item* find_row(const qsto_conf_item* items, const gchar* key)
{
    if (!key) return nullptr;
    for (const qsto_conf_item* row = items; row->key; ++row)
        if (g_ascii_strcasecmp(row->key, key) == 0) return row;
    return nullptr;
}

// Uses lstat, so a dangling symbolic link counts as something present. Other failures, such as a
// denied directory, also give false, which lets the load that follows report them.
bool path_names_nothing(const gchar* path)
{
    struct stat st;
    // A path through a plain file (ENOTDIR) names nothing either.
    return g_lstat(path, &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Loads the key file at `path`; a path naming nothing gives an empty key file.
GKeyFile* load_key_file(const gchar* path, GError** error)
{
    GKeyFile* kf = g_key_file_new();
    if (path_names_nothing(path)) return kf;
    GError* e = nullptr;
    // A file that exists but does not load returns null with the error set, unlike an absent one.
    // Callers may pass a null error.
    if (!g_key_file_load_from_file(kf, path, G_KEY_FILE_NONE, &e)) {
        g_set_error(error, QSTO_ERROR, -1, "failed to load file %s, %s", path, e->message);
        g_error_free(e);
        g_key_file_unref(kf);
        return nullptr;
    }
    return kf;
}

// The table frees both its keys and its values, so whatever is inserted must be a separate
// allocation.
GHashTable* new_values_table()
{
    return g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
}

// The current value of every row: the key file's, else the default (rows with neither are left
// out).
GHashTable* current_values(const qsto_conf_item* items, GKeyFile* kf)
{
    GHashTable* values = new_values_table();
    for (const qsto_conf_item* row = items; row->key; ++row) {
        gchar* v = kf ? g_key_file_get_string(kf, row->group, row->key, nullptr) : nullptr;
        if (!v && row->default_value) v = g_strdup(row->default_value);
        if (v) g_hash_table_replace(values, g_strdup(row->key), v);
    }
    return values;
}

// Turns the floating result of a builder into a full reference, which the caller has to unref.
GVariant* sunk(GVariant* v) { return g_variant_ref_sink(v); }

} // namespace

extern "C" {

GQuark qsto_error_quark(void) { return g_quark_from_static_string("quesko"); }

qsto_conf_parser* qsto_create_conf_parser(const qsto_conf_item* ci_list, const gchar* path)
{
    g_return_val_if_fail(ci_list != NULL, NULL);
    g_return_val_if_fail(path != NULL, NULL);
    GPtrArray* keys = g_ptr_array_new();
    for (const qsto_conf_item* row = ci_list; row->key; ++row) {
        // qsto_parse_conf calls the check without testing it and falls back on the default, so a
        // table lacking either in some row is refused as a whole.
        if (!row->check || !row->default_value) {
            g_ptr_array_free(keys, TRUE);
            return nullptr;
        }
        g_ptr_array_add(keys, const_cast<gchar*>(row->key));
    }
    // Loads the values without checking them; that waits for qsto_parse_conf. A file that cannot
    // be loaded gives the defaults here. The result holds copies, so the key array can be freed
    // right after.
    GVariant* conf = qsto_get_conf(ci_list, path,
                                   g_variant_new_strv(reinterpret_cast<const gchar* const*>(keys->pdata),
                                                      keys->len));
    g_ptr_array_free(keys, TRUE);

    auto* parser = g_new0(qsto_conf_parser, 1);
    parser->values = new_values_table();
    // Only the pointer is kept, so the item table must outlive the parser.
    parser->items = ci_list;
    GVariantIter it;
    const gchar* k;
    const gchar* v;
    g_variant_iter_init(&it, conf);
    while (g_variant_iter_next(&it, "{&s&s}", &k, &v))
        g_hash_table_replace(parser->values, g_strdup(k), g_strdup(v));
    g_variant_unref(conf);
    return parser;
}

void qsto_destroy_conf_parser(qsto_conf_parser* conf)
{
    if (!conf) return;
    g_hash_table_destroy(conf->values);
    g_free(conf);
}

void qsto_parse_conf(qsto_conf_parser* conf, const gchar* key, gpointer target)
{
    g_return_if_fail(conf != NULL);
    g_return_if_fail(key != NULL);
    g_return_if_fail(target != NULL);
    // For an unknown key the target is left untouched, so the caller should have given it a value
    // beforehand.
    const qsto_conf_item* row = find_row(conf->items, key);
    if (!row) {
        g_warning("Key %s does not exist and cannot be parsed", key);
        return;
    }
    auto* value = static_cast<const gchar*>(g_hash_table_lookup(conf->values, row->key));
    // The check also receives the other current values, including any that earlier calls have
    // reset, so for rows that depend on each other the order of parsing affects the result.
    if (!row->check(value, conf->values)) {
        g_warning("%s=%s is invalid, use default value %s", key, value ? value : "(null)",
                  row->default_value);
        // Storing the default lets later checks of related rows compare with the value really in
        // use. The replace frees the old string, so the warning has to come before it and value
        // must be pointed at the default before parsing.
        g_hash_table_replace(conf->values, g_strdup(row->key), g_strdup(row->default_value));
        value = row->default_value;
    }
    if (row->parse) row->parse(value, target);
}

GVariant* qsto_get_conf(const qsto_conf_item* ci_list, const gchar* path, GVariant* keys)
{
    g_return_val_if_fail(ci_list != NULL, NULL);
    g_return_val_if_fail(keys != NULL, NULL);
    // Taken before the type check, so a floating argument of the wrong type is still released.
    Borrowed held(keys);
    g_return_val_if_fail(g_variant_is_of_type(keys, G_VARIANT_TYPE_STRING_ARRAY), NULL);

    // The load error is dropped: an unreadable file acts like a null path and every row gives its
    // default.
    GKeyFile* kf = path ? load_key_file(path, nullptr) : nullptr;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    GVariantIter it;
    const gchar* key;
    g_variant_iter_init(&it, keys);
    while (g_variant_iter_next(&it, "&s", &key)) {
        const qsto_conf_item* row = find_row(ci_list, key);
        // Unknown keys, and rows with neither a stored value nor a default, are left out, so the
        // answer can be shorter than the request.
        if (!row) continue;
        gchar* value = kf ? g_key_file_get_string(kf, row->group, row->key, nullptr) : nullptr;
        if (!value && row->default_value) value = g_strdup(row->default_value);
        if (!value) continue;
        g_debug("read %s: %s", key, value);
        // The answer carries the key as the caller spelled it, so it can be matched with the
        // request.
        g_variant_builder_add(&b, "{ss}", key, value);
        g_free(value);
    }
    if (kf) g_key_file_unref(kf);
    return sunk(g_variant_builder_end(&b));
}

GVariant* qsto_set_conf(const qsto_conf_item* ci_list, const gchar* path, GVariant* settings,
                        GError** error)
{
    g_return_val_if_fail(ci_list != NULL, NULL);
    g_return_val_if_fail(settings != NULL, NULL);
    Borrowed held(settings);
    g_return_val_if_fail(g_variant_is_of_type(settings, G_VARIANT_TYPE("a{ss}")), NULL);

    // The parent directory is created only when the path names nothing. If a plain file stands
    // where a directory is needed, the creation fails and the call ends before any check or apply
    // action.
    if (path && path_names_nothing(path)) {
        gchar* dir = g_path_get_dirname(path);
        if (g_mkdir_with_parents(dir, 0755) != 0) {
            // Saved at once, since the calls that build the messages may change errno.
            int err = errno;
            g_set_error(error, QSTO_ERROR, -1, "failed to create dir %s, %s", dir, g_strerror(err));
            g_warning("Failed to create parent dir for %s, failed to create dir %s, %s", path, dir,
                      g_strerror(err));
            g_free(dir);
            return nullptr;
        }
        g_free(dir);
    }

    GKeyFile* kf = nullptr;
    if (path) {
        GError* e = nullptr;
        // A load failure is logged but does not end the call or set the caller's error. Work goes
        // on with an empty key file, so the save below replaces the old content with the settings
        // accepted now.
        kf = load_key_file(path, &e);
        if (!kf) {
            g_warning("Failed to load config file, %s", e ? e->message : "Unknown error");
            g_clear_error(&e);
        }
    }
    if (!kf) kf = g_key_file_new();

    // Checks see the new values of the whole batch, under the table's spelling of each key.
    GHashTable* values = current_values(ci_list, kf);
    GVariantIter it;
    const gchar* key;
    const gchar* value;
    g_variant_iter_init(&it, settings);
    while (g_variant_iter_next(&it, "{&s&s}", &key, &value)) {
        const qsto_conf_item* row = find_row(ci_list, key);
        // When a key occurs twice in the batch, the later value is the one the checks of other
        // rows see. Unknown keys are entered too and are refused in the next loop.
        g_hash_table_replace(values, g_strdup(row ? row->key : key), g_strdup(value));
    }

    GVariantBuilder rejected;
    g_variant_builder_init(&rejected, G_VARIANT_TYPE_STRING_ARRAY);
    g_variant_iter_init(&it, settings);
    // The values table is complete before this loop and is not changed by it, so the order of two
    // related settings does not matter: interval 100 with duration 50 passes either way round.
    while (g_variant_iter_next(&it, "{&s&s}", &key, &value)) {
        g_debug("set %s: %s", key, value);
        const qsto_conf_item* row = find_row(ci_list, key);
        // A row without a check cannot be set. Refused keys are reported in the caller's spelling,
        // and the remaining settings are still handled.
        if (!row || !row->check || !row->check(value, values)) {
            g_variant_builder_add(&rejected, "s", key);
            continue;
        }
        // Runs for each accepted value before the file is saved, so a failed save does not undo
        // it. The action gets the table's spelling of the key.
        if (row->apply) row->apply(row->key, value);
        g_key_file_set_string(kf, row->group, row->key, value);
    }
    g_hash_table_destroy(values);

    GVariant* result = sunk(g_variant_builder_end(&rejected));
    // With a null path the settings are checked and applied but not stored. Otherwise the file is
    // written even when every setting was refused.
    if (path) {
        GError* e = nullptr;
        if (!g_key_file_save_to_file(kf, path, &e)) {
            g_set_error(error, QSTO_ERROR, -1, "failed to save file %s, %s", path,
                        e ? e->message : "Unknown error");
            g_warning("failed to save file %s, %s", path, e ? e->message : "Unknown error");
            g_clear_error(&e);
            // Null means failure and an empty list means that everything was accepted, so the list
            // is dropped here to keep the two apart.
            g_variant_unref(result);
            result = nullptr;
        }
    }
    g_key_file_unref(kf);
    return result;
}

// Rows whose listed field is 0 are left out, though they can still be read and set by key.
GVariant* qsto_get_key_list(const qsto_conf_item* ci_list)
{
    g_return_val_if_fail(ci_list != NULL, NULL);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_STRING_ARRAY);
    for (const qsto_conf_item* row = ci_list; row->key; ++row)
        if (row->listed) g_variant_builder_add(&b, "s", row->key);
    return sunk(g_variant_builder_end(&b));
}

// An empty string passes; only a missing value is refused.
gboolean qsto_default_check(const gchar* value, GHashTable*) { return value != nullptr; }

gboolean qsto_check_gboolean(const gchar* value, GHashTable*)
{
    if (!value) return FALSE;
    for (const char* word : {"true", "false", "on", "off", "yes", "no", "1", "0"})
        if (g_ascii_strcasecmp(value, word) == 0) return TRUE;
    return FALSE;
}

// Anything but the four words for true gives FALSE, null included. A new word for true must be
// added both here and in qsto_check_gboolean, or it would pass the check and be read as FALSE.
void qsto_parse_gboolean(const gchar* value, gpointer target)
{
    g_return_if_fail(target != NULL);
    gboolean on = FALSE;
    if (value)
        for (const char* word : {"true", "on", "yes", "1"})
            if (g_ascii_strcasecmp(value, word) == 0) on = TRUE;
    *static_cast<gboolean*>(target) = on;
}

void qsto_parse_int(const gchar* value, gpointer target)
{
    g_return_if_fail(target != NULL);
    // Reads 64 bits and keeps the low 32, so 4294967301 gives 5. Null or text without leading
    // digits gives 0; a row that needs limits has to set them in its check.
    gint64 n = value ? g_ascii_strtoll(value, nullptr, 10) : 0;
    *static_cast<gint32*>(target) = static_cast<gint32>(static_cast<guint32>(n));
}

// Stores a new copy that the caller frees. A string already held by the target is not freed, and a
// null value stores null.
void qsto_parse_string(const gchar* value, gpointer target)
{
    g_return_if_fail(target != NULL);
    *static_cast<gchar**>(target) = g_strdup(value);
}

} // extern "C"
