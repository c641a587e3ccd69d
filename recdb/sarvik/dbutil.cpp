/*
 * Turns ISO 8601 texts into Unix seconds and back, and gives the daemon's modules thin wrappers
 * around recdb statements. Parsing signals failure with -1, while the other functions return a
 * failed Result. Reading a group's time leaves the date conversion to SQLite, so it does not go
 * through the GLib parser used for texts.
 */
#include "recdb/sarvik/dbutil.h"

#include <glib.h>

#include <ctime>

namespace sarvik {

using bwc::fail;
using bwc::failf;
using bwc::Result;

int64_t epoch_from_iso8601(std::string_view text)
{
    if (text.empty()) return -1;
    const std::string s(text);
    GTimeZone* local = g_time_zone_new_local();
    GDateTime* dt = g_date_time_new_from_iso8601(s.c_str(), local);
    g_time_zone_unref(local);
    if (!dt) return -1;
    const int64_t secs = g_date_time_to_unix(dt);
    g_date_time_unref(dt);
    // A valid time before 1970 also becomes -1, so a caller needs just one test for a negative
    // result.
    return secs < 0 ? -1 : secs;
}

Result<std::string> create_ts_str(int64_t secs, bool local)
{
    if (secs < 0) return failf("Cannot create a timestamp from negative seconds (%lld)", (long long)secs);
    const time_t t = static_cast<time_t>(secs);
    struct tm tm {};
    if (!(local ? localtime_r(&t, &tm) : gmtime_r(&t, &tm))) return fail("Cannot convert the time");
    char buf[64];
    if (strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm) == 0) return fail("Cannot format the time");
    std::string out = buf;
    // Offsets are seconds east of UTC: 19800 gives "+05:30", 3600 gives "+01", and -12600 gives
    // "-03:30". The sign is taken first so that the division and remainder work on a positive
    // number.
    long off = local ? tm.tm_gmtoff : 0;
    if (off == 0) return out + "Z";
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    const long hours = off / 3600, minutes = (off % 3600) / 60;
    out += bwc::strprintf("%c%02ld", sign, hours);
    if (minutes) out += bwc::strprintf(":%02ld", minutes);
    return out;
}

Result<int> util_sql(sqlite3* db, std::string_view sql, const std::vector<recdb::SqlValue>& values,
                     std::source_location where)
{
    // The precision argument is needed because a string_view need not end in a NUL.
    g_debug("%s:%u sql=%.*s\n", where.function_name(), static_cast<unsigned>(where.line()),
            static_cast<int>(sql.size()), sql.data());
    return recdb::execute(db, sql, values);
}

Result<std::optional<std::string>> util_get_value(sqlite3* db, std::string_view sql,
                                                  std::initializer_list<recdb::SqlValue> values)
{
    return recdb::query_text(db, sql, values);
}

Result<int64_t> util_gettime(sqlite3* db, std::string_view column, std::string_view uuid)
{
    // The column name is one of ours, never outside text.
    static constexpr std::string_view kColumns[] = {"starttime",      "stoptime",
                                                    "triggertime_on", "triggertime_off",
                                                    "gps_start_ts",   "gps_stop_ts"};
    // A column name cannot be bound as a parameter and is pasted into the SQL below, so just an
    // exact match from the list may pass.
    bool known = false;
    for (auto c : kColumns) known = known || c == column;
    if (!known) return failf("Not a time column: '%.*s'", int(column.size()), column.data());
    const std::string sql = "SELECT CAST(strftime('%s', " + std::string(column) +
                            ") AS INTEGER) FROM recording_groups_v2 WHERE uuid = ?";
    auto v = recdb::query_text(db, sql, {uuid});
    if (!v) return fail(v.error());
    // An unknown uuid and a time SQLite cannot read (strftime yields NULL) both end here.
    if (!*v) return failf("Failed to convert DB field '%.*s' to a timestamp value", int(column.size()),
                          column.data());
    return g_ascii_strtoll((*v)->c_str(), nullptr, 10);
}

} // namespace sarvik
