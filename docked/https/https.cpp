/*
 * Performs one HTTP request per connection over plain TCP or TLS, directly or through an HTTP
 * proxy. ParseUrl splits and checks the address, Send picks the stream type and TLS context, and
 * Conn::open connects, tunnels and handshakes as needed, writes the request and reads the response
 * header. The body stays unread until Response pulls it in pieces through Impl, which hides the
 * stream type. Each asynchronous operation is run to completion on a private io_context, so the
 * caller blocks but the wait ends by the deadline.
 */
#include "docked/https/https.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/x509v3.h>

namespace bwc::https {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
bool clean_header_value(const std::string& s)
{
    // The length of 3 is needed to make the NUL part of the set; a plain literal would end before
    // it. CR or LF in a value would start a new header line.
    return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}
} // namespace

Result<Url> ParseUrl(const std::string& url)
{
    Url u;
    auto sep = url.find("://");
    if (sep == std::string::npos) return failf("parse %s: missing scheme", url.c_str());
    u.scheme = url.substr(0, sep);
    for (auto& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (u.scheme != "http" && u.scheme != "https")
        return failf("unsupported protocol scheme \"%s\"", u.scheme.c_str());
    std::string rest = url.substr(sep + 3);
    auto slash = rest.find_first_of("/?#");
    u.authority = rest.substr(0, slash);
    u.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.erase(hash);
    if (u.target.empty() || u.target[0] == '?') u.target.insert(0, "/");
    if (u.authority.empty() || u.authority.find('@') != std::string::npos)
        return failf("parse %s: invalid host", url.c_str());
    // When the authority cannot be split into host and port, it is taken whole as the host and the
    // port follows from the scheme.
    auto hp = websocket::SplitHostPort(u.authority);
    if (hp) {
        u.host = hp->host;
        u.port = hp->port;
    } else {
        u.host = u.authority;
    }
    if (u.port.empty()) u.port = u.scheme == "https" ? "443" : "80";
    // Both strings go into the request text as they are, and a space in the target would split the
    // request line.
    if (!clean_header_value(u.authority) || !clean_header_value(u.target) ||
        u.target.find(' ') != std::string::npos)
        return failf("parse %s: invalid characters", url.c_str());
    return u;
}

// Holds what does not depend on the transport: the parser keeps status and headers for Response,
// and buffer_body lets it write body bytes straight into the reader's memory.
class Response::Impl {
public:
    virtual ~Impl() = default;
    virtual Result<size_t> read_some(char* buf, size_t n) = 0;
    http::response_parser<http::buffer_body> parser;
};

namespace {

// Stream is a plain TCP stream or a TLS stream over one. io_ is declared before stream_ because
// the stream is constructed on it and must be destroyed first.
template <class Stream>
class Conn : public Response::Impl {
public:
    template <class... A>
    explicit Conn(std::chrono::steady_clock::time_point deadline, A&&... a)
        : deadline_(deadline), stream_(io_, std::forward<A>(a)...)
    {
        // Lifts Beast's default limit on body size; ReadAll applies the limit its caller gives.
        parser.body_limit(boost::none);
    }

    // Runs one asynchronous operation on the private context to completion.
    template <class Op>
    beast::error_code run(Op op) { return run(op, deadline_); }
    template <class Op>
    beast::error_code run(Op op, std::chrono::steady_clock::time_point until)
    {
        beast::error_code out = asio::error::would_block;
        // The timer sits in the TCP layer, so it also covers TLS operations running above it. It
        // is set anew for every operation.
        beast::get_lowest_layer(stream_).expires_at(until);
        op([&out](beast::error_code ec, auto&&...) { out = ec; });
        // The previous run() left the context stopped once its work was done; without restart()
        // the next run() would return at once and the operation would never finish.
        io_.restart();
        io_.run();
        return out;
    }

    Status open(const Url& u, const std::string& host, const Headers& headers, const Options& opt)
    {
        auto now = std::chrono::steady_clock::now();
        auto within = [&](std::chrono::milliseconds limit) {
            // A limit of zero means the overall deadline alone. With 60 s left, a limit of 10 s
            // ends the step at 10 s and one of 90 s at 60 s. Both limits count from the entry into
            // open.
            return limit.count() > 0 ? std::min(deadline_, now + limit) : deadline_;
        };
        const Url& peer = opt.proxy ? *opt.proxy : u;
        tcp::resolver resolver(io_);
        beast::error_code ec;
        auto endpoints = resolver.resolve(peer.host, peer.port, ec);
        if (ec) return failf("dial tcp %s: %s", peer.authority.c_str(), ec.message().c_str());
        ec = run([&](auto h) { beast::get_lowest_layer(stream_).async_connect(endpoints, h); },
                 within(opt.connect_timeout));
        if (ec) return failf("dial tcp %s: %s", peer.authority.c_str(), ec.message().c_str());
        std::string target = u.target;
        // Decided at compile time, because a plain tcp_stream has no async_handshake and the call
        // would not compile for it. The tunnel must stand before the handshake, which is made with
        // the server and not with the proxy.
        if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
            if (opt.proxy) {
                if (auto st = tunnel(u); !st) return st;
            }
            ec = run([&](auto h) { stream_.async_handshake(asio::ssl::stream_base::client, h); },
                     within(opt.handshake_timeout));
            if (ec) return failf("tls handshake: %s", ec.message().c_str());
        } else if (opt.proxy) {
            // For plain HTTP the proxy learns the destination from the request line, so the target
            // becomes the full URL.
            target = u.scheme + "://" + u.authority + u.target;
        }
        http::request<http::empty_body> req{opt.method == Method::Head ? http::verb::head : http::verb::get,
                                            target, 11};
        req.set(http::field::host, host);
        req.set(http::field::connection, "close");
        for (const auto& [k, v] : headers) {
            if (!clean_header_value(k) || !clean_header_value(v)) return fail("invalid header value");
            // set replaces a field of the same name, so of repeated names the last counts, and a
            // given Host or Connection overrides the one above.
            req.set(k, v);
        }
        // An answer to HEAD may carry a Content-Length without a body; unless told so, the parser
        // would wait for bytes that never come.
        if (opt.method == Method::Head) parser.skip(true);
        ec = run([&](auto h) { http::async_write(stream_, req, h); });
        if (ec) return failf("write request: %s", ec.message().c_str());
        // Body bytes that arrive with the header stay in buffer_, where read_some takes them up.
        ec = run([&](auto h) { http::async_read_header(stream_, buffer_, parser, h); });
        if (ec) return failf("read response: %s", ec.message().c_str());
        return {};
    }

    // Asks the proxy for a tunnel to the server; TLS starts once it answered 200.
    Status tunnel(const Url& u)
    {
        // The layer below TLS, since the exchange with the proxy is in plain text.
        auto& tcp = beast::get_lowest_layer(stream_);
        http::request<http::empty_body> req{http::verb::connect, u.authority, 11};
        req.set(http::field::host, u.authority);
        auto ec = run([&](auto h) { http::async_write(tcp, req, h); });
        if (ec) return failf("proxy connect: %s", ec.message().c_str());
        // A parser of its own, because a parser handles one message and the member is needed for
        // the server's response.
        http::response_parser<http::empty_body> answer;
        answer.skip(true); // a successful answer to CONNECT has no body
        ec = run([&](auto h) { http::async_read_header(tcp, buffer_, answer, h); });
        if (ec) return failf("proxy connect: %s", ec.message().c_str());
        if (answer.get().result_int() != 200)
            return failf("proxy connect: %u %s", answer.get().result_int(),
                         std::string(answer.get().reason()).c_str());
        // The server speaks first only after our hello: anything more is not a tunnel.
        if (buffer_.size() != 0) return fail("proxy connect: unexpected data after the answer");
        return {};
    }

    // Returns the number of body bytes placed in buf, with 0 meaning the end of the body.
    Result<size_t> read_some(char* buf, size_t n) override
    {
        if (parser.is_done()) return size_t(0);
        parser.get().body().data = buf;
        parser.get().body().size = n;
        auto ec = run([&](auto h) { http::async_read_some(stream_, buffer_, parser, h); });
        // need_buffer only says that the caller's buffer is full, so the bytes read so far are a
        // normal result.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return failf("read body: %s", ec.message().c_str());
        // The parser lowers size by what it stored: with n of 16384 and 16000 left over, 384 bytes
        // were read.
        size_t got = n - parser.get().body().size;
        // A step may consume only framing, such as a chunk header. Returning 0 for it would look
        // like the end, so it reads on.
        if (got == 0 && !parser.is_done()) return read_some(buf, n);
        return got;
    }

    Stream& stream() { return stream_; }

private:
    std::chrono::steady_clock::time_point deadline_;
    asio::io_context io_;
    Stream stream_;
    beast::flat_buffer buffer_;
};

} // namespace

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::~Response() = default;

int Response::Status() const { return static_cast<int>(impl_->parser.get().result_int()); }

std::string Response::StatusLine() const
{
    return std::to_string(Status()) + " " + std::string(impl_->parser.get().reason());
}

std::string Response::Header(const std::string& name) const
{
    // Field names match without regard to case; an absent field and an empty one both give an
    // empty string.
    auto it = impl_->parser.get().find(name);
    return it == impl_->parser.get().end() ? std::string() : std::string(it->value());
}

Result<size_t> Response::ReadSome(char* buf, size_t n) { return impl_->read_some(buf, n); }

Result<std::string> Response::ReadAll(size_t limit)
{
    std::string out;
    char buf[16384];
    for (;;) {
        auto n = impl_->read_some(buf, sizeof buf);
        if (!n) return fail(n.error());
        if (*n == 0) return out;
        // Checked before appending, so a body of exactly limit bytes passes: under a limit of
        // 20000, 16384 held plus 3616 more is accepted and 3617 is refused.
        if (out.size() + *n > limit) return failf("response body larger than %zu bytes", limit);
        out.append(buf, *n);
    }
}

// Returns once the response header is in; the Response owns the connection and reads the body from
// it later. A given TLS configuration takes precedence over the system roots, and a plain http URL
// uses neither.
Result<std::unique_ptr<Response>> Send(const Url& url, const std::optional<websocket::TLSConfig>& tls,
                                       const Headers& headers, std::chrono::steady_clock::time_point deadline,
                                       const Options& options)
{
    if (options.proxy && options.proxy->scheme != "http") return fail("the proxy must be an http:// URL");
    if (url.scheme == "http") {
        auto c = std::make_unique<Conn<beast::tcp_stream>>(deadline);
        if (auto st = c->open(url, url.authority, headers, options); !st) return fail(st.error());
        return std::make_unique<Response>(std::move(c));
    }
    std::shared_ptr<SSL_CTX> ctx;
    std::string name;
    if (tls) {
        auto made = tls->make_context();
        if (!made) return fail(made.error());
        ctx = *made;
        name = tls->ServerName;
    } else if (options.system_roots) {
        ctx.reset(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
            return fail("tls: cannot load the system's trusted roots");
        // Without this a client context would accept a server whose certificate chain fails
        // verification.
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        name = url.host;
    } else {
        return fail("https without a TLS configuration");
    }
    // The asio context takes ownership of the raw pointer and frees it when destroyed, as ctx does
    // too, so each needs a reference of its own.
    SSL_CTX_up_ref(ctx.get());
    auto ssl_ctx = std::make_shared<asio::ssl::context>(ctx.get());
    auto c = std::make_unique<Conn<beast::ssl_stream<beast::tcp_stream>>>(deadline, *ssl_ctx);
    SSL* ssl = c->stream().native_handle();
    // The name has to be on the SSL object before open starts the handshake.
    if (auto st = websocket::SetServerName(ssl, name); !st) return fail(st.error());
    // The Host header names the server as the URL does (with its port); under a TLS configuration
    // it is the configuration's name.
    const std::string& host = tls ? name : url.authority;
    if (auto st = c->open(url, host, headers, options); !st) return fail(st.error());
    // OpenSSL keeps its own reference to the context for the connection.
    return std::make_unique<Response>(std::move(c));
}

Result<std::unique_ptr<Response>> Get(const Url& url, const std::optional<websocket::TLSConfig>& tls,
                                      const Headers& headers, std::chrono::steady_clock::time_point deadline)
{
    return Send(url, tls, headers, deadline, Options{});
}

} // namespace bwc::https
