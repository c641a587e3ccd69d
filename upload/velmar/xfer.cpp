/*
 * Runs upload jobs made of up to three parts: a key file upload, a conversion that writes into a
 * pipe, and the media upload. xfer_proccess_async builds a job and starts what it can; callbacks
 * from the library and the converter record progress in it; one monitor thread starts the uploads
 * of converted media, decides when a job is over and hands its result to the completion handler.
 * Locks are taken in the order back-end lock, job lock, queue lock, and the handler runs with none
 * held. Registered jobs stay allocated until the context is released, because callbacks and queues
 * keep bare pointers to them.
 */
#include "upload/velmar/xfer.h"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velmar {

namespace {

// Pause between monitor passes, 5 ms, so a finished job is noticed with about that delay.
constexpr gint64 kPollUs = 5000;
// Counted from the first pass that sees the terminate flag. After it the monitor gives up on jobs
// that have not ended.
constexpr gint64 kMonitorShutdownUs = 7 * G_USEC_PER_SEC;
// Steps of one second each in xfer_free_context.
constexpr int kFreeWaitSteps = 5;
// How long the release keeps aborting a connection check under way (it ends within about a
// second of the library's abort), in steps of 10 ms.
constexpr int kCheckAbortSteps = 300;
constexpr gint64 kCheckAbortStepUs = 10000;
// Largest accepted size in bytes: 254 passes, 255 is refused.
constexpr size_t kMaxGenerationFile = 254;

// GLib keeps the pointer and does not copy the string, so the domain name must live as long as the
// program.
GQuark xfer_quark() { return g_quark_from_static_string(upload::kXferDomain); }

// g_format_size returns a string the caller must free, hence the copy.
std::string human_size(guint64 n)
{
    gchar* s = g_format_size(n);
    std::string out = s;
    g_free(s);
    return out;
}

// Forwards to the C library. The object's address is registered as callback data, so it must stay
// in place from init until free_context.
class GravikLibrary : public TransferLibrary {
public:
    bool init(const gravik_opts& opts, Completion done, GError** error) override
    {
        // Stored before the context exists, so a completion cannot arrive to find no handler.
        done_ = std::move(done);
        // The caller's options are const, and the two callback fields belong to this class, so
        // they are set on a copy.
        gravik_opts o = opts;
        o.complete_cb = &GravikLibrary::on_complete;
        o.cb_user_data = this;
        ctx_ = gravik_init_context(&o, error);
        return ctx_ != nullptr;
    }
    int test_connection(GError** error) override { return gravik_test_connection(ctx_, error); }
    int file_async_fd(int fd, gint64 size, const char* dst, int encr, const guint8* key, const guint8* iv, void* ud,
                      GError** error) override
    {
        return gravik_file_async_fd(ctx_, fd, size, dst, encr, key, iv, ud, error);
    }
    int file_get_status(int tid) override { return gravik_file_get_status(ctx_, tid); }
    bool file_abort(int tid) override { return gravik_file_abort(ctx_, tid, 0); }
    unsigned files_processing() override { return gravik_files_processing(ctx_); }
    bool reload_cert_info(const char* host, GError** error) override
    {
        return gravik_reload_cert_info(ctx_, host, error);
    }
    void dump_transfers() override { gravik_dump_transfers(ctx_); }
    // Resetting the pointer makes a second call do nothing. That happens in normal use: release
    // calls this, and later the destructor does too.
    void free_context() override
    {
        if (ctx_) gravik_free_context(ctx_, 0);
        ctx_ = nullptr;
    }
    ~GravikLibrary() override { free_context(); }

private:
    // The library takes a plain function, so the object comes back through the last argument.
    static void on_complete(gravik_ctx*, int tid, const gravik_info* info, gpointer xfer_ud, gpointer self)
    {
        static_cast<GravikLibrary*>(self)->done_(tid, info, xfer_ud);
    }
    gravik_ctx* ctx_ = nullptr;
    Completion done_;
};

} // namespace

std::unique_ptr<TransferLibrary> make_gravik_library() { return std::make_unique<GravikLibrary>(); }

namespace {

// One upload of a job, either from a file the job opens itself or from the read end of a
// conversion's pipe.
struct xfile {
    // Set once the library has accepted the transfer. Until then status says nothing about a
    // running upload, and check_job_locked leaves the file out of the sums.
    bool in_use = false;
    // The media upload waits for the conversion's first data. A job with this set counts as busy,
    // so every path that gives up on the upload must clear it.
    bool deferred = false;
    int t_id = -1;
    std::string src;  // "" for a pipe
    std::string dst;
    int fd = -1;      // the descriptor the library reads; closed once its completion arrived
    gint64 size = 0;
    guint64 bytes = 0;
    gint64 duration = 0;
    int status = GRAVIK_STATUS_NONE;
    std::string error;
};

// GRAVIK_STATUS_NONE is not unfinished, so a file that was never started looks ended here. Callers
// test in_use as well where that matters.
bool lib_unfinished(int st) { return st == GRAVIK_STATUS_QUEUED || st == GRAVIK_STATUS_ACTIVE; }

} // namespace

// State of one submitted job. Its lock guards the plain fields, which the submitting thread, the
// monitor and the callbacks all touch.
struct xfer_job {
    std::mutex mu;
    int id = -1;
    int flags = 0;
    std::string descr;
    // key part
    bool has_key = false;
    int encr_type = GRAVIK_ENCR_NONE;
    std::vector<uint8_t> key, iv;
    std::string keyfile;
    // conversion part
    bool conv_used = false;
    // Stays -1 when the conversion was never queued. Then there is no worker to wait for and
    // nothing to abort.
    int cid = -1;
    int conv_status = CONV_NONE;
    std::string conv_error;
    int64_t first_data_us = 0;
    // Atomic because on_conv_finished sets it without the job's lock. It tells that the worker is
    // done, while conv_status may already say CONV_ABORTED when the worker still runs.
    std::atomic<bool> conv_finished{false};
    xfile media, keyf;
    bool report = true;  // false for a job that failed to start: its end is nobody's news
    bool finished = false;
    // Set when the job was refused after its key file had started. A non-empty text fails the job
    // even if the key file arrives, which also keeps the source.
    std::string start_error;
    void* user_data = nullptr;
    xfer_ctx* ctx = nullptr;
};

// The whole back end. Its lock serialises submits, aborts and the monitor's work on jobs, and it
// must not be held when calling a public function here, since the mutex is not recursive.
struct xfer_ctx {
    std::mutex mu;  // the back-end lock
    xfer_opts opts;
    std::string curr_server_host;
    GFileMonitor* monitor = nullptr;
    gulong monitor_handler = 0;
    upload::KeyRegistry registry;
    int random_fd = -1;
    std::unique_ptr<TransferLibrary> lib;
    conv_ctx* conv = nullptr;
    // Jobs not yet over, by id. The monitor erases a job here when it finishes, but the job itself
    // lives on in the next member.
    std::map<int, xfer_job*> xfers;
    // Owns each registered job until release, so a late callback or a queued result still finds
    // its job.
    std::vector<std::unique_ptr<xfer_job>> all;
    int next_id = 0;
    std::mutex qmu;  // guards the two queues; taken alone
    std::deque<xfer_job*> deferred;
    std::deque<std::pair<xfer_job*, xfer_result>> results;
    xfer_done_cb done = nullptr;
    void* done_ud = nullptr;
    std::thread monitor_thread;
    std::atomic<bool> terminate{false};
    // The connection check in force (under the back-end lock): -1 none, otherwise the library's
    // answer, and the reason of a failed one. Converted media started meanwhile go by it.
    int conn_check = -1;
    std::string conn_check_error;
    unsigned checks_running = 0;
    bool checks_stopped = false;
};

const char* xfer_result_str(int r)
{
    switch (r) {
    case XFER_RES_PASSED: return "PASSED";
    case XFER_RES_FAILED: return "FAILED";
    case XFER_RES_BUSY: return "BUSY";
    case XFER_RES_NONE: return "NONE/NOT FOUND";
    default: return "<invalid>";
    }
}

namespace {

// Takes the first word of a small regular file as the host. On failure *host is left alone and the
// error is set, so a caller can keep using the old host.
bool read_generation_file(const std::string& path, std::string* host, GError** error)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        g_set_error(error, xfer_quark(), -1, "could not stat(): %s", g_strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        g_set_error(error, xfer_quark(), -1, "invalid file type (0x%x)", st.st_mode & S_IFMT);
        return false;
    }
    if (static_cast<size_t>(st.st_size) > kMaxGenerationFile) {
        g_set_error(error, xfer_quark(), -1, "generation file is too large (%zi)", static_cast<ssize_t>(st.st_size));
        return false;
    }
    gchar* text = nullptr;
    GError* e = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, &e)) {
        g_set_error(error, xfer_quark(), -1, "parse '%s': %s", path.c_str(), e->message);
        g_error_free(e);
        return false;
    }
    std::string t = text;
    g_free(text);
    // With "scu-1.example extra words" this gives 13 and the host "scu-1.example". Without any
    // white space the whole text is the host. A file that begins with white space gives 0, an
    // empty host, and is refused.
    size_t end = t.find_first_of(" \t\r\n");
    std::string h = t.substr(0, end);
    if (h.empty()) {
        g_set_error(error, xfer_quark(), -1, "parse '%s': no server host", path.c_str());
        return false;
    }
    *host = h;
    return true;
}

// Runs from the GLib main loop, which therefore has to be running for changes to be seen. A file
// that cannot be read leaves host and certificates as they were.
void on_generation_changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer data)
{
    auto* ctx = static_cast<xfer_ctx*>(data);
    const std::string& path = ctx->opts.server_host;
    g_debug("generation file '%s' monitor event type = 0x%x", path.c_str(), event);
    // One rewrite raises several events. Waiting for the hint that the changes are done avoids
    // reading a half-written file.
    if (event != G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT) return;
    std::string host;
    GError* e = nullptr;
    if (!read_generation_file(path, &host, &e)) {
        g_warning("Failed to re-read generation file '%s': %s", path.c_str(), e->message);
        g_error_free(e);
        return;
    }
    std::lock_guard lk(ctx->mu);
    if (host == ctx->curr_server_host)
        g_message("Generation file updated, but server hostname (%s) is unchanged", host.c_str());
    // Called for an unchanged host too, since the certificates may be new under the same name. The
    // current host is replaced only after a successful reload, so it names the one the library
    // accepted.
    if (ctx->lib->reload_cert_info(host.c_str(), &e)) {
        g_message("Certificate reload completed successfully");
        ctx->curr_server_host = host;
    } else {
        g_warning("Could not update certificates to host '%s': %s", host.c_str(), e ? e->message : "unknown error");
        if (e) g_error_free(e);
    }
}

// Completion of one library transfer (library thread): only the job's lock.
void on_lib_complete(int tid, const gravik_info* info, void* ud)
{
    auto* j = static_cast<xfer_job*>(ud);
    gint64 t = info->duration_us;
    std::string speed = "--- b/s";
    // Bytes a second from microseconds: 3000000 bytes in 1500000 us give 2000000, shown as "2.0
    // MB/s". A zero duration keeps the dashes and avoids the division by zero.
    if (info->bytes && t > 0) speed = human_size(info->bytes * G_USEC_PER_SEC / static_cast<guint64>(t)) + "/s";
    g_message("{XFER_ID=%d} Transfer TID=%d STATUS=0x%x %s <%s> src: %s dst: %s time: %ld.%06lds size: %s encr: %s "
              "speed: %s",
              j->id, tid, info->status, gravik_strstatus(info->status), j->descr.c_str(),
              info->src ? info->src : "[fd]", info->dst ? info->dst : "", static_cast<long>(t / G_USEC_PER_SEC),
              static_cast<long>(t % G_USEC_PER_SEC), info->bytes ? human_size(info->bytes).c_str() : "N/A",
              gravik_encryption_type_str(info->encr_type), speed.c_str());
    // A very quick completion waits here until the thread that started the transfer lets go of the
    // job, and by then t_id is stored. Without that wait the lookup below could miss.
    std::lock_guard lk(j->mu);
    xfile* f = j->media.t_id == tid ? &j->media : j->keyf.t_id == tid ? &j->keyf : nullptr;
    if (!f) {
        g_warning("{XFER_ID=%d} *** No matching transfer for TID=%d ***", j->id, tid);
        return;
    }
    f->duration = info->duration_us;
    f->bytes = info->bytes;
    f->status = info->status;
    if (info->error) f->error = info->error->message;
    // The library has finished reading, so the descriptor can go. For a pipe this closes the read
    // end, and a converter still writing then gets a broken pipe instead of blocking.
    if (f->fd >= 0) {
        close(f->fd);
        f->fd = -1;
    }
}

void on_conv_finished(int cid, int status, int64_t running_us, void*, void* job_ud, const GError* error)
{
    auto* j = static_cast<xfer_job*>(job_ud);
    // Must come before the lock. With a negative cid this runs inside the submit, which already
    // holds the job's lock, and locking again would deadlock.
    j->conv_finished = true;
    if (cid < 0) return;  // failed before queueing: the starting call handles it, holding the job
    std::lock_guard lk(j->mu);
    j->conv_status = status;
    // Keeps the first error, which is closer to the cause than a later one.
    if (error && j->conv_error.empty()) j->conv_error = error->message;
    g_message("{XFER_ID=%d} Conversion CID=%d STATUS=0x%x %s %s Total time: %ld.%06lds", j->id, cid, status,
              conv_status_str(status), j->conv_error.c_str(), static_cast<long>(running_us / G_USEC_PER_SEC),
              static_cast<long>(running_us % G_USEC_PER_SEC));
}

// Runs when the pipeline has its first output. It only queues the job: starting the upload needs
// the back-end lock, and the monitor takes that.
void on_conv_dataready(int cid, int64_t first_data_us, void* ctx_ud, void* job_ud)
{
    auto* ctx = static_cast<xfer_ctx*>(ctx_ud);
    auto* j = static_cast<xfer_job*>(job_ud);
    if (ctx->terminate) {
        g_message("{XFER_ID=%d} Main thread terminated, not pushing CID=%d", j->id, cid);
        return;
    }
    g_message("{XFER_ID=%d} CID=%d Got pipeline data, pushing deferred transfer", j->id, cid);
    {
        // The job's lock is dropped before the queue lock is taken, so the two are not held
        // together here.
        std::lock_guard lk(j->mu);
        j->first_data_us = first_data_us;
    }
    std::lock_guard q(ctx->qmu);
    ctx->deferred.push_back(j);
}

// Starts one file transfer; caller holds the back-end lock and the job's lock.
bool start_async_transfer_locked(xfer_ctx* ctx, xfer_job* j, xfile* f, bool encrypt, const std::string& descr,
                                 GError** error)
{
    // An xfile serves a single transfer. A second start would overwrite the id by which
    // on_lib_complete finds the first.
    if (f->t_id != -1) {
        g_set_error(error, xfer_quark(), -1, "transfer already started");
        return false;
    }
    // An empty source means that fd is already open, the read end of a pipe. The monitor empties
    // src on purpose before it starts converted media.
    bool is_fd = f->src.empty();
    if (!is_fd) {
        // The card's files are opened without following links, so the upload reads exactly the
        // file that was checked.
        f->fd = open(f->src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (f->fd < 0 || fstat(f->fd, &st) != 0 || S_ISDIR(st.st_mode)) {
            int err = f->fd < 0 ? errno : EISDIR;
            if (f->fd >= 0) close(f->fd);
            f->fd = -1;
            f->status = GRAVIK_STATUS_ABORTED + 1;
            f->error = g_strerror(err);
            g_set_error(error, xfer_quark(), -1, "file transfer of %s failed, unable to open '%s': %s",
                        descr.c_str(), f->src.c_str(), g_strerror(err));
            return false;
        }
        // Taken from the open descriptor rather than the earlier lstat(), so it belongs to the
        // file that will be read.
        f->size = S_ISREG(st.st_mode) ? st.st_size : 0;
    }
    // An unencrypted job also passes encrypt as true for its media. It has no key, so it ends up
    // with no encryption.
    int encr = encrypt && j->has_key ? j->encr_type : GRAVIK_ENCR_NONE;
    const guint8* key = encr != GRAVIK_ENCR_NONE ? j->key.data() : nullptr;
    const guint8* iv = encr != GRAVIK_ENCR_NONE ? j->iv.data() : nullptr;
    GError* e = nullptr;
    // A pipe's length is not known beforehand and is given as -1. The job goes along as user data
    // and comes back in on_lib_complete.
    int tid = ctx->lib->file_async_fd(f->fd, is_fd ? -1 : f->size, f->dst.c_str(), encr, key, iv, j, &e);
    if (tid < 0) {
        f->status = GRAVIK_STATUS_ABORTED + 1;
        f->error = e ? e->message : "unknown error";
        g_set_error(error, xfer_quark(), -1, "%s transfer%s%s failed, %s", is_fd ? "fd" : "file",
                    descr.empty() ? "" : " of ", descr.c_str(), f->error.c_str());
        if (e) g_error_free(e);
        // A file was opened here, so it is closed here. A pipe belongs to the conversion, and its
        // read end is left for conv_abort_locked.
        if (!is_fd && f->fd >= 0) {
            close(f->fd);
            f->fd = -1;
        }
        return false;
    }
    // The caller's hold on the job's lock covers the library call and these lines together, so a
    // completion cannot be recorded first and then be overwritten with QUEUED.
    f->t_id = tid;
    f->in_use = true;
    f->status = GRAVIK_STATUS_QUEUED;
    int st = ctx->lib->file_get_status(tid);
    if (is_fd)
        g_message("{XFER_ID=%d} [ASYNC_FD_TRANSFER] TID=%d <%s> fd=%d sz=%s dst=%s encr=%s descr=%s", j->id, tid,
                  gravik_strstatus(st), f->fd, "-1", f->dst.c_str(), gravik_encryption_type_str(encr),
                  descr.c_str());
    else
        g_message("{XFER_ID=%d} [ASYNC_FILE_TRANSFER] TID=%d <%s> src=%s sz=%s dst=%s encr=%s descr=%s", j->id, tid,
                  gravik_strstatus(st), f->src.c_str(), human_size(f->size).c_str(), f->dst.c_str(),
                  gravik_encryption_type_str(encr), descr.c_str());
    return true;
}

// Deletes the local key file and blanks the key material. It may be called again on the same job:
// the cleared name prevents a second unlink.
void clear_key_locked(xfer_job* j)
{
    if (!j->keyfile.empty()) {
        g_unlink(j->keyfile.c_str());
        j->keyfile.clear();
    }
    // Overwrites the bytes in place, so the content key does not stay in memory with the job,
    // which remains allocated until release.
    std::fill(j->key.begin(), j->key.end(), 0);
    std::fill(j->iv.begin(), j->iv.end(), 0);
    j->has_key = false;
}

// One step of the monitor for one job; caller holds the back-end lock and the job's lock.
// Returns true when the job finished.
bool check_job_locked(xfer_ctx* ctx, xfer_job* j)
{
    // After a failed conversion no upload will be started, and a leftover flag would keep the job
    // busy for ever.
    if (j->conv_used && conv_status_failed(j->conv_status) && j->media.deferred) {
        g_message("{XFER_ID=%d} Removing deferred flag from media file (failed conversion)", j->id);
        j->media.deferred = false;
    }
    // If the upload ended badly while the converter still works, nobody reads its output any more,
    // so the conversion is aborted. The job still waits for conv_finished before it is reported.
    bool conv_active = j->conv_used && conv_status_active(j->conv_status);
    if (conv_active && j->media.in_use && !lib_unfinished(j->media.status) &&
        j->media.status != GRAVIK_STATUS_DONE) {
        g_message("{XFER_ID=%d} Media transfer has failed (%s); aborting CID=%d", j->id, j->media.error.c_str(),
                  j->cid);
        conv_mkv_mp4_abort(ctx->conv, j->cid);
        j->conv_status = CONV_ABORTED;
        conv_active = false;
    }
    // A conversion only ends for the job once its worker reported it (its write end is closed
    // then), so no job is reported while its pipeline still runs.
    bool conv_pending = j->conv_used && j->cid >= 0 && !j->conv_finished;
    bool busy = conv_active || conv_pending || j->media.deferred;
    xfile* files[] = {&j->media, &j->keyf};
    for (xfile* f : files)
        if (f->in_use && lib_unfinished(f->status)) busy = true;
    if (busy) return false;

    xfer_result r;
    r.id = j->id;
    r.flags = j->flags;
    // From here on every part has ended. One failed part fails the whole job: a media file that
    // arrived without its key file counts as failed.
    bool failed = !j->start_error.empty() || (j->conv_used && conv_status_failed(j->conv_status));
    for (xfile* f : files) {
        if (!f->in_use) continue;
        xfer_file_result& fr = f == &j->media ? r.media : r.keyfile;
        fr.result = f->status == GRAVIK_STATUS_DONE ? XFER_RES_PASSED : XFER_RES_FAILED;
        fr.bytes = f->bytes;
        fr.duration_us = f->duration;
        if (f->status != GRAVIK_STATUS_DONE) failed = true;
        // The totals cover both uploads, so an encrypted job reports two finished files and the
        // bytes and times of both added up.
        r.finished++;
        r.bytes += f->bytes;
        r.duration_us += f->duration;
    }
    // A media upload that never started fails the job too.
    if (!j->media.in_use) {
        failed = true;
        r.media.result = XFER_RES_FAILED;
    }
    r.result = failed ? XFER_RES_FAILED : XFER_RES_PASSED;
    r.corrupt = j->conv_used && j->conv_status == CONV_CORRUPT;
    // A conversion that did not succeed leaves this at its default, although data may have flowed.
    if (j->conv_used && j->conv_status == CONV_SUCCESS) r.time_to_first_data_us = j->first_data_us;

    // Removal waits for the result of the whole job, conversion and key file included. A failed
    // unlink is logged and does not change the result.
    if (r.result == XFER_RES_PASSED && (j->flags & XFER_FLAG_REMOVE_SRC) && !j->media.src.empty()) {
        // The source of a converted job is kept in `media.src` only for this removal.
        if (g_unlink(j->media.src.c_str()) == 0)
            g_message("{XFER_ID=%d} TID=%d Removed source file '%s'", j->id, j->media.t_id, j->media.src.c_str());
        else
            g_warning("{XFER_ID=%d} TID=%d could not remove srcfile '%s': %s", j->id, j->media.t_id,
                      j->media.src.c_str(), g_strerror(errno));
    }
    g_message("{XFER_ID=%d} Transfer %p complete with status 0x%x (%s)", j->id, static_cast<void*>(j), r.result,
              xfer_result_str(r.result));
    if (failed) {
        std::string text;
        auto add = [&](const std::string& line) {
            if (!text.empty()) text += "\n";
            text += line;
        };
        if (!j->start_error.empty()) add(j->start_error);
        if (!j->conv_error.empty()) add("[conv]: " + j->conv_error);
        if (!j->media.error.empty()) add("[mediafile] " + j->media.error);
        if (!j->keyf.error.empty()) add("[keyfile] " + j->keyf.error);
        if (text.empty()) add("[mediafile] not started");
        r.error = text;
    }
    // A job refused by its own submit call is not reported again. The queue is read by this same
    // monitor thread after the step, so source and key file are dealt with before the handler
    // runs.
    if (j->report && ctx->done) {
        std::lock_guard q(ctx->qmu);
        ctx->results.emplace_back(j, std::move(r));
    }
    clear_key_locked(j);
    for (xfile* f : files)
        if (f->fd >= 0) {
            close(f->fd);
            f->fd = -1;
        }
    j->finished = true;
    return true;
}

// Closes a conversion's read end that no upload will read, after aborting the conversion; the
// pipeline then ends on the broken pipe at once.
void conv_abort_locked(xfer_ctx* ctx, xfer_job* j)
{
    // A conversion that was never queued has neither a worker nor a pipe to clean up.
    if (!j->conv_used || j->cid < 0) return;
    if (conv_status_active(j->conv_status)) {
        g_message("{XFER_ID=%d} (conv_dst_fd=%d) Aborting conversion with CID=%d", j->id, j->media.fd, j->cid);
        conv_mkv_mp4_abort(ctx->conv, j->cid);
        j->conv_status = CONV_ABORTED;
    }
    // Once the library has accepted the descriptor it is still reading from it, and
    // on_lib_complete closes it. Closing it here as well could hit an unrelated file that got the
    // same number.
    if (j->media.fd >= 0 && !j->media.in_use) {
        close(j->media.fd);
        j->media.fd = -1;
    }
}

// Each pass starts at most one deferred upload, checks all unfinished jobs and delivers at most
// one result. check_job_locked is called from this thread alone, so a job ends once.
void monitor_main(xfer_ctx* ctx)
{
    gint64 shutdown_start = 0;
    for (;;) {
        // 1. A converted job whose data started to flow.
        xfer_job* dj = nullptr;
        {
            std::lock_guard q(ctx->qmu);
            if (!ctx->deferred.empty()) {
                dj = ctx->deferred.front();
                ctx->deferred.pop_front();
            }
        }
        // Both locks are held, as start_async_transfer_locked demands.
        if (dj) {
            std::lock_guard lk(ctx->mu);
            std::lock_guard jl(dj->mu);
            bool started = false;
            if (ctx->terminate) {
                g_warning("{XFER_ID=%d} Master terminated, skipping transfer of '%s'", dj->id, dj->media.dst.c_str());
            } else if (dj->has_key && dj->keyf.in_use && !lib_unfinished(dj->keyf.status) &&
                       dj->keyf.status != GRAVIK_STATUS_DONE) {
                g_warning("{XFER_ID=%d} Key file transfer TID=%d has failed, skipping transfer of '%s'", dj->id,
                          dj->keyf.t_id, dj->media.dst.c_str());
            } else if (!dj->media.deferred) {
                g_debug("{XFER_ID=%d No deferred flag, skipping transfer", dj->id);
                started = true;  // nothing to undo
            } else {
                // Converted media keeps the path of its source for the later removal. It is
                // emptied for this call alone, so that the pipe is read instead of the unconverted
                // file, and put back on success and failure alike.
                std::string src = std::move(dj->media.src);
                dj->media.src.clear();
                GError* e = nullptr;
                started = start_async_transfer_locked(
                    ctx, dj, &dj->media, true, bwc::strprintf("deferred converted media file (CID=%d)", dj->cid), &e);
                dj->media.src = src;
                if (started) {
                    dj->media.deferred = false;
                } else {
                    g_warning("{XFER_ID=%d} Failed to start deferred transfer for CID=%d: %s", dj->id, dj->cid,
                              e ? e->message : "");
                    if (e) g_error_free(e);
                }
            }
            // The converter would otherwise block on a pipe nobody reads. Clearing the flag lets
            // the job end once the worker has reported, and an error already noted by the start is
            // kept.
            if (!started) {
                conv_abort_locked(ctx, dj);
                dj->media.deferred = false;
                dj->media.status = GRAVIK_STATUS_ABORTED;
                if (dj->media.error.empty()) dj->media.error = "not started";
            }
        }
        // 2. Finished jobs.
        unsigned removed = 0, remain = 0;
        {
            std::lock_guard lk(ctx->mu);
            for (auto it = ctx->xfers.begin(); it != ctx->xfers.end();) {
                bool done;
                {
                    // Scoped to the check, so the job's lock is free before the entry is erased.
                    // Erasing drops a pointer and does not destroy the job.
                    std::lock_guard jl(it->second->mu);
                    done = check_job_locked(ctx, it->second);
                }
                if (done) {
                    it = ctx->xfers.erase(it);
                    removed++;
                } else {
                    ++it;
                }
            }
            remain = static_cast<unsigned>(ctx->xfers.size());
        }
        // 3. One result to the completion handler, without the back-end lock.
        std::pair<xfer_job*, xfer_result> res{nullptr, {}};
        size_t ndeferred, nresults;
        {
            std::lock_guard q(ctx->qmu);
            if (!ctx->results.empty()) {
                res = std::move(ctx->results.front());
                ctx->results.pop_front();
            }
            ndeferred = ctx->deferred.size();
            nresults = ctx->results.size();
        }
        // Without locks the handler may submit or abort jobs. It must not free the context, since
        // that joins the thread it is running on.
        if (res.first) ctx->done(res.second.id, res.second, ctx->done_ud, res.first->user_data);
        if (removed) g_debug("Removed %u xfer objects, %u remain (%zu deferred)", removed, remain, ndeferred);
        if (ctx->terminate) {
            gint64 now = g_get_monotonic_time();
            if (!shutdown_start) {
                g_message("Xfer queue management thread shutting down...");
                shutdown_start = now;
            }
            // A pass that ran the handler goes round once more, because the handler may have
            // started a job after the remaining ones were counted.
            if (remain == 0 && ndeferred == 0 && nresults == 0 && !res.first) break;
            if (now - shutdown_start > kMonitorShutdownUs) {
                g_warning("Terminating queue monitor thread after %d secs with %u xfers objects (%zu deferred, %zu "
                          "callbacks)",
                          static_cast<int>((now - shutdown_start) / G_USEC_PER_SEC), remain, ndeferred, nresults);
                break;
            }
        }
        // There is no pause after a delivered result, so a queue of results drains at full speed.
        if (!res.first) g_usleep(kPollUs);
        std::this_thread::yield();
    }
    g_message("Xfer queue management thread %p terminated", static_cast<void*>(g_thread_self()));
}

// Also cleans up a context that failed halfway through its init, which is why the steps test what
// exists. The order matters: first the sources of new work stop, then the threads, and the jobs go
// last.
void release(xfer_ctx* ctx)
{
    if (ctx->monitor) {
        if (ctx->monitor_handler) g_signal_handler_disconnect(ctx->monitor, ctx->monitor_handler);
        g_file_monitor_cancel(ctx->monitor);
        g_object_unref(ctx->monitor);
        ctx->monitor = nullptr;
    }
    ctx->terminate = true;
    if (ctx->monitor_thread.joinable()) ctx->monitor_thread.join();
    // Freed before the jobs, whose addresses the library and the converter hold as callback data.
    if (ctx->lib) ctx->lib->free_context();
    if (ctx->conv) conv_mkv_mp4_free(ctx->conv);
    ctx->conv = nullptr;
    if (ctx->random_fd >= 0) close(ctx->random_fd);
    // Catches jobs the monitor gave up on: their key files are deleted, their keys blanked and
    // their descriptors closed.
    for (auto& j : ctx->all) {
        std::lock_guard jl(j->mu);
        clear_key_locked(j.get());
        for (xfile* f : {&j->media, &j->keyf})
            if (f->fd >= 0) close(f->fd);
    }
    delete ctx;
}

} // namespace

// Returns null with the error set when a step fails, after undoing the earlier ones. Without a
// library argument the real one is created.
xfer_ctx* xfer_init_context(const xfer_opts& opts, xfer_done_cb done, void* ud, GError** error,
                            std::unique_ptr<TransferLibrary> lib)
{
    auto* ctx = new xfer_ctx;
    ctx->opts = opts;
    ctx->done = done;
    ctx->done_ud = ud;
    ctx->lib = lib ? std::move(lib) : make_gravik_library();
    // Takes over the error, adds the prefix and releases the half-built context. This works
    // because the monitor thread is started last, after the final use of this helper.
    auto bail = [&](GError* e, const char* prefix) {
        g_prefix_error(&e, "%s", prefix);
        g_propagate_error(error, e);
        release(ctx);
        return nullptr;
    };
    GError* e = nullptr;
    if (opts.use_generation_file) {
        if (opts.server_host.empty()) {
            g_set_error(&e, xfer_quark(), -1, "missing generation file");
            return bail(e, "generation file monitor setup: ");
        }
        if (!read_generation_file(opts.server_host, &ctx->curr_server_host, &e))
            return bail(e, "generation file monitor setup: ");
        GFile* f = g_file_new_for_path(opts.server_host.c_str());
        ctx->monitor = g_file_monitor_file(f, G_FILE_MONITOR_NONE, nullptr, &e);
        g_object_unref(f);
        if (!ctx->monitor) {
            g_prefix_error(&e, "setup file monitor for '%s': ", opts.server_host.c_str());
            return bail(e, "generation file monitor setup: ");
        }
        ctx->monitor_handler = g_signal_connect(ctx->monitor, "changed", G_CALLBACK(on_generation_changed), ctx);
        if (!ctx->monitor_handler) {
            g_set_error(&e, xfer_quark(), -1, "failed to connect monitor signal");
            return bail(e, "generation file monitor setup: ");
        }
        g_message("Started monitoring of generation file '%s' with ID %lu", opts.server_host.c_str(),
                  ctx->monitor_handler);
        g_message("Read server host '%s' from generation file '%s'", ctx->curr_server_host.c_str(),
                  opts.server_host.c_str());
    } else {
        if (opts.server_host.empty()) {
            g_set_error(&e, xfer_quark(), -1, "missing hostname");
            return bail(e, "");
        }
        ctx->curr_server_host = opts.server_host;
    }
    // Without a key model file the context still works, but encrypted jobs are refused unless a
    // model is registered later and named by its id.
    if (!opts.keymodel_file.empty()) {
        if (opts.encryption_algo.empty()) {
            g_set_error(&e, xfer_quark(), -1, "missing default encryption algorithm");
            return bail(e, "");
        }
        auto km = upload::key_model_from_json_file(opts.keymodel_file);
        if (!km) {
            e = g_error_new(xfer_quark(), -1, "%s", km.error().message().c_str());
            return bail(e, "unable to initialise default key model, ");
        }
        ctx->registry = upload::KeyRegistry(upload::DEFAULT_KEY_ID);
        // The id has to be DEFAULT_KEY_ID, because a submit with a negative key id looks up
        // exactly that one.
        auto id = ctx->registry.register_model(opts.encryption_algo, **km);
        if (!id || *id != upload::DEFAULT_KEY_ID) {
            e = g_error_new(xfer_quark(), -1, "%s", id ? "not registered as the default" : id.error().message().c_str());
            return bail(e, "invalid default key model: ");
        }
        g_message("Default Key model file '%s' parsed successfully", opts.keymodel_file.c_str());
    }
    ctx->random_fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (ctx->random_fd < 0) {
        g_set_error(&e, xfer_quark(), -1, "could not open random source: %s", g_strerror(errno));
        return bail(e, "");
    }
    g_debug("Initialising libgravik backend...");
    gravik_opts go{};
    go.server_host = ctx->curr_server_host.c_str();
    go.port = opts.port;
    go.basedir = opts.basedir.c_str();
    go.cert_dir = opts.cert_dir.empty() ? nullptr : opts.cert_dir.c_str();
    go.resolved_hostname = opts.resolved_hostname.empty() ? nullptr : opts.resolved_hostname.c_str();
    go.interface = opts.interface.c_str();
    go.https = opts.https ? 1 : 0;
    // The library must not remove sources on its own. check_job_locked does that once the whole
    // job has passed.
    go.remove_src = 0;
    go.no_verify = opts.no_verify ? 1 : 0;
    go.skip_conn_test = 1;
    if (!ctx->lib->init(go, on_lib_complete, &e)) return bail(e, "libgravik init failed, ");
    g_debug("Initialising conversion backend...");
    ctx->conv = conv_mkv_mp4_create(opts.conv_dir.empty() ? nullptr : opts.conv_dir.c_str(), on_conv_finished,
                                    on_conv_dataready, ctx, &e, opts.conv);
    if (!ctx->conv) return bail(e, "conversion backend init failed, ");
    // The monitor uses both the library and the converter, so it starts when both exist.
    ctx->monitor_thread = std::thread([ctx] {
        pthread_setname_np(pthread_self(), "xfer_mon");
        monitor_main(ctx);
    });
    g_message("Xfer backend %p initialised with random source fd=%d", static_cast<void*>(ctx), ctx->random_fd);
    return ctx;
}

// Returns the job's id, from 0 up, or -1 with the error set. A negative key_id means the default
// key model. Both locks are held to the end, so the monitor and the library's completions do not
// see a half-built job.
int xfer_proccess_async(xfer_ctx* ctx, const char* src, const char* dst, int flags, int key_id, const char* descr,
                        void* ud, GError** error)
{
    std::lock_guard lk(ctx->mu);
    struct stat st;
    // lstat() looks at the link itself, which makes the symbolic link test below possible.
    if (lstat(src, &st) != 0) {
        g_set_error(error, xfer_quark(), -1, "unable to stat() source file: %s", g_strerror(errno));
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        g_set_error(error, xfer_quark(), -1, "specified src '%s' is a directory", src);
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {
        g_set_error(error, xfer_quark(), -1, "specified src '%s' is a symbolic link", src);
        return -1;
    }
    // Declared before the job's lock on purpose: locals are destroyed in reverse order, so a
    // refused job is unlocked before it is deleted.
    auto owned = std::make_unique<xfer_job>();
    xfer_job* j = owned.get();
    // The number is used up even when the job is refused later, so an id is not given out twice.
    j->id = ctx->next_id++;
    j->flags = flags;
    j->descr = descr && *descr ? descr : "media file";
    j->user_data = ud;
    j->ctx = ctx;
    j->report = ctx->done != nullptr;
    g_debug("{XFER_ID=%d} Allocated xfer object %p", j->id, static_cast<void*>(j));
    j->media.src = src;
    j->media.size = S_ISREG(st.st_mode) ? st.st_size : 0;
    j->media.dst = dst;
    std::lock_guard jl(j->mu);

    bool keyfile_started = false;
    // Common end of a refused submit. What it does depends on whether the library already holds a
    // pointer to this job through its key file.
    auto failed = [&](GError* e, const char* prefix) {
        g_prefix_error(&e, "%s", prefix);
        if (keyfile_started) {
            // The key file's transfer runs on; the job finishes with it, but its end is not
            // reported: the caller learns of the failure from this call.
            j->report = false;
            j->start_error = e->message;
            if (j->conv_used) conv_abort_locked(ctx, j);
            // The library will call back with this job, so it has to stay alive. It is registered
            // like any other, and the monitor cleans up after the key file's upload.
            ctx->xfers[j->id] = j;
            ctx->all.push_back(std::move(owned));
        } else {
            // Nothing runs yet: the key file is deleted, and the job goes away when this function
            // returns.
            clear_key_locked(j);
        }
        g_propagate_error(error, e);
        return -1;
    };

    GError* e = nullptr;
    if (flags & XFER_FLAG_ENCRYPT) {
        int kid = key_id < 0 ? upload::DEFAULT_KEY_ID : key_id;
        const upload::KeyRegistry::Entry* entry = ctx->registry.lookup(kid);
        if (!entry) {
            g_set_error(&e, xfer_quark(), -1, "no encryption key model for %skey ID=%d",
                        kid == upload::DEFAULT_KEY_ID ? "default " : "", kid);
            return failed(e, "");
        }
        // A fresh key and IV for each job. The media is encrypted with them, and the key file
        // carries the key wrapped by the model.
        auto key = upload::read_random(ctx->random_fd, entry->key_length, "unable to generate session symmetric key");
        if (!key) {
            g_set_error(&e, xfer_quark(), -1, "unable to generate session symmetric key");
            return failed(e, "");
        }
        auto iv = upload::read_random(ctx->random_fd, upload::kContentIvLength, "unable to generate session IV");
        if (!iv) {
            g_set_error(&e, xfer_quark(), -1, "unable to generate session IV");
            return failed(e, "");
        }
        g_debug("Read %zi random bytes from fd=%d", key->size() + iv->size(), ctx->random_fd);
        j->key = std::move(*key);
        j->iv = std::move(*iv);
        j->encr_type = entry->algorithm_type;
        j->has_key = true;
        j->keyfile = std::string(src) + ".key";
        auto w = upload::key_model_generate_keyfile(
            *entry->model, j->keyfile, j->key, std::span<const uint8_t, upload::kContentIvLength>(j->iv.data(), 16));
        if (!w) {
            // An empty name keeps clear_key_locked from deleting whatever lies at that path.
            j->keyfile.clear();
            e = g_error_new(xfer_quark(), -1, "%s", w.error().message().c_str());
            return failed(e, "");
        }
        j->keyf.src = j->keyfile;
        j->keyf.dst = std::string(dst) + ".key";
        // The key file goes first, and without content encryption, since the content key cannot be
        // read from a file encrypted with that same key. From here on the library holds the job.
        if (!start_async_transfer_locked(ctx, j, &j->keyf, false, "keyfile", &e)) return failed(e, "");
        keyfile_started = true;
    }
    if (flags & XFER_FLAG_CONVERT) {
        if (!ctx->conv) {
            g_set_error(&e, xfer_quark(), -1, "no conversion context");
            return failed(e, "");
        }
        j->conv_used = true;
        // The check itself ran before, outside the locks (xfer_check_connection).
        if (ctx->conn_check == 0) {
            j->conv_status = CONV_ABORTED;
            g_set_error(&e, xfer_quark(), -1, "%s", ctx->conn_check_error.c_str());
            return failed(e, "pre-conversion connection check: ");
        }
        int fd = -1;
        int cid = conv_mkv_mp4_convert(ctx->conv, src, &fd, false, j, &e);
        if (cid < 0) {
            // No worker was queued, so the job is marked as ended here. If its key file is already
            // on the way, the monitor has only that left to wait for.
            j->conv_status = CONV_FAILED;
            j->conv_finished = true;
            return failed(e, "conversion failed, ");
        }
        j->cid = cid;
        j->conv_status = CONV_QUEUED;
        // The read end of the pipe. It stays with the job until the upload starts or the job ends.
        j->media.fd = fd;
        j->media.deferred = true;
        g_message("{XFER_ID=%d} [CONVERT] CID=%d <%s> src=%s conv_dst_fd=%d src_filesize=%s", j->id, cid,
                  conv_status_str(CONV_QUEUED), src, fd, human_size(j->media.size).c_str());
    } else if (!start_async_transfer_locked(ctx, j, &j->media, true, j->descr, &e)) {
        return failed(e, "");
    }
    // Registering comes last. The job's state is complete by now, and the monitor can take it up
    // once the back-end lock is released.
    ctx->xfers[j->id] = j;
    ctx->all.push_back(std::move(owned));
    return j->id;
}

// Sends the aborts and returns. The job stays registered until the monitor has seen its parts end,
// and its result comes through the handler as usual. False means an unknown or finished id, or a
// part that could not be aborted.
bool xfer_abort(xfer_ctx* ctx, int id)
{
    std::lock_guard lk(ctx->mu);
    auto it = ctx->xfers.find(id);
    if (it == ctx->xfers.end()) {
        g_warning("No xfer object with {XFER_ID=%d}", id);
        return false;
    }
    xfer_job* j = it->second;
    std::lock_guard jl(j->mu);
    bool ok = true;
    if (j->conv_used && conv_status_active(j->conv_status)) {
        if (!conv_mkv_mp4_abort(ctx->conv, j->cid)) {
            g_warning("{XFER_ID=%d} Unable to abort conversion CID=%d", j->id, j->cid);
            ok = false;
        }
    }
    for (xfile* f : {&j->media, &j->keyf}) {
        // An upload that has not started has no id to abort. For deferred media the abort of the
        // conversion is enough: the monitor then drops the flag and fails the job.
        if (f->t_id < 0 || !(lib_unfinished(f->status) || f->deferred)) continue;
        if (!ctx->lib->file_abort(f->t_id)) {
            g_warning("{XFER_ID=%d} Unable to abort transfer  TID=%d", j->id, f->t_id);
            ok = false;
        }
    }
    return ok;
}

// Asks the library without holding the back-end lock, so a slow connection does not stall submits
// and the monitor. The answer is kept for later conversions until it is replaced or forgotten.
int xfer_check_connection(xfer_ctx* ctx)
{
    {
        std::lock_guard lk(ctx->mu);
        if (ctx->checks_stopped) {
            ctx->conn_check = 0;
            ctx->conn_check_error = "the transfer back end is shutting down";
            return 0;
        }
        // Counted before the lock is dropped, so xfer_abort_connection_checks knows of a check
        // that has not entered the library yet.
        ctx->checks_running++;
    }
    GError* e = nullptr;
    int c = ctx->lib->test_connection(&e);
    std::lock_guard lk(ctx->mu);
    ctx->checks_running--;
    ctx->conn_check = c;
    ctx->conn_check_error = c != 0 ? "" : e ? e->message : "connection failed";
    if (c == 0) g_warning("Connection check before conversion failed: %s", ctx->conn_check_error.c_str());
    else g_debug("Connection check before conversion: %d", c);
    g_clear_error(&e);
    return c;
}

// Back to no check in force, so an old failure no longer refuses conversions.
void xfer_forget_connection_check(xfer_ctx* ctx)
{
    std::lock_guard lk(ctx->mu);
    ctx->conn_check = -1;
    ctx->conn_check_error.clear();
}

// Refuses new checks and ends those under way, waiting at most about 3 seconds (300 steps of 10
// ms). The lock is released between steps, because a check needs it to sign off.
void xfer_abort_connection_checks(xfer_ctx* ctx)
{
    {
        std::lock_guard lk(ctx->mu);
        ctx->checks_stopped = true;
    }
    // A check counted as running may not have reached the library yet: abort until it is over.
    for (int i = 0; i < kCheckAbortSteps; i++) {
        {
            std::lock_guard lk(ctx->mu);
            if (!ctx->checks_running) return;
        }
        ctx->lib->file_abort(-1);
        g_usleep(kCheckAbortStepUs);
    }
    g_warning("Connection check still running after %d ms", kCheckAbortSteps * static_cast<int>(kCheckAbortStepUs / 1000));
}

bool xfer_abort_all(xfer_ctx* ctx)
{
    // The ids are copied first, since xfer_abort takes the same lock itself. A job that finishes
    // in between is not found any more and turns the result to false.
    std::vector<int> ids;
    {
        std::lock_guard lk(ctx->mu);
        for (auto& [id, j] : ctx->xfers) ids.push_back(id);
    }
    bool all = true;
    for (int id : ids) {
        bool ok = xfer_abort(ctx, id);
        g_debug("Sent abort for {XFER_ID=%d} result=%s", id, ok ? "success" : "failure");
        all = all && ok;
    }
    return all;
}

// Tells running from not running and nothing more. A finished job gives NONE like an unknown id,
// possibly before its handler has run; whether it passed is learned from the handler.
int xfer_get_status(xfer_ctx* ctx, int id)
{
    std::lock_guard lk(ctx->mu);
    if (ctx->xfers.count(id)) return XFER_RES_BUSY;
    for (auto& j : ctx->all)
        if (j->id == id) return XFER_RES_NONE;
    return XFER_RES_NONE;
}

// Includes refused jobs whose key file is still on its way, and leaves out finished jobs whose
// result waits for the handler.
unsigned xfer_jobs_pending(xfer_ctx* ctx)
{
    std::lock_guard lk(ctx->mu);
    return static_cast<unsigned>(ctx->xfers.size());
}

const std::string& xfer_current_host(xfer_ctx* ctx)
{
    std::lock_guard lk(ctx->mu);
    return ctx->curr_server_host;
}

void xfer_dump_status(xfer_ctx* ctx)
{
    std::lock_guard lk(ctx->mu);
    printf("Xfer context %p status\n", static_cast<void*>(ctx));
    if (ctx->xfers.empty()) printf("No xfer objects\n");
    // The back-end lock is already held when each job's lock is taken, the same order as in the
    // monitor.
    for (auto& [id, j] : ctx->xfers) {
        std::lock_guard jl(j->mu);
        printf("{XFER_ID=%d} Res=%s Flags=0x%02x Conv=%d/%s KeyFile=%d/%s Media=%d/%s\n", id,
               xfer_result_str(XFER_RES_BUSY), j->flags, j->cid, conv_status_str(j->conv_status), j->keyf.t_id,
               gravik_strstatus(j->keyf.status), j->media.t_id, gravik_strstatus(j->media.status));
    }
    fflush(stdout);
    ctx->lib->dump_transfers();
    conv_mkv_mp4_dump_status(ctx->conv);
}

// The returned id is what a later submit passes as key_id. On failure it returns -1 and sets the
// error.
int xfer_register_encr_keymodel(xfer_ctx* ctx, const std::string& algorithm, const upload::key_model& km,
                                GError** error)
{
    std::lock_guard lk(ctx->mu);
    auto id = ctx->registry.register_model(algorithm, km);
    if (!id) {
        g_set_error(error, xfer_quark(), -1, "registration of model failed, %s", id.error().message().c_str());
        return -1;
    }
    return *id;
}

// Either output may be null. The model stays the property of the registry, so the caller must not
// free it or use it after the context is gone.
bool xfer_lookup_encr_keymodel(xfer_ctx* ctx, int key_id, const upload::key_model** km, std::string* algorithm)
{
    std::lock_guard lk(ctx->mu);
    const auto* e = ctx->registry.lookup(key_id);
    if (!e) return false;
    if (km) *km = e->model.get();
    if (algorithm) *algorithm = e->algorithm;
    return true;
}

bool xfer_remove_srctree(const char* path) { return gravik_remove_source_tree(path); }

// Aborts everything, gives it time to end, then stops the monitor and releases the context. Null
// is accepted. It must not be called from the completion handler.
void xfer_free_context(xfer_ctx* ctx)
{
    if (!ctx) return;
    {
        std::lock_guard lk(ctx->mu);
        ctx->lib->file_abort(-1);
        conv_mkv_mp4_abort(ctx->conv, -1);
    }
    int i = 0;
    // Up to 5 seconds, one at a time. The monitor still runs here, so jobs that end meanwhile are
    // settled and reported normally.
    for (; i < kFreeWaitSteps; i++) {
        unsigned c = conv_mkv_mp4_processing(ctx->conv), t = ctx->lib->files_processing();
        if (!c && !t) break;
        g_usleep(G_USEC_PER_SEC);
    }
    if (i == kFreeWaitSteps)
        g_warning("Timed out after %ds waiting for %u conversions and %u transfers", i,
                  conv_mkv_mp4_processing(ctx->conv), ctx->lib->files_processing());
    g_message("Cleaning up xfer backend %p", static_cast<void*>(ctx));
    // Catches jobs still registered after the wait, so the monitor can retire them during its own
    // shutdown time.
    xfer_abort_all(ctx);
    // The thread is joined here, before release does the same, so that the leftovers in both
    // queues can be counted once nothing is added by the monitor any more.
    ctx->terminate = true;
    if (ctx->monitor_thread.joinable()) ctx->monitor_thread.join();
    {
        std::lock_guard q(ctx->qmu);
        if (!ctx->results.empty()) g_warning("user_cb queue has %zu un-handled items!", ctx->results.size());
        if (!ctx->deferred.empty()) g_warning("deferred queue has %zu un-handled items!", ctx->deferred.size());
    }
    g_debug("Freeing %zu xfer object(s)....", ctx->all.size());
    release(ctx);
}

} // namespace velmar
