/*
 * Plays the web server's side of FastCGI on a UNIX socket. Client::send packs a whole request into
 * one string of begin, params and stdin records, writes it, then reads records until the
 * end-request one and gathers their content in a Response. The Client must be connected first, and
 * send blocks its caller, so the responder has to be served from another thread or process. post
 * and request cover the common case of a single POST on its own connection.
 */
#include "platform/libhobrin/tests/fcgi_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace bwc::fcgi {
namespace {

enum : unsigned char {
    kBeginRequest = 1, kEndRequest = 3, kParams = 4, kStdin = 5, kStdout = 6, kStderr = 7,
};

// Splits content into records of at most 65535 bytes, the most that two length bytes can hold, and
// pads each to a multiple of 8: 70000 bytes become 65535 plus 1 of padding, then 4465 plus 7. The
// body of the loop runs once even for empty content, because an empty record is what ends a params
// or stdin stream.
void put_record(std::string* out, unsigned char type, unsigned id, const std::string& content)
{
    size_t pos = 0;
    do {
        size_t n = std::min<size_t>(content.size() - pos, 65535);
        unsigned char pad = static_cast<unsigned char>((8 - n % 8) % 8);
        unsigned char h[8] = {1, type, static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id),
                              static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n), pad, 0};
        out->append(reinterpret_cast<char*>(h), 8);
        out->append(content, pos, n);
        out->append(pad, '\0');
        pos += n;
    } while (pos < content.size());
}

// Lengths below 128 take one byte, larger ones four with the high byte first and the top bit set
// as a mark: 300 becomes 0x80 0x00 0x01 0x2c.
void put_length(std::string* out, size_t n)
{
    if (n < 128) {
        out->push_back(static_cast<char>(n));
    } else {
        out->push_back(static_cast<char>(0x80 | (n >> 24)));
        out->push_back(static_cast<char>(n >> 16));
        out->push_back(static_cast<char>(n >> 8));
        out->push_back(static_cast<char>(n));
    }
}

bool write_all(int fd, const std::string& data, std::string* error)
{
    size_t done = 0;
    while (done < data.size()) {
        // With MSG_NOSIGNAL a connection closed by the responder shows up as an error here instead
        // of ending the process with SIGPIPE.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = std::string("write: ") + std::strerror(errno);
            return false;
        }
        done += size_t(n);
    }
    return true;
}

bool read_exact(int fd, char* buf, size_t len, std::chrono::steady_clock::time_point deadline, std::string* error)
{
    size_t done = 0;
    while (done < len) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) {
            *error = "timed out waiting for the responder";
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the remaining time is
        // worked out again and a passed deadline ends the loop.
        if (::poll(&p, 1, left) <= 0) continue;
        ssize_t n = ::read(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = n == 0 ? "connection closed by the responder" : std::string("read: ") + std::strerror(errno);
            return false;
        }
        done += size_t(n);
    }
    return true;
}

} // namespace

bool Client::connect(const std::string& socket_path, std::string* error)
{
    close();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *error = "connect " + socket_path + ": " + std::strerror(errno);
        close();
        return false;
    }
    return true;
}

Client::~Client() { close(); }

void Client::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::optional<Response> Client::send(const Request& request, bool keep, std::string* error, int timeout_ms)
{
    if (fd_ < 0) {
        *error = "not connected";
        return std::nullopt;
    }
    // Ids run from 1 to 65535 and then return to 1, as 65535 % 0xffff is 0. The protocol reserves
    // id 0 for management records.
    id_ = id_ % 0xffff + 1;
    const unsigned id = id_;
    std::string out;
    const std::string begin{0, 1, static_cast<char>(keep ? 1 : 0), 0, 0, 0, 0, 0};
    put_record(&out, kBeginRequest, id, begin);
    std::string params;
    for (const auto& [name, value] : request.params) {
        put_length(&params, name.size());
        put_length(&params, value.size());
        params += name;
        params += value;
    }
    // Skipped when there are no variables, because an empty record would itself end the stream
    // that the next line ends.
    if (!params.empty()) put_record(&out, kParams, id, params);
    put_record(&out, kParams, id, "");
    if (!request.body.empty()) put_record(&out, kStdin, id, request.body);
    put_record(&out, kStdin, id, "");
    if (!write_all(fd_, out, error)) return std::nullopt;

    // One deadline covers the whole response, so a responder that trickles bytes cannot extend it.
    // It starts only after the request is written.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    Response r;
    for (;;) {
        unsigned char h[8];
        if (!read_exact(fd_, reinterpret_cast<char*>(h), 8, deadline, error)) return std::nullopt;
        const size_t len = size_t(h[4]) << 8 | h[5];
        // Padding has to be read along with the content, or the next header would start in the
        // wrong place; the resize below then drops it.
        std::string content(len + h[6], '\0');
        if (!read_exact(fd_, content.data(), content.size(), deadline, error)) return std::nullopt;
        content.resize(len);
        if (h[1] == kStdout) r.out += content;
        else if (h[1] == kStderr) r.err += content;
        else if (h[1] == kEndRequest && content.size() >= 4) {
            r.app_status = unsigned(uint8_t(content[0])) << 24 | unsigned(uint8_t(content[1])) << 16 |
                           unsigned(uint8_t(content[2])) << 8 | uint8_t(content[3]);
            break;
        }
    }
    if (!keep) close();
    return r;
}

Request post(const std::string& script, const std::string& body, const std::string& content_type,
             const std::vector<std::pair<std::string, std::string>>& extra)
{
    Request r;
    r.params = {{"REQUEST_METHOD", "POST"},
                {"SCRIPT_NAME", script},
                {"CONTENT_TYPE", content_type},
                {"CONTENT_LENGTH", std::to_string(body.size())},
                {"REMOTE_ADDR", "127.0.0.1"}};
    // An extra variable overwrites a default of the same name, so a test can announce a
    // CONTENT_LENGTH that differs from the body.
    for (const auto& [name, value] : extra) {
        bool replaced = false;
        for (auto& p : r.params)
            if (p.first == name) p.second = value, replaced = true;
        if (!replaced) r.params.emplace_back(name, value);
    }
    r.body = body;
    return r;
}

std::optional<Response> request(const std::string& socket_path, const Request& req, std::string* error)
{
    Client c;
    if (!c.connect(socket_path, error)) return std::nullopt;
    return c.send(req, false, error);
}

} // namespace bwc::fcgi
