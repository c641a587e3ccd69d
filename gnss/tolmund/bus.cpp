/*
 * Runs the sd-bus system connection inside a GLib main loop through a custom event source.
 * connection() opens the bus once and attaches the source; from then on prepare passes sd-bus's
 * wanted events and deadline to GLib, check looks for activity and dispatch processes messages.
 * The more flag carries unfinished work from one dispatch to the next.
 */
#include "bus.h"

#include <glib.h>

#include <cerrno>
#include <cstring>

namespace tolmund::bus {

namespace {

// How many messages one dispatch handles before the loop gets its turn again.
constexpr int kMessagesPerDispatch = 64;

struct BusSource {
    // Must stay the first member: GLib allocates the whole struct and passes it around as a
    // GSource pointer.
    GSource source;
    sd_bus* bus;
    gpointer tag;
    GIOCondition events;
    bool more;  // the last dispatch stopped with messages left
};

gboolean prepare(GSource* s, gint* timeout)
{
    auto* b = reinterpret_cast<BusSource*>(s);
    *timeout = -1;
    // Messages already queued inside sd-bus do not make the socket readable, so the loop must not
    // sleep on it.
    if (b->more) return TRUE;
    int events = sd_bus_get_events(b->bus);
    auto wanted = static_cast<GIOCondition>(events < 0 ? 0 : events);
    if (wanted != b->events) {
        g_source_modify_unix_fd(s, b->tag, wanted);
        b->events = wanted;
    }
    uint64_t until = 0;
    // sd-bus and GLib both count CLOCK_MONOTONIC microseconds. Setting the ready time wakes the
    // context, so it is set only when it changes.
    gint64 ready = sd_bus_get_timeout(b->bus, &until) >= 0 && until != UINT64_MAX
                       ? static_cast<gint64>(until)
                       : -1;
    if (g_source_get_ready_time(s) != ready) g_source_set_ready_time(s, ready);
    return FALSE;
}

// An expired ready time is detected by GLib itself and needs no test here.
gboolean check(GSource* s)
{
    auto* b = reinterpret_cast<BusSource*>(s);
    return b->more || g_source_query_unix_fd(s, b->tag) != 0;
}

// With 130 steps of work, two calls process 64 each and set more; the third handles 2 and stops
// when sd_bus_process returns 0.
gboolean dispatch(GSource* s, GSourceFunc, gpointer)
{
    auto* b = reinterpret_cast<BusSource*>(s);
    b->more = false;
    for (int i = 0; i < kMessagesPerDispatch; ++i) {
        int r = sd_bus_process(b->bus, nullptr);
        if (r < 0) {
            g_warning("system bus connection: %s", strerror(-r));
            return G_SOURCE_REMOVE;
        }
        if (r == 0) return G_SOURCE_CONTINUE;
    }
    b->more = true;
    return G_SOURCE_CONTINUE;
}

GSourceFuncs kFuncs = {prepare, check, dispatch, nullptr, nullptr, nullptr};

sd_bus* g_bus = nullptr;

} // namespace

bwc::Result<sd_bus*> connection()
{
    if (g_bus) return g_bus;
    sd_bus* b = nullptr;
    if (int r = sd_bus_open_system(&b); r < 0)
        return bwc::failf("cannot connect to the system bus: %s", strerror(-r));
    GSource* s = g_source_new(&kFuncs, sizeof(BusSource));
    auto* bs = reinterpret_cast<BusSource*>(s);
    bs->bus = b;
    bs->more = false;
    // Matches the condition registered on the next line, so prepare modifies it only on a real
    // change.
    bs->events = G_IO_IN;
    bs->tag = g_source_add_unix_fd(s, sd_bus_get_fd(b), G_IO_IN);
    g_source_set_name(s, "tolmund bus");
    g_source_attach(s, g_main_context_get_thread_default());
    // The context holds its own reference, which keeps the source alive.
    g_source_unref(s);
    g_bus = b;
    return g_bus;
}

} // namespace tolmund::bus
