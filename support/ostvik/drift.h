// The frequency drift learned by the NTP daemon, as its drift file holds it: a decimal number of
// ppm followed by the line's newline and nothing else.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace bwc::ostvik {

// The largest correction accepted: the kernel's own limit on the frequency offset.
inline constexpr double kMaxDriftPpm = 500.0;

// The drift in ppm, or the reason it was refused (the text after "Failed to get drift number
// from <file>: "): the parser's error, "short read" when the number is not followed by exactly a
// newline, the range error for a value that is not finite or beyond ±500 ppm.
std::expected<double, std::string> parse_drift(std::string_view bytes);

// The kernel's frequency offset for a drift: ppm × 65536, truncated.
long frequency_offset(double ppm);

} // namespace bwc::ostvik
