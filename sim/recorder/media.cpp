/*
 * Builds command lines for the GStreamer tools, runs them as child processes and judges the result
 * by exit status, printed text and file size. Every child goes through run, which adds the time
 * limit. A clip of a wanted size takes two encodings to the same path, the first to measure and
 * the second to keep, while discover turns the text report on a finished file into fields.
 */
#include "sim/recorder/media.h"

#include <glib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <regex>

namespace bwc::sim::media {

// The limit comes from the timeout program put in front of argv, so a program that timeout cannot
// find gives status 127, not -1.
int run(const std::vector<std::string>& argv, std::string* out, int timeout_s)
{
    std::vector<std::string> full = {"timeout", "-s", "KILL", std::to_string(timeout_s)};
    full.insert(full.end(), argv.begin(), argv.end());
    // These pointers refer into the strings of full, which must not change until the child has
    // ended.
    std::vector<char*> cargv;
    for (auto& a : full) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    gchar* sout = nullptr;
    gchar* serr = nullptr;
    gint status = 0;
    GError* err = nullptr;
    const bool started = g_spawn_sync(nullptr, cargv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                      &sout, &serr, &status, &err);
    if (out) {
        out->assign(sout ? sout : "");
        out->append(serr ? serr : "");
        if (err) out->append(err->message);
    }
    g_free(sout);
    g_free(serr);
    if (err) g_error_free(err);
    // A child ended by a signal has no exit code to return.
    if (!started || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

namespace {

uint64_t file_size(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

} // namespace

bool make_mkv(const std::string& path, const ClipSpec& s, std::string* error)
{
    const int frames = s.frames > 0 ? s.frames : s.seconds * kFrameRate;
    std::vector<std::string> argv = {"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=" + std::to_string(frames),
                                     std::string("pattern=") + s.pattern, "!",
                                     "video/x-raw,width=" + std::to_string(s.width) + ",height=" +
                                         std::to_string(s.height) + ",framerate=" + std::to_string(kFrameRate) + "/1",
                                     "!", "openh264enc"};
    if (s.max_quality) argv.insert(argv.end(), {"rate-control=off", "complexity=low"});
    else argv.push_back("bitrate=" + std::to_string(s.bitrate));
    argv.insert(argv.end(), {"!", "h264parse", "!", "queue", "!", "matroskamux", "name=m", "!", "filesink",
                             "location=" + path});
    // The closing "m." links this branch to the muxer named m above. The queues give the branches
    // threads of their own, so the muxer can wait for one track without blocking the other.
    if (s.audio) {
        // One 0.1 s buffer of audio per video frame, so both tracks last as long.
        argv.insert(argv.end(), {"audiotestsrc", "num-buffers=" + std::to_string(frames), "samplesperbuffer=4800",
                                 "!", "audio/x-raw,rate=48000", "!", "opusenc", "!", "queue", "!", "m."});
    }
    // Encoding runs at about 100 large frames a second; leave ample room on a loaded machine.
    const int timeout_s = 120 + frames / 10;
    std::string out;
    const int rc = run(argv, &out, timeout_s);
    // Status 0 with a missing or empty file still counts as failure, so a successful clip has a
    // size above 0.
    if (rc == 0 && file_size(path) > 0) return true;
    if (error) *error = "gst-launch-1.0 failed (status " + std::to_string(rc) + "): " + out;
    return false;
}

bool make_mkv_of_size(const std::string& path, uint64_t bytes, std::string* error)
{
    // Big clips at 640x480, small ones at 160x120, so that one frame never overshoots by much.
    ClipSpec spec{.width = 640, .height = 480, .pattern = "snow", .audio = true, .max_quality = true};
    if (bytes < 8ull << 20) spec.width = 160, spec.height = 120;
    constexpr int kProbeFrames = 10;
    spec.frames = kProbeFrames;
    if (!make_mkv(path, spec, error)) return false;
    const uint64_t probe = file_size(path);
    // Ten frames already reach the target, so a single frame is written, even if that is larger
    // than asked.
    if (probe >= bytes) {
        spec.frames = 1;
        return make_mkv(path, spec, error);
    }
    // The average includes sound and container overhead. With a probe of 2000000 bytes and 24 MiB
    // asked, 25165824 / 200000 = 125.8 gives 126 frames.
    const double per_frame = static_cast<double>(probe) / kProbeFrames;
    spec.frames = std::max(1, static_cast<int>(std::llround(static_cast<double>(bytes) / per_frame)));
    return make_mkv(path, spec, error);
}

Discovered discover(const std::string& path)
{
    Discovered d;
    if (run({"gst-discoverer-1.0", path}, &d.text, 60) != 0) return d;
    std::smatch m;
    // 0:01:02.5 becomes 0 * 3600 + 1 * 60 + 2.5 = 62.5 seconds. Without a match the duration stays
    // -1, which leaves ok false.
    if (std::regex_search(d.text, m, std::regex(R"(Duration: (\d+):(\d+):(\d+\.\d+))")))
        d.duration = std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stod(m[3]);
    if (std::regex_search(d.text, m, std::regex(R"(container #\d+: ([^\n]+))"))) d.container = m[1];
    // A named object, because the iterator keeps a pointer to the regex while it walks the text.
    std::regex stream(R"((video|audio|subtitles) #\d+: ([^\n]+))");
    for (auto it = std::sregex_iterator(d.text.begin(), d.text.end(), stream); it != std::sregex_iterator(); ++it)
        d.streams.push_back((*it)[1].str() + ": " + (*it)[2].str());
    d.ok = d.duration > 0 && !d.streams.empty();
    return d;
}

} // namespace bwc::sim::media
