#include "recdb/sarvik/database.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace std::chrono_literals;
using sarvik::Database;
namespace fs = std::filesystem;

class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/sarvik-db-XXXXXX";
        root_ = mkdtemp(tmpl);
        paths_.live = root_ + "/live/bwc.db";
        paths_.card = root_ + "/card/current/bwc_db/bwc.db";
        fs::create_directories(root_ + "/live");
        make();
    }
    void TearDown() override
    {
        db_.reset();
        fs::remove_all(root_);
    }
    void make()
    {
        db_ = std::make_unique<Database>(paths_, clock_, clock_);
        db_->set_main_recording_probe([this] { return recording_; });
    }
    // One recording-group write through the counted path (starts the grace timer).
    void group_write()
    {
        auto r = db_->update_sql("INSERT INTO recording_groups_v2 (uuid) VALUES (?)",
                                 {std::string_view("u" + std::to_string(++n_))});
        ASSERT_TRUE(r) << r.error().message();
    }
    static int64_t rows_in(const std::string& path, const char* table = "recording_groups_v2")
    {
        auto db = recdb::open_reader(path);
        if (!db) return -1;
        auto v = recdb::query_text(db->get(), std::string("SELECT count(*) FROM ") + table);
        return v && *v ? std::stoll(**v) : -1;
    }
    int64_t card_rows() const { return rows_in(paths_.card); }

    std::string root_;
    sarvik::DbPaths paths_;
    bwc::ManualClock clock_;
    bool recording_ = false;
    int n_ = 0;
    std::unique_ptr<Database> db_;
};

TEST_F(DatabaseTest, BackupDecisionTable)
{
    struct Case {
        const char* name;
        std::optional<std::chrono::seconds> last;  // none: no backup since start
        uint32_t writes;
        bool grace;  // the last write was a group write less than 10 s ago
        bool recording;
        bool want;
    };
    const Case cases[] = {
        {"nothing written", std::nullopt, 0, false, false, false},
        {"first write, never backed up", std::nullopt, 1, false, false, true},
        {"first write inside grace", std::nullopt, 1, true, false, false},
        {"first write while recording", std::nullopt, 1, false, true, false},
        {"small change, recent backup", 60s, 9, false, false, false},
        {"small change, 119 s", 119s, 1, false, false, false},
        {"small change, 120 s", 120s, 1, false, false, true},
        {"ten writes, recent backup", 60s, 10, false, false, true},
        {"ten writes inside grace", 60s, 10, true, false, false},
        {"ten writes while recording", 60s, 10, false, true, false},
        {"old backup while recording", 300s, 5, false, true, false},
        {"old backup inside grace", 300s, 5, true, false, false},
        {"old backup, no writes", 300s, 0, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db_.reset();
        fs::remove_all(root_ + "/card");
        fs::remove(paths_.live);
        make();
        ASSERT_TRUE(db_->open());
        if (c.last) {
            ASSERT_TRUE(db_->perform_backup());
            clock_.advance(std::chrono::duration_cast<bwc::Millis>(*c.last));
        }
        recording_ = c.recording;
        for (uint32_t i = 0; i < c.writes; ++i) {
            if (c.grace && i + 1 == c.writes)
                group_write();
            else
                db_->count_write();
        }
        EXPECT_EQ(db_->write_count(), c.writes);
        EXPECT_EQ(db_->grace_pending(), c.grace);
        EXPECT_EQ(db_->should_backup(), c.want);
        recording_ = false;
    }
}

TEST_F(DatabaseTest, GraceTimerAndTimedCheckDriveBackups)
{
    ASSERT_TRUE(db_->open());
    EXPECT_EQ(card_rows(), -1);

    // One group write: nothing for 10 s, then the first backup at the grace expiry.
    group_write();
    clock_.advance(9999ms);
    EXPECT_EQ(card_rows(), -1);
    clock_.advance(1ms);
    EXPECT_EQ(card_rows(), 1);
    EXPECT_EQ(db_->write_count(), 0u);

    // A second write 10 s later: the last backup is recent, so neither the grace expiry nor the
    // timed check at 60 s backs up; the check at 120 s does. A later write resets the grace timer.
    group_write();  // t = 10 s
    clock_.advance(5s);
    group_write();  // t = 15 s, grace now until 25 s
    clock_.advance(9s);
    EXPECT_TRUE(db_->grace_pending());
    clock_.advance(2s);
    EXPECT_FALSE(db_->grace_pending());
    EXPECT_EQ(card_rows(), 1);
    clock_.advance(34s);  // t = 60 s: timed check, last backup 50 s ago
    EXPECT_EQ(card_rows(), 1);
    clock_.advance(60s);  // t = 120 s: 110 s ago
    EXPECT_EQ(card_rows(), 1);
    clock_.advance(60s);  // t = 180 s: 170 s ago
    EXPECT_EQ(card_rows(), 3);

    // Ten audit-style writes (no grace timer) back up at the next timed check, recent or not.
    for (int i = 0; i < 10; ++i) db_->count_write();
    clock_.advance(60s);
    EXPECT_EQ(db_->write_count(), 0u);
}

TEST_F(DatabaseTest, NoBackupDuringMainRecordingExceptAtClose)
{
    ASSERT_TRUE(db_->open());
    recording_ = true;
    for (int i = 0; i < 25; ++i) group_write();
    clock_.advance(600s);
    EXPECT_EQ(card_rows(), -1);
    recording_ = false;
    clock_.advance(60s);
    EXPECT_EQ(card_rows(), 25);

    recording_ = true;
    group_write();
    ASSERT_TRUE(db_->close());
    EXPECT_EQ(card_rows(), 26);
    auto card = recdb::open_reader(paths_.card);
    ASSERT_TRUE(card);
    EXPECT_EQ(**recdb::query_text(card->get(), "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(**recdb::query_text(card->get(), "SELECT version FROM version"), "1.2");
    EXPECT_EQ(fs::status(paths_.card).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);
}

TEST_F(DatabaseTest, CloseBacksUpOnlyWhenSomethingIsNew)
{
    // Before any backup the close always writes one, even with nothing written.
    ASSERT_TRUE(db_->open());
    ASSERT_TRUE(db_->close());
    EXPECT_EQ(card_rows(), 0);

    // After a backup with a zero counter it leaves the card alone.
    make();
    ASSERT_TRUE(db_->open());
    ASSERT_TRUE(db_->perform_backup());
    fs::remove(paths_.card);
    ASSERT_TRUE(db_->close());
    EXPECT_FALSE(fs::exists(paths_.card));
    EXPECT_EQ(clock_.pending(), 0u);
}

TEST_F(DatabaseTest, StartCopiesCardUnlessLiveCopyOfThisBootIsThere)
{
    // A card copy and no live copy: the card copy is used.
    ASSERT_TRUE(db_->open());
    group_write();
    ASSERT_TRUE(db_->close());
    fs::remove(paths_.live);
    make();
    ASSERT_TRUE(db_->open());
    EXPECT_EQ(rows_in(paths_.live), 1);

    // A restart after writes that were never backed up (a crash): the live copy keeps them.
    group_write();
    db_.reset();
    EXPECT_EQ(card_rows(), 1);
    make();
    ASSERT_TRUE(db_->open());
    EXPECT_EQ(rows_in(paths_.live), 2);
    db_.reset();

    // A damaged live copy is replaced by the card copy.
    std::ofstream(paths_.live, std::ios::trunc) << "not a database, not at all, no pages here";
    make();
    ASSERT_TRUE(db_->open());
    EXPECT_EQ(rows_in(paths_.live), 1);
    db_.reset();

    // Neither copy: a new database.
    fs::remove(paths_.live);
    fs::remove(paths_.card);
    make();
    ASSERT_TRUE(db_->open());
    EXPECT_EQ(rows_in(paths_.live), 0);
}

TEST_F(DatabaseTest, PlantedFilesAreRefused)
{
    const std::string target = root_ + "/victim";
    std::ofstream(target) << "keep me";
    struct Case {
        const char* name;
        std::string link;  // a symbolic link planted here
    } cases[] = {{"live copy", paths_.live}, {"journal", paths_.live + "-journal"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_symlink(target, c.link);
        make();
        auto r = db_->open();
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find("symbolic link"), std::string::npos) << r.error().message();
        fs::remove(c.link);
    }
    if (geteuid() == 0) {
        std::ofstream(paths_.live) << "";
        ASSERT_EQ(chown(paths_.live.c_str(), 4242, 4242), 0);
        make();
        auto r = db_->open();
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find("another user"), std::string::npos);
        fs::remove(paths_.live);
    }
    // The backup's temporary file in the card folder is not followed either.
    make();
    ASSERT_TRUE(db_->open());
    fs::create_directories(fs::path(paths_.card).parent_path());
    fs::create_symlink(target, paths_.card + ".tmp");
    EXPECT_FALSE(db_->perform_backup());
    std::ifstream in(target);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
}

TEST_F(DatabaseTest, FailedBackupsKeepTheOldCopy)
{
    ASSERT_TRUE(db_->open());
    group_write();
    ASSERT_TRUE(db_->perform_backup());

    // A stale temporary file of an interrupted backup is overwritten by the next copy.
    std::ofstream(paths_.card + ".tmp") << "half a database from before the power went";
    group_write();
    ASSERT_TRUE(db_->perform_backup());
    EXPECT_EQ(card_rows(), 2);
    EXPECT_FALSE(fs::exists(paths_.card + ".tmp"));

    // A rename that fails leaves no temporary file and the thing at the card path as it was.
    const std::string saved = root_ + "/saved.db";
    fs::rename(paths_.card, saved);
    fs::create_directories(paths_.card + "/occupied");
    group_write();
    auto r = db_->perform_backup();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("Failed to rename temporary DB to '" + paths_.card + "': ", 0), 0u)
        << r.error().message();
    EXPECT_FALSE(fs::exists(paths_.card + ".tmp"));
    EXPECT_TRUE(fs::is_directory(paths_.card + "/occupied"));
    EXPECT_EQ(db_->write_count(), 1u);  // kept for the next attempt
    fs::remove_all(paths_.card);
    fs::rename(saved, paths_.card);

    // A read-only card folder: the backup fails and the old copy stays. This needs a private
    // mount namespace for a read-only bind mount (root ignores permission bits).
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace here";
    const std::string dir = fs::path(paths_.card).parent_path();
    ASSERT_EQ(mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    r = db_->perform_backup();
    EXPECT_FALSE(r);
    if (!r) {
        EXPECT_EQ(r.error().message().rfind("Failed to open BWC DB at '", 0), 0u) << r.error().message();
    }
    EXPECT_EQ(card_rows(), 2);
    EXPECT_EQ(db_->write_count(), 1u);
    umount(dir.c_str());
}

TEST_F(DatabaseTest, VersionCheckRefusesOtherVersions)
{
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(paths_.live.c_str(), &raw), SQLITE_OK);
        recdb::DbPtr db(raw);
        ASSERT_TRUE(recdb::prepare_schema(db.get()));
        ASSERT_TRUE(recdb::execute(db.get(), "UPDATE version SET version = '1.5'"));
    }
    ASSERT_TRUE(db_->open());
    auto r = db_->check_version();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Unsupported BWC DB version '1.5', current version is '1.2'");
    // The close still backs the opened database up.
    ASSERT_TRUE(db_->close());
    EXPECT_EQ(card_rows(), 0);
}

TEST(Interval, Texts)
{
    struct Case {
        std::optional<int64_t> secs;
        const char* want;
    } cases[] = {{std::nullopt, "Never"},
                 {-1, "<invalid>"},
                 {0, "0 hrs, 00 mins and 00 secs ago"},
                 {3600 + 60 + 1, "1 hr, 01 min and 01 sec ago"},
                 {2 * 3600 + 5 * 60 + 7, "2 hrs, 05 mins and 07 secs ago"}};
    for (const auto& c : cases) EXPECT_EQ(sarvik::describe_interval(c.secs), c.want);
}

} // namespace
