/*
 * Serves streams and their values from a key file that is parsed afresh for each listing and each
 * map request. A stream object holds just its id; asking for its settings or information looks
 * that id up as a group and copies the matching keys into a map. Maps are therefore snapshots that
 * later changes to the file do not touch. The directory is shared by the whole process and guarded
 * by a mutex.
 */
#include "krasna.h"

#include <glib.h>

#include <mutex>
#include <string>

struct _KrasnaStream {
    GObject parent;
    char* id;
};

G_DEFINE_TYPE(KrasnaStream, krasna_stream, G_TYPE_OBJECT)

struct _KrasnaMap {
    GHashTable* values; // key -> string value
};

namespace {

std::mutex g_dir_lock;
std::string g_dir = "/run/krasna";

// Returns a copy, so the path stays valid after the lock is released even if the directory is
// changed meanwhile.
std::string streams_file()
{
    std::lock_guard lock(g_dir_lock);
    return g_dir + "/streams";
}

// The caller owns the returned key file. On failure it is freed here and the GLib message is
// passed on with the path.
GKeyFile* load(GError** error)
{
    GKeyFile* kf = g_key_file_new();
    std::string path = streams_file();
    GError* err = nullptr;
    if (!g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_NONE, &err)) {
        g_set_error(error, KRASNA_ERROR, KRASNA_ERROR_FAILED, "cannot read %s: %s", path.c_str(),
                    err->message);
        g_error_free(err);
        g_key_file_free(kf);
        return nullptr;
    }
    return kf;
}

// Collects the keys that start with the prefix and strips it: with "settings.", the key
// "settings.width" is stored as "width". The map is created at the first match, so no match gives
// null rather than an empty map.
KrasnaMap* map_of(KrasnaStream* stream, const char* prefix)
{
    if (!KRASNA_IS_STREAM(stream)) return nullptr;
    GKeyFile* kf = load(nullptr);
    if (!kf) return nullptr;
    KrasnaMap* map = nullptr;
    gchar** keys = g_key_file_get_keys(kf, stream->id, nullptr, nullptr);
    size_t plen = strlen(prefix);
    // The key list is null when the group no longer exists, and the loop then does nothing.
    for (gchar** k = keys; k && *k; ++k) {
        if (strncmp(*k, prefix, plen) != 0) continue;
        if (!map) {
            map = g_new0(KrasnaMap, 1);
            map->values = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
        }
        gchar* v = g_key_file_get_string(kf, stream->id, *k, nullptr);
        // The table takes ownership of both strings. A value that cannot be read as a string is
        // stored as empty text.
        g_hash_table_insert(map->values, g_strdup(*k + plen), v ? v : g_strdup(""));
    }
    g_strfreev(keys);
    g_key_file_free(kf);
    return map;
}

const char* value_of(KrasnaMap* map, const char* key)
{
    if (!map || !key) return nullptr;
    return static_cast<const char*>(g_hash_table_lookup(map->values, key));
}

} // namespace

G_DEFINE_QUARK(krasna-error-quark, krasna_error)

static void krasna_stream_finalize(GObject* obj)
{
    g_free(KRASNA_STREAM(obj)->id);
    G_OBJECT_CLASS(krasna_stream_parent_class)->finalize(obj);
}

static void krasna_stream_class_init(KrasnaStreamClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = krasna_stream_finalize;
}

static void krasna_stream_init(KrasnaStream*) {}

extern "C" {

GList* krasna_stream_get_all(GError** error)
{
    GKeyFile* kf = load(error);
    if (!kf) return nullptr;
    GList* list = nullptr;
    gchar** groups = g_key_file_get_groups(kf, nullptr);
    for (gchar** g = groups; g && *g; ++g) {
        auto* s = static_cast<KrasnaStream*>(g_object_new(KRASNA_TYPE_STREAM, nullptr));
        s->id = g_strdup(*g);
        // Prepending and reversing once at the end keeps the file's order without walking the list
        // for each stream.
        list = g_list_prepend(list, s);
    }
    g_strfreev(groups);
    g_key_file_free(kf);
    return g_list_reverse(list);
}

const char* krasna_stream_get_id(KrasnaStream* stream)
{
    return KRASNA_IS_STREAM(stream) ? stream->id : nullptr;
}

KrasnaMap* krasna_stream_get_settings(KrasnaStream* stream) { return map_of(stream, "settings."); }
KrasnaMap* krasna_stream_get_info(KrasnaStream* stream) { return map_of(stream, "info."); }

guint32 krasna_map_get_uint32(KrasnaMap* map, const char* key, guint32 fallback)
{
    const char* v = value_of(map, key);
    guint64 n = 0;
    // The whole text must be a number in range: "4294967296" is one too large and gives the
    // fallback, as do a sign or trailing characters.
    if (!v || !g_ascii_string_to_unsigned(v, 10, 0, G_MAXUINT32, &n, nullptr)) return fallback;
    return guint32(n);
}

gboolean krasna_map_get_boolean(KrasnaMap* map, const char* key, gboolean fallback)
{
    const char* v = value_of(map, key);
    if (!v) return fallback;
    if (strcmp(v, "true") == 0) return TRUE;
    if (strcmp(v, "false") == 0) return FALSE;
    return fallback;
}

void krasna_map_unref(KrasnaMap* map)
{
    if (!map) return;
    g_hash_table_unref(map->values);
    g_free(map);
}

void krasna_set_state_dir(const char* dir)
{
    std::lock_guard lock(g_dir_lock);
    g_dir = dir ? dir : "/run/krasna";
}

} // extern "C"
