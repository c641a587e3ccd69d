/* Configuration items: a static table of settings turned into reading, checking, parsing,
 * applying and storing of key files under "/etc/tessor".
 *
 * Ownership rules for everything below (and for the plug-in symbols at the end):
 * - GVariant arguments are borrowed. The callee neither keeps nor releases a full reference it is
 *   given; a floating reference is sunk and released by the callee (the usual GLib convention),
 *   so `qsto_get_conf(t, p, g_variant_new_strv(...))` does not leak.
 * - GVariant results are new full (non-floating) references; the caller releases them with
 *   g_variant_unref().
 * - Text arguments are borrowed and copied when kept. Text results are documented per function.
 * - Item tables are static and borrowed for the life of any parser made from them.
 * Keys are matched against a table ignoring ASCII case; a key given in another case is read,
 * checked and stored under the table's spelling.
 */
#ifndef QUESKO_H
#define QUESKO_H

#include <glib.h>
#include <gmodule.h>

G_BEGIN_DECLS

#define QSTO_ERROR (qsto_error_quark())
GQuark qsto_error_quark(void); /* the domain "quesko"; every error has code -1 */

/* True when `value` is acceptable. `values` maps every key of the table (table spelling) to its
 * current text, so one key's check can compare with another's; both are borrowed. */
typedef gboolean (*qsto_check_func)(const gchar* value, GHashTable* values);
/* Converts `value` into the caller's variable `target`. */
typedef void (*qsto_parse_func)(const gchar* value, gpointer target);
/* Makes an accepted value take effect at once; `key` has the table's spelling. */
typedef void (*qsto_apply_func)(const gchar* key, const gchar* value);

/* One row of an item table; a table ends with a row whose key is null. */
typedef struct qsto_conf_item {
    int listed;               /* non-zero: reported by qsto_get_key_list() */
    const gchar* key;         /* key inside the key file and on the settings service */
    const gchar* group;       /* key-file group holding the key */
    const gchar* default_value; /* used when the key file has none; required for a parser */
    qsto_check_func check;    /* required for a parser and for storing */
    qsto_parse_func parse;
    qsto_apply_func apply;    /* or null */
} qsto_conf_item;

/* Values of every row, read once; owned by the caller until qsto_destroy_conf_parser(). */
typedef struct qsto_conf_parser {
    GHashTable* values;            /* key (table spelling) -> value; both owned by the table */
    const qsto_conf_item* items;   /* borrowed */
} qsto_conf_parser;

/* Reads every row's value from the key file at `path` (defaults where it has none or cannot be
 * read). Null when a row lacks a default or a check. */
qsto_conf_parser* qsto_create_conf_parser(const qsto_conf_item* ci_list, const gchar* path);
void qsto_destroy_conf_parser(qsto_conf_parser* conf);

/* Checks the key's value, replacing an invalid one by the row's default with a warning, and
 * converts it into `target` (whose type the row's parse function defines). */
void qsto_parse_conf(qsto_conf_parser* conf, const gchar* key, gpointer target);

/* `keys` (as): the values of the requested keys that have a row, as a new a{ss} with the keys as
 * requested. `path` may be null (defaults only). */
GVariant* qsto_get_conf(const qsto_conf_item* ci_list, const gchar* path, GVariant* keys);

/* `settings` (a{ss}): checks each pair against the table (checks see the other new values of the
 * batch), applies and stores the accepted ones, and writes the key file at `path` (when not null).
 * Returns a new `as` of the rejected keys as given (possibly empty). When the key file's directory
 * cannot be created nothing is applied; when the file cannot be written the accepted values have
 * been applied but not stored. Both return null with `error` set (domain QSTO_ERROR). */
GVariant* qsto_set_conf(const qsto_conf_item* ci_list, const gchar* path, GVariant* settings,
                        GError** error);

/* A new `as` of the listed keys in table order. */
GVariant* qsto_get_key_list(const qsto_conf_item* ci_list);

gboolean qsto_default_check(const gchar* value, GHashTable* table);   /* value is not null */
gboolean qsto_check_gboolean(const gchar* value, GHashTable* table);  /* true/false/on/off/yes/no/1/0 */
void qsto_parse_gboolean(const gchar* value, gpointer target);        /* gboolean* */
void qsto_parse_int(const gchar* value, gpointer target);             /* gint32* */
void qsto_parse_string(const gchar* value, gpointer target);          /* gchar**: new copy, g_free() it */

/* The plug-in contract of the settings service: each plug-in exports these four symbols.
 * - qsto_func_get_plugin_name: a constant text owned by the plug-in (never freed).
 * - qsto_func_get_key_list: a new `as` (full reference) the host releases.
 * - qsto_func_get_conf: `keys` (as) borrowed; returns a new a{ss} the host releases.
 * - qsto_func_set_conf: `settings` (a{ss}) borrowed; returns a new `as` of rejected keys, or null
 *   for none; on a failure to store, null with `error` set (a null `error` is allowed). */
typedef const gchar* (*qsto_func_get_plugin_name_t)(void);
typedef GVariant* (*qsto_func_get_key_list_t)(void);
typedef GVariant* (*qsto_func_get_conf_t)(GVariant* keys);
typedef GVariant* (*qsto_func_set_conf_t)(GVariant* settings, GError** error);

typedef struct qsto_func_set {
    qsto_func_get_plugin_name_t get_plugin_name;
    qsto_func_get_key_list_t get_key_list;
    qsto_func_set_conf_t set_conf;
    qsto_func_get_conf_t get_conf;
} qsto_func_set;

/* Declares the four exported symbols of a plug-in bound to `table` and `path`. */
#define QSTO_DEFINE_PLUGIN(name, table, path)                                                     \
    G_MODULE_EXPORT const gchar* qsto_func_get_plugin_name(void) { return name; }                 \
    G_MODULE_EXPORT GVariant* qsto_func_get_key_list(void) { return qsto_get_key_list(table); }   \
    G_MODULE_EXPORT GVariant* qsto_func_get_conf(GVariant* keys)                                  \
    {                                                                                             \
        return qsto_get_conf(table, path, keys);                                                  \
    }                                                                                             \
    G_MODULE_EXPORT GVariant* qsto_func_set_conf(GVariant* settings, GError** error)              \
    {                                                                                             \
        return qsto_set_conf(table, path, settings, error);                                       \
    }

G_END_DECLS

#endif
