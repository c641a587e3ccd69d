// The recording folder as the platform's recording service writes it: per recording
// "<folder>/<recording id>/recording.xml" and "video/clip_NNNN.mkv" with each clip's
// "clip_NNNN.xml", and a clip recorded live by a gst-launch-1.0 child until it is stopped. Shared by
// the recording simulator and the simulated recording service of sim-platform.
#pragma once

#include "base/error.h"

#include <glib.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace bwc::sim::folder {

// Now in UTC with microseconds: 2026-12-27T10:00:00.250000Z.
std::string now_iso();

// "clip_0001.mkv" for clip 1.
std::string clip_name(unsigned number);

// Writes "<dir>/recording.xml" (the recording's token, its recorder and its group), creating
// "<dir>/video".
Status write_recording_xml(const std::string& dir, const std::string& recording_id,
                           const std::string& recorder, const std::string& group);

// Writes the description next to a clip ("clip_0001.mkv" -> "clip_0001.xml").
Status write_clip_xml(const std::string& clip_path, const std::string& start, const std::string& stop);

// A clip recorded live: test video (H.264) and audio (Opus) into Matroska at `path` by a
// `gst-launch-1.0 -e` child on the thread-default main context. stop() ends it with an
// end-of-stream, so the file is finished properly; `done` runs once the child has exited, with
// "" when the clip was written and the failure otherwise (also when the child fails on its own,
// e.g. on a full card).
class LiveClip {
public:
    using Done = std::function<void(const std::string& failure)>;
    static Result<std::unique_ptr<LiveClip>> start(const std::string& path, Done done);
    ~LiveClip();
    LiveClip(const LiveClip&) = delete;
    LiveClip& operator=(const LiveClip&) = delete;

    void stop();
    bool running() const { return pid_ > 0; }
    const std::string& path() const { return path_; }

private:
    LiveClip() = default;
    static void exited(GPid pid, gint status, gpointer self);
    static gboolean try_stop(gpointer self);

    std::string path_;
    Done done_;
    GPid pid_ = 0;
    guint watch_ = 0;
    guint stop_timer_ = 0;
    gint64 started_us_ = 0;
    bool stopping_ = false;
};

} // namespace bwc::sim::folder
