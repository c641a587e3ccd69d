// A FastCGI client for tests and benchmarks: sends requests to a responder's UNIX socket the way
// the web server does (begin request, CGI variables, body, end of body) and collects the response
// text, so tests can look at the exact bytes a responder wrote.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bwc::fcgi {

struct Request {
    std::vector<std::pair<std::string, std::string>> params;  // CGI variables, in order
    std::string body;
};

struct Response {
    std::string out;        // the responder's standard output stream: status line, headers, body
    std::string err;        // its error stream
    unsigned app_status = 0;
};

// One connection; requests on it run one after another.
class Client {
public:
    // Connects to `socket_path`; false with `error` on failure.
    bool connect(const std::string& socket_path, std::string* error);
    ~Client();
    // Sends `request` (asking the responder to keep the connection when `keep`) and reads the
    // response; nullopt with `error` when the connection fails or `timeout_ms` passes.
    std::optional<Response> send(const Request& request, bool keep, std::string* error, int timeout_ms = 10000);
    void close();

private:
    int fd_ = -1;
    unsigned id_ = 0;
};

// A POST of `body` to `script` with the content type and length the web server would pass; extra
// variables are appended (and replace ones of the same name).
Request post(const std::string& script, const std::string& body,
             const std::string& content_type = "application/json",
             const std::vector<std::pair<std::string, std::string>>& extra = {});

// Connects, sends one request, closes.
std::optional<Response> request(const std::string& socket_path, const Request& request, std::string* error);

} // namespace bwc::fcgi
