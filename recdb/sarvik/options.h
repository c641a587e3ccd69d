// Command line of the recording database daemon.
#pragma once

#include "recdb/sarvik/recgroups.h"

#include <string>

namespace sarvik {

enum class OptionsResult { kRun, kHelp, kInvalid };

// Parses "--ts"/"-t" and "--eph"/"-e" (decimal, leading digits; no digits read as 0) into
// `limits`, replacing a negative value by its default with a warning.
OptionsResult parse_options(int argc, char** argv, GnssLimits& limits);
std::string usage_text(const char* program);

} // namespace sarvik
