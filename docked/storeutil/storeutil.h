// Small file helpers shared by the docked session's stores: whole-file reads and removals whose
// errors carry the errno (domain "errno"), so a missing file can be told from other failures, and
// the JSON member lookup the stored files use (exact key first, then any letter case).
#pragma once

#include "base/error.h"

#include <jansson.h>

#include <string>

namespace bwc::storeutil {

inline constexpr const char* kErrnoDomain = "errno";

Result<std::string> read_file(const std::string& path);
Status remove_file(const std::string& path);
// The error of a read or removal of a file that does not exist.
bool missing(const Error& e);

json_t* member(json_t* object, const char* key);

} // namespace bwc::storeutil
