// A small blocking HTTP(S) GET client for downloads from the controller: one request per
// connection, no proxy, no redirects, a deadline for the whole exchange (body included), the body
// read piece by piece. With a TLS configuration the connection presents the camera's client
// certificate, trusts only the controller's authority and checks the configuration's server name,
// which is also the request's "Host".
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

// Connects, sends the GET request and reads the response header, all before `deadline`, which
// also bounds every later body read.
Result<std::unique_ptr<Response>> Get(const Url& url, const std::optional<websocket::TLSConfig>& tls,
                                      const Headers& headers, std::chrono::steady_clock::time_point deadline);

} // namespace bwc::https
