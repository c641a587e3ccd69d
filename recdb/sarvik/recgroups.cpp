/*
 * Merges recording events and trigger signals into one row of recording_groups_v2 per group UUID.
 * The create and trigger events can come first in either order, so each checks whether the row
 * exists and then updates or inserts just its own columns. The finish event is matched by
 * recording id and relies on the id remembered in current_main_ from the last "bwc" create event.
 * A trigger is stored before the fix is looked at, because the stop check reads the start time
 * back from the row and the position is written with a plain UPDATE.
 */
#include "recdb/sarvik/recgroups.h"

#include "recdb/sarvik/dbutil.h"

#include <glib.h>

#include <cmath>
#include <cstdio>

namespace sarvik {

using bwc::Error;
using bwc::fail;
using bwc::failf;
using bwc::Result;
using bwc::Status;
using recdb::SqlValue;

namespace {

const char* or_null(const char* s) { return s ? s : "(null)"; }

// Used for error texts only; a time that cannot be formatted becomes a placeholder, so the message
// about the fix is still produced.
std::string utc_text(int64_t secs)
{
    auto t = create_ts_str(secs, false);
    return t ? *t : "<invalid>";
}

// Positions are bound to the SQL as text with fixed decimals, so 59.1234567 is stored as
// 59.123457.
std::string six_decimals(double v) { return bwc::strprintf("%.6f", v); }

// The eph check of a fix: a value that is not a finite number never passes.
bool eph_out_of_bounds(double eph, int32_t limit)
{
    // The fraction is dropped before comparing: with a limit of 100, 100.9 becomes 100 and passes,
    // while 101.0 fails. The finite test has to be there because every ordered comparison with NaN
    // is false, which would let NaN pass.
    return !std::isfinite(eph) || std::trunc(eph) > static_cast<double>(limit);
}

Error eph_error(double eph, int32_t limit)
{
    return Error(bwc::strprintf("The GPS eph value is out of bounds actual: '%f' limit: '%d'", eph, limit),
                 kGpsErrorDomain, kEphOutOfBounds);
}

} // namespace

std::optional<Fix> unpack_fix(GVariant* properties)
{
    // The type is checked first because g_variant_lookup needs a dictionary. Each lookup also
    // fails on a different value type, so a timestamp sent as a 32-bit integer counts as missing.
    if (!properties || !g_variant_is_of_type(properties, G_VARIANT_TYPE("a{sv}"))) return std::nullopt;
    Fix f;
    if (!g_variant_lookup(properties, "timestamp", "x", &f.timestamp) ||
        !g_variant_lookup(properties, "longitude", "d", &f.longitude) ||
        !g_variant_lookup(properties, "latitude", "d", &f.latitude) ||
        !g_variant_lookup(properties, "eph", "d", &f.eph))
        return std::nullopt;
    return f;
}

// The two triggers use different age rules. A start fix may be at most max_age seconds older than
// the trigger, while a stop fix must be newer than the group's start trigger. The first failed
// check decides the error, and timestamp 0 is tested before either rule since it means no fix at
// all.
Status validate_fix(const Fix& fix, bool on, int64_t trigger_secs, const GnssLimits& limits,
                    const std::function<Result<int64_t>()>& trigger_on_secs)
{
    if (fix.timestamp == 0) return fail("No GPS fix is available", kGpsErrorDomain, kNoFix);
    if (on) {
        int64_t age = 0;
        // With the default limit of 91 and a trigger at 1000, a fix at 909 has age 91 and passes,
        // and one at 908 has age 92 and fails. A fix newer than the trigger gives a negative age
        // and passes. The overflow flag is needed because a wrapped difference could turn negative
        // and look recent.
        const bool overflow = __builtin_sub_overflow(trigger_secs, fix.timestamp, &age);
        if (overflow || age > limits.max_age)
            return fail(bwc::strprintf("GPS timestamp is too old, last fix time: '%s' current time: '%s' "
                                       "(%ld seconds)",
                                       utc_text(fix.timestamp).c_str(), utc_text(trigger_secs).c_str(),
                                       static_cast<long>(age)),
                        kGpsErrorDomain, kFixTooOld);
        if (eph_out_of_bounds(fix.eph, limits.max_eph)) return fail(eph_error(fix.eph, limits.max_eph));
        return {};
    }
    // The start time comes through a callback so that the database is read for a stop trigger
    // only. If it cannot be read, the fix is refused, as there is nothing to compare it with.
    auto on_secs = trigger_on_secs();
    if (!on_secs) return fail(Error::wrap(on_secs.error(), "Failed to get trigger on time: %w"));
    // Equal times are refused too: with the start trigger at 1000, a fix at 1000 fails and one at
    // 1001 passes.
    if (fix.timestamp <= *on_secs)
        return fail(bwc::strprintf("Last GPS fix time is older the trigger on time fix-time: '%s' "
                                   "trigger on: '%s'",
                                   utc_text(fix.timestamp).c_str(), utc_text(*on_secs).c_str()),
                    kGpsErrorDomain, kFixTooOld);
    // At the stop trigger a limit below 1 switches the bound off; a non-finite value still fails.
    if (!std::isfinite(fix.eph) || (limits.max_eph >= 1 && eph_out_of_bounds(fix.eph, limits.max_eph)))
        return fail(eph_error(fix.eph, limits.max_eph));
    return {};
}

// The database, overlay and fix source are held by reference and must outlive this object; the
// limits are copied.
RecordingGroups::RecordingGroups(Database& db, Overlay& overlay, FixSource& gnss, GnssLimits limits)
    : db_(db), overlay_(overlay), gnss_(gnss), limits_(limits)
{
}

Result<bool> RecordingGroups::group_exists(const std::string& uuid)
{
    auto n = util_get_value(db_.handle(), "SELECT count(*) FROM recording_groups_v2 WHERE uuid = ?",
                            {std::string_view(uuid)});
    if (!n) return fail(n.error());
    // The count arrives as optional text, so a missing value and "0" both mean that there is no
    // such group.
    return *n && **n != "0";
}

void RecordingGroups::on_create_recording(const char* trigger_name, const char* recording_id,
                                          const char* uuid, const char* start_time)
{
    const std::string name = trigger_name ? trigger_name : "";
    Status r;
    if (name == "bwc") {
        // The id is remembered before the row is written, so the finish event is still handled if
        // the write fails. A newer main recording replaces the older id, and a null id leaves the
        // old one in place.
        if (recording_id) current_main_ = recording_id;
        r = rec_event_start("bwc", uuid, recording_id, start_time);
    } else if (name == "scrubber") {
        // The scrubber event passes no time, because rec_event_start neither checks nor stores one
        // for it.
        r = rec_event_start("scrubber", uuid, recording_id, nullptr);
    } else {
        g_message("Unknown event: '%s'", or_null(trigger_name));
        return;
    }
    if (!r) g_warning("%s", r.error().message().c_str());
}

void RecordingGroups::on_finished_recording(const char* recording_id, const char* stop_time)
{
    // Only the stop of the current main recording counts; scrubber stops and stops of earlier
    // main recordings are ignored.
    if (!recording_id || !current_main_ || *current_main_ != recording_id) return;
    // The id is passed by reference to the optional's content, so the reset must come after the
    // call. It happens even when the write fails, so a repeated finish event for the same
    // recording is ignored.
    if (auto r = rec_event_stop(*current_main_, stop_time); !r)
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
    current_main_.reset();
}

void RecordingGroups::on_trigger(GVariant* params)
{
    // g_variant_get requires a value that matches its format string, so any other signature is
    // turned away here.
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(bsss)"))) {
        g_warning("Ignoring a Trigger signal with the arguments %s",
                  params ? g_variant_get_type_string(params) : "()");
        return;
    }
    gboolean on = FALSE;
    const char *uuid = nullptr, *trigger = nullptr, *ts = nullptr;
    // The "&s" parts borrow their text from params and must not be freed. The on flag is a
    // gboolean because "b" writes a whole int, which would overrun a bool.
    g_variant_get(params, "(b&s&s&s)", &on, &uuid, &trigger, &ts);
    if (auto r = trigger_event(on, uuid, trigger, ts); !r) g_warning("%s", r.error().message().c_str());
}

// All arguments are checked before the database is touched, so a refused event leaves no partial
// row. Only "bwc" needs a time; any other name takes the scrubber path at the end.
Status RecordingGroups::rec_event_start(const std::string& name, const char* uuid,
                                        const char* recording_id, const char* time)
{
    if (name == "bwc" && (!time || !is_iso8601(time))) return failf("Invalid timestamp: %s", or_null(time));
    if (!uuid || !g_uuid_string_is_valid(uuid)) return failf("Invalid UUID: '%s'", or_null(uuid));
    if (!recording_id) return failf("CreateRecording event for '%s' has no RecordingId", name.c_str());
    // An update names only this event's columns, so trigger times, positions and the other
    // recording id already stored for the group are kept.
    auto exists = group_exists(uuid);
    if (!exists) return fail(exists.error());
    const std::string_view u(uuid), id(recording_id);
    if (name == "bwc") {
        const std::string_view t(time);
        if (*exists)
            return db_.update_sql("UPDATE recording_groups_v2 SET recording_id_bwc = ?, starttime = ? "
                                  "WHERE uuid = ?",
                                  {id, t, u});
        return db_.update_sql("INSERT INTO recording_groups_v2 (uuid, recording_id_bwc, starttime) "
                              "VALUES (?, ?, ?)",
                              {u, id, t});
    }
    if (*exists)
        return db_.update_sql("UPDATE recording_groups_v2 SET recording_id_scrubber = ? WHERE uuid = ?",
                              {id, u});
    return db_.update_sql("INSERT INTO recording_groups_v2 (uuid, recording_id_scrubber) VALUES (?, ?)",
                          {u, id});
}

Status RecordingGroups::rec_event_stop(const std::string& recording_id, const char* time)
{
    if (!time || !is_iso8601(time)) return failf("Invalid timestamp: %s", or_null(time));
    // The row is found by recording id because the finish event carries no group UUID, so the
    // create event must have stored that id earlier.
    return db_.update_sql("UPDATE recording_groups_v2 SET stoptime = ? WHERE recording_id_bwc = ?",
                          {std::string_view(time), std::string_view(recording_id)});
}

// The return value tells whether the trigger and an accepted fix were stored. Overlay failures are
// only logged.
Status RecordingGroups::trigger_event(bool on, const std::string& uuid, const std::string& trigger,
                                      const std::string& trigger_ts)
{
    // The position is cleared before any check, so an invalid UUID or a failed write cannot leave
    // the old one on screen after a stop.
    if (!on) {
        if (auto c = overlay_.clear_location(); !c)
            g_warning("Failed to clear the GPS location in the overlay: %s", c.error().message().c_str());
    }
    if (!g_uuid_string_is_valid(uuid.c_str())) return failf("Invalid UUID: '%s'", uuid.c_str());

    auto no_location = [&] {
        // A stop has already asked the overlay to clear its line, so "no location" is shown for a
        // start only.
        if (!on) return;
        if (auto n = overlay_.no_location(); !n)
            g_warning("Failed to set no GPS location in the overlay: %s", n.error().message().c_str());
    };
    // Steps that store the trigger itself: a failure shows "no location" and fails the event.
    auto store_trigger = [&]() -> Result<int64_t> {
        const int64_t secs = epoch_from_iso8601(trigger_ts);
        if (secs < 0) return failf("Failed to convert '%s' to epoch", trigger_ts.c_str());
        auto local = create_ts_str(secs, true);
        if (!local) return failf("Failed to create %s time", "local");
        auto exists = group_exists(uuid);
        if (!exists) return fail(exists.error());
        const std::string_view u(uuid), t(trigger), ts(trigger_ts), lt(*local);
        Status w;
        // All four statements put the UUID last, so one list of values in the order time, local
        // time, trigger, UUID fits each of them. Keep that order when adding a column.
        if (*exists)
            w = db_.update_sql(on ? "UPDATE recording_groups_v2 SET triggertime_on = ?, "
                                    "triggertime_on_local = ?, start_trigger = ? WHERE uuid = ?"
                                  : "UPDATE recording_groups_v2 SET triggertime_off = ?, "
                                    "triggertime_off_local = ?, stop_trigger = ? WHERE uuid = ?",
                               {ts, lt, t, u});
        else
            w = db_.update_sql(on ? "INSERT INTO recording_groups_v2 (triggertime_on, "
                                    "triggertime_on_local, start_trigger, uuid) VALUES (?, ?, ?, ?)"
                                  : "INSERT INTO recording_groups_v2 (triggertime_off, "
                                    "triggertime_off_local, stop_trigger, uuid) VALUES (?, ?, ?, ?)",
                               {ts, lt, t, u});
        if (!w) return fail(w.error());
        return secs;
    };
    auto stored = store_trigger();
    if (!stored) {
        no_location();
        return fail(stored.error());
    }

    // The fix: a missing or refused one leaves the trigger stored and the event successful.
    auto props = gnss_.get_all();
    if (!props) {
        g_warning("Failed to get GPS fix values via DBus: %s", props.error().message().c_str());
        no_location();
        return {};
    }
    auto fix = unpack_fix(props->get());
    if (!fix) {
        g_warning("Failed to unpack GPS fix values");
        no_location();
        return {};
    }
    // For a start, the stored value is the trigger time that the fix age is measured from. For a
    // stop it goes unused, and the callback reads triggertime_on, written by the earlier start
    // trigger.
    auto valid = validate_fix(*fix, on, *stored, limits_,
                              [&] { return util_gettime(db_.handle(), "triggertime_on", uuid); });
    if (!valid) {
        g_warning("Failed to validate GPS values: %s", valid.error().message().c_str());
        no_location();
        return {};
    }

    // The outcome is kept instead of returned at once, so a start still shows its position in the
    // overlay when storing it fails.
    Status result;
    auto fix_time = create_ts_str(fix->timestamp, false);
    if (!fix_time) {
        result = fail("Invalid GPS fix time");
    } else {
        const std::string lon = six_decimals(fix->longitude), lat = six_decimals(fix->latitude),
                          eph = six_decimals(fix->eph);
        // No existence check is needed here, since store_trigger has just updated or inserted the
        // row.
        result = db_.update_sql(
            on ? "UPDATE recording_groups_v2 SET gps_start_ts = ?, gps_start_longitude = ?, "
                 "gps_start_latitude = ?, gps_start_eph = ? WHERE uuid = ?"
               : "UPDATE recording_groups_v2 SET gps_stop_ts = ?, gps_stop_longitude = ?, "
                 "gps_stop_latitude = ?, gps_stop_eph = ? WHERE uuid = ?",
            {std::string_view(*fix_time), std::string_view(lon), std::string_view(lat),
             std::string_view(eph), std::string_view(uuid)});
    }
    if (on) {
        // The overlay takes floats, so it gets a rounded position; the database text above is made
        // from the full doubles.
        if (auto s = overlay_.set_location(static_cast<float>(fix->latitude), static_cast<float>(fix->longitude)); !s)
            g_warning("Failed to set the GPS location in the overlay: %s", s.error().message().c_str());
    }
    return result;
}

} // namespace sarvik
