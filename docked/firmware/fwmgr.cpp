/*
 * Turns firmware operations into blocking D-Bus calls and feeds an image to the manager while it
 * is still downloading. UpgradeOverHTTP opens the response and wraps it as a Source; Upgrade pumps
 * that source from a second thread into a pipe whose read end travels with the bus call. The call
 * and the copy each give a result, and both must succeed. A second pipe carries one byte to the
 * copier when the call has failed, to end a copy stuck on a full pipe.
 */
#include "docked/firmware/fwmgr.h"

#include "base/dbus.h"
#include "base/glib.h"
#include "docked/common/logger/logger.h"
#include "docked/https/https.h"

#include <gio/gunixfdlist.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace bwc::fwmgr {

namespace {
logger::Logger& log()
{
    static logger::Logger l("fwmgr:");
    return l;
}
constexpr const char* kService = "com.norv.FirmwareManager1";
constexpr const char* kPath = "/com/norv/FirmwareManager1";
constexpr const char* kIface = "com.norv.FirmwareManager1";

// Owns one descriptor. reset may run early and again in the destructor, because fd drops to -1
// after the close; a copied Fd would close the same descriptor twice.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset()
    {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Writes all of buf to a non-blocking fd, waiting for room or for `stop` to become readable.
Status write_all(int fd, int stop, const char* buf, size_t n)
{
    // A short write only advances the position: if 4096 of 65536 bytes fit, 61440 remain for the
    // next round. The stop descriptor is looked at only when the pipe has no room. An interrupted
    // poll leaves both revents at zero, so the loop simply tries the write again.
    while (n > 0) {
        ssize_t w = ::write(fd, buf, n);
        if (w > 0) {
            buf += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN) return failf("write to pipe: %s", std::strerror(errno));
        pollfd p[2] = {{fd, POLLOUT, 0}, {stop, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return failf("poll: %s", std::strerror(errno));
        if (p[1].revents) return fail("upgrade call ended");
        if (p[0].revents & (POLLERR | POLLHUP)) return fail("write to pipe: reader closed");
    }
    return {};
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Bus

DBusFwBus::DBusFwBus(GDBusConnection* conn, int timeout_ms, int upgrade_timeout_ms)
    : conn_(static_cast<GDBusConnection*>(g_object_ref(conn))), timeout_ms_(timeout_ms),
      upgrade_timeout_ms_(upgrade_timeout_ms)
{
}

DBusFwBus::~DBusFwBus() { g_object_unref(conn_); }

Result<std::map<std::string, std::string>> DBusFwBus::Status()
{
    auto r = dbus::call(conn_, kService, kPath, kIface, "Status", nullptr, "(a{ss})", timeout_ms_);
    if (!r) return fail(r.error());
    std::map<std::string, std::string> out;
    GVariantIter* it = nullptr;
    // The iterator is allocated here and must be freed, while the "&s" strings point into the
    // reply; the map copies them before r goes away.
    g_variant_get(r->get(), "(a{ss})", &it);
    const char *k = nullptr, *v = nullptr;
    while (g_variant_iter_next(it, "{&s&s}", &k, &v)) out[k] = v;
    g_variant_iter_free(it);
    return out;
}

Status DBusFwBus::Commit()
{
    auto r = dbus::call(conn_, kService, kPath, kIface, "Commit", nullptr, nullptr, timeout_ms_);
    if (!r) return fail(r.error());
    return {};
}

Status DBusFwBus::Rollback()
{
    auto r = dbus::call(conn_, kService, kPath, kIface, "Rollback", nullptr, nullptr, timeout_ms_);
    if (!r) return fail(r.error());
    return {};
}

Status DBusFwBus::FactoryDefault(const std::string& mode)
{
    auto r = dbus::call(conn_, kService, kPath, kIface, "FactoryDefault", g_variant_new("(s)", mode.c_str()),
                        nullptr, timeout_ms_);
    if (!r) return fail(r.error());
    return {};
}

Status DBusFwBus::Upgrade(int fd, const std::string& mode)
{
    GErrorSlot err;
    GObjectPtr<GUnixFDList> fds(g_unix_fd_list_new());
    // The list duplicates fd, so the caller keeps its own descriptor and still has to close it.
    // The returned idx is a position in this list.
    int idx = g_unix_fd_list_append(fds.get(), fd, err.out());
    if (idx < 0) return fail(Error::from_gerror(err.get()));
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&opts, "{ss}", "FactoryDefaultMode", mode.c_str());
    // The "h" argument carries idx, not the descriptor number, so the list has to go with the same
    // call. g_variant_new also finishes and consumes the opts builder.
    auto r = dbus::call_with_fds(conn_, kService, kPath, kIface, "Upgrade",
                                 g_variant_new("(xha{ss})", gint64(-1), idx, &opts), "(s)", upgrade_timeout_ms_,
                                 fds.get());
    if (!r) return fail(r.error());
    return {};
}

// ---------------------------------------------------------------------------------------------
// Manager

FwManager FwManager::New()
{
    auto bus = dbus::system_bus();
    if (!bus) return FwManager(nullptr);
    return FwManager(std::make_shared<DBusFwBus>(bus->get()));
}

Result<std::string> FwManager::Version()
{
    if (!bus_) {
        log().Info("Unable to read version");
        return fail("no obj");
    }
    auto st = bus_->Status();
    if (!st) return fail(st.error());
    // A reply without this key is a success with an empty string, which callers must tell apart
    // from a failed call.
    auto it = st->find("ActiveFirmwareVersion");
    return it == st->end() ? std::string() : it->second;
}

Status FwManager::Commit()
{
    if (!bus_) {
        log().Info("Unable to commit");
        return fail("no obj");
    }
    return bus_->Commit();
}

Status FwManager::Rollback()
{
    if (!bus_) {
        log().Info("Unable to roll back");
        return fail("no obj");
    }
    return bus_->Rollback();
}

Status FwManager::FactoryDefault()
{
    if (!bus_) {
        log().Info("Unable to factory default");
        return fail("no obj");
    }
    return bus_->FactoryDefault("Hard");
}

Status FwManager::Upgrade(const Source& stream, const std::string& mode)
{
    if (!bus_) {
        log().Info("Unable to upgrade");
        return fail("no obj");
    }
    Fd rd, wr, stop_rd, stop_wr;
    int p[2], s[2];
    // The first pipe's ends go into their guards before the second pipe2 runs, so a failure there
    // still closes them.
    if (::pipe2(p, O_CLOEXEC) != 0 || (rd.fd = p[0], wr.fd = p[1], ::pipe2(s, O_CLOEXEC) != 0)) {
        Error e = failf("Failed to create pipe: %s", std::strerror(errno)).error();
        log().Error(e.message());
        return fail(e);
    }
    stop_rd.fd = s[0];
    stop_wr.fd = s[1];
    ::fcntl(wr.fd, F_SETFL, ::fcntl(wr.fd, F_GETFL) | O_NONBLOCK);

    // Written by the copier and read only after join, which is why it needs no lock.
    Status copied;
    std::thread copier([&] {
        // A reader that goes away gives EPIPE on this thread instead of ending the process.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::vector<char> buf(64 * 1024);
        for (;;) {
            auto n = stream(buf.data(), buf.size());
            if (!n) {
                copied = fail(n.error());
                break;
            }
            if (*n == 0) break;
            if (auto st = write_all(wr.fd, stop_rd.fd, buf.data(), *n); !st) {
                copied = st;
                break;
            }
        }
        // Runs on every way out of the loop, errors included. The manager reads to the end of the
        // stream before it answers, so a write end left open would hold the call until its
        // timeout.
        wr.reset();  // end of stream for the reader
    });
    auto called = bus_->Upgrade(rd.fd, mode);
    // Once the manager's copy is closed too, the pipe has no reader and a copier still writing
    // gets an error. With this end left open it could wait on a full pipe forever and join would
    // not return.
    rd.reset();
    if (!called) {
        log().Error("Failed to upgrade");
        (void)!::write(stop_wr.fd, "x", 1);
    }
    copier.join();
    // The call's error comes first, because a failed call also makes a waiting copier report
    // "upgrade call ended", which is only a consequence. A good call with a broken copy is still a
    // failure.
    if (!called) return called;
    if (!copied) return fail(Error::wrap(copied.error(), "image stream failed: %w"));
    return {};
}

Status FwManager::UpgradeOverHTTP(const std::string& url, const std::string& version, const std::string& mode,
                                  const std::optional<websocket::TLSConfig>& tls,
                                  std::chrono::steady_clock::duration limit)
{
    if (!bus_) {
        log().Info("Unable to upgrade over HTTP");
        return fail("no obj");
    }
    log().Info("Upgrading to %s, downloading from %s", version, url);
    auto u = https::ParseUrl(url);
    if (!u) {
        log().Error("Failed to create request for %s, %s", url, u.error());
        return fail(u.error());
    }
    // The limit becomes a fixed deadline before the request starts, so connecting and reading the
    // body share it. By default that is 600 seconds against 660 for the bus call, so a slow
    // download runs out first.
    auto resp = https::Get(*u, tls, {}, std::chrono::steady_clock::now() + limit);
    if (!resp) {
        log().Error("Failed to download from %s: %s", url, resp.error());
        return fail(resp.error());
    }
    if ((*resp)->Status() != 200) {
        Error e("status: " + (*resp)->StatusLine());
        log().Error("Failed to download from %s: %s", url, e);
        return fail(e);
    }
    // The source borrows a raw pointer to the response. That holds because Upgrade joins its
    // copier before returning, and resp is released only afterwards.
    Source src = [r = resp->get()](char* buf, size_t n) { return r->ReadSome(buf, n); };
    auto st = Upgrade(src, mode);
    resp->reset();  // the body is closed only after the copy has ended
    return st;
}

} // namespace bwc::fwmgr
