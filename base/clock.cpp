/*
 * Runs repeating timers in two ways: on a GLib main context, and on a clock that moves only when
 * told to. In both, the callback's result decides whether the timer runs again, and a callback may
 * cancel its own timer. The GLib timers therefore delay freeing an entry that is firing, while the
 * manual clock looks the timer up again after its callback.
 */
#include "base/clock.h"

#include <glib.h>

namespace bwc {

SystemClock& SystemClock::instance()
{
    static SystemClock c;
    return c;
}

struct GLibTimers::Entry {
    GLibTimers* owner;
    Id id;
    Callback cb;
    GSource* source;
    bool firing = false;
    bool cancelled = false;
};

GLibTimers::~GLibTimers()
{
    for (auto& [id, e] : live_) {
        // Destroying the source detaches it from its context, so fire() cannot be called later
        // with a deleted entry.
        g_source_destroy(e->source);
        g_source_unref(e->source);
        delete e;
    }
}

int GLibTimers::fire(void* data)
{
    auto* e = static_cast<Entry*>(data);
    e->firing = true;
    bool again = e->cb();
    e->firing = false;
    if (again && !e->cancelled) return G_SOURCE_CONTINUE;
    // Finished, or cancelled from inside its own callback: the entry is freed here, after the
    // callback has returned.
    if (!e->cancelled) e->owner->live_.erase(e->id);
    g_source_unref(e->source);
    delete e;
    return G_SOURCE_REMOVE;
}

Timers::Id GLibTimers::start(Millis interval, Callback cb)
{
    auto* e = new Entry{this, next_++, std::move(cb), nullptr};
    e->source = g_timeout_source_new(static_cast<guint>(interval.count()));
    g_source_set_callback(e->source, reinterpret_cast<GSourceFunc>(&GLibTimers::fire), e, nullptr);
    g_source_attach(e->source, ctx_);
    live_[e->id] = e;
    return e->id;
}

void GLibTimers::cancel(Id id)
{
    auto it = live_.find(id);
    if (it == live_.end()) return;
    Entry* e = it->second;
    live_.erase(it);
    // Deleting now would destroy the callback while it is executing, and fire() still reads the
    // entry afterwards.
    if (e->firing) {
        e->cancelled = true;  // fire() frees it when the callback returns
        return;
    }
    g_source_destroy(e->source);
    g_source_unref(e->source);
    delete e;
}

Timers::Id ManualClock::start(Millis interval, Callback cb)
{
    Id id = next_++;
    timers_[id] = Timer{elapsed_ + interval, interval, std::move(cb)};
    return id;
}

void ManualClock::cancel(Id id) { timers_.erase(id); }

void ManualClock::advance(Millis d)
{
    const auto target = elapsed_ + std::chrono::nanoseconds(d);
    for (;;) {
        // Earliest due timer not after the target; ties go to the timer started first.
        auto best = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it)
            if (it->second.due <= target && (best == timers_.end() || it->second.due < best->second.due))
                best = it;
        if (best == timers_.end()) break;
        // Callbacks see the time at which they were due: with a 10 ms repeating timer,
        // advance(25ms) fires at 10 and 20, then stops at 25.
        elapsed_ = best->second.due;
        Id id = best->first;
        Callback cb = best->second.cb;  // the callback may cancel or start timers
        bool again = cb();
        auto it = timers_.find(id);
        if (it == timers_.end()) continue;
        if (again)
            it->second.due = elapsed_ + it->second.interval;
        else
            timers_.erase(it);
    }
    elapsed_ = target;
}

} // namespace bwc
