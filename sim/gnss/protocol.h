// What sim-gnss and its client share.
#pragma once

namespace bwc::sim::gnss {

inline constexpr const char* kDefaultControl = "/run/bwc-sim/gnss.sock";

} // namespace bwc::sim::gnss
