// The battery wear statistics: when the battery was first seen and the accumulated discharge in
// percentage points, kept as one tab-separated line in a file replaced atomically.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <string>

namespace bwc::ostrela {

struct Entry {
    int64_t first_seen = 0;   // seconds since the epoch
    int64_t last_written = 0; // seconds since the epoch
    uint32_t recorded = 0;    // percent
    uint32_t discharge = 0;   // percentage points
};

// ISO 8601 in UTC: "YYYY-MM-DDTHH:MM:SS", then ".ffffff" only when the microseconds are not 0,
// then "Z".
std::string format_time(int64_t seconds, int32_t microseconds = 0);

// Parses a file's text: exactly four tab-separated fields (trailing white space of each ignored),
// two ISO 8601 times and two unsigned decimal numbers that fit 32 bits.
Result<Entry> parse_line(const std::string& text);

// The line for `e` with the writing time `now_us` (microseconds since the epoch).
std::string format_line(const Entry& e, int64_t now_us);

// Replaces the file atomically with the line; on success e.last_written becomes `now_us` in whole
// seconds. `line` receives the text written.
Status write_entry(const std::string& path, Entry& e, int64_t now_us, std::string* line = nullptr);

// The statistics step of a report with capacity `c`: raises the recorded capacity, or, after a
// fall of more than 8 points or any fall below 8 %, adds the fall to the discharge. True when the
// entry must be written.
bool account(Entry& e, uint32_t c);

} // namespace bwc::ostrela
