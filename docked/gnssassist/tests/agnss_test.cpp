// GNSS assistance downloads against a local HTTPS server that requires the camera's client
// certificate.
#include "docked/gnssassist/agnss.h"
#include "docked/https/tests/http_server.h"
#include "tests/harness/pki/pki.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace bwc;
namespace asio = boost::asio;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p)
{
    // A missing file reads as an empty string, which differs from each of the contents expected
    // here.
    std::ifstream in(p);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// `head` is placed right after the protocol version and may bring header lines of its own, as in
// "200 OK\r\nETag: \"v1\"", because the line end is added only after it.
testhttp::Server::Handler reply(std::string head, std::string body = {})
{
    return [=](const testhttp::Request&, const testhttp::Server::Write& write, const std::atomic<bool>&) {
        write("HTTP/1.1 " + head + "\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n" + body);
    };
}

// Holds the camera's client settings and the matching server certificates, written as one set.
// Each test starts its own server with `server_tls`. The target lies in the test's directory, so
// the default path under /etc is not written.
struct Agnss : ::testing::Test {
    fs::path dir;
    websocket::TLSConfig tls;
    std::optional<testhttp::TlsFiles> server_tls;
    gnssassist::Options opt;

    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("agnss-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        auto p = (dir / "pki").string();
        ASSERT_TRUE(pki::write_set(p, "scu.test", "SN-1"));
        websocket::CertPaths paths{p + "/camera/root-ca.pem", p + "/camera/client-cert.pem",
                                   p + "/camera/private-key.pem", p + "/camera/cert-generation"};
        auto t = websocket::GetTLSConfig(paths);
        ASSERT_TRUE(t) << t.error().message();
        tls = *t;
        tls.ServerName = "scu.test";
        server_tls = testhttp::TlsFiles{p + "/server.pem", p + "/server-key.pem", p + "/ca.pem"};
        opt.target = (dir / "offline.agnss").string();
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string url(const testhttp::Server& s, const std::string& hwid = "HW-7")
    {
        // The port is part of the endpoint string, since `SourceUrl` puts that string into the URL
        // unchanged.
        return gnssassist::SourceUrl("127.0.0.1:" + std::to_string(s.port()), hwid);
    }
};

} // namespace

TEST_F(Agnss, DownloadByEntityTag)
{
    struct Case {
        const char* name;
        testhttp::Server::Handler handler;
        std::string etag_in;
        std::string etag_out;
        std::string error;  // "" for success
        std::string file;   // contents after
    };
    // 5 MiB, just above the `kMaxBody` limit of 4 MiB.
    const std::string big(5 * 1024 * 1024, 'x');
    // The rows run in order on one target file, so each `file` value is what the row or an earlier
    // one left there: the 304 row must still find "ASSIST-1". A 200 without a tag clears the tag,
    // so the next request would be unconditional. The 404 and the oversized reply keep the tag
    // that was sent, and the tag "big" is not taken over. The header is spelled both ETag and
    // Etag, so the lookup must ignore case.
    const Case cases[] = {
        {"200 with tag", reply("200 OK\r\nETag: \"v1\"", "ASSIST-1"), "", "\"v1\"", "", "ASSIST-1"},
        {"304 keeps file and tag", reply("304 Not Modified"), "\"v1\"", "\"v1\"", "", "ASSIST-1"},
        {"200 without tag", reply("200 OK", "ASSIST-2"), "\"v1\"", "", "", "ASSIST-2"},
        {"404", reply("404 Not Found", "nope"), "\"v2\"", "\"v2\"", "status: 404 Not Found", "ASSIST-2"},
        {"too large", reply("200 OK\r\nEtag: big", big), "", "", "response body larger than", "ASSIST-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row, so exactly one request is expected below.
        testhttp::Server server(c.handler, server_tls);
        auto d = gnssassist::downloadAGNSSFile(tls, url(server), c.etag_in, nullptr, opt);
        if (c.error.empty()) {
            EXPECT_TRUE(d.result) << d.result.error().message();
        } else {
            ASSERT_FALSE(d.result);
            EXPECT_NE(d.result.error().message().find(c.error), std::string::npos) << d.result.error().message();
        }
        EXPECT_EQ(d.etag, c.etag_out);
        EXPECT_EQ(slurp(opt.target), c.file);
        ASSERT_EQ(server.requests().size(), 1u);
        auto req = server.requests()[0];
        EXPECT_EQ(req.headers["host"], "scu.test");
        // A header that was not sent counts as "", which is also the input tag of the rows that
        // must send none.
        EXPECT_EQ(req.headers.count("if-none-match") ? req.headers["if-none-match"] : "", c.etag_in);
    }
}

TEST_F(Agnss, HardwareIdIsOnePathSegment)
{
    testhttp::Server server(reply("200 OK", "A"), server_tls);
    auto d = gnssassist::downloadAGNSSFile(tls, url(server, "../x y?z"), "", nullptr, opt);
    ASSERT_TRUE(d.result) << d.result.error().message();
    // The slash, the space and the question mark are encoded and the dots stay. With a plain slash
    // the id would climb out of the directory, and with a plain question mark its end would become
    // a query.
    EXPECT_EQ(server.requests().at(0).target, "/gnss-assist/..%2Fx%20y%3Fz");
}

TEST_F(Agnss, StalledServerHitsTheTimeLimit)
{
    std::ofstream(opt.target) << "OLD";
    testhttp::Server server(
        [](const testhttp::Request&, const testhttp::Server::Write& write, const std::atomic<bool>& stopping) {
            // Sends 4 of the 100 promised bytes and then keeps the connection open for up to 80
            // times 100 ms, or until the server is stopped. The status and headers arrive in time,
            // so it is the body that runs into the limit.
            write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
            for (int i = 0; i < 80 && !stopping; ++i) std::this_thread::sleep_for(100ms);
        },
        server_tls);
    auto t0 = std::chrono::steady_clock::now();
    auto d = gnssassist::downloadAGNSSFile(tls, url(server), "\"t\"", nullptr, opt);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(d.result);
    // The default timeout is 5 s. The lower bound leaves 100 ms of slack, and the upper one is the
    // 8 s after which the server would give up by itself, so a download ended by the server does
    // not pass.
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 8s);
    EXPECT_EQ(d.etag, "\"t\"");
    EXPECT_EQ(slurp(opt.target), "OLD");
}

TEST_F(Agnss, SyncerRepeatsAndNeverWritesAfterItsSession)
{
    std::atomic<int> served{0};
    testhttp::Server server(
        [&](const testhttp::Request&, const testhttp::Server::Write& write, const std::atomic<bool>&) {
            // Counted before the reply is sent. The same number goes into body and tag, so the
            // file and the next request show which reply was used.
            int n = ++served;
            std::string body = "ASSIST-" + std::to_string(n);
            write("HTTP/1.1 200 OK\r\nETag: \"" + std::to_string(n) + "\"\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
        },
        server_tls);
    asio::io_context io;
    // The downloads block a thread of this pool, while the session, the syncer and the timer below
    // run on the thread that calls `io.run()`.
    asio::thread_pool pool(1);
    auto session = task::SessionContext::create(io.get_executor());
    // Replaces the period of an hour, so that three rounds fit into a fraction of a second.
    opt.period = 100ms;
    gnssassist::startAgnssSyncer(session, pool.get_executor(), tls, "127.0.0.1:" + std::to_string(server.port()),
                                 "HW-7", opt);
    // The session ends once three downloads were served (or after 10 s at most).
    asio::steady_timer t(io);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Looks at the count every 5 ms and starts its timer anew until it cancels the session. It
    // runs on the io context, so the cancel happens on the session's own executor. The callbacks
    // refer to `check`, `t` and `session`, which must live until `run` returns.
    std::function<void()> check = [&] {
        if (served >= 3 || std::chrono::steady_clock::now() > deadline) {
            session->cancel();
            return;
        }
        t.expires_after(5ms);
        t.async_wait([&](auto) { check(); });
    };
    check();
    // Returns once no work is left, which needs both the timer loop and the syncer to have ended.
    // A syncer that ignored its session would keep this call from returning.
    io.run();
    int n = served.load();
    EXPECT_GE(n, 3);
    auto reqs = server.requests();
    // The first request has no tag to send; the second must send back the one from the first
    // reply, quotes included.
    EXPECT_EQ(reqs.at(0).headers.count("if-none-match"), 0u);
    EXPECT_EQ(reqs.at(1).headers["if-none-match"], "\"1\"");
    // The last download may have been cut short by the session's end (the count rises when the
    // server takes the request): the file holds the last or the one before, never anything else.
    std::string kept = slurp(opt.target);
    EXPECT_TRUE(kept == "ASSIST-" + std::to_string(n) || kept == "ASSIST-" + std::to_string(n - 1)) << kept;

    // A download of a session that has ended leaves the file alone.
    auto d = gnssassist::downloadAGNSSFile(tls, gnssassist::SourceUrl("127.0.0.1:" + std::to_string(server.port()), "HW-7"),
                                           "", session, opt);
    // The server answers with a 200 and a new body, so the refusal comes from the cancelled check
    // just before the write.
    EXPECT_FALSE(d.result);
    EXPECT_EQ(slurp(opt.target), kept);
}
