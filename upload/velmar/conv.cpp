/*
 * Repackages Matroska files as MP4 with GStreamer and writes the result into a pipe whose read end
 * goes to the caller. conv_mkv_mp4_convert queues a job, queue_monitor passes it to the thread
 * pool once a slot is free, and worker builds and runs its pipeline on a private main loop.
 * GStreamer's own threads only bump atomics and wake that loop; bus messages, stall checks and
 * aborts are handled on the worker thread. finish_job reports the result and frees the job. The
 * context's mutex guards the job table, and a context has to outlive its jobs, which
 * conv_mkv_mp4_free sees to by waiting for them.
 */
#include "upload/velmar/conv.h"

#include <gst/gst.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace velmar {

namespace {

// Five milliseconds: the longest single wait of queue_monitor, and so roughly how long it takes to
// notice that the context is ending.
constexpr gint64 kQueuePopTimeoutUs = 5000;
// Steps of one second each, so conv_mkv_mp4_free polls for up to 21 seconds before it warns.
constexpr int kFreeWaitSteps = 21;
constexpr guint64 kMqMaxSizeTime = 7000000000ULL;  // 7 s
// These two codes let on_bus tell a stall and an abort from other errors; setup errors in the same
// domain use -1.
constexpr int kErrWatchdog = -2;
constexpr int kErrAborted = -3;

GQuark conv_quark() { return g_quark_from_static_string(kConvDomain); }

// Guards g_contexts, since contexts may be created and freed on different threads.
std::mutex g_gst_mu;
int g_contexts = 0;

// Takes microseconds: 1500000 gives "1.500000s". A negative value means that there is no time to
// show and gives "-".
std::string secs(gint64 us)
{
    if (us < 0) return "-";
    char b[48];
    snprintf(b, sizeof b, "%ld.%06lds", static_cast<long>(us / 1000000), static_cast<long>(us % 1000000));
    return b;
}

} // namespace

// Created by conv_mkv_mp4_convert and deleted by finish_job. The atomic members are shared between
// the worker, GStreamer's streaming threads and callers; the plain ones are set before queueing or
// used on the thread that runs the job. The caller owns pipe_r once it has been handed out, so
// only pipe_w is closed here.
struct conv_job {
    int cid = -1;
    std::string src;
    std::atomic<int> status{CONV_QUEUED};
    std::atomic<bool> abort{false};
    int pipe_r = -1, pipe_w = -1;
    // Monotonic microseconds. A start of 0 marks a job that never ran, which finish_job reports
    // with a run time of 0.
    gint64 start = 0, end = 0;
    std::atomic<gint64> first_data{0};  // 0 none yet; -1 while the first buffer is skipped
    // Set after first_data, so a thread that reads true here also finds the real time there.
    std::atomic<bool> first_seen{false};
    // True from the moment the probe is installed until the callback is made, which keeps the
    // announcement to one per job.
    bool dataready_pending = false;
    int ticks = 0;                     // ticks without progress
    std::atomic<guint64> progress{0};  // buffers seen at the file source and at the pipe
    guint64 last_progress = 0;
    // A context per job lets the worker dispatch this job's bus messages and timer without a main
    // loop elsewhere in the program.
    GMainContext* mctx = nullptr;
    GMainLoop* loop = nullptr;
    GstElement* pipeline = nullptr;
    GstElement *source = nullptr, *watchdog = nullptr, *demuxer = nullptr, *mq = nullptr, *muxer = nullptr,
               *sink = nullptr;
    bool video_linked = false, audio_linked = false;
    std::string faststart;
    // Owned by the job; set_error keeps the first one.
    GError* error = nullptr;
    void* user_data = nullptr;
    conv_ctx* ctx = nullptr;
    // Set when on_tick has already removed its own source, so run_pipeline does not destroy it
    // again.
    bool tick_done = false;
};

struct conv_ctx {
    std::mutex mu;
    std::atomic<bool> terminate{false};
    // Lowered only by queue_monitor and raised only by worker, after the job is completely
    // finished.
    std::atomic<int> free_slots{1};
    int total_slots = 1;
    GAsyncQueue* queue = nullptr;
    std::string tmpdir;
    // Holds queued and running jobs, guarded by mu. A job leaves the table before its finished
    // callback runs.
    std::map<int, conv_job*> jobs;
    int next_cid = 0;
    conv_finished_cb finished = nullptr;
    conv_dataready_cb dataready = nullptr;
    void* user_data = nullptr;
    GThreadPool* pool = nullptr;
    std::thread qmon;
    conv_limits limits;
};

const char* conv_status_str(int status)
{
    switch (status) {
    case CONV_NONE: return "<none>";
    case CONV_ABORTED: return "ABORTED";
    case CONV_SUCCESS: return "SUCCESS";
    case CONV_IN_PROGRESS: return "IN PROGESS";
    case CONV_FAILED: return "FAILED";
    case CONV_QUEUED: return "QUEUED";
    case CONV_NOT_FOUND: return "NOT FOUND";
    case CONV_CORRUPT: return "CORRUPT/UNCONVERTIBLE";
    default: return "<INVALID>";
    }
}

// CONV_NOT_FOUND counts as failed, yet conv_mkv_mp4_status returns it for any job that has ended,
// even a successful one. The final result therefore has to come from the finished callback.
bool conv_status_failed(int s)
{
    return s == CONV_ABORTED || s == CONV_FAILED || s == CONV_NOT_FOUND || s == CONV_CORRUPT;
}

bool conv_status_active(int s) { return s == CONV_QUEUED || s == CONV_IN_PROGRESS; }

namespace {

// Takes ownership of e. The first error is kept because later ones tend to be consequences of it.
void set_error(conv_job* j, GError* e)
{
    if (!j->error) j->error = e;
    else g_error_free(e);
}

// The end of every job: handler, pipeline down, write end closed, fast-start file deleted.
void finish_job(conv_ctx* ctx, conv_job* j)
{
    {
        // Once erased, the job can no longer be reached by conv_mkv_mp4_abort or a status call,
        // which is what allows the delete below. The lock ends with this block, so the callbacks
        // may call back into the context without a deadlock.
        std::lock_guard lk(ctx->mu);
        ctx->jobs.erase(j->cid);
    }
    // Converted data that is complete but was never announced (a clip that fits the first buffer)
    // still has to be read by the caller.
    if (j->status == CONV_SUCCESS && j->dataready_pending && ctx->dataready) {
        j->dataready_pending = false;
        ctx->dataready(j->cid, 0, ctx->user_data, j->user_data);
    }
    gint64 run = j->start ? j->end - j->start : 0;
    // Runs before the write end is closed, so the caller learns the result before the reader sees
    // end of file. The error still belongs to the job and is freed below; a callback that wants to
    // keep it has to copy it.
    if (ctx->finished) ctx->finished(j->cid, j->status, run, ctx->user_data, j->user_data, j->error);
    if (j->pipeline) {
        // Going to NULL stops the streaming threads. It has to come before the pipe is closed and
        // the job deleted, because fdsink and the probes use both.
        if (gst_element_set_state(j->pipeline, GST_STATE_NULL) != GST_STATE_CHANGE_SUCCESS)
            g_warning("Conversion CID=%d expected SC success, got %s!!", j->cid,
                      gst_element_state_change_return_get_name(GST_STATE_CHANGE_FAILURE));
        gst_object_unref(j->pipeline);
        j->pipeline = nullptr;
    }
    // Closing this end gives the reader its end of file; without it a read would block after the
    // last byte.
    if (j->pipe_w >= 0) {
        g_debug("CID=%d: Closing write end", j->cid);
        close(j->pipe_w);
        j->pipe_w = -1;
    }
    if (!j->faststart.empty()) g_unlink(j->faststart.c_str());
    if (j->loop) g_main_loop_unref(j->loop);
    if (j->mctx) g_main_context_unref(j->mctx);
    if (j->error) g_error_free(j->error);
    delete j;
}

// Sends an error of our own over the pipeline's bus, so on_bus treats it like one raised by an
// element and ends the loop in one place. The message keeps its own copy of the error, which is
// why e is freed here.
void post_error(conv_job* j, int code, const char* text, const char* debug)
{
    GError* e = g_error_new_literal(conv_quark(), code, text);
    GstMessage* m = gst_message_new_error(GST_OBJECT(j->pipeline), e, debug);
    // Read before posting, because gst_bus_post takes ownership of the message.
    GstMessageType type = GST_MESSAGE_TYPE(m);
    GstBus* bus = gst_element_get_bus(j->pipeline);
    if (bus && gst_bus_post(bus, m)) g_message("CID=%d Posted bus message type 0x%x (%s)", j->cid, type, text);
    else g_warning("*** CID=%d Could not send conv bus error m_type=0x%x ***", j->cid, type);
    if (bus) gst_object_unref(bus);
    g_error_free(e);
}

// A media stream that cannot be converted, told by GStreamer's error domain and code (or by the
// watchdogs, which fire only when the pipeline stopped making progress).
bool is_corrupt(GstMessage* msg, const GError* e, conv_job* j)
{
    // In our own domain only the stall counts as corrupt; an abort does not.
    if (e->domain == conv_quark()) return e->code == kErrWatchdog;
    if (GST_MESSAGE_SRC(msg) == GST_OBJECT(j->watchdog)) return true;
    if (e->domain == GST_STREAM_ERROR)
        return e->code == GST_STREAM_ERROR_DEMUX || e->code == GST_STREAM_ERROR_WRONG_TYPE ||
               e->code == GST_STREAM_ERROR_TYPE_NOT_FOUND || e->code == GST_STREAM_ERROR_FORMAT;
    // Other errors, such as a source file that cannot be opened, say nothing about the media, and
    // on_bus turns them into CONV_FAILED.
    return false;
}

void announce_data(conv_job* j);

// Runs on the worker thread through the watch on the job's context. The first final status wins:
// an error that arrives after the end of the stream does not turn a success into a failure.
// Returning TRUE keeps the watch in place for further messages.
gboolean on_bus(GstBus*, GstMessage* msg, gpointer data)
{
    auto* j = static_cast<conv_job*>(data);
    switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_ERROR: {
        GError* e = nullptr;
        gchar* dbg = nullptr;
        gst_message_parse_error(msg, &e, &dbg);
        g_warning("Conversion CID=%d failed (%s) Extra info: %s", j->cid, e->message, dbg ? dbg : "none");
        int st;
        // The order matters: our own abort comes first, then damaged media. Any other error counts
        // as an abort if one was requested, since it may arrive before on_tick has posted the
        // abort.
        if (e->domain == conv_quark() && e->code == kErrAborted) st = CONV_ABORTED;
        else if (is_corrupt(msg, e, j)) st = CONV_CORRUPT;
        else st = j->abort ? CONV_ABORTED : CONV_FAILED;
        if (j->status == CONV_IN_PROGRESS) j->status = st;
        gchar* name = gst_object_get_name(GST_MESSAGE_SRC(msg));
        // The stored error keeps the original code and text but moves to the conv domain, with the
        // name of the failing element in front.
        GError* stored = g_error_new(conv_quark(), e->code, "conversion failed, %s: %s", name ? name : "?",
                                     e->message);
        set_error(j, stored);
        g_free(name);
        g_free(dbg);
        g_error_free(e);
        break;
    }
    case GST_MESSAGE_STATE_CHANGED:
        // Each element reports its own state changes on this bus; only those of the whole pipeline
        // are logged.
        if (GST_MESSAGE_SRC(msg) == GST_OBJECT(j->pipeline)) {
            GstState old_s, new_s;
            gst_message_parse_state_changed(msg, &old_s, &new_s, nullptr);
            g_debug("Conversion pipeline CID=%d state change from %s -> %s", j->cid,
                    gst_element_state_get_name(old_s), gst_element_state_get_name(new_s));
            if (new_s == GST_STATE_NULL)
                g_warning("Conversion CID=%d is now NULL (from %s)!", j->cid, gst_element_state_get_name(old_s));
        }
        break;
    // The pipeline posts this once its sink has handled the end of the stream, so the last buffer
    // has already gone to the pipe.
    case GST_MESSAGE_EOS:
        g_message("CID=%d End-Of-Stream reached dreadycb_needed=%d", j->cid, j->dataready_pending ? 1 : 0);
        if (j->status == CONV_IN_PROGRESS) j->status = CONV_SUCCESS;
        break;
    default: break;
    }
    if (j->status != CONV_IN_PROGRESS && j->status != CONV_QUEUED) {
        // A final status ends the loop now; the tick would only do the same later.
        announce_data(j);
        g_message("CID=%d terminating mainloop with status '%s'", j->cid, conv_status_str(j->status));
        g_main_loop_quit(j->loop);
    }
    return TRUE;
}

// Tells the caller that converted data flows; on the job's own context.
void announce_data(conv_job* j)
{
    conv_ctx* ctx = j->ctx;
    // The call does nothing until the probe has seen a usable buffer and nothing once the caller
    // has been told. That lets on_bus, on_tick and the idle callback all call it freely.
    if (!j->dataready_pending || !j->first_seen) return;
    g_debug("CID=%d calling data ready CB", j->cid);
    j->dataready_pending = false;
    if (ctx->dataready) ctx->dataready(j->cid, j->first_data, ctx->user_data, j->user_data);
}

// Removes itself after one run, as a single buffer triggers it.
gboolean announce_idle(gpointer data)
{
    announce_data(static_cast<conv_job*>(data));
    return G_SOURCE_REMOVE;
}

// Runs on the job's loop every tick_ms. It turns an abort request into a bus error, delivers a
// pending announcement, ends the loop on a final status and otherwise checks for a stall.
gboolean on_tick(gpointer data)
{
    auto* j = static_cast<conv_job*>(data);
    conv_ctx* ctx = j->ctx;
    if (!j->pipeline) return G_SOURCE_CONTINUE;
    // Other threads only set the flag; a running job notices it here, so an abort can take up to
    // one tick. The timer goes on until on_bus has handled the posted error.
    if (j->abort && j->status == CONV_IN_PROGRESS) {
        post_error(j, kErrAborted, "ABORTED", "(mid-conversion)");
        return G_SOURCE_CONTINUE;
    }
    announce_data(j);
    if (j->status != CONV_IN_PROGRESS) {
        g_message("CID=%d terminating mainloop with status '%s'", j->cid, conv_status_str(j->status));
        g_main_loop_quit(j->loop);
        j->tick_done = true;
        return G_SOURCE_REMOVE;
    }
    guint64 p = j->progress.load();
    // Any buffer since the last tick resets the count. With stall_ticks at 10 and tick_ms at 1000,
    // ten idle ticks are tolerated and the eleventh posts the error, logged as 11 seconds.
    if (p != j->last_progress) {
        j->last_progress = p;
        j->ticks = 0;
    } else if (++j->ticks > ctx->limits.stall_ticks) {
        g_warning("Thread watchdog in CID=%d bit after %d secs!", j->cid,
                  j->ticks * ctx->limits.tick_ms / 1000);
        post_error(j, kErrWatchdog, "Watchdog triggered", "thread watchdog");
    }
    return G_SOURCE_CONTINUE;
}

// Called on streaming threads, hence the atomic counter. Both ends are counted because with fast
// start mp4mux holds the media back in its temporary file: the sink can be idle while the source
// is still being read.
GstPadProbeReturn on_progress(GstPad*, GstPadProbeInfo*, gpointer data)
{
    static_cast<conv_job*>(data)->progress++;
    return GST_PAD_PROBE_OK;
}

// Called on a streaming thread for buffers reaching fdsink. It removes itself once the first
// usable buffer is noted, so first_data is not overwritten later.
GstPadProbeReturn on_sink_buffer(GstPad*, GstPadProbeInfo*, gpointer data)
{
    auto* j = static_cast<conv_job*>(data);
    if (!j->ctx->dataready) {
        g_warning("CID=%d data probe enabled, but no callback?", j->cid);
        return GST_PAD_PROBE_REMOVE;
    }
    gint64 since = g_get_monotonic_time() - j->start;
    // With fast start the first buffer does not count, and -1 records that it was skipped. With
    // buffers at 2.0 s and 2.1 s, the first sets -1 and the second stores 2100000. If no second
    // one comes, finish_job makes the announcement.
    if (!j->faststart.empty() && j->first_data == 0) {
        g_debug("Ignoring first buffer on CID=%d after %ld.%ld secs", j->cid, static_cast<long>(since / 1000000),
                static_cast<long>(since % 1000000));
        j->first_data = -1;
        return GST_PAD_PROBE_OK;
    }
    j->first_data = since;
    g_message("First actual data buffer for CID=%d after %ld.%ld seconds", j->cid,
              static_cast<long>(since / 1000000), static_cast<long>(since % 1000000));
    j->first_seen = true;
    // The reader is waiting: announce on the job's context now rather than at the next tick.
    g_main_context_invoke(j->mctx, announce_idle, j);
    return GST_PAD_PROBE_REMOVE;
}

// The demuxer creates its pads only after reading the file's headers, so this part of the chain is
// linked while the pipeline runs: demuxer to multiqueue, multiqueue to muxer. The fixed queue pad
// names leave room for one video and one audio stream. A pad that cannot be linked is logged and
// left alone.
void on_pad_added(GstElement*, GstPad* pad, gpointer data)
{
    auto* j = static_cast<conv_job*>(data);
    g_debug("pad <%s:%s> dynamically added", GST_DEBUG_PAD_NAME(pad));
    GstCaps* caps = gst_pad_get_current_caps(pad);
    // A new pad may not have settled caps yet; the query then gives what it could deliver.
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    if (!caps || gst_caps_is_empty(caps)) {
        g_warning("Could not get caps for demuxer");
        if (caps) gst_caps_unref(caps);
        return;
    }
    // The name points into caps, so caps may be released only after the last use of type.
    const char* type = gst_structure_get_name(gst_caps_get_structure(caps, 0));
    const char *mq_sink, *mq_src, *mux_tmpl;
    if (g_str_has_prefix(type, "video/")) {
        mq_sink = "sink_0", mq_src = "src_0", mux_tmpl = "video_%u";
    } else if (g_str_has_prefix(type, "audio/")) {
        mq_sink = "sink_1", mq_src = "src_1", mux_tmpl = "audio_%u";
    } else {
        g_warning("Unsupported pad type '%s' for demuxer", type);
        gst_caps_unref(caps);
        return;
    }
    gst_caps_unref(caps);
    // From here on each failure has to give the pad back to the multiqueue and also drop our
    // reference.
    GstPad* sinkpad = gst_element_request_pad_simple(j->mq, mq_sink);
    if (!sinkpad) {
        g_warning("Unable to request sink pad '%s' from multi-queue", mq_sink);
        return;
    }
    GstPadLinkReturn r = gst_pad_link(pad, sinkpad);
    if (r != GST_PAD_LINK_OK) {
        g_warning("Unable to link <%s:%s> -> <%s:%s>: 0x%x", GST_DEBUG_PAD_NAME(pad), GST_DEBUG_PAD_NAME(sinkpad),
                  static_cast<unsigned>(r));
        gst_element_release_request_pad(j->mq, sinkpad);
        gst_object_unref(sinkpad);
        return;
    }
    g_debug("Linked <%s:%s> -> <%s:%s> OK!", GST_DEBUG_PAD_NAME(pad), GST_DEBUG_PAD_NAME(sinkpad));
    // multiqueue creates src_N together with sink_N, so this pad exists already and is looked up,
    // not requested.
    GstPad* srcpad = gst_element_get_static_pad(j->mq, mq_src);
    if (!srcpad) {
        g_warning("Unable to obtain MQ pad '%s'", mq_src);
        gst_pad_unlink(pad, sinkpad);
        gst_element_release_request_pad(j->mq, sinkpad);
        gst_object_unref(sinkpad);
        return;
    }
    g_debug("Obtained src pad <%s:%s> OK", GST_DEBUG_PAD_NAME(srcpad));
    GstPad* muxpad = gst_element_request_pad_simple(j->muxer, mux_tmpl);
    if (!muxpad) {
        g_warning("Unable to obtain mp4mux sinkpad '%s'", mux_tmpl);
    } else {
        g_debug("Obtained sink pad <%s:%s> OK", GST_DEBUG_PAD_NAME(muxpad));
        r = gst_pad_link(srcpad, muxpad);
        if (r != GST_PAD_LINK_OK) {
            g_warning("Unable to link <%s:%s> -> <%s:%s>: 0x%x", GST_DEBUG_PAD_NAME(srcpad),
                      GST_DEBUG_PAD_NAME(muxpad), static_cast<unsigned>(r));
            gst_element_release_request_pad(j->muxer, muxpad);
            gst_object_unref(muxpad);
            muxpad = nullptr;
        } else {
            g_debug("Linked <%s:%s> -> <%s:%s> OK!", GST_DEBUG_PAD_NAME(srcpad), GST_DEBUG_PAD_NAME(muxpad));
        }
    }
    gst_object_unref(srcpad);
    // If the second half failed, the first link is undone too, so no stream runs into a queue that
    // has no way out.
    if (!muxpad) {
        gst_pad_unlink(pad, sinkpad);
        gst_element_release_request_pad(j->mq, sinkpad);
    } else {
        gst_object_unref(muxpad);
    }
    gst_object_unref(sinkpad);
}

// The pipeline owns the element once it is added; the returned pointer is borrowed and stays valid
// until finish_job releases the pipeline. The name shows up again in the error text built by
// on_bus.
GstElement* make(conv_job* j, const char* factory, const char* name, GError** error)
{
    GstElement* e = gst_element_factory_make(factory, name);
    if (!e) {
        g_set_error(error, conv_quark(), -1, "unable to instantiate element '%s' (%s)", name, factory);
        return nullptr;
    }
    if (!gst_bin_add(GST_BIN(j->pipeline), e)) {
        g_set_error(error, conv_quark(), -1, "unable to add element '%s' to pipeline", name);
        return nullptr;
    }
    g_debug("Created element '%s' as '%s'%s", factory, name, "");
    return e;
}

// Steps 3-7 of a conversion: build, link, play and run the job's loop.
bool run_pipeline(conv_ctx* ctx, conv_job* j, GError** error)
{
    // Without a temporary directory the job runs without fast start.
    if (!ctx->tmpdir.empty()) {
        std::string tmpl = ctx->tmpdir + "/conv_XXXXXX.tmp";
        std::string buf = tmpl;
        // Creates the file to claim a unique name and writes that name into buf. The descriptor is
        // not needed, as mp4mux opens the file by its path.
        int fd = g_mkstemp_full(buf.data(), O_RDWR | O_CLOEXEC, 0640);
        if (fd < 0) {
            g_set_error(error, conv_quark(), -1, "unable to create fast-start temporary file");
            return false;
        }
        close(fd);
        // Stored right after creation, so finish_job deletes the file whichever later step fails.
        j->faststart = buf;
        g_debug("Fast-start file: %s", buf.c_str());
    }
    char pname[64];
    snprintf(pname, sizeof pname, "convmkv2mp4-%d", j->cid);
    j->pipeline = gst_pipeline_new(pname);
    if (!j->pipeline) {
        g_set_error(error, conv_quark(), -1, "unable to instantiate element '%s' (%s)", pname, "pipeline");
        return false;
    }
    // A new pipeline has a floating reference; sinking it makes the job the owner that
    // finish_job's unref relies on.
    gst_object_ref_sink(j->pipeline);
    // The chain stops at the first element that cannot be made, with error set by make. finish_job
    // takes down the half-built pipeline.
    if (!(j->source = make(j, "filesrc", "source", error)) || !(j->watchdog = make(j, "watchdog", "watchdog", error)) ||
        !(j->demuxer = make(j, "matroskademux", "demuxer", error)) || !(j->mq = make(j, "multiqueue", "mq", error)) ||
        !(j->muxer = make(j, "mp4mux", "muxer", error)) || !(j->sink = make(j, "fdsink", "sink", error)))
        return false;
    g_object_set(j->source, "location", j->src.c_str(), nullptr);
    g_object_set(j->watchdog, "timeout", ctx->limits.element_timeout_ms, nullptr);
    g_object_set(j->mq, "max-size-time", kMqMaxSizeTime, nullptr);
    // Fast start puts the index in front of the media, which is known only at the end; the media
    // waits in this file until then.
    if (!j->faststart.empty())
        g_object_set(j->muxer, "faststart", TRUE, "faststart-file", j->faststart.c_str(), nullptr);
    // The caller has to keep reading: a full pipe blocks fdsink, buffers stop moving, and the job
    // ends as stalled.
    g_object_set(j->sink, "fd", j->pipe_w, nullptr);
    g_signal_connect(j->demuxer, "pad-added", G_CALLBACK(on_pad_added), j);

    GstPad* sinkpad = gst_element_get_static_pad(j->sink, "sink");
    if (!sinkpad) {
        g_set_error(error, conv_quark(), -1, "could not get sinkpad for fdsink");
        return false;
    }
    gst_pad_add_probe(sinkpad, GST_PAD_PROBE_TYPE_BUFFER, on_progress, j, nullptr);
    if (ctx->dataready) {
        gulong id = gst_pad_add_probe(sinkpad, GST_PAD_PROBE_TYPE_BUFFER, on_sink_buffer, j, nullptr);
        if (!id) {
            gst_object_unref(sinkpad);
            g_set_error(error, conv_quark(), -1, "unable to register probe for fdsink");
            return false;
        }
        g_debug("CID=%d added probe with ID %lu to fdsink's sinkpad", j->cid, id);
        j->dataready_pending = true;
    }
    gst_object_unref(sinkpad);
    if (GstPad* srcpad = gst_element_get_static_pad(j->source, "src")) {
        gst_pad_add_probe(srcpad, GST_PAD_PROBE_TYPE_BUFFER, on_progress, j, nullptr);
        gst_object_unref(srcpad);
    }

    if (!gst_element_link(j->source, j->watchdog)) {
        g_set_error(error, conv_quark(), -1, "unable to link filesrc -> watchdog");
        return false;
    }
    if (!gst_element_link(j->watchdog, j->demuxer)) {
        g_set_error(error, conv_quark(), -1, "unable to link watchdog -> matroskademux");
        return false;
    }
    // The muxer's inputs stay open at this point; on_pad_added connects them once the streams are
    // known.
    if (!gst_element_link(j->muxer, j->sink)) {
        g_set_error(error, conv_quark(), -1, "unable to link mp4mux -> fdsink");
        return false;
    }
    g_debug("Initial pipeline creation and preliminary link successful!");

    GstBus* bus = gst_element_get_bus(j->pipeline);
    // The watch attaches to the thread's default context, which worker has set to j->mctx. Without
    // that, on_bus would wait for a main loop that this thread does not run.
    guint watch = bus ? gst_bus_add_watch(bus, on_bus, j) : 0;
    if (bus) gst_object_unref(bus);
    if (!watch) {
        g_set_error(error, conv_quark(), -1, "unable to obtain a bus watch");
        return false;
    }
    GstStateChangeReturn ret = gst_element_set_state(j->pipeline, GST_STATE_PLAYING);
    if (ret == GST_STATE_CHANGE_FAILURE) {
        // The reason is on the bus; take it for the error.
        while (g_main_context_iteration(j->mctx, FALSE)) {}
        g_source_remove(watch);
        if (j->error) {
            // Ownership moves to the caller's error, so the member has to be cleared or finish_job
            // would free it a second time.
            g_propagate_error(error, j->error);
            j->error = nullptr;
        } else {
            g_set_error(error, conv_quark(), -1, "unable to start GStreamer pipeline (ret=%d)", ret);
        }
        return false;
    }
    // The source is attached by hand because g_timeout_add would put it on the global default
    // context.
    GSource* tick = g_timeout_source_new(ctx->limits.tick_ms);
    g_source_set_callback(tick, on_tick, j, nullptr);
    g_source_attach(tick, j->mctx);
    g_main_loop_run(j->loop);
    // Handles what is still waiting on the context without blocking, such as an announce_idle that
    // holds a pointer to the job.
    int extra = 0;
    while (g_main_context_iteration(j->mctx, FALSE)) extra++;
    g_message("CID=%d, left main loop (extra iterc=%d)", j->cid, extra);
    if (!j->tick_done) g_source_destroy(tick);
    g_source_unref(tick);
    j->end = g_get_monotonic_time();
    g_source_remove(watch);
    return true;
}

// Runs on a pool thread and takes one job from start to deletion; j is gone after finish_job.
void worker(gpointer data, gpointer user)
{
    auto* j = static_cast<conv_job*>(data);
    auto* ctx = static_cast<conv_ctx*>(user);
    // A job aborted while queued ends here without a pipeline, so its callback gets CONV_ABORTED
    // and a run time of 0.
    if (ctx->terminate || j->abort) {
        j->status = CONV_ABORTED;
        set_error(j, g_error_new(conv_quark(), -1, "ABORTED (%s)",
                                 ctx->terminate ? "main thread terminated" : "pre-processing"));
    } else {
        g_message("MKV-MP4 conversion thread %p started for CID=%d src=%s", static_cast<void*>(g_thread_self()),
                  j->cid, j->src.c_str());
        j->status = CONV_IN_PROGRESS;
        j->start = g_get_monotonic_time();
        j->mctx = g_main_context_new();
        // Has to precede run_pipeline, whose bus watch picks up this context, and is paired with
        // the pop below.
        g_main_context_push_thread_default(j->mctx);
        j->loop = g_main_loop_new(j->mctx, FALSE);
        GError* err = nullptr;
        if (!run_pipeline(ctx, j, &err)) {
            // run_pipeline returns false only for setup and start errors; once the loop has run,
            // the status set by on_bus stands.
            j->status = CONV_FAILED;
            set_error(j, err);
            j->end = g_get_monotonic_time();
        }
        g_main_context_pop_thread_default(j->mctx);
    }
    finish_job(ctx, j);
    // The slot is returned last, so the next job does not start while this one is still being torn
    // down. The context still exists, because conv_mkv_mp4_free waits for the pool's threads.
    ctx->free_slots++;
}

// Jobs wait in our own queue rather than in the pool, which makes it possible to put one at the
// front and to clear the rest on shutdown. Only this thread lowers free_slots, so a slot found
// free is still free at the decrement.
void queue_monitor(conv_ctx* ctx)
{
    g_message("Conversion queue monitor thread %p started", static_cast<void*>(g_thread_self()));
    while (!ctx->terminate) {
        if (ctx->free_slots > 0) {
            auto* j = static_cast<conv_job*>(g_async_queue_timeout_pop(ctx->queue, kQueuePopTimeoutUs));
            if (j) {
                ctx->free_slots--;
                g_thread_pool_push(ctx->pool, j, nullptr);
            }
        } else {
            g_usleep(kQueuePopTimeoutUs);
        }
        std::this_thread::yield();
    }
    g_message("Conversion queue monitor thread %p terminating", static_cast<void*>(g_thread_self()));
}

} // namespace

// A null or empty tmpdir is accepted and turns fast start off. The returned context is released
// with conv_mkv_mp4_free.
conv_ctx* conv_mkv_mp4_create(const char* tmpdir, conv_finished_cb finished, conv_dataready_cb dataready,
                              void* user_data, GError** error, const conv_limits& limits)
{
    if (tmpdir && *tmpdir) {
        if (g_mkdir_with_parents(tmpdir, 0740) != 0) {
            g_set_error(error, conv_quark(), -1, "could not create temp directory: %s", g_strerror(errno));
            return nullptr;
        }
        struct stat st;
        // lstat does not follow links, so a tmpdir that is itself a symbolic link is refused.
        if (lstat(tmpdir, &st) != 0 || !S_ISDIR(st.st_mode)) {
            g_set_error(error, conv_quark(), -1, "provided temporary path is not a directory");
            return nullptr;
        }
    }
    {
        std::lock_guard lk(g_gst_mu);
        if (g_contexts == 0) {
            GError* e = nullptr;
            if (!gst_init_check(nullptr, nullptr, &e)) {
                g_set_error(error, conv_quark(), -1, "could not init GStreamer backend, %s", e ? e->message : "?");
                if (e) g_error_free(e);
                return nullptr;
            }
        }
        // Counted only after a successful setup, so a failed create leaves nothing to undo.
        g_contexts++;
    }
    auto* ctx = new conv_ctx;
    ctx->tmpdir = tmpdir ? tmpdir : "";
    ctx->finished = finished;
    ctx->dataready = dataready;
    ctx->user_data = user_data;
    ctx->limits = limits;
    ctx->queue = g_async_queue_new();
    // The pool is as large as total_slots, which is 1, so a context converts one file at a time.
    ctx->pool = g_thread_pool_new(worker, ctx, ctx->total_slots, FALSE, nullptr);
    // Started after the queue and the pool exist, because the thread uses both at once.
    ctx->qmon = std::thread([ctx] {
        pthread_setname_np(pthread_self(), "convqmon");
        queue_monitor(ctx);
    });
    g_message("MKV-MP4 converter initialised with %d thread(s), tmpdir=%s", ctx->total_slots,
              ctx->tmpdir.empty() ? "(default)" : ctx->tmpdir.c_str());
    if (!ctx->tmpdir.empty()) {
        struct statvfs vfs;
        if (statvfs(ctx->tmpdir.c_str(), &vfs) == 0) {
            gchar* size = g_format_size(static_cast<guint64>(vfs.f_bavail) * vfs.f_bsize);
            g_message("Conversion directory '%s' has %s available", ctx->tmpdir.c_str(), size);
            g_free(size);
        } else {
            g_warning("Could not retrieve filesystem info for '%s': %s", ctx->tmpdir.c_str(), g_strerror(errno));
        }
    }
    return ctx;
}

// Returns the job's ID, counted from 0, or -1 with error set. On success the caller owns *read_fd
// and has to close it. Callbacks run on other threads and may arrive before this function returns.
int conv_mkv_mp4_convert(conv_ctx* ctx, const char* src, int* read_fd, bool at_front, void* job_ud, GError** error)
{
    struct stat st;
    if (!ctx || !src || lstat(src, &st) != 0 || !S_ISREG(st.st_mode)) {
        g_set_error(error, conv_quark(), -1, "provided src file is not a regular file");
        return -1;
    }
    auto* j = new conv_job;
    j->src = src;
    j->user_data = job_ud;
    j->ctx = ctx;
    int fds[2];
    // Close-on-exec keeps the write end out of child processes; a copy held there would keep the
    // reader from seeing end of file.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        j->status = CONV_FAILED;
        g_set_error(error, conv_quark(), -1, "unable to open pipes, %s", g_strerror(errno));
        // No ID has been given out yet, so the callback gets -1 and can recognise the job only by
        // job_ud.
        if (ctx->finished) ctx->finished(-1, CONV_FAILED, 0, ctx->user_data, job_ud, *error);
        delete j;
        return -1;
    }
    j->pipe_r = fds[0];
    j->pipe_w = fds[1];
    int cid;
    {
        // The ID, the descriptor and the table entry are in place before the job is queued.
        // finish_job needs this lock to erase the entry, so even a job that ends at once cannot
        // get there first.
        std::lock_guard lk(ctx->mu);
        cid = j->cid = ctx->next_cid++;
        *read_fd = j->pipe_r;
        g_message("Conversion ID %d initiated, dst_fd=%d", cid, j->pipe_w);
        ctx->jobs[cid] = j;
        if (at_front) g_async_queue_push_front(ctx->queue, j);
        else g_async_queue_push(ctx->queue, j);
    }
    // Returns the local copy, since the job may already be deleted by now.
    return cid;
}

int conv_mkv_mp4_status(conv_ctx* ctx, int cid)
{
    if (!ctx || cid < 0) return CONV_INVALID;
    // The lock keeps finish_job from deleting the job between the lookup and the read of its
    // status.
    std::lock_guard lk(ctx->mu);
    auto it = ctx->jobs.find(cid);
    return it == ctx->jobs.end() ? CONV_NOT_FOUND : it->second->status.load();
}

// Only sets flags and returns at once; the job ends later, in worker if it is still queued or
// through on_tick if it runs. A cid of -1 marks all jobs. The result tells whether a job matched,
// not whether it has stopped.
bool conv_mkv_mp4_abort(conv_ctx* ctx, int cid)
{
    if (!ctx) return false;
    std::lock_guard lk(ctx->mu);
    bool found = false;
    for (auto& [id, j] : ctx->jobs) {
        if (cid != -1 && id != cid) continue;
        found = true;
        if (j->abort.exchange(true)) g_debug("CID=%d Conversion abort flag already set", id);
        else g_message("CID=%d Setting abort flag for conversion", id);
    }
    if (!found) g_debug("No conversion with CID=%d found", cid);
    return found;
}

// Counts queued and running jobs; one whose finish_job has begun is no longer included.
unsigned conv_mkv_mp4_processing(conv_ctx* ctx)
{
    if (!ctx) return 0;
    std::lock_guard lk(ctx->mu);
    return static_cast<unsigned>(ctx->jobs.size());
}

void conv_mkv_mp4_dump_status(conv_ctx* ctx)
{
    if (!ctx) return;
    std::lock_guard lk(ctx->mu);
    printf("Conversion context %p   Slots: %d/%d available\n", static_cast<void*>(ctx), ctx->free_slots.load(),
           ctx->total_slots);
    if (ctx->jobs.empty()) printf("No data\n");
    for (auto& [id, j] : ctx->jobs) {
        gint64 now = g_get_monotonic_time();
        printf("CID=%d status=%s aborted=%s runing_time=%s  first_data=%s err=%s\n", id, conv_status_str(j->status),
               j->abort ? "yes" : "no", secs(j->start ? now - j->start : -1).c_str(),
               secs(j->first_seen ? j->first_data.load() : -1).c_str(), "-");
    }
    fflush(stdout);
}

// Blocks until the jobs have ended, and must not be called from a callback on the worker thread,
// which would then wait for itself. The monitor is joined before the queue is emptied, so no job
// can slip into the pool during the cleanup. Callbacks for jobs still queued run on the calling
// thread.
void conv_mkv_mp4_free(conv_ctx* ctx)
{
    if (!ctx) return;
    ctx->terminate = true;
    conv_mkv_mp4_abort(ctx, -1);
    ctx->qmon.join();
    // Jobs still queued end here as aborted.
    while (auto* j = static_cast<conv_job*>(g_async_queue_try_pop(ctx->queue))) {
        j->status = CONV_ABORTED;
        set_error(j, g_error_new(conv_quark(), -1, "ABORTED (queue cleanup)"));
        finish_job(ctx, j);
    }
    for (int i = 0; i < kFreeWaitSteps && conv_mkv_mp4_processing(ctx) > 0; i++) g_usleep(G_USEC_PER_SEC);
    if (unsigned n = conv_mkv_mp4_processing(ctx))
        g_warning("%s: Freeing context with %u active conversion(s)", G_STRFUNC, n);
    // Waits for running workers and lets jobs already pushed to the pool run; worker sees
    // terminate and ends those as aborted. Only then may the queue and the context go.
    g_thread_pool_free(ctx->pool, FALSE, TRUE);
    g_async_queue_unref(ctx->queue);
    delete ctx;
    std::lock_guard lk(g_gst_mu);
    if (--g_contexts == 0) {
        g_message("Cleaning up GStreamer backend");
        // gst_deinit() cannot be undone within a process; GStreamer stays set up for a later context.
    }
}

} // namespace velmar
