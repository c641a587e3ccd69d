// The connection that carries the fix hot path: gpsd's "fix" signals in and the service's
// properties (with one PropertiesChanged per published fix) out. It is an sd-bus connection
// dispatched on the main loop itself, so a signal is parsed and handled in one step, with no hop
// between threads and no per-message task or source; everything else of the daemon (LEDs, events,
// uid queries) uses the shared GDBus connection. Process-wide; main loop only.
#pragma once

#include "base/error.h"

#include <systemd/sd-bus.h>

namespace tolmund::bus {

// The system-bus connection, opened on first use and attached to the thread-default main context
// of that first caller; null when the bus cannot be reached.
bwc::Result<sd_bus*> connection();

// Owns an sd-bus slot (a match, an object, a pending call) and frees it when it goes.
class Slot {
public:
    Slot() = default;
    explicit Slot(sd_bus_slot* s) : slot_(s) {}
    ~Slot() { reset(); }
    Slot(Slot&& o) noexcept : slot_(o.slot_) { o.slot_ = nullptr; }
    Slot& operator=(Slot&& o) noexcept
    {
        if (this != &o) {
            reset();
            slot_ = o.slot_;
            o.slot_ = nullptr;
        }
        return *this;
    }
    void reset()
    {
        if (slot_) sd_bus_slot_unref(slot_);
        slot_ = nullptr;
    }
    explicit operator bool() const { return slot_ != nullptr; }
    sd_bus_slot** out()
    {
        reset();
        return &slot_;
    }

private:
    sd_bus_slot* slot_ = nullptr;
};

} // namespace tolmund::bus
