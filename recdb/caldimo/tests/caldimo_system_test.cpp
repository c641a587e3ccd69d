// The installed caldimo in the sandbox, reading the camera's identity from the simulated
// device-information service on the system bus.
#include "recdb/schema/recdb_schema.h"
#include "tests/harness/harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace h = bwc::harness;
using namespace std::chrono_literals;

// The tool's default folder, so it can be run without the -c option.
constexpr const char* kCurrent = "/var/spool/storage/SD_DISK/current";

TEST(CaldimoSystem, WritesAuditFilesNamedAfterTheDevice)
{
    // SQLite creates the database file but not the directories above it.
    fs::create_directories(std::string(kCurrent) + "/bwc_db");
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open((std::string(kCurrent) + "/bwc_db/bwc.db").c_str(), &raw), SQLITE_OK);
        // Owns the connection until the end of the block, so the database is closed before the
        // tool opens it.
        recdb::DbPtr db(raw);
        ASSERT_TRUE(recdb::prepare_schema(db.get()));
        ASSERT_TRUE(recdb::execute(db.get(), "INSERT INTO recording_groups_v2 (recording_id_bwc, starttime) "
                                             "VALUES ('rec-1', '2026-12-27T10:00:00Z')"));
        // The access at 11:00 concerns footage from 1798365600, which is 10:00 UTC; the resource
        // start checked below comes from that number and not from the access time.
        ASSERT_TRUE(recdb::execute(db.get(), "INSERT INTO audit (recording_id, event_time_start, event_time_end, "
                                             "range_start, range_end, user, event_type) VALUES "
                                             "('rec-1', '2026-12-27T11:00:00Z', '', 1798365600, -1, 'int-1', 2)"));
    }
    // No newline after the third ID, since the tool accepts exactly three parts. The temporary
    // stream closes with the statement, so the text is on file before the tool runs.
    std::ofstream("/tmp/user-id") << "int-1\next-1\nkvt-1";

    auto sim = h::Process::start({.argv = {"/usr/libexec/bwc-sim/sim-platform"}, .echo = false});
    ASSERT_TRUE(sim) << sim.error().message();
    // Without this wait the tool could ask for the device information before the service is there.
    ASSERT_TRUE((*sim)->wait_for_line("sim-platform: ready", 10s));

    auto r = h::run({.argv = {"/usr/bin/caldimo", "-u", "/tmp/user-id"}}, 30s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->status.success()) << r->status.describe() << r->err();
    // The serial is the simulator's, as no override is given.
    const std::string file = std::string(kCurrent) + "/audit/ACCC8E5D0A17_rec-1.audit";
    ASSERT_TRUE(fs::exists(file)) << r->err();
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("\"FirmwareVersion\": \"10.12.3\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"ResourceStartTime\": \"2026-12-27T10:00:00.000000Z\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"UserID\": \"kvt-1\""), std::string::npos) << text;

    // Without the service the tool fails with status 1.
    (*sim)->terminate(5s);
    // The user file and database are still in place, so the missing service is what changed
    // between the two runs.
    auto gone = h::run({.argv = {"/usr/bin/caldimo", "-u", "/tmp/user-id"}}, 60s);
    ASSERT_TRUE(gone) << gone.error().message();
    EXPECT_EQ(gone->status.code, 1) << gone->status.describe();
}

} // namespace
