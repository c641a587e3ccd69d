/*
 * Talks to gpsd over three channels: a libgps TCP session for raw lines, a control socket for
 * commands and a D-Bus signal for fixes. The first line subscriber opens the session and starts a
 * reader thread, which sorts each line and passes it to the subscribers whose mask matches; when
 * the last one leaves, the session closes and the thread sleeps. mutex_ guards the session and the
 * subscribers, and the methods ending in _locked expect it held. Commands are serialised by a lock
 * of their own, and fix signals are passed on only after their sender's uid is checked.
 */
#include "gpsc.h"

#include "debug_log.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolmund {

using bwc::Error;
using bwc::Result;
using bwc::Status;

namespace {

Error client_error(std::string message) { return Error(std::move(message), kGpsClientDomain, -1); }

} // namespace

// Decides by the first characters alone. UBX arrives as hex text, so its sync bytes 0xB5 0x62 read
// "b562", in lower case only. The 0 for anything else counts as an error in the reader thread.
uint32_t line_category(std::string_view line)
{
    if (line.starts_with("$")) return kCategoryNmea;
    if (line.starts_with("b562")) return kCategoryUbx;
    if (line.starts_with("{")) return kCategoryJson;
    return 0;
}

GpsClient::GpsClient(Options options) : options_(std::move(options))
{
    // -1 marks the absence of a descriptor; the connect and disconnect code puts it back whenever
    // no session is left.
    gpsdata_.gps_fd = -1;
    allowed_uids_.insert(0);
    if (!options_.gpsd_user.empty()) {
        // If the user does not exist, only root's signals are accepted.
        if (const passwd* pw = getpwnam(options_.gpsd_user.c_str())) allowed_uids_.insert(pw->pw_uid);
    }
}

Result<std::unique_ptr<GpsClient>> GpsClient::create()
{
    Options o;
    o.gpsd_user = TOLMUND_GPSD_USER;
    return create(std::move(o));
}

Result<std::unique_ptr<GpsClient>> GpsClient::create(Options options)
{
    std::unique_ptr<GpsClient> self(new GpsClient(std::move(options)));
    // Declared after self, so on a failure the mutex is released before the client that holds it
    // is destroyed.
    std::lock_guard lock(self->mutex_);
    Status s = self->tcp_connect_locked();
    // The session was only a probe that gpsd answers. The client starts without one, and the first
    // subscriber opens it again.
    if (s) s = self->tcp_disconnect_locked();
    if (!s)
        return bwc::fail(Error::wrap(std::move(s.error()),
                                     "connect to GPSD failure, check whether GPSD is running: %w"));
    return self;
}

GpsClient::~GpsClient()
{
    {
        auto lock = caller_lock();
        // Set under the mutex, so the reader cannot test quit_, miss the notification and then
        // sleep for good.
        quit_ = true;
    }
    cond_.notify_all();
    // The thread must be gone before the session is closed, since it reads from gpsdata_. The
    // mutex is free here because the reader needs it to finish.
    if (reader_.joinable()) reader_.join();
    {
        std::lock_guard cmd(command_mutex_);
        unix_socket_clear();
    }
    dbus_signal_unsubscribe();
    auto lock = caller_lock();
    if (gpsdata_initialized_) {
        gps_stream(&gpsdata_, kWatchStop, nullptr);
        close_session_locked();
    }
    subscribers_.reset();
}

// ---------------------------------------------------------------------------------------------
// TCP session

Status GpsClient::tcp_connect()
{
    auto lock = caller_lock();
    return tcp_connect_locked();
}

Status GpsClient::tcp_disconnect()
{
    auto lock = caller_lock();
    return tcp_disconnect_locked();
}

std::optional<std::string> read_line(const char* buffer, int n)
{
    // libgps hands over the line with its "\n" turned into the terminator and counts it: n - 2
    // characters remain once "\r\n" is cut.
    size_t have = strnlen(buffer, kReadMax);
    // n counts the whole line even when less of it fitted in the buffer, so it is capped by what
    // is there. For "$GP\r\n" the buffer holds 4 characters and n is 5, which leaves the 3 of
    // "$GP". An n of 0 or 1 gives no line.
    size_t len = std::min<size_t>(static_cast<size_t>(n), have + 1);
    if (len < 2) return std::nullopt;
    return std::string(buffer, len - 2);
}

Status GpsClient::subscribe_category(unsigned flags)
{
    auto lock = caller_lock();
    if (!gpsdata_initialized_ || gps_stream(&gpsdata_, flags, nullptr) != 0)
        return bwc::fail(client_error("subscribe information from GPSD failed"));
    return {};
}

Status GpsClient::tcp_connect_locked()
{
    // Opening over a live session would lose its descriptor.
    if (gpsdata_initialized_) close_session_locked();
    errno = 0;
    if (gps_open(options_.host.c_str(), options_.port.c_str(), &gpsdata_) != 0) {
        // Saved at once, before a later call can change errno.
        int err = errno;
        gpsdata_.gps_fd = -1;
        return bwc::fail(
            client_error(bwc::strprintf("open GPSD TCP backend failure (%s)", gps_errstr(err))));
    }
    gpsdata_initialized_ = true;
    return {};
}

Status GpsClient::tcp_disconnect_locked()
{
    if (!gpsdata_initialized_) return {};
    // Cleared before the close, so a session whose close fails still counts as gone and is not
    // closed twice.
    gpsdata_initialized_ = false;
    errno = 0;
    int rc = gps_close(&gpsdata_);
    int err = errno;
    gpsdata_.gps_fd = -1;
    if (rc != 0)
        return bwc::fail(
            client_error(bwc::strprintf("close gpsd backend failure (%s)", gps_errstr(err))));
    return {};
}

// For callers that have no way to return the error or already have another one to report.
void GpsClient::close_session_locked()
{
    if (auto s = tcp_disconnect_locked(); !s) DEBUG_LOG_WARNING("%s", s.error().message().c_str());
}

bool GpsClient::session_open() const
{
    auto lock = caller_lock();
    return gpsdata_initialized_;
}

bool GpsClient::reader_running() const
{
    auto lock = caller_lock();
    return reader_started_ && !reader_ended_;
}

// ---------------------------------------------------------------------------------------------
// Subscribers and the reader thread

std::unique_lock<std::mutex> GpsClient::caller_lock() const
{
    // Counted before waiting for the mutex. The reader takes the mutex again and again, and a
    // std::mutex promises no fairness; the count tells it to hold back until the waiting callers
    // have had their turn.
    contenders_++;
    std::unique_lock lock(mutex_);
    contenders_--;
    return lock;
}

// Must be called with mutex_ released: a caller being waited for could otherwise never get it, and
// this loop would not end.
void GpsClient::let_callers_in()
{
    while (contenders_.load() > 0) std::this_thread::yield();
}

Result<GpsClient::Handle> GpsClient::tcp_read_subscribe(LineCallback callback, uint32_t mask)
{
    auto lock = caller_lock();
    if (!subscribers_) subscribers_.emplace();
    // A reader that gave up after too many errors left a session that no longer delivers (gpsd
    // went away): open a new one, and a new reader below.
    bool restart = reader_started_ && reader_ended_;
    if (restart && gpsdata_initialized_) close_session_locked();
    if (!gpsdata_initialized_) {
        if (auto s = tcp_connect_locked(); !s) {
            // An empty list made by this call is removed again, so a failed subscribe leaves no
            // trace.
            if (subscribers_->empty()) subscribers_.reset();
            return bwc::fail(
                Error::wrap(std::move(s.error()), "Failed to connect to GPSD by TCP socket: %w"));
        }
        if (gps_stream(&gpsdata_, kWatchStart, nullptr) != 0) {
            close_session_locked();
            if (subscribers_->empty()) subscribers_.reset();
            return bwc::fail(Error::wrap(client_error("subscribe information from GPSD failed"),
                                         "Subscribe GPSD information failure: %w"));
        }
    }
    subscribers_->push_back(Subscriber{mask, std::move(callback)});
    // The handle is the address of the list element, which stays put while other subscribers come
    // and go.
    Handle h = &subscribers_->back();
    if (restart && reader_.joinable()) {
        // The old thread has returned already (it set reader_ended_ on its way out).
        lock.unlock();
        // Assigning a new thread to a std::thread that is still joinable would terminate the
        // process.
        reader_.join();
        lock.lock();
        reader_started_ = false;
    }
    // Wakes a reader that has been sleeping since the last subscriber left.
    cond_.notify_all();
    if (!reader_started_) {
        reader_started_ = true;
        reader_ended_ = false;
        reader_ = std::thread([this] { reader_thread(); });
    }
    return h;
}

// Callbacks run under the mutex, so once this returns the removed one is neither running nor
// called again. The handle is set to null, and a second call with it does nothing.
void GpsClient::tcp_read_unsubscribe(Handle& handle)
{
    if (!handle) return;
    auto lock = caller_lock();
    if (subscribers_) {
        subscribers_->remove_if([&](const Subscriber& s) { return &s == handle; });
        if (subscribers_->empty()) subscribers_.reset();
    }
    // Under the mutex, so that a subscribe on another thread cannot open a session in between.
    if (!subscribers_ && gpsdata_initialized_) {
        gps_stream(&gpsdata_, kWatchStop, nullptr);
        close_session_locked();
    }
    handle = nullptr;
}

// Each round takes the mutex, waits a limited time for data, handles at most one line and lets
// callers in. Only a recognised line resets the error count; timeouts and incomplete lines leave
// it as it is.
void GpsClient::reader_thread()
{
    pthread_setname_np(pthread_self(), "tcp_read");
    int errors = 0;
    for (;;) {
        std::unique_lock lock(mutex_);
        while (!subscribers_ || subscribers_->empty()) {
            if (quit_) {
                reader_ended_ = true;
                return;
            }
            cond_.wait(lock);
        }
        if (quit_) {
            reader_ended_ = true;
            return;
        }
        bool failed = false;
        // Subscribers can be left without a session after tcp_disconnect(); this counts as an
        // error too, so the thread gives up if it lasts.
        if (!gpsdata_initialized_) {
            failed = true;
        } else if (!gps_waiting(&gpsdata_, kWaitMicros)) {
            lock.unlock();
            let_callers_in();
            if (quit_) break;
            continue;
        } else {
            errno = 0;
            // Zeroed so that read_line() cannot measure leftovers of a longer line read before.
            std::memset(buffer_, 0, sizeof buffer_);
            int n = gps_read(&gpsdata_, buffer_, kReadMax);
            if (n < 0) {
                DEBUG_LOG_ERROR("Read data from GPSd error: %s", "read data from GPSd failure");
                failed = true;
            } else {
                std::optional<std::string> got = read_line(buffer_, n);
                if (!got) {
                    // Nothing whole yet (or no line end to cut): not an error.
                    lock.unlock();
                    let_callers_in();
                    if (quit_) break;
                    continue;
                }
                const std::string& line = *got;
                uint32_t category = line_category(line);
                if (category == 0) {
                    DEBUG_LOG_WARNING("Unknow message: %s", line.c_str());
                    failed = true;
                } else {
                    // The callbacks run on this thread with mutex_ held, so they must be short and
                    // must not call a method that takes it, such as subscribe or unsubscribe: that
                    // would deadlock.
                    for (auto& s : *subscribers_)
                        if (s.mask & category) s.callback(line, category);
                }
            }
        }
        if (!failed) {
            lock.unlock();
            std::this_thread::yield();
            let_callers_in();
            if (quit_) break;
            errors = 0;
            continue;
        }
        lock.unlock();
        if (++errors >= kMaxErrorsInARow) {
            DEBUG_LOG_ERROR("Too many errors in the GPS TCP read thread, terminate it");
            break;
        }
        if (quit_) break;
        // A failed read on a dead session comes back at once; give gpsd a moment between tries.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Every break above leaves with the mutex released, so it is taken again here; the early
    // returns set the flag while they still hold it.
    std::lock_guard lock(mutex_);
    reader_ended_ = true;
}

// ---------------------------------------------------------------------------------------------
// Control socket

Status GpsClient::unix_socket_init(const std::string& path)
{
    unix_socket_clear();
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return bwc::fail(Error::wrap(bwc::errno_error("socket", errno),
                                     "cannot create GPS client UNIX socket, %w"));
    // Splits milliseconds into seconds and microseconds: 2500 would give 2 and 500000. The limits
    // keep a silent peer from blocking the caller for ever.
    timeval tv{kControlTimeoutMs / 1000, (kControlTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminator: with the 108 bytes of sun_path on Linux, 107
    // characters is the longest that fits.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        close(fd);
        return bwc::fail(client_error("cannot create GPS UNIX socket address"));
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        close(fd);
        return bwc::fail(Error::wrap(bwc::errno_error(path, err), "cannot connect to UNIX socket, %w"));
    }
    sock_ = fd;
    return {};
}

Status GpsClient::unix_command_send(const char* command, size_t length)
{
    if (length == 0) return bwc::fail(client_error("empty GPS command"));
    if (sock_ < 0) return bwc::fail(client_error("GPS control socket is not open"));
    // MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would end the process by
    // default. A partial send counts as a failure and is not continued.
    ssize_t sent = send(sock_, command, length, MSG_NOSIGNAL);
    if (sent < 0 || static_cast<size_t>(sent) != length) {
        std::string shown(command, strnlen(command, length));
        return bwc::fail(client_error(bwc::strprintf("send GPS command '%s' err, expect len %ld, got %ld",
                                                     shown.c_str(), static_cast<long>(length),
                                                     static_cast<long>(sent))));
    }
    // The extra zero byte keeps the answer terminated for the error message even when recv() fills
    // all of kAnswerMax.
    char answer[kAnswerMax + 1] = {};
    ssize_t got = recv(sock_, answer, kAnswerMax, 0);
    if (got < 0)
        return bwc::fail(Error::wrap(bwc::errno_error("recv", errno),
                                     "no answer from the GPS control socket: %w"));
    if (got == 0)
        return bwc::fail(client_error("no data read from socket (connection is closed by the peer)"));
    // Only the first two bytes count, so "OK\n" passes while a lone "O" does not.
    if (got < 2 || std::memcmp(answer, "OK", 2) != 0)
        return bwc::fail(
            client_error(bwc::strprintf("unexpected response form control socket: '%s'", answer)));
    return {};
}

// Callers hold the command lock. Calling it with no socket open does nothing.
void GpsClient::unix_socket_clear()
{
    if (sock_ < 0) return;
    if (close(sock_) != 0) DEBUG_LOG_ERROR("Unable to close socket: %s", strerror(errno));
    sock_ = -1;
}

Status GpsClient::unix_command(const std::string& path, std::string_view command)
{
    // Held from connect to close, so two commands cannot mix on sock_. mutex_ is not taken, so a
    // slow answer does not hold up the line reader.
    auto lock = command_lock();
    Status s = unix_socket_init(path);
    if (s) s = unix_command_send(command.data(), command.size());
    unix_socket_clear();
    return s;
}

// ---------------------------------------------------------------------------------------------
// Fix signal

Status GpsClient::dbus_signal_subscribe(FixCallback callback)
{
    if (conn_ || dbus_sig_) return bwc::fail(client_error("fix signal already subscribed"));
    auto shared = bwc::dbus::system_bus();
    if (!shared) return bwc::fail(std::move(shared.error()));
    // Both connections are obtained before anything is stored, so a failure here leaves the client
    // unsubscribed and ready for another try.
    auto b = bus::connection();
    if (!b) return bwc::fail(std::move(b.error()));
    // Only these signals are sent to us: the daemon is not woken for anything else.
    if (int r = sd_bus_match_signal(*b, dbus_sig_.out(), nullptr, kGpsdPath, kGpsdInterface,
                                    kGpsdFixMember, &GpsClient::on_signal, this);
        r < 0)
        return bwc::fail(client_error(bwc::strprintf("cannot subscribe the fix signal: %s", strerror(-r))));
    conn_ = std::move(*shared);
    fix_callback_ = std::move(callback);
    return {};
}

void GpsClient::dbus_signal_unsubscribe()
{
    // The match goes first, so no signal can arrive once the connection and the callback are gone.
    dbus_sig_.reset();
    conn_.reset();
    fix_callback_ = nullptr;
    std::lock_guard cmd(command_mutex_);
    unix_socket_clear();
}

// The match names no sender, so each signal is checked here: first against the last accepted name,
// then the remembered verdicts, then by asking the bus for the uid. Remembering works because the
// bus does not reuse a unique name such as ":1.42" while it runs.
bool GpsClient::sender_allowed(const char* sender)
{
    if (!sender) return false;
    if (!last_allowed_.empty() && last_allowed_ == sender) return true;
    auto it = sender_checked_.find(std::string_view(sender));
    if (it != sender_checked_.end()) {
        if (it->second) last_allowed_ = sender;
        return it->second;
    }
    auto uid = bwc::dbus::caller_uid(conn_.get(), sender, 5000);
    if (!uid) {
        // Not remembered: the next signal of this sender asks again.
        g_warning("Ignoring a fix signal of %s: %s", sender, uid.error().message().c_str());
        return false;
    }
    bool ok = allowed_uids_.count(*uid) > 0;
    if (!ok) g_warning("Ignoring fix signals of %s: uid %u is neither root nor gpsd", sender, *uid);
    // Refusals are remembered as well, so a refused sender costs one uid query and one warning.
    sender_checked_.emplace(sender, ok);
    if (ok) last_allowed_ = sender;
    return ok;
}

int GpsClient::on_signal(sd_bus_message* m, void* data, sd_bus_error*)
{
    auto* self = static_cast<GpsClient*>(data);
    // An ignored signal also returns 0, so sd-bus does not take it for a failed handler.
    if (!self->fix_callback_ || !self->sender_allowed(sd_bus_message_get_sender(m))) return 0;
    self->fix_callback_(m);
    return 0;
}

} // namespace tolmund
