/*
 * Keeps a SQLite database at a live path and carries it from and to a card path. open() settles
 * which file to start from, prepares the schema and starts a periodic check; update_sql() then
 * counts each successful write and restarts a grace timer. The periodic check and the grace timer
 * both ask should_backup(), which weighs the write count, the age of the last backup and a running
 * recording, before perform_backup() replaces the card file. close() stops the timers, makes a
 * last backup if one is due and gives up the handle.
 */
#include "recdb/sarvik/database.h"

#include "recdb/sarvik/dbutil.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sarvik {

using bwc::Error;
using bwc::fail;
using bwc::failf;
using bwc::Result;
using bwc::Status;

namespace {

// The text goes through "%s" so that a percent sign in it is not read as a format.
void schema_info(const char* text) { g_message("%s", text); }

// Closes a file descriptor on scope exit.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
};

// write() may take fewer bytes than offered, so the loop moves on by what was taken: if 40000 of
// 65536 bytes go out, the next turn offers 25536. An interrupted call is repeated with nothing
// moved.
Status write_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail(std::strerror(errno));
        p += w;
        n -= static_cast<size_t>(w);
    }
    return {};
}

// The directory part of a path ("." when it has none).
std::string dir_of(const std::string& path)
{
    auto slash = path.rfind('/');
    // "/tmp/bwc.db" gives "/tmp", and "/bwc.db" gives "/" rather than an empty string.
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A rename is recorded in the directory, so the directory itself is flushed for the new name to
// survive a power cut. This is best effort: a failure is not reported.
void sync_dir(const std::string& dir)
{
    Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd >= 0) ::fsync(d.fd);
}

bool exists(const std::string& path)
{
    struct stat st {};
    // lstat() does not follow links, so a dangling link counts as existing; any error counts as
    // missing.
    return ::lstat(path.c_str(), &st) == 0;
}

// True when the file opens as a database and passes SQLite's quick check.
bool live_copy_is_sound(const std::string& path)
{
    sqlite3* raw = nullptr;
    // Without the create flag a missing file is an error here and is not made by the check.
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    recdb::DbPtr db(raw);
    if (rc != SQLITE_OK) return false;
    auto r = recdb::query_text(db.get(), "PRAGMA quick_check");
    // A failed query, no value and any text other than "ok" all count as unsound, which makes
    // open() fall back to the card copy.
    return r && *r && **r == "ok";
}

} // namespace

Status check_own_file(const std::string& path)
{
    struct stat st {};
    // lstat() looks at the name itself; stat() would follow a link and the symbolic link test
    // could never match.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return fail(bwc::errno_error(path, errno));
    }
    if (S_ISLNK(st.st_mode)) return failf("Refusing '%s': it is a symbolic link", path.c_str());
    if (!S_ISREG(st.st_mode)) return failf("Refusing '%s': it is not a regular file", path.c_str());
    if (st.st_uid != ::geteuid())
        return failf("Refusing '%s': it belongs to another user (uid %u)", path.c_str(),
                     static_cast<unsigned>(st.st_uid));
    return {};
}

std::string describe_interval(std::optional<int64_t> seconds)
{
    if (!seconds) return "Never";
    if (*seconds < 0) return "<invalid>";
    // 3725 seconds gives 1, 2 and 5, printed as "1 hr, 02 mins and 05 secs ago". Hours are not
    // folded into days, so 90000 seconds starts with "25 hrs".
    const auto h = static_cast<int>(*seconds / 3600);
    const auto m = static_cast<int>((*seconds % 3600) / 60);
    const auto s = static_cast<int>(*seconds % 60);
    return bwc::strprintf("%d hr%s, %02d min%s and %02d sec%s ago", h, h == 1 ? "" : "s", m,
                          m == 1 ? "" : "s", s, s == 1 ? "" : "s");
}

Database::Database(DbPaths paths, bwc::Clock& clock, bwc::Timers& timers)
    : paths_(std::move(paths)), clock_(clock), timers_(timers)
{
}

// The timer callbacks hold this object's address, so they must be cancelled before it goes. No
// final backup is made here; that takes a call to close().
Database::~Database() { stop_timers(); }

void Database::stop_timers()
{
    if (timed_) timers_.cancel(*timed_);
    if (grace_) timers_.cancel(*grace_);
    // Clearing the ids makes a second call harmless, as when the destructor runs after close().
    timed_.reset();
    grace_.reset();
}

// Copies the card copy next to the live copy under a private name and renames it over the live
// copy, so an interrupted copy never leaves a half-written live database behind.
Status Database::copy_card_to_live()
{
    Fd src{::open(paths_.card.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (src.fd < 0) return fail(bwc::errno_error(paths_.card, errno));
    // The temporary name extends the live path, so both share a directory and rename() can replace
    // one with the other. mkostemp() fills in the X's in place, after which the string holds the
    // real name.
    std::string tmpl = paths_.live + ".XXXXXX";
    Fd dst{::mkostemp(tmpl.data(), O_CLOEXEC)};
    if (dst.fd < 0) return fail(bwc::errno_error(tmpl, errno));
    // Every failure from here on must remove the temporary file, so all of them leave through this
    // helper.
    auto fail_copy = [&](Error e) {
        ::unlink(tmpl.c_str());
        return fail(std::move(e));
    };
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(src.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_copy(bwc::errno_error(paths_.card, errno));
        if (n == 0) break;
        if (auto w = write_all(dst.fd, buf, static_cast<size_t>(n)); !w)
            return fail_copy(Error::wrapf(w.error(), "write %s", tmpl.c_str()));
    }
    // The data is flushed before the rename, so a late write error is caught while the live name
    // is still untouched.
    if (::fsync(dst.fd) != 0) return fail_copy(bwc::errno_error(tmpl, errno));
    if (::rename(tmpl.c_str(), paths_.live.c_str()) != 0)
        return fail_copy(bwc::errno_error(paths_.live, errno));
    return {};
}

Status Database::open()
{
    // A second call on an open database changes nothing and starts no second timer.
    if (db_) return {};
    // The live copy and its journals sit in a world-writable directory: a planted link or a file
    // of another user is refused, never followed.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        if (auto s = check_own_file(paths_.live + suffix); !s)
            return fail(Error::wrap(s.error(), "Failed to setup the BWC DB: %w"));

    if (exists(paths_.card)) {
        // A live copy left by an earlier run in this boot holds every write of that run, the ones
        // after its last backup too; the card copy is never newer, so it is not copied over it.
        if (exists(paths_.live) && live_copy_is_sound(paths_.live)) {
            g_message("Using '%s' of an earlier run; not copying '%s' over it", paths_.live.c_str(),
                      paths_.card.c_str());
        } else {
            if (auto c = copy_card_to_live(); !c)
                return fail(Error::wrap(c.error(), "Failed to copy the BWC DB from the SD-card: %w"));
            g_message("Copied '%s' -> '%s'", paths_.card.c_str(), paths_.live.c_str());
        }
    } else {
        // The open below then uses a live copy that is already there, or creates an empty
        // database.
        g_message("No database '%s' on the SD-card", paths_.card.c_str());
    }

    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(paths_.live.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    // SQLite can hand back a handle even when opening fails, so it is owned before the result is
    // looked at.
    recdb::DbPtr db(raw);
    if (rc != SQLITE_OK)
        return failf("Failed to setup the BWC DB: %s", raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    {
        // Only this daemon reads the live copy.
        Fd live{::open(paths_.live.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
        if (live.fd >= 0) ::fchmod(live.fd, 0600);
    }

    // db_ is set only after the schema is ready, so a failure here leaves the object closed, with
    // no timer running.
    if (auto s = recdb::prepare_schema(db.get(), {&schema_info}); !s) {
        if (sqlite3_close(db.release()) != SQLITE_OK) g_warning("Failed to close the BWC DB");
        return s;
    }
    db_ = std::move(db);
    // Returning true keeps this timer repeating, while the grace timer returns false and runs
    // once.
    timed_ = timers_.start(kBackupCheckInterval, [this] {
        on_timed_check();
        return true;
    });
    g_message("Opened database '%s' successfully. Backup frequency: %d secs", paths_.live.c_str(),
              kBackupFrequencySecs);
    return {};
}

Status Database::check_version()
{
    if (!db_) return fail("SQL error: the database is not open");
    auto v = recdb::query_text(db_.get(), "SELECT version FROM version");
    if (!v) return fail(v.error());
    const std::string found = *v ? **v : "";
    if (found != recdb::kSchemaVersion)
        return failf("Unsupported BWC DB version '%s', current version is '%s'", found.c_str(),
                     recdb::kSchemaVersion);
    return {};
}

Status Database::update_sql(std::string_view sql, const std::vector<recdb::SqlValue>& values,
                            std::source_location where)
{
    if (!db_) return fail("SQL error: the database is not open");
    auto r = util_sql(db_.get(), sql, values, where);
    if (!r) return fail(r.error());
    // A statement that ran but matched no row, such as an update of an unknown id, is an error and
    // is not counted.
    if (*r == 0) return fail("No DB record was inserted or updated");
    ++writes_;
    if (grace_) {
        g_debug("Replacing existing grace timer with ID=%u", static_cast<unsigned>(*grace_));
        timers_.cancel(*grace_);
    }
    // Each write starts the wait anew: after writes at 0 and 6 seconds the timer fires at 16, not
    // at 10.
    grace_ = timers_.start(kWriteGrace, [this] {
        on_grace();
        return false;
    });
    return {};
}

// A pending grace timer or a running recording forbids a backup whatever the count. Otherwise ten
// writes are enough at once, and one to nine need the last backup to be 120 seconds old or not to
// exist: three writes wait at 90 seconds and pass at 120. With no writes the answer is no.
bool Database::should_backup()
{
    const bool grace = grace_.has_value();
    // With no probe set, no recording is taken to run.
    const bool recording = main_recording_ && main_recording_();
    std::optional<int64_t> ago;
    if (last_backup_)
        ago = std::chrono::duration_cast<std::chrono::seconds>(clock_.monotonic() - *last_backup_).count();
    const bool enough = writes_ >= kBurstWrites ||
                        (writes_ >= 1 && (!ago || *ago >= kBackupFrequencySecs));
    const bool allowed = !grace && !recording && enough;
    const std::string last = ago ? bwc::strprintf("%ld secs ago", static_cast<long>(*ago)) : "never";
    g_debug("Last DB backup: %s, %u events, grace_timer=%s main recording: %s Backup allowed: %s",
            last.c_str(), writes_, grace ? "active" : "inactive", recording ? "ongoing" : "none",
            allowed ? "yes" : "no");
    return allowed;
}

void Database::on_grace()
{
    g_debug("DB write grace timeout expired, checking if backup is needed");
    // The id must be cleared first, since should_backup() refuses while it is set and this timer
    // would block its own backup.
    grace_.reset();
    if (!should_backup()) return;
    // A failed backup leaves the write count as it was, so a later periodic check can try again.
    if (auto b = perform_backup(); !b) g_warning("Failed to perform DB backup [grace]: %s", b.error().message().c_str());
}

void Database::on_timed_check()
{
    if (!should_backup()) return;
    if (auto b = perform_backup(); !b) g_warning("Failed to perform timed backup: %s", b.error().message().c_str());
}

// Builds the new copy under a temporary name and renames it over the card file last, so a failure
// before that leaves the previous copy in place. It does not ask should_backup(); callers decide,
// and close() relies on that.
Status Database::perform_backup()
{
    if (!db_) return fail("SQL error: the database is not open");
    const std::string& card = paths_.card;
    const std::string tmp = card + ".tmp";

    if (g_mkdir_with_parents(dir_of(card).c_str(), 0770) != 0)
        return failf("Cannot create BWC DB directory '%s': %s", card.c_str(), std::strerror(errno));

    // The temporary file is created here, without following a link, so that its mode can be set
    // on the open file; a stale one from an interrupted backup is emptied and written anew.
    if (auto s = check_own_file(tmp); !s)
        return failf("Failed to open BWC DB at '%s': %s", tmp.c_str(), s.error().message().c_str());
    ::unlink((tmp + "-journal").c_str());
    Fd fd{::open(tmp.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660)};
    if (fd.fd < 0) return failf("Failed to open BWC DB at '%s': %s", tmp.c_str(), std::strerror(errno));
    // SQLite takes an empty file as a new, empty database, so the truncated file can be opened
    // below.
    if (::ftruncate(fd.fd, 0) != 0)
        return failf("Failed to open BWC DB at '%s': %s", tmp.c_str(), std::strerror(errno));
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(tmp.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    recdb::DbPtr dest(raw);
    if (rc != SQLITE_OK)
        return failf("Failed to open BWC DB at '%s': %s", tmp.c_str(),
                     raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));

    // Closes the destination before removing its file. The message is passed as a string already
    // built, since SQLite's error text belongs to the handle closed here.
    auto abandon = [&](std::string e) {
        dest.reset();
        ::unlink(tmp.c_str());
        return fail(Error(std::move(e)));
    };
    // The mode given to open() is cut by the umask and ignored for an existing file, so it is set
    // again here.
    if (::fchmod(fd.fd, 0660) != 0) return abandon(bwc::strprintf("Cannot update permissions: %s", std::strerror(errno)));
    g_debug("Opened temporary backup database at '%s'", tmp.c_str());

    sqlite3_backup* bk = sqlite3_backup_init(dest.get(), "main", db_.get(), "main");
    if (!bk) return abandon(bwc::strprintf("Failed to initiate backup: %s", sqlite3_errmsg(dest.get())));
    for (;;) {
        // -1 asks for all remaining pages in one step. Busy and locked are not retried here; they
        // end the backup as a failure.
        rc = sqlite3_backup_step(bk, -1);
        if (rc == SQLITE_OK) {
            g_message("Backed up %d pages, %d pages remaining...",
                      sqlite3_backup_pagecount(bk) - sqlite3_backup_remaining(bk),
                      sqlite3_backup_remaining(bk));
            continue;
        }
        if (rc == SQLITE_DONE) {
            g_message("SQL DB backup complete (%d pages)", sqlite3_backup_pagecount(bk));
            break;
        }
        std::string why = sqlite3_errstr(rc);
        sqlite3_backup_finish(bk);
        return abandon(bwc::strprintf("SQL backup step failed: %s", why.c_str()));
    }
    // The backup object must be finished before the destination is closed, as SQLite refuses to
    // close a connection with an unfinished backup.
    if (sqlite3_backup_finish(bk) != SQLITE_OK)
        return abandon(bwc::strprintf("SQL backup finalize failed: %s", sqlite3_errmsg(dest.get())));
    // Closed by hand so that the result can be checked before the rename. Ownership is given up
    // only after success; on failure abandon() still has the handle to close.
    if (sqlite3_close(dest.get()) != SQLITE_OK)
        return abandon(bwc::strprintf("Failed to close destination DB: %s", sqlite3_errmsg(dest.get())));
    (void)dest.release();
    if (::rename(tmp.c_str(), card.c_str()) != 0) {
        // errno is saved because unlink() may overwrite it.
        const int err = errno;
        ::unlink(tmp.c_str());
        return failf("Failed to rename temporary DB to '%s': %s", card.c_str(), std::strerror(err));
    }
    sync_dir(dir_of(card));

    std::optional<int64_t> ago;
    const auto now = clock_.monotonic();
    // The age is worked out before last_backup_ is replaced, or the log would report zero every
    // time.
    if (last_backup_) ago = std::chrono::duration_cast<std::chrono::seconds>(now - *last_backup_).count();
    g_message("Backed up %u new DB events to '%s'", writes_, card.c_str());
    g_message("Last backup was: %s", describe_interval(ago).c_str());
    last_backup_ = now;
    // The count is cleared only once the new copy is in place, so writes are not forgotten after a
    // failure.
    writes_ = 0;
    return {};
}

Status Database::close()
{
    stop_timers();
    if (!db_) return {};
    Status result;
    // The first backup of a run is made even with no counted writes, because the live file may
    // hold changes the counter never saw, such as those of an earlier run.
    if (!last_backup_ || writes_ > 0) {
        if (auto b = perform_backup(); !b)
            result = fail(Error::wrap(b.error(), "finalize database to SD card: %w"));
    } else {
        g_message("No new database events, not backing up");
    }
    // release() empties db_, so is_open() turns false and a further close() returns at once. This
    // happens even if the backup failed, and that error is still returned.
    if (sqlite3_close(db_.release()) != SQLITE_OK) g_warning("Failed to close the BWC DB");
    return result;
}

} // namespace sarvik
