/*
 * Converts the statistics between the one-line file text and an Entry, and decides which charge
 * changes count as wear. The caller starts from parse_line() or a fresh Entry, passes each charge
 * to account(), and calls write_entry() when that returns true. account() touches memory only, so
 * a rise reaches the disk with the next counted fall. Bad text and failed writes come back as
 * errors.
 */
#include "stats.h"

#include <glib.h>

#include <vector>

namespace bwc::ostrela {

namespace {

constexpr uint32_t kLowLevel = 8;   // percent: every point below is counted at once
constexpr uint32_t kMinFall = 8;    // points: smaller falls wait

// UTC applies only to text that names no zone of its own. A fraction of a second is dropped by the
// conversion to Unix time.
Result<int64_t> parse_time(const std::string& s)
{
    GTimeZone* utc = g_time_zone_new_utc();
    GDateTime* t = g_date_time_new_from_iso8601(s.c_str(), utc);
    g_time_zone_unref(utc);
    if (!t) return fail("not an ISO 8601 time");
    int64_t v = g_date_time_to_unix(t);
    g_date_time_unref(t);
    return v;
}

Result<uint32_t> parse_count(const std::string& s)
{
    guint64 v = 0;
    GError* e = nullptr;
    // Whole field, base 10, no sign; the file's fields are 32-bit counters.
    if (!g_ascii_string_to_unsigned(s.c_str(), 10, 0, G_MAXUINT64, &v, &e)) {
        g_clear_error(&e);
        return failf("Failed to parse guint64 from string (%s)!", s.c_str());
    }
    if (v > G_MAXUINT32) return failf("Value (%s) is out of range!", s.c_str());
    return uint32_t(v);
}

} // namespace

std::string format_time(int64_t seconds, int32_t microseconds)
{
    GDateTime* t = g_date_time_new_from_unix_utc(seconds);
    // GLib returns null for a time it cannot represent, and the result is then an empty string.
    if (!t) return {};
    gchar* base = g_date_time_format(t, "%Y-%m-%dT%H:%M:%S");
    g_date_time_unref(t);
    std::string out = base ? base : "";
    g_free(base);
    if (microseconds != 0) out += strprintf(".%06d", int(microseconds));
    return out + "Z";
}

Result<Entry> parse_line(const std::string& text)
{
    // Empty fields are kept, so two tabs in a row still count as a field, which parse_count() then
    // refuses.
    gchar** fields = g_strsplit(text.c_str(), "\t", -1);
    std::vector<std::string> f;
    for (gchar** p = fields; *p; ++p) f.push_back(g_strchomp(*p));
    g_strfreev(fields);
    if (f.size() != 4) return failf("Malformed line, wrong number of fields: %s", text.c_str());
    Entry e;
    auto first = parse_time(f[0]);
    if (!first) return failf("Failed to parse first seen string %s", f[0].c_str());
    auto last = parse_time(f[1]);
    if (!last) return failf("Failed to parse last written string: %s", f[1].c_str());
    auto cap = parse_count(f[2]);
    if (!cap) return fail(Error::wrap(std::move(cap.error()), "Failed to parse capacity string: %w"));
    auto dis = parse_count(f[3]);
    if (!dis)
        return fail(Error::wrap(std::move(dis.error()), "Failed to parse discharge cycle string: %w"));
    e.first_seen = *first;
    e.last_written = *last;
    e.recorded = *cap;
    e.discharge = *dis;
    return e;
}

std::string format_line(const Entry& e, int64_t now_us)
{
    std::string first = format_time(e.first_seen);
    std::string last = format_time(now_us / G_USEC_PER_SEC, int32_t(now_us % G_USEC_PER_SEC));
    return strprintf("%s\t%s\t%u\t%u\n", first.c_str(), last.c_str(), e.recorded, e.discharge);
}

Status write_entry(const std::string& path, Entry& e, int64_t now_us, std::string* line)
{
    std::string text = format_line(e, now_us);
    if (line) *line = text;
    GError* err = nullptr;
    if (!g_file_set_contents(path.c_str(), text.c_str(), gssize(text.size()), &err)) {
        Error out(err->message);
        g_error_free(err);
        return fail(out);
    }
    // Updated only after the file was replaced, so it matches what is on disk.
    e.last_written = now_us / G_USEC_PER_SEC;
    return {};
}

// Small falls wait and add up because the recorded value does not move. From 100, a charge of 92
// is ignored (92 + 8 is not below 100), while 91 adds 9. From 10, 9 and 8 wait and 7 adds 3.
bool account(Entry& e, uint32_t c)
{
    uint32_t& s = e.recorded;
    // Equal values leave here too, so the fall computed below is at least 1.
    if (c >= s) {
        s = c;
        return false;
    }
    if (c + kMinFall < s || c < kLowLevel) {
        uint32_t fall = s - c;
        // A 32-bit counter that stops at its maximum rather than wrapping to a small number.
        e.discharge = e.discharge > G_MAXUINT32 - fall ? G_MAXUINT32 : e.discharge + fall;
        s = c;
        return true;
    }
    return false;
}

} // namespace bwc::ostrela
