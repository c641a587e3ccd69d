// vistrel in the sandbox. The test authorities join the system's trusted roots
// ("/etc/ssl/certs/ca-certificates.crt", an overlay here), as production trusts those alone.
// Scripted servers (bwc_test_http_server) meet the downloader in-process with short pauses; Apache
// with mod_ssl and tinyproxy meet the installed daemon on the private bus.
#include "controller/vistrel/vistrel.h"

#include "base/dbus.h"
#include "docked/https/tests/http_server.h"
#include "tests/harness/harness.h"
#include "tests/harness/pki/pki.h"
#include "webdav_server.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

using namespace std::chrono_literals;
namespace h = bwc::harness;
namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// A file served by Apache, last changed `age` ago: a file changed within the current second gets
// a weak ETag, which turns strong a second later.
void serve_file(const std::string& path, const std::string& data, std::chrono::seconds age)
{
    spit(path, data);
    // Writing the file set its time to now, so the shift into the past has to follow the write.
    auto t = fs::last_write_time(path);
    fs::last_write_time(path, t - age);
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool can_connect(int port)
{
    // Each probe opens and closes its own socket, so polling this until a server listens does not
    // pile up descriptors.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

unsigned mode_of(const std::string& path)
{
    struct stat st {};
    // The mask drops the file type and keeps the permission, set-id and sticky bits. A missing
    // file gives 0, which fails a comparison with 0600 or 0644.
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The state file's map, or nullopt when it is not well-formed.
std::optional<std::map<std::string, std::string>> state_of(const std::string& dir)
{
    json_error_t err;
    json_t* root = json_load_file((dir + "/etag_state.json").c_str(), 0, &err);
    // A file that is absent and one that does not parse both end here. Valid JSON without a "Map"
    // object gives an empty map instead, since the loop below then has nothing to visit.
    if (!root) return std::nullopt;
    std::map<std::string, std::string> out;
    const char* k;
    json_t* v;
    json_object_foreach(json_object_get(root, "Map"), k, v) out[k] = json_string_value(v);
    json_decref(root);
    return out;
}

// Test PKI, made once; its authorities are trusted system-wide inside the sandbox.
struct Pki {
    std::string dir;
    Pki()
    {
        // Static, so the directory with the keys and certificates lasts until the process ends,
        // beyond the tests that use its paths.
        static h::TempDir tmp;
        dir = tmp.path();
        auto st = bwc::pki::write_set(dir, "localhost", "B7D2F982000C");
        EXPECT_TRUE(st.has_value());
        // Appended, so the authorities already in the bundle stay. The function-local static in
        // get() keeps this to one append per process.
        std::ofstream roots("/etc/ssl/certs/ca-certificates.crt", std::ios::app);
        roots << slurp(dir + "/ca.pem");
    }
    static const Pki& get()
    {
        static Pki p;
        return p;
    }
};

// ---------------------------------------------------------------------------------------------
// Scripted servers, the downloader in-process

using Reply = std::function<std::string(const bwc::testhttp::Request&)>;

// Fixture for tests that run the downloader in the test process against a scripted server. A test
// first sets up the server, then uses call() and checks the files in work, the returned text and
// the requests the server saw.
class Scripted : public ::testing::Test {
protected:
    void SetUp() override { Pki::get(); }

    // A TLS server (no client certificate asked for) answering with `reply`.
    void serve(Reply reply, const std::string& cert = "server")
    {
        const auto& p = Pki::get();
        bwc::testhttp::TlsFiles tls{p.dir + "/" + cert + ".pem", p.dir + "/" + cert + "-key.pem", ""};
        // Assigning a new server drops the previous one together with its request log and port.
        // requests() therefore covers only the time since the last serve(), and url() has to be
        // built after it.
        server = std::make_unique<bwc::testhttp::Server>(
            [reply](const bwc::testhttp::Request& r, const bwc::testhttp::Server::Write& w, const std::atomic<bool>&) {
                w(reply(r));
            },
            tls);
    }
    std::string url(const std::string& path = "/gnss") const
    {
        return "https://127.0.0.1:" + std::to_string(server->port()) + path;
    }
    std::pair<bool, std::string> call(const std::string& server_url, const std::string& proxy = "")
    {
        // A new Downloader for each call picks up changes a test made to config, and carries
        // nothing over in memory: what one call knows of an earlier one comes from the files in
        // work.
        bwc::vistrel::Downloader d(config, log);
        return d.StartDownload(server_url, proxy);
    }
    std::vector<std::string> requests()
    {
        std::vector<std::string> out;
        // The server's log is not consumed, so a second look returns the earlier requests again,
        // unlike the daemon fixture's requests().
        for (const auto& r : server->requests()) out.push_back(r.method + " " + r.target);
        return out;
    }

    h::TempDir work;
    // The initializer reads work, so work must stay declared above it. The pause is cut to 10 ms
    // so that three failing attempts do not slow the test.
    bwc::vistrel::Config config = [this] {
        bwc::vistrel::Config c;
        c.workdir = work.path();
        c.retry_pause = 10ms;
        c.request_limit = 20s;
        return c;
    }();
    bwc::logger::Logger log{"main:", bwc::logger::Debug, 2};
    std::unique_ptr<bwc::testhttp::Server> server;
};

// Builds one complete response. With head set, the length still describes the body but the body is
// left out, as HTTP requires for HEAD: for "data" the header says 4 and nothing follows the blank
// line. Each entry in headers must bring its own CRLF.
std::string answer(const std::string& status, const std::string& headers, const std::string& body, bool head)
{
    return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + (head ? "" : body);
}

TEST(VistrelPaths, IdIsOneMorePathSegmentCleaned)
{
    struct Case {
        const char* target;
        const char* id;
        const char* want;
    };
    // The id goes behind the cleaned path and before the query. In "/a/./b/../gnss" the "."
    // vanishes and "b/.." cancels out, leaving "/a/gnss" and then "/a/gnss/4E2". Segments that
    // would climb above the root are dropped, so "/../.." yields "/4E2".
    for (const Case& c : {Case{"/gnss", "4F6.1", "/gnss/4F6.1"}, Case{"/", "4E2", "/4E2"},
                          Case{"/gnss/", "4E2", "/gnss/4E2"}, Case{"//a//b/", "4F6", "/a/b/4F6"},
                          Case{"/a/./b/../gnss", "4E2", "/a/gnss/4E2"}, Case{"/../..", "4E2", "/4E2"},
                          Case{"/gnss?key=1", "4F6", "/gnss/4F6?key=1"}})
        EXPECT_EQ(bwc::vistrel::JoinPath(c.target, c.id), c.want) << c.target;
}

TEST_F(Scripted, RefusedUrlsNeverReachTheNetwork)
{
    // This server would answer with 200, so an empty request log at the end shows that the URLs
    // were refused beforehand and not that a connection failed.
    serve([](const auto&) { return answer("200 OK", "", "", false); });
    struct Case {
        std::string server, proxy, text;
    };
    // The plain http case uses the live server's own port, so the scheme alone is the reason for
    // refusal. The proxy cases pair a valid server URL with a bad proxy, so that only the proxy
    // can be at issue.
    const std::vector<Case> cases = {
        {"", "", "^no server url provided$"},
        {"http://127.0.0.1:" + std::to_string(server->port()) + "/gnss", "", "^malformed server url: malformed URL: .*https only"},
        {"file:///etc/passwd", "", "^malformed server url: malformed URL: .*\"file\""},
        {"gnss/relative", "", "^malformed server url: malformed URL: .*missing scheme"},
        {"https://", "", "^malformed server url: malformed URL: "},
        {url(), "socks5://127.0.0.1:1080", "^malformed proxy$"},
        {url(), "https://127.0.0.1:3128", "^malformed proxy$"},
        {url(), "proxy-without-scheme", "^malformed proxy$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server + " | " + c.proxy);
        auto [ok, text] = call(c.server, c.proxy);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(std::regex_search(text, std::regex(c.text))) << text;
    }
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(exists(work.file("etag_state.json")));
}

TEST_F(Scripted, ServerAnswersThatFail)
{
    // One way for a server to fail: its reply function, the certificate it presents and the error
    // expected from the downloader. The certificate defaults to the trusted one, so only the TLS
    // cases name another.
    struct Case {
        const char* name;
        Reply reply;
        const char* text; // regular expression for the failure text
        const char* cert = "server";
    };
    // 17 MiB is 17825792 bytes, one MiB above the limit of 16777216 named in the expected text.
    const std::string big(17u << 20, 'b');
    // The HEAD succeeds in the first and third cases, which moves the failure to the GET. The body
    // sent with length "12x" is exactly 12 bytes long, so a parser that stopped at the digits
    // would accept it as complete. The redirect fails by its status, without its target being
    // requested.
    const std::vector<Case> cases = {
        {"Content-Length that is not a number",
         [](const auto& r) {
             if (r.method == "HEAD") return answer("200 OK", "Etag: \"n\"\r\n", "", true);
             return std::string("HTTP/1.1 200 OK\r\nEtag: \"n\"\r\nContent-Length: 12x\r\nConnection: close\r\n\r\n12345678912x");
         },
         "^failed to GET hwid 4E2: "},
        {"a redirect to plain http",
         [](const auto&) { return answer("302 Found", "Location: http://127.0.0.1:1/gnss/4E2\r\n", "", false); },
         "^failed to HEAD hwid 4E2: request failed with status code 302 Found$"},
        {"a body above 16 MiB",
         [&big](const auto& r) { return answer("200 OK", "Etag: \"big\"\r\n", big, r.method == "HEAD"); },
         "^failed to GET hwid 4E2: .*larger than 16777216 bytes"},
        {"an authority the system does not trust",
         [](const auto& r) { return answer("200 OK", "Etag: \"x\"\r\n", "data", r.method == "HEAD"); },
         "^failed to HEAD hwid 4E2: tls handshake: .*certificate verify failed", "foreign-server"},
        {"a certificate for another name",
         [](const auto& r) { return answer("200 OK", "Etag: \"x\"\r\n", "data", r.method == "HEAD"); },
         "^failed to HEAD hwid 4E2: tls handshake: ", "wrong-name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.reply, c.cert);
        auto [ok, text] = call(url());
        EXPECT_FALSE(ok);
        EXPECT_TRUE(std::regex_search(text, std::regex(c.text))) << text;
        // Three attempts at the first id, none at the next.
        auto reqs = requests();
        // The search text "/gnss/4F6" also matches "/gnss/4F6.1", so this one count covers both
        // later ids.
        EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(), [](auto& r) { return r.find("/gnss/4F6") != std::string::npos; }), 0);
        EXPECT_FALSE(exists(work.file("4E2.agnss")));
        EXPECT_FALSE(exists(work.file("etag_state.json")));
        // Ends this case's server before the next case starts its own.
        server.reset();
    }
}

TEST_F(Scripted, StalledFirstAnswerEndsAtTheRequestLimit)
{
    // Built directly and not through serve(), because this handler must never write and needs the
    // stopping flag. It holds the request for up to 100 x 50 ms = 5 s, well past the 2 s limit set
    // below, but lets go early when the server shuts down.
    server = std::make_unique<bwc::testhttp::Server>(
        [](const bwc::testhttp::Request&, const bwc::testhttp::Server::Write&, const std::atomic<bool>& stopping) {
            for (int i = 0; i < 100 && !stopping; ++i) std::this_thread::sleep_for(50ms);
        },
        bwc::testhttp::TlsFiles{Pki::get().dir + "/server.pem", Pki::get().dir + "/server-key.pem", ""});
    // Must be set before call(), which hands config to the Downloader it creates.
    config.request_limit = 2s;
    auto t0 = std::chrono::steady_clock::now();
    auto [ok, text] = call(url());
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(ok);
    EXPECT_TRUE(std::regex_search(text, std::regex("^failed to HEAD hwid 4E2: read response: "))) << text;
    // Three attempts of 2 s each.
    EXPECT_GE(took, 5900ms);
    // Waiting for the handler to let go would take 5 s per attempt, 15 s in all, so this ceiling
    // shows that the client's own limit ended each attempt.
    EXPECT_LE(took, 9s);
    // The production limit of one request.
    EXPECT_EQ(bwc::vistrel::Config{}.request_limit, 30s);
    EXPECT_EQ(bwc::vistrel::Config{}.retry_pause, 5s);
}

TEST_F(Scripted, EtagRules)
{
    // A server without ETags never gets a first download.
    serve([](const auto& r) { return answer("200 OK", "", "data", r.method == "HEAD"); });
    auto [ok, text] = call(url());
    EXPECT_TRUE(ok) << text;
    // One HEAD for each id in order and no GET: an answer without an ETag is a success that
    // downloads nothing, and the next id is still tried.
    EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD /gnss/4E2", "HEAD /gnss/4F6", "HEAD /gnss/4F6.1"}));
    EXPECT_FALSE(exists(work.file("4E2.agnss")));
    EXPECT_FALSE(exists(work.file("etag_state.json")));

    // An ETag that changes between HEAD and GET: the GET's is stored with the GET's body; the
    // headers asked for are the octet stream.
    serve([](const auto& r) {
        // The two methods deliberately disagree, so the stored value tells which answer it came
        // from.
        if (r.method == "HEAD") return answer("200 OK", "Etag: \"old\"\r\n", "", true);
        return answer("200 OK", "Etag: \"new\"\r\n", "body of " + r.target, false);
    });
    std::tie(ok, text) = call(url());
    EXPECT_TRUE(ok) << text;
    EXPECT_EQ(slurp(work.file("4F6.1.agnss")), "body of /gnss/4F6.1");
    // The quotes belong to the stored value, which is the header's text as sent. Keeping the
    // HEAD's "old" would have labelled the newer body with the tag of an older one.
    EXPECT_EQ(state_of(work.path()), (std::map<std::string, std::string>{{"4E2", "\"new\""}, {"4F6", "\"new\""}, {"4F6.1", "\"new\""}}));
    // Checks HEADs and GETs alike; at() throws when the header is absent, which also fails the
    // test.
    for (const auto& r : server->requests()) EXPECT_EQ(r.headers.at("accept"), "application/octet-stream");
}

TEST_F(Scripted, StateThatIsNotJsonOrCannotBeWritten)
{
    serve([](const auto& r) { return answer("200 OK", "Etag: \"e1\"\r\n", "payload", r.method == "HEAD"); });
    spit(work.file("etag_state.json"), "not json");
    // The second round shows that a failed read leaves the bad file in place: had the first call
    // replaced or removed it, the second would get past the read.
    for (int i = 0; i < 2; ++i) {
        auto [ok, text] = call(url());
        EXPECT_FALSE(ok);
        EXPECT_EQ(text.rfind("failed to read estate: ", 0), 0u) << text;
    }
    // The state is read before the network is used, so a bad state file costs no request.
    EXPECT_TRUE(requests().empty());

    // The state cannot be replaced (its temporary name is taken by a directory): the data is
    // written, the call fails, and the next call fetches the file again.
    fs::remove(work.file("etag_state.json"));
    fs::create_directory(work.file("etag_state.json.tmp"));
    auto [ok, text] = call(url());
    EXPECT_FALSE(ok);
    EXPECT_EQ(text.rfind("failed to write estate: ", 0), 0u) << text;
    // The data file is written before the state, so it is present although the call failed. The
    // later ids are not reached.
    EXPECT_EQ(slurp(work.file("4E2.agnss")), "payload");
    EXPECT_FALSE(exists(work.file("4F6.agnss")));
    // Written three times, with one HEAD and GET per attempt.
    EXPECT_EQ(requests().size(), 6u);

    fs::remove(work.file("etag_state.json.tmp"));
    // The leftover download goes too, so that its return below can only come from a new fetch.
    fs::remove(work.file("4E2.agnss"));
    std::tie(ok, text) = call(url());
    EXPECT_TRUE(ok) << text;
    EXPECT_EQ(slurp(work.file("4E2.agnss")), "payload");
    EXPECT_EQ(mode_of(work.file("etag_state.json")), 0600u);
    EXPECT_EQ(mode_of(work.file("4E2.agnss")), 0644u);
}

// ---------------------------------------------------------------------------------------------
// Apache with mod_ssl, tinyproxy, the installed daemon on the bus

class Daemon : public ::testing::Test {
protected:
    // The order matters: both authorities are in the trusted bundle and Apache is up with its
    // files before the daemon starts. Waiting for the bus name comes last, because the daemon
    // requests it only after its method handler is registered.
    void SetUp() override
    {
        Pki::get();
        bwc::testing::WebdavServer::Options o;
        o.client_cert = false;
        apache = std::make_unique<bwc::testing::WebdavServer>(o);
        // Apache's own authority joins the trusted roots too.
        std::ofstream("/etc/ssl/certs/ca-certificates.crt", std::ios::app) << slurp(apache->pki_dir() + "/ca.pem");
        fs::create_directories(apache->store() + "/gnss");
        for (const auto& id : bwc::vistrel::kHardwareIds)
            serve_file(apache->store() + "/gnss/" + id, "assistance data of " + id + std::string(5000, '.'), 3600s);
        ASSERT_TRUE(apache->start()) << apache->error_log();

        h::ProcessOptions po;
        po.argv = {"/usr/bin/vistrel"};
        // The daemon keeps its downloads and etag_state.json in its working directory, so tests
        // find them under work.
        po.cwd = work.path();
        auto p = h::Process::start(po);
        ASSERT_TRUE(p.has_value());
        daemon = std::move(*p);
        auto bus = bwc::dbus::system_bus();
        ASSERT_TRUE(bus.has_value());
        conn = std::move(*bus);
        ASSERT_TRUE(bwc::dbus::wait_for_name(conn.get(), "com.norv.Vistrel1", 10000)) << daemon->tail();
    }

    std::string url() const { return "https://127.0.0.1:" + std::to_string(apache->port()) + "/webdav/gnss"; }

    std::pair<bool, std::string> call(const std::string& server, const std::string& proxy = "")
    {
        // Blocks until the worker has finished the download. An id whose three HEADs all stall
        // takes about 3 x (30 + 5) = 105 s, which still fits in the 120000 ms allowed here.
        auto r = bwc::dbus::call(conn.get(), "com.norv.Vistrel1", "/com/norv/Vistrel1", "com.norv.Vistrel1",
                                 "StartDownload", g_variant_new("(ss)", server.c_str(), proxy.c_str()), "(bs)",
                                 120000);
        // EXPECT and not ASSERT, since ASSERT needs a function returning void; the next line gives
        // the caller a failed result instead.
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
        if (!r) return {false, "no answer"};
        // A gboolean is as wide as an int, and g_variant_get writes that width, so a plain bool
        // would be overrun.
        gboolean ok = false;
        const char* text = nullptr;
        g_variant_get(r->get(), "(b&s)", &ok, &text);
        // The text is borrowed from the reply; the returned pair copies it before r is released.
        return {ok != FALSE, text};
    }

    // Access-log lines since the last look: "HEAD /webdav/gnss/4E2 200" ...
    std::vector<std::string> requests()
    {
        std::vector<std::string> out;
        std::istringstream in(apache->access_log());
        std::string line;
        size_t n = 0;
        std::regex re("\"([A-Z]+) ([^ ]+) HTTP/1.1\" (\\d+)");
        while (std::getline(in, line)) {
            if (n++ < seen) continue;
            std::smatch m;
            if (std::regex_search(line, m, re)) out.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
        }
        seen = n;
        return out;
    }

    // The ETag Apache gives a file now.
    std::string etag_of(const std::string& id)
    {
        h::ProcessOptions o;
        o.argv = {"curl", "-sSI", "--cacert", apache->pki_dir() + "/ca.pem", url() + "/" + id};
        o.echo = false;
        auto r = h::run(o, 10s);
        std::smatch m;
        std::string out = r ? r->out() : "";
        // The curl above is itself a HEAD in Apache's log, and this keeps it out of the next
        // requests(). It only works when requests() has already taken the earlier lines; otherwise
        // one of those is skipped in its place.
        seen += 1;
        // Takes the value up to the line end with its quotes, the same form the state file holds.
        // A failed run or a missing header gives an empty string.
        return std::regex_search(out, m, std::regex("[Ee][Tt]ag: ([^\r\n]+)")) ? m[1].str() : "";
    }

    // Members go in reverse order, so the daemon's handle is released before Apache's and before
    // its working directory.
    h::TempDir work;
    std::unique_ptr<bwc::testing::WebdavServer> apache;
    std::unique_ptr<h::Process> daemon;
    bwc::GObjectPtr<GDBusConnection> conn;
    size_t seen = 0;
};

TEST_F(Daemon, DownloadsWhatChangedAndNothingElse)
{
    // First call: all three files, equal to those served, with Apache's ETags.
    auto [ok, text] = call(url());
    ASSERT_TRUE(ok) << text << daemon->tail();
    EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD /webdav/gnss/4E2 200", "GET /webdav/gnss/4E2 200",
                                                     "HEAD /webdav/gnss/4F6 200", "GET /webdav/gnss/4F6 200",
                                                     "HEAD /webdav/gnss/4F6.1 200", "GET /webdav/gnss/4F6.1 200"}));
    auto state = state_of(work.path());
    ASSERT_TRUE(state.has_value());
    for (const auto& id : bwc::vistrel::kHardwareIds) {
        EXPECT_EQ(slurp(work.file(id + ".agnss")), slurp(apache->store() + "/gnss/" + id)) << id;
        EXPECT_EQ(mode_of(work.file(id + ".agnss")), 0644u) << id;
        // requests() was read above, before these HEADs, as etag_of() needs: seen goes from 6 to
        // 9, and the next look starts with the second call's lines.
        EXPECT_EQ((*state)[id], etag_of(id)) << id;
    }
    EXPECT_EQ(mode_of(work.file("etag_state.json")), 0600u);
    std::string before = slurp(work.file("etag_state.json"));
    struct stat st_before {};
    stat(work.file("4E2.agnss").c_str(), &st_before);

    // Second call: HEADs only, nothing written.
    std::tie(ok, text) = call(url());
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD /webdav/gnss/4E2 200", "HEAD /webdav/gnss/4F6 200",
                                                     "HEAD /webdav/gnss/4F6.1 200"}));
    struct stat st_after {};
    stat(work.file("4E2.agnss").c_str(), &st_after);
    // An equal inode shows that the file was not replaced by a new one.
    EXPECT_EQ(st_before.st_ino, st_after.st_ino);
    EXPECT_EQ(slurp(work.file("etag_state.json")), before);

    // One changed file is fetched alone.
    serve_file(apache->store() + "/gnss/4F6", "new assistance data of 4F6", 60s);
    std::tie(ok, text) = call(url());
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD /webdav/gnss/4E2 200", "HEAD /webdav/gnss/4F6 200",
                                                     "GET /webdav/gnss/4F6 200", "HEAD /webdav/gnss/4F6.1 200"}));
    EXPECT_EQ(slurp(work.file("4F6.agnss")), "new assistance data of 4F6");
    EXPECT_EQ((*state_of(work.path()))["4F6"], etag_of("4F6"));
}

TEST_F(Daemon, ThroughTinyproxy)
{
    // tinyproxy on a free port, every port allowed for CONNECT, its log in the test's directory.
    h::TempDir px;
    int port = 0;
    {
        // Port of a socket bound and closed at once.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at zero, so the kernel picks a free one, and getsockname() reads back
        // which.
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        close(s);
    }
    spit(px.file("tinyproxy.conf"), "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" +
                                        px.file("tinyproxy.log") + "\"\nLogLevel Connect\nMaxClients 10\nAllow 127.0.0.1\n");
    h::ProcessOptions o;
    // With -d tinyproxy stays in the foreground, so the process handle refers to the proxy itself
    // and not to a parent that has exited.
    o.argv = {"tinyproxy", "-d", "-c", px.file("tinyproxy.conf")};
    auto proxy = h::Process::start(o);
    ASSERT_TRUE(proxy.has_value());
    // A started process may not be listening yet; without this wait the download could meet a
    // refused connection.
    ASSERT_TRUE(h::wait_until([&] { return can_connect(port); }, 10s)) << slurp(px.file("tinyproxy.log"));

    auto [ok, text] = call(url(), "http://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(ok) << text << slurp(px.file("tinyproxy.log"));
    EXPECT_EQ(slurp(work.file("4F6.1.agnss")), slurp(apache->store() + "/gnss/4F6.1"));
    std::string log = slurp(px.file("tinyproxy.log"));
    // Apache can also be reached directly, so a good download alone would not show that the proxy
    // was used. The CONNECT line with Apache's port does.
    std::regex connect("CONNECT.*127\\.0\\.0\\.1:" + std::to_string(apache->port()));
    EXPECT_TRUE(std::regex_search(log, connect)) << log;
}

TEST_F(Daemon, MissingFileIsTriedThreeTimesFiveSecondsApart)
{
    // 4E2 is the first id asked for, so its failure also shows that the later ones are left alone.
    fs::remove(apache->store() + "/gnss/4E2");
    auto t0 = std::chrono::steady_clock::now();
    auto [ok, text] = call(url());
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "failed to HEAD hwid 4E2: request failed with status code 404 Not Found");
    // The 404s come back at once, so the time is nearly all pauses: three of 5 s make 15 s. A
    // pause thus follows the last failed attempt too; with two, the call would end near 10 s.
    EXPECT_GE(took, 14.5);
    EXPECT_LE(took, 20.0);
    EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD /webdav/gnss/4E2 404", "HEAD /webdav/gnss/4E2 404",
                                                     "HEAD /webdav/gnss/4E2 404"}));
    EXPECT_FALSE(exists(work.file("4F6.agnss")));
}

TEST_F(Daemon, FirstAnswerStalledPastTheRequestLimit)
{
    // The daemon's own limits: the first HEAD gets no answer for 40 s; it gives up at 30 s,
    // pauses 5 s and succeeds with the next attempt.
    auto first = std::make_shared<std::atomic<bool>>(true);
    const auto& p = Pki::get();
    bwc::testhttp::Server stalling(
        [first](const bwc::testhttp::Request& r, const bwc::testhttp::Server::Write& w, const std::atomic<bool>& stopping) {
            // exchange() returns true to exactly one request, even if several arrive together.
            // That one is held for up to 400 x 100 ms = 40 s and gets no answer; later ones are
            // served normally.
            if (first->exchange(false)) {
                for (int i = 0; i < 400 && !stopping; ++i) std::this_thread::sleep_for(100ms);
                return;
            }
            w(answer("200 OK", "Etag: \"s1\"\r\n", "stalled once", r.method == "HEAD"));
        },
        bwc::testhttp::TlsFiles{p.dir + "/server.pem", p.dir + "/server-key.pem", ""});
    auto t0 = std::chrono::steady_clock::now();
    auto [ok, text] = call("https://127.0.0.1:" + std::to_string(stalling.port()) + "/gnss");
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(ok) << text;
    EXPECT_GE(took, 34.5);
    // 30 s for the limit and 5 s for the pause make 35 s. Sitting out the whole 40 s stall and
    // then pausing would take 45 s, beyond this bound.
    EXPECT_LE(took, 42.0);
    EXPECT_EQ(slurp(work.file("4E2.agnss")), "stalled once");
}

TEST_F(Daemon, CallersAndConcurrentCalls)
{
    // Outside the policy: refused by the bus; in group vistrel: answered.
    struct Case {
        const char* name;
        std::vector<std::string> as;
        bool answered;
    };
    // Both callers run as the same user and differ only in the supplementary group, so the group
    // alone decides whether the bus lets the call through.
    const std::vector<Case> cases = {
        {"www", {"setpriv", "--reuid=www", "--regid=www", "--clear-groups"}, false},
        {"www in group vistrel", {"setpriv", "--reuid=www", "--regid=www", "--groups=vistrel"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h::ProcessOptions o;
        o.argv = c.as;
        for (const char* a : {"gdbus", "call", "--system", "--dest", "com.norv.Vistrel1", "--object-path",
                              "/com/norv/Vistrel1", "--method", "com.norv.Vistrel1.StartDownload", "", ""})
            o.argv.push_back(a);
        o.echo = false;
        auto r = h::run(o, 20s);
        ASSERT_TRUE(r.has_value());
        if (c.answered) {
            // A refused download is still a normal method reply with false in it, not a D-Bus
            // error, so gdbus exits with success.
            EXPECT_TRUE(r->status.success()) << r->err();
            EXPECT_NE(r->out().find("(false, 'no server url provided')"), std::string::npos) << r->out();
        } else {
            EXPECT_FALSE(r->status.success());
            EXPECT_NE(r->err().find("AccessDenied"), std::string::npos) << r->err();
        }
    }

    // Two calls at once are served one after the other; the state stays well-formed.
    auto first = std::async(std::launch::async, [&] { return call(url()); });
    auto second = std::async(std::launch::async, [&] { return call(url()); });
    EXPECT_TRUE(first.get().first);
    EXPECT_TRUE(second.get().first);
    auto state = state_of(work.path());
    ASSERT_TRUE(state.has_value()) << slurp(work.file("etag_state.json"));
    EXPECT_EQ(state->size(), 3u);
    // Three GETs in all: the second call found every file current.
    auto reqs = requests();
    // The worker finishes the first call, state file included, before it takes the second. Had
    // they overlapped, both could have started without stored ETags and fetched six files.
    EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(), [](auto& r) { return r.rfind("GET ", 0) == 0; }), 3);
}

} // namespace
