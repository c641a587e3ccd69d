/*
 * Builds a Unix socket address from NOTIFY_SOCKET and sends it one datagram, using a socket that
 * lives for a single call.
 */
#include "docked/common/sdnotify/sdnotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace bwc::sdnotify {

bool systemdNotifyReady()
{
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || !*path) return true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t len = std::strlen(path);
    // Equal length is refused too, so an accepted path always leaves a zero byte after it.
    if (len >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path, len);
    if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract name
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The length ends at the last path byte, because in an abstract name every counted byte is
    // part of the name, zeros included.
    ssize_t n = ::sendto(fd, "READY=1", 7, 0, reinterpret_cast<sockaddr*>(&addr),
                         socklen_t(offsetof(sockaddr_un, sun_path) + len));
    ::close(fd);
    return n == 7;
}

} // namespace bwc::sdnotify
