// Session tokens and media access levels with their real readers, in the sandbox: Apache httpd
// with the authorisation module checks the tokens written here on every media request, sarvik
// records each access through the audit mailbox, and the access-level define file written here
// decides which media paths the web server opens.
#include "companion/lumbrin/ldx_util.h"
#include "companion/lumbrin/tests/audit_db.h"
#include "tests/harness/harness.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace h = bwc::harness;
using namespace std::chrono_literals;
using namespace lumbrin;

// The configuration text in kConf repeats this directory and the port of kBase as plain literals,
// so a change here has to be made there too.
constexpr const char* kRun = "/run/lumbrin-httpd";
constexpr const char* kBase = "http://127.0.0.1:8081";

// The stream is a temporary that closes at the end of its statement, so the text is on disk before
// the mode changes. The chmod sets the bits exactly, where creation alone would leave them subject
// to the umask.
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

// Returns the status code that curl prints through -w, with the body thrown away. Without any HTTP
// response curl prints 000, which becomes 0, and a run that yields no result gives -1, so neither
// can pass for an expected 200 or 403. Curl's own limit of 20 s ends before the harness limit of
// 30 s.
int http_get(const std::string& path, const std::string& token = "")
{
    std::vector<std::string> argv{"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "20"};
    // An empty token sends no header at all, which is how the tests make a request without a
    // token.
    if (!token.empty()) argv.insert(argv.end(), {"-H", "NORV-TRESK: " + token});
    argv.push_back(kBase + path);
    auto r = h::run({.argv = argv, .echo = false}, 30s);
    return r ? std::atoi(r->out().c_str()) : -1;
}

std::string query(const std::string& sql) { return lumbrin::testing::query_live_db(sql); }

// The web server's configuration: the access-level file decides which media paths exist; every
// media path needs a session token.
const char* kConf = R"(ServerRoot "/run/lumbrin-httpd"
Listen 127.0.0.1:8081
PidFile "/run/lumbrin-httpd/httpd.pid"
DefaultRuntimeDir "/run/lumbrin-httpd"
Mutex file:/run/lumbrin-httpd default
ErrorLog "/run/lumbrin-httpd/error.log"
LogLevel warn authz_tresk:debug
ServerName localhost
User www
Group www
LoadModule mpm_prefork_module /usr/lib/apache2/modules/mod_mpm_prefork.so
LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so
LoadModule alias_module /usr/lib/apache2/modules/mod_alias.so
LoadModule cgi_module /usr/lib/apache2/modules/mod_cgi.so
LoadModule authz_tresk_module /usr/lib/apache2/modules/mod_authz_tresk.so
StartServers 1
MinSpareServers 1
MaxSpareServers 2
<Directory />
    Require all denied
</Directory>

Include /run/apache2/ldx_access.def
<IfDefine APACHE_LDX_MEDIA_ACCESS_LIVE>
    ScriptAlias "/live/media.cgi" "/run/lumbrin-httpd/cgi/media.cgi"
</IfDefine>
<IfDefine APACHE_LDX_MEDIA_ACCESS_PLAYBACK>
    ScriptAlias "/playback/media.cgi" "/run/lumbrin-httpd/cgi/media.cgi"
</IfDefine>
<Directory "/run/lumbrin-httpd/cgi">
    Require norv-tresk
</Directory>

Alias "/ready" "/run/lumbrin-httpd/static"
<Directory "/run/lumbrin-httpd/static">
    Require all granted
</Directory>
)";

class TokenChain : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // In place before sarvik starts, since the set-up later waits for sarvik to report audit
        // trailing as enabled.
        fs::create_directories("/etc/bwc");
        write_file("/etc/bwc/features.json", R"({"features": ["AUDIT_TRAIL_RECORDING"]})");
        // The token directory: written by the daemon, read by the web server's group.
        const group* www = getgrnam("www");
        ASSERT_NE(www, nullptr);
        fs::create_directories(kSessionTokenDir);
        ASSERT_EQ(chown(kSessionTokenDir, 0, www->gr_gid), 0);
        // The set-group-ID bit makes files created here inherit the www group, so the server's
        // workers, which run as www, can read a token through its group bits.
        ASSERT_EQ(chmod(kSessionTokenDir, 02770), 0);
        fs::create_directories("/run/apache2");
        fs::create_directories(std::string(kRun) + "/cgi");
        fs::create_directories(std::string(kRun) + "/static");
        write_file(std::string(kRun) + "/httpd.conf", kConf);
        // The script needs its execute bits to run as a CGI. The doubled backslashes leave the
        // escapes for the shell's printf, which turns them into the header line and the blank line
        // that ends the headers.
        write_file(std::string(kRun) + "/cgi/media.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nframe\\n'\n", 0755);
        write_file(std::string(kRun) + "/static/index", "ok\n");

        // The simulator has to report ready before sarvik is started. Each release() hands a raw
        // pointer to a static member, which TearDownTestSuite deletes.
        auto sim = h::Process::start({.argv = {"/usr/libexec/bwc-sim/sim-platform"}, .echo = false});
        ASSERT_TRUE(sim) << sim.error().message();
        sim_ = sim->release();
        ASSERT_TRUE(sim_->wait_for_line("sim-platform: ready", 10s));
        auto p = h::Process::start({.argv = {"/usr/bin/sarvik"}, .name = "sarvik"});
        ASSERT_TRUE(p) << p.error().message();
        sarvik_ = p->release();
        ASSERT_TRUE(sarvik_->wait_for_line("Audit trailing logging is: ENABLED", 15s)) << sarvik_->tail();
    }
    // Stops the processes in the reverse of their start order. The null checks cover a set-up that
    // ended early at a failed ASSERT, where some of them were never started.
    static void TearDownTestSuite()
    {
        stop_httpd();
        if (sarvik_) sarvik_->terminate(10s);
        delete sarvik_;
        if (sim_) sim_->terminate(5s);
        delete sim_;
    }
    // (Re)starts the web server, which reads the access-level file at its start.
    static void start_httpd(uint32_t level)
    {
        // The old server has to be gone first, because the new one listens on the same port and
        // uses the same PID file.
        stop_httpd();
        GError* err = nullptr;
        // Written before the launch because the Include in kConf is read as the server starts; a
        // later change of the file would not alter the paths of a running server.
        ASSERT_TRUE(ldx_util_write_access_level_file(level, &err)) << err->message;
        auto httpd = h::Process::start(
            {.argv = {"/usr/sbin/apache2", "-f", std::string(kRun) + "/httpd.conf", "-DFOREGROUND"}, .name = "httpd"});
        ASSERT_TRUE(httpd) << httpd.error().message();
        httpd_ = httpd->release();
        // The ready path needs no token and lies outside the access-level blocks, so this poll
        // succeeds at level 0 as well.
        ASSERT_TRUE(h::wait_until([] { return http_get("/ready/index") == 200; }, 15s, 100ms))
            << read_file(std::string(kRun) + "/error.log");
    }
    static void stop_httpd()
    {
        if (httpd_) httpd_->terminate(10s);
        delete httpd_;
        // Clearing the pointer lets this run again without a server, as happens on the first
        // start_httpd.
        httpd_ = nullptr;
    }
    // The token is the bare name of the file, so only the last path component is returned for use
    // in the request header. If generation fails, the path stays empty and later requests go out
    // without a header.
    static std::string token_for(const std::string& user)
    {
        std::string path;
        GError* err = nullptr;
        EXPECT_TRUE(ldx_util_generate_session_token(kSessionTokenDir, user, &path, &err)) << (err ? err->message : "");
        return fs::path(path).filename();
    }
    static int rows(const std::string& user) { return std::atoi(query("SELECT count(*) FROM audit WHERE user = '" + user + "'").c_str()); }

    static inline h::Process* sim_ = nullptr;
    static inline h::Process* sarvik_ = nullptr;
    static inline h::Process* httpd_ = nullptr;
};

TEST_F(TokenChain, GeneratedTokenIsGrantedAndAuditedUntilItsLifetimeEnds)
{
    start_httpd(2);
    const std::string token = token_for("officer-7");
    EXPECT_EQ(http_get("/live/media.cgi"), 403) << "no token";
    EXPECT_EQ(http_get("/live/media.cgi", token), 200) << read_file(std::string(kRun) + "/error.log");
    EXPECT_EQ(rows("officer-7"), 1);

    // Created 3601 s ago: past its 3600 s.
    const std::string path = std::string(kSessionTokenDir) + token;
    const std::string line = read_file(path);
    // atol stops at the colon and yields just the creation time. Rebuilding the line from it
    // checks the whole format without knowing the clock's value.
    const long created = std::atol(line.c_str());
    EXPECT_EQ(line, std::to_string(created) + ":officer-7:3600\n");
    // Rewriting the existing file keeps its owner and group, and 0640 still lets the group read
    // it, so the refusal that follows comes from the token's age and not from a file the server
    // cannot open.
    write_file(path, std::to_string(created - 3601) + ":officer-7:3600\n", 0640);
    EXPECT_EQ(http_get("/live/media.cgi", token), 403);
    EXPECT_EQ(rows("officer-7"), 1) << "a refused token is not audited";

    // A fresh token works until the clean-up removes it.
    const std::string second = token_for("officer-8");
    EXPECT_EQ(http_get("/playback/media.cgi", second), 200);
    EXPECT_EQ(rows("officer-8"), 1);
    GError* err = nullptr;
    ASSERT_TRUE(ldx_util_clear_session_tokens(kSessionTokenDir, &err)) << err->message;
    // Both the expired token and the fresh one are gone, while the directory itself stays.
    EXPECT_TRUE(fs::is_empty(kSessionTokenDir));
    EXPECT_EQ(http_get("/playback/media.cgi", second), 403);
}

TEST_F(TokenChain, AccessLevelOpensItsPaths)
{
    // At a level that lacks a ScriptAlias, the request falls through to the default document root,
    // which the root Directory block denies. That gives 403 instead of 404, although the token
    // sent is a fresh one.
    struct Case {
        uint32_t level;
        int live;
        int playback;
    } cases[] = {{0, 403, 403}, {1, 200, 403}, {2, 200, 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        start_httpd(c.level);
        const std::string token = token_for("level-user-" + std::to_string(c.level));
        EXPECT_EQ(http_get("/live/media.cgi", token), c.live);
        EXPECT_EQ(http_get("/playback/media.cgi", token), c.playback);
    }
}

// A token that cannot be written whole leaves no file behind.
TEST_F(TokenChain, FullFileSystemLeavesNoToken)
{
    const std::string dir = "/run/full-tokens";
    fs::create_directories(dir);
    // A tiny file system of its own can be filled without touching the rest of the sandbox;
    // mounting it needs root rights.
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k,mode=0755"), 0) << strerror(errno);
    {
        std::ofstream filler(dir + "/filler");
        const std::string block(4096, 'x');
        // Up to 256 KiB is offered to a 16 KiB file system. Flushing after each block makes the
        // full disk show up in the stream state at once, which ends the loop.
        for (int i = 0; i < 64 && filler; ++i) filler << block << std::flush;
    }
    std::string path = "untouched";
    GError* err = nullptr;
    EXPECT_FALSE(ldx_util_generate_session_token(dir.c_str(), "officer-9", &path, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err->message, "could not write token file: No space left on device");
    g_clear_error(&err);
    EXPECT_EQ(path, "untouched");
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    // The listing holds the filler alone, so the partly made token file was removed again.
    EXPECT_EQ(names, std::vector<std::string>{"filler"});
    umount(dir.c_str());
}

} // namespace
