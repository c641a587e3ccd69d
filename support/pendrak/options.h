// Command line of the log collector.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pendrak {

inline constexpr unsigned kDefaultPriority = 6;
inline constexpr uint64_t kMinSize = 5000000;
inline constexpr uint64_t kMaxSize = 100000000;
inline constexpr uint64_t kDefaultSize = 20000000;

struct Options {
    unsigned priority = kDefaultPriority;
    uint64_t max_size = kDefaultSize;
    std::string mount_path, root_dir, sub_dir;
    bool log_stdout = false;
    bool help = false;
    std::vector<std::string> warnings; // not fatal: told, and the default used
};

// "20000000", "5MB", "4999K", ...: decimal, optional K/KB (x 1000) or M/MB (x 1,000,000), within
// the allowed range; anything else is "Invalid max log size".
bwc::Result<uint64_t> parse_size(const char* text);

// The options, or the error the usage text shows ("Illegal arguments", "Missing mount path", ...).
bwc::Result<Options> parse_options(int argc, char** argv);

// A size for people, "5.0 MB" (1000-based units, a plain space before the unit).
std::string size_text(uint64_t bytes);

// The usage text, with "Error: <error>" when `error` is not empty.
std::string usage_text(const std::string& error);

} // namespace pendrak
