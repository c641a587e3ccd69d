/*
 * Builds a small camera folder on disk, generates a manifest from it, writes it as JSON with a
 * SHA-1 file beside it, reads it back, and compares entries, error texts and what is left on disk.
 * Folder supplies the input tree and a matching manifest_info; its directory is deleted with it,
 * so a test must keep it alive while it uses those paths. The generate helper turns a failed
 * generation into a test failure plus a null pointer, which its callers stop on. The ManifestRead
 * tests start from a manifest already written and then replace or damage its text or checksum to
 * reach a particular reader check.
 */
#include "upload/common/manifest.h"
#include "upload/common/tests/testutil.h"

#include "gravik.h"
#include "recdb/schema/recdb_schema.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace upload {
namespace {

using test::read_file;
using test::TempDir;

// Local time is fixed so that texts without a zone read the same everywhere.
const bool kTzSet = [] {
    // POSIX zone strings count westward, so CET-1 means one hour ahead of UTC, with no daylight
    // saving rule. A time without a zone therefore comes out as +01 even for a date in May.
    setenv("TZ", "CET-1", 1);
    tzset();
    return true;
}();

// The TriggerOn value differs from the DbTrigger text in the database row for rec-1, so a test can
// tell which of the two sources a manifest value came from.
const char* kRecording1 = R"(<?xml version="1.0"?>
<Recording RecordingToken="rec-1"><TriggerName>button</TriggerName><TriggerOn>XmlTrigger</TriggerOn></Recording>)";
// The start has a fraction and its own offset, while the stop has no zone and so depends on the
// fixed TZ.
const char* kClip1 = R"(<Clip><StartTime>2024-05-01T10:00:01.25+02:00</StartTime><StopTime>2024-05-01T10:04:59</StopTime></Clip>)";
// This recording has no TriggerOn, and its track has no clip XML beside it.
const char* kRecording2 = R"(<Recording RecordingToken="rec-2"><TriggerName>scrubber</TriggerName></Recording>)";

// A docked folder as the camera leaves it: two recordings (one of them a scrubbing track), one
// directory without description, audit files, a track and the database copy.
class Folder {
public:
    // Passing false leaves out the bwc_db directory altogether, which gives the case of a folder
    // described by XML alone.
    explicit Folder(bool with_db = true)
    {
        dir.write("REC1/recording.xml", kRecording1);
        dir.write("REC1/video/clip_0001.mkv", std::string(1000, 'a'));
        dir.write("REC1/video/clip_0001.xml", kClip1);
        dir.write("REC1/video/clip_0002.mkv", std::string(20, 'b'));
        // The start time cannot be parsed and there is no stop time, yet clip_0002.mkv is still
        // expected in the file lists.
        dir.write("REC1/video/clip_0002.xml", "<Clip><StartTime>not a time</StartTime></Clip>");
        dir.write("REC2/recording.xml", kRecording2);
        dir.write("REC2/video/scrub.mkv", std::string(30, 'c'));
        // REC3 has no recording.xml. Its clip is still expected in the manifest, as a third
        // recording.
        dir.write("REC3/video/orphan.mkv", std::string(40, 'd'));
        dir.write("audit/a1.audit", R"({"ResourceID": "rec-1", "Entries": []})");
        dir.write("audit/a2.audit", R"({"ResourceID": "rec-2"})");
        // Audit files are tied to recordings by ResourceID. No recording here has the token rec-9,
        // so this one must stay out of the file list, as must the next, which is not valid JSON.
        dir.write("audit/nomatch.audit", R"({"ResourceID": "rec-9"})");
        dir.write("audit/broken.audit", "{");
        dir.write("gps/track.gpx", "<gpx/>");
        dir.write("notes", "no extension");
        // An older manifest is already in place; it must not be listed as content, and the tests
        // overwrite it.
        dir.write("manifest.json", "{}");
        if (with_db) make_db();
    }

    // Kept apart from the constructor because the ASSERT macros return from the function they
    // stand in, which works only where a void return is allowed. A failure here leaves make_db
    // alone; the constructor and the test body go on.
    void make_db() const
    {
        fs::create_directories(dir.path() + "/bwc_db");
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path() + "/bwc_db/bwc.db").c_str(), &raw), SQLITE_OK);
        recdb::DbPtr db(raw);
        ASSERT_TRUE(recdb::prepare_schema(db.get()));
        // The assertion returns from the lambda, not from make_db, so a failed insert is reported
        // with its SQL text and the later inserts are still tried.
        auto exec = [&](const char* sql) { ASSERT_TRUE(recdb::execute(db.get(), sql)) << sql; };
        // recording_id_bwc holds the RecordingToken from recording.xml and links the row to REC1.
        // The times mix a +02:00 offset with Z, so both forms pass through generation.
        exec("INSERT INTO recording_groups_v2 (id, uuid, recording_id_bwc, start_trigger, stop_trigger, "
             "triggertime_on, triggertime_off, gps_start_ts, gps_start_longitude, gps_start_latitude, gps_start_eph) "
             "VALUES (1, 'u-1', 'rec-1', 'DbTrigger', 'Button', '2024-05-01T10:00:00+02:00', "
             "'2024-05-01T10:05:00+02:00', '2024-05-01T07:59:58Z', 10.5, 52.25, 3.7)");
        // The trigger time is not a date, and the stop trigger, the stop time and the position
        // columns are not given, so the golden comparison also covers a sparse, partly unreadable
        // row.
        exec("INSERT INTO recording_groups_v2 (id, uuid, recording_id_bwc, start_trigger, triggertime_on) "
             "VALUES (2, 'u-2', 'rec-2', 'Auto', 'garbage')");
        // Both bookmarks point at row id 1, hence at rec-1. The first has an empty category id and
        // a NULL name, the second names neither column, so the golden file covers empty as well as
        // absent values.
        exec("INSERT INTO bookmark (id, record_id, description, category_id, category_name, tags, starttime) "
             "VALUES (1, 1, 'first', '', NULL, 't1', '2024-05-01T10:01:00+02:00')");
        exec("INSERT INTO bookmark (id, record_id, description, starttime) VALUES (2, 1, 'second', "
             "'2024-05-01T10:02:00+02:00')");
    }

    // Leaves the key model and algorithm unset, so a manifest made from this info is unencrypted
    // unless the test adds them.
    manifest_info info() const
    {
        manifest_info i;
        i.folder_path = dir.path();
        i.camera_serial = "CAM123";
        i.controller_serial = "SCU9";
        i.firmware_version = "1.2.3";
        i.user_id = "officer";
        return i;
    }

    TempDir dir;
};

// Returns a new reference that the caller must release with json_decref. On a load failure the
// expectation records the parser's text and null is returned, so callers that need the document
// have to check it.
json_t* load(const std::string& path)
{
    json_error_t e;
    json_t* j = json_load_file(path.c_str(), 0, &e);
    EXPECT_TRUE(j) << path << ": " << e.text;
    return j;
}

// Sorted keys give two equal documents the same text, which makes a failed comparison readable.
// The buffer comes from the JSON library's allocator and is released here after copying.
std::string dump(const json_t* j)
{
    char* s = json_dumps(j, JSON_INDENT(2) | JSON_SORT_KEYS);
    std::string out = s ? s : "";
    free(s);
    return out;
}

// Uses EXPECT because ASSERT cannot return from a function with a result. On failure the message
// is recorded and null comes back, so callers assert the pointer before using it.
ManifestPtr generate(const manifest_info& info, GHashTable* filter = nullptr)
{
    auto m = manifest_generate(info, filter);
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    return m ? std::move(*m) : nullptr;
}

TEST(Manifest, GeneratedFolderEqualsGolden)
{
    Folder f;
    ManifestPtr m = generate(f.info());
    ASSERT_TRUE(m);
    std::string out = f.dir.path() + "/manifest.json";
    ASSERT_TRUE(manifest_write_json(*m, out));

    json_t* got = load(out);
    json_t* want = load(std::string(UPLOAD_TEST_DATA) + "/manifest_golden.json");
    ASSERT_TRUE(got && want);
    // The creation time changes from run to run, so it cannot be in the golden file. It is first
    // checked to be a plausible Unix time, later than second 1700000000 in November 2023, and then
    // set to 0 to match the golden value.
    EXPECT_GT(json_integer_value(json_object_get(got, "CreationTime")), 1700000000);
    json_object_set_new(got, "CreationTime", json_integer(0));
    // json_equal ignores the order of object members but not the order of array elements, so
    // recordings, clips and bookmarks must also come in the golden order.
    EXPECT_TRUE(json_equal(got, want)) << dump(got);
    json_decref(got);
    json_decref(want);

    // The checksum file: SHA-1 of the bytes, 40 lower-case digits, no line end.
    std::string sum = read_file(out + ".sha1");
    // Asserting the size first rules out a trailing newline, which would make 41 bytes. The digest
    // is then recomputed from the bytes on disk, not from the manifest in memory.
    ASSERT_EQ(sum.size(), 40u);
    std::string data = read_file(out);
    gchar* want_sum = g_compute_checksum_for_string(G_CHECKSUM_SHA1, data.data(), static_cast<gssize>(data.size()));
    EXPECT_EQ(sum, want_sum);
    g_free(want_sum);
    EXPECT_EQ(manifest_get_path(*m), out);

    // Clips first, then audit files; everything else stays out.
    std::vector<std::string> paths;
    for (const auto& e : manifest_get_filelist_full(*m)) paths.push_back(e->type + ":" + e->destination());
    // scrub.mkv is absent because upload_scrubbing was not set, yet the audit file of rec-2 is
    // listed. Audit files change their extension on the way: audit/a1.audit goes to audit/a1.json.
    EXPECT_EQ(paths, (std::vector<std::string>{"mkv:REC1/video/clip_0001.mkv", "mkv:REC1/video/clip_0002.mkv",
                                               "mkv:REC3/video/orphan.mkv", "json:audit/a1.json",
                                               "json:audit/a2.json"}));
}

TEST(Manifest, Mp4ScrubbingAndEncryption)
{
    // The keys get a directory of their own, so that priv.pem does not become part of the folder
    // the manifest describes.
    TempDir keys;
    test::RsaFixture rsa(keys.path());
    auto km = key_model_from_json_str(rsa.key_model_json(", \"Extra\": \"kept\""));
    ASSERT_TRUE(km);
    Folder f;
    manifest_info info = f.info();
    info.file_type = MANIFEST_FILETYPE_MP4;
    info.upload_scrubbing = true;
    // A plain pointer into km, which stays the owner and lives until the end of the test.
    info.keymodel = km->get();
    info.algorithm = "AES-CBC-256";
    ManifestPtr m = generate(info);
    ASSERT_TRUE(m);
    std::string out = f.dir.path() + "/manifest.json";
    ASSERT_TRUE(manifest_write_json(*m, out));
    json_t* j = load(out);
    // Encryption is written as an array, so its first element is taken. This and the other values
    // obtained from j are borrowed references; the single json_decref of j releases them.
    json_t* enc = json_array_get(json_object_get(j, "Encryption"), 0);
    EXPECT_STREQ(json_string_value(json_object_get(enc, "Algorithm")), "AES-CBC-256");
    EXPECT_STREQ(json_string_value(json_object_get(enc, "KeyID")), "default");
    EXPECT_TRUE(json_equal(json_object_get(enc, "KeyModel"), key_model_to_json(**km)));

    json_t* recs = json_object_get(j, "Recordings");
    ASSERT_EQ(json_array_size(recs), 3u);  // the scrubbing track is in now
    json_t* clip = json_array_get(json_object_get(json_array_get(recs, 0), "Clips"), 0);
    // Path and FileType describe the file as it will arrive, an MP4, while OriginalFileFormat
    // keeps the format found on disk.
    EXPECT_STREQ(json_string_value(json_object_get(clip, "Path")), "REC1/video/clip_0001.mp4");
    EXPECT_STREQ(json_string_value(json_object_get(clip, "FileType")), "mp4");
    EXPECT_STREQ(json_string_value(json_object_get(clip, "OriginalFileFormat")), "mkv");
    json_decref(j);

    // Read back: the local path is the MKV file again; the key model travels.
    auto back = manifest_read_json(out);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_TRUE(manifest_get_encr_keymodel(**back));
    EXPECT_TRUE(key_model_equal(*manifest_get_encr_keymodel(**back), **km));
    EXPECT_EQ(manifest_get_encr_algorithm(**back), "AES-CBC-256");
    std::vector<std::string> entries;
    // Each entry is flattened to type:local path>destination:size, so one vector comparison checks
    // the four values and the order together.
    for (const auto& e : manifest_get_filelist_full(**back))
        entries.push_back(e->type + ":" + e->path + ">" + e->destination() + ":" + std::to_string(e->size));
    // After reading, the order is by recording: its clips, then its audit file, unlike a freshly
    // generated manifest, where the clips of the whole folder come first. The audit type also
    // reads audit here but json there. The sizes are those of the files in Folder: 1000, 20, 30
    // and 40 bytes of video, and 38 and 23 bytes of audit text.
    EXPECT_EQ(entries, (std::vector<std::string>{
                           "mp4:REC1/video/clip_0001.mkv>REC1/video/clip_0001.mp4:1000",
                           "mp4:REC1/video/clip_0002.mkv>REC1/video/clip_0002.mp4:20",
                           "audit:audit/a1.audit>audit/a1.json:38",
                           "mp4:REC2/video/scrub.mkv>REC2/video/scrub.mp4:30",
                           "audit:audit/a2.audit>audit/a2.json:23",
                           "mp4:REC3/video/orphan.mkv>REC3/video/orphan.mp4:40",
                       }));
    EXPECT_EQ(manifest_creation_time(**back), manifest_creation_time(*m));
    EXPECT_EQ(manifest_file_count(**back), 6u);
}

// Values that come from the database alone, such as the stop trigger and the bookmarks, must be
// absent from the JSON, not present as null. The audit log is still found, since it is matched
// through the token in recording.xml.
TEST(Manifest, FolderWithoutDatabaseUsesTheXmlAlone)
{
    Folder f(false);
    ManifestPtr m = generate(f.info());
    ASSERT_TRUE(m);
    std::string out = f.dir.path() + "/manifest.json";
    ASSERT_TRUE(manifest_write_json(*m, out));
    json_t* j = load(out);
    json_t* rec = json_array_get(json_object_get(j, "Recordings"), 0);
    EXPECT_STREQ(json_string_value(json_object_get(rec, "TriggerOn")), "XmlTrigger");
    EXPECT_EQ(json_object_get(rec, "TriggerOff"), nullptr);
    EXPECT_EQ(json_object_get(rec, "Bookmarks"), nullptr);
    EXPECT_TRUE(json_object_get(rec, "AuditLog"));
    json_decref(j);
}

TEST(Manifest, EmptyFilterTableFiltersNothing)
{
    Folder f;
    GHashTable* none = nullptr;
    // Parsing none yields an empty table, not a null pointer. Such a table must behave like no
    // filter, giving the same five files as the unfiltered folder.
    ASSERT_TRUE(gravik_parse_file_filter_str("none", &none, nullptr));
    ManifestPtr m = generate(f.info(), none);
    ASSERT_TRUE(m);
    EXPECT_EQ(manifest_file_count(*m), 5u);
    // The table belongs to the test, and m is still alive when it is destroyed, so a generated
    // manifest must not rely on its filter afterwards.
    g_hash_table_destroy(none);

    GHashTable* audit_only = nullptr;
    ASSERT_TRUE(gravik_parse_file_filter_str("audit", &audit_only, nullptr));
    m = generate(f.info(), audit_only);
    ASSERT_TRUE(m);
    EXPECT_EQ(manifest_file_count(*m), 0u);  // no clip, so no recording an audit file could match
    g_hash_table_destroy(audit_only);
}

TEST(Manifest, SizesAboveFourGigabytes)
{
    Folder f;
    std::string big = f.dir.path() + "/REC1/video/clip_0001.mkv";
    // 5 GiB is 5368709120 bytes. A size cut to 32 bits would come back as 1073741824, which is 1
    // GiB, so the value shows whether it stays 64 bits wide through generation, writing and
    // reading.
    ASSERT_EQ(truncate(big.c_str(), 5LL << 30), 0);  // sparse
    ManifestPtr m = generate(f.info());
    ASSERT_TRUE(m);
    std::string out = f.dir.path() + "/manifest.json";
    ASSERT_TRUE(manifest_write_json(*m, out));
    auto back = manifest_read_json(out);
    ASSERT_TRUE(back);
    // The read-back list starts with the first clip of REC1, which is the enlarged file.
    EXPECT_EQ(manifest_get_filelist_full(**back).front()->size, 5ULL << 30);
}

TEST(Manifest, GenerationFailsOnBadEncryptionInfoOrFolder)
{
    TempDir keys;
    // A 1024-bit key is quicker to make, and this test encrypts nothing with it.
    test::RsaFixture rsa(keys.path(), 1024);
    auto km = key_model_from_json_str(rsa.key_model_json());
    ASSERT_TRUE(km);
    Folder f;
    manifest_info info = f.info();
    info.keymodel = km->get();
    // A key model without an algorithm is refused. The next attempt changes nothing but the
    // algorithm, so the different message shows that the name is checked as well as its presence.
    auto r = manifest_generate(info, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unable to copy manifest info, missing encryption algorithm");
    info.algorithm = "ROT13";
    r = manifest_generate(info, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unable to copy manifest info, invalid encryption algorithm 'ROT13'");
    EXPECT_EQ(r.error().domain(), kManifestDomain);

    // Starting again from a fresh info drops the key model, so the encryption check no longer
    // stops generation and the database is reached.
    info = f.info();
    std::string dbpath = f.dir.path() + "/bwc_db/bwc.db";
    fs::remove(dbpath);
    fs::create_directory(dbpath);  // exists but cannot be opened as a database
    r = manifest_generate(info, nullptr);
    ASSERT_FALSE(r);
    // rfind with position 0 tests for a prefix. The text after it comes from SQLite and is left
    // open.
    EXPECT_EQ(r.error().message().rfind("unable to open SQLite3 db '" + dbpath + "': ", 0), 0u) << r.error().message();
}

// Gives each test its own folder holding a generated manifest and its matching checksum file.
class ManifestRead : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests can take for granted
    // that path_ names a written manifest.
    void SetUp() override
    {
        ManifestPtr m = generate(folder_.info());
        ASSERT_TRUE(m);
        path_ = folder_.dir.path() + "/manifest.json";
        ASSERT_TRUE(manifest_write_json(*m, path_));
    }
    // Replaces the manifest text and its checksum.
    void rewrite(const std::string& text, bool with_sum = true)
    {
        // The temporary stream truncates the file and is closed at the end of the statement, so
        // the text is on disk before the reader opens it. The old checksum goes in either case;
        // without with_sum none replaces it.
        std::ofstream(path_) << text;
        fs::remove(path_ + ".sha1");
        if (with_sum) {
            gchar* s = g_compute_checksum_for_string(G_CHECKSUM_SHA1, text.data(), static_cast<gssize>(text.size()));
            std::ofstream(path_ + ".sha1") << s;
            g_free(s);
        }
    }
    // An empty string stands for success, which lets one comparison cover both outcomes.
    std::string error_of() const
    {
        auto r = manifest_read_json(path_);
        return r ? "" : r.error().message();
    }
    Folder folder_;
    std::string path_;
};

// The steps build on one another: each leaves the manifest or its checksum file in the state the
// next one starts from.
TEST_F(ManifestRead, ChecksumFile)
{
    EXPECT_EQ(error_of(), "");
    std::string sum = read_file(path_ + ".sha1");
    // The reader compares the exact file size and does not trim, so 40 digits plus a newline are
    // refused before any digest is compared.
    std::ofstream(path_ + ".sha1") << sum << "\n";  // 41 bytes
    EXPECT_EQ(error_of(), "manifest integrity check failed, invalid checksum size, got 41, expect 40");
    std::string upper = sum;
    for (char& c : upper) c = g_ascii_toupper(c);
    // Upper-case digits are accepted when reading, although the writer produces lower case.
    std::ofstream(path_ + ".sha1") << upper;
    EXPECT_EQ(error_of(), "");
    // A trailing space keeps the JSON valid but changes its digest, so it can be the checksum
    // alone that stops the read.
    std::ofstream(path_, std::ios::app) << " ";
    EXPECT_EQ(error_of(), "manifest integrity check failed, checksum verification failed");
    fs::remove(path_ + ".sha1");
    EXPECT_EQ(error_of(), "");  // only a warning
}

// A checksum that cannot be written must not stay behind from an earlier manifest: the writer
// removes it, and fails when it can do neither, so that no reader finds the two disagreeing.
TEST_F(ManifestRead, ChecksumThatCannotBeWrittenFailsTheWrite)
{
    ManifestPtr m = generate(folder_.info());
    ASSERT_TRUE(m);
    fs::remove(path_ + ".sha1");
    // A directory in the checksum's place cannot be opened as a file, and the entry inside it
    // keeps a plain remove from succeeding. That blocks both ways out for the writer.
    fs::create_directories(path_ + ".sha1/stale");
    auto w = manifest_write_json(*m, path_);
    ASSERT_FALSE(w) << "a manifest whose checksum could not be written reported success";
    EXPECT_EQ(w.error().message().rfind("could not write manifest checksum, ", 0), 0u) << w.error().message();
}

TEST_F(ManifestRead, VersionsAndStructure)
{
    struct Case { std::string text; std::string error; };
    // The smallest recording list that reads without error. R/v/c.mkv does not exist in the
    // folder, so the successful cases also show that reading does not need the listed files.
    const std::string clips = R"("Recordings": [{"Clips": [{"FileType": "mkv", "Path": "R/v/c.mkv", "EstimatedFilesize": 1}]}])";
    // The accepted versions run from 2.00 inclusive to 3.00 exclusive, and the version must be a
    // string: the number 2.1 is refused. Encryption may be an array or a single object, but not an
    // empty array. In the message for 7, 0x3 is the JSON library's type code for an integer. The
    // algorithm is checked before the key model, so X fails on its name although the model is
    // empty too.
    Case cases[] = {
        {R"({"Version": "2.10", "CreationTime": 5, )" + clips + "}", ""},
        {R"({"Version": "2.00", "CreationTime": 5, )" + clips + "}", ""},
        {R"({"Version": "1.50", "CreationTime": 5, )" + clips + "}", "unsupported version. Read: 1.50 Required: >= 2.00"},
        {R"({"Version": "3.00", "CreationTime": 5, )" + clips + "}", "unsupported version. Read: 3.00 Required: < 3.00"},
        {R"({"Version": 2.1, "CreationTime": 5, )" + clips + "}", "unable to parse manifest version"},
        {R"({"Version": "two", "CreationTime": 5, )" + clips + "}", "unable to parse manifest version"},
        {R"({"Version": "2.10", )" + clips + "}", "unable to parse creation date"},
        {R"({"Version": "2.10", "CreationTime": 5, "Recordings": {}})", "JSON recordings is not an array"},
        {R"({"Version": "2.10", "CreationTime": 5, "Recordings": [{"Clips": 3}]})", "JSON clips is not an array"},
        {R"({"Version": "2.10", "CreationTime": 5, "Recordings": [{}]})", "unable to unpack JSON recording"},
        {R"({"Version": "2.10", "CreationTime": 5, "Encryption": [], "Recordings": []})",
         "unable to parse encryption info, unable to unpack manifest encryption section"},
        {R"({"Version": "2.10", "CreationTime": 5, "Encryption": 7, "Recordings": []})",
         "unable to parse encryption info, encryption object is of invalid type 0x3"},
        {R"({"Version": "2.10", "CreationTime": 5, "Encryption": {"Algorithm": "X", "KeyID": "d", "KeyModel": {}}, "Recordings": []})",
         "unable to parse encryption info, unsupported encryption algorithm 'X'"},
        {R"({"Version": "2.10", "CreationTime": 5, "Encryption": {"Algorithm": "AES-CBC-128", "KeyID": "d", "KeyModel": {}}, "Recordings": []})",
         "unable to parse encryption info, parse key-model: unable to unpack JSON"},
        // Paths from the card stay below the folder.
        {R"({"Version": "2.10", "CreationTime": 5, "Recordings": [{"Clips": [{"FileType": "mkv", "Path": "../x.mkv", "EstimatedFilesize": 1}]}]})",
         "unsafe path '../x.mkv' in manifest"},
        {R"({"Version": "2.10", "CreationTime": 5, "Recordings": [{"Clips": [{"FileType": "mkv", "Path": "/etc/x.mkv", "EstimatedFilesize": 1}]}]})",
         "unsafe path '/etc/x.mkv' in manifest"},
        {R"({"Version": "2.10", "CreationTime": 5, "Recordings": [{"Clips": [], "AuditLog": {"Path": "a/../../b.json", "EstimatedFileSize": 1}}]})",
         "unsafe path 'a/../../b.json' in manifest"},
        {"[1]", "unable to unpack JSON manifest data"},
    };
    for (const Case& c : cases) {
        // The checksum is renewed with the text, otherwise every case would stop at the integrity
        // check and not reach the parser.
        rewrite(c.text);
        std::string err = error_of();
        // An expected success needs an exact comparison, because an empty prefix matches any error
        // text.
        if (c.error.empty()) EXPECT_EQ(err, "") << c.text;
        else EXPECT_EQ(err.rfind(c.error, 0), 0u) << c.text << " -> " << err;
    }
    rewrite(R"({"Version": "2.10", "CreationTime": 1714550400, "Recordings": []})", false);
    auto m = manifest_read_json(path_);
    ASSERT_TRUE(m);
    // Second 1714550400 is 08:00 UTC on 1 May 2024. The test zone would give 09:00, so the name
    // must not follow local time.
    EXPECT_EQ(manifest_timestamp_str(**m), "20240501_080000");  // UTC from the file
    EXPECT_EQ(manifest_file_count(**m), 0u);
}

TEST_F(ManifestRead, PathAndRelease)
{
    auto m = manifest_read_json(path_);
    ASSERT_TRUE(m);
    EXPECT_EQ(manifest_get_path(**m), path_);
    EXPECT_NE(manifest_print(**m).find("[mkv] REC1/video/clip_0001.mkv"), std::string::npos);
    // The directory renamed was not created, so moving the file there fails. The manifest must
    // then keep its old path, as the next check shows.
    auto st = manifest_set_path(**m, folder_.dir.path() + "/renamed/manifest.json", true);
    ASSERT_FALSE(st);
    EXPECT_EQ(manifest_get_path(**m), path_);
    // Ownership moves into the call, and the true flag also deletes the manifest and its checksum
    // from disk.
    manifest_free(std::move(*m), true);
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_FALSE(fs::exists(path_ + ".sha1"));
}

TEST(ManifestTime, IsoTexts)
{
    struct Case { const char* in; const char* out; };
    // The fraction is padded to six digits, so .25 becomes .250000. An offset loses its minutes
    // when they are zero, as +02:00 becomes +02, while +05:30 stays whole and Z is kept. Text
    // without a zone takes the fixed local one, +01.
    for (Case c : {Case{"2024-05-01T10:00:01.25+02:00", "2024-05-01T10:00:01.250000+02"},
                   Case{"2024-05-01T10:00:00Z", "2024-05-01T10:00:00.000000Z"},
                   Case{"2024-05-01T10:00:00+05:30", "2024-05-01T10:00:00.000000+05:30"},
                   Case{"2024-05-01T10:00:00-03:00", "2024-05-01T10:00:00.000000-03"},
                   Case{"2024-05-01T10:00:00", "2024-05-01T10:00:00.000000+01"}}) {
        auto s = iso8601_normalise(c.in);
        ASSERT_TRUE(s) << c.in;
        EXPECT_EQ(*s, c.out) << c.in;
    }
    EXPECT_FALSE(iso8601_normalise("yesterday"));
    EXPECT_TRUE(manifest_path_is_safe("a/b.mkv"));
    // A path must be relative and not empty, and no component may be empty, a single dot or a
    // double dot, even where the result would still lie inside the folder, as with a/../b.
    for (const char* bad : {"", "/a", "a/../b", "..", "a//b", "./a"}) EXPECT_FALSE(manifest_path_is_safe(bad)) << bad;
}

} // namespace
} // namespace upload
