// The audit extraction tool on small recording folders: golden audit files for a table of
// databases, and the exit status of every way the tool can end.
#include "recdb/caldimo/caldimo.h"

#include "recdb/schema/recdb_schema.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

namespace {

namespace fs = std::filesystem;

// Test double for the device whose answers a test steers before calling run: it erases a key from
// values to leave a property out, or sets error to make the whole query fail. The full map is
// returned whatever keys were asked for.
class FakeDevice final : public caldimo::DeviceInfo {
public:
    bwc::Result<std::map<std::string, std::string>> get(const std::vector<std::string>& keys) override
    {
        // Kept before the error check, so the request is on record even when the answer is a
        // failure.
        asked = keys;
        if (error) return bwc::fail("The name is not activatable");
        return values;
    }
    std::map<std::string, std::string> values{{"SerialNumber", "00AABBCCDDEE"}, {"Version", "4.2.0"}, {"ProdShortName", "BWC"}};
    bool error = false;
    std::vector<std::string> asked;
};

// One row for make_db to insert. The pointers are not copied here, so they must stay valid until
// make_db returns; the tables below use string literals. A null user is stored as NULL, and
// range_start is in seconds since 1970, with -1 where the recording has no known start.
struct AuditRow {
    const char* recording_id;  // null: NULL
    const char* start;
    const char* user;
    int type;
    int64_t range_start;
};

// Gives each test its own temporary tree, with the recording folder, user file, clock and device
// that run hands to the tool. The members are public because the lambdas of ExitStatusTable reach
// them through a CaldimoTest reference, which protected access would not allow from the derived
// test class.
class CaldimoTest : public ::testing::Test {
public:
    void SetUp() override
    {
        // Fixes the local zone so that no expected string depends on the machine; tzset makes the
        // C library take up the changed variable.
        setenv("TZ", "UTC", 1);
        tzset();
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/caldimo-XXXXXX";
        root_ = mkdtemp(tmpl);
        dir_ = root_ + "/current";
        fs::create_directories(dir_ + "/bwc_db");
        user_file_ = root_ + "/user";
        // The order of the lines matters: internal id, external id, KVT id. The golden file shows
        // them again as InternalUserID, EMSUserID and KVTUserID. There is no line break at the
        // end, because the tool refuses a file that has one.
        write(user_file_, "int-7\next-7\nkvt-7");
        // A fixed clock lets CreationTime be compared exactly. Its 6 microseconds must come out
        // padded as .000006, and its +01:00 offset as +01.
        now_ = g_date_time_new_from_iso8601("2024-01-02T03:04:05.000006+01:00", nullptr);
    }
    void TearDown() override
    {
        g_date_time_unref(now_);
        fs::remove_all(root_);
    }
    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    static std::string read(const std::string& path)
    {
        std::ifstream f(path);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // Builds the database at the default place inside dir_. It returns void because the ASSERT
    // macros need that; a failed one leaves only this helper, and the calling test goes on.
    void make_db(const std::vector<AuditRow>& rows, const char* version = "1.2")
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open((dir_ + "/bwc_db/bwc.db").c_str(), &raw), SQLITE_OK);
        recdb::DbPtr db(raw);
        ASSERT_TRUE(recdb::prepare_schema(db.get()));
        // The rows name recordings such as recA that are entered in no other table, which enforced
        // foreign keys could refuse.
        ASSERT_TRUE(recdb::execute(db.get(), "PRAGMA foreign_keys = OFF"));
        // Only the version text changes; the tables stay as prepare_schema made them. The version
        // cases therefore exercise the tool's reading of the number, not a different layout. It
        // has to come after prepare_schema, which provides the row being updated.
        ASSERT_TRUE(recdb::execute(db.get(), "UPDATE version SET version = ? WHERE id = 1", {std::string_view(version)}));
        for (const AuditRow& r : rows) {
            auto ok = recdb::execute(db.get(),
                                     "INSERT INTO audit (recording_id, event_time_start, event_time_end, range_start, "
                                     "range_end, user, event_type) VALUES (?, ?, '', ?, -1, ?, ?)",
                                     {r.recording_id ? recdb::SqlValue(std::string_view(r.recording_id)) : nullptr,
                                      std::string_view(r.start), r.range_start,
                                      r.user ? recdb::SqlValue(std::string_view(r.user)) : nullptr, int64_t{r.type}});
            ASSERT_TRUE(ok) << ok.error().message();
        }
    }
    // Calls the tool in-process as a command line would. The default folder is redirected to
    // root_/default-current, which SetUp does not create, so a run without -c stays inside the
    // temporary tree.
    int run(std::vector<std::string> args)
    {
        // The program name goes in before any pointer is taken: an insertion can move the strings
        // and would leave the pointers in argv dangling. The closing null is not part of the count
        // passed on.
        args.insert(args.begin(), "caldimo");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return caldimo::run(static_cast<int>(args.size()), argv.data(), {device_, root_ + "/default-current", now_});
    }
    int run_default() { return run({"-c", dir_, "-u", user_file_}); }
    // A missing audit folder counts as an empty one, so callers can compare sets without checking
    // for it first.
    std::set<std::string> audit_files() const
    {
        std::set<std::string> out;
        if (fs::exists(dir_ + "/audit"))
            for (const auto& e : fs::directory_iterator(dir_ + "/audit")) out.insert(e.path().filename().string());
        return out;
    }

    std::string root_, dir_, user_file_;
    GDateTime* now_ = nullptr;
    FakeDevice device_;
};

TEST_F(CaldimoTest, GoldenAuditFile)
{
    // Inserted in the reverse of the order expected in the file. The two times are also a trap for
    // text comparison: 10:00:05+01 is 09:00:05Z, which is earlier than 09:59:00Z although its text
    // sorts later.
    make_db({
        {"recA", "2024-01-01T09:59:00Z", "other", 2, 1704099600},
        {"recA", "2024-01-01T10:00:05+01", "int-7", 2, 1704099600},
        {nullptr, "2024-01-01T10:00:00Z", "int-7", 1, -1},  // live: no file
    });
    ASSERT_EQ(run_default(), 0);
    ASSERT_EQ(audit_files(), std::set<std::string>{"00AABBCCDDEE_recA.audit"});
    const std::string path = dir_ + "/audit/00AABBCCDDEE_recA.audit";
    // Compared byte for byte, so key order, indentation and the lack of a final line break count
    // too. ResourceStartTime is range_start 1704099600 written as UTC. UserID is filled only for
    // int-7, the user in the user file, and stays empty for anyone else, while each entry keeps
    // the offset it was stored with.
    EXPECT_EQ(read(path), R"({
  "Version": "1.0",
  "CreationTime": "2024-01-02T03:04:05.000006+01",
  "BWCSerialNumber": "00AABBCCDDEE",
  "FirmwareVersion": "4.2.0",
  "AssignedUser": {
    "Username": "",
    "InternalUserID": "int-7",
    "KVTUserID": "kvt-7",
    "EMSUserID": "ext-7"
  },
  "ResourceID": "recA",
  "ResourceStartTime": "2024-01-01T09:00:00.000000Z",
  "Entries": [
    {
      "Type": "LDX_ACCESS_RECORDING",
      "AuditTimeStamp": "2024-01-01T10:00:05.000000+01",
      "InternalUserID": "int-7",
      "Username": "",
      "UserID": "kvt-7"
    },
    {
      "Type": "LDX_ACCESS_RECORDING",
      "AuditTimeStamp": "2024-01-01T09:59:00.000000Z",
      "InternalUserID": "other",
      "Username": "",
      "UserID": ""
    }
  ]
})");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The finished file is readable by its owner and writable by nobody.
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    EXPECT_EQ((device_.asked), (std::vector<std::string>{"SerialNumber", "Version", "ProdShortName"}));
}

TEST_F(CaldimoTest, FixtureTable)
{
    struct Case {
        const char* what;
        std::vector<AuditRow> rows;
        std::vector<std::string> extra_args;
        // file name -> (ResourceStartTime, number of entries)
        std::map<std::string, std::pair<std::string, size_t>> files;
    };
    // A recording without a start still gets its file, with an empty ResourceStartTime. The bad
    // rows lack a recording id, have an unreadable time, or carry an id with a slash or a leading
    // dot, which must not become part of a file name; recD beside them must still be written and
    // the status stay 0.
    const Case cases[] = {
        {"only live accesses", {{nullptr, "2024-01-01T10:00:00Z", "int-7", 1, -1}}, {}, {}},
        {"two recordings",
         {{"recA", "2024-01-01T10:00:00Z", "int-7", 2, 1704099600},
          {"recB", "2024-01-01T11:00:00Z", "int-7", 2, 1704103200},
          {"recB", "2024-01-01T11:00:30Z", "x", 2, 1704103200}},
         {},
         {{"00AABBCCDDEE_recA.audit", {"2024-01-01T09:00:00.000000Z", 1}},
          {"00AABBCCDDEE_recB.audit", {"2024-01-01T10:00:00.000000Z", 2}}}},
        {"recording without start", {{"recC", "2024-01-01T10:00:00Z", "int-7", 2, -1}}, {}, {{"00AABBCCDDEE_recC.audit", {"", 1}}}},
        {"serial override", {{"recA", "2024-01-01T10:00:00Z", "int-7", 2, 5}}, {"-s", "0123456789ab"},
         {{"0123456789ab_recA.audit", {"1970-01-01T00:00:05.000000Z", 1}}}},
        {"bad rows are skipped",
         {{nullptr, "2024-01-01T10:00:00Z", "int-7", 2, 1},
          {"recA", "yesterday", "int-7", 2, 1},
          {"../escape", "2024-01-01T10:00:00Z", "int-7", 2, 1},
          {"sub/dir", "2024-01-01T10:00:00Z", "int-7", 2, 1},
          {".hidden", "2024-01-01T10:00:00Z", "int-7", 2, 1},
          {"recD", "2024-01-01T10:00:00Z", "int-7", 2, 1}},
         {},
         {{"00AABBCCDDEE_recD.audit", {"1970-01-01T00:00:01.000000Z", 1}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty folder, with one earlier audit file that must go and one
        // unrelated file that must stay.
        fs::remove_all(dir_);
        fs::create_directories(dir_ + "/bwc_db");
        fs::create_directories(dir_ + "/audit");
        write(dir_ + "/audit/old_rec.audit", "{}");
        write(dir_ + "/audit/keep.txt", "x");
        make_db(c.rows);
        std::vector<std::string> args{"-c", dir_, "-u", user_file_};
        args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
        ASSERT_EQ(run(args), 0);
        std::set<std::string> want{"keep.txt"};
        for (const auto& [name, _] : c.files) want.insert(name);
        EXPECT_EQ(audit_files(), want) << "old audit files go, other files stay";
        for (const auto& [name, expect] : c.files) {
            json_error_t err;
            // The document is a new reference that is released below; the values fetched from it
            // are borrowed and must not be released.
            json_t* doc = json_load_file((dir_ + "/audit/" + name).c_str(), 0, &err);
            ASSERT_NE(doc, nullptr) << name << ": " << err.text;
            EXPECT_STREQ(json_string_value(json_object_get(doc, "ResourceStartTime")), expect.first.c_str()) << name;
            EXPECT_EQ(json_array_size(json_object_get(doc, "Entries")), expect.second) << name;
            json_decref(doc);
        }
    }
}

TEST_F(CaldimoTest, ExitStatusTable)
{
    // Setup runs before args, and both take the fixture because the temporary paths are known only
    // at run time. The last field tells whether the audit file planted by the loop must be gone
    // after the run.
    struct Case {
        const char* what;
        std::function<void(CaldimoTest&)> setup;
        std::function<std::vector<std::string>(CaldimoTest&)> args;
        int status;
        bool audit_dir_touched;
    };
    auto standard = [](CaldimoTest& t) { return std::vector<std::string>{"-c", t.dir_, "-u", t.user_file_}; };
    auto with = [](std::vector<std::string> extra) {
        // The extra arguments are captured by value, since the returned lambda is called long
        // after with has ended.
        return [extra](CaldimoTest& t) {
            std::vector<std::string> a{"-c", t.dir_, "-u", t.user_file_};
            a.insert(a.end(), extra.begin(), extra.end());
            return a;
        };
    };
    auto nothing = [](CaldimoTest&) {};
    auto good_db = [](CaldimoTest& t) { t.make_db({{"recA", "2024-01-01T10:00:00Z", "int-7", 2, 1}}); };
    // What is missing by default is no error, but a folder or database named by an option must
    // exist: the same absence gives 0 in one case and 1 in the other. Version 1.1 ends with 0 and
    // leaves old files alone, 1.5 is processed, 1.99 and 2.0 are errors. No failing case may
    // remove an old audit file.
    const Case cases[] = {
        {"success", good_db, standard, 0, true},
        {"help", nothing, [](CaldimoTest&) { return std::vector<std::string>{"-h"}; }, 0, false},
        {"illegal option", nothing, with({"-x"}), 1, false},
        {"stray argument", nothing, with({"extra"}), 1, false},
        {"11-digit serial", good_db, with({"-s", "0123456789a"}), 1, false},
        {"13-digit serial", good_db, with({"-s", "0123456789abc"}), 1, false},
        {"non-hex serial", good_db, with({"-s", "0123456789ag"}), 1, false},
        {"given folder missing", nothing,
         [](CaldimoTest& t) { return std::vector<std::string>{"-c", t.root_ + "/nope", "-u", t.user_file_}; }, 1, false},
        {"default folder missing", nothing, [](CaldimoTest& t) { return std::vector<std::string>{"-u", t.user_file_}; }, 0,
         false},
        {"default path is a file", [](CaldimoTest& t) { write(t.root_ + "/default-current", "x"); },
         [](CaldimoTest& t) { return std::vector<std::string>{"-u", t.user_file_}; }, 1, false},
        {"no user file option", good_db, [](CaldimoTest& t) { return std::vector<std::string>{"-c", t.dir_}; }, 1, false},
        {"user file missing", good_db,
         [](CaldimoTest& t) { return std::vector<std::string>{"-c", t.dir_, "-u", t.root_ + "/none"}; }, 1, false},
        {"user file with a final line break", [](CaldimoTest& t) { write(t.user_file_, "a\nb\nc\n"); }, standard, 1, false},
        {"user file of two lines", [](CaldimoTest& t) { write(t.user_file_, "a\nb"); }, standard, 1, false},
        {"empty internal user id", [](CaldimoTest& t) { write(t.user_file_, "\nb\nc"); }, standard, 1, false},
        {"device info fails", [](CaldimoTest& t) { t.device_.error = true; }, standard, 1, false},
        {"device info without version", [](CaldimoTest& t) { t.device_.values.erase("Version"); }, standard, 1, false},
        {"serial override needs no device serial",
         [](CaldimoTest& t) {
             t.device_.values.erase("SerialNumber");
             t.make_db({});
         },
         with({"-s", "0123456789AB"}), 0, true},
        {"given database missing", nothing, [](CaldimoTest& t) {
             return std::vector<std::string>{"-c", t.dir_, "-u", t.user_file_, "-d", t.root_ + "/no.db"};
         }, 1, false},
        {"given database is a directory", nothing, [](CaldimoTest& t) {
             return std::vector<std::string>{"-c", t.dir_, "-u", t.user_file_, "-d", t.dir_};
         }, 1, false},
        {"default database missing", nothing, standard, 0, false},
        {"not a database", [](CaldimoTest& t) { write(t.dir_ + "/bwc_db/bwc.db", "not sqlite at all, no no no"); },
         standard, 1, false},
        {"version 1.1", [](CaldimoTest& t) { t.make_db({}, "1.1"); }, standard, 0, false},
        {"version 1.5", [](CaldimoTest& t) { t.make_db({}, "1.5"); }, standard, 0, true},
        {"version 1.99", [](CaldimoTest& t) { t.make_db({}, "1.99"); }, standard, 1, false},
        {"version 2.0", [](CaldimoTest& t) { t.make_db({}, "2.0"); }, standard, 1, false},
        {"unparsable version", [](CaldimoTest& t) { t.make_db({}, "one"); }, standard, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        fs::remove_all(root_ + "/default-current");
        fs::create_directories(dir_ + "/bwc_db");
        fs::create_directories(dir_ + "/audit");
        write(dir_ + "/audit/old.audit", "{}");
        write(user_file_, "int-7\next-7\nkvt-7");
        // Undoes an error flag or erased value left by an earlier case, which would otherwise
        // decide the status of the next one.
        device_ = FakeDevice{};
        c.setup(*this);
        EXPECT_EQ(run(c.args(*this)), c.status);
        EXPECT_EQ(!fs::exists(dir_ + "/audit/old.audit"), c.audit_dir_touched);
    }
}

// The fraction always has six digits in these cases, so .5 becomes .500000. Minutes of the offset
// appear only when they are not zero: +05:30 stays whole while -08 has none.
TEST(CaldimoTime, FormOfTimes)
{
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case& c : {Case{"2024-03-04T05:06:07.5Z", "2024-03-04T05:06:07.500000Z"},
                          Case{"2024-03-04T05:06:07+05:30", "2024-03-04T05:06:07.000000+05:30"},
                          Case{"2024-03-04T05:06:07-08", "2024-03-04T05:06:07.000000-08"}}) {
        GDateTime* t = g_date_time_new_from_iso8601(c.in, nullptr);
        ASSERT_NE(t, nullptr) << c.in;
        EXPECT_EQ(caldimo::format_time(t), c.out);
        g_date_time_unref(t);
    }
    EXPECT_EQ(caldimo::format_time(nullptr), "<invalid>");
}

} // namespace
