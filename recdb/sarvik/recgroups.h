// Recording groups: joins the operation control daemon's Trigger signal with the platform's
// CreateRecording and FinishedRecording events on the group UUID, stores the GNSS fix taken at the
// start and stop trigger, and shows the start position in the video overlay.
#pragma once

#include "base/error.h"
#include "base/glib.h"
#include "recdb/sarvik/database.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace sarvik {

// The video overlay's position line (the overlay text library behind it).
class Overlay {
public:
    virtual ~Overlay() = default;
    virtual bwc::Status set_location(float latitude, float longitude) = 0;
    virtual bwc::Status no_location() = 0;
    virtual bwc::Status clear_location() = 0;
};

// The GNSS service's properties (GetAll of its interface), as an a{sv} dictionary.
class FixSource {
public:
    virtual ~FixSource() = default;
    virtual bwc::Result<bwc::Variant> get_all() = 0;
};

struct GnssLimits {
    static constexpr int64_t kDefaultMaxAge = 91;   // seconds before the start trigger
    static constexpr int32_t kDefaultMaxEph = 100;  // metres
    int64_t max_age = kDefaultMaxAge;
    int32_t max_eph = kDefaultMaxEph;
};

struct Fix {
    int64_t timestamp = 0;  // Unix seconds, 0 = no fix
    double longitude = 0;
    double latitude = 0;
    double eph = 0;
};

inline constexpr const char* kGpsErrorDomain = "sarvik-gps";
enum GpsError { kNoFix = 101, kFixTooOld = 102, kEphOutOfBounds = 103 };

// The four values of a fix from the property dictionary; none when one is missing or mistyped.
std::optional<Fix> unpack_fix(GVariant* properties);

// Checks a fix against the limits for a start (`on`) or stop trigger. `trigger_secs` is the start
// trigger's time; `trigger_on_secs` reads the group's stored start trigger time (stop only).
bwc::Status validate_fix(const Fix& fix, bool on, int64_t trigger_secs, const GnssLimits& limits,
                         const std::function<bwc::Result<int64_t>()>& trigger_on_secs);

class RecordingGroups {
public:
    RecordingGroups(Database& db, Overlay& overlay, FixSource& gnss, GnssLimits limits);

    // Platform event handlers; the values are the events' texts (null when a key is missing).
    void on_create_recording(const char* trigger_name, const char* recording_id, const char* uuid,
                             const char* start_time);
    void on_finished_recording(const char* recording_id, const char* stop_time);
    // The Trigger signal's parameters (b on, s uuid, s trigger, s trigger_ts).
    void on_trigger(GVariant* params);

    bwc::Status rec_event_start(const std::string& name, const char* uuid, const char* recording_id,
                                const char* time);
    bwc::Status rec_event_stop(const std::string& recording_id, const char* time);
    bwc::Status trigger_event(bool on, const std::string& uuid, const std::string& trigger,
                              const std::string& trigger_ts);

    bool main_recording_running() const { return current_main_.has_value(); }
    const std::optional<std::string>& current_main() const { return current_main_; }
    void reset() { current_main_.reset(); }

private:
    bwc::Result<bool> group_exists(const std::string& uuid);

    Database& db_;
    Overlay& overlay_;
    FixSource& gnss_;
    GnssLimits limits_;
    std::optional<std::string> current_main_;
};

} // namespace sarvik
