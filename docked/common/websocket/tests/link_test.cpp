// The link against sim-controller on loopback: dial-failure classes, keep-alive, serialised
// writes, subprotocols, message size limit and write deadline.
#include "docked/common/websocket/websocket.h"

#include "sim/controller/control_client.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <set>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace wsk = bwc::websocket;
using namespace std::chrono_literals;
using bwc::simctl::SimController;

// A file that cannot be opened yields an empty string, not an error.
std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two lowercase digits for each byte, the form in which the simulator takes and reports payloads:
// "A{}" becomes "417b7d". The unsigned loop variable keeps bytes above 127 from giving a negative
// index.
std::string hex(std::string_view s)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// The io_context of the test: a link lives on the context it was dialled on.
asio::io_context& io()
{
    // Shared by all tests of the program. Links make progress only while run() drives it, and then
    // on the thread of the test.
    static asio::io_context ctx;
    return ctx;
}

// Runs one task to its end, bounded in time; nothing when it did not end in time.
template <class T>
std::optional<T> run(asio::awaitable<T> aw, std::chrono::milliseconds limit = 20s)
{
    std::optional<T> out;
    bool done = false;
    asio::co_spawn(io(), [&]() -> asio::awaitable<void> {
        out = co_await std::move(aw);
        done = true;
    }, asio::detached);
    auto end = std::chrono::steady_clock::now() + limit;
    // A context that ran out of work in an earlier call stays stopped until it is restarted. The
    // loop below runs in slices of 50 ms, so the limit is looked at even when no handler becomes
    // ready.
    io().restart();
    while (!done && std::chrono::steady_clock::now() < end) io().run_one_for(50ms);
    return out;
}

// One simulator serves the whole suite, as static state; SetUp() puts its modes back before each
// test, since tests change them and do not restore them.
class Link : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char tmpl[] = "/tmp/link-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Inside the sandbox the staged simulator is at its installed path.
        std::string program = access(SimController::kInstalledPath, X_OK) == 0 ? SimController::kInstalledPath
                                                                                : BWC_SIM_CONTROLLER_PATH;
        auto s = SimController::start(dir_, "scu-gen-1", program);
        ASSERT_TRUE(s) << s.error().message();
        sim_ = std::move(*s);
    }
    static void TearDownTestSuite()
    {
        // The simulator goes before the directory it was started in is removed.
        sim_.reset();
        std::system(("rm -rf " + dir_).c_str());
    }
    void SetUp() override
    {
        // Fails each test plainly when the suite's set-up did not get as far as a running
        // simulator.
        ASSERT_TRUE(sim_);
        ASSERT_TRUE(sim_->command("mode normal"));
        ASSERT_TRUE(sim_->command("subprotocol first"));
        // Drops what earlier tests left behind, so that wait_event("open ") finds this test's
        // connection.
        sim_->clear_events();
    }

    static wsk::CertPaths camera_paths()
    {
        std::string c = sim_->pki_dir() + "/camera/";
        return {c + "root-ca.pem", c + "client-cert.pem", c + "private-key.pem", c + "cert-generation"};
    }
    static wsk::TLSConfig tls()
    {
        auto cfg = wsk::GetTLSConfig(camera_paths());
        EXPECT_TRUE(cfg) << cfg.error().message();
        return *cfg;
    }
    static std::string docked_url() { return wsk::url("wss", sim_->secure_endpoint(), "/docked"); }
    static std::string rescue_url() { return wsk::url("ws", sim_->insecure_endpoint(), "/rescue"); }

    // Dials on the test's context. An outcome that does not arrive within run()'s limit is turned
    // into an ordinary failure, so callers have a single result to check.
    static bwc::Result<std::shared_ptr<wsk::Client>> dial(std::string url, std::optional<wsk::TLSConfig> cfg,
                                                          wsk::DialOptions opt = {})
    {
        auto r = run(wsk::NewClient(std::move(url), std::move(cfg), std::move(opt)));
        if (!r) return bwc::fail("dial did not finish");
        return *r;
    }

    static inline std::string dir_;
    static inline std::unique_ptr<SimController> sim_;
};

TEST_F(Link, GetTLSConfigReadsTheFourFilesInOrder)
{
    auto cfg = tls();
    // The server name is the content of the generation file.
    EXPECT_EQ(cfg.ServerName, "scu-gen-1");
    EXPECT_EQ(cfg.MinVersion, 0x0303);

    auto paths = camera_paths();
    paths.generation = dir_ + "/missing-generation";
    auto missing = wsk::GetTLSConfig(paths);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), dir_ + "/missing-generation: No such file or directory");

    // The first unreadable file ends the reading.
    paths.root_ca = dir_ + "/missing-root";
    // The generation path is still the missing one from above, so two files are unreadable; the
    // error must name the root, which shows that it is read first.
    auto first = wsk::GetTLSConfig(paths);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), dir_ + "/missing-root: No such file or directory");

    // A key that does not belong to the certificate.
    auto other = wsk::tlsConfigFromPEM(cfg.RootCAs, slurp(sim_->pki_dir() + "/server-key.pem"),
                                       cfg.Certificate, cfg.ServerName);
    // The server's key is well formed but belongs to another certificate, so only the comparison
    // of key and certificate can refuse it.
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().message().find("does not match"), std::string::npos);
    EXPECT_FALSE(wsk::tlsConfigFromPEM(cfg.RootCAs, "garbage", cfg.Certificate, cfg.ServerName));

    // The generation is used as stored, a line end included.
    std::ofstream(dir_ + "/gen-nl") << "scu-gen-1\n";
    paths = camera_paths();
    paths.generation = dir_ + "/gen-nl";
    auto nl = wsk::GetTLSConfig(paths);
    ASSERT_TRUE(nl);
    EXPECT_EQ(nl->ServerName, "scu-gen-1\n");
}

TEST_F(Link, SecureDialSendsNameAsSniAndHostAndCarriesMessagesBothWays)
{
    auto c = dial(docked_url(), tls());
    ASSERT_TRUE(c) << c.error().message();
    auto open = sim_->wait_event("open ");
    ASSERT_TRUE(open);
    // The id is whatever stands between "open " and the next space. In "open 12 secure ..." that
    // space is at index 7, so substr(5, 2) gives "12". Splicing the id back in leaves the rest of
    // the line to be compared exactly.
    EXPECT_EQ(*open, "open " + open->substr(5, open->find(' ', 5) - 5) +
                         " secure /docked bwc2.dockwire sni=scu-gen-1 host=scu-gen-1");
    std::string id = open->substr(5, open->find(' ', 5) - 5);
    auto client = *c;
    EXPECT_TRUE(client->ProtocolV2());

    std::vector<std::string> got;
    // The control connection is not shared: the test reads it again only once this thread is done.
    std::thread controller;
    // Writes first and listens afterwards on the same link; the write needs no running Listen().
    auto session = [&]() -> asio::awaitable<bool> {
        auto frame = bwc::bwcprotocol::WsEncodeMsg(bwc::bwcprotocol::RequestStatus{});
        auto st = co_await client->Write(*frame);
        EXPECT_TRUE(st);
        // The controller answers through the control socket; the handler closes the link.
        controller = std::thread([&] { EXPECT_TRUE(sim_->command("send " + id + " " + hex("A{}"))); });
        co_await client->Listen([&](std::span<const uint8_t> m) -> asio::awaitable<void> {
            got.emplace_back(m.begin(), m.end());
            // Closing from inside the handler is what lets Listen() return; the simulator would
            // otherwise keep the link open.
            client->Close();
            co_return;
        });
        co_return true;
    };
    auto done = run(session());
    // Joined before any assertion can leave the test, because destroying a joinable thread ends
    // the whole program.
    if (controller.joinable()) controller.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(got, std::vector<std::string>{"A{}"});
    auto recv = sim_->wait_event("recv " + id);
    ASSERT_TRUE(recv);
    // The RequestStatus frame written above arrives as the same three bytes "A{}".
    EXPECT_EQ(*recv, "recv " + id + " " + hex("A{}"));
    EXPECT_TRUE(sim_->wait_event("closed " + id));
    // Writing on a closed link fails and does not hang.
    auto late = run(client->Write(std::span<const uint8_t>()));
    ASSERT_TRUE(late);
    // The closed state is tested before the stream is touched, so even an empty message is
    // refused.
    EXPECT_FALSE(*late);
}

// Drives one dial per row and checks three things: whether the failure counts as a TLS failure,
// its class if so, and a piece of its text. Network and HTTP failures must stay outside the TLS
// domain.
TEST_F(Link, DialFailureClassification)
{
    // A listener that never accepts: the opening handshake runs into its time limit.
    int quiet = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(quiet, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The kernel completes connections into the backlog without an accept, so the dial gets
    // through TCP and then waits for a reply that does not come.
    ASSERT_EQ(listen(quiet, 4), 0);
    socklen_t len = sizeof a;
    // The port was left at 0, so the kernel picked one; this reads it back.
    getsockname(quiet, reinterpret_cast<sockaddr*>(&a), &len);
    std::string quiet_ep = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // A port nobody listens on.
    int closed = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in b = a;
    b.sin_port = 0;
    bind(closed, reinterpret_cast<sockaddr*>(&b), sizeof b);
    getsockname(closed, reinterpret_cast<sockaddr*>(&b), &len);
    std::string refused_ep = "127.0.0.1:" + std::to_string(ntohs(b.sin_port));
    // The port was bound only to find a free number. With the socket closed, a connect to it is
    // refused at once.
    close(closed);

    auto no_anchor = tls();
    // Text without a PEM block leaves the client with no trust anchor; the dial must then fail as
    // an unknown authority, not skip verification.
    no_anchor.RootCAs = "no certificate in here\n";
    // An empty name would switch the certificate's name check off; the wrong-name certificate
    // would then pass.
    auto no_name = tls();
    no_name.ServerName = "";
    auto name_nl = tls();
    name_nl.ServerName = "scu-gen-1\n";

    struct Case {
        const char* name;
        const char* mode;
        bool secure;
        std::string endpoint;  // empty: the simulator's
        std::optional<wsk::TLSConfig> cfg;
        // What isTLSError() must say; tls_class is compared only when this is true.
        bool tls_failure;
        int tls_class;          // for TLS failures
        const char* text;       // part of the error text
    } cases[] = {
        {"foreign CA", "foreign-ca", true, "", tls(), true, wsk::kUnknownAuthority, "unable to get local issuer"},
        {"root file without certificate", "normal", true, "", no_anchor, true, wsk::kUnknownAuthority, "verify"},
        {"wrong name", "wrong-name", true, "", tls(), true, wsk::kHostnameMismatch, "mismatch"},
        {"empty server name", "wrong-name", true, "", no_name, true, wsk::kHostnameMismatch,
         "invalid server name \"\""},
        {"server name with a line end", "normal", true, "", name_nl, true, wsk::kHostnameMismatch,
         "invalid server name \"scu-gen-1\\n\""},
        {"expired", "expired", true, "", tls(), true, wsk::kCertificateInvalid, "expired"},
        {"plain HTTP on the TLS port", "plain-http", true, "", tls(), true, wsk::kNotTLS, "not a TLS record"},
        {"client certificate refused, TLS 1.2", "refuse-client-tls12", true, "", tls(), true, wsk::kAlert, "alert"},
        {"client certificate refused, TLS 1.3", "refuse-client-tls13", true, "", tls(), true, wsk::kAlert, "alert"},
        {"drop without alert, TLS", "drop", true, "", tls(), false, 0, ""},
        {"403 to the upgrade, TLS", "forbidden", true, "", tls(), false, 0, "403"},
        {"connection refused, TLS", "normal", true, refused_ep, tls(), false, 0, "refused"},
        {"time-out, TLS", "normal", true, quiet_ep, tls(), false, 0, "not done within"},
        {"drop, plain", "drop", false, "", std::nullopt, false, 0, ""},
        {"403 to the upgrade, plain", "forbidden", false, "", std::nullopt, false, 0, "403"},
        {"connection refused, plain", "normal", false, refused_ep, std::nullopt, false, 0, "refused"},
        {"time-out, plain", "normal", false, quiet_ep, std::nullopt, false, 0, "not done within"},
    };
    // Every row must fail, the ones in "normal" mode included: there the fault lies in the
    // client's configuration or in the endpoint.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim_->command(std::string("mode ") + c.mode));
        std::string ep = !c.endpoint.empty() ? c.endpoint : c.secure ? sim_->secure_endpoint() : sim_->insecure_endpoint();
        wsk::DialOptions opt;
        // Keeps the time-out rows short while leaving loopback handshakes ample time.
        opt.timing.handshake = 1500ms;
        auto r = dial(wsk::url(c.secure ? "wss" : "ws", ep, c.secure ? "/docked" : "/rescue"), c.cfg, opt);
        ASSERT_FALSE(r) << "dial succeeded";
        EXPECT_EQ(wsk::isTLSError(r.error()), c.tls_failure) << r.error().message();
        if (c.tls_failure) {
            EXPECT_EQ(r.error().code(), c.tls_class) << r.error().message();
        }
        // An empty text is found at position 0 of any message, so those rows leave the wording
        // open.
        EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
    }
    close(quiet);
}

// The server's choice is set by command, the client's offer by the options. Protocol() must report
// the choice, and an offer without a match still gives a working link with an empty protocol.
TEST_F(Link, SubprotocolChoice)
{
    struct Case {
        const char* choice;
        std::vector<std::string> offer;
        // With "" both ProtocolV1() and ProtocolV2() must be false.
        std::string want;
    } cases[] = {
        {"first", {"bwc2.dockwire", "bwc1.dockwire"}, "bwc2.dockwire"},
        {"v1", {"bwc2.dockwire", "bwc1.dockwire"}, "bwc1.dockwire"},
        {"none", {"bwc2.dockwire", "bwc1.dockwire"}, ""},
        {"first", {"bwc1.dockwire"}, "bwc1.dockwire"},  // the activation program's offer
        {"v2", {"bwc1.dockwire"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice);
        ASSERT_TRUE(sim_->command(std::string("subprotocol ") + c.choice));
        wsk::DialOptions opt;
        opt.subprotocols = c.offer;
        auto r = dial(rescue_url(), std::nullopt, opt);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ((*r)->Protocol(), c.want);
        EXPECT_EQ((*r)->ProtocolV2(), c.want == "bwc2.dockwire");
        EXPECT_EQ((*r)->ProtocolV1(), c.want == "bwc1.dockwire");
        (*r)->Close();
    }
}

// Close() is called off the context's thread here. The work reaches the link through its executor,
// fails the outstanding read, and Listen() returns.
TEST_F(Link, CloseFromAnotherThreadEndsListen)
{
    auto c = dial(rescue_url(), std::nullopt);
    ASSERT_TRUE(c) << c.error().message();
    auto open = sim_->wait_event("open ");
    ASSERT_TRUE(open);
    std::string id = open->substr(5, open->find(' ', 5) - 5);
    std::thread closer([&] {
        // Gives Listen() time to reach its first read, so that the close interrupts a waiting
        // read.
        std::this_thread::sleep_for(100ms);
        (*c)->Close();
    });
    auto start = std::chrono::steady_clock::now();
    auto listen = [&]() -> asio::awaitable<bool> {
        co_await (*c)->Listen([](std::span<const uint8_t>) -> asio::awaitable<void> { co_return; });
        co_return true;
    };
    auto r = run(listen(), 5s);
    closer.join();
    ASSERT_TRUE(r);
    // Far below the default read deadline of about six seconds, so the link ended through Close()
    // and not through the watchdog.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(sim_->wait_event("closed " + id));
}

// With no pongs to renew it, the deadline set at the start of the first read runs out and the
// watchdog closes the link.
TEST_F(Link, SilentPeerEndsListenAfterTheReadDeadline)
{
    ASSERT_TRUE(sim_->command("mode silent"));
    auto c = dial(docked_url(), tls());
    ASSERT_TRUE(c) << c.error().message();
    auto start = std::chrono::steady_clock::now();
    auto listen = [&]() -> asio::awaitable<bool> {
        co_await (*c)->Listen([](std::span<const uint8_t>) -> asio::awaitable<void> { co_return; });
        co_return true;
    };
    ASSERT_TRUE(run(listen(), 15s));
    auto took = std::chrono::steady_clock::now() - start;
    // The window brackets the default read deadline: ending sooner would mean that something else
    // cut the link, later that the deadline had been renewed.
    EXPECT_GE(took, 5900ms);
    EXPECT_LT(took, 8s);
}

// Timings shortened so that a handler three times the read deadline takes six seconds; the
// deadline stays long enough for a loaded machine to answer pings in time.
wsk::DialOptions short_deadline()
{
    wsk::DialOptions opt;
    opt.timing.read_deadline = 2s;
    opt.timing.ping_interval = 500ms;
    return opt;
}
// Three times the 2 s read deadline of short_deadline().
constexpr auto kLongHandler = 6s;

// A handler's long work (three read deadlines), then its reply "reply".
asio::awaitable<bwc::Status> work_then_reply(wsk::Client& client)
{
    // An asynchronous wait: the handler is suspended while the context goes on running the pinger
    // and the watchdog. A blocking sleep would stop them and prove nothing.
    asio::steady_timer t(co_await asio::this_coro::executor, kLongHandler);
    co_await t.async_wait(bwc::task::use_nothrow);
    static const std::string reply = "reply";
    auto st = co_await client.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()),
                                                             reply.size()));
    co_return st;
}

// "pings=N pongs=M" of the simulator for connection `id`: what the camera sent it.
std::pair<int, int> control_frames(SimController& sim, const std::string& id)
{
    auto r = sim.command("pings " + id);
    EXPECT_TRUE(r) << r.error().message();
    // Both stay -1 when the reply cannot be parsed, which no real count can equal.
    int pings = -1, pongs = -1;
    if (r) sscanf(r->c_str(), " pings=%d pongs=%d", &pings, &pongs);
    return {pings, pongs};
}

// Rough timeline: the message arrives at 0 s and the handler works until 6 s. The controller
// counts frames at 1 s and 4 s, sees the reply at about 6 s, lets the link idle for 4 s, counts
// again and sends a second message, on which the handler closes the link.
TEST_F(Link, HandlerLongerThanTheReadDeadlineKeepsTheLinkAndItsReplyGoesOut)
{
    auto c = dial(docked_url(), tls(), short_deadline());
    ASSERT_TRUE(c) << c.error().message();
    auto client = *c;
    auto open = sim_->wait_event("open ");
    ASSERT_TRUE(open);
    std::string id = open->substr(5, open->find(' ', 5) - 5);

    // The controller's side, on a thread of its own while the test's context runs the link.
    std::pair<int, int> early, late, after;
    bool reply_seen = false, closed_early = false;
    std::thread controller([&] {
        EXPECT_TRUE(sim_->command("send " + id + " " + hex("A{}")));
        std::this_thread::sleep_for(1s);
        early = control_frames(*sim_, id);
        EXPECT_TRUE(sim_->command("ping " + id));  // answered only once the handler has ended
        // At a ping interval of 500 ms about six more pings fall into this pause, enough for the
        // counts to differ on a slow machine.
        std::this_thread::sleep_for(3s);
        late = control_frames(*sim_, id);
        auto recv = sim_->wait_event("recv " + id + " ", 10000);
        reply_seen = recv && *recv == "recv " + id + " " + hex("reply");
        // Idle for twice the read deadline: pings and pongs keep the link.
        std::this_thread::sleep_for(4s);
        after = control_frames(*sim_, id);
        // Looked at before the second message goes out, because the test's own Close() follows
        // that one.
        closed_early = bool(sim_->wait_event("closed " + id, 1));
        EXPECT_TRUE(sim_->command("send " + id + " " + hex("B{}")));
    });
    std::vector<std::string> got;
    std::chrono::steady_clock::duration handler_took{};
    auto session = [&]() -> asio::awaitable<bool> {
        co_await client->Listen([&](std::span<const uint8_t> m) -> asio::awaitable<void> {
            got.emplace_back(m.begin(), m.end());
            // The second message marks the end of the controller's script.
            if (got.size() > 1) {
                client->Close();
                co_return;
            }
            auto start = std::chrono::steady_clock::now();
            auto st = co_await work_then_reply(*client);
            EXPECT_TRUE(st) << st.error().message();
            handler_took = std::chrono::steady_clock::now() - start;
        });
        co_return true;
    };
    // The script itself takes about ten seconds, so the limit is set well above the default.
    ASSERT_TRUE(run(session(), 40s));
    controller.join();
    EXPECT_GE(handler_took, kLongHandler);
    EXPECT_TRUE(reply_seen) << "the handler's reply reached the controller";
    EXPECT_FALSE(closed_early) << "the link was closed during or after the long handler";
    EXPECT_EQ(got, (std::vector<std::string>{"A{}", "B{}"}));
    // The camera's pinger went on while the handler ran; the controller's ping of that time was
    // answered between the two messages.
    EXPECT_GT(late.first, early.first);
    // The ping sent at about 1 s lies unread while the handler runs, since Beast answers pings
    // inside a read. The next read picks it up, which gives exactly one pong in the last count.
    EXPECT_EQ(late.second, 0);
    EXPECT_EQ(after.second, 1);
    EXPECT_GT(after.first, late.first);
    EXPECT_TRUE(sim_->wait_event("closed " + id));
}

// Complements the test above: there pongs could have kept the link, here none come, so surviving
// the handler shows that the deadline really is off between reads.
TEST_F(Link, WatchdogWaitsWhileNoReadIsOutstanding)
{
    // A controller that reads nothing and answers no pings: only the read deadline ends the link,
    // and it runs only while a read is outstanding.
    ASSERT_TRUE(sim_->command("mode silent"));
    auto opt = short_deadline();
    auto c = dial(docked_url(), tls(), opt);
    ASSERT_TRUE(c) << c.error().message();
    auto client = *c;
    auto open = sim_->wait_event("open ");
    ASSERT_TRUE(open);
    std::string id = open->substr(5, open->find(' ', 5) - 5);
    // Sent before Listen() starts, so the first read finds it waiting and the handler begins well
    // within the deadline.
    ASSERT_TRUE(sim_->command("send " + id + " " + hex("A{}")));

    bool write_ok = false;
    // Stays at the clock's epoch if the handler never gets to its end; the ASSERT_NE below catches
    // that before the times are compared.
    std::chrono::steady_clock::time_point handler_end;
    auto session = [&]() -> asio::awaitable<bool> {
        co_await client->Listen([&](std::span<const uint8_t>) -> asio::awaitable<void> {
            auto st = co_await work_then_reply(*client);
            write_ok = bool(st);
            handler_end = std::chrono::steady_clock::now();
        });
        co_return true;
    };
    ASSERT_TRUE(run(session(), 30s));
    auto ended = std::chrono::steady_clock::now();
    EXPECT_TRUE(write_ok) << "the link was closed while the handler ran";
    ASSERT_NE(handler_end, std::chrono::steady_clock::time_point{});
    // The next read got a fresh deadline.
    EXPECT_GE(ended - handler_end, opt.timing.read_deadline - 50ms);
    EXPECT_LT(ended - handler_end, opt.timing.read_deadline + 1000ms);
}

// Four writers share one link with a very busy pinger. Each message has content of its own, so a
// torn or mixed one turns up as a string that is not in the expected set.
TEST_F(Link, ConcurrentWritersAndPingerNeverTearOrInterleaveMessages)
{
    auto fast = wsk::DialOptions{};
    // Short enough that pings fall due while large messages are still going out.
    fast.timing.ping_interval = 5ms;
    auto c = dial(docked_url(), tls(), fast);
    ASSERT_TRUE(c) << c.error().message();
    auto client = *c;
    auto open = sim_->wait_event("open ");
    ASSERT_TRUE(open);
    std::string id = open->substr(5, open->find(' ', 5) - 5);

    constexpr int kWriters = 4, kEach = 12;
    std::set<std::string> want;
    // Both the letter and the length depend on the writer: message(1, 2) is "A2" followed by 49152
    // + 977 + 2 = 50131 times 'b'.
    auto message = [](int w, int i) {
        // Large enough that every write takes several partial socket writes.
        return std::string(1, char('@' + w)) + std::to_string(i) + std::string(48 * 1024 + w * 977 + i, char('a' + w));
    };
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kEach; ++i) want.insert(hex(message(w, i)));

    bool listening = true;
    // Spawned on its own because the pinger starts with Listen(); the flag tells the test when the
    // coroutine has ended.
    asio::co_spawn(io(), [&]() -> asio::awaitable<void> {
        co_await client->Listen([](std::span<const uint8_t>) -> asio::awaitable<void> { co_return; });
        listening = false;
    }, asio::detached);
    auto writers = [&]() -> asio::awaitable<bool> {
        auto ex = co_await asio::this_coro::executor;
        // A plain int is enough, as all these coroutines run on the one thread that drives the
        // context.
        int done = 0;
        for (int w = 0; w < kWriters; ++w)
            asio::co_spawn(ex, [&, w]() -> asio::awaitable<void> {
                for (int i = 0; i < kEach; ++i) {
                    std::string m = message(w, i);
                    auto st = co_await client->Write(std::span<const uint8_t>(
                        reinterpret_cast<const uint8_t*>(m.data()), m.size()));
                    EXPECT_TRUE(st) << st.error().message();
                }
                ++done;
            }, asio::detached);
        asio::steady_timer t(ex);
        // Polls until each writer has finished; they are detached and use locals of this
        // coroutine, so it must not return before them.
        while (done < kWriters) {
            t.expires_after(5ms);
            co_await t.async_wait(bwc::task::use_nothrow);
        }
        co_return true;
    };
    ASSERT_TRUE(run(writers()));
    std::set<std::string> got;
    // Waits for exactly 4 * 12 = 48 reports; a missing message stops the test at its number.
    for (size_t n = 0; n < want.size(); ++n) {
        auto e = sim_->wait_event("recv " + id + " ");
        ASSERT_TRUE(e) << "after " << n << " messages";
        // Skips "recv ", the id and a space: 5 + id.size() + 1 characters. With id "7" the payload
        // starts at index 7.
        got.insert(e->substr(6 + id.size()));
    }
    client->Close();
    auto ended = [&]() -> asio::awaitable<bool> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (listening) {
            t.expires_after(5ms);
            co_await t.async_wait(bwc::task::use_nothrow);
        }
        co_return true;
    };
    // The detached listener writes to `listening` on this stack frame, so the test waits for its
    // end before returning.
    ASSERT_TRUE(run(ended()));
    // Compared as sets: the order between writers is not fixed, only that each message arrives
    // whole.
    EXPECT_EQ(got, want);
}

// Tests both sides of the limit: a message of exactly kMaxFrameBytes reaches the handler, one byte
// more fails the read, and Listen() returns without any Close() from the test.
TEST_F(Link, FrameLargerThanTheLimitEndsTheLink)
{
    auto c = dial(rescue_url(), std::nullopt);
    ASSERT_TRUE(c) << c.error().message();
    auto open = sim_->wait_event("open ");
    ASSERT_TRUE(open);
    std::string id = open->substr(5, open->find(' ', 5) - 5);
    std::vector<size_t> sizes;
    std::thread controller;
    auto session = [&]() -> asio::awaitable<bool> {
        // Runs beside Listen(), because this thread is busy driving the link while the commands
        // are sent.
        controller = std::thread([&] {
            EXPECT_TRUE(sim_->command("send-size " + id + " " + std::to_string(bwc::bwcprotocol::kMaxFrameBytes)));
            EXPECT_TRUE(sim_->command("send-size " + id + " " + std::to_string(bwc::bwcprotocol::kMaxFrameBytes + 1), 10000));
        });
        co_await (*c)->Listen([&](std::span<const uint8_t> m) -> asio::awaitable<void> {
            sizes.push_back(m.size());
            co_return;
        });
        co_return true;
    };
    auto done = run(session());
    if (controller.joinable()) controller.join();
    ASSERT_TRUE(done);
    // A single entry shows that no part of the oversized message was handed to the handler.
    EXPECT_EQ(sizes, std::vector<size_t>{bwc::bwcprotocol::kMaxFrameBytes});
}

// Listen() does not run here, so there is neither pinger nor watchdog, and only the write deadline
// can end the wait.
TEST_F(Link, WriteToAPeerThatStopsReadingEndsAtTheWriteDeadline)
{
    ASSERT_TRUE(sim_->command("mode silent"));
    wsk::DialOptions opt;
    opt.timing.write_deadline = 300ms;
    auto c = dial(docked_url(), tls(), opt);
    ASSERT_TRUE(c) << c.error().message();
    auto writes = [&]() -> asio::awaitable<std::string> {
        std::vector<uint8_t> big(1024 * 1024, 'x');
        // The first writes may succeed while socket buffers take them in. Up to 200 MiB are
        // offered, far more than those hold, so one write must get stuck; its error text is the
        // result.
        for (int i = 0; i < 200; ++i) {
            auto st = co_await (*c)->Write(big);
            if (!st) co_return st.error().message();
        }
        co_return std::string("all writes went through");
    };
    auto start = std::chrono::steady_clock::now();
    auto r = run(writes(), 20s);
    ASSERT_TRUE(r) << "Write hung";
    // The exact text tells the deadline apart from a connection error or a refused later write.
    EXPECT_EQ(*r, "websocket: write deadline exceeded");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Later writes fail at once instead of sending into a cut-off message.
    auto again = run((*c)->Write(std::vector<uint8_t>{'A', '{', '}'}), 2s);
    ASSERT_TRUE(again);
    // Refused by the mark that the cut-off write left on the link, although the socket itself is
    // still open.
    EXPECT_FALSE(*again);
    (*c)->Close();
}

} // namespace
