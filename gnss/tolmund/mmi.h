// The GNSS daemon's LED quality states (LED context `mmi_ctx`): one ReplaceState call per change of
// state, none for the current state or while the LEDs are not enabled.
#pragma once

#include "base/error.h"
#include "base/glib.h"

namespace tolmund {

inline constexpr const char* kMmiDomain = "gps_mmi";

enum MmiState : unsigned {
    kMmiOff = 0,
    kMmiFindingFix = 1,
    kMmiPoorAccuracy = 2,
    kMmiGoodAccuracy = 3,
};

class Mmi {
public:
    // gps_mmi_setup: takes a system-bus connection and enables the states; a second call fails.
    bwc::Status setup();
    // gps_mmi_update_state. A failed call leaves the current state as it was, so the next request
    // for the same state calls again.
    bwc::Status update_state(unsigned state);
    // Drops the connection and disables the states.
    void release();

    bool enabled() const { return enabled_; }
    unsigned current() const { return current_; }

private:
    bool enabled_ = false;
    bwc::GObjectPtr<GDBusConnection> conn_;
    unsigned current_ = kMmiOff;
};

} // namespace tolmund
