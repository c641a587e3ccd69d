// The audit server on a real mailbox and a small database: which resources are accepted and what
// row each leaves, the one-minute de-duplication, the switched-off feature, the watchdog, and a
// client that died holding the mailbox lock.
#include "recdb/sarvik/audit_server.h"
#include "recdb/sarvik/dbutil.h"
#include "recdb/sarvik/tests/audit_groups.h"
#include "recdb/sparrin/tests/self_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;
using sarvik::AuditServer;
namespace fs = std::filesystem;

// One row of the audit table as rows() reads it. Only recording_id may be NULL; rows()
// dereferences the other text columns unchecked. A range bound of -1 stands for no bound.
struct Row {
    std::optional<std::string> recording_id;
    std::string event_time_start;
    std::string event_time_end;
    int64_t range_start, range_end;
    std::string user;
    int64_t type;
};

class AuditTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into its argument, so the template must be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/sarvik-audit-XXXXXX";
        root_ = mkdtemp(tmpl);
        fs::create_directories(root_ + "/live");
        // One manual clock serves for both clock arguments here and again in start(), so a single
        // advance() moves timers and wall time together.
        db_ = std::make_unique<sarvik::Database>(
            sarvik::DbPaths{root_ + "/live/bwc.db", root_ + "/card/bwc_db/bwc.db"}, clock_, clock_);
        ASSERT_TRUE(db_->open());
        ASSERT_TRUE(recdb::execute(db_->handle(), sarvik::test::kAuditGroupsSql));
        // The process id keeps test processes that run at the same time off each other's mailbox.
        segment_ = "/tmp/sarvik_audit_test_" + std::to_string(getpid()) + ".shmem";
    }
    void TearDown() override
    {
        // The server was given *db_ in start(), so it has to go before the database does.
        server_.reset();
        db_.reset();
        fs::remove_all(root_);
    }
    void start(bool enabled = true)
    {
        // The feature is only ever added here. A test that wants it off after an earlier start
        // must clear features_ itself.
        if (enabled) features_.insert(sarvik::kAuditTrailFeature);
        // The new server is constructed before the assignment destroys the old one, and both use
        // the same segment name. A test that starts twice therefore stops the first server
        // beforehand.
        server_ = std::make_unique<AuditServer>(segment_);
        auto r = server_->init({*db_, features_, clock_, clock_});
        ASSERT_TRUE(r) << r.error().message();
    }
    // Whole seconds of the manual clock, the same one the server gets, so an entry stamped with
    // now() has age 0 until the clock is advanced.
    uint64_t now() const
    {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(clock_.wall().time_since_epoch()).count());
    }
    std::vector<Row> rows() const
    {
        std::vector<Row> out;
        // Ordering by id makes the last element the newest row, which ResourceTable relies on when
        // it calls back().
        auto st = recdb::Statement::prepare(db_->handle(),
                                            "SELECT recording_id, event_time_start, event_time_end, range_start, "
                                            "range_end, user, event_type FROM audit ORDER BY id");
        // A failed prepare or step ends the loop just as the last row does, so a read error shows
        // up as too few rows.
        while (st && st->step().value_or(false))
            out.push_back({st->column_text(0), *st->column_text(1), *st->column_text(2), st->column_int64(3),
                           st->column_int64(4), *st->column_text(5), st->column_int64(6)});
        return out;
    }
    sparrin_segment* seg() const { return sparrin_shmem_get_segment(server_->segment_handle()); }
    // Posts an entry the way a client does, without waiting for the verdict.
    void post(const char* user, const char* resource, uint64_t start)
    {
        // The fields and the state are written under the lock, with the state last. The entry is
        // then picked up at the server's next poll, which needs the clock to be advanced.
        sparrin_segment* s = seg();
        ASSERT_EQ(sem_wait(&s->lock), 0);
        std::snprintf(s->user, sizeof s->user, "%s", user);
        std::snprintf(s->resource, sizeof s->resource, "%s", resource);
        s->start = start;
        s->state = SPARRIN_STATE_POSTED;
        sem_post(&s->lock);
    }

    std::string root_;
    std::string segment_;
    bwc::ManualClock clock_;
    sarvik::FeatureSet features_;
    std::unique_ptr<sarvik::Database> db_;
    std::unique_ptr<AuditServer> server_;
};

// Calls handle_entry directly, without the mailbox, so that the error text of each refusal can be
// checked.
TEST_F(AuditTest, ResourceTable)
{
    start();
    const int64_t main_start = sarvik::epoch_from_iso8601("2023-11-14T22:00:00Z");
    const int64_t main_stop = sarvik::epoch_from_iso8601("2023-11-14T22:10:00Z");
    // The offset has to be applied: 22:20:00+01 is 21:20:00 UTC.
    const int64_t open_start = sarvik::epoch_from_iso8601("2023-11-14T22:20:00+01");
    const std::string x = "/cgi-bin/exportrecording.cgi";
    struct Case {
        std::string resource;
        int age;
        std::string error;  // empty: accepted
        std::optional<Row> row;
    };
    // An age of 5 s passes while 6 s and -2 s are refused. The scrubbing twin is accepted but
    // leaves no row. With two recordingid tokens the last one wins, hence the row for rec-open.
    // Rows of type 1 carry no recording and no range.
    const Case cases[] = {
        {"/cgi-bin/media.cgi", 0, "", Row{std::nullopt, "", "", -1, -1, "", 1}},
        {"/live/media.cgi?recordingid=rec-main&x", 5, "", Row{std::nullopt, "", "", -1, -1, "", 1}},
        {"media.cgi", 0, "missing CGI component", {}},
        {"/cgi-bin/other.cgi?recordingid=rec-main", 0, "unsupported audit event CGI type 'other.cgi'", {}},
        {"/cgi-bin/media.cgi/", 0, "unsupported audit event CGI type ''", {}},
        {"/cgi-bin/media.cgi", 6, "audit timestamp is invalid (6 seconds)", {}},
        {"/cgi-bin/media.cgi", -2, "audit timestamp is invalid (-2 seconds)", {}},
        {x, 0, "malformed resource URI", {}},
        {x + "?recordingid", 0, "invalid token 'recordingid' in URI", {}},
        {x + "?recordingid=rec-main&a=b=c", 0, "invalid token 'a=b=c' in URI", {}},
        {x + "?id=rec-main", 0, "failed to validate, missing recording ID", {}},
        {x + "?recordingid=nope", 0,
         "failed to validate, could not match 'nope' to recording: Could not find record with id: nope", {}},
        {x + "?recordingid=rec-nostart", 0, "Failed to parse field 'starttime' to a date", {}},
        {x + "?recordingid=rec-badstop", 0, "Failed to parse field 'stoptime' to a date: garbage", {}},
        {x + "?recordingid=rec-scrub", 0, "", {}},
        {x + "?recordingid=rec-main", 0, "", Row{"rec-main", "", "", main_start, main_stop, "", 2}},
        {x + "?recordingid=other&recordingid=rec-open", 0, "", Row{"rec-open", "", "", open_start, -1, "", 2}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resource + " age " + std::to_string(c.age));
        const std::string user = "user" + std::to_string(++n);  // a new user: no de-duplication here
        const size_t rows_before = rows().size();
        const uint32_t writes_before = db_->write_count();
        // A negative age wraps in the cast, and the unsigned subtraction wraps back: for -2 the
        // start becomes now() + 2, a time in the future.
        const uint64_t start = now() - static_cast<uint64_t>(c.age);
        auto r = server_->handle_entry(user.c_str(), c.resource.c_str(), start);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
        }
        auto after = rows();
        ASSERT_EQ(after.size(), rows_before + (c.row ? 1 : 0));
        // The write counter must move exactly with the rows, so refused entries and the scrubbing
        // twin do not count as writes.
        EXPECT_EQ(db_->write_count(), writes_before + (c.row ? 1 : 0));
        if (!c.row) continue;
        const Row& got = after.back();
        EXPECT_EQ(got.recording_id, c.row->recording_id);
        // The stored text is the start time the entry claims, as local time. Building the expected
        // text with the same function keeps the check independent of the machine's time zone.
        EXPECT_EQ(got.event_time_start, *sarvik::create_ts_str(static_cast<int64_t>(start), true));
        EXPECT_EQ(got.event_time_end, "");
        EXPECT_EQ(got.range_start, c.row->range_start);
        EXPECT_EQ(got.range_end, c.row->range_end);
        EXPECT_EQ(got.user, user);
        EXPECT_EQ(got.type, c.row->type);
    }
    EXPECT_FALSE(server_->handle_entry("", "/cgi-bin/media.cgi", now()));
}

// Seven accesses leave five rows. The fifth comes 59 s after the first row for the same access and
// is still stored, because de-duplication compares with the last stored entry and the live access
// has replaced it.
TEST_F(AuditTest, SameAccessWithinAMinuteIsStoredOnce)
{
    start();
    const std::string rec = "/cgi-bin/exportrecording.cgi?recordingid=rec-main";
    const std::string live = "/cgi-bin/media.cgi";
    struct Step {
        std::chrono::seconds advance;  // before this access
        const char* user;
        std::string resource;
        bool new_row;
    };
    const Step steps[] = {
        {0s, "anna", rec, true},
        {59s, "anna", rec, false},  // 59 s after the stored one
        {0s, "bert", rec, true},    // another user at once
        {0s, "anna", live, true},   // another type
        {0s, "anna", rec, true},    // the stored entry is now the live one
        {59s, "anna", rec, false},
        {1s, "anna", rec, true},    // 60 s after the stored one
    };
    size_t want = 0;
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        // The clock moves before now() is read, so each entry is fresh and only de-duplication
        // decides about the row.
        clock_.advance(s.advance);
        // A repeated access still reports success; only the row is left out.
        ASSERT_TRUE(server_->handle_entry(s.user, s.resource.c_str(), now()));
        want += s.new_row ? 1 : 0;
        EXPECT_EQ(rows().size(), want);
    }
}

TEST_F(AuditTest, RefusedEntryLeavesNoTraceForDeDuplication)
{
    start();
    // A refused access does not count as stored: the next good one of the same user is a row.
    ASSERT_TRUE(server_->handle_entry("anna", "/cgi-bin/media.cgi", now()));
    // The user and the resource type are fine here; the unknown recording id alone causes the
    // refusal.
    EXPECT_FALSE(server_->handle_entry("anna", "/cgi-bin/exportrecording.cgi?recordingid=nope", now()));
    ASSERT_TRUE(server_->handle_entry("anna", "/cgi-bin/exportrecording.cgi?recordingid=rec-main", now()));
    EXPECT_EQ(rows().size(), 2u);
}

TEST_F(AuditTest, VerdictsThroughTheMailboxAndTheSwitchedOffFeature)
{
    struct Case {
        bool enabled;
        const char* user;
        const char* resource;
        uint32_t result;
        size_t rows;
    };
    // With the feature off each posted entry is answered as recorded and leaves no row, even one
    // with an empty user and an unknown CGI.
    const Case cases[] = {
        {true, "anna", "/cgi-bin/media.cgi", SPARRIN_RESULT_RECORDED, 1},
        {true, "", "/cgi-bin/media.cgi", SPARRIN_RESULT_FAILED, 0},
        {true, "anna", "/cgi-bin/nothing.cgi", SPARRIN_RESULT_FAILED, 0},
        {false, "", "/cgi-bin/nothing.cgi", SPARRIN_RESULT_RECORDED, 0},
        {false, "anna", "/cgi-bin/media.cgi", SPARRIN_RESULT_RECORDED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.enabled ? "on " : "off ") + c.user + " " + c.resource);
        // start() never removes the feature, so without this the two switched-off cases would
        // still run with it on.
        features_.clear();
        ASSERT_TRUE(recdb::execute(db_->handle(), "DELETE FROM audit"));
        start(c.enabled);
        EXPECT_EQ(server_->enabled(), c.enabled);
        post(c.user, c.resource, now());
        // 10 ms is enough for one poll, which handles the posted entry and writes the verdict.
        clock_.advance(10ms);
        EXPECT_EQ(seg()->state, static_cast<uint32_t>(SPARRIN_STATE_PROCESSED));
        EXPECT_EQ(seg()->result, c.result);
        EXPECT_EQ(rows().size(), c.rows);
        // The next round opens a new server on the same segment name, so this one has to let go
        // first.
        server_->stop();
    }
}

TEST_F(AuditTest, WatchdogFreesAnUncollectedVerdict)
{
    start();
    // The refused second init must leave the running server as it was, since the rest of the test
    // goes on using it.
    EXPECT_FALSE(server_->init({*db_, features_, clock_, clock_})) << "a second init";
    post("anna", "/cgi-bin/media.cgi", now());
    clock_.advance(10ms);
    ASSERT_EQ(seg()->state, static_cast<uint32_t>(SPARRIN_STATE_PROCESSED));
    // This brings the clock to 9.91 s after the post, and the next advance to 10.11 s, so the two
    // checks lie on either side of the 10 s limit.
    clock_.advance(9900ms);
    EXPECT_EQ(seg()->state, static_cast<uint32_t>(SPARRIN_STATE_PROCESSED)) << "not before 10 s";
    clock_.advance(200ms);
    EXPECT_EQ(seg()->state, static_cast<uint32_t>(SPARRIN_STATE_FREE));
    EXPECT_EQ(seg()->result, 0u);
    // A value of 1 means that exactly one client can take the lock: the watchdog has neither kept
    // it nor given it back once too often.
    int value = 0;
    sem_getvalue(&seg()->lock, &value);
    EXPECT_EQ(value, 1);
}

TEST_F(AuditTest, LockGivenBackTwiceIsMendedAtThePoll)
{
    start();
    // Two posts without a wait raise the semaphore by two, which would let several clients into
    // the mailbox at once.
    sem_post(&seg()->lock);
    sem_post(&seg()->lock);
    clock_.advance(10ms);
    int value = 0;
    sem_getvalue(&seg()->lock, &value);
    EXPECT_EQ(value, 1);
}

TEST_F(AuditTest, StopMarksTheMailboxClosing)
{
    start();
    // The path under /proc/self/fd opens the server's own segment a second time. That mapping
    // lasts until its own release, so the state can be read after stop() whatever becomes of the
    // server's mapping.
    std::string path = "/proc/self/fd/" + std::to_string(server_->segment_handle()->fd);
    sparrin_shmem_ctrl* other = sparrin_shmem_init(path.c_str(), 0, 0);
    ASSERT_NE(other, nullptr);
    server_->stop();
    server_->stop();  // twice is harmless
    EXPECT_EQ(sparrin_shmem_get_segment(other)->state, static_cast<uint32_t>(SPARRIN_STATE_CLOSING));
    sparrin_shmem_release(other);
}

TEST_F(AuditTest, ClientKilledHoldingTheLockDoesNotBlockTheMailbox)
{
    start();
    const std::string exe = sparrin_test::self_exe();
    const std::string comm = sparrin_test::self_comm();
    const std::string name = fs::path(segment_).filename().string();

    // A client that takes the lock and is killed before it gives it back.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The child inherits the shared mapping, so its sem_wait takes the very semaphore that the
    // server and the next client use.
    pid_t holder = fork();
    if (holder == 0) {
        sem_wait(&seg()->lock);
        (void)!write(ready[1], "x", 1);
        // SIGKILL ends the child here with no chance to clean up, and a POSIX semaphore is not
        // given back when its holder dies.
        pause();
        _exit(0);
    }
    char c;
    // The byte arrives only after the child has the lock. Without this wait the kill could come
    // before sem_wait and the test would prove nothing.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);

    // A real client posts next and must get its verdict within its own time-out.
    const uint64_t start_time = now();  // the server's clock is the test's
    pid_t client = fork();
    if (client == 0) {
        // Exit code 100 tells a failed client set-up from a refused entry, which gives 1. _exit
        // also keeps the child from running the fixture's teardown, which would delete the
        // parent's files.
        if (sparrin_client_init_exe(comm.c_str(), exe.c_str(), name.c_str(), 10, 0) != 0) _exit(100);
        int rc = sparrin_client_record_entry("anna", "/cgi-bin/media.cgi", start_time, 0);
        _exit(rc == 0 ? 0 : 1);
    }
    // -1 does not count as a normal exit for WIFEXITED, so a client that never finished fails the
    // check below.
    int status = -1;
    // The deadline uses real time because the client is a real process; the server moves only with
    // the manual clock.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each round moves the manual clock 10 ms but sleeps about 1 ms, so the entry ages faster
        // than real time. It must be handled before it is 6 s old, which is about 600 rounds.
        clock_.advance(10ms);  // the poll runs with the clock
        if (waitpid(client, &status, WNOHANG) == client) break;
        std::this_thread::sleep_for(1ms);
    }
    if (!WIFEXITED(status)) kill(client, SIGKILL);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The single row is the second client's, as the killed one never posted an entry.
    EXPECT_EQ(rows().size(), 1u);
}

} // namespace
