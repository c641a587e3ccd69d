// Wire format between the device shim (loaded into the program under test) and the test-side
// device endpoint. One stream connection per opened device: the shim sends an OpenRequest, the
// endpoint answers an OpenReply and, on success, passes the device's data descriptor (one end of a
// socket pair) with SCM_RIGHTS. Every device request (ioctl) on that descriptor then travels over
// the same connection as an IoctlRequest followed by its argument bytes, answered by an IoctlReply
// followed by the argument bytes to copy back.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <sys/socket.h>
#include <sys/types.h>

namespace bwc::devmock::wire {

inline constexpr uint32_t kOpenMagic = 0x444d4b31;  // "DMK1"
inline constexpr uint32_t kIoctlMagic = 0x444d4b49; // "DMKI"
// An OpenRequest with this magic asks whether the device is there (the shim's answer to access()
// and stat() of the path): the endpoint answers an OpenReply (0 or ENOENT), passes no descriptor and
// closes the connection.
inline constexpr uint32_t kProbeMagic = 0x444d4b50; // "DMKP"
inline constexpr uint32_t kMaxArg = 4096;
inline constexpr uint32_t kMaxPath = 256;

struct OpenRequest {
    uint32_t magic;
    int32_t flags;
    char path[kMaxPath];
};

struct OpenReply {
    int32_t error; // 0: a descriptor follows; otherwise the errno of the failed open
};

struct IoctlRequest {
    uint32_t magic;
    uint32_t arg_len; // bytes of the argument that follow (0 for a by-value argument)
    uint64_t request;
    uint64_t value;   // the argument itself when it is passed by value
};

struct IoctlReply {
    int32_t result;
    int32_t error;
    uint32_t arg_len; // bytes that follow, copied back over the caller's argument
    uint32_t pad;
};


// Sends or receives exactly `len` bytes on a stream socket, retrying after signals.
inline bool write_all(int fd, const void* buf, size_t len)
{
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

inline bool read_all(int fd, void* buf, size_t len)
{
    char* p = static_cast<char*>(buf);
    while (len > 0) {
        ssize_t n = recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

} // namespace bwc::devmock::wire
