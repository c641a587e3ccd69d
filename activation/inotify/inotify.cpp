/*
 * Wraps one inotify descriptor and turns the raw bytes the kernel delivers into Event values.
 * Watcher::New opens the descriptor, Add and Remove manage watches on it, and Read blocks for one
 * buffer and hands it to ParseEvents. After Close the descriptor is -1, and Add, Remove and Read
 * then fail with "already closed".
 */
#include "activation/inotify/inotify.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

namespace bwc::inotify {
namespace {

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::unexpected<Error> sys_error(const char* what)
{
    // errno is saved first, since later library calls may change it.
    int e = errno;
    return failf("%s: %s", what, std::strerror(e));
}

} // namespace

// Bytes 0-3 of a record hold the descriptor, 4-7 the mask and 12-15 the name length; the cookie in
// bytes 8-11 is skipped.
Result<std::vector<Event>> ParseEvents(std::span<const uint8_t> bytes)
{
    std::vector<Event> out;
    size_t pos = 0;
    while (pos + 16 <= bytes.size()) {
        const uint8_t* h = bytes.data() + pos;
        Event ev;
        ev.Descriptor = static_cast<int32_t>(le32(h));
        ev.Mask = le32(h + 4);
        uint32_t len = le32(h + 12);
        // The loop condition guarantees pos + 16 <= size, so this subtraction cannot wrap, whereas
        // adding len to pos first might.
        if (len > bytes.size() - pos - 16) return fail("Truncated inotify event");
        if (len > 0) {
            auto name = bytes.subspan(pos + 16, len);
            auto zero = std::find(name.begin(), name.end(), uint8_t(0));
            if (zero == name.end()) return fail("Unterminated string in inotify event filename");
            ev.FileName.assign(name.begin(), zero);
        }
        // A left-out event still advances pos, so the records after it are parsed.
        if (!(ev.Mask & kIgnored)) out.push_back(std::move(ev));
        pos += 16 + len;
    }
    return out;
}

Result<Watcher> Watcher::New()
{
    int fd = inotify_init1(0);
    if (fd < 0) return sys_error("inotify_init");
    return Watcher(fd);
}

Result<int> Watcher::Add(const std::string& path, uint32_t mask)
{
    if (fd_ < 0) return fail("already closed");
    int wd = inotify_add_watch(fd_, path.c_str(), mask);
    if (wd < 0) return sys_error(("watch " + path).c_str());
    return wd;
}

Status Watcher::Remove(int descriptor)
{
    if (fd_ < 0) return fail("already closed");
    if (descriptor < 0) return fail("invalid descriptor");
    if (inotify_rm_watch(fd_, descriptor) < 0) return sys_error("inotify_rm_watch");
    return {};
}

Status Watcher::Close()
{
    if (fd_ < 0) return {};
    int fd = fd_;
    // Cleared before the close, so even a failed close is not repeated on a number that may since
    // have been reused.
    fd_ = -1;
    if (::close(fd) < 0) return sys_error("close");
    return {};
}

Result<std::vector<Event>> Watcher::Read()
{
    if (fd_ < 0) return fail("already closed");
    // A record with a 255-byte name takes 16 + 256 = 272 bytes, so the default 2048 holds at least
    // seven.
    std::vector<uint8_t> buf(eventsBufferSize_);
    ssize_t n;
    do n = ::read(fd_, buf.data(), buf.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return sys_error("read");
    return ParseEvents(std::span<const uint8_t>(buf.data(), size_t(n)));
}

} // namespace bwc::inotify
