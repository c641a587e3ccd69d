// The recording simulator in the sandbox with the real recording database, audit tool and upload
// engine: three recordings made the way the camera makes them end up as valid clips, joined groups
// in the card copy of the database, audit files, and a docked folder whose manifest lists them.
#include "recdb/schema/recdb_schema.h"
#include "sim/platform/control/testing.h"
#include "sim/recorder/media.h"
#include "sim/recorder/testing.h"

#include <gtest/gtest.h>

#include <jansson.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

namespace fs = std::filesystem;
namespace h = bwc::harness;
namespace rec = bwc::sim::recorder;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSerial = "ACCC8E5D0A17"; // the simulated platform's serial number
constexpr const char* kCardDb = "/var/spool/storage/SD_DISK/current/bwc_db/bwc.db";

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One value of a query on a database file ("<none>" for no row or NULL).
std::string query(const std::string& path, const std::string& sql, const std::string& arg = "")
{
    auto db = recdb::open_reader(path);
    if (!db) return "<" + db.error().message() + ">";
    auto v = sql.find('?') == std::string::npos ? recdb::query_text(db->get(), sql)
                                                : recdb::query_text(db->get(), sql, {std::string_view(arg)});
    if (!v) return "<" + v.error().message() + ">";
    return *v ? **v : "<none>";
}

struct JsonPtr {
    json_t* j = nullptr;
    ~JsonPtr() { json_decref(j); }
};

std::string jstr(json_t* o, const char* key)
{
    const char* s = json_string_value(json_object_get(o, key));
    return s ? s : "<missing>";
}

class RecorderSystem : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto s = bwc::sim::start_sim();
        ASSERT_TRUE(s) << s.error().message();
        sim_ = std::make_unique<bwc::sim::RunningSim>(std::move(*s));
    }
    void TearDown() override
    {
        if (velmar_) velmar_->terminate(10s);
        sim_.reset();
    }
    // Three recordings of 2 s clips, one access each, with a GNSS fix.
    void make_three()
    {
        auto f = rec::make_folder({.recordings = 3});
        ASSERT_TRUE(f) << f.error().message();
        folder_ = std::move(*f);
    }

    std::unique_ptr<bwc::sim::RunningSim> sim_;
    std::unique_ptr<h::Process> velmar_;
    rec::Folder folder_;
};

TEST_F(RecorderSystem, ThreeRecordingsBecomeAFolderTheUploadEngineFinalises)
{
    make_three();
    ASSERT_EQ(folder_.recording_ids.size(), 3u);
    ASSERT_EQ(folder_.clips.size(), 3u);

    // Real Matroska clips, each with its recording's description and its own.
    for (const auto& c : folder_.clips) {
        SCOPED_TRACE(c.path);
        auto d = bwc::sim::media::discover(c.path);
        ASSERT_TRUE(d.ok) << d.text;
        EXPECT_NE(d.container.find("Matroska"), std::string::npos) << d.text;
        EXPECT_EQ(d.streams.size(), 2u) << d.text;
        EXPECT_EQ(c.bytes, fs::file_size(c.path));
        const std::string dir = fs::path(c.path).parent_path().parent_path().string();
        EXPECT_EQ(dir, std::string(rec::kCurrent) + "/" + c.id);
        EXPECT_NE(slurp(dir + "/recording.xml").find("RecordingToken=\"" + c.id + "\""), std::string::npos);
        EXPECT_NE(slurp(c.path.substr(0, c.path.size() - 3) + "xml").find("<StartTime>"), std::string::npos);
    }
    // Nothing of the simulator's own is left on the card.
    for (const auto& e : fs::directory_iterator(rec::kCard))
        EXPECT_EQ(e.path().filename().string().rfind(".sim-record", 0), std::string::npos) << e.path();

    // The card copy: one joined group per recording with both triggers, the position at each, and
    // the access row; nothing half-written beside it.
    ASSERT_TRUE(fs::exists(kCardDb));
    EXPECT_FALSE(fs::exists(std::string(kCardDb) + ".tmp"));
    EXPECT_EQ(query(kCardDb, "SELECT count(*) FROM recording_groups_v2"), "3");
    for (const auto& c : folder_.clips) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(query(kCardDb,
                        "SELECT uuid || '|' || start_trigger || '|' || stop_trigger || '|' || "
                        "(triggertime_on < triggertime_off) || '|' || (starttime < stoptime) || '|' || "
                        "gps_start_latitude || ',' || gps_start_longitude || '|' || (gps_stop_ts IS NOT NULL) "
                        "FROM recording_groups_v2 WHERE recording_id_bwc = ?",
                        c.id),
                  c.group + "|Button|Button|1|1|59.3293,18.0686|1");
        EXPECT_EQ(query(kCardDb, "SELECT user || '|' || event_type FROM audit WHERE recording_id = ?", c.id),
                  "user-1|2");
    }

    // The audit files: one per accessed recording, named by serial and recording id.
    for (const auto& id : folder_.recording_ids) {
        SCOPED_TRACE(id);
        const std::string path = std::string(rec::kCurrent) + "/audit/" + kSerial + "_" + id + ".audit";
        JsonPtr a{json_load_file(path.c_str(), 0, nullptr)};
        ASSERT_TRUE(a.j) << path << "\n" << folder_.caldimo_output;
        EXPECT_EQ(jstr(a.j, "ResourceID"), id);
        EXPECT_EQ(jstr(a.j, "BWCSerialNumber"), kSerial);
        EXPECT_EQ(json_array_size(json_object_get(a.j, "Entries")), 1u);
    }

    // The upload engine turns the folder into a docked folder whose manifest lists every clip and
    // audit file, with the trigger data from the database.
    // Finalisation uploads nothing, but the transfer library wants TLS material at its start.
    const std::string certs = "/tmp/recorder-certs";
    fs::create_directories(certs);
    auto cert = h::run({.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=camera",
                                 "-days", "1", "-keyout", certs + "/private-key.pem", "-out", certs + "/client-cert.pem"},
                        .echo = false},
                       30s);
    ASSERT_TRUE(cert && cert->status.success());
    fs::copy_file(certs + "/client-cert.pem", certs + "/root-ca.pem");
    auto v = h::Process::start({.argv = {"/usr/bin/velmar", "-i", "127.0.0.1", "-P", "9", "-s", rec::kCard,
                                         "-c", certs, "-d", "lo"}});
    ASSERT_TRUE(v) << v.error().message();
    velmar_ = std::move(*v);
    ASSERT_TRUE(h::wait_for_bus_name("com.norv.bwc.Velmar", 10s));
    auto reply = bwc::dbus::call(sim_->bus.get(), "com.norv.bwc.Velmar", "/com/norv/bwc/Velmar",
                                 "com.norv.bwc.Velmar", "FinalizeRecordings",
                                 g_variant_new_parsed("(@a{sv} {},)"), nullptr, 30000);
    ASSERT_TRUE(reply) << reply.error().message() << "\n" << velmar_->tail(20);
    EXPECT_EQ(reply->print(), "(true,)");
    EXPECT_FALSE(fs::exists(rec::kCurrent));
    std::string docked;
    for (const auto& e : fs::directory_iterator(rec::kCard))
        if (e.path().filename().string().rfind(std::string("docked_") + kSerial + "_", 0) == 0) docked = e.path();
    ASSERT_FALSE(docked.empty());
    JsonPtr m{json_load_file((docked + "/manifest.json").c_str(), 0, nullptr)};
    ASSERT_TRUE(m.j);
    EXPECT_EQ(jstr(m.j, "BWCSerialNumber"), kSerial);
    std::set<std::string> clips, audits;
    json_t* recs = json_object_get(m.j, "Recordings");
    ASSERT_EQ(json_array_size(recs), 3u) << slurp(docked + "/manifest.json");
    for (size_t i = 0; i < json_array_size(recs); ++i) {
        json_t* r = json_array_get(recs, i);
        EXPECT_EQ(jstr(r, "TriggerOn"), "Button");
        EXPECT_EQ(jstr(r, "TriggerOff"), "Button");
        EXPECT_TRUE(json_is_string(json_object_get(r, "TriggerOnLocation")));
        json_t* cl = json_object_get(r, "Clips");
        for (size_t k = 0; k < json_array_size(cl); ++k) {
            const std::string p = jstr(json_array_get(cl, k), "Path");
            clips.insert(p);
            EXPECT_TRUE(fs::is_regular_file(docked + "/" + p)) << p;
        }
        audits.insert(jstr(json_object_get(r, "AuditLog"), "Path"));
    }
    std::set<std::string> want_clips, want_audits;
    for (const auto& c : folder_.clips) want_clips.insert(c.id + "/video/clip_0001.mkv");
    for (const auto& id : folder_.recording_ids) want_audits.insert(std::string("audit/") + kSerial + "_" + id + ".json");
    EXPECT_EQ(clips, want_clips);
    EXPECT_EQ(audits, want_audits);
}

// The size of the clips is chosen as a total; sim-record refuses what it cannot do.
TEST_F(RecorderSystem, ChosenSizeAndRefusedOptions)
{
    // Without the recording database nothing is recorded, and the reason is given.
    auto alone = h::run({.argv = {rec::kSimRecord}, .echo = false}, 30s);
    ASSERT_TRUE(alone) << alone.error().message();
    EXPECT_EQ(alone->status.code, 1);
    EXPECT_NE(alone->err().find("the recording database (com.norv.bwc.Sarvik) is not on the system bus"),
              std::string::npos)
        << alone->err();
    EXPECT_FALSE(fs::exists(rec::kCurrent));

    auto sarvik = rec::start_sarvik();
    ASSERT_TRUE(sarvik) << sarvik.error().message();

    struct Case {
        std::vector<std::string> args;
        std::string says;
    } refused[] = {
        {{"--size", "0"}, "invalid size '0'"},
        {{"--size", "5X"}, "invalid size unit 'X'"},
        {{"--fix", "95,10,3"}, "invalid fix '95,10,3'"},
        {{"--recordings", "0"}, "--recordings must be 1 to 10000"},
        {{"surplus"}, "unexpected argument 'surplus'"},
    };
    for (const auto& c : refused) {
        std::vector<std::string> argv = {rec::kSimRecord};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = h::run({.argv = argv, .echo = false}, 10s);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->status.code, 2) << c.says;
        EXPECT_NE(r->err().find(c.says), std::string::npos) << r->err();
    }
    auto help = h::run({.argv = {rec::kSimRecord, "--help"}, .echo = false}, 10s);
    ASSERT_TRUE(help);
    EXPECT_TRUE(help->status.success());
    EXPECT_NE(help->out().find("--size"), std::string::npos);

    // 24 MiB over two recordings of two clips each, with scrubbing tracks; no audit, no wait for
    // the backup (the stop below makes the final one).
    const uint64_t want = 24ull << 20;
    auto f = rec::record({.recordings = 2, .size = "24M", .audit_user = "", .fix = "",
                          .extra_args = {"--clips", "2", "--scrubber", "--backup-timeout", "0"}},
                         120s);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(f->clips.size(), 4u);
    uint64_t total = 0;
    for (const auto& c : f->clips) {
        total += c.bytes;
        auto d = bwc::sim::media::discover(c.path);
        EXPECT_TRUE(d.ok) << d.text;
    }
    EXPECT_GT(total, want * 9 / 10);
    EXPECT_LT(total, want * 11 / 10);
    auto stopped = (*sarvik)->terminate(10s);
    EXPECT_TRUE(stopped.success()) << stopped.describe();
    for (const auto& id : f->recording_ids) {
        EXPECT_NE(query(kCardDb, "SELECT recording_id_scrubber FROM recording_groups_v2 WHERE recording_id_bwc = ?", id),
                  "<none>");
        EXPECT_EQ(query(kCardDb, "SELECT gps_start_ts FROM recording_groups_v2 WHERE recording_id_bwc = ?", id),
                  "<none>"); // no GNSS daemon, no position
    }
}

} // namespace
