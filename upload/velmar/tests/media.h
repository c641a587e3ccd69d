// Test media made at test time with GStreamer's test sources, and gst-discoverer-1.0 as the
// independent judge of what came out (shared with the recording simulator, sim/recorder/media.h).
#pragma once

#include "sim/recorder/media.h"

#include <string>

namespace velmar::test {

// Clips are H.264 video at 10 frames/s with Opus audio.
using bwc::sim::media::ClipSpec;
using bwc::sim::media::Discovered;
using bwc::sim::media::discover;
using bwc::sim::media::make_mkv;

int sh(const std::string& cmd, std::string* out = nullptr);
std::string quote(const std::string& s);

} // namespace velmar::test
