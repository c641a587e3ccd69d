/* The contract between the network-services host and its plug-ins.
 *
 * A plug-in is a shared library exporting `create_plugin`. The host hands it a zeroed table of
 * seven slots; the plug-in fills what it offers. The host calls initialise, then start, waits
 * until is-ready says TRUE, runs a GLib main loop, and at the end calls D-Bus teardown and then
 * de-initialise, always with the private data of slot 6. Slot 3 belongs to the host.
 */
#ifndef TOLVEND_PLUGIN_H
#define TOLVEND_PLUGIN_H

#include <glib.h>

G_BEGIN_DECLS

typedef struct {
    void (*initialise)(void* private_data);       /* slot 0 */
    void (*start)(void* private_data);            /* slot 1 */
    gboolean (*is_ready)(void* private_data);     /* slot 2 */
    void* host;                                    /* slot 3: the host's own */
    void (*dbus_teardown)(void* private_data);    /* slot 4 */
    void (*deinitialise)(void* private_data);     /* slot 5 */
    void* private_data;                            /* slot 6 */
} TolvendPluginOps;

typedef void (*TolvendCreatePlugin)(TolvendPluginOps* ops);

G_END_DECLS

#endif
