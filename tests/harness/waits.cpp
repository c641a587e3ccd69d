// Readiness notifications, bus names and files, each awaited within a bound.
#include "tests/harness/harness.h"

#include "base/dbus.h"
#include "base/glib.h"

#include <ftw.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace bwc::harness {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait forever". Less than a millisecond
// left is cut to 0.
Millis remaining(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    return left.count() > 0 ? left : Millis(0);
}

std::string joined(const std::vector<std::string>& items)
{
    if (items.empty()) return "    (nothing)\n";
    std::string out;
    for (const auto& i : items) out += "    " + i + "\n";
    return out;
}

// An error means the question could not be asked, which is kept apart from the answer that the
// name has no owner.
Result<bool> name_has_owner(const std::string& name)
{
    auto bus = dbus::system_bus();
    if (!bus) return fail(Error::wrap(bus.error(), "system bus"));
    auto r = dbus::call(bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                        "(b)", 1000);
    if (!r) return fail(Error::wrap(r.error(), "NameHasOwner"));
    // g_variant_get stores a gboolean, which is int-sized, through this pointer; a C++ bool would
    // be too small.
    gboolean has = FALSE;
    g_variant_get(r->get(), "(b)", &has);
    return bool(has);
}

// Serves both directions: owned says which state to wait for. A failed query counts as "not yet",
// so a bus that is still coming up is asked again, and the latest error goes into the timeout
// message.
Status wait_for_owner(const std::string& name, bool owned, Millis timeout)
{
    std::optional<Error> last;
    bool ok = wait_until(
        [&] {
            auto has = name_has_owner(name);
            if (!has) {
                last = has.error();
                return false;
            }
            return *has == owned;
        },
        timeout, Millis(10));
    if (ok) return {};
    std::string why = last ? " (last error: " + last->message() + ")" : "";
    return failf("bus name %s %s after %lld ms%s", name.c_str(),
                 owned ? "has no owner" : "still has an owner", (long long)timeout.count(),
                 why.c_str());
}

} // namespace

Result<std::unique_ptr<NotifySocket>> NotifySocket::create()
{
    const char* tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so templ then holds the
    // real name.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/bwc-notify-XXXXXX";
    if (!mkdtemp(templ.data())) return fail(errno_error("mkdtemp " + templ, errno));
    // From here on the object owns the directory, so an early return destroys it and the
    // destructor removes what was made so far.
    std::unique_ptr<NotifySocket> s(new NotifySocket());
    s->dir_ = templ;
    s->path_ = templ + "/notify";
    // Programs under test may run as another user.
    chmod(s->dir_.c_str(), 0755);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Room is needed for the closing NUL: with the 108 bytes Linux has here, a path of 107
    // characters fits and one of 108 is refused.
    if (s->path_.size() >= sizeof addr.sun_path) {
        return failf("notify socket path too long: %s", s->path_.c_str());
    }
    memcpy(addr.sun_path, s->path_.c_str(), s->path_.size() + 1);
    // Non-blocking, because drain reads until nothing is left and would otherwise hang on its last
    // recv.
    s->fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s->fd_ < 0) return fail(errno_error("socket", errno));
    if (bind(s->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return fail(errno_error("bind " + s->path_, errno));
    }
    // bind creates the socket file with a mode cut by the umask, and sending to it takes write
    // permission.
    chmod(s->path_.c_str(), 0777);
    return s;
}

NotifySocket::~NotifySocket()
{
    if (fd_ >= 0) close(fd_);
    // The socket file goes first, since rmdir removes only an empty directory.
    if (!path_.empty()) unlink(path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
}

// Waits up to timeout for a first datagram, then takes everything queued without waiting again. A
// timeout or an interrupted poll simply adds nothing, and wait_for goes round its loop again.
void NotifySocket::drain(Millis timeout)
{
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, int(timeout.count())) <= 0) return;
    for (;;) {
        // File descriptors sent along (FDSTORE=1) are not wanted: without a control buffer
        // the kernel closes them.
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Each recv returns one datagram, which becomes one entry however many lines it has.
        messages_.emplace_back(buf, size_t(n));
    }
}

// Searches onward from the previous match, so messages passed over by a match are not offered
// again: after a wait that found STOPPING=1, an earlier READY=1 is out of reach. A failed wait
// leaves cursor_ where it was.
Result<std::string> NotifySocket::wait_for(const std::string& text, Millis timeout)
{
    auto deadline = Clock::now() + timeout;
    size_t next = cursor_;
    for (;;) {
        for (; next < messages_.size(); ++next) {
            if (messages_[next].find(text) != std::string::npos) {
                cursor_ = next + 1;
                return messages_[next];
            }
        }
        // Checked after the scan, so messages already collected are examined even with a timeout
        // of 0.
        if (Clock::now() >= deadline) {
            return failf("no notification with '%s' on %s within %lld ms; received:\n%s",
                         text.c_str(), path_.c_str(), (long long)timeout.count(),
                         joined(messages_).c_str());
        }
        // Short slices let the default main context run in between, so GLib work in the test's own
        // process goes on during the wait.
        drain(std::min(remaining(deadline), Millis(10)));
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
}

std::vector<std::string> NotifySocket::messages()
{
    // Picks up what is queued right now without waiting; cursor_ stays put, so later waits are not
    // affected.
    drain(Millis(0));
    return messages_;
}

TempDir::TempDir()
{
    gchar* p = g_dir_make_tmp("bwc-test-XXXXXX", nullptr);
    // If no directory could be made, path_ stays empty; users check for that, and the destructor
    // then does nothing.
    if (p) path_ = p;
    g_free(p);
}

TempDir::~TempDir()
{
    if (path_.empty()) return;
    // Depth first, links not followed; whatever cannot be removed is left and the walk goes on.
    nftw(
        path_.c_str(),
        [](const char* path, const struct stat*, int, FTW*) {
            ::remove(path);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

Status wait_for_bus_name(const std::string& name, Millis timeout)
{
    return wait_for_owner(name, true, timeout);
}

Status wait_for_bus_name_gone(const std::string& name, Millis timeout)
{
    return wait_for_owner(name, false, timeout);
}

Status wait_for_file(const std::string& path, Millis timeout)
{
    // access follows links, so a link whose target is missing counts as absent. The file may still
    // be empty when this succeeds.
    if (wait_until([&] { return access(path.c_str(), F_OK) == 0; }, timeout)) return {};
    return failf("%s does not exist after %lld ms", path.c_str(), (long long)timeout.count());
}

Result<std::string> wait_for_file_content(const std::string& path, const std::string& text,
                                          Millis timeout)
{
    std::string content;
    // Tells a file that was never readable from one that lacked the text, so that the error can
    // quote the last content read.
    bool seen = false;
    bool ok = wait_until(
        [&] {
            gchar* data = nullptr;
            gsize len = 0;
            if (!g_file_get_contents(path.c_str(), &data, &len, nullptr)) return false;
            seen = true;
            content.assign(data, len);
            g_free(data);
            return content.find(text) != std::string::npos;
        },
        timeout);
    if (ok) return content;
    if (!seen) {
        return failf("%s does not exist after %lld ms (waiting for '%s')", path.c_str(),
                     (long long)timeout.count(), text.c_str());
    }
    return failf("%s does not contain '%s' after %lld ms; it holds:\n%s", path.c_str(),
                 text.c_str(), (long long)timeout.count(), content.c_str());
}

} // namespace bwc::harness
