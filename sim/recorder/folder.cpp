/*
 * Writes the XML descriptions of recordings and clips, and runs a gst-launch-1.0 child for each
 * live clip, driven by callbacks from the GLib main loop. start() spawns the child and sets a
 * watch on it; stop() sends SIGINT at once or from a repeating timer; exited() turns the exit
 * status into the text given to the callback. The members pid_, watch_ and stop_timer_ are zero
 * when nothing is pending, and the destructor undoes whatever is not zero. The callbacks hold a
 * bare pointer to the clip, so its sources must be gone before it is.
 */
#include "sim/recorder/folder.h"

#include "base/glib.h"

#include <glib/gstdio.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <vector>

namespace bwc::sim::folder {

std::string now_iso()
{
    const gint64 us = g_get_real_time();
    const time_t secs = us / G_USEC_PER_SEC;
    struct tm tm {};
    gmtime_r(&secs, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    // Adding 1000000 keeps the leading zeros of the fraction: 4200 us becomes "1004200", and
    // dropping the first character leaves "004200".
    return std::string(buf) + "." + std::to_string(1000000 + us % G_USEC_PER_SEC).substr(1) + "Z";
}

std::string clip_name(unsigned number) { return strprintf("clip_%04u.mkv", number); }

Status write_recording_xml(const std::string& dir, const std::string& recording_id, const std::string& recorder,
                           const std::string& group)
{
    const std::string video = dir + "/video";
    // Creates `dir` as well, being a parent of "video"; the stream below makes no directories. An
    // existing directory counts as success.
    if (g_mkdir_with_parents(video.c_str(), 0755) != 0)
        return failf("cannot create '%s': %s", video.c_str(), g_strerror(errno));
    std::ofstream xml(dir + "/recording.xml");
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Recording RecordingToken=\"" << recording_id << "\">\n"
        << "  <TriggerName>" << recorder << "</TriggerName>\n  <RecordingGroup>" << group
        << "</RecordingGroup>\n</Recording>\n";
    // A stream that failed to open or to write stays failed, so this one test after the flush
    // covers every step above.
    if (!xml.flush()) return failf("cannot write '%s/recording.xml'", dir.c_str());
    return {};
}

Status write_clip_xml(const std::string& clip_path, const std::string& start, const std::string& stop)
{
    const size_t dot = clip_path.rfind('.');
    const std::string path = (dot == std::string::npos ? clip_path : clip_path.substr(0, dot)) + ".xml";
    std::ofstream xml(path);
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Clip>\n  <StartTime>" << start
        << "</StartTime>\n  <StopTime>" << stop << "</StopTime>\n</Clip>\n";
    if (!xml.flush()) return failf("cannot write '%s'", path.c_str());
    return {};
}

namespace {

// GStreamer's plug-in registry, built once before the first clip: children that start together
// would otherwise write it at the same time and read each other's half-written copy.
void ensure_registry()
{
    static bool done = false;
    if (done) return;
    done = true;
    // g_spawn_sync returns only when the child has ended, which puts the registry work before the
    // first clip. Its result is ignored, so start() goes on to try the clip either way.
    gchar* argv[] = {const_cast<gchar*>("gst-inspect-1.0"), const_cast<gchar*>("matroskamux"), nullptr};
    (void)g_spawn_sync(nullptr, argv, nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

} // namespace

Result<std::unique_ptr<LiveClip>> LiveClip::start(const std::string& path, Done done)
{
    ensure_registry();
    // The closing "m." links the audio branch to the muxer named m in the video branch. 4800
    // samples at 48000 Hz make audio buffers of 100 ms, the length of one video frame at 10 per
    // second.
    std::vector<std::string> args = {
        "gst-launch-1.0", "-e", "-q", "videotestsrc", "is-live=true", "pattern=smpte", "!",
        "video/x-raw,width=320,height=240,framerate=10/1", "!", "openh264enc", "bitrate=128000", "!", "h264parse",
        "!", "queue", "!", "matroskamux", "name=m", "!", "filesink", "location=" + path, "audiotestsrc",
        "is-live=true", "samplesperbuffer=4800", "!", "audio/x-raw,rate=48000", "!", "opusenc", "!", "queue", "!",
        "m."};
    std::vector<char*> argv;
    // The pointers refer to the strings' own buffers, so `args` must stay unchanged until the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::unique_ptr<LiveClip> clip(new LiveClip());
    clip->path_ = path;
    clip->done_ = std::move(done);
    GErrorSlot err;
    // Without G_SPAWN_DO_NOT_REAP_CHILD the watch below could not get the exit status. If the
    // spawn fails, the caller gets the error as the result and `done` is not called.
    if (!g_spawn_async(nullptr, argv.data(), nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                   G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, &clip->pid_, err.out()))
        return failf("cannot start gst-launch-1.0: %s", err.message());
    clip->watch_ = g_child_watch_add(clip->pid_, &LiveClip::exited, clip.get());
    clip->started_us_ = g_get_monotonic_time();
    return clip;
}

void LiveClip::exited(GPid pid, gint status, gpointer data)
{
    auto* self = static_cast<LiveClip*>(data);
    g_spawn_close_pid(pid);
    // From here the pid may belong to another process, so stop() and the destructor must no longer
    // see it. GLib drops the watch itself after this call.
    self->pid_ = 0;
    self->watch_ = 0;
    // stop() may still be waiting for the file to fill. Its timer would call kill() with pid 0,
    // which signals the whole process group of this program.
    if (self->stop_timer_) g_source_remove(self->stop_timer_);
    self->stop_timer_ = 0;
    std::string failure;
    // Exit status 0 is a success only after stop(); without it the clip ended before it was asked
    // to.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        failure = WIFEXITED(status) ? strprintf("gst-launch-1.0 writing '%s' ended with status %d",
                                                self->path_.c_str(), WEXITSTATUS(status))
                                    : strprintf("gst-launch-1.0 writing '%s' was killed by signal %d",
                                                self->path_.c_str(), WTERMSIG(status));
    else if (!self->stopping_)
        failure = strprintf("gst-launch-1.0 writing '%s' ended on its own", self->path_.c_str());
    // The callback may destroy this clip.
    Done done = std::move(self->done_);
    if (done) done(failure);
}

gboolean LiveClip::try_stop(gpointer data)
{
    auto* self = static_cast<LiveClip*>(data);
    // gst-launch -e turns SIGINT into an end-of-stream once its pipeline plays; the muxer has then
    // written the clip's header. A child that does not get there within 5 s is interrupted anyway.
    GStatBuf st;
    const bool playing = g_stat(self->path_.c_str(), &st) == 0 && st.st_size > 0;
    if (!playing && g_get_monotonic_time() - self->started_us_ < 5 * G_USEC_PER_SEC) return G_SOURCE_CONTINUE;
    // Zeroed because returning G_SOURCE_REMOVE destroys the timer, and its id must not be removed
    // a second time.
    self->stop_timer_ = 0;
    ::kill(self->pid_, SIGINT);
    return G_SOURCE_REMOVE;
}

void LiveClip::stop()
{
    if (pid_ <= 0 || stopping_) return;
    stopping_ = true;
    // The first attempt is made right here; only if the file is still empty does the timer repeat
    // it every 20 ms.
    if (try_stop(this) == G_SOURCE_CONTINUE) stop_timer_ = g_timeout_add(20, &LiveClip::try_stop, this);
}

LiveClip::~LiveClip()
{
    // The sources go first, so that neither can fire on a destroyed clip. `done` is not called on
    // this path, and SIGKILL leaves the child no chance to finish the file.
    if (stop_timer_) g_source_remove(stop_timer_);
    if (watch_) g_source_remove(watch_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // With the watch removed nothing else reaps the child, so it would stay a zombie without
        // this wait.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        g_spawn_close_pid(pid_);
    }
}

} // namespace bwc::sim::folder
