// A small blocking HTTP(S) client for downloads (GET and HEAD): one request per connection, an
// optional http:// proxy (CONNECT for https), no redirects, a deadline for the whole exchange (body included), the body
// read piece by piece. With a TLS configuration the connection presents the camera's client
// certificate, trusts only the controller's authority and checks the configuration's server name,
// which is also the request's "Host"; without one, an https request may trust the system's roots
// and check the URL's own host.
//
// Calls block; the task programs run them on their worker pool.
#pragma once

#include "base/error.h"
#include "docked/common/websocket/websocket.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bwc::https {

struct Url {
    std::string scheme;  // "http" or "https"
    std::string host;
    std::string port;
    std::string target;  // path and query
    std::string authority;
};
// Only http and https URLs are accepted.
Result<Url> ParseUrl(const std::string& url);

using Headers = std::vector<std::pair<std::string, std::string>>;

class Response {
public:
    class Impl;
    explicit Response(std::unique_ptr<Impl> impl);
    ~Response();
    int Status() const;
    // "404 Not Found"
    std::string StatusLine() const;
    // The value of a response header (names match without regard to case); empty when missing.
    std::string Header(const std::string& name) const;
    // Up to n bytes of the body; 0 at its end.
    Result<size_t> ReadSome(char* buf, size_t n);
    // The whole body; more than `limit` bytes is a failure.
    Result<std::string> ReadAll(size_t limit);

private:
    std::unique_ptr<Impl> impl_;
};

enum class Method { Get, Head };

struct Options {
    Method method = Method::Get;
    // An http:// proxy: an https request goes through it in a CONNECT tunnel (the proxy must
    // answer 200), an http request is sent to it with the absolute URL as its target.
    std::optional<Url> proxy;
    // For https without a TLS configuration: trust the system's roots, check the URL's host in
    // the server's certificate and send it as the server-name indication (SetServerName).
    bool system_roots = false;
    // Limits of the TCP connect and of the TLS handshake within the deadline (0: the deadline).
    std::chrono::milliseconds connect_timeout{0};
    std::chrono::milliseconds handshake_timeout{0};
};

// Connects, sends the request and reads the response header, all before `deadline`, which also
// bounds every later body read. A HEAD response has no body.
Result<std::unique_ptr<Response>> Send(const Url& url, const std::optional<websocket::TLSConfig>& tls,
                                       const Headers& headers, std::chrono::steady_clock::time_point deadline,
                                       const Options& options);

// Send() of a GET, directly to the server.
Result<std::unique_ptr<Response>> Get(const Url& url, const std::optional<websocket::TLSConfig>& tls,
                                      const Headers& headers, std::chrono::steady_clock::time_point deadline);

} // namespace bwc::https
