// Pairing feedback: LED states on the LED controller and sounds on the feedback service, one table
// row at a time.
#pragma once

#include "base/error.h"
#include "base/glib.h"

#include <memory>
#include <string>
#include <vector>

namespace bwc::vorlick {

enum MmiSfbType { MMI_SFB_NONE = 0, MMI_SFB_SHORT, MMI_SFB_S2, MMI_SFB_S3, MMI_SFB_LONG, MMI_SFB_S2_L, MMI_SFB_TYPE_LAST };
enum MmiDevice { MMI_BEEPER = 0, MMI_VIBRATOR = 1 };
enum MmiEvent { MMI_INITIALIZE = 0, MMI_START_SCANNING = 1, MMI_PAIRING_SUCCESS = 2, MMI_PAIRING_FAILURE = 3 };

inline constexpr size_t kMaxCancel = 15;

// "BEEPER_SHORT", "VIBRATOR_S2", ...; asserts a type below MMI_SFB_TYPE_LAST and not none.
std::string mmi_effect_name(MmiDevice device, MmiSfbType type);
// The event's name in messages ("initialize", "start scanning", ...).
const char* mmi_event_name(MmiEvent event);

// The two calls feedback makes (each synchronous, 5 s).
class MmiBus {
public:
    virtual ~MmiBus() = default;
    virtual Status replace_state(const std::vector<std::string>& set, const std::vector<std::string>& cancel) = 0;
    virtual Status action(const std::string& effect) = 0;
};

// The feedback record: a system-bus connection of its own.
Result<std::unique_ptr<MmiBus>> mmi_init();

// One row of an event: LED state to set (or none), LED list (or none, ended by a null), beeper and
// vibrator types, repeat count; a negative repeat count ends the event.
struct MmiRow {
    const char* set;
    const char* const* leds;
    MmiSfbType beeper, vibrator;
    int repeat;
};

// For each row: ReplaceState (set: the row's state; cancel: its LED list without that state, at
// most 15 names; a failure is a warning and the row goes on), then the row's sounds `repeat` times
// (0 counts as 1); the first failed sound ends the repeats.
void run_rows(MmiBus& bus, const char* event_name, const MmiRow* rows);
void run_events(MmiBus& bus, MmiEvent event);
inline void mmi_set_start_scanning(MmiBus& bus)
{
    run_events(bus, MMI_INITIALIZE);
    run_events(bus, MMI_START_SCANNING);
}
inline void mmi_set_pairing_succeeded(MmiBus& bus) { run_events(bus, MMI_PAIRING_SUCCESS); }
inline void mmi_set_pairing_failed(MmiBus& bus) { run_events(bus, MMI_PAIRING_FAILURE); }

} // namespace bwc::vorlick
