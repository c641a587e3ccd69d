/*
 * Wraps POSIX file calls and a jansson lookup for the stores. A failed open, read or unlink
 * becomes an Error that carries the errno as its code, and missing() later compares that code with
 * ENOENT.
 */
#include "docked/storeutil/storeutil.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace bwc::storeutil {

namespace {

Error errno_of(const char* what, const std::string& path, int e)
{
    return Error(strprintf("%s %s: %s", what, path.c_str(), strerror(e)), kErrnoDomain, e);
}

} // namespace

Result<std::string> read_file(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno_of("open", path, errno));
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close() may overwrite errno, so the value is saved before the descriptor is
            // released.
            int e = errno;
            ::close(fd);
            return fail(errno_of("read", path, e));
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
}

Status remove_file(const std::string& path)
{
    if (::unlink(path.c_str()) != 0) return fail(errno_of("remove", path, errno));
    return {};
}

bool missing(const Error& e) { return e.is(kErrnoDomain, ENOENT); }

json_t* member(json_t* obj, const char* key)
{
    if (!json_is_object(obj)) return nullptr;
    if (json_t* v = json_object_get(obj, key)) return v;
    const char* k;
    json_t* v;
    // Reached only when the exact key is absent. The first match in iteration order wins, and the
    // returned pointer is borrowed from obj, so the caller must not decref it.
    json_object_foreach(obj, k, v) if (strcasecmp(k, key) == 0) return v;
    return nullptr;
}

} // namespace bwc::storeutil
