// Test media made at test time with GStreamer's test sources, and gst-discoverer-1.0 as the
// independent judge of what came out.
#pragma once

#include <string>
#include <vector>

namespace velmar::test {

struct ClipSpec {
    int seconds = 2;
    int width = 320, height = 240;
    const char* pattern = "smpte";  // "snow" gives large clips
    int bitrate = 128000;
    bool audio = true;
};

// Writes a Matroska clip (H.264 video at 10 frames/s, Opus audio); false when gst-launch failed.
bool make_mkv(const std::string& path, const ClipSpec& spec = {});

struct Discovered {
    bool ok = false;
    std::string container;
    double duration = -1;              // seconds
    std::vector<std::string> streams;  // "video: VP9", "audio: Opus", ...
    std::string text;                  // the whole report
};
Discovered discover(const std::string& path);

int sh(const std::string& cmd, std::string* out = nullptr);
std::string quote(const std::string& s);

} // namespace velmar::test
