/*
 * Runs the schema code against real SQLite files and checks what is left in them. The database
 * tests share a fixture that gives each test a fresh temporary directory; a test prepares the
 * starting state with raw SQL, calls prepare_schema or execute, and reads the outcome back as a
 * single text, so that one comparison covers several rows. Upgrade messages are collected in a
 * global list, which shows whether a migration ran. The version tests need no file and walk tables
 * of inputs.
 */
#include "recdb/schema/recdb_schema.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using recdb::DbPtr;

// Global because SchemaLog takes a plain function pointer, which cannot carry a test object along.
// SetUp empties it, and the fixture loop empties it again before each case.
std::vector<std::string> g_log;
void capture(const char* text) { g_log.emplace_back(text); }

// Owns one temporary directory per test. Connections opened on path_ within a test see the same
// file, so a second open() reads what the first one committed.
class SchemaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/recdb-schema-XXXXXX";
        // mkdtemp overwrites the X characters in place, so the template must be a writable array
        // and not a pointer to a literal.
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/bwc.db";
        g_log.clear();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Creates the file when it is absent. The returned handle closes the connection when it goes
    // out of scope.
    DbPtr open()
    {
        sqlite3* raw = nullptr;
        EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                  nullptr),
                  SQLITE_OK);
        return DbPtr(raw);
    }
    // Goes through sqlite3_exec because the setup texts hold several statements separated by
    // semicolons. A failed ASSERT leaves only this helper; the calling test carries on.
    static void sql(sqlite3* db, const std::string& s)
    {
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(db, s.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
    }
    // Gives "<null>" both for a NULL value and for a query without rows. A query that fails gives
    // it too, but also marks the test as failed.
    static std::string text(sqlite3* db, const std::string& s)
    {
        auto r = recdb::query_text(db, s);
        EXPECT_TRUE(r.has_value()) << r.error().message();
        return r && *r ? **r : "<null>";
    }
    // Lists tables and indexes by name, each followed by a space, so a file holding just the
    // version table gives "version " with the trailing space. The sqlite_ filter hides the indexes
    // SQLite makes by itself for UNIQUE columns.
    static std::string tables(sqlite3* db)
    {
        std::string out;
        auto st = recdb::Statement::prepare(
            db, "SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE "
                "'sqlite_%' ORDER BY name");
        while (st && *st->step()) out += *st->column_text(0) + " ";
        return out;
    }

    std::string dir_, path_;
};

// In the order tables() sorts them. The old recording_groups table is absent, so a migration from
// 1.0 passes only if that table is gone afterwards.
constexpr const char* kAllTables =
    "audit audit_event_type bookmark recording_groups_v2 uuid_idx version ";

// The 1.0 layout: the group columns plus one bookmark's texts.
constexpr const char* kLayout10 =
    "CREATE TABLE recording_groups (id INTEGER PRIMARY KEY NOT NULL, uuid VARCHAR(64), "
    "recording_id_bwc VARCHAR(256), recording_id_scrubber VARCHAR(256), start_trigger, "
    "stop_trigger, starttime, stoptime, triggertime_on, triggertime_off, triggertime_on_local, "
    "triggertime_off_local, gps_start_ts, gps_start_longitude REAL, gps_start_latitude REAL, "
    "gps_start_eph REAL, gps_stop_ts, gps_stop_longitude REAL, gps_stop_latitude REAL, "
    "gps_stop_eph REAL, description, category_id, category_name, tag);"
    "INSERT INTO recording_groups (id, uuid, recording_id_bwc, starttime, gps_start_eph, description, "
    "category_id, category_name, tag) VALUES "
    "(3, 'u3', 'rec3', '2024-01-01T10:00:00Z', 4.5, 'd3', 'c3', 'n3', 't3'),"
    "(7, 'u7', 'rec7', '2024-01-01T11:00:00Z', NULL, NULL, NULL, NULL, NULL),"
    "(9, 'u9', 'rec9', NULL, NULL, NULL, NULL, NULL, 'only-tag');";

// Takes files in different starting states through prepare_schema. A file marked 1.5 keeps its
// version text yet still gains the tables, while "1.x" and ".5" are refused with different
// messages.
TEST_F(SchemaTest, FixturesOpenMigrateOrAreRefused)
{
    struct Case {
        const char* name;
        const char* setup;  // SQL run on the file before preparing
        bool ok;
        // Compared for refused files too, where it shows that the stored text was not touched.
        const char* version;  // version after preparing
        const char* tables;
        // Means the step from 1.0 to 1.1. The 1.1 case expects false although its version text
        // does change to 1.2.
        bool migrated;
        const char* error;
    };
    // The 1.0 layout without a version table counts as a new file: it gets version 1.2 and the new
    // tables, no migration runs, and the old recording_groups table stays beside them.
    const Case cases[] = {
        {"empty file", "", true, "1.2", kAllTables, false, ""},
        {"1.0 with version", "CREATE TABLE version (id INTEGER NOT NULL, version VARCHAR(32) NOT NULL, "
                             "UNIQUE(id)); INSERT INTO version VALUES (1, '1.0');",
         true, "1.2", kAllTables, true, ""},
        {"1.0 without version table", "", true, "1.2",
         "audit audit_event_type bookmark recording_groups recording_groups_v2 uuid_idx version ",
         false, ""},
        {"1.1", "CREATE TABLE version (id INTEGER NOT NULL, version VARCHAR(32) NOT NULL, "
                "UNIQUE(id)); INSERT INTO version VALUES (1, '1.1');",
         true, "1.2", kAllTables, false, ""},
        {"newer", "CREATE TABLE version (id INTEGER NOT NULL, version VARCHAR(32) NOT NULL, "
                  "UNIQUE(id)); INSERT INTO version VALUES (1, '1.5');",
         true, "1.5", kAllTables, false, ""},
        {"malformed", "CREATE TABLE version (id INTEGER NOT NULL, version VARCHAR(32) NOT NULL, "
                      "UNIQUE(id)); INSERT INTO version VALUES (1, '1.x');",
         false, "1.x", "version ", false, "Invalid format of version"},
        {"unreadable numbers", "CREATE TABLE version (id INTEGER NOT NULL, version VARCHAR(32) NOT NULL, "
                               "UNIQUE(id)); INSERT INTO version VALUES (1, '.5');",
         false, ".5", "version ", false, "Unable to parse version string (tokens = 0 .5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The connection of the previous round closed when db left scope, so each case begins with
        // no file at all.
        std::filesystem::remove(path_);
        g_log.clear();
        auto db = open();
        std::string setup = c.setup;
        // The case name selects the setup: names beginning with "1.0" get the old layout in front
        // of their own SQL. Renaming such a case changes what it tests.
        if (std::string(c.name).starts_with("1.0")) setup = kLayout10 + setup;
        sql(db.get(), setup);
        auto r = recdb::prepare_schema(db.get(), {&capture});
        ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
        if (!c.ok) {
            EXPECT_EQ(r.error().message(), c.error);
        }
        EXPECT_EQ(text(db.get(), "SELECT version FROM version WHERE id = 1"), c.version);
        // A refused file is left exactly as it was: the whole preparation is one transaction.
        EXPECT_EQ(tables(db.get()), c.tables);
        // Looking at the first message is enough, because the move to 1.1 is logged before the
        // move to 1.2.
        const bool migrated = !g_log.empty() && g_log.front() == "Migrating to v1.1 of database...";
        EXPECT_EQ(migrated, c.migrated);
        if (c.ok) {
            // Joining with || gives NULL as soon as one part is NULL, and group_concat skips
            // NULLs. The expected text therefore also proves that the descriptions are empty
            // strings and not NULL.
            EXPECT_EQ(text(db.get(), "SELECT group_concat(id || ':' || name || ':' || description, ',') "
                                     "FROM audit_event_type"),
                      "1:LDX_access_live:,2:LDX_access_recording:");
            // Foreign key enforcement belongs to the connection and is not stored in the file, so
            // it has to be read through the handle that was prepared.
            EXPECT_EQ(text(db.get(), "PRAGMA foreign_keys"), "1");
        }
    }
}

// The ids 3, 7 and 9 have gaps, so a copy that renumbered the rows would show. Row 7 has no
// description, category or tag and must end up without a bookmark.
TEST_F(SchemaTest, MigrationFrom10KeepsIdsAndMakesBookmarksOnlyWhereTextsWere)
{
    auto db = open();
    sql(db.get(), kLayout10);
    sql(db.get(), "CREATE TABLE version (id INTEGER NOT NULL, version VARCHAR(32) NOT NULL, UNIQUE(id));"
                  "INSERT INTO version VALUES (1, '1.0');");
    ASSERT_TRUE(recdb::prepare_schema(db.get(), {&capture}));
    // A 1.0 file passes through 1.1 on its way to 1.2, and each step logs one message before and
    // one after.
    EXPECT_EQ(g_log, (std::vector<std::string>{"Migrating to v1.1 of database...", "Successfully migrated to v1.1",
                                               "Updating to v1.2 of database...", "Successfully updated to v1.2"}));
    // ifnull keeps rows with a NULL position error in the list; without it, rows 7 and 9 would
    // drop out of the joined text.
    EXPECT_EQ(text(db.get(), "SELECT group_concat(id || '=' || recording_id_bwc || '/' || "
                             "ifnull(gps_start_eph, '-'), ',') FROM recording_groups_v2"),
              "3=rec3/4.5,7=rec7/-,9=rec9/-");
    // The row without a start time still carries its tag over (with an empty start time).
    EXPECT_EQ(text(db.get(), "SELECT group_concat(record_id || ':' || ifnull(description, '-') || ':' || "
                             "ifnull(category_id, '-') || ':' || ifnull(category_name, '-') || ':' || "
                             "tags || ':' || starttime, ',') FROM bookmark"),
              "3:d3:c3:n3:t3:2024-01-01T10:00:00Z,9:-:-:-:only-tag:");
}

// Leaves the log hook null, so preparation must also work with nobody listening. The group added
// after the first call must survive the next two.
TEST_F(SchemaTest, PreparingTwiceAddsNoRowsAndUpgradesOnlyVersionText)
{
    auto db = open();
    sql(db.get(), "CREATE TABLE version (id INTEGER NOT NULL, version VARCHAR(32) NOT NULL, UNIQUE(id));"
                  "INSERT INTO version VALUES (1, '1.1');");
    ASSERT_TRUE(recdb::prepare_schema(db.get()));
    sql(db.get(), "INSERT INTO recording_groups_v2 (uuid, recording_id_bwc) VALUES ('u', 'r')");
    ASSERT_TRUE(recdb::prepare_schema(db.get()));
    ASSERT_TRUE(recdb::prepare_schema(db.get()));
    EXPECT_EQ(text(db.get(), "SELECT count(*) FROM audit_event_type"), "2");
    // Checks two things in one text: "1:1.2" means a single version row, holding 1.2.
    EXPECT_EQ(text(db.get(), "SELECT count(*) || ':' || version FROM version"), "1:1.2");
    EXPECT_EQ(text(db.get(), "SELECT count(*) FROM recording_groups_v2"), "1");
}

// Group 1 with recording id 'rec' is the sole parent row, so record_id 2 and recording id 'nope'
// have nothing to refer to. A NULL reference is not checked and passes. Event type 3 fails because
// just types 1 and 2 exist.
TEST_F(SchemaTest, ForeignKeysRefuseOrphans)
{
    auto db = open();
    ASSERT_TRUE(recdb::prepare_schema(db.get()));
    sql(db.get(), "INSERT INTO recording_groups_v2 (id, uuid, recording_id_bwc) VALUES (1, 'u', 'rec')");
    struct Case {
        const char* sql;
        bool ok;
    } cases[] = {
        {"INSERT INTO bookmark (record_id, starttime) VALUES (1, 't')", true},
        {"INSERT INTO bookmark (record_id, starttime) VALUES (2, 't')", false},
        {"INSERT INTO audit (recording_id, event_time_start, user) VALUES ('rec', 't', 'u')", true},
        {"INSERT INTO audit (recording_id, event_time_start, user) VALUES (NULL, 't', 'u')", true},
        {"INSERT INTO audit (recording_id, event_time_start, user) VALUES ('nope', 't', 'u')", false},
        {"INSERT INTO audit (recording_id, event_time_start, user, event_type) VALUES (NULL, 't', 'u', 3)", false},
    };
    for (const auto& c : cases) {
        auto r = recdb::execute(db.get(), c.sql);
        EXPECT_EQ(r.has_value(), c.ok) << c.sql;
        if (!c.ok) {
            EXPECT_EQ(r.error().message(), "SQL error: FOREIGN KEY constraint failed");
        }
    }
    // Deleting a group takes its bookmarks along.
    sql(db.get(), "DELETE FROM audit; DELETE FROM recording_groups_v2");
    // The first case stored a bookmark for group 1 and no statement deletes from bookmark
    // directly, so zero here comes from the cascade.
    EXPECT_EQ(text(db.get(), "SELECT count(*) FROM bookmark"), "0");
}

// Parts compare as numbers: 1.10 is higher than 1.2 because 10 exceeds 2, and leading zeros do not
// count. "1." and ".5" get a message of their own, which gives how many numbers were read, then
// the text.
TEST(Version, ParseAndCompare)
{
    struct Case {
        const char* a;
        const char* b;
        int cmp;  // -1, 0, 1; 9 when `a` does not parse
        const char* error;
    } cases[] = {
        {"1.2", "1.2", 0, ""},
        {"1.1", "1.2", -1, ""},
        {"1.10", "1.2", 1, ""},
        {"2.0", "1.99", 1, ""},
        {"00001.00002", "1.2", 0, ""},
        {"", "1.2", 9, "Invalid format of version"},
        {"1", "1.2", 9, "Invalid format of version"},
        {"1.2.3", "1.2", 9, "Invalid format of version"},
        {"1.2a", "1.2", 9, "Invalid format of version"},
        {" 1.2", "1.2", 9, "Invalid format of version"},
        {"123456.1", "1.2", 9, "Invalid format of version"},
        {"1.", "1.2", 9, "Unable to parse version string (tokens = 1 1.)"},
        {".5", "1.2", 9, "Unable to parse version string (tokens = 0 .5)"},
    };
    for (const auto& c : cases) {
        auto r = recdb::compare_versions(c.a, c.b);
        if (c.cmp == 9) {
            ASSERT_FALSE(r) << c.a;
            EXPECT_EQ(r.error().message(), c.error) << c.a;
        } else {
            ASSERT_TRUE(r) << c.a;
            // compare_versions promises just the sign of its result, so the value is reduced to
            // -1, 0 or 1 first.
            EXPECT_EQ(*r < 0 ? -1 : *r > 0 ? 1 : 0, c.cmp) << c.a;
        }
    }
}

// Tries both edges: 1.1 and 1.2 on either side of the lower one, 1.98 and 1.99 on either side of
// the upper. 1.10 would land below 1.2 if the texts were compared as strings.
TEST(Version, AuditCompatibility)
{
    using recdb::AuditCompat;
    struct Case {
        const char* v;
        AuditCompat want;
    } cases[] = {{"1.0", AuditCompat::kNoAuditData}, {"1.1", AuditCompat::kNoAuditData},
                 {"1.2", AuditCompat::kSupported},   {"1.5", AuditCompat::kSupported},
                 {"1.10", AuditCompat::kSupported},  {"1.98", AuditCompat::kSupported},
                 {"1.99", AuditCompat::kIncompatible}, {"2.0", AuditCompat::kIncompatible}};
    for (const auto& c : cases) {
        auto r = recdb::audit_compat(c.v);
        ASSERT_TRUE(r) << c.v;
        EXPECT_EQ(*r, c.want) << c.v;
    }
    // Text that does not parse gives an error, not one of the three classes.
    EXPECT_FALSE(recdb::audit_compat("x"));
}

// The writing connection lives in an inner scope so that it is closed before the reader opens the
// file.
TEST_F(SchemaTest, ReaderOpensReadOnlyAndRefusesLinks)
{
    {
        auto db = open();
        ASSERT_TRUE(recdb::prepare_schema(db.get()));
    }
    auto r = recdb::open_reader(path_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*recdb::read_version(r->get()), "1.2");
    EXPECT_FALSE(recdb::execute(r->get(), "DELETE FROM version"));

    std::filesystem::create_symlink(path_, dir_ + "/link.db");
    // The link leads to the valid file opened above, so it is the link itself that causes the
    // refusal.
    EXPECT_FALSE(recdb::open_reader(dir_ + "/link.db"));
    EXPECT_FALSE(recdb::open_reader(dir_ + "/missing.db"));
}

} // namespace
