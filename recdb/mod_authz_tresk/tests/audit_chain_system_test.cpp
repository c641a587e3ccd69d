// The audit chain in the sandbox: Apache httpd loads the authorisation module and runs the
// recordings CGI; sarvik records each media access through the audit mailbox; the test writes the
// session tokens as the companion-app daemon does and asks with curl.
#include "recdb/schema/recdb_schema.h"
#include "tests/harness/harness.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace h = bwc::harness;
using namespace std::chrono_literals;

// The same directory and port are spelled out again in kConf, which is a plain literal, so a
// change here has to be made there as well.
constexpr const char* kRun = "/run/audit-httpd";
// The tests read their results from this database, while the recording they refer to is put into
// the card copy below before sarvik starts.
constexpr const char* kLive = "/tmp/bwc.db";
constexpr const char* kCard = "/var/spool/storage/SD_DISK/current/bwc_db/bwc.db";
constexpr const char* kBase = "http://127.0.0.1:8080";

// The mode is set by chmod because the one given at creation is cut by the umask. The stream is a
// temporary that closes at the end of its statement, so the text is on disk before the mode
// changes.
void write_file(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Falls back to group 0 where the system has no www group.
gid_t www_gid()
{
    const group* g = getgrnam("www");
    return g ? g->gr_gid : 0;
}

// A session token file as the companion-app daemon writes it: "%ld:%s:%d\n", mode 0660 (the
// validity is text here, so that tests can write what that daemon never would).
std::string make_token(const std::string& user, long created_ago, const std::string& validity = "3600")
{
    // Makes every token name in this process different. The first is 000000A0000001: fourteen
    // hexadecimal digits, which the module's character check accepts.
    static int n = 0;
    const std::string name = bwc::strprintf("%014X", 0xA0000000u + static_cast<unsigned>(++n));
    const std::string path = std::string("/run/tresk/") + name;
    // A positive age lies in the past and a negative one in the future, so 3601 with the usual
    // validity of 3600 is one second too old. The file then goes to group www, as which the
    // server's workers read it.
    write_file(path, bwc::strprintf("%ld:%s:%s\n", static_cast<long>(time(nullptr)) - created_ago, user.c_str(), validity.c_str()),
               0660);
    (void)!chown(path.c_str(), 0, www_gid());
    return name;
}

// The code is -1 when curl could not be run to its end, and 0 when it ran but got no HTTP answer,
// for which it prints 000.
struct Http {
    int code = 0;
    std::string body;
};

Http curl(const std::string& path, std::vector<std::string> extra = {})
{
    const std::string out = "/tmp/curl-body";
    // Without this a request that yields no body would show the body of the one before.
    fs::remove(out);
    // The options -g and --path-as-is keep curl from interpreting brackets or tidying dot
    // segments, so the server gets the path as the test wrote it. Curl's own limit of 20 s is
    // below the 30 s given to the process, so a hanging request ends as a curl result.
    std::vector<std::string> argv{"curl", "-s", "-g", "--path-as-is", "-o", out, "-w", "%{http_code}", "-m", "20"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(kBase + path);
    auto r = h::run({.argv = argv, .echo = false}, 30s);
    if (!r) return {-1, r.error().message()};
    return {std::atoi(r->out().c_str()), read_file(out)};
}

Http post(const std::string& body)
{
    // Passed through a file with --data-binary, which sends the bytes unchanged, where plain -d
    // would strip line breaks.
    write_file("/tmp/curl-request", body);
    return curl("/cgi-bin/recordings",
                {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "@/tmp/curl-request"});
}

std::string query(const std::string& sql)
{
    // With immutable=1 SQLite takes no locks and does not watch for changes, so the reader cannot
    // get in sarvik's way. That only works because each call opens the file anew and closes it
    // after a single statement.
    const std::string uri = std::string("file:") + kLive + "?immutable=1";
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) return "<open>";
    recdb::DbPtr db(raw);
    auto v = recdb::query_text(db.get(), sql);
    // Errors and missing values come back as text in angle brackets, which shows up in a failed
    // comparison; the counting helpers below read such text as 0.
    if (!v) return "<" + v.error().message() + ">";
    return *v ? **v : "<none>";
}

// Rows pile up over the whole suite, so tests compare this count before and after a step instead
// of expecting a fixed total.
int audit_rows() { return std::atoi(query("SELECT count(*) FROM audit").c_str()); }

// Rows stored for `user` (names made by the tests, safe to quote).
int rows_of(const std::string& user)
{
    return std::atoi(query("SELECT count(*) FROM audit WHERE user = '" + user + "'").c_str());
}

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // Continues behind each hit, so overlapping matches are not counted.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The module logs at debug level because the tests look for its refusal of an illegal token, which
// is a debug message. The locations /load and /open lead to the same directory and differ only in
// who may pass, so comparing them shows the cost of the module alone.
const char* kConf = R"(ServerRoot "/run/audit-httpd"
Listen 127.0.0.1:8080
PidFile "/run/audit-httpd/httpd.pid"
DefaultRuntimeDir "/run/audit-httpd"
Mutex file:/run/audit-httpd default
ErrorLog "/run/audit-httpd/error.log"
LogLevel warn authz_tresk:debug
ServerName localhost
User www
Group www

LoadModule mpm_prefork_module /usr/lib/apache2/modules/mod_mpm_prefork.so
LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so
LoadModule alias_module /usr/lib/apache2/modules/mod_alias.so
LoadModule mime_module /usr/lib/apache2/modules/mod_mime.so
LoadModule cgi_module /usr/lib/apache2/modules/mod_cgi.so
LoadModule authz_tresk_module /usr/lib/apache2/modules/mod_authz_tresk.so

StartServers 2
MinSpareServers 2
MaxSpareServers 4
MaxRequestWorkers 8
KeepAlive On
TypesConfig /dev/null

<Directory />
    Options None
    AllowOverride None
    Require all denied
</Directory>

# Media programs of the companion app (stubs here), each access audited.
ScriptAlias "/cgi-bin/media.cgi" "/run/audit-httpd/cgi/media.cgi"
ScriptAlias "/cgi-bin/exportrecording.cgi" "/run/audit-httpd/cgi/exportrecording.cgi"
<Directory "/run/audit-httpd/cgi">
    Require norv-tresk
</Directory>

# The recordings API.
ScriptAlias "/cgi-bin/recordings" "/usr/lib/cgi-bin/recordings"
<Directory "/usr/lib/cgi-bin">
    Require all granted
</Directory>

# One static file behind the module and the same file without it, for the load figure.
Alias "/load" "/run/audit-httpd/static"
Alias "/open" "/run/audit-httpd/static"
<Location "/load">
    Require norv-tresk
</Location>
<Location "/open">
    Require all granted
</Location>
<Directory "/run/audit-httpd/static">
    Options None
</Directory>
)";

// The simulated platform, sarvik and the web server are started once and shared by all tests here,
// together with the database and the error log. A test must therefore not rely on empty tables or
// an empty log, and one that stops a process has to put it back.
class AuditChain : public ::testing::Test {
protected:
    // The order matters. Settings and the card database are in place before sarvik starts, and
    // sarvik is ready before the web server, whose module connects to the audit mailbox while it
    // is being configured.
    static void SetUpTestSuite()
    {
        fs::create_directories("/etc/bwc");
        write_file("/etc/bwc/features.json", R"({"features": ["AUDIT_TRAIL_RECORDING"]})");
        fs::create_directories("/etc/sarvik");
        write_file("/etc/sarvik/categories.json",
                   R"({"categories": [{"category_id": "c1", "category_name": "Traffic stop"}]})");
        make_card_copy();

        fs::create_directories("/run/tresk");
        // Together with the group set next, this lets the workers, which run as www, open token
        // files while other users stay out.
        chmod("/run/tresk", 0750);
        (void)!chown("/run/tresk", 0, www_gid());

        fs::create_directories(std::string(kRun) + "/cgi");
        fs::create_directories(std::string(kRun) + "/static");
        write_file(std::string(kRun) + "/httpd.conf", kConf);
        // Each stub answers with its own name and the query string it received, so a test can tell
        // which program ran and what reached it. The doubled percent sign survives strprintf as a
        // single one, for the shell's own printf to use.
        for (const char* stub : {"media.cgi", "exportrecording.cgi"})
            write_file(std::string(kRun) + "/cgi/" + stub,
                       bwc::strprintf("#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n%s %%s\\n' \"$QUERY_STRING\"\n", stub),
                       0755);
        // One plain file serves both load addresses. It bears the name of an audited program
        // because requests under /load have to be granted, and so recorded, by the module.
        write_file(std::string(kRun) + "/static/media.cgi", "frame\n");

        auto sim = h::Process::start({.argv = {"/usr/libexec/bwc-sim/sim-platform"}, .echo = false});
        ASSERT_TRUE(sim) << sim.error().message();
        // The pointer is now owned by the suite and is deleted in TearDownTestSuite.
        sim_ = sim->release();
        ASSERT_TRUE(sim_->wait_for_line("sim-platform: ready", 10s));
        start_sarvik();

        auto httpd = h::Process::start({.argv = {"/usr/sbin/apache2", "-f", std::string(kRun) + "/httpd.conf", "-DFOREGROUND"},
                                        .name = "httpd"});
        ASSERT_TRUE(httpd) << httpd.error().message();
        httpd_ = httpd->release();
        // Polls an address outside the module, so waiting needs no token and leaves no audit row.
        ASSERT_TRUE(h::wait_until([] { return curl("/open/media.cgi").code == 200; }, 15s, 100ms)) << error_log();
        // An answering server does not prove that the module is connected: its configuration step
        // logs a failed connection and still lets the server start.
        ASSERT_TRUE(httpd_->has_line("Opened shared memory at")) << httpd_->tail();
    }
    // Stops the processes in the reverse order of their start, so the web server goes before the
    // audit server it depends on. The checks are needed because a failed ASSERT in the setup can
    // leave later pointers null.
    static void TearDownTestSuite()
    {
        if (httpd_) httpd_->terminate(10s);
        delete httpd_;
        if (sarvik_) sarvik_->terminate(10s);
        delete sarvik_;
        if (sim_) sim_->terminate(5s);
        delete sim_;
    }
    // Stores one recording of five minutes with two ids: rec-main for the main track and rec-scrub
    // for the scrubber track. The cases below expect a row for access to the first and none for
    // the second.
    static void make_card_copy()
    {
        fs::create_directories(fs::path(kCard).parent_path());
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(kCard, &raw), SQLITE_OK);
        recdb::DbPtr db(raw);
        ASSERT_TRUE(recdb::prepare_schema(db.get()));
        ASSERT_TRUE(recdb::execute(db.get(),
                                   "INSERT INTO recording_groups_v2 (id, uuid, recording_id_bwc, recording_id_scrubber, "
                                   "starttime, stoptime) VALUES (1, 'u-1', 'rec-main', 'rec-scrub', "
                                   "'2026-12-27T10:00:00Z', '2026-12-27T10:05:00Z')"));
    }
    // Also used to bring sarvik back after a test has ended it. The old process object must be
    // deleted beforehand, since the pointer is simply overwritten. Both the log line and the bus
    // name are awaited, because the audit trail and the bus interface are each used by the tests.
    static void start_sarvik()
    {
        auto p = h::Process::start({.argv = {"/usr/bin/sarvik"}, .name = "sarvik"});
        ASSERT_TRUE(p) << p.error().message();
        sarvik_ = p->release();
        ASSERT_TRUE(sarvik_->wait_for_line("Audit trailing logging is: ENABLED", 15s)) << sarvik_->tail();
        ASSERT_TRUE(h::wait_for_bus_name("com.norv.bwc.Sarvik", 10s));
    }
    static std::string error_log() { return read_file(std::string(kRun) + "/error.log"); }
    static Http media(const std::string& path, const std::string& token)
    {
        return curl(path, {"-H", "NORV-TRESK: " + token});
    }

    static inline h::Process* sim_ = nullptr;
    static inline h::Process* sarvik_ = nullptr;
    static inline h::Process* httpd_ = nullptr;
};

TEST_F(AuditChain, ModuleGrantsOnlyRecordedAccessesWithAValidToken)
{
    const std::string x = "/cgi-bin/exportrecording.cgi";
    struct Case {
        const char* what;
        std::string path;
        std::optional<std::string> token;  // none: no header
        int code;
        int new_rows;
        const char* row_recording = nullptr;  // the new row's recording id, "NULL" for a live access
    };
    // Every token gets a user of its own. Repeated access by one user within a minute is stored as
    // a single row, which would make the count of new rows wrong if cases shared a name.
    int n = 0;
    auto user = [&n] { return "user-" + std::to_string(++n); };
    // All tokens are made while this table is built, so they age until their case comes up. The
    // one created 3590 s ago has about 10 s left, and the one from the future must be reached
    // within 30 s, which limits how slow earlier cases may be. The long URI has 21 characters
    // before its 240 letters, 261 in all, so it is over the limit of 255.
    const Case cases[] = {
        {"no token", "/cgi-bin/media.cgi", std::nullopt, 403, 0},
        {"empty token", "/cgi-bin/media.cgi", "", 403, 0},
        {"not hexadecimal", "/cgi-bin/media.cgi", "../../etc/passwd", 403, 0},
        {"128 digits", "/cgi-bin/media.cgi", std::string(128, 'A'), 403, 0},
        {"127 digits, no such file", "/cgi-bin/media.cgi", std::string(127, 'A'), 403, 0},
        {"expired", "/cgi-bin/media.cgi", make_token(user(), 3601), 403, 0},
        {"created in the future", "/cgi-bin/media.cgi", make_token(user(), -30), 403, 0},
        {"short validity over", "/cgi-bin/media.cgi", make_token(user(), 20, "10"), 403, 0},
        {"validity nan", "/cgi-bin/media.cgi", make_token(user(), 20, "nan"), 403, 0},
        {"validity inf", "/cgi-bin/media.cgi", make_token(user(), 20, "inf"), 403, 0},
        {"empty user", "/cgi-bin/media.cgi", make_token("", 0), 403, 0},
        {"64-character user", "/cgi-bin/media.cgi", make_token(std::string(64, 'u'), 0), 403, 0},
        {"valid near its end", "/cgi-bin/media.cgi", make_token(user(), 3590), 200, 1, "NULL"},
        {"live access", "/cgi-bin/media.cgi?x=1", make_token(user(), 0), 200, 1, "NULL"},
        {"recording access", x + "?recordingid=rec-main", make_token(user(), 0), 200, 1, "rec-main"},
        {"encoded parameter name", x + "?recording%69d=rec-main", make_token(user(), 0), 200, 1, "rec-main"},
        {"scrubber track", x + "?recordingid=rec-scrub", make_token(user(), 0), 200, 0},
        {"unknown recording", x + "?recordingid=nope", make_token(user(), 0), 403, 0},
        {"export without query", x, make_token(user(), 0), 403, 0},
        {"repeated parameter", x + "?recordingid=rec-main&recordingid=rec-scrub", make_token(user(), 0), 403, 0},
        {"encoded separator", x + "?recordingid=rec-scrub%26recordingid%3Drec-main", make_token(user(), 0), 403, 0},
        {"path info after the CGI", x + "/media.cgi?recordingid=rec-scrub", make_token(user(), 0), 403, 0},
        {"unaudited program name", "/cgi-bin/media.cgi%3F/x", make_token(user(), 0), 403, 0},
        {"URI longer than 255", "/cgi-bin/media.cgi?p=" + std::string(240, 'a'), make_token(user(), 0), 403, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case, so the difference below covers this single request, refused or
        // granted.
        const int before = audit_rows();
        Http r = c.token ? media(c.path, *c.token) : curl(c.path);
        EXPECT_EQ(r.code, c.code) << r.body;
        EXPECT_EQ(audit_rows() - before, c.new_rows);
        if (c.row_recording) {
            // The highest id is the row just added. NULL is turned into text so that a live access
            // can be compared like a recording id.
            EXPECT_EQ(query("SELECT ifnull(recording_id, 'NULL') FROM audit ORDER BY id DESC LIMIT 1"), c.row_recording);
        }
    }
    // The stub behind the module saw the query as sent.
    Http ok = media(x + "?recordingid=rec-main", make_token("late", 0));
    EXPECT_EQ(ok.body, "exportrecording.cgi recordingid=rec-main\n");
    EXPECT_NE(error_log().find("Token contains illegal characters: ../../etc/passwd"), std::string::npos);
    // This message is written only when the audit client turns the entry down. It shows that the
    // long address passed the module's own checks and was refused at the recording step.
    EXPECT_NE(error_log().find("Failed to log audit request for '/cgi-bin/media.cgi?p="), std::string::npos);
}

TEST_F(AuditChain, SameAccessWithinAMinuteIsOneRow)
{
    const std::string token = make_token("repeat-user", 0);
    const int before = audit_rows();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(media("/cgi-bin/exportrecording.cgi?recordingid=rec-main", token).code, 200);
    EXPECT_EQ(audit_rows() - before, 1);
    // Type 2 is an access to a recording, and the range is that of the recording, not of the
    // request: 1798365600 is 2026-12-27T10:00:00Z, and the end is 300 s later.
    EXPECT_EQ(query("SELECT user || ' ' || event_type || ' ' || range_start || ' ' || range_end FROM audit ORDER BY id DESC LIMIT 1"),
              "repeat-user 2 1798365600 1798365900");
}

TEST_F(AuditChain, RecordingsCgiAnswersThroughTheBus)
{
    struct Case {
        const char* what;
        std::string request;  // empty: a GET without body
        int code;
        std::string body;
    };
    // The order counts: createBookmark must come before retrieveBookmark, which asks for the id 1
    // that it created. Requests that are not usable JSON get status 400 and no body, while errors
    // of a method come with status 200 and an error object. The id 4294967297 is 2^32 + 1, which
    // would turn into the existing recording 1 if it were cut to 32 bits.
    const Case cases[] = {
        {"GET without body", "", 400, ""},
        {"bad JSON", "{", 400, ""},
        {"getVersion", R"({"apiVersion": "1.0", "context": "c7", "method": "getVersion"})", 200,
         "{\n  \"apiVersion\": \"1.0\",\n  \"context\": \"c7\",\n  \"method\": \"getVersion\",\n  \"data\": {\n"
         "    \"Version\": \"1.1\"\n  }\n}"},
        {"getCategories", R"({"apiVersion": "1.1", "method": "getCategories"})", 200,
         "{\n  \"apiVersion\": \"1.1\",\n  \"context\": \"none\",\n  \"method\": \"getCategories\",\n  \"data\": {\n"
         "    \"categories\": [\n      {\n        \"category_id\": \"c1\",\n        \"category_name\": \"Traffic stop\"\n"
         "      }\n    ]\n  }\n}"},
        {"createBookmark", R"({"apiVersion": "1.1", "method": "createBookmark", "params": {"record_id": 1, "start_time": "2026-12-27T10:01:00Z"}})",
         200,
         "{\n  \"apiVersion\": \"1.1\",\n  \"context\": \"none\",\n  \"method\": \"createBookmark\",\n  \"data\": {\n"
         "    \"created_bookmark_id\": 1\n  }\n}"},
        {"retrieveBookmark", R"({"apiVersion": "1.1", "method": "retrieveBookmark", "params": {"bookmark_id": 1}})", 200,
         "{\n  \"apiVersion\": \"1.1\",\n  \"context\": \"none\",\n  \"method\": \"retrieveBookmark\",\n  \"data\": {\n"
         "    \"id\": 1,\n    \"record_id\": 1,\n    \"description\": \"\",\n    \"category_id\": \"\",\n"
         "    \"category_name\": \"\",\n    \"tags\": \"\",\n    \"starttime\": \"2026-12-27T10:01:00Z\",\n"
         "    \"end_time\": \"\"\n  }\n}"},
        {"bookmark for a missing recording",
         R"({"apiVersion": "1.1", "method": "createBookmark", "params": {"record_id": 99, "start_time": "2026-12-27T10:01:00Z"}})",
         200, "<error 10005>"},
        {"id beyond int32", R"({"apiVersion": "1.0", "method": "updateRecording", "params": {"id": 4294967297, "description": "d"}})",
         200,
         "{\n  \"apiVersion\": \"1.0\",\n  \"context\": \"none\",\n  \"method\": \"updateRecording\",\n  \"error\": {\n"
         "    \"code\": 10003,\n    \"message\": \"Parameter 'id' is out of range\"\n  }\n}"},
        {"deprecated method", R"({"apiVersion": "1.1", "method": "getRecordings"})", 200,
         "{\n  \"apiVersion\": \"1.1\",\n  \"context\": \"none\",\n  \"method\": \"getRecordings\",\n  \"error\": {\n"
         "    \"code\": 10001,\n    \"message\": \"Error method: 'getRecordings' has been deprecated and can not be used in API version 1.1\"\n"
         "  }\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Http r = c.request.empty() ? curl("/cgi-bin/recordings") : post(c.request);
        EXPECT_EQ(r.code, c.code);
        // A marker, not a body: here only the error code is checked and the wording of the message
        // is left open.
        if (c.body == "<error 10005>") {
            EXPECT_NE(r.body.find("\"code\": 10005"), std::string::npos) << r.body;
        } else {
            EXPECT_EQ(r.body, c.body);
        }
    }
    Http recs = post(R"({"apiVersion": "1.1", "method": "retrieveRecordings"})");
    EXPECT_EQ(recs.code, 200);
    EXPECT_NE(recs.body.find("\"recording_id_bwc\": \"rec-main\""), std::string::npos) << recs.body;
}

// sarvik ended in an orderly way and killed (its mailbox then never says closing), then started
// again as its unit does: meanwhile every audited request is refused at once rather than after
// the audit time-out, and afterwards the same web server grants again, each access with its row.
TEST_F(AuditChain, ZzServerRestartIsPickedUpWithoutRestartingTheWebServer)
{
    struct Case {
        const char* what;
        int sig;
    };
    const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGKILL", SIGKILL}};
    // The quote right after the path keeps refusals of addresses with a query, such as the long
    // one tested earlier, out of the count.
    const std::string eio = "Failed to log audit request for '/cgi-bin/media.cgi': Input/output error";
    const std::string renewed = "Audit server is available again";
    const pid_t httpd_pid = httpd_->pid();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tag = c.what;
        ASSERT_EQ(media("/cgi-bin/media.cgi", make_token("before-" + tag, 0)).code, 200);
        EXPECT_EQ(rows_of("before-" + tag), 1);
        // Earlier tests and the earlier case have written to the same log, so only the increase
        // from here on is judged.
        const size_t refusals = occurrences(error_log(), eio);
        const size_t renewals = occurrences(error_log(), renewed);

        ASSERT_TRUE(sarvik_->signal(c.sig));
        auto st = sarvik_->wait(10s);
        ASSERT_TRUE(st) << st.error().message();
        // After SIGTERM sarvik must finish by itself with success; after SIGKILL the status must
        // name the signal, which proves that it had no chance to close its mailbox.
        if (c.sig == SIGTERM) {
            EXPECT_TRUE(st->success()) << st->describe();
        } else {
            EXPECT_EQ(st->signal, SIGKILL) << st->describe();
        }
        // Clears the way for start_sarvik, and leaves null for the teardown should the restart
        // fail.
        delete sarvik_;
        sarvik_ = nullptr;

        const auto down = std::chrono::steady_clock::now();
        EXPECT_EQ(media("/cgi-bin/media.cgi", make_token("down-" + tag, 0)).code, 403);
        // The bound lies well under the 5 s the module gives the audit client, so a request that
        // waited for the time-out would be noticed.
        EXPECT_LT(std::chrono::steady_clock::now() - down, 2s) << "refused without waiting for the audit time-out";
        EXPECT_EQ(rows_of("down-" + tag), 0);
        EXPECT_GT(occurrences(error_log(), eio), refusals) << error_log();

        // The unit's restart delay, then the unit's command.
        std::this_thread::sleep_for(100ms);
        start_sarvik();
        const auto t0 = std::chrono::steady_clock::now();
        int attempt = 0;
        std::string user;
        EXPECT_TRUE(h::wait_until(
            [&] {
                // A new user for each attempt makes the row check after the loop speak of the
                // granted attempt alone, whatever the refused ones did.
                user = "back-" + tag + "-" + std::to_string(++attempt);
                return media("/cgi-bin/media.cgi", make_token(user, 0)).code == 200;
            },
            20s, 200ms))
            << error_log();
        std::fprintf(stderr, "%s: access granted again %.1f s after sarvik's restart\n", c.what,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        EXPECT_EQ(rows_of(user), 1);
        // One grant shows only that one worker has the new connection. More requests, each with a
        // new user and its own row, make it likelier to meet a worker that was left with the old
        // one.
        for (int i = 0; i < 3; ++i) {
            const std::string next = "after-" + tag + "-" + std::to_string(i);
            EXPECT_EQ(media("/cgi-bin/media.cgi", make_token(next, 0)).code, 200);
            EXPECT_EQ(rows_of(next), 1);
        }
        // The graceful restart replaces the workers but not the master, so the process id must be
        // the same and the process must have no exit status yet.
        EXPECT_EQ(httpd_->pid(), httpd_pid);
        EXPECT_FALSE(httpd_->status().has_value()) << "the web server kept running";
        // Exactly one renewal for each restart of sarvik: a higher count would mean that the
        // master kept renewing its workers although the connection was usable again.
        EXPECT_EQ(occurrences(error_log(), renewed), renewals + 1) << error_log();
    }
}

// Requests per second and 99th percentile through the module against the same file without it.
TEST_F(AuditChain, LoadFigure)
{
    const std::string token = make_token("load-user", 0);
    // Runs the benchmark tool once, prints the figures and returns the requests per second. Since
    // it returns a value it cannot use the ASSERT macros; a failed run yields 0 and is caught by
    // the callers' checks.
    auto bench = [&](const char* path, bool with_token, int clients) {
        // The option -t sets a large request count of its own, so -n has to follow it to take
        // effect. A run thus ends after 1000 requests or 10 s, whichever comes first.
        std::vector<std::string> argv{"ab", "-q", "-t", "10", "-n", "1000", "-c", std::to_string(clients), "-k"};
        if (with_token) argv.insert(argv.end(), {"-H", "NORV-TRESK: " + token});
        argv.push_back(std::string(kBase) + path);
        auto r = h::run({.argv = argv, .echo = false}, 60s);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        std::string out = r ? r->out() : "";
        std::smatch m;
        double rps = 0, p99 = 0;
        // The start values differ on purpose. The line on failed requests is always printed, so -1
        // exposes output that could not be read; the line on other responses appears only when
        // there were some, so its absence means 0.
        long failed = -1, non2xx = 0;
        if (std::regex_search(out, m, std::regex(R"(Requests per second:\s+([0-9.]+))"))) rps = std::stod(m[1]);
        if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+([0-9]+))"))) p99 = std::stod(m[1]);
        if (std::regex_search(out, m, std::regex(R"(Failed requests:\s+([0-9]+))"))) failed = std::stol(m[1]);
        if (std::regex_search(out, m, std::regex(R"(Non-2xx responses:\s+([0-9]+))"))) non2xx = std::stol(m[1]);
        EXPECT_EQ(failed, 0) << out;
        EXPECT_EQ(non2xx, 0) << out;
        std::fprintf(stderr, "LOAD %-16s %d clients %8.0f requests/s  p99 %4.0f ms\n", path, clients, rps, p99);
        return rps;
    };
    // The open address comes first as the base for comparison. The figures are only printed: the
    // test demands that requests succeed and sets no speed to reach, as that depends on the
    // machine.
    for (int clients : {1, 4}) {
        EXPECT_GT(bench("/open/media.cgi", false, clients), 0);
        EXPECT_GT(bench("/load/media.cgi", true, clients), 0);
    }
}

} // namespace
