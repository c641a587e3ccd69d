// Device shim, loaded with LD_PRELOAD into a program under test. Opens of the device paths named in
// BWC_DEVMOCK ("<device path>=<endpoint socket>", entries separated by ':') are answered by the
// test's endpoint instead of the kernel: the program gets a socket descriptor that it can read,
// write and poll like the device, and its device requests (ioctl) on that descriptor are forwarded
// to the endpoint. A mocked path also exists for access() and the stat family (a character device)
// while its endpoint listens and reports the device plugged in. Every other path and descriptor
// goes to the C library untouched.
#include "protocol.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <time.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <linux/input.h>

namespace {

using namespace bwc::devmock::wire;

constexpr int kMaxFds = 4096;
int g_ctl[kMaxFds]; // data descriptor -> control connection + 1 (0: not a mocked descriptor)
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;    // guards g_ctl only; never held across I/O
// Serialises ioctl round trips so replies stay paired with their requests. It is separate from
// g_lock because the test-side device may run in this very process: its thread's close() must not
// wait for an ioctl that waits for that thread's reply.
pthread_mutex_t g_io_lock = PTHREAD_MUTEX_INITIALIZER;

template <class F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using open_fn = int (*)(const char*, int, ...);
using openat_fn = int (*)(int, const char*, int, ...);
using ioctl_fn = int (*)(int, unsigned long, ...);
using close_fn = int (*)(int);

// The endpoint for `path`, or false when the path is not mocked.
bool lookup(const char* path, char* endpoint, size_t size)
{
    const char* map = getenv("BWC_DEVMOCK");
    if (!map || !path) return false;
    size_t plen = strlen(path);
    const char* p = map;
    while (*p) {
        const char* end = strchr(p, ':');
        size_t len = end ? size_t(end - p) : strlen(p);
        if (len > plen + 1 && memcmp(p, path, plen) == 0 && p[plen] == '=') {
            size_t elen = len - plen - 1;
            if (elen >= size) return false;
            memcpy(endpoint, p + plen + 1, elen);
            endpoint[elen] = '\0';
            return true;
        }
        if (!end) break;
        p = end + 1;
    }
    return false;
}

// A connection to the endpoint, or -1 with errno (ENOENT when nothing listens there).
int connect_endpoint(const char* endpoint)
{
    int ctl = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ctl < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t len = strlen(endpoint);
    if (len >= sizeof addr.sun_path) {  // a truncated path would reach some other socket
        next<close_fn>("close")(ctl);
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr.sun_path, endpoint, len + 1);
    if (connect(ctl, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        next<close_fn>("close")(ctl);
        errno = ENOENT; // no endpoint: the device is not there
        return -1;
    }
    return ctl;
}

int mock_open(const char* path, const char* endpoint, int flags)
{
    int ctl = connect_endpoint(endpoint);
    if (ctl < 0) return -1;
    OpenRequest req{};
    req.magic = kOpenMagic;
    req.flags = flags;
    strncpy(req.path, path, sizeof req.path - 1);
    OpenReply rep{};
    int fd = -1;
    if (write_all(ctl, &req, sizeof req)) {
        char cbuf[CMSG_SPACE(sizeof(int))] = {};
        iovec iov{&rep, sizeof rep};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = cbuf;
        msg.msg_controllen = sizeof cbuf;
        ssize_t n;
        do n = recvmsg(ctl, &msg, MSG_CMSG_CLOEXEC); while (n < 0 && errno == EINTR);
        if (n == ssize_t(sizeof rep)) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                    memcpy(&fd, CMSG_DATA(c), sizeof fd);
        } else {
            rep.error = EIO;
        }
    } else {
        rep.error = EIO;
    }
    if (rep.error != 0 || fd < 0 || fd >= kMaxFds) {
        if (fd >= 0) next<close_fn>("close")(fd);
        next<close_fn>("close")(ctl);
        errno = rep.error ? rep.error : EMFILE;
        return -1;
    }
    if (!(flags & O_CLOEXEC)) fcntl(fd, F_SETFD, 0);
    if (flags & O_NONBLOCK) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    pthread_mutex_lock(&g_lock);
    g_ctl[fd] = ctl + 1;
    pthread_mutex_unlock(&g_lock);
    return fd;
}

// 0 when the device at `path` is there (its endpoint listens and reports it plugged in), else -1
// with errno. An endpoint that does not answer the question counts as there: it listens.
int probe(const char* path, const char* endpoint)
{
    int ctl = connect_endpoint(endpoint);
    if (ctl < 0) return -1;
    timeval tv{2, 0}; // bounded: a stalled endpoint must not hang the program's stat()
    setsockopt(ctl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    OpenRequest req{};
    req.magic = kProbeMagic;
    strncpy(req.path, path, sizeof req.path - 1);
    OpenReply rep{};
    if (!write_all(ctl, &req, sizeof req) || !read_all(ctl, &rep, sizeof rep)) rep.error = 0;
    next<close_fn>("close")(ctl);
    if (rep.error != 0) {
        errno = rep.error;
        return -1;
    }
    return 0;
}

// The endpoint of a mocked absolute path.
bool mocked(const char* path, char* endpoint, size_t size)
{
    return path && path[0] == '/' && lookup(path, endpoint, size);
}

// access() of a mocked device: read and write allowed, execution refused.
int mock_access(const char* path, const char* endpoint, int mode)
{
    if (probe(path, endpoint) != 0) return -1;
    if (mode & X_OK) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

// The status of a mocked device node: a character device owned by root, mode 0660.
template <class St>
int mock_stat(const char* path, const char* endpoint, St* st)
{
    if (probe(path, endpoint) != 0) return -1;
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFCHR | 0660;
    st->st_nlink = 1;
    st->st_rdev = makedev(13, 64);
    st->st_blksize = 4096;
    const time_t now = time(nullptr);
    st->st_atime = st->st_mtime = st->st_ctime = now;
    return 0;
}

int mock_statx(const char* path, const char* endpoint, struct statx* stx)
{
    if (probe(path, endpoint) != 0) return -1;
    memset(stx, 0, sizeof *stx);
    stx->stx_mask = STATX_BASIC_STATS;
    stx->stx_mode = S_IFCHR | 0660;
    stx->stx_nlink = 1;
    stx->stx_rdev_major = 13;
    stx->stx_rdev_minor = 64;
    stx->stx_blksize = 4096;
    const time_t now = time(nullptr);
    stx->stx_atime.tv_sec = stx->stx_mtime.tv_sec = stx->stx_ctime.tv_sec = now;
    return 0;
}

int control_of(int fd)
{
    if (fd < 0 || fd >= kMaxFds) return -1;
    pthread_mutex_lock(&g_lock);
    int ctl = g_ctl[fd] - 1;
    pthread_mutex_unlock(&g_lock);
    return ctl;
}

// Requests whose argument is the value itself rather than a pointer to it.
bool by_value(unsigned long request)
{
    return _IOC_DIR(request) == _IOC_NONE || request == EVIOCGRAB || request == EVIOCRMFF ||
           request == EVIOCREVOKE;
}

int mock_ioctl(int fd, int ctl, unsigned long request, void* arg)
{
    IoctlRequest req{};
    req.magic = kIoctlMagic;
    req.request = request;
    if (by_value(request)) {
        req.value = reinterpret_cast<uintptr_t>(arg);
    } else {
        req.arg_len = _IOC_SIZE(request);
        if (req.arg_len > kMaxArg || !arg) {
            errno = EFAULT;
            return -1;
        }
    }
    pthread_mutex_lock(&g_io_lock);
    bool ok = write_all(ctl, &req, sizeof req) &&
              (req.arg_len == 0 || write_all(ctl, arg, req.arg_len));
    IoctlReply rep{};
    ok = ok && read_all(ctl, &rep, sizeof rep) && rep.arg_len <= req.arg_len &&
         (rep.arg_len == 0 || read_all(ctl, arg, rep.arg_len));
    pthread_mutex_unlock(&g_io_lock);
    if (!ok) {
        errno = ENODEV;
        return -1;
    }
    if (rep.result < 0) errno = rep.error;
    return rep.result;
}

int route_open(const char* path, int flags, mode_t mode, int dirfd, bool at)
{
    char endpoint[sizeof(sockaddr_un::sun_path)];
    if (path && path[0] == '/' && lookup(path, endpoint, sizeof endpoint))
        return mock_open(path, endpoint, flags);
    if (at) return next<openat_fn>("openat")(dirfd, path, flags, mode);
    return next<open_fn>("open")(path, flags, mode);
}

mode_t mode_arg(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(ap, int)) : 0;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return route_open(path, flags, mode, AT_FDCWD, false);
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return route_open(path, flags, mode, AT_FDCWD, false);
}

__attribute__((visibility("default"))) int __open_2(const char* path, int flags)
{
    return route_open(path, flags, 0, AT_FDCWD, false);
}

__attribute__((visibility("default"))) int __open64_2(const char* path, int flags)
{
    return route_open(path, flags, 0, AT_FDCWD, false);
}

__attribute__((visibility("default"))) int openat(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return route_open(path, flags, mode, dirfd, true);
}

__attribute__((visibility("default"))) int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return route_open(path, flags, mode, dirfd, true);
}

#define BWC_DEVMOCK_PATH_CALL(ret, name, params, mocked_call, args)                     \
    __attribute__((visibility("default"))) ret name params                              \
    {                                                                                   \
        char endpoint[sizeof(sockaddr_un::sun_path)];                                   \
        if (mocked(path, endpoint, sizeof endpoint)) return mocked_call;                \
        using fn = ret(*) params;                                                       \
        return next<fn>(#name) args;                                                    \
    }

BWC_DEVMOCK_PATH_CALL(int, access, (const char* path, int mode), mock_access(path, endpoint, mode), (path, mode))
BWC_DEVMOCK_PATH_CALL(int, euidaccess, (const char* path, int mode), mock_access(path, endpoint, mode), (path, mode))
BWC_DEVMOCK_PATH_CALL(int, eaccess, (const char* path, int mode), mock_access(path, endpoint, mode), (path, mode))
BWC_DEVMOCK_PATH_CALL(int, faccessat, (int dirfd, const char* path, int mode, int flags),
                      mock_access(path, endpoint, mode), (dirfd, path, mode, flags))
BWC_DEVMOCK_PATH_CALL(int, stat, (const char* path, struct stat* st), mock_stat(path, endpoint, st), (path, st))
BWC_DEVMOCK_PATH_CALL(int, lstat, (const char* path, struct stat* st), mock_stat(path, endpoint, st), (path, st))
BWC_DEVMOCK_PATH_CALL(int, stat64, (const char* path, struct stat64* st), mock_stat(path, endpoint, st), (path, st))
BWC_DEVMOCK_PATH_CALL(int, lstat64, (const char* path, struct stat64* st), mock_stat(path, endpoint, st), (path, st))
BWC_DEVMOCK_PATH_CALL(int, fstatat, (int dirfd, const char* path, struct stat* st, int flags),
                      mock_stat(path, endpoint, st), (dirfd, path, st, flags))
BWC_DEVMOCK_PATH_CALL(int, fstatat64, (int dirfd, const char* path, struct stat64* st, int flags),
                      mock_stat(path, endpoint, st), (dirfd, path, st, flags))
// Programs built against a C library older than 2.33 call the versioned entry points.
BWC_DEVMOCK_PATH_CALL(int, __xstat, (int ver, const char* path, struct stat* st), mock_stat(path, endpoint, st),
                      (ver, path, st))
BWC_DEVMOCK_PATH_CALL(int, __lxstat, (int ver, const char* path, struct stat* st), mock_stat(path, endpoint, st),
                      (ver, path, st))
BWC_DEVMOCK_PATH_CALL(int, __xstat64, (int ver, const char* path, struct stat64* st),
                      mock_stat(path, endpoint, st), (ver, path, st))
BWC_DEVMOCK_PATH_CALL(int, __lxstat64, (int ver, const char* path, struct stat64* st),
                      mock_stat(path, endpoint, st), (ver, path, st))
BWC_DEVMOCK_PATH_CALL(int, __fxstatat, (int ver, int dirfd, const char* path, struct stat* st, int flags),
                      mock_stat(path, endpoint, st), (ver, dirfd, path, st, flags))
BWC_DEVMOCK_PATH_CALL(int, __fxstatat64, (int ver, int dirfd, const char* path, struct stat64* st, int flags),
                      mock_stat(path, endpoint, st), (ver, dirfd, path, st, flags))
BWC_DEVMOCK_PATH_CALL(int, statx, (int dirfd, const char* path, int flags, unsigned int mask, struct statx* stx),
                      mock_statx(path, endpoint, stx), (dirfd, path, flags, mask, stx))

#undef BWC_DEVMOCK_PATH_CALL

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    int ctl = control_of(fd);
    if (ctl >= 0) return mock_ioctl(fd, ctl, request, arg);
    return next<ioctl_fn>("ioctl")(fd, request, arg);
}

__attribute__((visibility("default"))) int close(int fd)
{
    if (fd >= 0 && fd < kMaxFds) {
        pthread_mutex_lock(&g_lock);
        int ctl = g_ctl[fd] - 1;
        g_ctl[fd] = 0;
        pthread_mutex_unlock(&g_lock);
        if (ctl >= 0) next<close_fn>("close")(ctl);
    }
    return next<close_fn>("close")(fd);
}

} // extern "C"
