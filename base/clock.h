// Clock and timer seams. Production code takes a Clock& / Timers& and uses the system ones; tests
// inject ManualClock, which only moves when the test says so and fires due timers in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

typedef struct _GMainContext GMainContext;

namespace bwc {

using Millis = std::chrono::milliseconds;
using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual MonoTime monotonic() const = 0;
    virtual WallTime wall() const = 0;
};

// Timers that run on an event loop. A callback returns true to run again after the same interval.
class Timers {
public:
    using Id = uint64_t;
    using Callback = std::function<bool()>;
    virtual ~Timers() = default;
    virtual Id start(Millis interval, Callback cb) = 0;
    // Cancelling an unknown or already finished timer does nothing.
    virtual void cancel(Id id) = 0;
};

class SystemClock final : public Clock {
public:
    MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }
    WallTime wall() const override { return std::chrono::system_clock::now(); }
    static SystemClock& instance();
};

// Timers on a GLib main context (the thread-default one when null).
class GLibTimers final : public Timers {
public:
    explicit GLibTimers(GMainContext* ctx = nullptr) : ctx_(ctx) {}
    ~GLibTimers() override;
    Id start(Millis interval, Callback cb) override;
    void cancel(Id id) override;

private:
    struct Entry;
    static int fire(void* data);
    GMainContext* ctx_;
    Id next_ = 1;
    std::map<Id, Entry*> live_;
};

// A clock and timer set that stands still until advance() is called.
class ManualClock final : public Clock, public Timers {
public:
    explicit ManualClock(WallTime wall_start = WallTime(std::chrono::seconds(1700000000)))
        : wall_start_(wall_start) {}
    MonoTime monotonic() const override { return MonoTime(elapsed_); }
    WallTime wall() const override
    {
        return wall_start_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
    }
    Id start(Millis interval, Callback cb) override;
    void cancel(Id id) override;
    // Moves time forward by `d`, firing every timer that falls due on the way, in time order.
    void advance(Millis d);
    size_t pending() const { return timers_.size(); }

private:
    struct Timer {
        std::chrono::nanoseconds due;
        Millis interval;
        Callback cb;
    };
    std::chrono::nanoseconds elapsed_{0};
    WallTime wall_start_;
    Id next_ = 1;
    std::map<Id, Timer> timers_;
};

} // namespace bwc
