// sim-record: plays the camera's recording service and the operation control daemon's trigger
// service for a few recordings, so that the real recording database joins them and backs its
// database up into the recording folder "current" on the card.
//
// For each recording it makes real Matroska clips with GStreamer's test sources (all clips first,
// in parallel, in a staging directory on the card), then, one recording after the other: emits
// the platform's "CreateRecording" events on the simulated event bus, the Trigger signal (on) as
// the owner of com.norv.bwc.OperationTriggers, moves the clips into "current/<recording id>/video"
// with their descriptions, and emits "FinishedRecording" and Trigger (off). It then waits until
// the recording database has joined every group, optionally posts one recording access per
// recording through the audit mailbox (as the web server's authorisation module does), and waits
// until the card copy of the database lists everything.
#include "base/dbus.h"
#include "base/error.h"
#include "base/glib.h"
#include "recdb/schema/recdb_schema.h"
#include "sim/platform/control/control.h"
#include "sim/recorder/folder.h"
#include "sim/recorder/media.h"

namespace media = bwc::sim::media;

#include <pirrel.h>
#include <sparrin.h>

#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using bwc::Error;
using bwc::Result;
using bwc::Status;
using bwc::Variant;

namespace {

// Serves both as the bus name that check_peers() takes and as the interface name of the Trigger
// signal.
constexpr const char* kTriggerName = "com.norv.bwc.OperationTriggers";
constexpr const char* kTriggerPath = "/com/norv/bwc/OperationTriggers";
constexpr const char* kGnssName = "com.norv.bwc.Tolmund";
constexpr const char* kGnssPath = "/com/norv/bwc/Tolmund";
constexpr const char* kSarvikName = "com.norv.bwc.Sarvik";
constexpr const char* kDefaultCard = "/var/spool/storage/SD_DISK";
constexpr const char* kSimControlName = "com.norv.sim.Platform1";

// The defaults apply where main() finds no option. A non-zero `total_size` takes precedence over
// `seconds`, and `jobs` is always replaced by main() with a count of at least 1.
struct Options {
    unsigned recordings = 3;
    unsigned clips = 1;          // per recording
    uint64_t total_size = 0;     // bytes of all main clips together; 0: clips of `seconds`
    int seconds = 2;
    std::string card = kDefaultCard;
    std::string trigger = "Button";
    bool scrubber = false;
    std::string audit_user;
    bool fix = false;
    double latitude = 0, longitude = 0, eph = 0;
    unsigned jobs = 0;
    int join_timeout = 15;   // seconds
    int backup_timeout = 200; // seconds; 0: do not wait
};

// plan() fills in both paths and either `spec` or `target`; `bytes` stays 0 until make_clips() has
// made the file, and install() moves it from `staged` to `rel`.
struct Clip {
    std::string staged; // in the staging directory
    std::string rel;    // below the folder, e.g. "<id>/video/clip_0001.mkv"
    uint64_t bytes = 0;
    media::ClipSpec spec; // used unless `target` is set
    uint64_t target = 0;
};

// The two recorders have recording ids of their own but share the group `uuid`, which their events
// and the triggers carry. record() sets `start` and `stop`.
struct Recording {
    std::string id;       // main recorder's recording id
    std::string scrub_id; // scrubbing recorder's, "" without
    std::string uuid;     // recording group
    std::vector<Clip> clips;
    std::vector<Clip> scrub_clips;
    std::string start, stop; // ISO 8601 times of the recording events
};

// First column of the first row as text ("" for none).
Result<std::string> query_text(sqlite3* db, const std::string& sql, const std::vector<recdb::SqlValue>& values)
{
    auto st = recdb::Statement::prepare(db, sql, values);
    if (!st) return bwc::fail(st.error());
    auto row = st->step();
    if (!row) return bwc::fail(row.error());
    return *row ? st->column_text(0).value_or("") : std::string();
}

std::string uuid() { return bwc::GCharPtr(g_uuid_string_random()).get(); }

// Reads a decimal number followed directly by an optional binary unit: "1.5M" gives 1.5 * 1048576
// = 1572864 bytes. The unit must match to the end of the text, so "10 K" and "10KB" are refused.
Result<uint64_t> parse_size(const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // strtod reports overflow through errno, which is why it is cleared above, and it accepts
    // "inf" and "nan" as numbers; a NaN passes the `v <= 0` test and is caught only by isfinite.
    if (end == text.c_str() || errno || v <= 0 || !std::isfinite(v))
        return bwc::failf("invalid size '%s'", text.c_str());
    std::string unit(end);
    double mult = 1;
    if (unit == "K" || unit == "k" || unit == "KiB") mult = 1024.0;
    else if (unit == "M" || unit == "MiB") mult = 1024.0 * 1024;
    else if (unit == "G" || unit == "GiB") mult = 1024.0 * 1024 * 1024;
    else if (!unit.empty()) return bwc::failf("invalid size unit '%s' (K, M or G)", unit.c_str());
    return static_cast<uint64_t>(v * mult);
}

// The GNSS daemon's current fix, served on a thread and a connection of its own so that the
// recording database's fix read is answered while the main thread waits on the bus itself. The
// fix time is the time of each read, as a receiver with a steady fix would report it.
class Gnss {
public:
    Gnss(double lat, double lon, double eph) : lat_(lat), lon_(lon), eph_(eph) {}
    ~Gnss() { stop(); }

    // Returns once the thread has finished setup(), with setup's result, so on success the name is
    // owned and the fix can be read. Waiting on `started_` covers a notification that came before
    // the wait as well as a spurious wake-up.
    Status start()
    {
        thread_ = std::thread([this] { run(); });
        std::unique_lock l(m_);
        cv_.wait(l, [this] { return started_; });
        return status_;
    }
    void stop()
    {
        // Recorder::run() stops the thread itself and the destructor calls this again; after the
        // join the thread is no longer joinable and the second call does nothing.
        if (!thread_.joinable()) return;
        // The quit is queued in the thread's context and runs inside its loop. Called directly,
        // g_main_loop_quit could come before g_main_loop_run has begun and be lost.
        g_main_context_invoke(ctx_, [](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop_);
        thread_.join();
    }

private:
    void run()
    {
        ctx_ = g_main_context_new();
        // GDBus delivers an object's calls in the context that was the thread's default when the
        // object was registered, so this has to come before setup().
        g_main_context_push_thread_default(ctx_);
        loop_ = g_main_loop_new(ctx_, FALSE);
        Status st = setup();
        {
            std::lock_guard l(m_);
            status_ = st;
            started_ = true;
        }
        cv_.notify_all();
        if (st) g_main_loop_run(loop_);
        // The object is exported on the connection and is released before it; both go while the
        // context they were made under still exists.
        obj_.reset();
        conn_.reset();
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(ctx_);
        g_main_context_unref(ctx_);
    }
    Status setup()
    {
        bwc::GErrorSlot err;
        bwc::GCharPtr addr(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, err.out()));
        if (!addr) return bwc::failf("system bus address: %s", err.message());
        // Opens a connection apart from the process's shared one. The message-bus flag makes GDBus
        // register it with the bus daemon, without which it could not own a name.
        conn_.reset(g_dbus_connection_new_for_address_sync(
            addr.get(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, err.out()));
        if (!conn_) return bwc::failf("system bus: %s", err.message());
        auto obj = bwc::dbus::ExportedObject::create(conn_.get(), kGnssPath, R"(<node>
  <interface name="com.norv.bwc.Tolmund">
    <property name="enabled" type="b" access="read"/><property name="recording" type="b" access="read"/>
    <property name="latitude" type="d" access="read"/><property name="longitude" type="d" access="read"/>
    <property name="eph" type="d" access="read"/><property name="timestamp" type="x" access="read"/>
  </interface></node>)",
                                                     kGnssName);
        if (!obj) return bwc::fail(obj.error());
        obj_ = std::move(*obj);
        obj_->on_get("enabled", [](GError**) { return g_variant_new_boolean(TRUE); });
        obj_->on_get("recording", [](GError**) { return g_variant_new_boolean(TRUE); });
        // The coordinates are set in the constructor and not changed afterwards, so these handlers
        // read them without the mutex.
        obj_->on_get("latitude", [this](GError**) { return g_variant_new_double(lat_); });
        obj_->on_get("longitude", [this](GError**) { return g_variant_new_double(lon_); });
        obj_->on_get("eph", [this](GError**) { return g_variant_new_double(eph_); });
        // Whole seconds: reads at 10.95 s and 12.05 s report 10 and 12. This rounding is behind
        // the shortest recording length in record().
        obj_->on_get("timestamp", [](GError**) {
            return g_variant_new_int64(g_get_real_time() / G_USEC_PER_SEC);
        });
        // The name is requested last, so that a client that sees it appear finds the object and
        // its handlers in place.
        if (auto r = bwc::dbus::request_name(conn_.get(), kGnssName); !r)
            return bwc::failf("cannot own %s: %s", kGnssName, r.error().message().c_str());
        return {};
    }

    double lat_, lon_, eph_;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    // `started_` and `status_` are written by the thread under `m_` and read by start() under the
    // same lock.
    bool started_ = false;
    Status status_;
    // Written by the thread before it sets `started_`, which makes both pointers visible to the
    // caller of start().
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    bwc::GObjectPtr<GDBusConnection> conn_;
    std::unique_ptr<bwc::dbus::ExportedObject> obj_;
};

class Recorder {
public:
    // `folder_` is built from `opt_`, not from the moved-from parameter; this works because `opt_`
    // is declared, and so initialised, first.
    explicit Recorder(Options o) : opt_(std::move(o)), folder_(opt_.card + "/current") {}

    Status run();

private:
    Status check_peers();
    void plan();
    Status make_clips();
    Status record(Recording& r);
    Status install(const Recording& r, const std::vector<Clip>& clips, const std::string& id,
                   const char* recorder);
    void describe_clips(const Recording& r, const std::vector<Clip>& clips);
    Status trigger(bool on, const Recording& r);
    Status event(std::map<std::string, std::string> values);
    Status wait_joined();
    Status post_audits();
    Status wait_backup();
    // The attribute counts the implicit `this` as argument 1, so the format is argument 2.
    void say(const char* fmt, ...) G_GNUC_PRINTF(2, 3);

    Options opt_;
    std::string folder_;
    std::string staging_;
    bwc::GObjectPtr<GDBusConnection> bus_;
    // Filled by plan() and not resized afterwards: the workers of make_clips() hold pointers to
    // the clips inside.
    std::vector<Recording> recs_;
};

void Recorder::say(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    bwc::GCharPtr s(g_strdup_vprintf(fmt, ap));
    va_end(ap);
    std::printf("sim-record: %s\n", s.get());
    // Flushed line by line, so that progress shows at once even when stdout is a pipe or a file.
    std::fflush(stdout);
}

// Runs before anything is written to the card or encoded, so that an absent peer ends the run
// early. The connection obtained here serves all later calls and signals of the recorder.
Status Recorder::check_peers()
{
    auto bus = bwc::dbus::system_bus();
    if (!bus) return bwc::fail(bus.error());
    bus_ = std::move(*bus);
    if (!bwc::dbus::wait_for_name(bus_.get(), kSimControlName, 10000))
        return bwc::failf("the platform simulator (%s) is not on the system bus", kSimControlName);
    if (!bwc::dbus::wait_for_name(bus_.get(), kSarvikName, 10000))
        return bwc::failf("the recording database (%s) is not on the system bus", kSarvikName);
    // Owning the name makes the signals sent over `bus_` match receivers that filter by this
    // sender. run() gives it back once the groups are joined.
    if (auto r = bwc::dbus::request_name(bus_.get(), kTriggerName); !r)
        return bwc::failf("cannot own %s (is the operation control daemon running?): %s", kTriggerName,
                          r.error().message().c_str());
    return {};
}

// Only builds the list of ids and paths; no file is made here. `staging_` must be set before,
// since the staged paths are formed from it.
void Recorder::plan()
{
    const unsigned n_clips = opt_.recordings * opt_.clips;
    for (unsigned i = 0; i < opt_.recordings; ++i) {
        Recording r;
        r.id = uuid();
        r.uuid = uuid();
        if (opt_.scrubber) r.scrub_id = uuid();
        for (unsigned c = 0; c < opt_.clips; ++c) {
            const std::string name = bwc::sim::folder::clip_name(c + 1);
            Clip clip;
            clip.rel = r.id + "/video/" + name;
            // The clips of all recordings lie side by side in the staging directory and their
            // names start again at clip_0001 for each recording, so the id is put in front.
            clip.staged = staging_ + "/" + r.id + "_" + name;
            // Integer division: 1 MiB over 3 recordings of 2 clips gives 1048576 / 6 = 174762
            // bytes each, and the 4 bytes left over are dropped. The minimum of 1 matters because
            // make_clips() takes a target of 0 to mean "use the spec".
            if (opt_.total_size > 0) clip.target = std::max<uint64_t>(1, opt_.total_size / n_clips);
            else clip.spec.seconds = opt_.seconds;
            r.clips.push_back(clip);
            if (opt_.scrubber) {
                // The scrubbing track: a small low-resolution copy of the same stretch.
                Clip s;
                s.rel = r.scrub_id + "/video/" + name;
                s.staged = staging_ + "/" + r.scrub_id + "_" + name;
                // `target` stays 0, so the scrubbing clip follows this spec even with --size and
                // is not part of the requested total.
                s.spec = {.seconds = 1, .width = 160, .height = 120, .bitrate = 64000};
                r.scrub_clips.push_back(s);
            }
        }
        recs_.push_back(std::move(r));
    }
}

// Makes the clips on a pool of threads that draw the next index from a shared counter, so a long
// clip holds up only its own worker. After a failure the other clips are still tried, and the
// first error recorded is returned at the end.
Status Recorder::make_clips()
{
    std::vector<Clip*> all;
    for (auto& r : recs_) {
        for (auto& c : r.clips) all.push_back(&c);
        for (auto& c : r.scrub_clips) all.push_back(&c);
    }
    // No more threads than clips, and at least one: 8 jobs for 3 clips start 3 threads.
    const unsigned jobs = std::max(1u, std::min<unsigned>(opt_.jobs, all.size()));
    std::atomic<size_t> next{0};
    std::mutex m;
    std::string first_error;
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < jobs; ++j) {
        workers.emplace_back([&] {
            // The atomic increment hands each index to exactly one worker, which can therefore
            // write its clip's `bytes` without a lock.
            for (size_t i; (i = next++) < all.size();) {
                Clip& c = *all[i];
                std::string err;
                const bool ok = c.target ? media::make_mkv_of_size(c.staged, c.target, &err)
                                         : media::make_mkv(c.staged, c.spec, &err);
                std::error_code ec;
                // The overload with an error code does not throw; an exception leaving a worker
                // thread would end the process.
                c.bytes = ok ? fs::file_size(c.staged, ec) : 0;
                if (!ok) {
                    std::lock_guard l(m);
                    if (first_error.empty()) first_error = c.staged + ": " + err;
                }
            }
        });
    }
    // Once all workers are joined, `first_error` can be read without the mutex.
    for (auto& w : workers) w.join();
    if (!first_error.empty()) return bwc::failf("cannot make a clip: %s", first_error.c_str());
    return {};
}

// Takes the map by value because it adds the category that all recording events share; the caller
// supplies the event's name and the other fields.
Status Recorder::event(std::map<std::string, std::string> values)
{
    bwc::sim::Control control(bus_.get());
    values["Category"] = "Recording";
    if (auto r = control.emit_event(values); !r)
        return bwc::failf("cannot emit '%s': %s", values["EventName"].c_str(), r.error().message().c_str());
    return {};
}

Status Recorder::trigger(bool on, const Recording& r)
{
    bwc::GErrorSlot err;
    const std::string ts = bwc::sim::folder::now_iso();
    // No destination makes it a broadcast. The arguments are the on/off state, the recording
    // group, the trigger name and the time; the group is the same value the creation events carry
    // as "TriggerTrigger".
    if (!g_dbus_connection_emit_signal(bus_.get(), nullptr, kTriggerPath, kTriggerName, "Trigger",
                                       g_variant_new("(bsss)", on, r.uuid.c_str(), opt_.trigger.c_str(), ts.c_str()),
                                       err.out()))
        return bwc::failf("cannot emit Trigger: %s", err.message());
    // Emitting only queues the signal for GDBus's worker thread; the flush waits until it has been
    // written to the bus.
    if (!g_dbus_connection_flush_sync(bus_.get(), nullptr, err.out()))
        return bwc::failf("cannot send Trigger: %s", err.message());
    return {};
}

// Moves the staged clips of one recorder into place and writes the recording's description.
Status Recorder::install(const Recording& r, const std::vector<Clip>& clips, const std::string& id,
                         const char* recorder)
{
    // Comes before the moves because it also creates the "video" directory that they need.
    if (auto st = bwc::sim::folder::write_recording_xml(folder_ + "/" + id, id, recorder, r.uuid); !st) return st;
    std::error_code ec;
    for (const auto& c : clips) {
        // A rename within one file system is atomic: a reader of the folder finds either the whole
        // clip or none, not a partly copied one.
        fs::rename(c.staged, folder_ + "/" + c.rel, ec);
        if (ec) return bwc::failf("cannot move '%s' into '%s': %s", c.staged.c_str(), folder_.c_str(), ec.message().c_str());
    }
    return {};
}

// Each clip's own description, written when its recording has stopped.
void Recorder::describe_clips(const Recording& r, const std::vector<Clip>& clips)
{
    // Every clip of the recording gets the same two times, those of the whole recording. A failed
    // write is ignored and does not fail the run.
    for (const auto& c : clips) (void)bwc::sim::folder::write_clip_xml(folder_ + "/" + c.rel, r.start, r.stop);
}

// Plays one recording from its creation events to its descriptions. `st` carries the first failure
// along: each step runs only if the ones before it succeeded, and nothing already sent or moved is
// undone.
Status Recorder::record(Recording& r)
{
    // Taken before the first event, so that the time spent on sending and moving counts towards
    // the recording's length.
    const auto begun = std::chrono::steady_clock::now();
    r.start = bwc::sim::folder::now_iso();
    auto st = event({{"EventName", "CreateRecording"}, {"TriggerName", "bwc"}, {"RecordingId", r.id},
                     {"TriggerTrigger", r.uuid}, {"StartTime", r.start}});
    if (st && opt_.scrubber)
        st = event({{"EventName", "CreateRecording"}, {"TriggerName", "scrubber"}, {"RecordingId", r.scrub_id},
                    {"TriggerTrigger", r.uuid}, {"StartTime", r.start}});
    if (st) st = trigger(true, r);
    if (st) st = install(r, r.clips, r.id, "bwc");
    if (st && opt_.scrubber) st = install(r, r.scrub_clips, r.scrub_id, "scrubber");
    if (!st) return st;
    // A recording lasts its clips' length on the wall clock, between 1.1 s (the stop position
    // needs a fix younger than the start trigger, in whole seconds) and 2 s.
    const double secs = opt_.total_size ? 2.0 : std::clamp(opt_.seconds * 1.0, 1.1, 2.0);
    // Returns at once if the steps above have already taken longer than that.
    std::this_thread::sleep_until(begun + std::chrono::milliseconds(static_cast<int>(secs * 1000)));
    r.stop = bwc::sim::folder::now_iso();
    st = event({{"EventName", "FinishedRecording"}, {"RecordingId", r.id}, {"StopTime", r.stop}});
    if (st && opt_.scrubber)
        st = event({{"EventName", "FinishedRecording"}, {"RecordingId", r.scrub_id}, {"StopTime", r.stop}});
    if (st) st = trigger(false, r);
    if (!st) return st;
    // The descriptions need `r.stop`, which is known only now. Without a scrubbing track the
    // second list is empty and its call does nothing.
    describe_clips(r, r.clips);
    describe_clips(r, r.scrub_clips);
    return {};
}

// Waits until the recording database has joined the events and both triggers of every group.
Status Recorder::wait_joined()
{
    std::set<std::string> missing;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(opt_.join_timeout);
    std::string last_error;
    // At least one query is made, and the deadline is looked at only between rounds, so a slow
    // call can carry the wait past it.
    do {
        missing.clear();
        // Starts again from the full set each round; only the main recorder's ids are waited for.
        for (const auto& r : recs_) missing.insert(r.id);
        auto reply = bwc::dbus::call(bus_.get(), kSarvikName, "/com/norv/bwc/Sarvik", "com.norv.bwc.Sarvik",
                                     "RetrieveRecordings", nullptr, "(aa{sv})", 5000);
        if (reply) {
            Variant list = reply->child(0);
            for (gsize i = 0; i < g_variant_n_children(list.get()); ++i) {
                Variant d = list.child(i);
                const char *id = nullptr, *stop = nullptr, *on = nullptr, *off = nullptr;
                // "&s" borrows the strings from `d`, so they are valid only within this iteration.
                // A lookup fails on an absent key, and the tests for empty text reject an entry
                // that has the key but no value yet.
                if (g_variant_lookup(d.get(), "recording_id_bwc", "&s", &id) &&
                    g_variant_lookup(d.get(), "stoptime", "&s", &stop) &&
                    g_variant_lookup(d.get(), "start_trigger", "&s", &on) &&
                    g_variant_lookup(d.get(), "stop_trigger", "&s", &off) && *stop && *on && *off)
                    missing.erase(id);
            }
        } else {
            // A failed call does not end the wait; its text is kept for the message in case the
            // deadline passes.
            last_error = reply.error().message();
        }
        if (missing.empty()) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    // The set cannot be empty here, since that case has returned above, so taking its first
    // element is valid.
    return bwc::failf("the recording database has not joined %zu recording(s) (first: %s) within %d s%s%s",
                      missing.size(), missing.begin()->c_str(), opt_.join_timeout,
                      last_error.empty() ? "" : "; last error: ", last_error.c_str());
}

// One access to each recording through the audit mailbox, as the web server's authorisation
// module posts it for a companion-app export.
Status Recorder::post_audits()
{
    if (sparrin_client_init("sarvik", nullptr, 5, 0) != 0)
        return bwc::failf("cannot reach the audit mailbox: %s", g_strerror(errno));
    Status st;
    for (const auto& r : recs_) {
        const std::string resource = "/cgi-bin/exportrecording.cgi?recordingid=" + r.id;
        // The entry carries the time in whole seconds. The first refusal leaves the loop by
        // `break` rather than `return`, so the client is torn down on that path too.
        if (sparrin_client_record_entry(opt_.audit_user.c_str(), resource.c_str(),
                                        static_cast<uint64_t>(g_get_real_time() / G_USEC_PER_SEC), 0) != 0) {
            st = bwc::failf("the audit of recording %s was refused: %s (is \"AUDIT_TRAIL_RECORDING\" in "
                            "/etc/bwc/features.json?)",
                            r.id.c_str(), g_strerror(errno));
            break;
        }
    }
    sparrin_client_teardown();
    return st;
}

// Waits until the card copy lists every recording (stopped, both triggers) and, with audits,
// an access row for each.
Status Recorder::wait_backup()
{
    const std::string db = folder_ + "/bwc_db/bwc.db";
    std::vector<recdb::SqlValue> ids;
    std::string marks;
    for (const auto& r : recs_) {
        // Made from views of the ids in `recs_`, which stays unchanged while the queries run.
        ids.emplace_back(std::string_view(r.id));
        // One placeholder per recording, "?,?,?" for three, so the same `ids` can be bound to
        // either query.
        marks += marks.empty() ? "?" : ",?";
    }
    const std::string groups = "SELECT count(*) FROM recording_groups_v2 WHERE stoptime IS NOT NULL AND "
                               "stop_trigger IS NOT NULL AND recording_id_bwc IN (" + marks + ")";
    // DISTINCT counts a recording once however many access rows it has; otherwise repeated
    // accesses to one could hide the absence of another.
    const std::string audits =
        "SELECT count(DISTINCT recording_id) FROM audit WHERE event_type = 2 AND recording_id IN (" + marks + ")";
    // Kept as text because query_text() returns the counts as text.
    const std::string want = std::to_string(recs_.size());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(opt_.backup_timeout);
    std::string seen = "no card copy yet";
    do {
        if (fs::exists(db)) {
            auto reader = recdb::open_reader(db);
            // A copy that cannot be opened or queried counts as not ready: the round ends, `seen`
            // keeps its last value and the next round opens the file anew.
            if (reader) {
                auto g = query_text(reader->get(), groups, ids);
                // Without an audit user the wanted number stands in for the count, so only the
                // groups decide.
                auto a = opt_.audit_user.empty() ? Result<std::string>(want) : query_text(reader->get(), audits, ids);
                if (g && a) {
                    if (*g == want && *a == want) return {};
                    seen = "the card copy lists " + *g + " of the groups and " + *a + " of the audit rows";
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } while (std::chrono::steady_clock::now() < end);
    return bwc::failf("'%s' does not list all %zu recordings after %d s (%s)", db.c_str(), recs_.size(),
                      opt_.backup_timeout, seen.c_str());
}

Status Recorder::run()
{
    if (auto st = check_peers(); !st) return st;
    // The operation control daemon makes the overlay's position line at its start; the recording
    // database writes the position at each start trigger into it.
    bwc::GErrorSlot perr;
    // A missing position line is only reported; the recordings do not depend on it.
    if (!pirrel_init(perr.out())) say("no overlay position line: %s", perr.message());
    std::unique_ptr<Gnss> gnss;
    if (opt_.fix) {
        gnss = std::make_unique<Gnss>(opt_.latitude, opt_.longitude, opt_.eph);
        // The fix has to be readable before the first start trigger, at which the recording
        // database takes the position. Later early returns stop the thread through the destructor.
        if (auto st = gnss->start(); !st) return st;
    }
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) return bwc::failf("cannot create '%s': %s", folder_.c_str(), ec.message().c_str());
    // Staged next to "current" on the same file system, so that moving a clip in is a rename;
    // the upload engine looks only at "current" and "docked_*".
    std::string tmpl = opt_.card + "/.sim-record-XXXXXX";
    // g_mkdtemp replaces the six X characters in place, so `tmpl` holds the real path afterwards.
    // The card directory exists by now, because "current" was created inside it.
    if (!g_mkdtemp(tmpl.data())) return bwc::failf("cannot create a staging directory in '%s': %s",
                                                   opt_.card.c_str(), g_strerror(errno));
    staging_ = tmpl;
    plan();
    const auto t0 = std::chrono::steady_clock::now();
    Status st = make_clips();
    if (st) {
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        uint64_t total = 0;
        // Only the main clips are added up, to match the clip count printed with the total.
        for (const auto& r : recs_)
            for (const auto& c : r.clips) total += c.bytes;
        say("made %zu clip(s), %" PRIu64 " bytes, in %.1f s", recs_.size() * opt_.clips, total, secs);
    }
    // Stops at the first recording that fails. `st` is not returned yet, because the clean-up
    // below has to run in either case.
    for (size_t i = 0; st && i < recs_.size(); ++i) st = record(recs_[i]);
    // After a success the directory is already empty; after a failure this also deletes the clips
    // that were not moved.
    fs::remove_all(staging_, ec);
    if (st) st = wait_joined();
    // The trigger service's part is done once every group is joined.
    (void)bwc::dbus::release_name(bus_.get(), kTriggerName);
    // The fix is served until the joins are over or have failed, since the database may read it at
    // any trigger before that.
    if (gnss) gnss->stop();
    if (!st) return st;
    if (!opt_.audit_user.empty())
        if (st = post_audits(); !st) return st;
    // A timeout of 0 skips this wait, and the closing message then leaves out the claim about the
    // card copy.
    if (opt_.backup_timeout > 0)
        if (st = wait_backup(); !st) return st;
    for (size_t i = 0; i < recs_.size(); ++i) {
        const auto& r = recs_[i];
        for (const auto& c : r.clips)
            say("recording %zu id=%s group=%s clip=%s bytes=%" PRIu64, i + 1, r.id.c_str(), r.uuid.c_str(),
                (folder_ + "/" + c.rel).c_str(), c.bytes);
    }
    say("done: %zu recording(s) in '%s'%s", recs_.size(), folder_.c_str(),
        opt_.backup_timeout > 0 ? ", all in the card copy of the database" : "");
    return {};
}

// Returns the exit status instead of exiting, so that main() still frees its options. 2 stands for
// wrong usage and 1 for a run that failed.
int usage_error(GOptionContext* ctx, const std::string& why)
{
    bwc::GCharPtr help(g_option_context_get_help(ctx, TRUE, nullptr));
    std::fprintf(stderr, "sim-record: %s\n\n%s", why.c_str(), help.get());
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    // GOption stores plain ints. They are copied to the unsigned fields only after the range
    // checks, so a negative number is refused instead of wrapping to a huge one.
    int recordings = 3, clips = 1, jobs = 0;
    // GOption allocates these strings; a null pointer means the option was not given, and each is
    // freed at the end.
    gchar *size = nullptr, *card = nullptr, *trigger = nullptr, *user = nullptr, *fix = nullptr;
    gboolean scrubber = FALSE;
    const GOptionEntry entries[] = {
        {"recordings", 'n', 0, G_OPTION_ARG_INT, &recordings, "Number of recordings (default 3)", "N"},
        {"clips", 0, 0, G_OPTION_ARG_INT, &clips, "Clips per recording (default 1)", "N"},
        {"size", 's', 0, G_OPTION_ARG_STRING, &size,
         "Total size of all main clips, split evenly (suffix K, M or G: binary units); without it each clip "
         "lasts --seconds", "BYTES"},
        {"seconds", 0, 0, G_OPTION_ARG_INT, &o.seconds, "Length of each clip without --size (default 2)", "S"},
        {"card", 'c', 0, G_OPTION_ARG_FILENAME, &card, "Card root; the folder is <card>/current (default " "/var/spool/storage/SD_DISK)", "DIR"},
        {"trigger", 't', 0, G_OPTION_ARG_STRING, &trigger, "Trigger name of the Trigger signals (default \"Button\")", "NAME"},
        {"scrubber", 0, 0, G_OPTION_ARG_NONE, &scrubber, "Also record the scrubbing track of each recording", nullptr},
        {"audit-user", 'u', 0, G_OPTION_ARG_STRING, &user,
         "Post one recording access per recording through the audit mailbox as this user", "ID"},
        {"fix", 'f', 0, G_OPTION_ARG_STRING, &fix, "Serve com.norv.bwc.Tolmund with this fix", "LAT,LON,EPH"},
        {"jobs", 'j', 0, G_OPTION_ARG_INT, &jobs, "Clips encoded at once (default: the number of processors)", "N"},
        {"join-timeout", 0, 0, G_OPTION_ARG_INT, &o.join_timeout,
         "Seconds to wait for the recording database to join every group (default 15)", "S"},
        {"backup-timeout", 'w', 0, G_OPTION_ARG_INT, &o.backup_timeout,
         "Seconds to wait for the card copy of the database to list everything (default 200; 0: no wait)", "S"},
        {}};
    GOptionContext* ctx = g_option_context_new("- record a few recordings the way the camera does");
    g_option_context_set_summary(
        ctx, "Needs the platform simulator and the recording database on the system bus; plays the recording "
             "service and the operation control daemon's Trigger signal, writing the clips into <card>/current.");
    g_option_context_add_main_entries(ctx, entries, nullptr);
    bwc::GErrorSlot err;
    int rc = 0;
    // Parsing removes the options it knows from argv, so anything left after the program name is
    // unexpected. The chain reports only the first problem, and the later checks run only while
    // `rc` is still 0.
    if (!g_option_context_parse(ctx, &argc, &argv, err.out())) rc = usage_error(ctx, err.message());
    else if (argc > 1) rc = usage_error(ctx, std::string("unexpected argument '") + argv[1] + "'");
    else if (recordings < 1 || recordings > 10000) rc = usage_error(ctx, "--recordings must be 1 to 10000");
    else if (clips < 1 || clips > 100) rc = usage_error(ctx, "--clips must be 1 to 100");
    else if (o.seconds < 1 || o.seconds > 3600) rc = usage_error(ctx, "--seconds must be 1 to 3600");
    else if (o.join_timeout < 1 || o.backup_timeout < 0) rc = usage_error(ctx, "invalid timeout");
    else if (jobs < 0) rc = usage_error(ctx, "--jobs must be 0 or more");
    if (rc == 0 && size) {
        auto s = parse_size(size);
        if (!s) rc = usage_error(ctx, s.error().message());
        else o.total_size = *s;
    }
    if (rc == 0 && fix) {
        // The ranges are tested only when all three numbers were read, as in "59.3,18.1,4.5".
        // Writing the last test as `!(eph >= 0)` refuses a NaN along with negative values.
        if (std::sscanf(fix, "%lf,%lf,%lf", &o.latitude, &o.longitude, &o.eph) != 3 || std::fabs(o.latitude) > 90 ||
            std::fabs(o.longitude) > 180 || !(o.eph >= 0))
            rc = usage_error(ctx, std::string("invalid fix '") + fix + "' (LAT,LON,EPH)");
        o.fix = true;
    }
    if (rc == 0 && user && !*user) rc = usage_error(ctx, "--audit-user needs a user id");
    if (rc == 0) {
        o.recordings = recordings;
        o.clips = clips;
        // sysconf returns -1 when it cannot tell the number of processors; the maximum turns that
        // into one job.
        o.jobs = jobs > 0 ? jobs : std::max(1l, sysconf(_SC_NPROCESSORS_ONLN));
        if (card) o.card = card;
        if (trigger) o.trigger = trigger;
        if (user) o.audit_user = user;
        o.scrubber = scrubber;
        if (auto st = Recorder(o).run(); !st) {
            std::fprintf(stderr, "sim-record: %s\n", st.error().message().c_str());
            rc = 1;
        }
    }
    // Reached on every path, including usage errors; g_free accepts the null pointers of options
    // that were not given.
    g_option_context_free(ctx);
    g_free(size);
    g_free(card);
    g_free(trigger);
    g_free(user);
    g_free(fix);
    return rc;
}
