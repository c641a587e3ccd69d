/*
 * Takes media accesses that clients post into a shared-memory mailbox and writes them as rows of
 * the audit table. A timer polls the segment; a posted entry is checked, matched to a recording if
 * it is an export, compared with the user's last stored entry and inserted, and the result goes
 * back through the same segment. The segment's semaphore guards its contents, while its state word
 * says whose turn it is. Because a client can end while holding the lock or before collecting its
 * result, two recovery paths, one in the poll and one on a watchdog timer, bring the mailbox back
 * into use. Everything between init() and stop() relies on the context and segment set up by
 * init().
 */
#include "recdb/sarvik/audit_server.h"

#include "recdb/sarvik/dbutil.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

namespace sarvik {

using bwc::fail;
using bwc::failf;
using bwc::Status;

namespace {

// Acquire pairs with the release in store_state(): whoever sees a new state also sees the fields
// written before it. The state can therefore be read without the semaphore.
uint32_t load_state(const sparrin_segment* s) { return __atomic_load_n(&s->state, __ATOMIC_ACQUIRE); }
void store_state(sparrin_segment* s, uint32_t v) { __atomic_store_n(&s->state, v, __ATOMIC_RELEASE); }

// Times are epoch seconds, with -1 for one that is not stored.
struct GroupTimes {
    std::optional<std::string> bwc, scrubber;
    int64_t start = -1;
    int64_t stop = -1;
};

// The first group whose main or scrubber recording id is `id`, with every stored time checked.
bwc::Result<GroupTimes> retrieve_record_entry(sqlite3* db, const std::string& id)
{
    // In the same order as columns 6 to 13 of the SELECT below, so index i names column 6 + i.
    // Change both together.
    static const char* kTimes[] = {"starttime",          "stoptime",        "triggertime_on",
                                   "triggertime_off",    "triggertime_on_local",
                                   "triggertime_off_local", "gps_start_ts", "gps_stop_ts"};
    auto st = recdb::Statement::prepare(
        db,
        "SELECT id, uuid, recording_id_bwc, recording_id_scrubber, start_trigger, stop_trigger, starttime, "
        "stoptime, triggertime_on, triggertime_off, triggertime_on_local, triggertime_off_local, gps_start_ts, "
        "gps_stop_ts FROM recording_groups_v2 WHERE recording_id_bwc = ?1 OR recording_id_scrubber = ?1 LIMIT 1",
        {std::string_view(id)});
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return failf("Could not find record with id: %s", id.c_str());
    GroupTimes g;
    g.bwc = st->column_text(2);
    g.scrubber = st->column_text(3);
    for (int i = 0; i < 8; ++i) {
        auto text = st->column_text(6 + i);
        if (!text) {
            // Only the start time is mandatory. A recording without a stop time keeps stop at -1,
            // and the other columns may be null as well.
            if (i == 0) return failf("Failed to parse field '%s' to a date: %s", kTimes[i], "(null)");
            continue;
        }
        int64_t secs = epoch_from_iso8601(*text);
        // A malformed time in any of the eight columns refuses the whole group, even though only
        // the first two are kept.
        if (secs < 0) return failf("Failed to parse field '%s' to a date: %s", kTimes[i], text->c_str());
        if (i == 0) g.start = secs;
        if (i == 1) g.stop = secs;
    }
    return g;
}

bwc::Result<int32_t> insert_audit_entry(Database& db, const AuditEntry& e)
{
    auto start = create_ts_str(e.start, true);
    if (!start) return fail(start.error());
    // Both branches are wrapped in SqlValue so that a missing id becomes SQL NULL; a bare nullptr
    // could otherwise be converted to a string_view. Further down, any negative range end is
    // stored as -1 and type 0 as 1.
    std::vector<recdb::SqlValue> values{
        e.recording_id ? recdb::SqlValue(std::string_view(*e.recording_id)) : recdb::SqlValue(nullptr),
        std::string_view(*start),
        std::string_view(""),
        e.range_start,
        e.range_end < 0 ? int64_t{-1} : e.range_end,
        std::string_view(e.user),
        int64_t{e.type == 0 ? 1 : e.type}};
    auto n = util_sql(db.handle(),
                      "INSERT INTO audit (recording_id, event_time_start, event_time_end, range_start, range_end, "
                      "user, event_type) VALUES (?, ?, ?, ?, ?, ?, ?)",
                      values);
    if (!n) return fail(n.error());
    if (*n == 0)
        return failf("No audit was created for recording ID '%s'", e.recording_id ? e.recording_id->c_str() : "");
    db.count_write();
    return static_cast<int32_t>(sqlite3_last_insert_rowid(db.handle()));
}

// A `max` below 1 means no limit, and empty text gives an empty vector, not one empty string.
std::vector<std::string> split(const std::string& text, const char* sep, int max = -1)
{
    std::vector<std::string> out;
    gchar** parts = g_strsplit(text.c_str(), sep, max);
    for (gchar** p = parts; *p; ++p) out.emplace_back(*p);
    g_strfreev(parts);
    return out;
}

} // namespace

Status AuditServer::init(const AuditContext& ctx)
{
    // ctx_ doubles as the "started" flag. It is filled only once the segment is mapped, so a
    // failed init() leaves the object unstarted and stop() has nothing to undo.
    if (ctx_) return fail("audit backend already initialised");
    ctrl_ = sparrin_shmem_init(path_.c_str(), 1, 0);
    if (!ctrl_) return failf("Failed to initialise shared memory: %s", std::strerror(errno));
    seg_ = sparrin_shmem_get_segment(ctrl_);
    if (!seg_) {
        sparrin_shmem_release(ctrl_);
        ctrl_ = nullptr;
        return fail("failed to retrieve shmem pointer");
    }
    ctx_.emplace(ctx);
    poll_timer_ = ctx.timers.start(kAuditPollInterval, [this] {
        poll();
        return true;
    });
    enabled_ = ctx.features.contains(kAuditTrailFeature);
    g_message("Started sarvik audit backend, PID=%u", static_cast<unsigned>(getpid()));
    g_message("Audit trailing logging is: %s", enabled_ ? "ENABLED" : "DISABLED");
    return {};
}

void AuditServer::stop()
{
    if (!ctx_) {
        g_debug("Audit backend was not initialised");
        return;
    }
    // The timers go first because their callbacks use seg_ and ctx_; ctx_ is cleared last because
    // cancelling needs it.
    if (poll_timer_) ctx_->timers.cancel(*poll_timer_);
    if (watchdog_timer_) ctx_->timers.cancel(*watchdog_timer_);
    poll_timer_.reset();
    watchdog_timer_.reset();
    if (sparrin_shmem_release(ctrl_) != 0)
        g_warning("audit: Failed to teardown shmem segment: %s", std::strerror(errno));
    ctrl_ = nullptr;
    seg_ = nullptr;
    users_.clear();
    ctx_.reset();
}

// Runs on each poll and repairs the semaphore in both directions: too many releases, or a holder
// that never gave it back.
void AuditServer::check_stuck_lock()
{
    int value = 1;
    if (sem_getvalue(&seg_->lock, &value) != 0 || value > 0) {
        lock_taken_since_.reset();
        // A lock given back twice (a forced release, then its holder's own) admits two holders.
        if (value > 1) {
            // With a value of 3, the loop takes the lock twice and leaves 1. It stops early if a
            // client gets in first.
            g_warning("Audit mailbox lock released %d times, taking back the extra ones", value);
            while (value-- > 1 && sem_trywait(&seg_->lock) == 0) {}
        }
        return;
    }
    const auto now = ctx_->clock.monotonic();
    if (!lock_taken_since_) {
        // The first sighting only starts the clock; the lock is forced open only if later polls
        // still find it taken after kAuditStuckLock.
        lock_taken_since_ = now;
        return;
    }
    if (now - *lock_taken_since_ < kAuditStuckLock) return;
    // Clients hold the lock only while they read or write the segment, well under a poll period;
    // one seen taken for this long was left by a client that ended while holding it.
    g_warning("Audit mailbox lock taken for %lld ms, forcing sem_post()",
              static_cast<long long>(std::chrono::duration_cast<bwc::Millis>(now - *lock_taken_since_).count()));
    lock_taken_since_.reset();
    if (sem_post(&seg_->lock) != 0) g_warning("Could not release semaphore: %s", std::strerror(errno));
}

void AuditServer::poll()
{
    if (!seg_) return;
    check_stuck_lock();
    // A cheap look without the lock, so an idle mailbox costs no semaphore traffic. It is repeated
    // under the lock below, as the state may have changed in between.
    if (load_state(seg_) != SPARRIN_STATE_POSTED) return;
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec = 0;  // already passed: take the lock only if it is free now
    if (sem_timedwait(&seg_->lock, &deadline) != 0) {
        g_warning("Could not get semaphore in poll function");
        // The entry stays posted, so the next poll tries it again.
        return;
    }
    lock_taken_since_.reset();
    if (load_state(seg_) == SPARRIN_STATE_POSTED) {
        if (!enabled_) {
            // With the feature off, the client still gets a success result, although no row is
            // written and the entry is not checked.
            seg_->result = SPARRIN_RESULT_RECORDED;
        } else {
            // The strings were written by another process, so they are terminated here before
            // being read as C strings.
            seg_->user[sizeof seg_->user - 1] = '\0';
            seg_->resource[sizeof seg_->resource - 1] = '\0';
            if (auto r = handle_entry(seg_->user, seg_->resource, seg_->start); r) {
                seg_->result = SPARRIN_RESULT_RECORDED;
            } else {
                g_warning("Failed to process audit entry for user '%s': %s", seg_->user, r.error().message().c_str());
                seg_->result = SPARRIN_RESULT_FAILED;
            }
        }
        // Published after the result, so a client that sees PROCESSED also sees the matching
        // result.
        store_state(seg_, SPARRIN_STATE_PROCESSED);
        // Restarts the countdown for this entry; a timer left from the previous one could reset
        // the mailbox too early.
        if (watchdog_timer_) ctx_->timers.cancel(*watchdog_timer_);
        watchdog_timer_ = ctx_->timers.start(kAuditWatchdog, [this] {
            // Forgotten before the work starts, so that neither stop() nor a later poll() cancels
            // a timer that has already fired.
            watchdog_timer_.reset();
            watchdog();
            return false;
        });
    }
    if (sem_post(&seg_->lock) != 0) g_warning("Could not release semaphore: %s", std::strerror(errno));
}

// Frees a mailbox whose result is still lying there when the timer expires. It blocks its caller
// while waiting for the lock, up to about 2 seconds per attempt and 10 seconds over five attempts.
void AuditServer::watchdog()
{
    if (!seg_) return;
    if (load_state(seg_) != SPARRIN_STATE_PROCESSED) {
        g_debug("Audit watchdog: called, but not needed.");
        return;
    }
    bool recovered = false;
    for (int attempt = 1; attempt <= 5 && !recovered; ++attempt) {
        int value = 0;
        if (sem_getvalue(&seg_->lock, &value) != 0) {
            g_warning("Audit watchdog: Could not get initial semaphore value: %s", std::strerror(errno));
            continue;
        }
        g_message("Audit watchdog: triggered, seg_state=%d sem_val=%d", static_cast<int>(load_state(seg_)), value);
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 2;
        int r;
        // The deadline is an absolute time, so retrying after a signal does not lengthen the wait.
        while ((r = sem_timedwait(&seg_->lock, &deadline)) != 0 && errno == EINTR) {}
        if (r == 0) {
            store_state(seg_, SPARRIN_STATE_FREE);
            seg_->result = SPARRIN_RESULT_NONE;
            if (sem_post(&seg_->lock) != 0) break;
            g_message("Audit watchdog: Reset segment state (%d attempt(s))", attempt);
            recovered = true;
            break;
        }
        // Saved now because the sem_getvalue() call below may overwrite errno before it is logged.
        const int wait_err = errno;
        if (sem_getvalue(&seg_->lock, &value) != 0) {
            g_warning("Audit watchdog: Could not get semaphore value: %s", std::strerror(errno));
        } else if (value == 0) {
            g_warning("Failed to acquire lock after timeout (%s), forcing sem_post()", std::strerror(wait_err));
            // Gives the lock back on behalf of the holder, so the next attempt can take it. If
            // that holder does release it later, the count rises to 2 and check_stuck_lock() takes
            // the extra one back.
            if (sem_post(&seg_->lock) != 0) break;
        } else {
            g_message("Audit watchdog: semaphore now available, retying lock");
        }
    }
    if (!recovered) {
        g_warning("Audit watchdog: Could not recover semaphore state");
        // Set without the lock, which could not be obtained. poll() acts only on POSTED, so it
        // leaves a segment in this state alone.
        store_state(seg_, SPARRIN_STATE_CLOSING);
    }
}

// Fills in the recording id and time range of an export. `scrubber` is set when the id names the
// scrubbing track; the entry is then left without them and the caller stores nothing.
Status AuditServer::prepare_recording_entry(const std::string& query, AuditEntry& entry, bool& scrubber)
{
    std::map<std::string, std::string> params;
    for (const std::string& token : split(query, "&")) {
        // The limit of 3 exposes a second equals sign: "a=b=c" gives three parts and is refused,
        // as is "a" with one, while "a=" gives two and passes with an empty value. A trailing "&"
        // yields an empty token, which is refused too.
        auto kv = split(token, "=", 3);
        if (kv.size() != 2) return failf("invalid token '%s' in URI", token.c_str());
        // If a name is repeated, the last value wins.
        params[kv[0]] = kv[1];
    }
    auto it = params.find("recordingid");
    if (it == params.end()) return fail("failed to validate, missing recording ID");
    const std::string& id = it->second;
    auto group = retrieve_record_entry(ctx_->db.handle(), id);
    if (!group) {
        return fail(bwc::Error::wrapf(group.error(), "failed to validate, could not match '%s' to recording: %%w",
                                      id.c_str()));
    }
    if (group->scrubber && *group->scrubber == id) {
        g_debug("Recording with ID=%s verifed (srubbing=%s)", group->bwc.value_or("").c_str(), id.c_str());
        g_debug("Ignoring access to scrubbing track of '%s' for user '%s'", group->bwc.value_or("").c_str(),
                entry.user.c_str());
        scrubber = true;
        return {};
    }
    entry.range_start = group->start;
    entry.range_end = group->stop;
    entry.recording_id = id;
    g_debug("Recording with ID=%s verifed (srubbing=%s)", id.c_str(), "no");
    return {};
}

// Inserts the entry unless it repeats the last one stored for the same user within kAuditDedup.
Status AuditServer::store(AuditEntry& entry)
{
    const auto now = ctx_->clock.monotonic();
    auto [it, created] = users_.try_emplace(entry.user);
    if (created) g_message("Logged event for new audit user '%s'", entry.user.c_str());
    UserRecord& rec = it->second;
    const long since =
        rec.stored ? static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(now - rec.stored_at).count()) : -1;
    const char* recid = entry.recording_id ? entry.recording_id->c_str() : "N/A";
    // Only the latest stored entry is compared, so a user switching between recordings A, B and A
    // gets three rows. A skipped repeat does not touch stored_at, so the window runs from the
    // insertion and steady access still yields a new row once it has passed.
    if (!created && rec.stored && rec.stored->type == entry.type && rec.stored->user == entry.user &&
        rec.stored->recording_id == entry.recording_id && now - rec.stored_at < kAuditDedup) {
        g_message("%s audit entry type 0x%x, user='%s' recid='%s' last recorded event=%ld %s", "No update for",
                  entry.type, entry.user.c_str(), recid, since, "secs ago");
        return {};
    }
    auto id = insert_audit_entry(ctx_->db, entry);
    if (!id) {
        if (created) users_.erase(it);  // a refused entry leaves the user map as it was
        return fail(bwc::Error::wrapf(id.error(), "add entry for user '%s': %%w", entry.user.c_str()));
    }
    // Set before the entry is copied into the user record, so the remembered copy carries its row
    // id.
    entry.row_id = *id;
    g_debug("Inserted new database record with ID=%d", *id);
    rec.stored_at = now;
    rec.stored = entry;
    g_message("%s audit entry type 0x%x, user='%s' recid='%s' last recorded event=%ld %s", "Inserted new",
              entry.type, entry.user.c_str(), recid, since, "secs ago");
    return {};
}

Status AuditServer::handle_entry(const char* user, const char* resource, uint64_t start)
{
    if (!ctx_) return fail("audit backend not initialised");
    if (!user || !*user) return fail("invalid username");
    std::string path = resource ? resource : "";
    std::optional<std::string> query;
    // The query is cut off before the search for the last slash, so a slash inside a parameter
    // cannot be mistaken for the path separator. "/x/media.cgi?a=/b" gives "media.cgi".
    if (auto q = path.find('?'); q != std::string::npos) {
        query = path.substr(q + 1);
        path.resize(q);
    }
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return fail("missing CGI component");
    const std::string cgi = path.substr(slash + 1);
    AuditEntry entry;
    if (cgi == "media.cgi") entry.type = 1;
    else if (cgi == "exportrecording.cgi") entry.type = 2;
    else return failf("unsupported audit event CGI type '%s'", cgi.c_str());

    // Checked before the casts to signed types below, where a larger value would turn negative.
    if (start > static_cast<uint64_t>(INT64_MAX)) return fail("invalid audit timestamp");
    const time_t t = static_cast<time_t>(start);
    struct tm tm {};
    if (!localtime_r(&t, &tm)) return fail("invalid audit timestamp");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(ctx_->clock.wall().time_since_epoch()).count();
    const long age = static_cast<long>(now - static_cast<int64_t>(start));
    // Accepts entries from the current second back to 5 seconds ago. A start one second ahead
    // gives -1 and is refused, and so is one 6 seconds old, for instance an entry that waited too
    // long for the lock.
    if (age < 0 || age > 5) return failf("audit timestamp is invalid (%ld seconds)", age);
    entry.user = user;
    entry.start = static_cast<int64_t>(start);

    // Only exports are matched to a recording; for media.cgi the query is ignored and may be
    // absent.
    if (entry.type == 2) {
        if (!query) return fail("malformed resource URI");
        bool scrubber = false;
        if (auto r = prepare_recording_entry(*query, entry, scrubber); !r) return r;
        // Counts as success, so poll() reports the access as recorded although no row is written.
        if (scrubber) return {};
    }
    return store(entry);
}

} // namespace sarvik
