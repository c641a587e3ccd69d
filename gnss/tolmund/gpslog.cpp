/*
 * Records the store's queued fixes as a GPX 1.1 file. Starting creates a new file in the temporary
 * directory and a poll timer; the timer's pollfunc hands batches of the queue to write_fix_data,
 * which adds the header and track tags when they are due and filters the fixes. Stopping cancels
 * the timer, writes what is still queued, closes the tags and the file, and only then moves it
 * into the recording folder. The public start and stop calls and pollfunc take the store's mutex;
 * the helpers below them rely on it being held. A write error met while polling is kept in the
 * store and reported by the stop.
 */
#include "gpslog.h"

#include "debug_log.h"

#include <gps.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace tolmund {

using bwc::Error;
using bwc::Status;

namespace {

constexpr const char* kCreator = "BWC_ublox_GPSd_log";
constexpr const char* kGpxNamespace = "http://www.topografix.com/GPX/1/1";
constexpr const char* kGpxSchema = "http://www.topografix.com/GPX/1/1/gpx.xsd";
constexpr const char* kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";
// How many other names ("-1" ... ) a file may take before the move gives up.
constexpr int kMaxNameSuffix = 1000;

Error gpx_error(std::string message, int code = -1)
{
    return Error(std::move(message), kGpxDomain, code);
}

// "%f" without the locale: six decimals, "." as the separator.
void append_double(std::string& out, double v)
{
    // The longest double in this format takes 317 characters (sign, 309 digits, point, 6
    // decimals), so the buffer always suffices and r.ptr can be used without looking at the error
    // code.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    out.append(buf, r.ptr);
}

void append_utc_time(std::string& out, int64_t t)
{
    time_t tt = static_cast<time_t>(t);
    tm parts{};
    gmtime_r(&tt, &parts);
    char buf[64];
    // The "Z" is literal and true because gmtime_r gave UTC parts: a time of 0 becomes
    // "1970-01-01T00:00:00Z".
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%TZ", &parts);
    out.append(buf, n);
}

std::string utc_time(int64_t t)
{
    std::string s;
    append_utc_time(s, t);
    return s;
}

// The points of one write are gathered and written together, in pieces of about this size.
constexpr size_t kPointBuffer = 64 * 1024;

void append_point(std::string& s, const FixRecord& fix)
{
    s += "   <trkpt lat=\"";
    append_double(s, fix.latitude);
    s += "\" lon=\"";
    append_double(s, fix.longitude);
    s += "\">\n    <eph>";
    append_double(s, fix.eph);
    s += "</eph>\n";
    // A fix may have no altitude, which arrives as NaN; the element is then left out, as "nan" is
    // no valid decimal in XML.
    if (std::isfinite(fix.altitude)) {
        s += "    <ele>";
        append_double(s, fix.altitude);
        s += "</ele>\n";
    }
    s += "    <time>";
    append_utc_time(s, fix.time);
    s += "</time>\n";
    const char* kind = fix.mode == 3 ? "3d" : fix.mode == 2 ? "2d" : fix.mode == 1 ? "none" : nullptr;
    if (kind) {
        s += "    <fix>";
        s += kind;
        s += "</fix>\n";
    }
    s += "   </trkpt>\n";
}

// write() may take only part of the text: of 5000 bytes it may accept 4096, and the next round
// sends the remaining 904 from that offset. An empty text succeeds without a call.
Status write_all(int fd, std::string_view text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return bwc::fail(bwc::errno_error("write", errno));
        // No progress and no error would loop forever, so it is turned into an I/O error.
        if (n == 0) return bwc::fail(bwc::errno_error("write", EIO));
        done += static_cast<size_t>(n);
    }
    return {};
}

std::string header_text(int64_t created)
{
    std::string s;
    s += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    s += bwc::strprintf("<gpx version=\"1.1\" creator=\"%s\"\n", kCreator);
    s += bwc::strprintf("        xmlns:xsi=\"%s\"\n", kXsiNamespace);
    s += bwc::strprintf("        xmlns=\"%s\"\n", kGpxNamespace);
    // The attribute opened here is closed on the next line: schemaLocation holds a pair, the
    // namespace and the place of its schema, separated by white space.
    s += bwc::strprintf("        xsi:schemaLocation=\"%s\n", kGpxNamespace);
    s += bwc::strprintf("        %s\">\n", kGpxSchema);
    s += " <metadata>\n";
    s += "  <time>" + utc_time(created) + "</time>\n";
    s += " </metadata>\n";
    return s;
}

std::string trk_start_text()
{
    return bwc::strprintf(" <trk>\n  <src>%s</src>\n  <trkseg>\n", kCreator);
}

constexpr const char* kTrkEnd = "  </trkseg>\n </trk>\n";
constexpr const char* kGpxEnd = "</gpx>\n";

// `prefix` is a wrapping format: its "%w" is where the text of the underlying error goes.
Status write_tagged(Recording& rec, const std::string& text, const char* prefix)
{
    if (auto s = write_all(rec.ostream, text); !s) return bwc::fail(Error::wrap(std::move(s.error()), prefix));
    return {};
}

// in_trk changes only once the whole tag has been written, here and in end_trk; write_fix_data and
// finalize go by it to decide whether a track has to be opened or closed.
Status start_trk(Recording& rec)
{
    if (auto s = write_tagged(rec, trk_start_text(), "unable to write TRK start tag, %w"); !s) return s;
    rec.in_trk = true;
    return {};
}

Status end_trk(Recording& rec)
{
    if (auto s = write_tagged(rec, kTrkEnd, "unable to write TRK end tag, %w"); !s) return s;
    rec.in_trk = false;
    return {};
}

// gpx_start_new_trk
Status start_new_trk(Recording& rec)
{
    if (rec.in_trk)
        if (auto s = end_trk(rec); !s) return s;
    return start_trk(rec);
}

// A skipped fix is left out of the file but stays in the queue as `previous` of the next one.
// NewTrack also writes the fix, as the first point of the new track.
enum class Eligibility { Skip, Write, NewTrack };

// gpx_fix_eligibility: splits compare with the fix received just before; the time and distance
// filters measure from the last fix written.
Eligibility fix_eligibility(const Recording& rec, const FixRecord& fix,
                            const std::optional<FixRecord>& previous,
                            const std::optional<FixRecord>& last_written)
{
    if (!previous) return Eligibility::Write;
    // Fix times are whole seconds, so d is a multiple of 1000000: equal times give 0 and go on,
    // and the test below first holds at one second backwards.
    int64_t d = (fix.time - previous->time) * 1000000;
    if (d < -999999) return Eligibility::NewTrack;
    if (last_written) {
        if (rec.time_filter != 0) {
            // With a time filter of 5 and the last point written at 100, a fix at 104 is skipped
            // and one at 105 goes on to the distance filter.
            int64_t since = (fix.time - last_written->time) * 1000000 / 1000000;
            if (since < static_cast<int64_t>(rec.time_filter)) return Eligibility::Skip;
        }
        if (rec.distance_filter != 0) {
            double m = earth_distance(last_written->latitude, last_written->longitude,
                                      fix.latitude, fix.longitude);
            // A distance that could not be computed never drops a fix. With a filter of 10, 9.5 m
            // is skipped and exactly 10 m is kept.
            if (std::isfinite(m) && m < static_cast<double>(rec.distance_filter))
                return Eligibility::Skip;
        }
    }
    // The gap is measured from the fix received before, not from the last one written; otherwise a
    // time filter longer than the gap would open a new track for every point.
    if (d >= kGpxTrackGapMicros) return Eligibility::NewTrack;
    return Eligibility::Write;
}

// Writes the points gathered so far (whole points only) and empties the buffer.
Status flush_points(Recording& rec)
{
    Status s = write_all(rec.ostream, rec.points);
    rec.points.clear();
    if (!s) return bwc::fail(Error::wrap(std::move(s.error()), "unable to write GPX point, %w"));
    return {};
}

// gps_fix_write_fix_data. The points go out in large writes of whole points, all of them before
// the call returns, so the file holds after each call what one write per point would leave.
Status write_fix_data(FixStore& store, Recording& rec)
{
    // The header waits for the first write instead of the file's creation. As header and track
    // start come before the queue is looked at, a recording without a single fix still ends as a
    // complete document with an empty track.
    if (!rec.header_written) {
        if (auto s = write_tagged(rec, header_text(rec.createtimestamp),
                                  "unable to write GPX header, %w");
            !s)
            return s;
        rec.header_written = true;
    }
    if (!rec.in_trk)
        if (auto s = start_trk(rec); !s) return s;
    if (store.queue.size() < 2) return {};
    rec.points.clear();
    // With the queue {empty, A, B}, A is compared with the empty slot and written, then B is
    // compared with A. Entry 0 was dealt with by an earlier write and is only a reference.
    for (size_t i = 1; i < store.queue.size(); ++i) {
        const auto& entry = store.queue[i];
        if (!entry) continue;
        Eligibility e = fix_eligibility(rec, *entry, store.queue[i - 1], store.last_written);
        if (e == Eligibility::Skip) continue;
        if (e == Eligibility::NewTrack) {
            // The gathered points belong to the old track, so they must reach the file before its
            // end tag does.
            if (auto s = flush_points(rec); !s) return s;
            if (auto s = start_new_trk(rec); !s) return s;
        }
        append_point(rec.points, *entry);
        // Set when the point is gathered, not when it is flushed, because the filters of the very
        // next entry already measure from it.
        store.last_written = *entry;
        if (rec.points.size() >= kPointBuffer)
            if (auto s = flush_points(rec); !s) return s;
    }
    return flush_points(rec);
}

// After a write only the last entry stays, as the reference of the next one.
void keep_last(FixStore& store)
{
    // {empty, A, B, C} becomes {C}; the next write starts at position 1, so C is not written
    // twice. A queue with one entry stays as it is.
    if (store.queue.size() > 1) store.queue.erase(store.queue.begin(), store.queue.end() - 1);
}

// The number goes before the last extension: "a_log.gpx" with 2 gives "a_log-2.gpx". A name
// without a dot gets it at the end, and 0 means the plain name.
std::string name_with_suffix(const std::string& name, int n)
{
    if (n == 0) return name;
    std::string stem = name, ext;
    if (auto dot = name.rfind('.'); dot != std::string::npos) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    return bwc::strprintf("%s-%d%s", stem.c_str(), n, ext.c_str());
}

std::string join(const std::string& dir, const std::string& name)
{
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Renames `from` to the first free name of `name` in `dir` (never replacing a file); returns the
// path taken.
bwc::Result<std::string> rename_noreplace(const std::string& from, const std::string& dir,
                                          const std::string& name)
{
    // RENAME_NOREPLACE makes the test for a free name and the rename one step in the kernel, so a
    // taken name yields EEXIST and the next suffix is tried.
    for (int n = 0; n < kMaxNameSuffix; ++n) {
        std::string to = join(dir, name_with_suffix(name, n));
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
        int err = errno;
        if (err == EEXIST) continue;
        if (err == EINVAL) {
            // A file system without the flag: test, then rename (this writer is the only one).
            struct stat st;
            // lstat does not follow links, so even a dangling symbolic link counts as a taken
            // name.
            if (lstat(to.c_str(), &st) == 0) continue;
            if (rename(from.c_str(), to.c_str()) == 0) return to;
            err = errno;
        }
        // The errno stays in the error as its code: file_move recognises EXDEV by it and copies
        // instead.
        return bwc::fail(bwc::errno_error("rename " + from + " to " + to, err));
    }
    return bwc::fail(gpx_error(bwc::strprintf("no free name for '%s' in '%s'", name.c_str(), dir.c_str())));
}

// Copies the file into a hidden temporary of the folder, flushes it, then gives it its name.
bwc::Result<std::string> copy_into(const std::string& from, const std::string& dir,
                                   const std::string& name)
{
    int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return bwc::fail(bwc::errno_error("open " + from, errno));
    // The temporary lies in the target folder itself, so the final rename stays within one file
    // system. mkostemp replaces the X's in place, and from then on tmpl is the real name used for
    // the rename and the clean-up.
    std::string tmpl = join(dir, "." + name + ".XXXXXX");
    int out = mkostemp(tmpl.data(), O_CLOEXEC);
    if (out < 0) {
        int err = errno;
        close(in);
        return bwc::fail(bwc::errno_error("create a temporary in " + dir, err));
    }
    // Callers build the error before this runs, so close and unlink cannot overwrite the errno it
    // reports.
    auto give_up = [&](Error e) -> bwc::Result<std::string> {
        close(in);
        close(out);
        unlink(tmpl.c_str());
        return bwc::fail(std::move(e));
    };
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return give_up(bwc::errno_error("read " + from, errno));
        if (n == 0) break;
        if (auto s = write_all(out, std::string(buf, static_cast<size_t>(n))); !s)
            return give_up(Error::wrap(std::move(s.error()), tmpl));
    }
    // mkostemp creates the file as 0600; fchmod sets the final mode regardless of the umask.
    if (fchmod(out, 0660) != 0)
        return give_up(gpx_error(bwc::strprintf("unable to update permissions: %s", strerror(errno))));
    // The data must be on the disk before the file gets its name, or a power cut could leave the
    // final name on an incomplete file.
    if (fsync(out) != 0) return give_up(bwc::errno_error("fsync " + tmpl, errno));
    close(in);
    // Both descriptors are given up from here on, so give_up, which would close them a second
    // time, can no longer be used.
    if (close(out) != 0) {
        int err = errno;
        unlink(tmpl.c_str());
        return bwc::fail(bwc::errno_error("close " + tmpl, err));
    }
    auto to = rename_noreplace(tmpl, dir, name);
    if (!to) {
        unlink(tmpl.c_str());
        return to;
    }
    // Flushing the directory makes the new name itself last through a power cut. The file is
    // already in place, so a failure here is not reported.
    if (int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
        fsync(d);
        close(d);
    }
    return to;
}

// gpx_file_move
bwc::Result<std::string> file_move(const Recording& rec, const GpxPaths& paths)
{
    std::string folder = rec.folder;
    struct stat st;
    if (folder.empty()) {
        g_warning("Input GPX folder is null, using default directory %s", paths.default_folder.c_str());
        folder = paths.default_folder;
    } else if (stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        g_warning("'%s' exists, but is not a directory, using default folder '%s'", folder.c_str(),
                  paths.default_folder.c_str());
        folder = paths.default_folder;
    }
    // 0660 as on the camera: every writer of the card runs as root.
    if (g_mkdir_with_parents(folder.c_str(), 0660) != 0)
        return bwc::fail(gpx_error(bwc::strprintf("cannot create GPX directory '%s'", folder.c_str())));
    auto to = rename_noreplace(rec.temp_path, folder, rec.name);
    if (!to && to.error().is("errno", EXDEV)) {
        // Another file system (the card): the folder must never show a half-copied file.
        to = copy_into(rec.temp_path, folder, rec.name);
        // The folder has its complete copy by now, so a leftover temporary only earns a warning.
        // If the copy failed, the original is kept.
        if (to && unlink(rec.temp_path.c_str()) != 0)
            g_warning("cannot remove '%s': %s", rec.temp_path.c_str(), strerror(errno));
        return to;
    }
    if (!to) return to;
    // A plain rename keeps the 0600 the recording was created with; the copying path has set its
    // mode already.
    if (chmod(to->c_str(), 0660) != 0)
        return bwc::fail(gpx_error(bwc::strprintf("unable to update permissions: %s", strerror(errno))));
    return to;
}

// gps_log_recording_finalize
Status finalize(FixStore& store, Recording& rec)
{
    // Each later step runs only while `result` is good, so the first error is the one returned.
    // Trimming the queue and closing the file happen in any case.
    Status result = write_fix_data(store, rec);
    if (!result) result = bwc::fail(Error::wrap(std::move(result.error()), "unable to finalize fix data: %w"));
    // Also done after a failure, so that fixes of this recording do not end up in the next one.
    keep_last(store);
    if (result && rec.in_trk) result = end_trk(rec);
    if (result) result = write_tagged(rec, kGpxEnd, "unable to write GPX end tag, %w");
    rec.header_written = false;
    // close can report a write error that was delayed until then, so a good result is not final
    // before it.
    if (close(rec.ostream) != 0 && result)
        result = bwc::fail(Error::wrap(bwc::errno_error("close", errno), "final close failed, %w"));
    rec.ostream = -1;
    if (result) DEBUG_LOG_INFO("Finalized GPX recording '%s'", rec.temp_path.c_str());
    return result;
}

// gps_log_recording_pollfunc; returns whether to keep polling.
bool pollfunc(FixStore& store)
{
    std::lock_guard lock(store.mutex);
    store.poll_seconds += kGpxPollSeconds;
    store.poll_count++;
    // Returning false ends the timer, so its id is zeroed too: a later start then creates a new
    // timer, and a stop does not cancel one that is gone.
    auto error_exit = [&] {
        g_warning("Error condition encountered (%s), removing poll func",
                  store.write_error ? store.write_error->message().c_str() : "Unknown error");
        store.poll_timer = 0;
        return false;
    };
    if (store.write_error) {
        g_warning("GPS log in error state, poll function bailing");
        return error_exit();
    }
    if (!store.recording) return true;
    // Whichever limit comes first triggers the write. The queue's size includes the reference
    // entry, so one fix fewer than that is waiting.
    if (store.poll_seconds >= kGpxBatchSeconds || store.queue.size() >= kGpxBatchEntries) {
        if (auto s = write_fix_data(store, *store.recording); !s) {
            store.write_error = std::move(s.error());
            return error_exit();
        }
        keep_last(store);
        store.poll_seconds = 0;
    }
    return true;
}

} // namespace

std::string gpx_point_text(const FixRecord& fix)
{
    std::string s;
    append_point(s, fix);
    return s;
}

Status gps_fix_start_recording(FixStore& store, std::string* out_path)
{
    std::lock_guard lock(store.mutex);
    if (store.recording)
        return bwc::fail(gpx_error(bwc::strprintf("recording of '%s' already ongoing",
                                                  store.recording->temp_path.c_str()),
                                   kGpxErrorOngoing));
    auto rec = std::make_unique<Recording>();
    rec->createtimestamp = std::chrono::duration_cast<std::chrono::seconds>(
                               store.clock->wall().time_since_epoch())
                               .count();
    time_t tt = static_cast<time_t>(rec->createtimestamp);
    tm local{};
    localtime_r(&tt, &local);
    char name[64];
    // The name uses local time, unlike the UTC times inside the file. strftime returns the length
    // written, which becomes the length of the name.
    rec->name.assign(name, strftime(name, sizeof name, "%Y%m%d_%H%M%S_log.gpx", &local));
    rec->folder = store.folder;
    rec->distance_filter = store.distance_filter;
    rec->time_filter = store.time_filter;
    // A file left behind by a failed move keeps its name: the new one takes the next free one.
    int err = 0;
    for (int n = 0; n < kMaxNameSuffix; ++n) {
        // Only temp_path takes the suffix; rec->name stays plain, and the move looks for a free
        // name in the target folder on its own.
        rec->temp_path = join(store.paths.temp_dir, name_with_suffix(rec->name, n));
        // O_EXCL makes an existing file fail with EEXIST instead of being reopened, and any other
        // error ends the search at once.
        rec->ostream = open(rec->temp_path.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (rec->ostream >= 0) break;
        err = errno;
        if (err != EEXIST) break;
    }
    if (rec->ostream < 0)
        return bwc::fail(Error::wrap(bwc::errno_error("create " + rec->temp_path, err),
                                     "initiate recording failed, %w"));
    DEBUG_LOG_INFO("Initialized and started new recording '%s'", rec->temp_path.c_str());
    if (store.poll_timer == 0) {
        FixStore* s = &store;
        // The callback keeps a bare pointer to the store, which holds because the store's
        // destructor cancels the timer.
        store.poll_timer = store.timers->start(kGpxPollPeriod, [s] { return pollfunc(*s); });
    }
    if (out_path) *out_path = rec->temp_path;
    // Assigned last, so a failed start leaves the store without a recording and free to try again.
    store.recording = std::move(rec);
    return {};
}

Status gps_fix_stop_recording(FixStore& store, std::string* out_path)
{
    std::lock_guard lock(store.mutex);
    return gps_fix_stop_recording_locked(store, out_path);
}

// The caller must hold store.mutex: gps_fix_stop_recording takes it first, and the store's
// destructor already has it.
Status gps_fix_stop_recording_locked(FixStore& store, std::string* out_path)
{
    if (!store.recording)
        return bwc::fail(gpx_error("no currently ongoing recording", kGpxErrorNoRecording));
    if (store.poll_timer != 0) store.timers->cancel(store.poll_timer);
    store.poll_timer = 0;
    // Taken out of the store first, so the recording counts as ended whatever happens below.
    std::unique_ptr<Recording> rec = std::move(store.recording);
    Status result = finalize(store, *rec);
    // The caller gets the temporary path unless the move reports a new one. A failed move is only
    // logged and does not turn a good result into an error.
    if (out_path) *out_path = rec->temp_path;
    if (result) {
        auto moved = file_move(*rec, store.paths);
        if (!moved)
            DEBUG_LOG_ERROR("Move GPX to destination failed: %s", moved.error().message().c_str());
        else if (out_path)
            *out_path = *moved;
    } else {
        // An unfinished file never goes into the folder; it stays where it was written.
        if (rec->ostream >= 0 && close(rec->ostream) != 0)
            g_warning("Close tolmund output stream fail: %s", strerror(errno));
        DEBUG_LOG_ERROR("Move GPX to destination failed: %s", "the file was not finished");
    }
    // An error kept by pollfunc makes the stop fail even if the file was finished and moved just
    // now. It is cleared so that the next recording starts without it.
    if (store.write_error) {
        Error stored = std::move(*store.write_error);
        store.write_error.reset();
        if (!result)
            return bwc::fail(Error::wrapf(std::move(result.error()),
                                          "Internal error detected (%s). GPX file may be unusable. %%w",
                                          stored.message().c_str()));
        return bwc::fail(Error::wrap(std::move(stored), "Internal error detected: %w"));
    }
    return result;
}

} // namespace tolmund
