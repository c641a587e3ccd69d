/*
 * Drives the upload of a directory of recordings, folder by folder, through the asynchronous
 * transfer back end. A scan turns each usable folder into a state record with a manifest and a
 * queue of entries; one thread then advances the folder states, while transfer completions update
 * counters and slots from the back end's side. For a folder the order is manifest first, then
 * media, then an empty completion marker, and optionally removal of the source tree. Callers
 * therefore finalize the recordings, upload the manifests and, once those have passed, upload the
 * recordings. The back-end lock is taken before a folder lock, and the callback-queue lock comes
 * last; completions take no back-end lock, so they can run beside a long pass.
 */
#include "upload/velmar/docked_folder.h"

#include <glib/gstdio.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velmar {

using bwc::Error;
using bwc::fail;
using bwc::strprintf;

namespace {

// Idle sleep of the folder thread between passes, 5 ms. It is skipped while callbacks are waiting,
// so a backlog drains without this delay per record.
constexpr gint64 kPollUs = 5000;
// Counts one-second sleeps, so each wait in the release path gives up after about 30 seconds. The
// limit applies to each folder separately and once more to the callback queue.
constexpr int kReleaseWaitSteps = 30;
constexpr const char* kDockedPrefix = "docked_";
constexpr const char* kCurrent = "current";

Error df_error(std::string msg) { return Error(std::move(msg), kDfDomain, -1); }

// Formats seconds since the epoch in local time. The result must fit the 64-byte buffer including
// its terminator, since the return value of strftime is not looked at; "%F %T" needs 19
// characters.
std::string fmt_time(int64_t secs, const char* fmt)
{
    time_t t = static_cast<time_t>(secs);
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, fmt, &tm);
    return buf;
}

// One upload of a folder: a clip, the manifest, the completion marker or a corrupt placeholder. It
// is owned by the folder's queue until it is started, then by the in-flight map until its
// completion arrives. The marker and the placeholders use /dev/null as source, which makes them
// empty files on the server.
struct dfent {
    int type = DF_FTYPE_MEDIA;
    std::string src, dst;
    uint64_t size = 0;
    int xfer_id = -1;
    int flags = 0;
    // A placeholder sent again for a manifest entry whose clip an earlier run moved below the
    // corrupt directory: it stands for that entry and is counted like a media file.
    bool stands_for_entry = false;
};

} // namespace

// State of one folder, guarded by its own lock. The transfer back end gets the address of this
// object as per-transfer user data, so it must outlive the transfers started for it.
struct dfolder {
    std::mutex mu;
    int status = DF_NONE;
    // The status last put into the callback queue. Comparing it with the current status is what
    // keeps a state from being announced again on each pass.
    int reported = DF_NONE;
    df_stats stats;
    upload::ManifestPtr manifest;
    // Entries not yet handed to the transfer back end. Rebuilding the list discards what is left
    // here, and the PROCESSING step empties it in a single pass.
    std::deque<std::unique_ptr<dfent>> queue;
    // Started uploads by transfer id. A completion whose id is not found here is ignored with a
    // warning, so an entry must be inserted before the folder lock is released.
    std::map<int, std::unique_ptr<dfent>> inflight;
    // True once the queue has been handed out. It stops the PROCESSING step from running twice and
    // switches the remaining-files count from the queue length to the counters.
    bool processed = false;
    std::string name, path, remote_manifest;
    int key_id = -1;
    // Sort key of the initial scan, higher first: 3 for the current folder, 2 for docked ones. The
    // list is not sorted again later, so a finalized folder keeps its place at the front.
    int rank = 2;
    // Corrupt clips of this run whose placeholder has reached the server. It can't exceed the
    // corrupt counter, which in turn can't exceed the failed counter; an assertion relies on that.
    unsigned corrupt_placehldrs = 0;
    // Upload result per entry type, indexed by the DF_FTYPE values and starting as "none". One
    // slot covers a whole type, so the media slot stands for all clips together and gets its final
    // value only when none remain.
    int slots[DF_FTYPE_LAST] = {0, 0, 0, 0};
};

namespace {

// A notification copied out of the folder while its lock is held, so that the user's handler can
// later run with no lock held and still see consistent values.
struct cbrec {
    int type = 1;  // 1 status changed, 2 manifest uploaded
    std::string name;
    int state = DF_NONE;
    df_stats stats;
    int slot = 0;
};

} // namespace

struct df_backend {
    std::mutex mu;  // the back-end lock
    bool initialised = false;
    std::atomic<bool> terminate{false};
    // While this is empty, manifests can't be uploaded and PROCESSING folders are not handed out,
    // because the current folder may still be growing.
    std::optional<int64_t> finalized;  // the docked timestamp (seconds)
    unsigned failed_init = 0;
    std::vector<std::string> failed_init_names;  // "name: reason", for the status dump
    // Key used for manifests generated here; -1 means that they are written without encryption.
    // Folders with an existing manifest take their key from that manifest instead.
    int default_key_id = -1;
    xfer_ctx* xfer = nullptr;
    sopts session;
    df_opts opts;
    // Held by pointer so that a folder's address survives vector growth and sorting; transfers
    // keep that address. Entries stay in the list after removal of their directory, with status
    // REMOVED, until the back end is deleted.
    std::vector<std::unique_ptr<dfolder>> folders;
    GHashTable* filter = nullptr;
    std::mutex cbmu;  // guards the callback queue; taken alone or last
    std::deque<cbrec> cbq;
    // Results as of the folder thread's last pass. The upload calls decide by these cached values,
    // whereas the status query computes fresh ones from the folders.
    int overall_manifest = DF_SLOT_NONE, overall_recordings = DF_SLOT_NONE;
    // Set once a call asked for the upload; with no folder contributing a slot the overall result
    // is then final (passed, or failed when folders failed) instead of "none".
    bool manifests_requested = false, recordings_requested = false;
    std::thread thread;
};

const char* df_state_str(int s)
{
    // The position in the table is the state's numeric value, so a new state has to be inserted
    // here at the same place as in the enumeration.
    static const char* names[] = {"NONE", "INITIALIZED", "READY", "CURRENT", "PROCESSING",
                                  "ERROR", "PARTIAL", "COMPLETE", "REMOVED"};
    return s >= 0 && s <= DF_REMOVED ? names[s] : "<invalid>";
}

const char* df_ftype_str(int t)
{
    static const char* names[] = {"media file", "manifest", "treedone", "corrupt placeholder"};
    return t >= 0 && t < DF_FTYPE_LAST ? names[t] : "<invalid>";
}

const char* df_slot_str(int s)
{
    static const char* names[] = {"none/unknown", "passed", "failed", "busy"};
    return s >= 0 && s <= DF_SLOT_BUSY ? names[s] : "<invalid>";
}

namespace {

// none < passed < failed < busy
int raise_slot(int a, int b) { return std::max(a, b); }

// Counts the entries still to be dealt with. With total 10, skipped 2, passed 5 and failed 1 the
// result is 3, or 2 when failures are subtracted. The first form tells how much is not on the
// server, the second when the last transfer has ended.
unsigned files_remaining_locked(const dfolder& f, bool subtract_failures)
{
    // Before processing, entries that failed while the list was built count as well.
    if (!f.processed) return static_cast<unsigned>(f.queue.size()) + f.stats.failed;
    // Signed arithmetic, so that counters adding up to more than the total give 0 rather than a
    // huge unsigned number.
    long r = static_cast<long>(f.stats.total) - f.stats.skipped - f.stats.passed;
    if (subtract_failures) r -= f.stats.failed;
    return r > 0 ? static_cast<unsigned>(r) : 0;
}

// Failures that still stand in the way of the completion marker. A corrupt clip stops counting
// once its placeholder has arrived: with 3 failed, 2 of them corrupt and 1 placeholder uploaded,
// the result is 2; with both placeholders uploaded it is 1.
unsigned failed_less_corrupt_locked(const dfolder& f)
{
    if (!f.stats.corrupt) return f.stats.failed;
    g_assert(f.corrupt_placehldrs <= f.stats.corrupt && f.stats.corrupt <= f.stats.failed);
    return f.stats.failed - f.corrupt_placehldrs;
}

// Derives the server path of the manifest from the folder name: "docked_A_1" gives
// "/manifests/manifest_A_1.json". The current folder has no such prefix and keeps its whole name
// here, until finalizing renames it and the path is derived again.
std::string remote_manifest_path(const std::string& name)
{
    std::string s = name;
    if (g_str_has_prefix(name.c_str(), kDockedPrefix)) s = name.substr(strlen(kDockedPrefix));
    else g_debug("warning: No docked suffix for '%s'", name.c_str());
    return "/manifests/manifest_" + s + ".json";
}

// Where the corrupt handling moves `src`: its path relative to the base source directory, below
// the corrupt directory.
std::string corrupt_path(const df_backend* b, const std::string& src)
{
    std::string rel = src;
    const std::string& base = b->opts.srcdir;
    // The slash is part of the comparison, so with base "/rec" a path below "/rec2" isn't
    // shortened. "/rec/docked_A/x" becomes "docked_A/x", which keeps clips with equal names in
    // different folders apart below the corrupt directory.
    if (g_str_has_prefix(rel.c_str(), (base + "/").c_str())) rel = rel.substr(base.size() + 1);
    return b->opts.corrupt_dir + "/" + rel;
}

// Rebuilds the queue and resets the counters from the manifest. Each entry ends up in exactly one
// place, so afterwards the total equals queue length plus skipped plus failed. Path, name and key
// id must be final before the call, because they are baked into the entries' source, destination
// and flags.
bwc::Status build_dfldr_filelist_locked(df_backend* b, dfolder& f)
{
    f.queue.clear();
    f.stats = df_stats{};
    if (!f.manifest) return fail(df_error("folder has no manifest"));
    for (const auto& e : upload::manifest_get_filelist_full(*f.manifest)) {
        f.stats.total++;
        std::string src = f.path + "/" + e->path;
        std::string dst = f.name + "/" + e->destination();
        struct stat st;
        // lstat looks at the entry itself and doesn't follow a symbolic link, so a link whose
        // target is gone still counts as present and is queued.
        if (lstat(src.c_str(), &st) != 0) {
            // Only a file that is gone counts as uploaded; one that cannot be looked at is not.
            int err = errno;
            if (err != ENOENT) {
                g_warning("[%s] Cannot access source file '%s': %s", f.name.c_str(), src.c_str(), g_strerror(err));
                f.stats.failed++;
                continue;
            }
            // A clip found corrupt by an earlier run: its placeholder may not have reached the
            // server, so it goes up again (an empty file, harmless when it is there already).
            if (!b->opts.corrupt_dir.empty()) {
                // The lookup uses the same path rule as the move of a corrupt clip, which is how a
                // later run recognises a clip that was set aside. Changing the rule in one place
                // only would make such clips count as already uploaded.
                std::string moved = corrupt_path(b, src);
                if (lstat(moved.c_str(), &st) == 0) {
                    g_message("[%s] Source file '%s' was moved to '%s', uploading its corrupt placeholder",
                              f.name.c_str(), src.c_str(), moved.c_str());
                    auto ph = std::make_unique<dfent>();
                    ph->type = DF_FTYPE_CORRUPT;
                    ph->src = "/dev/null";
                    ph->dst = dst + ".corrupt";
                    ph->stands_for_entry = true;
                    f.queue.push_back(std::move(ph));
                    continue;
                }
                if (errno != ENOENT) {
                    g_warning("[%s] Cannot access '%s': %s", f.name.c_str(), moved.c_str(), g_strerror(errno));
                    f.stats.failed++;
                    continue;
                }
            }
            g_message("[%s] Source file '%s' does not exist (already uploaded)?", f.name.c_str(), src.c_str());
            f.stats.skipped++;
            continue;
        }
        auto ent = std::make_unique<dfent>();
        ent->type = DF_FTYPE_MEDIA;
        ent->src = src;
        ent->size = e->size;
        f.stats.source_bytes += e->size;
        if (b->opts.remove_source_files) ent->flags |= XFER_FLAG_REMOVE_SRC;
        // The presence of the attribute is enough to request conversion; its value is not
        // examined. The flag also makes the folder thread check the connection before the pass
        // that starts the entry.
        if (json_object_get(e->attrs.p, "OriginalFileFormat")) ent->flags |= XFER_FLAG_CONVERT;
        if (f.key_id >= 0) ent->flags |= XFER_FLAG_ENCRYPT;
        ent->dst = dst;
        f.queue.push_back(std::move(ent));
    }
    return {};
}

// Generates and writes the manifest of `f` with the session options; caller holds both locks.
bwc::Status generate_manifest_locked(df_backend* b, dfolder& f)
{
    upload::manifest_info info;
    info.folder_path = f.path;
    info.controller_serial = b->session.controller_serial;
    info.camera_serial = b->opts.camera_serial;
    info.firmware_version = b->opts.firmware_version;
    info.camera_model = b->opts.camera_model;
    info.user_id = b->session.user_id;
    info.external_user_id = b->session.external_user_id;
    info.upload_scrubbing = b->session.upload_scrubbing;
    info.file_type = b->session.file_type;
    // The key id is set on the folder here, before the file list is built, because the encryption
    // flag of each entry is derived from it.
    if (b->default_key_id < 0) {
        g_message("No encryption for docked folder [%s]", f.name.c_str());
        f.key_id = -1;
    } else {
        const upload::key_model* km = nullptr;
        std::string algo;
        if (!xfer_lookup_encr_keymodel(b->xfer, b->default_key_id, &km, &algo))
            return fail(df_error(strprintf("expected keymodel for fldr '%s' with Key ID %d missing", f.name.c_str(),
                                           b->default_key_id)));
        g_message("Docked folder [%s] will use encryption with Key ID %d", f.name.c_str(), b->default_key_id);
        f.key_id = b->default_key_id;
        info.keymodel = km;
        info.algorithm = algo;
    }
    if (info.user_id.empty()) g_warning("No user ID provided for folder [%s]", f.name.c_str());
    g_message("Folder '%s', attempting to create manifest", f.name.c_str());
    auto m = upload::manifest_generate(info, b->filter);
    if (!m) return fail(m.error());
    std::string path = f.path + "/manifest.json";
    // The new manifest replaces the one in memory only after it has been written. When generating
    // or writing fails, the folder keeps its previous manifest.
    if (auto w = upload::manifest_write_json(**m, path); !w) return fail(w.error());
    bool updated = f.manifest != nullptr;
    f.manifest = std::move(*m);
    g_message("%s and wrote manifest '%s'", updated ? "Updated" : "Created", path.c_str());
    return {};
}

void queue_callback(df_backend* b, cbrec rec)
{
    std::lock_guard lk(b->cbmu);
    b->cbq.push_back(std::move(rec));
}

// Queues a status notification when the status differs from the last one reported. It sees just
// the value at the moment of the call, so a state that is entered and left between two calls is
// never announced. INITIALIZED and CURRENT have no call of their own in the folder step.
void change_check_locked(df_backend* b, dfolder& f)
{
    if (f.status == f.reported) return;
    f.reported = f.status;
    cbrec r;
    r.type = 1;
    r.name = f.name;
    r.state = f.status;
    r.stats = f.stats;
    queue_callback(b, std::move(r));
}

// Starts one transfer and records it. The caller holds the folder lock from before the start until
// the entry is in the in-flight map; a completion on another thread has to wait for that lock and
// so finds its entry. On failure the entry is destroyed, the slot of its type becomes failed and
// the error is set.
bool upload_dfent_async_locked(df_backend* b, dfolder& f, std::unique_ptr<dfent> ent, GError** error)
{
    g_message("DF [%s] uploading %s -> '%s'", f.name.c_str(), df_ftype_str(ent->type), ent->dst.c_str());
    GError* e = nullptr;
    int id = xfer_proccess_async(b->xfer, ent->src.c_str(), ent->dst.c_str(), ent->flags, f.key_id,
                                 df_ftype_str(ent->type), &f, &e);
    if (id < 0) {
        g_prefix_error(&e, "upload '%s': ", df_ftype_str(ent->type));
        g_propagate_error(error, e);
        f.slots[ent->type] = DF_SLOT_FAILED;
        return false;
    }
    ent->xfer_id = id;
    f.slots[ent->type] = DF_SLOT_BUSY;
    f.inflight[id] = std::move(ent);
    return true;
}

// Starts the completion marker when it has not been tried, and otherwise reports how it stands.
// True means started, under way or done; false always comes with an error set, which the callers
// depend on when they print the message. A failed marker is not retried here: its slot has to be
// reset to "none" first.
bool handle_treedone_locked(df_backend* b, dfolder& f, GError** error)
{
    switch (f.slots[DF_FTYPE_TREEDONE]) {
    case DF_SLOT_NONE: {
        auto ent = std::make_unique<dfent>();
        ent->type = DF_FTYPE_TREEDONE;
        ent->src = "/dev/null";
        ent->dst = f.remote_manifest + ".complete";
        g_message("Uploading treedone to '%s' for [%s]", ent->dst.c_str(), f.name.c_str());
        return upload_dfent_async_locked(b, f, std::move(ent), error);
    }
    case DF_SLOT_PASSED: g_message("Successful upload of treedone for '%s'", f.name.c_str()); return true;
    case DF_SLOT_BUSY: return true;
    case DF_SLOT_FAILED:
        g_set_error(error, g_quark_from_static_string(kDfDomain), -1, "treedone upload failed");
        return false;
    default:
        g_critical("invalid treedone slot %d for [%s]", f.slots[DF_FTYPE_TREEDONE], f.name.c_str());
        g_set_error(error, g_quark_from_static_string(kDfDomain), -1, "invalid treedone slot");
        return false;
    }
}

// Moves a file, creating the target directory first because rename does not. The destination must
// contain a slash. rename works only within one filesystem, so a corrupt directory on another
// mount ends in the error return.
bwc::Status move_file_with_mkdir(const std::string& src, const std::string& dst)
{
    std::string dir = dst.substr(0, dst.rfind('/'));
    if (g_mkdir_with_parents(dir.c_str(), 0740) != 0)
        return fail(Error(strprintf("could not create destination dir '%s': %s", dir.c_str(), g_strerror(errno)),
                          "common", -1));
    if (rename(src.c_str(), dst.c_str()) != 0)
        return fail(Error(strprintf("could not rename '%s' -> '%s': %s", src.c_str(), dst.c_str(), g_strerror(errno)),
                          "common", -1));
    return {};
}

// Sets a corrupt clip aside and sends an empty ".corrupt" file in its place. Without a corrupt
// directory the clip stays where it is and no placeholder is sent, so its failure keeps counting
// and holds back the completion marker. If the move fails or the placeholder can't be started, the
// folder goes into ERROR.
void handle_corrupt_mfile_locked(df_backend* b, dfolder& f, const dfent& ent, int xfer_id)
{
    if (b->opts.corrupt_dir.empty()) {
        g_message("No corrupt dir configured, '%s' will be left as-is", ent.src.c_str());
        return;
    }
    GError* e = nullptr;
    // The move comes before the placeholder upload. If the run ends in between, the next scan
    // finds the clip below the corrupt directory and sends the placeholder again.
    auto moved = move_file_with_mkdir(ent.src, corrupt_path(b, ent.src));
    if (moved) {
        // This placeholder does not stand for a manifest entry: the clip has already been counted
        // as failed. Counting the placeholder as passed too would exceed the folder's total.
        auto ph = std::make_unique<dfent>();
        ph->type = DF_FTYPE_CORRUPT;
        ph->src = "/dev/null";
        ph->dst = ent.dst + ".corrupt";
        if (upload_dfent_async_locked(b, f, std::move(ph), &e)) return;
    }
    g_warning("Handling of corrupt file failed (xfer_id=%d) : %s", xfer_id,
              moved ? e->message : moved.error().message().c_str());
    if (e) g_error_free(e);
    f.stats.end = g_get_real_time();
    f.status = DF_ERROR;
}

// Completion handler of the transfer back end ("xfer_mon"): only the folder's lock.
void df_xfer_done_cb(int xfer_id, const xfer_result& r, void* ud, void* xfer_ud)
{
    // The first pointer is the one given when the transfer context was created, the second is the
    // folder passed at the start of this transfer.
    auto* b = static_cast<df_backend*>(ud);
    auto* f = static_cast<dfolder*>(xfer_ud);
    g_message("%s: xfer_id=%d  result=[%s]  df=%p  err=%s", G_STRFUNC, xfer_id, xfer_result_str(r.result),
              static_cast<void*>(f), r.error.empty() ? "(none)" : r.error.c_str());
    if (!f) return;
    std::lock_guard lk(f->mu);
    auto it = f->inflight.find(xfer_id);
    if (it == f->inflight.end()) {
        g_warning("Docked folder [%s] has no xfer_id=%d!", f->name.c_str(), xfer_id);
        return;
    }
    // The entry leaves the map before anything else is decided, so the checks for uploads still in
    // flight no longer see it. It is freed when this function returns.
    std::unique_ptr<dfent> ent = std::move(it->second);
    f->inflight.erase(it);
    if (r.result != XFER_RES_PASSED && r.result != XFER_RES_FAILED) {
        g_warning("Illegal state (0x%x) for xfer_id=%d", r.result, xfer_id);
        return;
    }
    bool passed = r.result == XFER_RES_PASSED;
    if (!passed)
        g_warning("Failed to upload %s for [%s]: %s", df_ftype_str(ent->type), f->name.c_str(), r.error.c_str());
    g_debug("dfent xfer_id=%d type=%s passed=%d", xfer_id, df_ftype_str(ent->type), passed ? 1 : 0);
    int slot = passed ? DF_SLOT_PASSED : DF_SLOT_FAILED;
    switch (ent->type) {
    case DF_FTYPE_TREEDONE:
        f->slots[DF_FTYPE_TREEDONE] = slot;
        // Without its marker the folder is not complete; a repeated recordings upload retries it.
        if (!passed && f->status == DF_COMPLETE) {
            f->status = DF_PARTIAL;
            f->stats.end = g_get_real_time();
            g_message("Completion marker of docked folder [%s] failed, marked as %s", f->name.c_str(),
                      df_state_str(f->status));
        }
        break;
    case DF_FTYPE_CORRUPT:
        // Two ways of counting. A placeholder sent for an entry of an earlier run is that entry's
        // own result and moves passed or failed. One sent for a clip found corrupt in this run
        // only raises the placeholder count: 1 failed, 1 corrupt and 1 placeholder leave 0
        // blocking failures, and the marker becomes due.
        if (ent->stands_for_entry) {
            if (passed) f->stats.passed++;
            else f->stats.failed++;
        } else if (passed) {
            f->corrupt_placehldrs++;
            g_message("Successfully uploaded corrupt placeholder (total %d/%d)", f->corrupt_placehldrs,
                      f->stats.corrupt);
        }
        break;
    case DF_FTYPE_MANIFEST: {
        f->slots[DF_FTYPE_MANIFEST] = slot;
        // The record is only queued here. The folder thread delivers it, so the user's handler
        // runs neither under the folder lock nor on the transfer back end's thread.
        cbrec rec;
        rec.type = 2;
        rec.name = f->name;
        rec.slot = slot;
        queue_callback(b, std::move(rec));
        break;
    }
    case DF_FTYPE_MEDIA:
        if (passed) {
            f->stats.passed++;
            f->stats.bytes += r.bytes;
            if (r.keyfile.result == XFER_RES_PASSED) f->stats.keyfiles++;
            f->stats.xfer_time += r.time_to_first_data_us;
        } else {
            f->stats.failed++;
            if (r.corrupt) {
                f->stats.corrupt++;
                handle_corrupt_mfile_locked(b, *f, *ent, xfer_id);
            }
        }
        break;
    default: g_warning("Invalid state for xfer_id=%d", xfer_id); return;
    }
    if (ent->type != DF_FTYPE_MEDIA && !ent->stands_for_entry) return;
    // Zero means that this was the last counted entry: total 5 with 1 skipped, 3 passed and 1
    // failed leaves 0. Entries that could not be started are already among the failures, since the
    // folder lock is held until the whole queue has been handed out.
    unsigned remain = files_remaining_locked(*f, true);
    g_message("df=%s tot=%d passed=%d  failed=%d  remain=%d  skipped=%d  corrupt=%d/%d", f->name.c_str(),
              f->stats.total, f->stats.passed, f->stats.failed, remain, f->stats.skipped, f->corrupt_placehldrs,
              f->stats.corrupt);
    if (remain != 0) return;
    // The media slot reaches its final value also for a folder that went into ERROR meanwhile.
    f->slots[DF_FTYPE_MEDIA] = f->stats.failed > 0 ? DF_SLOT_FAILED : DF_SLOT_PASSED;
    if (f->status == DF_ERROR) return;
    bool any_failed = f->stats.failed > 0;
    // A failed manifest or a placeholder that could not be started also prevents COMPLETE, even
    // when each clip passed.
    for (int s : f->slots) any_failed = any_failed || s == DF_SLOT_FAILED;
    if (any_failed) {
        f->status = DF_PARTIAL;
    } else {
        f->status = DF_COMPLETE;
        f->stats.end = g_get_real_time();
    }
    g_message("No remaining xfers in docked folder [%s], marked as %s", f->name.c_str(), df_state_str(f->status));
}

// Turns "none" into a definite result once the upload was requested. With nothing to send, a
// requested upload counts as passed, or as failed when folders failed; otherwise a caller polling
// for the end would wait for good. Other slot values pass through unchanged.
int final_slot(int slot, bool requested, unsigned failed_folders)
{
    if (slot != DF_SLOT_NONE || !requested) return slot;
    return failed_folders ? DF_SLOT_FAILED : DF_SLOT_PASSED;
}

// The folder thread starts the completion marker at its next pass: everything else of the folder
// is on the server (every failure a corrupt clip whose placeholder passed) and so is the manifest.
bool marker_due_locked(const dfolder& f)
{
    // These conditions mirror those under which the folder step starts the marker. If the two
    // drift apart, the overall slot can show busy for a marker that nobody starts, or failed for
    // one that is about to go up.
    if (f.slots[DF_FTYPE_TREEDONE] != DF_SLOT_NONE || f.slots[DF_FTYPE_MANIFEST] != DF_SLOT_PASSED) return false;
    if (f.status == DF_COMPLETE) return true;
    return f.status == DF_PARTIAL && f.stats.corrupt > 0 && failed_less_corrupt_locked(f) == 0;
}

// Manifest uploads are left out because they have an overall slot of their own; a manifest on its
// way must not make the recordings look busy.
bool uploads_in_flight_locked(const dfolder& f)
{
    for (const auto& [id, ent] : f.inflight)
        if (ent->type != DF_FTYPE_MANIFEST) return true;
    return false;
}

// What one folder adds to the overall recordings slot. It has passed only once its completion
// marker is on the server; it is busy while anything of it is under way or its marker is due.
int folder_recordings_slot_locked(const dfolder& f)
{
    int media = f.slots[DF_FTYPE_MEDIA], td = f.slots[DF_FTYPE_TREEDONE];
    // Busy is decided first, so a folder with failures is not shown as failed while other uploads
    // of it are still running. A caller can then take "failed" as a finished run that may be
    // repeated.
    if (media == DF_SLOT_BUSY || td == DF_SLOT_BUSY || f.status == DF_PROCESSING || uploads_in_flight_locked(f))
        return DF_SLOT_BUSY;
    if (media == DF_SLOT_NONE) return DF_SLOT_NONE;
    if (td == DF_SLOT_PASSED) return media;  // failed after corrupt clips, with their placeholders
    if (marker_due_locked(f)) return DF_SLOT_BUSY;
    return DF_SLOT_FAILED;
}

// Folders that could not be loaded hold recordings that cannot be uploaded: once the upload was
// asked for, the overall result is failed.
int overall_recordings_slot(const df_backend* b, int slot, unsigned failed_folders)
{
    slot = final_slot(slot, b->recordings_requested, failed_folders + b->failed_init);
    // Raising keeps busy above failed: with one unloadable folder the result stays busy while
    // others upload and turns to failed afterwards, even if those all passed.
    if (b->recordings_requested && b->failed_init) slot = raise_slot(slot, DF_SLOT_FAILED);
    return slot;
}

// Advances one folder by at most one step; the caller holds the back-end and the folder lock.
// Progress comes from repeated calls, and a branch that is waiting simply leaves the status alone
// until a completion or an API call changes it.
void process_folder_locked(df_backend* b, dfolder& f)
{
    switch (f.status) {
    case DF_INITIALIZED:
        // READY is entered here but announced on the next pass. From READY on, the folder waits
        // for the recordings upload to be requested.
        if (f.slots[DF_FTYPE_MANIFEST] == DF_SLOT_PASSED) f.status = DF_READY;
        break;
    case DF_READY:
    case DF_ERROR:
    case DF_REMOVED: change_check_locked(b, f); break;
    case DF_NONE:
    case DF_CURRENT: break;
    case DF_PROCESSING: {
        if (!b->finalized || f.processed) break;
        // An empty queue means that each entry was skipped as already gone or failed during the
        // list build. No transfer will complete for this folder, so its final status has to be set
        // right here.
        if (f.queue.empty()) {
            f.stats.end = g_get_real_time();
            f.processed = true;
            if (f.stats.failed) {
                // Entries whose source could not be looked at: nothing to upload, but not complete.
                g_warning("Process [%s]: %u entries cannot be read, nothing else to upload", f.name.c_str(),
                          f.stats.failed);
                f.slots[DF_FTYPE_MEDIA] = DF_SLOT_FAILED;
                f.status = DF_PARTIAL;
            } else {
                g_message("Nothing to do in docked folder [%s], setting to complete", f.name.c_str());
                f.slots[DF_FTYPE_MEDIA] = DF_SLOT_PASSED;
                f.status = DF_COMPLETE;
            }
        } else {
            int n = 0, started = 0, failed = 0;
            f.slots[DF_FTYPE_MEDIA] = DF_SLOT_BUSY;
            // The folder lock is held for the whole loop, so completions of early entries wait
            // until the processed flag and the failure count below are up to date. Without that,
            // one of them could compute the remaining files from half-updated counters.
            while (!f.queue.empty()) {
                std::unique_ptr<dfent> ent = std::move(f.queue.front());
                f.queue.pop_front();
                n++;
                if (ent->dst.empty()) {
                    g_warning("[%s] Invalid destination for '%s'", f.name.c_str(), ent->src.c_str());
                    failed++;
                    continue;
                }
                // The source path is copied because the entry is moved into the start call and may
                // be gone when the warning is printed.
                std::string src = ent->src;
                GError* e = nullptr;
                if (upload_dfent_async_locked(b, f, std::move(ent), &e)) {
                    started++;
                } else {
                    g_warning("[%s] Could not begin transfer of '%s': %s", f.name.c_str(), src.c_str(), e->message);
                    g_error_free(e);
                    failed++;
                }
            }
            g_message("[%s] Processed %d entries (%d uploads started, %d failed)", f.name.c_str(), n, started, failed);
            f.processed = true;
            // Start failures have no completion of their own and are added here. Of 5 entries with
            // 1 start failure, the 4 completions then bring the remaining count to 0.
            f.stats.failed += failed;
            if (failed) {
                // A start failure marked the media slot failed; the slot stays busy while others run.
                f.slots[DF_FTYPE_MEDIA] = started ? DF_SLOT_BUSY : DF_SLOT_FAILED;
                g_warning("Process [%s]: failed to process %d (of %d) entries in folder", f.name.c_str(), failed, n);
            }
            // With nothing started no completion will ever finish the folder, so it gets its end
            // status here instead of staying in PROCESSING.
            if (started == 0) f.status = DF_PARTIAL;
        }
        change_check_locked(b, f);
        break;
    }
    case DF_PARTIAL:
        // A partial folder still gets its marker when corrupt clips are the sole failures and
        // their placeholders have arrived. The in-flight map must be empty as well, so the marker
        // is the last thing sent.
        if (f.stats.corrupt > 0 && failed_less_corrupt_locked(f) == 0 && f.inflight.empty()) {
            int td = f.slots[DF_FTYPE_TREEDONE];
            if (td == DF_SLOT_BUSY) break;
            if (td == DF_SLOT_NONE && f.slots[DF_FTYPE_MANIFEST] == DF_SLOT_PASSED) {
                g_message("Uploading treedone as %d corrupt placeholders are uploaded...", f.corrupt_placehldrs);
                GError* e = nullptr;
                if (!handle_treedone_locked(b, f, &e)) {
                    g_warning("Could not upload treedone for [%s]: %s", f.name.c_str(), e->message);
                    g_error_free(e);
                }
                break;
            }
        }
        change_check_locked(b, f);
        break;
    case DF_COMPLETE:
        if (f.slots[DF_FTYPE_MANIFEST] != DF_SLOT_PASSED) {
            // The marker goes up only after the manifest, never beside a manifest upload.
            if (f.slots[DF_FTYPE_MANIFEST] == DF_SLOT_BUSY) break;
            g_warning("Docked folder [%s] is complete, but its manifest has not been uploaded", f.name.c_str());
            f.status = DF_PARTIAL;
            change_check_locked(b, f);
            break;
        }
        // The marker is started in one pass and the status is looked at again in the next.
        // COMPLETE is therefore announced from the pass after the start, possibly before the
        // marker has arrived; if the marker then fails, PARTIAL follows.
        if (f.slots[DF_FTYPE_TREEDONE] == DF_SLOT_NONE) {
            GError* e = nullptr;
            if (!handle_treedone_locked(b, f, &e)) {
                g_warning("Failed to upload treedone for '%s': %s", f.name.c_str(), e->message);
                g_error_free(e);
                f.status = DF_PARTIAL;
            }
            break;
        }
        // The source tree is deleted only after media, manifest and marker have passed and nothing
        // is in flight, since the manifest transfer reads its file from this very directory.
        if (b->opts.remove_folder && f.slots[DF_FTYPE_MEDIA] == DF_SLOT_PASSED &&
            f.slots[DF_FTYPE_MANIFEST] == DF_SLOT_PASSED && f.slots[DF_FTYPE_TREEDONE] == DF_SLOT_PASSED &&
            (f.stats.corrupt == 0 || f.slots[DF_FTYPE_CORRUPT] == DF_SLOT_PASSED) && f.inflight.empty()) {
            g_message("Removing [%s] directory '%s'", f.name.c_str(), f.path.c_str());
            if (xfer_remove_srctree(f.path.c_str())) {
                f.status = DF_REMOVED;
            } else {
                g_warning("Failed to remove source directory");
                f.stats.end = g_get_real_time();
                f.status = DF_ERROR;
            }
        }
        change_check_locked(b, f);
        break;
    default: g_critical("folder [%s] in unknown state 0x%x", f.name.c_str(), f.status);
    }
}

// True when the coming pass starts converted media: a processing folder whose entries are not yet
// handed out holds one (the same conditions as the PROCESSING step).
bool conversions_due(df_backend* b)
{
    // Both locks are released again on return, so the answer is a snapshot. That is intended: the
    // connection check that follows may take long and must not run under a lock.
    std::lock_guard lk(b->mu);
    if (!b->finalized) return false;
    for (auto& fp : b->folders) {
        std::lock_guard fl(fp->mu);
        if (fp->status != DF_PROCESSING || fp->processed) continue;
        for (const auto& ent : fp->queue)
            if (ent->flags & XFER_FLAG_CONVERT) return true;
    }
    return false;
}

// Main loop of the folder thread. Each pass steps through the folders, recomputes the overall
// slots and then delivers at most one queued callback. Handlers run here with no lock held, so
// they may call functions that take the locks, but not the release function, which joins this
// thread.
void df_process_threadfunc(df_backend* b)
{
    while (!b->terminate) {
        // Converted media wait for a connection check, which can take as long as the transfer
        // library's request limit against a silent server: it is made here, outside every lock,
        // once for all the conversions of the pass, so the bus and the transfer monitor go on.
        bool checked = conversions_due(b);
        if (checked) xfer_check_connection(b->xfer);
        {
            std::lock_guard lk(b->mu);
            int om = DF_SLOT_NONE, orc = DF_SLOT_NONE;
            unsigned failed = 0;
            for (auto& fp : b->folders) {
                std::lock_guard fl(fp->mu);
                process_folder_locked(b, *fp);
                om = raise_slot(om, fp->slots[DF_FTYPE_MANIFEST]);
                orc = raise_slot(orc, folder_recordings_slot_locked(*fp));
                if (fp->status == DF_ERROR) failed++;
            }
            // The manifest result is computed in the same pass that moves folders from INITIALIZED
            // to READY. Once it reads passed, a folder whose manifest has passed is therefore
            // ready for the recordings upload.
            b->overall_manifest = final_slot(om, b->manifests_requested, 0);
            b->overall_recordings = overall_recordings_slot(b, orc, failed);
        }
        // The check was for this pass only.
        if (checked) xfer_forget_connection_check(b->xfer);
        std::optional<cbrec> rec;
        {
            // The record is taken out under the queue lock and used after that lock is released,
            // so a completion can queue more records while a handler is running.
            std::lock_guard q(b->cbmu);
            if (!b->cbq.empty()) {
                rec = std::move(b->cbq.front());
                b->cbq.pop_front();
            }
        }
        if (rec) {
            if (rec->type == 1) {
                g_debug("Calling 'status changed' cb for [%s] with status '%s'", rec->name.c_str(),
                        df_state_str(rec->state));
                if (b->opts.status_changed) b->opts.status_changed(rec->name, rec->state, rec->stats, b->opts.user_data);
            } else if (rec->type == 2) {
                g_debug("Calling 'manifest uploaded' cb for [%s] with upload status '%s'", rec->name.c_str(),
                        df_slot_str(rec->slot));
                if (b->opts.manifest_uploaded) b->opts.manifest_uploaded(rec->name, rec->slot, b->opts.user_data);
            } else {
                g_message("Ignoring unknown callback type 0x%x", rec->type);
            }
            std::this_thread::yield();
        } else {
            std::this_thread::yield();
            // Sleeps only when no callback was waiting. New work isn't signalled to this thread;
            // it is noticed within about this interval.
            g_usleep(kPollUs);
        }
    }
}

// Orders by manifest creation time, older first. A missing manifest compares as equal to anything,
// which leaves the order of such a pair to the stable sort.
int manifest_time_cmp(const dfolder& a, const dfolder& b)
{
    if (!a.manifest || !b.manifest) {
        g_warning("Invalid manifest for docked folder '%s'", (!a.manifest ? a : b).name.c_str());
        return 0;
    }
    int64_t ta = upload::manifest_creation_time(*a.manifest), tb = upload::manifest_creation_time(*b.manifest);
    return ta < tb ? -1 : ta > tb ? 1 : 0;
}

// Fills the folder list once, from directories named with the docked prefix or "current". A folder
// that can't be loaded does not stop the scan: it is counted and remembered with its reason, and
// later makes the overall recordings result fail. Folder locks are not needed, as the folder
// thread has not been started yet.
bwc::Status scan_folders(df_backend* b)
{
    if (!b->folders.empty()) return fail(df_error("docked folder list is already initialised"));
    DIR* d = opendir(b->opts.srcdir.c_str());
    if (!d)
        return fail(Error::wrap(df_error(g_strerror(errno)), "unable to scan for docked folders, %w"));
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (!(g_str_has_prefix(n.c_str(), kDockedPrefix) || n == kCurrent)) continue;
        struct stat st;
        // lstat makes a symbolic link to a directory fail the test, so linked folders are not
        // picked up.
        if (lstat((b->opts.srcdir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.push_back(n);
    }
    closedir(d);
    unsigned skipped = 0;
    for (const auto& n : names) {
        auto f = std::make_unique<dfolder>();
        f->name = n;
        f->path = b->opts.srcdir + "/" + n;
        f->key_id = b->default_key_id;
        f->remote_manifest = remote_manifest_path(n);
        bwc::Status st;
        if (n == kCurrent) {
            f->rank = 3;
            // The current folder gets a fresh manifest on each scan, because its contents may have
            // changed since. It is generated again when the recordings are finalized.
            st = generate_manifest_locked(b, *f);
            if (st) f->status = DF_CURRENT;
            else st = fail(Error::wrap(st.error(), "unable to generate manifest: %w"));
        } else {
            std::string mpath = f->path + "/manifest.json";
            struct stat ms;
            if (lstat(mpath.c_str(), &ms) != 0 || !S_ISREG(ms.st_mode)) {
                st = fail(df_error("folder is missing the required manifest file"));
            } else if (auto m = upload::manifest_read_json(mpath); !m) {
                st = fail(m.error());
            } else {
                f->manifest = std::move(*m);
                // The folder's own manifest decides on encryption: a key model found there is
                // registered and its id used, and without one the folder is sent unencrypted even
                // if a default key exists.
                if (const upload::key_model* km = upload::manifest_get_encr_keymodel(*f->manifest)) {
                    GError* e = nullptr;
                    int id = xfer_register_encr_keymodel(b->xfer, upload::manifest_get_encr_algorithm(*f->manifest),
                                                         *km, &e);
                    if (id < 0) {
                        st = fail(df_error(strprintf("could not get key ID: %s", e->message)));
                        g_error_free(e);
                    } else {
                        f->key_id = id;
                        g_message("Docked folder [%s] is using Key ID=%d", n.c_str(), id);
                    }
                } else {
                    f->key_id = -1;
                    g_message("No key model for [%s], no encryption will be performed", n.c_str());
                }
                if (st) f->status = DF_INITIALIZED;
            }
        }
        // Runs for the current folder too, so that the status query can show its files. Finalizing
        // builds that list again, since name and path change.
        if (st) st = build_dfldr_filelist_locked(b, *f);
        if (!st) {
            g_warning("Failed to initialise docked folder '%s': %s", n.c_str(), st.error().message().c_str());
            b->failed_init_names.push_back(n + ": " + st.error().message());
            skipped++;
            continue;
        }
        b->folders.push_back(std::move(f));
    }
    // The current folder comes first, then docked folders from oldest to newest. The folder thread
    // walks the list in this order and so hands out older recordings earlier.
    std::stable_sort(b->folders.begin(), b->folders.end(), [](const auto& x, const auto& y) {
        if (x->rank != y->rank) return x->rank > y->rank;
        return manifest_time_cmp(*x, *y) < 0;
    });
    b->failed_init = skipped;
    g_message("Scanned basedir '%s' and parsed %zu docked folder(s) (%u skipped)", b->opts.srcdir.c_str(),
              b->folders.size(), skipped);
    return {};
}

} // namespace

// Builds the back end in an order the steps depend on: the transfer context comes first because
// the scan registers keys with it, the file filter is ready before the current folder's manifest
// is generated, and the thread starts last. The caller releases the returned pointer with
// df_release_backend.
bwc::Result<df_backend*> df_init_backend(const df_opts& opts, const xfer_opts& xopts,
                                         std::unique_ptr<TransferLibrary> lib)
{
    if (opts.srcdir.empty() || opts.camera_serial.empty()) {
        g_warning("df_init_backend: missing source directory or camera serial");
        return fail(df_error("missing source directory or camera serial"));
    }
    auto* b = new df_backend;
    b->opts = opts;
    b->session = opts.session;
    // The release function takes the back-end lock, which is not recursive. Each error path
    // therefore unlocks before calling this, or it would block on its own lock.
    auto bail = [&](Error e) {
        df_release_backend(b);
        return fail(std::move(e));
    };
    std::unique_lock lk(b->mu);
    if (!opts.corrupt_dir.empty()) {
        struct stat st;
        // An existing path must be a real directory; a symbolic link to one is refused, as lstat
        // does not follow it.
        if (lstat(opts.corrupt_dir.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                lk.unlock();
                return bail(df_error("corrupt dir already exists, but is not a directory"));
            }
            g_message("Using existing corrupt conversion directory '%s'", opts.corrupt_dir.c_str());
        } else if (g_mkdir_with_parents(opts.corrupt_dir.c_str(), 0740) != 0) {
            lk.unlock();
            return bail(df_error(strprintf("could not create conversion corrupt dir: %s", g_strerror(errno))));
        } else {
            g_message("Created corrupt conversion directory '%s'", opts.corrupt_dir.c_str());
        }
    }
    GError* e = nullptr;
    b->xfer = xfer_init_context(xopts, df_xfer_done_cb, b, &e, std::move(lib));
    if (!b->xfer) {
        Error err(strprintf("xfer backend init failed, %s", e ? e->message : "unknown error"), kDfDomain, -1);
        if (e) g_error_free(e);
        lk.unlock();
        return bail(err);
    }
    if (xfer_lookup_encr_keymodel(b->xfer, upload::DEFAULT_KEY_ID, nullptr, nullptr)) {
        b->default_key_id = upload::DEFAULT_KEY_ID;
        g_message("Default encryption Key ID is %d", b->default_key_id);
    } else {
        b->default_key_id = -1;
        g_message("No default encryption key registered");
    }
    if (!opts.has_filter) {
        g_message("No file filters specified, all files will be transferred");
    } else {
        // The table owns its keys, hence g_strdup below and g_free as the key destructor.
        // "mkv.mp4,jpg" gives the keys mkv, mp4 and jpg; empty pieces, as from ".mkv", are
        // dropped. The value "none" leaves an empty table, which differs from the null pointer
        // used when no filter was given.
        b->filter = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
        if (opts.file_filter != "none") {
            gchar** parts = g_strsplit_set(opts.file_filter.c_str(), ".,", -1);
            for (gchar** p = parts; *p; p++)
                if (**p) g_hash_table_add(b->filter, g_strdup(*p));
            g_strfreev(parts);
        }
        g_message("File filter hash: %d filter(s) applied (%s)", g_hash_table_size(b->filter),
                  opts.file_filter.c_str());
    }
    b->initialised = true;
    if (auto s = scan_folders(b); !s) {
        lk.unlock();
        return bail(Error::wrap(Error::wrap(s.error(), "scan for folders failed, %w"), "initial scan failed, %w"));
    }
    bool current = false;
    // Without a current folder nothing is left to finalize, so manifests can be uploaded at once.
    // With one, the timestamp stays empty until df_finalize_recordings is called.
    for (auto& f : b->folders) current = current || f->status == DF_CURRENT;
    if (!current) {
        g_message("No current folder detected. Setting docked timestamp to now");
        b->finalized = static_cast<int64_t>(time(nullptr));
    }
    // The back-end lock is still held at this point, so the new thread waits at its first lock
    // until this function returns.
    b->thread = std::thread([b] {
        pthread_setname_np(pthread_self(), "dfmgr");
        df_process_threadfunc(b);
    });
    g_message("Initialised DF backend successfully");
    return b;
}

// Replaces the whole set of session options. They take effect in the next manifest generated here;
// manifests already written stay as they are.
bwc::Status df_update_session_options(df_backend* b, const sopts& s)
{
    std::lock_guard lk(b->mu);
    if (!b->initialised) return fail(df_error("backend not initialised"));
    b->session = s;
    return {};
}

// Closes the current folder: writes its final manifest, renames it to a docked name and makes it
// uploadable. True is returned only when a folder was converted; false means already finalized, no
// current folder, or an empty one that was removed. A failure before the rename leaves the folder
// as current, so the call can be repeated.
bwc::Result<bool> df_finalize_recordings(df_backend* b, const sopts& s)
{
    // The session options go in first, because the manifest generated below carries the user and
    // controller data from them.
    if (auto u = df_update_session_options(b, s); !u) return fail(Error::wrap(u.error(), "update session options: %w"));
    std::lock_guard lk(b->mu);
    if (b->finalized) {
        g_message("Finalize recordings already performed at '%s'", fmt_time(*b->finalized, "%F %T").c_str());
        return false;
    }
    dfolder* cur = nullptr;
    for (auto& f : b->folders) {
        std::lock_guard fl(f->mu);
        if (f->status == DF_CURRENT) cur = f.get();
    }
    if (!cur) {
        g_message("No current folder found, nothing to finalize");
        b->finalized = static_cast<int64_t>(time(nullptr));
        return false;
    }
    std::lock_guard fl(cur->mu);
    if (auto g = generate_manifest_locked(b, *cur); !g) return fail(Error::wrap(g.error(), "generate manifest: %w"));
    int64_t created = upload::manifest_creation_time(*cur->manifest);
    // An empty folder is deleted instead of being docked. The timestamp is set only after the
    // removal worked, so a failed removal can be tried again.
    if (upload::manifest_file_count(*cur->manifest) == 0) {
        g_message("No valid files in current folder, removing it");
        if (!xfer_remove_srctree(cur->path.c_str())) {
            g_warning("Failed to remove current directory!");
            return fail(df_error("handle current folder: unable to remove the current folder"));
        }
        cur->status = DF_REMOVED;
        b->finalized = created;
        return false;
    }
    std::string serial = b->opts.camera_serial;
    std::string name = strprintf("docked_%s_%s", serial.c_str(), upload::manifest_timestamp_str(*cur->manifest).c_str());
    // A slash, for instance from the serial number, would turn the new name into a path with a
    // further directory level, so it is refused before the rename.
    if (name.find('/') != std::string::npos)
        return fail(df_error(strprintf("Unable to rename current folder to '%s': %s", name.c_str(), "invalid name")));
    std::string parent = cur->path.substr(0, cur->path.rfind('/'));
    std::string path = parent + "/" + name;
    g_message("Renaming '%s' -> '%s'", cur->path.c_str(), path.c_str());
    struct stat st;
    // Checked explicitly because rename silently replaces an existing empty directory. lstat also
    // catches a symbolic link of that name.
    if (lstat(path.c_str(), &st) == 0)
        return fail(df_error(strprintf("Unable to rename current folder to '%s': %s", path.c_str(), g_strerror(EEXIST))));
    if (rename(cur->path.c_str(), path.c_str()) != 0) {
        int err = errno;
        return fail(df_error(strprintf("Unable to rename current folder to '%s': %s", path.c_str(), g_strerror(err))));
    }
    // From here on the directory has its new name, so path, name and server path have to follow
    // together. The manifest's stored path and the queue still hold the old ones and are updated
    // next.
    cur->path = path;
    cur->name = name;
    cur->remote_manifest = remote_manifest_path(name);
    cur->rank = 2;
    // For failures after the rename. The folder can't go back to being current, so it ends in
    // ERROR; the timestamp is still unset, and a further call finds no current folder and sets it
    // to the present time.
    auto bad = [&](Error e) {
        cur->status = DF_ERROR;
        cur->stats.end = g_get_real_time();
        return fail(Error::wrap(std::move(e), "handle current folder: %w"));
    };
    if (auto p = upload::manifest_set_path(*cur->manifest, path + "/manifest.json", true); !p)
        return bad(df_error("Unable to update manifest path"));
    if (auto r = build_dfldr_filelist_locked(b, *cur); !r)
        return bad(Error::wrap(r.error(), "Unable to rebuild filelist,  %w"));
    cur->status = DF_INITIALIZED;
    g_message("Current folder has been successfully finalized");
    // The manifest's creation time is recorded, not the time of this call.
    b->finalized = created;
    return true;
}

// Collects counts over the folders and computes the overall slots from their present state, so the
// result can be newer than what the folder thread stored in its last pass.
df_folders_status df_get_folders_status(df_backend* b)
{
    df_folders_status r;
    std::lock_guard lk(b->mu);
    int om = DF_SLOT_NONE, orc = DF_SLOT_NONE;
    unsigned errors = 0;
    for (auto& fp : b->folders) {
        std::lock_guard fl(fp->mu);
        dfolder& f = *fp;
        om = raise_slot(om, f.slots[DF_FTYPE_MANIFEST]);
        orc = raise_slot(orc, folder_recordings_slot_locked(f));
        r.folders++;
        unsigned files = 0;
        switch (f.status) {
        case DF_NONE: break;
        case DF_INITIALIZED:
        case DF_READY:
        case DF_CURRENT:
            r.remaining++;
            // Failures are not subtracted: in these states a file that could not be read still
            // counts as not uploaded.
            files = files_remaining_locked(f, false);
            break;
        case DF_PROCESSING:
            r.remaining++;
            files = files_remaining_locked(f, false);
            break;
        case DF_ERROR:
            r.failed++;
            errors++;
            files = files_remaining_locked(f, false);
            break;
        case DF_PARTIAL:
            // A partial folder counts as failed and, while transfers are still running, also as
            // remaining. Its files are those not finished plus the blocking failures: 10 in total
            // with 7 passed and 3 failed, 2 of them corrupt with placeholders, gives 0 + 1 = 1.
            r.failed++;
            files = files_remaining_locked(f, true) + failed_less_corrupt_locked(f);
            if (!f.inflight.empty()) r.remaining++;
            break;
        case DF_COMPLETE:
        case DF_REMOVED: break;
        default: g_warning("Unknown df state 0x%x", f.status); g_critical("invalid folder state");
        }
        // A docked folder still waiting for its completion marker is not done: it counts as one
        // entry, so that the docked session orders its upload (at the next docking as well).
        bool docked = f.status != DF_NONE && f.status != DF_CURRENT && f.status != DF_ERROR && f.status != DF_REMOVED;
        if (docked && files == 0 && f.slots[DF_FTYPE_TREEDONE] != DF_SLOT_PASSED) files = 1;
        r.media_remaining += files;
        if (f.status != DF_NONE) {
            r.manifests_total++;
            if (f.slots[DF_FTYPE_MANIFEST] == DF_SLOT_PASSED) r.manifests_passed++;
            else if (f.slots[DF_FTYPE_MANIFEST] == DF_SLOT_FAILED) r.manifests_failed++;
        }
    }
    r.manifest_slot = static_cast<uint32_t>(final_slot(om, b->manifests_requested, 0));
    r.recordings_slot = static_cast<uint32_t>(overall_recordings_slot(b, orc, errors));
    // A folder that could not be loaded still holds recordings: it remains, with at least one.
    r.failed_init = b->failed_init;
    // The number of files in such a folder isn't known, so each one adds a single file as a
    // minimum; a caller waiting for zero does not take the offload for finished.
    r.remaining += b->failed_init;
    r.media_remaining += b->failed_init;
    return r;
}

// Prints the summary and one line per folder to standard output. The summary is taken slightly
// earlier than the folder lines, so the two can differ while uploads are running.
void df_dump_backend_status(df_backend* b, const char* title, bool with_transfers)
{
    // Called before the lock below is taken, because it takes the same non-recursive lock itself.
    df_folders_status s = df_get_folders_status(b);
    {
        std::lock_guard lk(b->mu);
        printf("Docked folder backend info: %s\n", title);
        printf("  Manifests: total=%u passed=%u failed=%u overall=%s\n", s.manifests_total, s.manifests_passed,
               s.manifests_failed, df_slot_str(static_cast<int>(s.manifest_slot)));
        printf("  Folders: total=%u remaining=%u failed=%u unprocessable=%u\n", s.folders, s.remaining, s.failed,
               s.failed_init);
        printf("  Finalized recordings timestamp: %s\n",
               b->finalized ? fmt_time(*b->finalized, "%F %T").c_str() : "-");
        printf("  Recordings: overall=%s Recordings remaining: %03d\n", df_slot_str(static_cast<int>(s.recordings_slot)),
               s.media_remaining);
        for (const auto& n : b->failed_init_names) printf("  unprocessable: %s\n", n.c_str());
        if (b->folders.empty()) printf("  No docked or current folders\n");
        for (auto& fp : b->folders) {
            std::lock_guard fl(fp->mu);
            dfolder& f = *fp;
            // A folder without an end time is measured up to now. The times are microseconds,
            // hence the division by 1e6, and a folder that was never started shows 0.
            int64_t end = f.stats.end ? f.stats.end : g_get_real_time();
            printf("  [%s] state=%s files=%u/%u passed=%u failed=%u skipped=%u keyfiles=%u corrupt=%u key_id=%d "
                   "manifest=%s treedone=%s media=%s size=%llu transferred=%llu elapsed=%.3fs\n",
                   f.name.c_str(), df_state_str(f.status), files_remaining_locked(f, false), f.stats.total,
                   f.stats.passed, f.stats.failed, f.stats.skipped, f.stats.keyfiles, f.stats.corrupt, f.key_id,
                   df_slot_str(f.slots[DF_FTYPE_MANIFEST]), df_slot_str(f.slots[DF_FTYPE_TREEDONE]),
                   df_slot_str(f.slots[DF_FTYPE_MEDIA]), static_cast<unsigned long long>(f.stats.source_bytes),
                   static_cast<unsigned long long>(f.stats.bytes),
                   f.stats.start ? static_cast<double>(end - f.stats.start) / 1e6 : 0.0);
        }
        fflush(stdout);
    }
    if (with_transfers && b->xfer) xfer_dump_status(b->xfer);
}

// Starts the manifest upload of each folder that has not passed yet; a repeated call thus retries
// failed ones. The return value counts the folders considered, including those already uploaded
// and those that could not start: with one passed, one busy and one new folder it is 3.
bwc::Result<int> df_upload_manifests(df_backend* b)
{
    std::lock_guard lk(b->mu);
    if (!b->initialised) return fail(df_error("backend not initialised"));
    if (!b->finalized) return fail(df_error("Recordings must be finalized first"));
    int attempted = 0, failed = 0;
    for (auto& fp : b->folders) {
        std::lock_guard fl(fp->mu);
        dfolder& f = *fp;
        if (f.status == DF_CURRENT) {
            g_critical("df->status != DOCKED_FLDR_STATUS_CURRENT");
            continue;
        }
        if (f.status == DF_NONE || f.status == DF_REMOVED) {
            g_message("Skipping uploading of manifest [%s] in state %s", f.name.c_str(), df_state_str(f.status));
            continue;
        }
        attempted++;
        GError* e = nullptr;
        switch (f.slots[DF_FTYPE_MANIFEST]) {
        case DF_SLOT_NONE:
        case DF_SLOT_FAILED: break;
        case DF_SLOT_PASSED:
            // Not again within this run: a second copy could land after the completion marker, or
            // fail and turn a finished offload into a failed one.
            g_message("Note, [%s] manifest has already been uploaded", f.name.c_str());
            continue;
        // Reported as a failure of this call only; the running upload and its slot are left
        // untouched.
        case DF_SLOT_BUSY: g_set_error(&e, g_quark_from_static_string(kDfDomain), -1, "manifest upload already in progress"); break;
        default: g_critical("invalid manifest slot %d", f.slots[DF_FTYPE_MANIFEST]);
        }
        if (!e) {
            auto ent = std::make_unique<dfent>();
            ent->type = DF_FTYPE_MANIFEST;
            ent->src = upload::manifest_get_path(*f.manifest);
            ent->dst = f.remote_manifest;
            upload_dfent_async_locked(b, f, std::move(ent), &e);
        }
        if (e) {
            g_warning("[%s]: Manifest: %s", f.name.c_str(), e->message);
            g_error_free(e);
            failed++;
        }
    }
    // Set even if no folder was considered. The overall manifest slot then becomes passed at the
    // next pass, which lets an empty back end go through the same sequence of calls.
    b->manifests_requested = true;
    g_message("Initiated upload of %d manifest(s), %d could not upload", attempted, failed);
    return attempted;
}

// Marks folders for upload; the transfers themselves are started by the folder thread. After a
// failed run the call acts as a retry for partial folders, while folders in ERROR are left out.
// Returns the number of folders set going, 0 when everything had already passed.
bwc::Result<int> df_upload_recordings(df_backend* b)
{
    std::lock_guard lk(b->mu);
    if (!b->initialised) return fail(df_error("backend not initialised"));
    // This is the value stored by the folder thread, not a fresh one. Directly after starting the
    // manifests the call is refused, until a pass has seen them all arrive.
    if (b->overall_manifest != DF_SLOT_PASSED) return fail(df_error("manifest upload must complete first"));
    bool repeated = false;
    switch (b->overall_recordings) {
    case DF_SLOT_NONE: g_message("Initiating recordings upload...."); break;
    case DF_SLOT_PASSED: g_message("Recording upload has already completed successfully"); return 0;
    case DF_SLOT_FAILED: repeated = true; break;
    case DF_SLOT_BUSY:
        g_message("Recording upload must complete first");
        return fail(Error("recording upload is already in progress", kDfDomain, kDfErrBusy));
    default: g_critical("invalid overall recordings slot %d", b->overall_recordings);
    }
    int count = 0, skipped = 0;
    for (auto& fp : b->folders) {
        std::lock_guard fl(fp->mu);
        dfolder& f = *fp;
        // Only sets the state; the next pass finds PROCESSING with the processed flag cleared and
        // hands out the queue. The queue must therefore be complete before this is called.
        auto start = [&] {
            f.processed = false;
            f.stats.start = g_get_real_time();
            f.status = DF_PROCESSING;
            // Busy from now on, so that no status pass sees the folder idle before its uploads start.
            f.slots[DF_FTYPE_MEDIA] = DF_SLOT_BUSY;
            count++;
        };
        switch (f.status) {
        case DF_NONE:
        case DF_COMPLETE:
        case DF_REMOVED: g_debug("[%s]: Ignoring folder in state '%s'", f.name.c_str(), df_state_str(f.status)); break;
        case DF_READY:
            if (repeated) g_warning("[%s]: Illegal state %s", f.name.c_str(), df_state_str(f.status));
            else start();
            break;
        case DF_PARTIAL:
            if (repeated && f.stats.failed == 0 && f.slots[DF_FTYPE_MEDIA] == DF_SLOT_PASSED) {
                // Every entry is on the server: only the completion marker is missing.
                g_message("[%s]: Retrying the completion marker", f.name.c_str());
                // Resetting the slot and going back to COMPLETE makes the folder step send the
                // marker again, without touching the clips.
                f.slots[DF_FTYPE_TREEDONE] = DF_SLOT_NONE;
                f.status = DF_COMPLETE;
                count++;
                break;
            }
            if (repeated) {
                g_message("[%s]: Rebuilding filelist", f.name.c_str());
                // The list is built from what is on disk now. With 10 clips, of which 8 were
                // uploaded and removed and 2 failed, it gives 8 skipped and 2 queued. Clips whose
                // source still exists are queued again, including ones that had passed.
                if (auto r = build_dfldr_filelist_locked(b, f); !r) {
                    f.status = DF_ERROR;
                    f.stats.end = g_get_real_time();
                    return fail(Error::wrapf(r.error(), "DF '%s': %%w", f.name.c_str()));
                }
                // The rebuild reset the corrupt counter, so this one must be reset with it; a
                // leftover count would break the assertion that placeholders never exceed corrupt
                // clips.
                f.corrupt_placehldrs = 0;
                // The marker follows whatever this run uploads, so it is last on the server.
                f.slots[DF_FTYPE_TREEDONE] = DF_SLOT_NONE;
                f.slots[DF_FTYPE_CORRUPT] = DF_SLOT_NONE;
            }
            start();
            break;
        case DF_ERROR:
            g_warning("[%s]: Ignoring docked folder in error status", f.name.c_str());
            skipped++;
            break;
        default: g_warning("[%s]: Illegal state %s", f.name.c_str(), df_state_str(f.status));
        }
    }
    b->recordings_requested = true;
    // Makes a second call right after this one return the busy error, instead of seeing the old
    // result and starting the folders again.
    if (count > 0) b->overall_recordings = DF_SLOT_BUSY;  // until the folder thread's next pass
    g_message("%sInitialized %d docked folders, %d were skipped due to earlier errors", repeated ? "Re-" : "", count,
              skipped);
    return count;
}

// Stops and frees the back end; also used for one whose initialisation failed, so context and
// thread may be missing. Transfers are aborted first, their completions awaited, queued callbacks
// delivered, and only then is the thread ended. The caller must make sure that no other call uses
// the pointer any more.
void df_release_backend(df_backend* b)
{
    if (!b) return;
    // The folder thread may be waiting for a connection check; later passes get a failed one.
    if (b->xfer) xfer_abort_connection_checks(b->xfer);
    std::vector<dfolder*> folders;
    {
        std::lock_guard lk(b->mu);
        // The pointers are copied so that the back-end lock isn't held during the waits below; the
        // folder thread needs it to finish its pass and deliver callbacks.
        for (auto& f : b->folders) folders.push_back(f.get());
    }
    for (dfolder* f : folders) {
        std::vector<int> ids;
        {
            std::lock_guard fl(f->mu);
            for (auto& [id, e] : f->inflight) ids.push_back(id);
            unsigned n = 0;
            for (int id : ids) {
                if (b->xfer && xfer_abort(b->xfer, id)) n++;
                else g_warning("Failed to abort xfer_id=%d!", id);
            }
            if (!ids.empty()) g_message("Aborted %u xfers in [%s]", n, f->name.c_str());
        }
        for (int i = 0;; i++) {
            size_t left;
            {
                std::lock_guard fl(f->mu);
                // The lock is held just for reading the size. Completions need it to remove their
                // entries, so sleeping under it would keep the count from ever reaching zero.
                left = f->inflight.size();
            }
            if (!left || !b->xfer) break;
            if (i == 0) g_message("Waiting for %zu xfers(s) in docked folder '%s'", left, f->name.c_str());
            if (i >= kReleaseWaitSteps) {
                g_warning("Timed out waiting for %zu xfer objects in folder '%s'", left, f->name.c_str());
                break;
            }
            g_usleep(G_USEC_PER_SEC);
        }
    }
    // The thread is still running here, so results of the aborted transfers reach the user's
    // handlers. Without a thread nobody would empty the queue, and the wait is skipped.
    for (int i = 0; b->thread.joinable(); i++) {
        size_t left;
        {
            std::lock_guard q(b->cbmu);
            left = b->cbq.size();
        }
        if (!left) break;
        if (i >= kReleaseWaitSteps) {
            g_warning("Timed out waiting for %zu objects in callback queue", left);
            break;
        }
        g_usleep(G_USEC_PER_SEC);
    }
    b->terminate = true;
    // Joined before the transfer context, the filter and the folders go away, because a pass uses
    // them until its end.
    if (b->thread.joinable()) b->thread.join();
    if (b->xfer) xfer_free_context(b->xfer);
    b->xfer = nullptr;
    if (b->filter) g_hash_table_unref(b->filter);
    delete b;
}

// Looks a folder up by its present name, so a finalized folder is found under its docked name and
// no longer as "current". DF_NO_FOLDER tells an unknown name apart from a folder in state NONE.
int df_folder_get_status(df_backend* b, const std::string& name)
{
    std::lock_guard lk(b->mu);
    for (auto& f : b->folders) {
        std::lock_guard fl(f->mu);
        if (f->name == name) return f->status;
    }
    return DF_NO_FOLDER;
}

// The type is used directly as an array index and must be one of the DF_FTYPE values below
// DF_FTYPE_LAST. -1 means that there is no folder of that name.
int df_folder_get_slot(df_backend* b, const std::string& name, int type)
{
    std::lock_guard lk(b->mu);
    for (auto& f : b->folders) {
        std::lock_guard fl(f->mu);
        if (f->name == name) return f->slots[type];
    }
    return -1;
}

// Returns a copy made under the folder lock, so the counters belong together. An unknown name
// gives default statistics, which look the same as those of a folder without any activity.
df_stats df_folder_get_stats(df_backend* b, const std::string& name)
{
    std::lock_guard lk(b->mu);
    for (auto& f : b->folders) {
        std::lock_guard fl(f->mu);
        if (f->name == name) return f->stats;
    }
    return {};
}

// Names in list order, which is the order of the scan: the folder that was current at start first,
// then docked ones by age. Removed folders are included, folders that failed to load are not.
std::vector<std::string> df_folder_names(df_backend* b)
{
    std::lock_guard lk(b->mu);
    std::vector<std::string> out;
    for (auto& f : b->folders) {
        std::lock_guard fl(f->mu);
        out.push_back(f->name);
    }
    return out;
}

} // namespace velmar
