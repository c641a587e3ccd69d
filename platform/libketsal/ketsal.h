/* UNIX signals delivered as main-loop events.
 *
 * Stand-in for the platform's signal-source library: signals registered on a source are turned
 * into callbacks on the main context of the loop the source was attached to, so a daemon handles
 * SIGTERM and SIGINT on its main thread like any other event.
 */
#ifndef KETSAL_H
#define KETSAL_H

#include <glib.h>

G_BEGIN_DECLS

typedef struct signal_source signal_source;

/* Called on the loop's thread once per delivered signal. */
typedef void (*signal_source_callback)(int signum, gpointer user_data);

/* A new signal source for `loop` (borrowed; the caller keeps it alive while the source lives).
 * No signal is delivered until it is registered. Free it with signal_source_free(). */
signal_source* signal_source_attach(GMainLoop* loop, signal_source_callback callback,
                                    gpointer user_data);

/* Delivers `signum` (SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2 or SIGWINCH) through the source.
 * Returns 0, or -1 for an unsupported signal or one already registered. */
int signal_source_register(signal_source* source, int signum);

/* Detaches every registered signal and frees the source (null is ignored). */
void signal_source_free(signal_source* source);

G_END_DECLS

#endif
