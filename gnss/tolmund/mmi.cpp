/*
 * Turns a quality state into a single LED request over a system-bus connection held from setup()
 * to release(), remembering the last state that was accepted.
 */
#include "mmi.h"

#include "base/dbus.h"
#include "devsvc/ledclient/ledclient.h"

#include <string>
#include <vector>

namespace tolmund {

namespace {

// Indexed by MmiState; kMmiOff has no LED name, and the loop in update_state() starts after it.
const char* const kStateNames[] = {
    nullptr,
    "LED_STATE_GPS_FINDING_FIX",
    "LED_STATE_GPS_FIX_WITH_POOR_ACCURACY",
    "LED_STATE_GPS_FIX_WITH_GOOD_ACCURACY",
};

} // namespace

bwc::Status Mmi::setup()
{
    if (conn_) return bwc::fail("GPS MMI is already set up", kMmiDomain, -1);
    auto bus = bwc::dbus::system_bus();
    if (!bus) return bwc::fail(std::move(bus.error()));
    conn_ = std::move(*bus);
    enabled_ = true;
    current_ = kMmiOff;
    return {};
}

bwc::Status Mmi::update_state(unsigned state)
{
    if (state > kMmiGoodAccuracy) return bwc::fail("invalid GPS MMI state", kMmiDomain, -1);
    if (!enabled_ || state == current_) return {};
    std::vector<std::string> set, cancel;
    // State 2 sets the poor-accuracy name and cancels the other two; kMmiOff matches none, so all
    // three are cancelled.
    for (unsigned s = kMmiFindingFix; s <= kMmiGoodAccuracy; ++s)
        (s == state ? set : cancel).push_back(kStateNames[s]);
    bwc::led::Client leds(bwc::ref_object(conn_.get()),
                          [](const std::string& line) { g_warning("%s", line.c_str()); });
    if (auto r = leds.replace_state(set, cancel, "update LED controller"); !r)
        return bwc::fail(std::move(r.error()));
    current_ = state;
    return {};
}

void Mmi::release()
{
    conn_.reset();
    enabled_ = false;
}

} // namespace tolmund
