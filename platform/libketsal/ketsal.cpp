/*
 * Delivers UNIX signals to one callback on the main context of a GMainLoop. Each registered signal
 * gets its own GLib source, whose dispatch passes the number and user data on, so the callback
 * runs as ordinary loop code and not inside a signal handler.
 */
#include "ketsal.h"

#include <glib-unix.h>

#include <csignal>
#include <vector>

struct signal_source {
    GMainLoop* loop;
    signal_source_callback callback;
    gpointer user_data;
    struct Entry {
        signal_source* owner;
        int signum;
        GSource* source;
    };
    // Entries are allocated one by one because each source holds a pointer to its own, which must
    // stay valid when the vector grows.
    std::vector<Entry*> entries;
};

namespace {

gboolean dispatch(gpointer data)
{
    auto* e = static_cast<signal_source::Entry*>(data);
    if (e->owner->callback) e->owner->callback(e->signum, e->owner->user_data);
    return G_SOURCE_CONTINUE;
}

// These are the signals that g_unix_signal_source_new accepts.
bool supported(int signum)
{
    switch (signum) {
    case SIGHUP: case SIGINT: case SIGTERM: case SIGUSR1: case SIGUSR2: case SIGWINCH:
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" signal_source* signal_source_attach(GMainLoop* loop, signal_source_callback callback,
                                               gpointer user_data)
{
    g_return_val_if_fail(loop != nullptr, nullptr);
    return new signal_source{loop, callback, user_data, {}};
}

extern "C" int signal_source_register(signal_source* s, int signum)
{
    g_return_val_if_fail(s != nullptr, -1);
    if (!supported(signum)) return -1;
    for (auto* e : s->entries)
        if (e->signum == signum) return -1;
    auto* e = new signal_source::Entry{s, signum, g_unix_signal_source_new(signum)};
    g_source_set_callback(e->source, dispatch, e, nullptr);
    g_source_attach(e->source, g_main_loop_get_context(s->loop));
    s->entries.push_back(e);
    return 0;
}

extern "C" void signal_source_free(signal_source* s)
{
    if (!s) return;
    for (auto* e : s->entries) {
        // Destroying detaches the source from the context, so dispatch cannot run with the entry
        // deleted below; the unref then drops the reference held since creation.
        g_source_destroy(e->source);
        g_source_unref(e->source);
        delete e;
    }
    delete s;
}
