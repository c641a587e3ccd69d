// Time texts and logged statements shared by the modules of the recording database daemon.
#pragma once

#include "base/error.h"
#include "recdb/schema/recdb_schema.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace sarvik {

// Unix seconds of an ISO 8601 text (fractions dropped; a text without offset is local time), or
// -1 when it does not parse.
int64_t epoch_from_iso8601(std::string_view text);
inline bool is_iso8601(std::string_view text) { return epoch_from_iso8601(text) >= 0; }

// Whole seconds as YYYY-MM-DDTHH:MM:SS followed by "Z" or the offset ("+01", "+05:30"), in local
// time or UTC. Negative seconds are refused.
bwc::Result<std::string> create_ts_str(int64_t secs, bool local);

// Runs a statement with bound values and logs it at debug level with the calling function and
// line. Returns the number of rows changed.
bwc::Result<int> util_sql(sqlite3* db, std::string_view sql, const std::vector<recdb::SqlValue>& values,
                          std::source_location where = std::source_location::current());

// First column of the first row as text (none for no row or NULL).
bwc::Result<std::optional<std::string>> util_get_value(sqlite3* db, std::string_view sql,
                                                       std::initializer_list<recdb::SqlValue> values);

// A time column of the recording group with `uuid`, as Unix seconds, through the database's own
// date conversion. `column` is one of the group's time columns.
bwc::Result<int64_t> util_gettime(sqlite3* db, std::string_view column, std::string_view uuid);

} // namespace sarvik
