// Matroska clips made with GStreamer's test sources (gst-launch-1.0 as a child process), and
// gst-discoverer-1.0 as an independent judge of what a file holds. Used by the recording
// simulator and by tests that need real media.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bwc::sim::media {

// Frames per second of every clip made here.
inline constexpr int kFrameRate = 10;

struct ClipSpec {
    int seconds = 2;
    int width = 320, height = 240;
    const char* pattern = "smpte"; // a videotestsrc pattern; "snow" gives large clips
    int bitrate = 128000;          // H.264 bit rate, bits/s (ignored with max_quality)
    bool audio = true;             // an Opus track next to the video
    int frames = 0;                // when above 0, the clip's length in frames instead of seconds
    bool max_quality = false;      // encoder rate control off: the largest frames for the pattern
};

// Writes a Matroska clip (H.264 video, Opus audio) at `path`. On failure returns false and puts
// gst-launch's complaint into `error`.
bool make_mkv(const std::string& path, const ClipSpec& spec = {}, std::string* error = nullptr);

// Writes a Matroska clip of about `bytes` (within a few per cent; never less than one frame):
// incompressible test video encoded at the highest quality, as many frames as the size needs.
// The frame size is measured first with a short clip at `path`.
bool make_mkv_of_size(const std::string& path, uint64_t bytes, std::string* error = nullptr);

struct Discovered {
    bool ok = false;
    std::string container;
    double duration = -1;             // seconds
    std::vector<std::string> streams; // "video: H.264 (...)", "audio: Opus", ...
    std::string text;                 // the whole report
};
Discovered discover(const std::string& path);

// Runs argv (no shell) with a time limit; returns the exit status (-1 when it could not start or
// was killed) and puts standard output and error into `out`.
int run(const std::vector<std::string>& argv, std::string* out = nullptr, int timeout_s = 60);

} // namespace bwc::sim::media
