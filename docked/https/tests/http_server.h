// A small HTTP(S) server for tests: one connection at a time on 127.0.0.1, a handler that writes
// the whole response itself (status line, headers, body, in pieces if it likes). With TLS it
// presents a server certificate and requires a client certificate from the given authority.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bwc::testhttp {

struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
};

struct TlsFiles {
    std::string cert, key, client_ca;  // paths; no client_ca: no client certificate asked for
};

class Server {
public:
    // `write` returns false once the client has gone; `stopping` turns true when the server ends.
    using Write = std::function<bool(std::string_view)>;
    using Handler = std::function<void(const Request&, const Write& write, const std::atomic<bool>& stopping)>;

    explicit Server(Handler h, std::optional<TlsFiles> tls = std::nullopt);
    ~Server();
    int port() const { return port_; }
    std::vector<Request> requests();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

} // namespace bwc::testhttp
