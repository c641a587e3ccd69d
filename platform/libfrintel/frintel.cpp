/*
 * Holds one CGI request in a process-wide slot: the capture call copies a fixed list of
 * environment variables, then reads the body from standard input, and the getters hand out
 * pointers into that copy. Capture has to come first, since before it and after cleanup both
 * getters return null. The pointers last until the next capture or cleanup.
 */
#include "frintel.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

namespace {

struct Request {
    std::map<std::string, std::string> env;
    std::optional<std::string> body;
};
std::optional<Request> g_request;

const char* const kCaptured[] = {"REQUEST_METHOD", "CONTENT_LENGTH", "CONTENT_TYPE", "QUERY_STRING",
                                 "REMOTE_ADDR",    "REMOTE_USER",    "SCRIPT_NAME",  "PATH_INFO"};

} // namespace

extern "C" {

int CGI_save_env(void)
{
    Request req;
    for (const char* name : kCaptured)
        if (const char* v = std::getenv(name)) req.env[name] = v;
    // Stored before the body is looked at, so the variables stay readable even when the call ends
    // with -1.
    g_request = std::move(req);
    auto len_it = g_request->env.find("CONTENT_LENGTH");
    if (len_it == g_request->env.end() || len_it->second.empty()) return 0;
    char* end = nullptr;
    errno = 0;
    unsigned long long len = std::strtoull(len_it->second.c_str(), &end, 10);
    if (errno || *end || len_it->second[0] == '-' || len > CGI_BODY_MAX) return -1;
    std::string body(static_cast<size_t>(len), '\0');
    size_t got = 0;
    while (got < body.size()) {
        ssize_t n = read(STDIN_FILENO, body.data() + got, body.size() - got);
        // A signal during the read is no failure; end of input before the announced length is.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        got += static_cast<size_t>(n);
    }
    g_request->body = std::move(body);
    return 0;
}

const char* CGI_get_query(void)
{
    if (!g_request || !g_request->body) return nullptr;
    return g_request->body->c_str();
}

const char* CGI_getenv(const char* name)
{
    if (!g_request || !name) return nullptr;
    auto it = g_request->env.find(name);
    return it == g_request->env.end() ? nullptr : it->second.c_str();
}

void CGI_cleanup(void) { g_request.reset(); }

} // extern "C"
