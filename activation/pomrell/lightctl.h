// LED calls of the activation program on the LED controller.
#pragma once

#include "base/error.h"

#include <gio/gio.h>

#include <string>
#include <vector>

namespace bwc::pomrell::lightctl {

inline constexpr const char* kMaskBattery = "LED_STATE_BWC_MASK_BATTERY";
inline constexpr const char* kNotRegistered = "LED_STATE_BWC_NOT_REGISTERED";
inline constexpr const char* kFormatInProgress = "LED_STATE_BWC_FORMAT_IN_PROGRESS";
inline constexpr const char* kFormatFailed = "LED_STATE_BWC_FORMAT_FAILED";
inline constexpr const char* kFormatComplete = "LED_STATE_BWC_FORMAT_COMPLETE";

// SetState with one state.
Status SetLight(GDBusConnection* bus, const std::string& state);
// ReplaceState; any bus failure is "Failed to replace LED states".
Status replaceState(GDBusConnection* bus, const std::vector<std::string>& set, const std::vector<std::string>& cancel);
// Not-registered cancelled, then format-in-progress set (cancelling not-registered and format-failed).
Status FormattingInProgress(GDBusConnection* bus);

} // namespace bwc::pomrell::lightctl
