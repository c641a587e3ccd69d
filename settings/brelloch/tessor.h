/* The settings service: configuration plug-ins, key routing and the bus interface
 * com.norv.bwc.Tessor. Exported from the brelloch executable, so that code loaded into it (the
 * plug-ins) can call it.
 *
 * Ownership: GVariant arguments are borrowed (a floating one is sunk and released by the
 * callee); GVariant results are new full references the caller releases. Text arguments are
 * borrowed. Keys are routed ignoring ASCII case: a key is owned by the first plug-in that lists it
 * in any case, and is handed to that plug-in as the caller wrote it.
 */
#ifndef TESSOR_H
#define TESSOR_H

#include "quesko.h"

#include <gmodule.h>

G_BEGIN_DECLS

/* One loaded plug-in. */
typedef struct conf_plugin {
    qsto_func_set funcs;
    gchar* name;                       /* copy of get_plugin_name() */
    guint index;                       /* position in cpc->plugins */
    GVariantBuilder* pending_settings; /* a{ss} queued by dispatch_conf_to_plugins(), or null */
    GVariantBuilder* pending_keys;     /* as queued by retrieve_conf(), or null */
    GModule* module;                   /* null for a plug-in installed by add_conf_plugins() */
} conf_plugin;

typedef struct conf_plugin_context {
    GPtrArray* plugins; /* conf_plugin*, in load order; freeing the array frees the records */
    GHashTable* keys;   /* key (owned copy, ASCII case-insensitive) -> owning conf_plugin (borrowed) */
} conf_plugin_context;

/* The plug-in manager of the process, made by load_conf_plugins(). */
extern conf_plugin_context* cpc;

#define CONF_PLUGINS_ERROR (conf_plugins_error_quark())
GQuark conf_plugins_error_quark(void); /* "conf-plugins", code -1 */

/* Creates cpc and loads every entry of `dir` (null: no plug-in) as a plug-in; an entry that fails
 * is skipped with a warning. FALSE when cpc exists or the directory cannot be read. */
gboolean load_conf_plugins(const gchar* dir, GError** error);
/* Installs a plug-in given by its functions (copied), without a module. */
gboolean add_conf_plugins(const qsto_func_set* funcs, GError** error);
/* Destroys the key table and every plug-in (unloading its module) and frees cpc. */
void release_conf_plugins(void);

gboolean is_key_acceptable(const gchar* key);
/* Queues the pair for the key's owner; FALSE (with a warning) when no plug-in owns it. */
gboolean dispatch_conf_to_plugins(const gchar* key, const gchar* value);
/* Hands each plug-in its queued settings, once. Returns a new `as` of the keys the plug-ins
 * rejected (load order), or null with `error` set when a plug-in failed to store its settings;
 * the other plug-ins' settings are applied either way. */
GVariant* apply_dispatched_conf(GError** error);
/* `keys` (as) or null for every key: a new a{ss} of the owned keys' values. */
GVariant* retrieve_conf(GVariant* keys);

gboolean tessor_init(const gchar* dir, GError** error);
void tessor_release(void);
/* `settings` (a{ss}): a new `as` of the rejected keys, the unowned ones first; null with `error`
 * set when a plug-in could not store what it accepted. */
GVariant* tessor_update_conf(GVariant* settings, GError** error);
/* Null-terminated keys, or null for all: a new a{ss}; keys no plug-in owns are left out. */
GVariant* tessor_get_conf(const gchar* const* keys);

/* Owns com.norv.bwc.Tessor on the system bus and exports the interface when the bus is there
 * (owning twice is a no-op); tessor_dbus_close() releases the name and the object. */
gboolean tessor_dbus_init(void);
void tessor_dbus_close(void);

typedef enum {
    TESSOR_DBUS_ERROR_INTERNAL = 0,
    TESSOR_DBUS_ERROR_UNAUTHORIZED = 1,
    TESSOR_DBUS_ERROR_INVALID_ARGUMENT = 2,
} TessorDbusError;
GQuark tessor_dbus_error_quark(void);

G_END_DECLS

#endif
