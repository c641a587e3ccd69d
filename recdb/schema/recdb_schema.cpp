/*
 * Creates and upgrades the recording database, and supplies the version arithmetic and the thin
 * SQLite statement layer that this work rests on. prepare_schema runs everything in one
 * transaction: tables, fixed rows and the version row are created if absent, then upgrade reads
 * the stored version and moves old data over where needed. Statements go through
 * Statement::prepare, which binds the values, and are stepped by execute or query_text. Errors
 * travel back as results, and a failure inside the transaction rolls all of it back.
 */
#include "recdb/schema/recdb_schema.h"

#include <cstdio>

namespace recdb {

using bwc::Error;
using bwc::fail;
using bwc::failf;
using bwc::Result;
using bwc::Status;

// ---------------------------------------------------------------------------------------------
// Versions

Result<Version> parse_version(std::string_view text)
{
    if (text.empty()) return fail("Invalid format of version");
    int dots = 0;
    // Counts the digits since the last dot. The cap of five keeps each part at 99999 or less,
    // which fits an int when sscanf converts it.
    size_t run = 0;
    for (char c : text) {
        if (c == '.') {
            if (++dots > 1) return fail("Invalid format of version");
            run = 0;
        } else if (c >= '0' && c <= '9') {
            if (++run > 5) return fail("Invalid format of version");
        } else {
            return fail("Invalid format of version");
        }
    }
    if (dots != 1) return fail("Invalid format of version");
    // The view need not end in a zero byte, but sscanf needs one, hence the copy.
    const std::string s(text);
    Version v;
    // The scan above lets a missing number through, and the token count catches it: "1." yields
    // one token and ".5" yields none.
    int tokens = std::sscanf(s.c_str(), "%d.%d", &v.major, &v.minor);
    if (tokens != 2) return failf("Unable to parse version string (tokens = %d %s)", tokens, s.c_str());
    return v;
}

Result<int> compare_versions(std::string_view a, std::string_view b)
{
    auto va = parse_version(a);
    if (!va) return fail(va.error());
    auto vb = parse_version(b);
    if (!vb) return fail(vb.error());
    // Parts compare as numbers, not as text, so "1.10" ranks above "1.9" because 10 is greater
    // than 9.
    if (va->major != vb->major) return va->major < vb->major ? -1 : 1;
    if (va->minor != vb->minor) return va->minor < vb->minor ? -1 : 1;
    return 0;
}

// Supported versions run from 1.2 up to but not including 1.99. So "1.1" gives kNoAuditData, "1.2"
// and "1.98" give kSupported, and "1.99" and "2.0" give kIncompatible. Text that does not parse is
// an error, not one of the three answers.
Result<AuditCompat> audit_compat(std::string_view version)
{
    auto low = compare_versions(version, "1.2");
    if (!low) return fail(low.error());
    if (*low < 0) return AuditCompat::kNoAuditData;
    auto high = compare_versions(version, "1.99");
    if (!high) return fail(high.error());
    return *high < 0 ? AuditCompat::kSupported : AuditCompat::kIncompatible;
}

// ---------------------------------------------------------------------------------------------
// Statements

Error sql_error(sqlite3* db) { return Error(bwc::strprintf("SQL error: %s", sqlite3_errmsg(db))); }

namespace {
Status bind_all(sqlite3* db, sqlite3_stmt* st, const SqlValue* v, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        // SQLite numbers parameters from 1. A value beyond the last placeholder fails with a range
        // error, while a placeholder left without a value reads as NULL.
        const int idx = static_cast<int>(i) + 1;
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::nullptr_t>(v[i]))
            rc = sqlite3_bind_null(st, idx);
        else if (auto* x = std::get_if<int64_t>(&v[i]))
            rc = sqlite3_bind_int64(st, idx, *x);
        else if (auto* d = std::get_if<double>(&v[i]))
            rc = sqlite3_bind_double(st, idx, *d);
        else {
            auto s = std::get<std::string_view>(v[i]);
            // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's view may end before the
            // statement is stepped. A view whose data pointer is null binds NULL rather than an
            // empty string.
            rc = sqlite3_bind_text64(st, idx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        if (rc != SQLITE_OK) return fail(sql_error(db));
    }
    return {};
}

} // namespace

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql,
                                     std::initializer_list<SqlValue> values)
{
    return prepare(db, sql, std::vector<SqlValue>(values));
}

// Compiles only the first statement in sql, since the tail pointer is not requested. The length is
// passed along, so sql needs no terminating zero.
Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql,
                                     const std::vector<SqlValue>& values)
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return fail(sql_error(db));
    }
    // The statement is handed to st before binding, so the early return on a bind error needs no
    // finalize of its own.
    Statement st;
    st.stmt_.reset(raw);
    st.db_ = db;
    if (auto b = bind_all(db, raw, values.data(), values.size()); !b) return fail(b.error());
    return st;
}

// True means a row is ready to read and false means the statement has finished. Any other code, a
// busy database included, becomes an error.
Result<bool> Statement::step()
{
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sql_error(db_));
}

std::optional<std::string> Statement::column_text(int i) const
{
    // Keeps SQL NULL (nullopt) apart from an empty string.
    if (sqlite3_column_type(stmt_.get(), i) == SQLITE_NULL) return std::nullopt;
    // The text must be fetched before its size, because the fetch may convert the value to UTF-8
    // and the size has to describe the converted bytes. Using that size also keeps embedded zero
    // bytes.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), i));
    return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), i)));
}

Result<int> execute(sqlite3* db, std::string_view sql, const std::vector<SqlValue>& values)
{
    auto st = Statement::prepare(db, sql, values);
    if (!st) return fail(st.error());
    // Steps to the end and discards rows, so statements that return some can be run here too.
    for (;;) {
        auto r = st->step();
        if (!r) return fail(r.error());
        if (!*r) break;
    }
    // This is the count from the latest INSERT, UPDATE or DELETE on the connection. Other
    // statements, such as CREATE TABLE, leave the earlier number standing, so it means nothing
    // after them.
    return sqlite3_changes(db);
}

Result<int> execute(sqlite3* db, std::string_view sql, std::initializer_list<SqlValue> values)
{
    return execute(db, sql, std::vector<SqlValue>(values));
}

// Reads the first column of the first row. No row and a NULL column both come back as nullopt, so
// callers cannot tell them apart.
Result<std::optional<std::string>> query_text(sqlite3* db, std::string_view sql,
                                              std::initializer_list<SqlValue> values)
{
    auto st = Statement::prepare(db, sql, values);
    if (!st) return fail(st.error());
    auto r = st->step();
    if (!r) return fail(r.error());
    if (!*r) return std::optional<std::string>();
    return st->column_text(0);
}

// ---------------------------------------------------------------------------------------------
// Schema

namespace {

// The 20 columns of a recording group, shared by the 1.0 table and recording_groups_v2.
constexpr const char* kGroupColumns =
    "id, uuid, recording_id_bwc, recording_id_scrubber, start_trigger, stop_trigger, starttime, "
    "stoptime, triggertime_on, triggertime_off, triggertime_on_local, triggertime_off_local, "
    "gps_start_ts, gps_start_longitude, gps_start_latitude, gps_start_eph, gps_stop_ts, "
    "gps_stop_longitude, gps_stop_latitude, gps_stop_eph";

// recording_id_bwc has to stay UNIQUE because the audit table's foreign key refers to it, and
// SQLite requires a referenced column to be unique. Several rows may still hold NULL there.
constexpr const char* kCreateGroups =
    "CREATE TABLE IF NOT EXISTS recording_groups_v2 ("
    "id INTEGER PRIMARY KEY NOT NULL, "
    "uuid VARCHAR(64) NULL, "
    "recording_id_bwc VARCHAR(256) NULL UNIQUE, "
    "recording_id_scrubber VARCHAR(256) NULL, "
    "start_trigger VARCHAR(256) NULL, "
    "stop_trigger VARCHAR(256) NULL, "
    "starttime TIMESTAMP NULL, "
    "stoptime TIMESTAMP NULL, "
    "triggertime_on TIMESTAMP NULL, "
    "triggertime_off TIMESTAMP NULL, "
    "triggertime_on_local TIMESTAMP NULL, "
    "triggertime_off_local TIMESTAMP NULL, "
    "gps_start_ts TIMESTAMP NULL, "
    "gps_start_longitude REAL NULL, "
    "gps_start_latitude REAL NULL, "
    "gps_start_eph REAL NULL, "
    "gps_stop_ts TIMESTAMP NULL, "
    "gps_stop_longitude REAL NULL, "
    "gps_stop_latitude REAL NULL, "
    "gps_stop_eph REAL NULL)";

// Deleting a group deletes its bookmarks, but only on a connection that has foreign keys switched
// on.
constexpr const char* kCreateBookmarks =
    "CREATE TABLE IF NOT EXISTS bookmark ("
    "id INTEGER PRIMARY KEY NOT NULL, "
    "record_id INTEGER NOT NULL, "
    "description VARCHAR(30000) NULL, "
    "category_id VARCHAR(64) NULL, "
    "category_name VARCHAR(256) NULL, "
    "tags VARCHAR(1000) NULL, "
    "starttime TIMESTAMP NOT NULL, "
    "end_time TIMESTAMP NULL, "
    "FOREIGN KEY(record_id) REFERENCES recording_groups_v2(id) ON DELETE CASCADE)";

constexpr const char* kCreateEventTypes =
    "CREATE TABLE IF NOT EXISTS audit_event_type ("
    "id INTEGER PRIMARY KEY NOT NULL, "
    "name VARCHAR(256) NOT NULL, "
    "description VARCHAR NULL)";
// The ids are fixed by the caller, and OR IGNORE leaves rows from an earlier run as they are.
constexpr const char* kInsertEventTypes =
    "INSERT OR IGNORE INTO audit_event_type (id, name, description) VALUES (?, ?, ?), (?, ?, ?)";

// event_type defaults to 1, so that row must exist in audit_event_type before an audit row relies
// on it. The recording_id key has no delete action: with foreign keys on, a group that audit rows
// still refer to cannot be deleted. A NULL recording_id is not checked.
constexpr const char* kCreateAudit =
    "CREATE TABLE IF NOT EXISTS audit ("
    "id INTEGER PRIMARY KEY NOT NULL, "
    "recording_id VARCHAR(256), "
    "event_time_start TIMESTAMP NOT NULL, "
    "event_time_end TIMESTAMP NULL, "
    "range_start INTEGER, "
    "range_end INTEGER, "
    "user VARCHAR NOT NULL, "
    "event_type INTEGER NOT NULL DEFAULT(1), "
    "FOREIGN KEY(recording_id) REFERENCES recording_groups_v2(recording_id_bwc), "
    "FOREIGN KEY(event_type) REFERENCES audit_event_type(id) ON DELETE CASCADE)";

// Also applies to rows copied from the 1.0 table, so a repeated uuid there stops the upgrade. NULL
// may repeat.
constexpr const char* kCreateIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS uuid_idx ON recording_groups_v2(uuid)";

// UNIQUE(id) is what lets the insert below skip an existing row.
constexpr const char* kCreateVersion =
    "CREATE TABLE IF NOT EXISTS version (id INTEGER NOT NULL, version VARCHAR(32) NOT NULL, "
    "UNIQUE(id))";
// A new database gets the version passed in, while an existing one keeps its stored version, which
// upgrade needs to see in order to choose the path.
constexpr const char* kInsertVersion = "INSERT OR IGNORE INTO version (id, version) VALUES (1, ?)";
constexpr const char* kSetVersion = "UPDATE version SET version = ? WHERE id = 1";

// Runs one statement and names the failing stage in the error.
Status step(sqlite3* db, const char* words, std::string_view sql,
            std::initializer_list<SqlValue> values = {})
{
    auto r = execute(db, sql, values);
    if (!r) return fail(Error::wrap(std::move(r.error()), std::string(words) + "%w"));
    return {};
}

void info(const SchemaLog& log, const char* text)
{
    if (log.info) log.info(text);
}

// 1.0 kept groups and their single bookmark in one table `recording_groups`.
Status migrate_1_0(sqlite3* db, const SchemaLog& log)
{
    info(log, "Migrating to v1.1 of database...");
    auto found = query_text(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?",
                            {std::string_view("recording_groups")});
    if (!found) return fail(found.error());
    if (*found) {
        // The same list serves both sides of the copy, so columns pair up by name whatever their
        // order in the old table. It includes id, which lets the bookmarks below use the old id as
        // record_id.
        const std::string cols = kGroupColumns;
        auto r = execute(db, "INSERT INTO recording_groups_v2 (" + cols + ") SELECT " + cols +
                                 " FROM recording_groups");
        if (!r) return fail(r.error());
        // A bookmark needs a start time; an old row without one gets the empty text rather than
        // failing the whole upgrade.
        r = execute(db,
                    "INSERT INTO bookmark (record_id, description, category_id, category_name, "
                    "tags, starttime) SELECT id, description, category_id, category_name, tag, "
                    "COALESCE(starttime, '') FROM recording_groups WHERE description IS NOT NULL "
                    "OR category_id IS NOT NULL OR category_name IS NOT NULL OR tag IS NOT NULL");
        if (!r) return fail(r.error());
        // Dropped only after both copies have succeeded. The next run then finds no old table and
        // cannot copy the rows twice.
        r = execute(db, "DROP TABLE recording_groups");
        if (!r) return fail(r.error());
    }
    auto r = execute(db, kSetVersion, {std::string_view("1.1")});
    if (!r) return fail(r.error());
    info(log, "Successfully migrated to v1.1");
    return {};
}

// Picks the path from the stored version. "1.0" copies the old table, becomes "1.1" and then takes
// kSchemaVersion. "1.1" only takes the new number, because create_and_upgrade has already added
// the absent tables. Anything above 1.1 is left alone.
Status upgrade(sqlite3* db, const SchemaLog& log)
{
    auto current = read_version(db);
    if (!current) return fail(current.error());
    auto cmp = compare_versions(*current, "1.1");
    if (!cmp) return fail(cmp.error());
    if (*cmp > 0) return {};
    if (*cmp < 0) {
        if (auto m = migrate_1_0(db, log); !m) return m;
    }
    info(log, bwc::strprintf("Updating to v%s of database...", kSchemaVersion).c_str());
    auto r = execute(db, kSetVersion, {std::string_view(kSchemaVersion)});
    if (!r) return fail(r.error());
    info(log, bwc::strprintf("Successfully updated to v%s", kSchemaVersion).c_str());
    return {};
}

// Order matters: the index needs the groups table, the event rows need their table, and upgrade
// needs the version row as well as the new tables it copies into. Each statement tolerates what
// already exists, so this can run at every start.
Status create_and_upgrade(sqlite3* db, const SchemaLog& log)
{
    if (auto s = step(db, "create recordings table: ", kCreateGroups); !s) return s;
    if (auto s = step(db, "create bookmarks table: ", kCreateBookmarks); !s) return s;
    if (auto s = step(db, "create audit event type table: ", kCreateEventTypes); !s) return s;
    if (auto s = step(db, "create audit event type table: ", kInsertEventTypes,
                      {int64_t(1), std::string_view("LDX_access_live"), std::string_view(""),
                       int64_t(2), std::string_view("LDX_access_recording"), std::string_view("")});
        !s)
        return s;
    if (auto s = step(db, "create audit table: ", kCreateAudit); !s) return s;
    if (auto s = step(db, "create UUID index: ", kCreateIndex); !s) return s;
    if (auto s = step(db, "create version table: ", kCreateVersion); !s) return s;
    if (auto s = step(db, "create version table: ", kInsertVersion, {std::string_view(kSchemaVersion)}); !s)
        return s;
    return upgrade(db, log);
}

} // namespace

Status prepare_schema(sqlite3* db, const SchemaLog& log)
{
    // A connection setting; it has no effect inside a transaction, so it comes first.
    if (auto s = step(db, "enforce foreign keys: ", "PRAGMA foreign_keys = ON"); !s) return s;
    // IMMEDIATE takes the write lock before the version is read. A second process doing the same
    // waits or fails here, and cannot act on a version that the first is about to change.
    if (auto s = step(db, "begin schema transaction: ", "BEGIN IMMEDIATE"); !s) return s;
    auto done = create_and_upgrade(db, log);
    if (!done) {
        // The rollback's own result is ignored so that the caller gets the error that caused it.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return done;
    }
    if (auto s = step(db, "commit schema transaction: ", "COMMIT"); !s) {
        // A COMMIT that fails because the database is busy leaves the transaction open, so it has
        // to be ended here.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return s;
    }
    return {};
}

Result<std::string> read_version(sqlite3* db)
{
    auto v = query_text(db, "SELECT version FROM version WHERE id = 1");
    if (!v) return fail(v.error());
    // A missing row is an error rather than an empty version, so callers always get stored text on
    // success.
    if (!*v) return fail("SQL error: no version row in the database");
    return **v;
}

Result<DbPtr> open_reader(const std::string& path)
{
    sqlite3* raw = nullptr;
    // Read-only mode does not create a missing file, and NOFOLLOW refuses a path that is a
    // symbolic link.
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
    // SQLite usually returns a handle even when opening fails, and it must still be closed, so it
    // gets its owner before rc is checked. The handle is null only when memory ran out, and then
    // the message comes from the code alone.
    DbPtr db(raw);
    if (rc != SQLITE_OK)
        return failf("cannot open '%s': %s", path.c_str(), raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return db;
}

} // namespace recdb
