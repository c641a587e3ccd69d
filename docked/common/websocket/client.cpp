/*
 * Opens WebSocket client links over plain TCP or TLS and runs them. NewClient matches the URL
 * against the TLS configuration and runs dial() under one time limit; dial() resolves, connects,
 * does the TLS handshake where wanted and then the WebSocket handshake, and wraps the link in a
 * Client. From there listen() drives the link: it starts the pinger and the watchdog, reads
 * messages and awaits the handler for each. These coroutines share closed_, reading_ and the
 * timers without a lock, so they rely on the link's executor running one of them at a time;
 * close() dispatches to it for that reason.
 */
#include "docked/common/websocket/websocket.h"

#include "docked/common/logger/logger.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace bwc::websocket {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using task::use_nothrow;
using namespace asio::experimental::awaitable_operators;

namespace {

logger::Logger& log()
{
    static logger::Logger l("websocket:");
    return l;
}

// ---------------------------------------------------------------------------------------------
// Error classification

Error tls_error(TlsFailure kind, const std::string& text) { return Error("tls: " + text, kTlsDomain, kind); }

// Folds OpenSSL's verification results into the few classes that callers tell apart. Results not
// listed fall to kCertificateInvalid; an expired certificate, for instance, takes that path.
TlsFailure verify_failure_kind(long v)
{
    switch (v) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return kUnknownAuthority;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return kHostnameMismatch;
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED:
        return kConstraintViolation;
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
        return kInsecureAlgorithm;
    default:
        return kCertificateInvalid;
    }
}

// True for the reasons OpenSSL gives when the peer's first bytes do not parse as a TLS record, as
// when a plain HTTP server answers on the TLS port.
bool is_record_header_failure(int reason)
{
    switch (reason) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_WRONG_SSL_VERSION:
        return true;
    default:
        return false;
    }
}

// Turns an error of the TLS layer (handshake, or a later read that met an alert) into a dial
// failure with its class. `ssl` gives the certificate verification result.
Error classify(const beast::error_code& ec, SSL* ssl, const char* phase)
{
    if (ec.category() == asio::error::get_ssl_category()) {
        int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
        // The reason code says only that verification failed; the cause is kept in the SSL object,
        // so without `ssl` the error falls through to the general classes below.
        if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED && ssl) {
            long v = SSL_get_verify_result(ssl);
            return tls_error(verify_failure_kind(v),
                             strprintf("failed to verify certificate: %s", X509_verify_cert_error_string(v)));
        }
        // OpenSSL reports a received alert as the offset plus the alert number. With an offset of
        // 1000, reason 1048 is alert 48, "unknown CA".
        if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
            const char* desc = SSL_alert_desc_string_long(reason - SSL_AD_REASON_OFFSET);
            return tls_error(kAlert, strprintf("alert from the server: %s", desc));
        }
        if (is_record_header_failure(reason))
            return tls_error(kNotTLS, strprintf("reply is not a TLS record (%s)", ec.message().c_str()));
        return tls_error(kOtherTLS, ec.message());
    }
    // The TCP stream ended or broke: no alert was sent, so this is not a TLS failure.
    return Error(strprintf("%s: %s", phase, ec.message().c_str()), "net", ec.value());
}

// ---------------------------------------------------------------------------------------------
// URL

struct Url {
    bool secure = false;
    std::string authority;  // host:port as written
    std::string host, port;
    std::string target;
};

Result<Url> parse_url(const std::string& text)
{
    Url u;
    std::string_view s(text);
    if (s.starts_with("wss://")) { u.secure = true; s.remove_prefix(6); }
    else if (s.starts_with("ws://")) s.remove_prefix(5);
    else return failf("malformed ws or wss URL %s", text.c_str());
    auto slash = s.find('/');
    u.authority = std::string(s.substr(0, slash));
    u.target = slash == std::string_view::npos ? "/" : std::string(s.substr(slash));
    auto hp = SplitHostPort(u.authority);
    if (hp) {
        u.host = hp->host;
        // "host:" splits without error into an empty port, which also means the default of the
        // scheme.
        u.port = hp->port.empty() ? (u.secure ? "443" : "80") : hp->port;
    } else if (u.authority.find(':') == std::string::npos) {
        // SplitHostPort refuses an address without a port, but a URL may leave it out. Only text
        // with no colon at all is taken as a bare host; "[::1]" has colons and stays an error.
        u.host = u.authority;
        u.port = u.secure ? "443" : "80";
    } else {
        return fail(hp.error());
    }
    return u;
}

// A CR or LF would end the header line early and let the rest of the value pass for further
// headers, so dial() tests the Host value before the upgrade request goes out.
bool valid_header_value(std::string_view v)
{
    for (unsigned char c : v)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Link implementation

class Client::Impl {
public:
    virtual ~Impl() = default;
    virtual asio::awaitable<Status> write(std::span<const uint8_t> data) = 0;
    virtual asio::awaitable<void> listen(Handler h) = 0;
    virtual void close() = 0;
    // Set by dial() after the WebSocket handshake; empty when the server chose no subprotocol.
    std::string protocol;
};

namespace {

// One link over either stream type. It must be owned by a shared_ptr: listen(), the pinger, the
// watchdog and the closure in close() each hold a reference, so the link outlives whoever drops
// the Client first.
template <class Stream>
class Link : public Client::Impl, public std::enable_shared_from_this<Link<Stream>> {
public:
    // The trailing arguments go to the stream: the executor alone for a plain link, the executor
    // and the TLS context for a TLS link. The read timer starts at the far end of time, so a
    // watchdog has nothing to act on before the first read.
    template <class... A>
    Link(asio::any_io_executor ex, Timing timing, A&&... a)
        : ws_(std::forward<A>(a)...), ex_(ex), timing_(timing), write_lock_(ex),
          read_timer_(ex, asio::steady_timer::time_point::max()), ping_timer_(ex)
    {
    }

    Stream& ws() { return ws_; }

    // Sends one binary message. Callers queue on write_lock_, because Beast allows one outstanding
    // async_write per stream. The bytes behind `data` and the Client must stay alive until the
    // awaitable completes, as neither is copied or retained here.
    asio::awaitable<Status> write(std::span<const uint8_t> data) override
    {
        if (!co_await write_lock_.lock()) co_return fail("websocket: write cancelled");
        // Gives the lock back on each of the returns below, failures included; a missed unlock
        // would stall every later writer.
        struct Unlock {
            task::AsyncMutex& m;
            ~Unlock() { m.unlock(); }
        } unlock{write_lock_};
        // Tested after the lock is held, since the link may have closed or broken while this
        // writer waited its turn.
        if (closed_) co_return fail("websocket: use of closed network connection");
        if (write_broken_) co_return fail("websocket: an earlier write was cut off by its deadline");
        ws_.binary(true);
        asio::steady_timer deadline(ex_, timing_.write_deadline);
        // The first of the two to finish cancels the other, and index 1 means that the deadline
        // won.
        auto r = co_await (ws_.async_write(asio::buffer(data.data(), data.size()), use_nothrow) ||
                           deadline.async_wait(use_nothrow));
        if (r.index() == 1) {
            // The cancelled write may have sent part of its message. Another frame would land
            // inside that part, so the link refuses writes from now on.
            write_broken_ = true;
            co_return fail("websocket: write deadline exceeded");
        }
        auto [ec, n] = std::get<0>(r);
        if (ec) co_return fail(strprintf("websocket: write: %s", ec.message().c_str()));
        co_return Status{};
    }

    asio::awaitable<void> listen(Handler handler) override
    {
        auto self = this->shared_from_this();
        // Control frames arrive only inside a read: a pong renews the deadline of that read.
        ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
            // The test of reading_ keeps a pong from arming the deadline while no read is
            // outstanding.
            if (kind == ws::frame_type::pong && reading_) renew_read_deadline();
        });
        asio::co_spawn(ex_, self->pinger(), asio::detached);
        asio::co_spawn(ex_, self->watchdog(), asio::detached);
        beast::flat_buffer buffer;
        while (!closed_) {
            // The deadline runs only while a read is outstanding: a handler may take as long as
            // it needs (a firmware download), and the next read starts with a fresh deadline.
            reading_ = true;
            // Moving the expiry cancels the watchdog's wait; it wakes, sees a time still ahead and
            // waits again.
            renew_read_deadline();
            buffer.clear();
            auto [ec, n] = co_await ws_.async_read(buffer, use_nothrow);
            reading_ = false;
            disarm_read_deadline();
            // Not only a lost peer ends up here: a message over the size limit, a close frame and
            // the socket closed by close() also complete the read with an error.
            if (ec) {
                log().Debug("read ended: %s", ec.message());
                break;
            }
            // A flat_buffer is contiguous, so one span covers the whole message. The span is valid
            // until the handler ends, because the next turn clears the buffer.
            auto bytes = buffer.cdata();
            // Awaited in place: messages are handled one by one in order of arrival, and a ping
            // from the peer gets its pong only once the next read runs.
            co_await handler(std::span<const uint8_t>(static_cast<const uint8_t*>(bytes.data()), bytes.size()));
        }
        // Needed after a failed read to wake and end the pinger and the watchdog. After a Close()
        // by the user it changes nothing.
        close();
    }

    // May be called from any thread, as the work is dispatched to the link's executor, and more
    // than once, as closed_ lets only the first call through. The socket is shut without a
    // WebSocket close frame; an outstanding read then fails and listen() returns.
    void close() override
    {
        asio::dispatch(ex_, [self = this->shared_from_this()] {
            if (self->closed_) return;
            self->closed_ = true;
            beast::error_code ec;
            beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
            beast::get_lowest_layer(self->ws_).socket().close(ec);
            // Wakes the two helper coroutines, which test closed_ next and end.
            self->read_timer_.cancel();
            self->ping_timer_.cancel();
        });
    }

private:
    void renew_read_deadline() { read_timer_.expires_after(timing_.read_deadline); }
    void disarm_read_deadline() { read_timer_.expires_at(asio::steady_timer::time_point::max()); }

    // Sends a ping at once and then every ping interval; ends at the first failed ping.
    asio::awaitable<void> pinger()
    {
        auto self = this->shared_from_this();
        while (!closed_) {
            asio::steady_timer deadline(ex_, timing_.write_deadline);
            // Runs without write_lock_: Beast allows a ping alongside an outstanding async_write
            // and places it between frames. A write waiting for its peer therefore does not hold
            // up the pinger's own deadline.
            auto r = co_await (ws_.async_ping({}, use_nothrow) || deadline.async_wait(use_nothrow));
            // The outer get picks the finished ping from the variant, the inner one its error code
            // from the tuple.
            if (r.index() == 1 || std::get<0>(std::get<0>(r))) co_return;
            ping_timer_.expires_after(timing_.ping_interval);
            co_await ping_timer_.async_wait(use_nothrow);
        }
    }

    // Closes the connection when the deadline of an outstanding read passes without being
    // renewed; between reads (while the handler runs) the deadline is disarmed.
    asio::awaitable<void> watchdog()
    {
        auto self = this->shared_from_this();
        while (!closed_) {
            co_await read_timer_.async_wait(use_nothrow);
            if (closed_) co_return;
            // The wait also ends when the timer is moved. With a 2 s deadline, a pong at second 1
            // wakes this loop with the expiry at second 3, so it waits again; only an expiry that
            // has passed closes the link.
            if (reading_ && read_timer_.expiry() <= task::Clock::now()) {
                log().Debug("read deadline passed");
                close();
                co_return;
            }
        }
    }

    Stream ws_;
    asio::any_io_executor ex_;
    Timing timing_;
    task::AsyncMutex write_lock_;
    asio::steady_timer read_timer_;
    asio::steady_timer ping_timer_;
    // Set once by close() and not reset; a closed link cannot be reopened.
    bool closed_ = false;
    bool reading_ = false;  // a read is outstanding in listen()
    bool write_broken_ = false;
};

using PlainStream = ws::stream<beast::tcp_stream>;
using TlsStream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

// Must run before the WebSocket handshake, because the subprotocol offer travels in the upgrade
// request.
template <class Stream>
void configure(Stream& s, const DialOptions& opt)
{
    s.read_message_max(opt.max_message_bytes);
    // Each message goes out as a single frame.
    s.auto_fragment(false);
    s.write_buffer_bytes(1024);
    // {"bwc2.dockwire", "bwc1.dockwire"} becomes "bwc2.dockwire, bwc1.dockwire"; with an empty
    // list the header is left out.
    std::string offer;
    for (const auto& p : opt.subprotocols) {
        if (!offer.empty()) offer += ", ";
        offer += p;
    }
    s.set_option(ws::stream_base::decorator([offer](ws::request_type& req) {
        if (!offer.empty()) req.set(http::field::sec_websocket_protocol, offer);
    }));
    // Our own deadlines govern the link; Beast's own timer stays off.
    s.set_option(ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
}

Error handshake_error(const beast::error_code& ec, const ws::response_type& res, SSL* ssl)
{
    // In TLS 1.3 the client finishes its handshake before the server has judged the client
    // certificate, so a refusal can first show up here, as an alert met while reading the upgrade
    // reply.
    if (ec.category() == asio::error::get_ssl_category())
        return classify(ec, ssl, "websocket handshake");  // an alert sent after the TLS handshake
    if (ec == ws::error::upgrade_declined || res.result_int() != 0)
        return Error(strprintf("websocket: bad handshake (HTTP status %u)", res.result_int()), "websocket",
                     static_cast<int>(res.result_int()));
    return Error(strprintf("websocket: handshake: %s", ec.message().c_str()), "net", ec.value());
}

// Does the steps of one dial, in order, and returns at the first that fails. Parameters are taken
// by value because the coroutine runs on after the caller's expressions are gone.
asio::awaitable<Result<std::shared_ptr<Client>>> dial(Url u, std::optional<TLSConfig> tls, DialOptions opt)
{
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(u.host, u.port, use_nothrow);
    if (rec)
        co_return fail(Error(strprintf("dial tcp: lookup %s: %s", u.host.c_str(), rec.message().c_str()), "net",
                             rec.value()));

    if (!tls) {
        auto link = std::make_shared<Link<PlainStream>>(ex, opt.timing, ex);
        auto& s = link->ws();
        auto [cec, ep] = co_await beast::get_lowest_layer(s).async_connect(endpoints, use_nothrow);
        if (cec) co_return fail(Error(strprintf("dial tcp %s: %s", u.authority.c_str(), cec.message().c_str()), "net", cec.value()));
        configure(s, opt);
        if (!valid_header_value(u.authority)) co_return fail("websocket: invalid Host header");
        ws::response_type res;
        auto [hec] = co_await s.async_handshake(res, u.authority, u.target, use_nothrow);
        if (hec) co_return fail(handshake_error(hec, res, nullptr));
        link->protocol = std::string(res[http::field::sec_websocket_protocol]);
        co_return std::make_shared<Client>(link);
    }

    auto ctx = tls->make_context();
    if (!ctx) co_return fail(ctx.error());
    // The Asio context wrapper takes its own reference to the OpenSSL context.
    SSL_CTX_up_ref(ctx->get());
    // The asio context frees its handle when destroyed, which uses up the count raised above. The
    // stream's SSL object holds a reference of its own, so the link may outlive this local
    // context.
    auto ssl_ctx = std::make_shared<asio::ssl::context>(ctx->get());
    auto link = std::make_shared<Link<TlsStream>>(ex, opt.timing, ex, *ssl_ctx);
    auto& s = link->ws();
    SSL* ssl = s.next_layer().native_handle();
    const std::string& name = tls->ServerName;
    // Has to precede the TLS handshake, since the name goes out as SNI in the first message. A
    // name it refuses, such as an empty one, fails the dial before any connection is made.
    if (auto st = SetServerName(ssl, name); !st) co_return fail(st.error());

    auto [cec, ep] = co_await beast::get_lowest_layer(s).async_connect(endpoints, use_nothrow);
    if (cec) co_return fail(Error(strprintf("dial tcp %s: %s", u.authority.c_str(), cec.message().c_str()), "net", cec.value()));
    auto [tec] = co_await s.next_layer().async_handshake(asio::ssl::stream_base::client, use_nothrow);
    if (tec) co_return fail(classify(tec, ssl, "tls handshake"));
    configure(s, opt);
    if (!valid_header_value(name)) co_return fail("websocket: invalid Host header");
    ws::response_type res;
    // The Host header carries the server name of the TLS configuration, not the address in the
    // URL; the plain branch sends the authority as written.
    auto [hec] = co_await s.async_handshake(res, name, u.target, use_nothrow);
    if (hec) co_return fail(handshake_error(hec, res, ssl));
    link->protocol = std::string(res[http::field::sec_websocket_protocol]);
    co_return std::make_shared<Client>(link);
}

} // namespace

asio::awaitable<Status> Client::Write(std::span<const uint8_t> data) { return impl_->write(data); }
asio::awaitable<void> Client::Listen(Handler handler) { return impl_->listen(std::move(handler)); }
void Client::Close() { impl_->close(); }
const std::string& Client::Protocol() const { return impl_->protocol; }

asio::awaitable<Result<std::shared_ptr<Client>>> NewClient(std::string url, std::optional<TLSConfig> tls,
                                                           DialOptions options)
{
    auto u = parse_url(url);
    if (!u) co_return fail(u.error());
    // The scheme and the configuration must agree in both directions: wss without one and ws with
    // one are both refused before any network traffic.
    if (u->secure != tls.has_value())
        co_return failf("websocket: %s needs %s", url.c_str(), u->secure ? "a TLS configuration" : "no TLS configuration");
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer limit(ex, options.timing.handshake);
    // Copied for the error text below, because `options` is moved into dial().
    auto handshake = options.timing.handshake;
    // Spawning dial() as an operation of its own lets the timer race it as a whole: lookup,
    // connect and both handshakes share the one limit, and a timer that wins cancels the dial.
    auto r = co_await (asio::co_spawn(ex, dial(std::move(*u), std::move(tls), std::move(options)), use_nothrow) ||
                       limit.async_wait(use_nothrow));
    if (r.index() == 1)
        co_return fail(Error(strprintf("websocket: opening handshake not done within %lld ms",
                                       static_cast<long long>(handshake.count())),
                             "net", ETIMEDOUT));
    auto [ep, result] = std::get<0>(std::move(r));
    // An exception inside dial() arrives as a pointer; it is thrown on here rather than turned
    // into an Error.
    if (ep) std::rethrow_exception(ep);
    co_return std::move(result);
}

namespace {
// An error shown by its kind ("net", "websocket") where the log line names a type.
struct ErrorKind {
    const Error& e;
};
void log_format(std::string& out, const ErrorKind& k, bool) { out += k.e.message(); }
const char* log_type_name(const ErrorKind& k) { return k.e.domain().empty() ? "error" : k.e.domain().c_str(); }
} // namespace

// Decides by the error's domain alone; which TLS failure it was is in its code(). A lost or
// refused TCP connection is no TLS error, even on a wss link.
bool isTLSError(const Error& e)
{
    if (e.domain() == kTlsDomain) return true;
    log().Debug("Got unknown error type %T\n", ErrorKind{e});
    return false;
}

} // namespace bwc::websocket
