// The core-dump subscription as stored on disk: "<unique bus name>,<object path>", no newline,
// in one file whose presence means "one subscriber". Shared by the subscription service, which
// writes it, and the kernel's core-dump handler, which reads it for every dump.
#pragma once

#include "base/error.h"

#include <string>
#include <string_view>

namespace bwc::ulvenor {

inline constexpr const char* kSubscriberFile = "/var/run/ulvenor/current_subscriber";
inline constexpr size_t kMaxObjectPath = 4096;

struct Subscriber {
    std::string bus_name;
    std::string object_path;
};

// "/" alone, or "/" followed by segments of [A-Za-z0-9_] separated by single "/", no "/" at the
// end, at most kMaxObjectPath characters.
bool valid_object_path(std::string_view path);

// Splits at commas into at most three parts; exactly two are required ("Failed to parse
// subscriber file" otherwise).
Result<Subscriber> parse_subscriber(std::string_view text);

// Reads and parses the file. A read failure keeps the GError's domain and code (a missing file
// is G_FILE_ERROR_NOENT).
Result<Subscriber> read_subscriber(const std::string& path);

// Replaces the file whole: writes a temporary file beside it (mode 0644) and renames it over.
Status write_subscriber(const std::string& path, const Subscriber& s);

} // namespace bwc::ulvenor
