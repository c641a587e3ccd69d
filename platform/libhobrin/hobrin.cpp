// The responder on libfcgi. The listening socket and every connection of the web server are
// watched on the creator's main context; a readable connection gets one request read and handed to
// its path's callback, so requests are served one at a time on that context. Connections the web
// server keeps open for further requests stay watched until it closes them.
#include "hobrin.h"

#include <fcgiapp.h>
#include <glib-unix.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A web server that opens a connection and then stalls must not hold the loop for ever.
constexpr int kConnectionTimeoutS = 10;

struct Connection;

} // namespace

// Has no destructor, so descriptors, sources and the context reference are released by hand, in
// hobrin_release or on the failure paths of hobrin_create.
struct hobrin {
    std::string socket_path;
    std::string app_name;
    int listen_fd = -1;
    // Device and inode of the socket file this responder bound. hobrin_release compares them to
    // tell its own file from one that has since taken the same path.
    dev_t dev = 0;
    ino_t ino = 0;
    GMainContext* context = nullptr;
    GSource* listen_source = nullptr;
    struct Path {
        hobrin_request_cb callback;
        void* record;
    };
    std::map<std::string, Path> paths;
    // Keyed by descriptor. An entry has to go when its descriptor is closed, because the kernel
    // may give the same number to the next accepted connection.
    std::map<int, Connection*> connections;
};

// Lives on the stack of on_connection for the length of one callback, so a callback must not keep
// the pointer.
struct hobrin_request {
    FCGX_Request* fcgx;
};

namespace {

struct Connection {
    hobrin* owner;
    FCGX_Request request{};
    // Holds a reference of its own besides the one the main context takes on attaching.
    GSource* source = nullptr;
};

// errno is saved first because the calls that build the message may change it. A result looks like
// "bind '/run/app.sock': Permission denied".
void set_errno_error(GError** error, const char* what, const std::string& path)
{
    int e = errno;
    g_set_error(error, HOBRIN_ERROR, HOBRIN_ERROR_FAILED, "%s '%s': %s", what, path.c_str(), g_strerror(e));
}

// Used while the descriptor is still open, when the responder is released. The map entry is erased
// first, while ipcFd still holds its key. The descriptor is then closed here, and FCGX_Free gets 0
// so that it frees only the buffers and does not close it again.
void close_connection(Connection* c)
{
    hobrin* h = c->owner;
    h->connections.erase(c->request.ipcFd);
    if (c->source) {
        g_source_destroy(c->source);
        g_source_unref(c->source);
    }
    if (c->request.ipcFd >= 0) ::close(c->request.ipcFd);
    c->request.ipcFd = -1;
    FCGX_Free(&c->request, 0);
    delete c;
}

void answer_unknown_path(FCGX_Request* r)
{
    static const char kPage[] = "Status: 404 Not Found\r\nContent-Type: text/plain\r\n\r\nnot found\n";
    // The size is reduced by one so that the terminating zero of the literal is not sent.
    FCGX_PutStr(kPage, int(sizeof kPage - 1), r->out);
}

// Forgets a connection whose descriptor libfcgi has closed; ends its watch.
gboolean drop_connection(Connection* c, int fd)
{
    // The caller passes the descriptor number because ipcFd is already -1 by now and can't serve
    // as the key. Dropping our reference during the dispatch is fine: the main context holds its
    // own until G_SOURCE_REMOVE makes it destroy the source.
    c->owner->connections.erase(fd);
    g_source_unref(c->source);
    c->source = nullptr;
    FCGX_Free(&c->request, 0);
    delete c;
    return G_SOURCE_REMOVE;
}

// One request on a readable connection. Returns false when the connection has gone.
gboolean on_connection(gint fd, GIOCondition, gpointer data)
{
    auto* c = static_cast<Connection*>(data);
    hobrin* h = c->owner;
    // libfcgi reads from the descriptor already set instead of accepting; it must not close it
    // before reading the next request.
    c->request.keepConnection = 1;
    // If the peer has gone, libfcgi closes the descriptor and tries to accept a new one. The
    // listening socket was set to -1, so that fails at once and gives a negative result instead of
    // blocking.
    int rc = FCGX_Accept_r(&c->request);
    if (rc < 0 || c->request.ipcFd < 0) {
        // The web server closed the connection (libfcgi has closed the descriptor already).
        if (c->request.ipcFd >= 0) ::close(c->request.ipcFd);
        c->request.ipcFd = -1;
        return drop_connection(c, fd);
    }
    const char* script = FCGX_GetParam("SCRIPT_NAME", c->request.envp);
    // The path must match SCRIPT_NAME exactly; there is no prefix search. A request without
    // SCRIPT_NAME is treated like one for an unknown path.
    auto it = script ? h->paths.find(script) : h->paths.end();
    if (it == h->paths.end()) {
        g_warning("%s: no handler for path '%s'", h->app_name.c_str(), script ? script : "(none)");
        answer_unknown_path(&c->request);
    } else {
        hobrin_request req{&c->request};
        // Runs to its end before any other event on this context is handled. Both c and h are used
        // again afterwards, so the callback must not release the responder.
        it->second.callback(&req, it->second.record);
    }
    // Ends the response and frees the request's parameters, so strings handed out from them are
    // invalid from here on. It also closes the descriptor if the web server did not ask to keep
    // the connection or the stream failed.
    FCGX_Finish_r(&c->request);
    if (c->request.ipcFd < 0) {
        // Not kept: libfcgi closed it after the response.
        return drop_connection(c, fd);
    }
    // The watch stays, so the next request on a kept connection calls this function again.
    return G_SOURCE_CONTINUE;
}

gboolean on_listen(gint fd, GIOCondition, gpointer data)
{
    auto* h = static_cast<hobrin*>(data);
    // Takes one connection per call; if more are pending, the socket stays readable and the source
    // fires again. The listening socket is non-blocking, so a client that has vanished in the
    // meantime gives an error and does not hang the loop.
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
        if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
            g_warning("%s: accept on '%s': %s", h->app_name.c_str(), h->socket_path.c_str(), g_strerror(errno));
        return G_SOURCE_CONTINUE;
    }
    timeval tv{kConnectionTimeoutS, 0};
    // The limit applies to each single receive or send, not to the request as a whole.
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto* c = new Connection{h};
    // No listening socket of its own: libfcgi must never accept (and block) by itself.
    FCGX_InitRequest(&c->request, -1, 0);
    // With the descriptor set here, FCGX_Accept_r skips accepting and reads from it. It has to
    // follow FCGX_InitRequest, which resets the structure.
    c->request.ipcFd = conn;
    c->source = g_unix_fd_source_new(conn, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(c->source, G_SOURCE_FUNC(on_connection), c, nullptr);
    g_source_attach(c->source, h->context);
    h->connections[conn] = c;
    return G_SOURCE_CONTINUE;
}

// A directory that already exists is accepted as it is, with its owner and mode untouched. Only
// one created here gets the group.
bool ensure_directory(const std::string& dir, gid_t gid, GError** error)
{
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            g_set_error(error, HOBRIN_ERROR, HOBRIN_ERROR_INVALID, "'%s' is not a directory", dir.c_str());
            return false;
        }
        return true;
    }
    if (g_mkdir_with_parents(dir.c_str(), 0750) != 0) {
        set_errno_error(error, "create directory", dir);
        return false;
    }
    // The mode is set again because the umask may have removed bits when the directory was
    // created.
    if (::chown(dir.c_str(), geteuid(), gid) != 0 || ::chmod(dir.c_str(), 0750) != 0) {
        set_errno_error(error, "set owner and mode of", dir);
        return false;
    }
    return true;
}

} // namespace

GQuark hobrin_error_quark(void) { return g_quark_from_static_string("hobrin"); }

hobrin* hobrin_create(const char* socket_path, const char* app_name, const char* group, int backlog,
                      GError** error)
{
    g_return_val_if_fail(socket_path && *socket_path && app_name && group && backlog > 0, nullptr);
    // Runs once per process, on the first call. The result is kept, so a failure is reported to
    // later callers as well.
    static const int fcgi_init = FCGX_Init();
    if (fcgi_init != 0) {
        g_set_error(error, HOBRIN_ERROR, HOBRIN_ERROR_FAILED, "FastCGI library initialisation failed (%d)", fcgi_init);
        return nullptr;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit too: where sun_path has 108 bytes, 107 characters pass and 108
    // are refused.
    if (std::strlen(socket_path) >= sizeof addr.sun_path) {
        g_set_error(error, HOBRIN_ERROR, HOBRIN_ERROR_INVALID, "socket path '%s' is too long", socket_path);
        return nullptr;
    }
    std::strcpy(addr.sun_path, socket_path);
    const struct group* gr = ::getgrnam(group);
    if (!gr) {
        g_set_error(error, HOBRIN_ERROR, HOBRIN_ERROR_INVALID, "unknown group '%s'", group);
        return nullptr;
    }
    // Copied at once because getgrnam returns static storage that a later lookup may overwrite.
    const gid_t gid = gr->gr_gid;
    auto h = std::make_unique<hobrin>();
    h->socket_path = socket_path;
    h->app_name = app_name;
    g_autofree char* dir = g_path_get_dirname(socket_path);
    if (!ensure_directory(dir, gid, error)) return nullptr;

    struct stat st{};
    // lstat does not follow symbolic links, so a link at this path is refused even if it points to
    // a socket. Only a socket is removed, never a regular file placed there by mistake.
    if (::lstat(socket_path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            g_set_error(error, HOBRIN_ERROR, HOBRIN_ERROR_INVALID, "'%s' exists and is not a socket", socket_path);
            return nullptr;
        }
        if (::unlink(socket_path) != 0) {
            set_errno_error(error, "remove stale socket", h->socket_path);
            return nullptr;
        }
    }
    h->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (h->listen_fd < 0) {
        set_errno_error(error, "create socket for", h->socket_path);
        return nullptr;
    }
    // Only for failures after a successful bind, since it removes the socket file. The error is
    // recorded first, because close and unlink could change errno.
    auto fail = [&](const char* what) -> hobrin* {
        set_errno_error(error, what, h->socket_path);
        ::close(h->listen_fd);
        ::unlink(socket_path);
        return nullptr;
    };
    // Nobody but the owner can reach the socket until its group and mode are set.
    mode_t old = ::umask(0177);
    // With the mask 0177 the file is created with at most mode 0600. The mask belongs to the whole
    // process, so it is restored right after this call.
    int b = ::bind(h->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (b != 0) {
        int e = errno;
        ::close(h->listen_fd);
        errno = e;
        // Doesn't go through fail(): the bind did not succeed, so a file at this path would not be
        // ours to remove.
        set_errno_error(error, "bind", h->socket_path);
        return nullptr;
    }
    if (::chown(socket_path, geteuid(), gid) != 0 || ::chmod(socket_path, 0660) != 0)
        return fail("set owner and mode of");
    if (::lstat(socket_path, &st) != 0) return fail("stat");
    h->dev = st.st_dev;
    h->ino = st.st_ino;
    if (::listen(h->listen_fd, backlog) != 0) return fail("listen on");

    // Gives the creating thread's default context, or the global one if it has none, so requests
    // are served wherever that context is run.
    h->context = g_main_context_ref_thread_default();
    h->listen_source = g_unix_fd_source_new(h->listen_fd, G_IO_IN);
    g_source_set_callback(h->listen_source, G_SOURCE_FUNC(on_listen), h.get(), nullptr);
    g_source_attach(h->listen_source, h->context);
    // The listening source already holds this address. Ownership passes to the caller, who ends it
    // with hobrin_release.
    return h.release();
}

gboolean hobrin_add_path(hobrin* responder, const char* path, hobrin_request_cb callback, void* record,
                         GError** error)
{
    g_return_val_if_fail(responder && path && callback, FALSE);
    // emplace leaves an existing entry alone, so the first registration of a path stays in force.
    // The path is copied but record is kept as a bare pointer, so it must stay valid for as long
    // as requests can arrive.
    if (!responder->paths.emplace(path, hobrin::Path{callback, record}).second) {
        g_set_error(error, HOBRIN_ERROR, HOBRIN_ERROR_INVALID, "path '%s' is registered already", path);
        return FALSE;
    }
    return TRUE;
}

void hobrin_release(hobrin* responder)
{
    // Each close_connection call erases its own map entry, which is what ends the loop below.
    if (!responder) return;
    while (!responder->connections.empty()) close_connection(responder->connections.begin()->second);
    if (responder->listen_source) {
        g_source_destroy(responder->listen_source);
        g_source_unref(responder->listen_source);
    }
    if (responder->listen_fd >= 0) ::close(responder->listen_fd);
    struct stat st{};
    // If another responder was created on the same path, it has unlinked our file and bound its
    // own. The inode then differs and the newer socket is left in place.
    if (::lstat(responder->socket_path.c_str(), &st) == 0 && st.st_dev == responder->dev &&
        st.st_ino == responder->ino)
        ::unlink(responder->socket_path.c_str());
    if (responder->context) g_main_context_unref(responder->context);
    delete responder;
}

char* hobrin_read_parameter(hobrin_request* request, const char* name)
{
    g_return_val_if_fail(request && name, nullptr);
    // Returns a copy that outlives the request and is freed with g_free, or null if the parameter
    // is absent.
    return g_strdup(FCGX_GetParam(name, request->fcgx->envp));
}

const char* hobrin_request_method(hobrin_request* request)
{
    g_return_val_if_fail(request, nullptr);
    // Not a copy: the string belongs to the request, must not be freed and is valid only during
    // the callback. It is null when the web server did not send it.
    return FCGX_GetParam("REQUEST_METHOD", request->fcgx->envp);
}

const char* hobrin_request_content_type(hobrin_request* request)
{
    g_return_val_if_fail(request, nullptr);
    return FCGX_GetParam("CONTENT_TYPE", request->fcgx->envp);
}

// Returns 0 if the parameter is absent, and -1 if it is empty, holds anything but digits or is too
// large.
gssize hobrin_request_content_length(hobrin_request* request)
{
    g_return_val_if_fail(request, -1);
    const char* text = FCGX_GetParam("CONTENT_LENGTH", request->fcgx->envp);
    if (!text) return 0;
    if (!*text) return -1;
    gssize value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        // Checks before multiplying, so the value can't overflow. With a 64-bit gssize,
        // 922337203685477580 may still be followed by 7, which gives the maximum, but not by 8.
        if (value > (G_MAXSSIZE - (*p - '0')) / 10) return -1;
        value = value * 10 + (*p - '0');
    }
    return value;
}

gssize hobrin_read_request_body(hobrin_request* request, char* buffer, gsize length)
{
    g_return_val_if_fail(request && (buffer || length == 0), -1);
    gsize done = 0;
    while (done < length) {
        // libfcgi counts in int, so longer reads are split.
        int chunk = int(MIN(length - done, gsize(INT_MAX)));
        int n = FCGX_GetStr(buffer + done, chunk, request->fcgx->in);
        // The input has ended or failed. The count so far is returned, so a result below length is
        // how a caller notices a short body; for 10 bytes of body and a length of 100 it is 10.
        if (n <= 0) break;
        done += gsize(n);
    }
    return gssize(done);
}

gssize hobrin_write_response(hobrin_request* request, const char* text, gssize length, GError** error)
{
    g_return_val_if_fail(request && text, -1);
    // A negative length means the text ends at its first zero byte. Binary content needs an
    // explicit length.
    gsize len = length < 0 ? std::strlen(text) : gsize(length);
    gsize done = 0;
    while (done < len) {
        int chunk = int(MIN(len - done, gsize(INT_MAX)));
        int n = FCGX_PutStr(text + done, chunk, request->fcgx->out);
        if (n < 0) break;
        done += gsize(n);
    }
    // Flushing sends the buffered data now, so a lost connection shows up in this call and not
    // after the callback has returned.
    if (done < len || FCGX_FFlush(request->fcgx->out) < 0) {
        // Positive values are errno codes, while libfcgi's own protocol errors are negative and
        // have no g_strerror text.
        int e = FCGX_GetError(request->fcgx->out);
        g_set_error(error, HOBRIN_ERROR, HOBRIN_ERROR_IO, "write to the web server failed: %s",
                    e > 0 ? g_strerror(e) : "FastCGI stream error");
        return -1;
    }
    return gssize(done);
}
