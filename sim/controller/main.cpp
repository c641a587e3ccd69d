// sim-controller: the controller unit's device manager as the camera meets it, for tests and the
// demo. A secure endpoint (TLS with a client-certificate check, "/docked") and an insecure one
// ("/rescue", "/waiting"), several connections at once, messages both ways, and switchable
// failure modes; scripted through a line-based control socket (see README.md).
#include "docked/common/task/task.h"
#include "sim/controller/waiting_room.h"
#include "sim/controller/rescue_room.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <list>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/controller/https_files.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using bwc::task::use_nothrow;
using namespace std::chrono_literals;

namespace {

// The values the "mode" command accepts. Some select a TLS context in setup(), others are tested
// by name in handle() or serve(), so a new mode needs an entry here and code in one of those
// places.
const std::set<std::string> kModes = {"normal", "foreign-ca", "wrong-name", "expired", "plain-http",
                                      "refuse-client-tls12", "refuse-client-tls13", "drop", "forbidden",
                                      "silent", "tls11"};
// How Sim::choose() picks the subprotocol. "v2" and "v1" accept just that one, "first" follows the
// order of the client's offer, and "none" leaves the header out of the reply.
const std::set<std::string> kChoices = {"first", "v2", "v1", "none"};
constexpr const char* kV2 = "bwc2.dockwire";
constexpr const char* kV1 = "bwc1.dockwire";
// 64 MiB, the largest message serve() accepts from a client. A larger one makes the read fail,
// which ends the connection. Messages sent by command are not held to it.
constexpr size_t kMaxMessage = 64 * 1024 * 1024;

// Two lower-case digits per byte, so 0xA7 becomes "a7". The loop variable is unsigned because a
// negative char would index before the table.
std::string hex(std::string_view data)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (unsigned char c : data) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// The inverse of hex(), which also takes upper-case digits. An odd length fails before out is
// touched, but a bad digit fails with the bytes decoded so far left in out, so use out only after
// true. Empty input succeeds and gives empty data.
bool unhex(std::string_view h, std::string& out)
{
    if (h.size() % 2) return false;
    auto v = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out.clear();
    for (size_t i = 0; i < h.size(); i += 2) {
        int a = v(h[i]), b = v(h[i + 1]);
        if (a < 0 || b < 0) return false;
        out += static_cast<char>(a * 16 + b);
    }
    return true;
}

// Filled from the command line by main(), which insists on pki; the other members have usable
// defaults. An empty www means that no files are served. Port 0 lets the system choose, and
// start() prints the port it got.
struct Options {
    std::string pki;
    std::string name = "scu-gen-1";
    std::string listen = "127.0.0.1";
    unsigned short secure_port = 8610;
    unsigned short insecure_port = 8600;
    std::string control = "/run/bwc-sim/controller.sock";
    std::string www;  // files served over HTTPS on the secure endpoint (https_files.h)
};

class Sim;

// One accepted WebSocket connection.
struct Conn {
    virtual ~Conn() = default;
    // False means the data was not written, either because the write lock was not obtained or
    // because the write failed.
    virtual asio::awaitable<bool> send(std::string data) = 0;
    virtual asio::awaitable<bool> ping() = 0;
    // Must make a serve() that is waiting on this connection wake up and finish; the removal from
    // Sim and the "closed" event follow from there.
    virtual void close() = 0;
    // Control frames that came from the camera: its keep-alive pings and its answers to ours.
    unsigned pings_received = 0;
    unsigned pongs_received = 0;
    // The common name of the client certificate (the camera's serial number); "" on the insecure side.
    std::string peer;
};

// Holds the state that the connections and the control clients share: the current mode, the
// subprotocol choice, the file rate and the open connections by id. Call setup() before start(),
// since the secure side needs the TLS contexts. Everything runs on the one thread that calls
// io.run() in main(), so the containers have no locks, but any co_await may let another coroutine
// change them.
class Sim {
public:
    Sim(asio::io_context& io, Options o) : io_(io), opt_(std::move(o)) {}

    // Loads every TLS context up front, so a missing or unreadable PKI file stops the program at
    // startup rather than when a test switches mode. The asio calls throw, and the catch turns
    // that into false.
    bool setup()
    {
        // Builds one server context from a certificate chain, its key, the CA that client
        // certificates must chain to, and the protocol range. A max_v of 0 sets no upper limit.
        auto make = [&](const std::string& cert, const std::string& client_ca, int min_v, int max_v) {
            auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
            ctx->use_certificate_chain_file(opt_.pki + "/" + cert + ".pem");
            ctx->use_private_key_file(opt_.pki + "/" + cert + "-key.pem", asio::ssl::context::pem);
            ctx->load_verify_file(opt_.pki + "/" + client_ca);
            // verify_peer alone would let a client through without a certificate; the second flag
            // makes the handshake fail in that case.
            ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
            SSL_CTX_set_min_proto_version(ctx->native_handle(), min_v);
            if (max_v) SSL_CTX_set_max_proto_version(ctx->native_handle(), max_v);
            return ctx;
        };
        try {
            contexts_["normal"] = make("server", "ca.pem", TLS1_2_VERSION, 0);
            contexts_["foreign-ca"] = make("foreign-server", "ca.pem", TLS1_2_VERSION, 0);
            contexts_["wrong-name"] = make("wrong-name", "ca.pem", TLS1_2_VERSION, 0);
            contexts_["expired"] = make("expired", "ca.pem", TLS1_2_VERSION, 0);
            // The server's own certificate is the normal one, but clients are checked against a
            // different CA, so a certificate issued under ca.pem is turned down. Each of the two
            // modes pins one protocol version, because the client notices the refusal at a
            // different point in each.
            contexts_["refuse-client-tls12"] = make("server", "foreign-ca.pem", TLS1_2_VERSION, TLS1_2_VERSION);
            contexts_["refuse-client-tls13"] = make("server", "foreign-ca.pem", TLS1_3_VERSION, TLS1_3_VERSION);
            // A server that speaks nothing newer than TLS 1.1 (allowed only at security level 0).
            contexts_["tls11"] = make("server", "ca.pem", TLS1_VERSION, TLS1_1_VERSION);
            SSL_CTX_set_security_level(contexts_["tls11"]->native_handle(), 0);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "sim-controller: cannot load the PKI in %s: %s\n", opt_.pki.c_str(), e.what());
            return false;
        }
        return true;
    }

    // Listens on both endpoints and the control socket; prints "ready secure=P insecure=P".
    bool start()
    {
        beast::error_code ec;
        auto addr = asio::ip::make_address(opt_.listen, ec);
        if (ec) {
            std::fprintf(stderr, "sim-controller: bad listen address %s\n", opt_.listen.c_str());
            return false;
        }
        try {
            // The acceptors bind and listen in their constructors and throw on failure, such as a
            // port already in use.
            secure_.emplace(io_, tcp::endpoint(addr, opt_.secure_port));
            insecure_.emplace(io_, tcp::endpoint(addr, opt_.insecure_port));
            auto slash = opt_.control.rfind('/');
            // Creates just the last directory of the path. The result is ignored: the directory
            // may exist already, and if it is really missing the bind below throws. A socket file
            // left from an earlier run has to be unlinked too, or that bind would fail with
            // "address in use".
            if (slash != std::string::npos && slash > 0) ::mkdir(opt_.control.substr(0, slash).c_str(), 0755);
            ::unlink(opt_.control.c_str());
            control_.emplace(io_, local::endpoint(opt_.control));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "sim-controller: cannot listen: %s\n", e.what());
            return false;
        }
        // The three loops make progress only while main() runs io; they end by themselves when
        // their acceptor reports an error.
        asio::co_spawn(io_, accept_loop(true), asio::detached);
        asio::co_spawn(io_, accept_loop(false), asio::detached);
        asio::co_spawn(io_, control_loop(), asio::detached);
        // Takes the ports from the acceptors rather than from the options, so that port 0 is
        // reported as the real port.
        std::printf("ready secure=%u insecure=%u\n", secure_->local_endpoint().port(),
                    insecure_->local_endpoint().port());
        // Standard output is block-buffered when it goes to a pipe, so without the flush a test
        // waiting for "ready" would not see it.
        std::fflush(stdout);
        return true;
    }

    // Events go to every control client, one line each.
    void event(std::string line)
    {
        line += '\n';
        // queue() does not wait for the write, so a slow control client does not hold up the
        // connection that reports the event.
        for (auto& c : controls_) c->queue(line);
    }

    std::string mode() const { return mode_; }
    const std::string& name() const { return opt_.name; }
    const std::string& www() const { return opt_.www; }
    const std::string& pki() const { return opt_.pki; }
    // Bytes per second for files served over HTTPS; 0 for as fast as the link goes.
    size_t www_rate() const { return www_rate_; }

    // The subprotocol to answer for an offer, "" for none.
    std::string choose(const std::string& offered) const
    {
        // Splits the comma-separated offer and trims spaces. For "bwc1.dockwire, bwc2.dockwire",
        // the choice "first" gives bwc1.dockwire and "v2" gives bwc2.dockwire. A forced version
        // that the client did not offer gives "", as a server may not select a protocol outside
        // the offer.
        std::vector<std::string> list;
        std::stringstream ss(offered);
        std::string item;
        while (std::getline(ss, item, ',')) {
            auto b = item.find_first_not_of(' '), e = item.find_last_not_of(' ');
            // An item of nothing but spaces has no first character and is skipped. For "
            // bwc2.dockwire", b is 1 and e is 13, which makes a length of 13.
            if (b != std::string::npos) list.push_back(item.substr(b, e - b + 1));
        }
        auto has = [&](const char* p) { return std::find(list.begin(), list.end(), p) != list.end(); };
        if (choice_ == "none") return "";
        if (choice_ == "v2") return has(kV2) ? kV2 : "";
        if (choice_ == "v1") return has(kV1) ? kV1 : "";
        for (const auto& p : list)
            if (p == kV2 || p == kV1) return p;
        return "";
    }

    // Ids start at 1 and are not reused after a connection closes. That also means that a command
    // with a missing or non-numeric id, which atoi() turns into 0, finds no connection.
    int add(std::shared_ptr<Conn> c)
    {
        int id = ++next_id_;
        conns_[id] = std::move(c);
        return id;
    }
    // The waiting and rescue rooms drop what they keep for the id as well. The "closed" event
    // depends on the erase, so a second call for the same id reports nothing.
    void remove(int id)
    {
        simwait::forget(id);
        simrescue::forget(id);
        if (conns_.erase(id)) event("closed " + std::to_string(id));
    }

private:
    // One client of the control socket. It gets the replies to its own commands and the events of
    // the whole simulator over the same stream, with run() reading and queue() writing.
    class Control : public std::enable_shared_from_this<Control> {
    public:
        Control(local::socket s, Sim& sim) : sock_(std::move(s)), sim_(sim), lock_(sock_.get_executor()) {}
        // Writes in a coroutine of its own, so callers need not be coroutines. The lock keeps two
        // lines from mixing on the socket. The captured self keeps the object alive after run()
        // has ended, and the captured copy of line keeps the buffer valid until the write
        // completes.
        void queue(std::string line)
        {
            asio::co_spawn(sock_.get_executor(), [self = shared_from_this(), line]() -> asio::awaitable<void> {
                if (!co_await self->lock_.lock()) co_return;
                co_await asio::async_write(self->sock_, asio::buffer(line), use_nothrow);
                self->lock_.unlock();
            }, asio::detached);
        }
        asio::awaitable<void> run()
        {
            std::string buf;
            for (;;) {
                auto [ec, n] = co_await asio::async_read_until(sock_, asio::dynamic_buffer(buf), '\n', use_nothrow);
                if (ec) break;
                // n counts the newline. The read may have brought in more than one line: with
                // "list\nquit\n" in buf, n is 5, the line is "list", and "quit\n" stays for the
                // next round.
                std::string line = buf.substr(0, n - 1);
                buf.erase(0, n);
                // The next line is not read until this command has finished, so one client's
                // commands run in order, while other clients and the connections carry on.
                std::string reply = co_await sim_.command(line);
                queue(reply + "\n");
            }
            // The entry in controls_ is what keeps this object alive during run(), so removing it
            // has to be the last step; no member may be used after it.
            std::erase(sim_.controls_, shared_from_this());
        }

    private:
        local::socket sock_;
        Sim& sim_;
        bwc::task::AsyncMutex lock_;
    };

    // Runs one command line and returns its reply, "ok" with optional data or "error" with a
    // reason. Missing words leave a and b empty. Lines that match none of the commands here are
    // offered to the waiting room and then to the rescue room.
    asio::awaitable<std::string> command(const std::string& line)
    {
        std::stringstream ss(line);
        std::string cmd, a, b;
        ss >> cmd >> a >> b;
        if (cmd == "mode") {
            if (!kModes.count(a)) co_return "error unknown mode " + a;
            // Takes effect for connections handled from now on; serve() keeps its own copy, so
            // sessions already open do not change.
            mode_ = a;
            co_return "ok";
        }
        if (cmd == "subprotocol") {
            if (!kChoices.count(a)) co_return "error unknown subprotocol choice " + a;
            choice_ = a;
            co_return "ok";
        }
        if (cmd == "send" || cmd == "send-size") {
            auto it = conns_.find(std::atoi(a.c_str()));
            if (it == conns_.end()) co_return "error no connection " + a;
            std::string data;
            if (cmd == "send" && !unhex(b, data)) co_return "error bad hex";
            // A message of N "x" bytes, which saves passing a large hex string through the control
            // socket. A missing N gives an empty message.
            if (cmd == "send-size") data.assign(std::strtoull(b.c_str(), nullptr, 10), 'x');
            auto conn = it->second;
            if (!co_await conn->send(std::move(data))) co_return "error send failed";
            co_return "ok";
        }
        if (cmd == "ping") {
            // N pings, one after the other (the camera answers each with a pong): hours of a
            // session's keep-alive traffic in seconds.
            auto it = conns_.find(std::atoi(a.c_str()));
            if (it == conns_.end()) co_return "error no connection " + a;
            // Holds its own reference because the connection may close during a ping. That erases
            // the map entry and leaves the iterator dangling, while the loop still needs the
            // object.
            auto conn = it->second;
            // No count means one ping. A count of zero, or one that does not parse, sends none and
            // still answers "ok".
            long n = b.empty() ? 1 : std::strtol(b.c_str(), nullptr, 10);
            for (long i = 0; i < n; ++i)
                if (!co_await conn->ping()) co_return "error ping failed";
            co_return "ok";
        }
        if (cmd == "pings") {
            auto it = conns_.find(std::atoi(a.c_str()));
            if (it == conns_.end()) co_return "error no connection " + a;
            co_return "ok pings=" + std::to_string(it->second->pings_received) +
                " pongs=" + std::to_string(it->second->pongs_received);
        }
        if (cmd == "peer") {
            auto it = conns_.find(std::atoi(a.c_str()));
            if (it == conns_.end()) co_return "error no connection " + a;
            co_return "ok " + (it->second->peer.empty() ? std::string("-") : it->second->peer);
        }
        if (cmd == "www-rate") {
            char* end = nullptr;
            unsigned long long rate = std::strtoull(a.c_str(), &end, 10);
            // The whole word must be a number: "10k" stops at "k" and is refused, leaving the old
            // rate in place.
            if (a.empty() || *end) co_return "error bad rate " + a;
            www_rate_ = static_cast<size_t>(rate);
            co_return "ok";
        }
        if (cmd == "close") {
            auto it = conns_.find(std::atoi(a.c_str()));
            if (it == conns_.end()) co_return "error no connection " + a;
            // Returns without waiting for the connection to wind down; the "closed" event tells
            // when serve() has removed it.
            it->second->close();
            co_return "ok";
        }
        if (cmd == "list") {
            std::string out = "ok";
            for (auto& [id, c] : conns_) out += " " + std::to_string(id);
            co_return out;
        }
        if (cmd == "quit") {
            // Makes io.run() in main() return without completing queued work, so a client should
            // take the end of the process, not the "ok", as the sign that it worked.
            io_.stop();
            co_return "ok";
        }
        // An empty result means that the line is not a command of that room. Otherwise the order
        // names the connection and carries either an error or a finished frame.
        auto order = simwait::command(line, opt_.pki, opt_.name);
        if (!order) order = simrescue::command(line, opt_.pki, opt_.name);
        if (order) {
            auto it = conns_.find(order->id);
            // A failure to build the frame is reported ahead of a missing connection.
            if (!order->error.empty()) co_return "error " + order->error;
            if (it == conns_.end()) co_return "error no connection " + a;
            if (!co_await it->second->send(std::move(order->frame))) co_return "error send failed";
            co_return "ok";
        }
        co_return "error unknown command " + cmd;
    }

    asio::awaitable<void> control_loop()
    {
        for (;;) {
            auto [ec, s] = co_await control_->async_accept(use_nothrow);
            if (ec) co_return;
            auto c = std::make_shared<Control>(std::move(s), *this);
            // The client is registered before run() starts, since controls_ holds the reference
            // run() relies on and run() removes it at the end.
            controls_.push_back(c);
            asio::co_spawn(io_, c->run(), asio::detached);
        }
    }

    asio::awaitable<void> accept_loop(bool secure);

    asio::io_context& io_;
    Options opt_;
    std::map<std::string, std::shared_ptr<asio::ssl::context>> contexts_;
    // Optional because an acceptor needs its endpoint at construction, and that is not known to be
    // valid until start().
    std::optional<tcp::acceptor> secure_, insecure_;
    std::optional<local::acceptor> control_;
    std::vector<std::shared_ptr<Control>> controls_;
    // The map shares ownership with the serve() coroutine of the connection; an entry exists from
    // the accepted upgrade until remove().
    std::map<int, std::shared_ptr<Conn>> conns_;
    std::string mode_ = "normal";
    std::string choice_ = "first";
    size_t www_rate_ = 0;
    int next_id_ = 0;

    template <class S> friend asio::awaitable<void> serve(Sim&, std::shared_ptr<S>, bool, std::string, std::string);
    friend asio::awaitable<void> handle(Sim&, tcp::socket, bool);

public:
    // Modes without a context of their own, such as "silent" and "forbidden", complete a normal
    // handshake and misbehave later, so they get the "normal" one.
    std::shared_ptr<asio::ssl::context> context(const std::string& mode)
    {
        auto it = contexts_.find(mode);
        return it == contexts_.end() ? contexts_["normal"] : it->second;
    }
};

// Implements Conn over a plain TCP stream or a TLS stream, so that serve() and the commands need
// not know which. Objects must be owned by a shared_ptr, because send() and ping() take a
// reference to themselves. The stream is declared before the lock and the timer, as both are built
// from its executor.
template <class Stream>
class WsConn : public Conn, public std::enable_shared_from_this<WsConn<Stream>> {
public:
    template <class... A>
    explicit WsConn(A&&... a) : ws(std::forward<A>(a)...), lock(ws.get_executor())
    {
    }
    asio::awaitable<bool> send(std::string data) override
    {
        // Keeps the connection alive until the write completes, even if it is removed from Sim
        // meanwhile. The data is safe for the same time because it is a by-value parameter and
        // lives in the coroutine frame.
        auto self = this->shared_from_this();
        // Beast allows one write at a time on a stream. Several control clients may send on the
        // same connection, so the others wait here.
        if (!co_await lock.lock()) co_return false;
        ws.binary(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(data), use_nothrow);
        lock.unlock();
        co_return !ec;
    }
    asio::awaitable<bool> ping() override
    {
        auto self = this->shared_from_this();
        if (!co_await lock.lock()) co_return false;
        auto [ec] = co_await ws.async_ping({}, use_nothrow);
        lock.unlock();
        co_return !ec;
    }
    void close() override
    {
        beast::error_code ec;
        // Closes the TCP socket directly, with no WebSocket close frame and no TLS shutdown, so
        // the camera sees the link break. A pending read in serve() then fails and ends its loop.
        // The error is ignored, which makes a second call harmless; serve() makes one after a
        // "close" command.
        beast::get_lowest_layer(ws).socket().close(ec);
        closed = true;
        // Wakes serve() in "silent" mode, where no read is pending that the closed socket could
        // end.
        hold.cancel();
    }
    ws::stream<Stream> ws;
    bwc::task::AsyncMutex lock;
    // Set to the latest possible time, so it is a signal rather than a timeout: the wait on it
    // ends through cancel().
    asio::steady_timer hold{ws.get_executor(), bwc::task::Clock::time_point::max()};
    bool closed = false;
};

// Writes a served file's response; with a rate, the body goes out in tenths of a second's worth.
template <class Stream>
asio::awaitable<void> write_file_response(Stream& stream, http::response<http::string_body>& res, size_t rate)
{
    // An empty body has nothing to pace, and rate 0 means no limit, so the whole response is
    // written at once.
    if (rate == 0 || res.body().empty()) {
        co_await http::async_write(stream, res, use_nothrow);
        co_return;
    }
    http::response_serializer<http::string_body> sr{res};
    // Sends the header alone; the body bytes then follow as plain writes on the stream. That is
    // valid because prepare_payload() in https_file() announced the body with a Content-Length, so
    // it needs no chunk framing.
    auto [hec, hn] = co_await http::async_write_header(stream, sr, use_nothrow);
    if (hec) co_return;
    const std::string& body = res.body();
    // With a rate of 50000 the piece is 5000 bytes, and a body of 12000 goes out as 5000, 5000 and
    // 2000 in about 0.3 seconds. Below 10 the division gives 0, and the minimum of 1 keeps the
    // loop moving.
    const size_t piece = std::max<size_t>(1, rate / 10);
    asio::steady_timer pause(stream.get_executor());
    for (size_t at = 0; at < body.size(); at += piece) {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(body.data() + at, std::min(piece, body.size() - at)),
                                                  use_nothrow);
        if (ec) co_return;
        // The pause comes on top of the time the write took, so a slow link gets less than the set
        // rate.
        pause.expires_after(100ms);
        co_await pause.async_wait(use_nothrow);
    }
}

// The common name of the peer's (verified) certificate, "" when there is none.
std::string peer_name(SSL* ssl)
{
    // This call returns a counted reference, so the certificate must be freed once the name has
    // been copied out.
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (!cert) return "";
    char cn[256] = "";
    // Negative when the subject has no common name, which the return below turns into "".
    int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    X509_free(cert);
    return n > 0 ? std::string(cn, size_t(n)) : "";
}

// Carries one connection from its HTTP request to its end. The request is read first, and it is
// then answered as a file, refused with a status, or upgraded. An upgraded connection is
// registered with Sim, read until it fails and removed again. The outcome is reported as an event
// in each case.
template <class S>
asio::awaitable<void> serve(Sim& sim, std::shared_ptr<S> conn, bool secure, std::string sni, std::string peer)
{
    const std::string mode = sim.mode();
    const char* side = secure ? "secure" : "insecure";
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // Reads from the layer under the WebSocket, because the request must be inspected before it is
    // known whether an upgrade follows.
    auto [rec, rn] = co_await http::async_read(conn->ws.next_layer(), buf, req, use_nothrow);
    if (rec) {
        sim.event(std::string("refused ") + side + " read " + rec.message());
        co_return;
    }
    // Sends a refusal and reports it, with the same text as body and event, for example "refused
    // secure 404 path /other". It captures by reference, so it has to be awaited inside serve().
    auto reply = [&](http::status st, const std::string& why) -> asio::awaitable<void> {
        http::response<http::string_body> res{st, req.version()};
        res.set(http::field::connection, "close");
        res.body() = why;
        res.prepare_payload();
        co_await http::async_write(conn->ws.next_layer(), res, use_nothrow);
        sim.event(std::string("refused ") + side + " " + std::to_string(static_cast<int>(st)) + " " + why);
    };
    std::string path(req.target());
    std::string host(req[http::field::host]);
    bool path_ok = secure ? path == "/docked" : (path == "/rescue" || path == "/waiting");
    // Comes before the path check, since file paths are not "/docked". When no directory is
    // served, https_file() returns nothing and the request falls through to the 400 below.
    if (secure && !ws::is_upgrade(req)) {
        std::string note;
        if (auto res = bwc::simctl::https_file(sim.www(), req, note)) {
            co_await write_file_response(conn->ws.next_layer(), *res, sim.www_rate());
            sim.event("served secure " + note);
            co_return;
        }
    }
    if (!ws::is_upgrade(req)) { co_await reply(http::status::bad_request, "not-an-upgrade"); co_return; }
    if (!path_ok) { co_await reply(http::status::not_found, "path " + path); co_return; }
    // An exact comparison, so a Host with a port, such as "scu-gen-1:8610", is refused under the
    // default name.
    if (secure && host != sim.name()) { co_await reply(http::status::forbidden, "host " + host); co_return; }
    if (mode == "forbidden") { co_await reply(http::status::forbidden, "scripted"); co_return; }

    // The waiting room speaks V1 only.
    std::string offer(req[http::field::sec_websocket_protocol]);
    // The "subprotocol" command therefore has no effect on "/waiting". An empty result still
    // accepts the upgrade, just without a subprotocol header.
    std::string proto = path != "/waiting" ? sim.choose(offer) : simwait::offers(offer, kV1) ? kV1 : "";
    // Beast does not pick a subprotocol itself, so the header is added to the upgrade reply here.
    // This has to be set before async_accept(), which sends that reply.
    conn->ws.set_option(ws::stream_base::decorator([proto](ws::response_type& res) {
        if (!proto.empty()) res.set(http::field::sec_websocket_protocol, proto);
    }));
    conn->ws.read_message_max(kMaxMessage);
    auto [aec] = co_await conn->ws.async_accept(req, use_nothrow);
    if (aec) {
        sim.event(std::string("refused ") + side + " accept " + aec.message());
        co_return;
    }
    // Set before add(), so that the "peer" command finds the name as soon as the id exists.
    conn->peer = std::move(peer);
    int id = sim.add(conn);
    // A raw pointer on purpose: the callback is stored inside the connection's own stream, and a
    // shared_ptr there would keep the connection alive for good.
    Conn* counted = conn.get();
    // Beast calls this from within a read, so the counts stay at zero in "silent" mode.
    conn->ws.control_callback([counted](ws::frame_type kind, beast::string_view) {
        if (kind == ws::frame_type::ping) ++counted->pings_received;
        if (kind == ws::frame_type::pong) ++counted->pongs_received;
    });
    sim.event("open " + std::to_string(id) + " " + side + " " + path + " " + (proto.empty() ? "-" : proto) +
              " sni=" + (sni.empty() ? "-" : sni) + " host=" + host);
    if (mode == "silent") {
        // Reads nothing, so pings are never answered.
        co_await conn->hold.async_wait(use_nothrow);
    } else {
        beast::flat_buffer msg;
        for (;;) {
            // async_read() appends to the buffer, so without this each message would arrive with
            // the earlier ones in front of it.
            msg.clear();
            auto [ec, n] = co_await conn->ws.async_read(msg, use_nothrow);
            if (ec) break;
            std::string data = beast::buffers_to_string(msg.cdata());
            // Reported before the room looks at the message, so a client sees the raw "recv" line
            // ahead of the event the room derives from it.
            sim.event("recv " + std::to_string(id) + " " + hex(data));
            if (path == "/waiting")
                if (auto announce = simwait::on_message(id, data)) sim.event(*announce);
            if (path == "/rescue")
                if (auto help = simrescue::on_message(id, data, sim.pki())) sim.event(*help);
        }
    }
    // Closing first makes a later send on a reference still held by a command fail instead of
    // reaching the camera; remove() then drops the entry and reports "closed".
    conn->close();
    sim.remove(id);
}

// Takes an accepted socket through the part before HTTP: the failure modes that never reach TLS,
// then the handshake on the secure side, then serve().
asio::awaitable<void> handle(Sim& sim, tcp::socket sock, bool secure)
{
    const std::string mode = sim.mode();
    const char* side = secure ? "secure" : "insecure";
    // "drop" applies to both endpoints, "plain-http" to the secure one; on the insecure side plain
    // HTTP is the normal case.
    if (mode == "drop" || (secure && mode == "plain-http")) {
        // Waits for the client's first bytes, then drops the connection (without an alert) or
        // answers as a plain HTTP server would.
        char first[512];
        co_await sock.async_read_some(asio::buffer(first), use_nothrow);
        if (mode == "plain-http") {
            std::string res = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            co_await asio::async_write(sock, asio::buffer(res), use_nothrow);
        }
        beast::error_code ec;
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
        sim.event(std::string("refused ") + side + " " + mode);
        co_return;
    }
    if (!secure) {
        auto conn = std::make_shared<WsConn<beast::tcp_stream>>(std::move(sock));
        co_await serve(sim, conn, false, "", "");
        co_return;
    }
    // The context follows the mode at the moment the connection is handled, so a mode change needs
    // no restart of the acceptors.
    auto ctx = sim.context(mode);
    auto conn = std::make_shared<WsConn<beast::ssl_stream<beast::tcp_stream>>>(std::move(sock), *ctx);
    auto& tls = conn->ws.next_layer();
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, use_nothrow);
    if (hec) {
        // A refused client certificate ends here too; under TLS 1.3 the client has finished its
        // handshake by then and meets the alert when it reads the upgrade reply.
        sim.event(std::string("refused secure tls ") + hec.message());
        co_return;
    }
    // Null when the client sent no server name, hence the check before it becomes a string. The
    // name is reported in the "open" event and not enforced; the check in serve() uses the Host
    // header.
    const char* sni = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
    co_await serve(sim, conn, true, sni ? sni : "", peer_name(tls.native_handle()));
}

asio::awaitable<void> Sim::accept_loop(bool secure)
{
    auto& acc = secure ? *secure_ : *insecure_;
    for (;;) {
        auto [ec, s] = co_await acc.async_accept(use_nothrow);
        if (ec) co_return;
        // Each connection gets its own coroutine, so one that stalls in its handshake does not
        // keep others from being accepted.
        asio::co_spawn(io_, handle(*this, std::move(s), secure), asio::detached);
    }
}

// Goes to stdout with exit code 0 for --help and to stderr with exit code 2 for bad arguments.
void usage(FILE* f)
{
    std::fprintf(f,
                 "usage: sim-controller --pki DIR [--name NAME] [--listen ADDR] [--secure-port N]\n"
                 "                      [--insecure-port N] [--control PATH] [--www DIR]\n"
                 "Plays the controller unit's WebSocket endpoints: \"/docked\" over TLS on the secure\n"
                 "port (client certificate checked, Host must be NAME), \"/rescue\" and \"/waiting\" on\n"
                 "the insecure port. Port 0 picks a free port; \"ready secure=P insecure=P\" is printed\n"
                 "once listening. Commands on the control socket, one per line:\n"
                 "  mode normal|foreign-ca|wrong-name|expired|plain-http|refuse-client-tls12|\n"
                 "       refuse-client-tls13|drop|forbidden|silent|tls11\n"
                 "  subprotocol first|v2|v1|none     send ID HEX     send-size ID N     ping ID [N]\n"
                 "  close ID     list     quit     pings ID (pings and pongs the camera sent on ID)\n"
                 "  peer ID      (the common name of the client certificate on ID, - for none)\n"
                 "  www-rate N   (bytes per second for files served with --www; 0: no limit)\n"
                 "  claim ID [ZONE [SECONDS [GENERATION]]]   firmware ID URL VERSION   (waiting room)\n"
                 "  renew ID [SECONDS [ZONE [GENERATION]]]   (rescue, after a verified help request)\n"
                 "Events: open ID SIDE PATH PROTO sni=S host=H | recv ID HEX | closed ID | refused SIDE WHY\n"
                 "        help ID serial=S verified=yes|no WHY\n"
                 "With --www DIR, plain HTTPS GETs on the secure port serve files of DIR\n"
                 "(\"/gnss-assist/ID\" from DIR/gnss-assist/ID with an ETag and 304; any other path\n"
                 "from DIR/PATH; 404 when missing); each is reported as \"served secure STATUS PATH\".\n");
}

} // namespace

// Exit codes: 0 after --help or a requested stop, 1 when the PKI cannot be loaded or an endpoint
// cannot be opened, 2 for bad arguments.
int main(int argc, char** argv)
{
    Options opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") { usage(stdout); return 0; }
        // Every option but --help takes a value, so arguments are consumed in pairs. Help is
        // tested first because it may stand last.
        if (i + 1 >= argc) { std::fprintf(stderr, "sim-controller: %s needs a value\n", a.c_str()); return 2; }
        std::string v = argv[++i];
        if (a == "--pki") opt.pki = v;
        else if (a == "--name") opt.name = v;
        else if (a == "--listen") opt.listen = v;
        else if (a == "--secure-port") opt.secure_port = static_cast<unsigned short>(std::atoi(v.c_str()));
        else if (a == "--insecure-port") opt.insecure_port = static_cast<unsigned short>(std::atoi(v.c_str()));
        else if (a == "--control") opt.control = v;
        else if (a == "--www") opt.www = v;
        else { std::fprintf(stderr, "sim-controller: unknown option %s\n", a.c_str()); usage(stderr); return 2; }
    }
    if (opt.pki.empty()) { std::fprintf(stderr, "sim-controller: --pki is required\n"); usage(stderr); return 2; }
    // Writing to a pipe or socket whose reader has gone then returns an error instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    asio::io_context io;
    Sim sim(io, opt);
    if (!sim.setup() || !sim.start()) return 1;
    asio::signal_set sigs(io, SIGINT, SIGTERM);
    // Stopping io rather than exiting lets main() go on to remove the control socket file, as it
    // does after "quit".
    sigs.async_wait([&](auto, int) { io.stop(); });
    // Blocks until a signal or the "quit" command stops it; the loops and connections run in here
    // on this one thread.
    io.run();
    ::unlink(opt.control.c_str());
    return 0;
}
