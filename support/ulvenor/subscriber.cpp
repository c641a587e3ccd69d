/*
 * Validates object paths and converts the subscription between its stored text and a Subscriber.
 * Reading loads the whole file and leaves the split to parse_subscriber(), which counts commas but
 * does not validate the two parts. Writing goes through a temporary file in the same directory, so
 * a reader finds the old text or the new one, not a mixture.
 */
#include "subscriber.h"

#include "base/glib.h"

#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bwc::ulvenor {

namespace {

bool segment_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

} // namespace

bool valid_object_path(std::string_view path)
{
    if (path.empty() || path.size() > kMaxObjectPath || path[0] != '/') return false;
    if (path.size() == 1) return true;
    // Starting from the leading slash makes "//" fail at i = 1; "/a/" gets through the loop and
    // fails at the final test.
    char prev = '/';
    for (size_t i = 1; i < path.size(); ++i) {
        char c = path[i];
        if (c == '/') {
            if (prev == '/') return false;
        } else if (!segment_char(c)) {
            return false;
        }
        prev = c;
    }
    return prev != '/';
}

Result<Subscriber> parse_subscriber(std::string_view text)
{
    // At most three parts: a third means a second comma, which no valid pair has.
    size_t first = text.find(',');
    if (first == std::string_view::npos || text.find(',', first + 1) != std::string_view::npos)
        return fail("Failed to parse subscriber file");
    return Subscriber{std::string(text.substr(0, first)), std::string(text.substr(first + 1))};
}

Result<Subscriber> read_subscriber(const std::string& path)
{
    gchar* data = nullptr;
    gsize len = 0;
    GErrorSlot err;
    if (!g_file_get_contents(path.c_str(), &data, &len, err.out()))
        return fail(Error::from_gerror(err.get()));
    std::string text(data, len);
    g_free(data);
    return parse_subscriber(text);
}

Status write_subscriber(const std::string& path, const Subscriber& s)
{
    std::string tmp = path + ".XXXXXX";
    // Fills in the X's inside tmp itself, so tmp names the real file from here on.
    int fd = g_mkstemp_full(tmp.data(), O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return fail(errno_error("create " + tmp, errno));
    std::string text = s.bus_name + "," + s.object_path;
    const char* p = text.data();
    size_t left = text.size();
    // Holds the first errno. Later steps are then skipped, except that the descriptor is still
    // closed and the temporary file removed.
    int saved = 0;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            saved = errno;
            break;
        }
        p += n;
        left -= size_t(n);
    }
    // The mode is fixed whatever the umask: the core-dump handler must be able to read it.
    if (!saved && fchmod(fd, 0644) != 0) saved = errno;
    // The data is flushed before the rename gives it the final name.
    if (!saved && fsync(fd) != 0) saved = errno;
    if (close(fd) != 0 && !saved) saved = errno;
    if (!saved && rename(tmp.c_str(), path.c_str()) != 0) saved = errno;
    if (saved) {
        unlink(tmp.c_str());
        return fail(errno_error("write " + path, saved));
    }
    return {};
}

} // namespace bwc::ulvenor
