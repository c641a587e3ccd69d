// An event loop for the named timer that only moves when the test says so: it records how each
// timeout was armed and fires them on demand.
#pragma once

#include "companion/lumbrin/ldx_util.h"

#include <map>

namespace lumbrin::testing {

class FakeLoop final : public TimerLoop {
public:
    struct Source {
        bool seconds;  // armed with second granularity
        guint amount;  // ms or s
        GSourceFunc fn;
        gpointer data;
    };
    guint add_ms(guint ms, GSourceFunc fn, gpointer data) override { return add(false, ms, fn, data); }
    guint add_seconds(guint s, GSourceFunc fn, gpointer data) override { return add(true, s, fn, data); }
    void remove(guint id) override { sources.erase(id); }
    int64_t monotonic_us() override { return now_us; }

    // Fires source `id` as the loop would; a false return removes it.
    void fire(guint id)
    {
        auto it = sources.find(id);
        if (it == sources.end()) return;
        Source s = it->second;
        if (!s.fn(s.data))
            sources.erase(id);
        else
            armed_at_[id] = now_us;
    }
    // Moves time on and fires every source that falls due (one round).
    void advance_ms(int64_t ms)
    {
        now_us += ms * 1000;
        for (auto& [id, due] : snapshot_due()) fire(id);
    }

    std::map<guint, Source> sources;
    int64_t now_us = 1'000'000'000;

private:
    guint add(bool seconds, guint amount, GSourceFunc fn, gpointer data)
    {
        sources[++next_] = Source{seconds, amount, fn, data};
        armed_at_[next_] = now_us;
        return next_;
    }
    std::map<guint, int64_t> snapshot_due()
    {
        std::map<guint, int64_t> due;
        for (auto& [id, s] : sources) {
            const int64_t interval_us = int64_t(s.amount) * (s.seconds ? 1'000'000 : 1000);
            if (armed_at_[id] + interval_us <= now_us) due[id] = armed_at_[id];
        }
        return due;
    }
    guint next_ = 0;
    std::map<guint, int64_t> armed_at_;
};

} // namespace lumbrin::testing
