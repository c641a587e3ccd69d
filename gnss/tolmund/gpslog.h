// The GPX track writer: one GPX 1.1 file per record period, written in the temporary directory
// while it is open and moved into the GPX folder when it is finished, so that the folder only ever
// holds complete files. Fixes come from the fix store's queue; a poll every 10 s writes them in
// batches. Main loop only; every function takes the fix-store lock (the _locked ones expect it).
#pragma once

#include "base/error.h"
#include "gpsf.h"

#include <chrono>
#include <optional>
#include <string>

namespace tolmund {

inline constexpr const char* kGpxDomain = "gpslog";
inline constexpr int kGpxErrorOngoing = 3;
inline constexpr int kGpxErrorNoRecording = 4;
inline constexpr std::chrono::milliseconds kGpxPollPeriod{10000};
inline constexpr int kGpxPollSeconds = 10;
inline constexpr int kGpxBatchSeconds = 60;
inline constexpr size_t kGpxBatchEntries = 15;
// A gap of this many microseconds or more between two fixes starts a new track.
inline constexpr int64_t kGpxTrackGapMicros = 11000000;

// The recording file record (`crec`).
struct Recording {
    std::string name;       // "%Y%m%d_%H%M%S_log.gpx" of the creation time in local time
    std::string temp_path;  // temporary directory + "/" + name
    std::string folder;
    int64_t createtimestamp = 0;  // seconds since the epoch
    int ostream = -1;
    bool header_written = false;
    bool in_trk = false;
    uint32_t distance_filter = 0;
    uint32_t time_filter = 0;
    std::string points;  // the points of the write under way (kept for its capacity)
};

// Opens a new file; `out_path` receives its temporary path.
bwc::Status gps_fix_start_recording(FixStore& store, std::string* out_path = nullptr);
// Finishes the open file and moves it into the folder; `out_path` receives where it ended up.
bwc::Status gps_fix_stop_recording(FixStore& store, std::string* out_path = nullptr);
bwc::Status gps_fix_stop_recording_locked(FixStore& store, std::string* out_path = nullptr);

// The text of one track point, as written.
std::string gpx_point_text(const FixRecord& fix);

} // namespace tolmund
