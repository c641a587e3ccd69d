/*
 * Feeds stored assistance data to the receiver through the MGA library and saves the receiver's
 * own database for later uploads. data_upload picks a file and starts a thread that opens a
 * session, sends, waits for busy_ to clear and tidies up in upload_clear. data_download opens a
 * temporary file, waits until the receiver has answered, asks for the database, lets tcp_read
 * append lines for 40 seconds and stores the result in exit_dbd. Library callbacks run under
 * lib_mutex_ and may take mutex_, so lib_mutex_ must not be requested while mutex_ is held.
 */
#include "agps.h"

#include "debug_log.h"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolmund {

using bwc::Error;
using bwc::Status;

namespace {

Error assist_error(std::string message, int code = -1)
{
    return Error(std::move(message), kAssistDomain, code);
}

// Value of one hex digit, so 'b' gives 11. Any other character gives -1, which the caller detects
// by its sign.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// rfind with start position 0 can match only at the beginning, so a long line is not searched
// through.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Loops because write may take only part of the buffer or be interrupted by a signal. On failure
// some of the bytes may already be in the file.
Status write_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return bwc::fail(bwc::errno_error("write", errno));
        p += w;
        n -= size_t(w);
    }
    return {};
}

} // namespace

std::string gps_assist_str2hex(std::string_view hex)
{
    size_t n = std::min(hex.size() / 2, kHexMax);
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
        // "b5" becomes 11 << 4 | 5 = 181. A bad pair still yields a byte, so the bytes after it
        // keep their positions.
        out[i] = (hi < 0 || lo < 0) ? char(0xFF) : char(hi << 4 | lo);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The gpsd client as the port

bwc::Result<GpsClient::Handle> GpsClientPort::subscribe(GpsClient::LineCallback cb)
{
    return client_.tcp_read_subscribe(std::move(cb), kCategoryUbx);
}

void GpsClientPort::unsubscribe(GpsClient::Handle& handle) { client_.tcp_read_unsubscribe(handle); }

// Takes the command lock and keeps it in lock_ until close(), so the exchange spans several calls.
// A failed open releases it again, and callers then return without calling close().
Status GpsClientPort::open()
{
    lock_ = client_.command_lock();
    Status s = client_.unix_socket_init(control_);
    if (!s) close();
    return s;
}

Status GpsClientPort::send(const char* bytes, size_t length) { return client_.unix_command_send(bytes, length); }

void GpsClientPort::close()
{
    client_.unix_socket_clear();
    // The ownership test lets close() run when no lock is held; unlocking an unowned unique_lock
    // would throw.
    if (lock_.owns_lock()) lock_.unlock();
}

// ---------------------------------------------------------------------------------------------
// Files

Status gps_assist_verify_mga_file(const std::string& path, int64_t validity, bwc::WallTime now)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return bwc::fail(assist_error("No usable assistant file"));
        return bwc::fail(assist_error(bwc::strprintf("Failed to get property of the file '%s'", path.c_str())));
    }
    if (!S_ISREG(st.st_mode)) return bwc::fail(assist_error("No usable assistant file"));
    int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    int64_t mtime = int64_t(st.st_mtim.tv_sec);
    // Both limits are inclusive: with a validity of 7200, an age of 0 or 7200 seconds passes,
    // while 7201 or a time one second ahead fails.
    if (mtime > now_s || now_s - mtime > validity)
        return bwc::fail(assist_error(bwc::strprintf("Current assistant file '%s' is outdated", path.c_str())));
    return {};
}

namespace {

// The whole file; 2^31 bytes or more are refused before anything is read.
bwc::Result<std::string> read_assist_file(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bwc::fail(bwc::errno_error("open " + path, errno));
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return bwc::fail(bwc::errno_error("stat " + path, err));
    }
    // The library calls take the length as int32_t, so the largest accepted size is 2^31 - 1.
    if (st.st_size >= (int64_t(1) << 31)) {
        ::close(fd);
        return bwc::fail(assist_error("The length of file content exceeds the maximum allowed length"));
    }
    std::string data(size_t(st.st_size), '\0');
    size_t got = 0;
    while (got < data.size()) {
        ssize_t n = read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return bwc::fail(bwc::errno_error("read " + path, err));
        }
        // End of file before the expected size means the file shrank after fstat; the resize below
        // drops the unread tail.
        if (n == 0) break;
        got += size_t(n);
    }
    ::close(fd);
    data.resize(got);
    if (data.empty()) return bwc::fail(assist_error("Assist file is empty"));
    return data;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Record

Assist::Assist(AssistPort& port, bwc::Clock& clock, bwc::Timers& timers, Options options)
    : port_(port), clock_(clock), timers_(timers), options_(std::move(options))
{
}

bwc::Result<std::unique_ptr<Assist>> Assist::init(AssistPort& port, bwc::Clock& clock,
                                                  bwc::Timers& timers, Options options)
{
    std::unique_ptr<Assist> a(new Assist(port, clock, timers, std::move(options)));
    // Declared after the object, so this lock is released first on an early return. The destructor
    // locks the same mutex and would otherwise block on it.
    std::lock_guard<std::mutex> lib(a->lib_mutex_);
    if (int r = mgaInit(); r != 0) return bwc::fail(assist_error("initialize libMGA failed", r));
    if (int r = mgaConfigure(&a->flow_, &a->handlers_, a.get()); r != 0) {
        mgaDeinit();
        return bwc::fail(assist_error("initialize AGPS failure", r));
    }
    return a;
}

// The order matters. The dump is ended first, then the upload thread is woken and joined, since
// its upload_clear still calls the library. The time-out timer goes next, because its callback
// uses the library too, and only then is the library shut down.
Assist::~Assist()
{
    dbd_clear();
    {
        std::lock_guard<std::mutex> l(mutex_);
        // Satisfies the predicate in upload_thread, so the join does not have to sit out the full
        // upload_wait.
        busy_ = false;
        cond_.notify_all();
    }
    join_upload();
    if (timeout_timer_) timers_.cancel(timeout_timer_);
    std::lock_guard<std::mutex> lib(lib_mutex_);
    mgaDeinit();
}

bool Assist::upload_busy() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return busy_;
}

// Returns false if busy_ is still set when the limit passes. The completion callback can clear
// busy_ while the thread still has its cleanup to do, so joining remains a separate step.
bool Assist::wait_upload_idle(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> l(mutex_);
    return cond_.wait_for(l, limit, [this] { return !busy_; });
}

// ---------------------------------------------------------------------------------------------
// The one route

Status Assist::route_acquire(bool& held)
{
    std::lock_guard<std::mutex> l(route_mutex_);
    // The flag belongs to the caller, upload or dump, and makes a repeated acquire harmless: each
    // counts once at most in route_users_.
    if (held) return {};
    if (route_users_ == 0) {
        auto h = port_.subscribe([this](const std::string& line, uint32_t category) { tcp_read(line, category); });
        // A failed subscription leaves the count and the flag untouched, so a later attempt starts
        // afresh.
        if (!h) return bwc::fail(std::move(h.error()));
        route_ = *h;
    }
    ++route_users_;
    held = true;
    return {};
}

void Assist::route_release(bool& held)
{
    std::lock_guard<std::mutex> l(route_mutex_);
    if (!held) return;
    held = false;
    // With upload and dump both holding the route the count is 2; the first release leaves 1 and
    // the subscription stays for the other.
    if (--route_users_ == 0) port_.unsubscribe(route_);
}

// Sorts lines by their leading hex text: database messages go to the dump file, acknowledgements
// of an upload to the library, and a version reply marks the receiver as ready. The prefixes are
// lowercase and compared as plain text.
void Assist::tcp_read(const std::string& line, uint32_t category)
{
    if (category != kCategoryUbx) return;
    if (starts_with(line, "b5621380")) {
        std::string bytes = gps_assist_str2hex(line);
        std::lock_guard<std::mutex> l(dump_mutex_);
        // Checked under dump_mutex_, since exit_dbd or dbd_clear may close the file from another
        // thread while a line is arriving.
        if (dump_fd_ < 0) return;
        if (auto s = write_all(dump_fd_, bytes.data(), bytes.size()); !s)
            DEBUG_LOG_ERROR("Write database failure: %s", s.error().message().c_str());
        else
            dump_bytes_ += bytes.size();
    } else if (starts_with(line, "b5621360")) {
        std::string bytes = gps_assist_str2hex(line);
        std::lock_guard<std::mutex> lib(lib_mutex_);
        mgaProcessReceiverMessage(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()));
    } else if (starts_with(line, "b5620a04")) {
        // Stays set for the life of the object, so later dumps pass the readiness check at its
        // first tick.
        ready_ = true;
    }
}

// ---------------------------------------------------------------------------------------------
// Library callbacks (called inside a library call, with the library lock held)

void Assist::on_progress(int type, void* context, const MgaEventInfo* info)
{
    auto* self = static_cast<Assist*>(context);
    switch (type) {
    case MGA_PROGRESS_DONE: {
        // Clearing busy_ ends the wait in upload_thread, which then cleans up. This callback
        // cannot call upload_clear itself, because that takes lib_mutex_, which is already held
        // here.
        std::lock_guard<std::mutex> l(self->mutex_);
        self->busy_ = false;
        self->cond_.notify_all();
        break;
    }
    case MGA_PROGRESS_MSG_FAILED:
        DEBUG_LOG_WARNING("MGA data transfer failed - Message [%i]  Reason [%i]", info->sequence + 1, info->reason);
        break;
    // Only logged: busy_ stays set, so the upload thread keeps waiting for completion or its
    // deadline.
    case MGA_PROGRESS_TERMINATED:
        DEBUG_LOG_WARNING("MGA progress terminated, reason: 0x%02x", unsigned(info->reason));
        break;
    case MGA_PROGRESS_MSG_SENT:
    case MGA_PROGRESS_MSG_ACKED:
    case MGA_PROGRESS_SESSION_START:
        break;
    default:
        DEBUG_LOG_WARNING("Unhandled MGAlib message: %d", type);
    }
}

// Sends the library's bytes to the receiver as one gpsd command, the device prefix followed by two
// hex digits per byte. There is no return value, so failures are logged and the library learns
// nothing of them from here.
void Assist::on_write(void* context, const uint8_t* bytes, int count)
{
    auto* self = static_cast<Assist*>(context);
    if (auto s = self->port_.open(); !s) {
        DEBUG_LOG_WARNING("Create UNIX socket error: %s", s.error().message().c_str());
        return;
    }
    size_t n = count > 0 ? size_t(count) : 0;
    // At the limit the command is 12 prefix characters + 2 * 1017 digits + 1 terminator = 2047
    // bytes.
    if (n > kWriteMax) {
        DEBUG_LOG_WARNING("The data to be sent to GPS is too long, truncating it");
        n = kWriteMax;
    }
    static const char digits[] = "0123456789abcdef";
    std::string cmd = kDevicePrefix;
    cmd.reserve(cmd.size() + 2 * n + 1);
    for (size_t i = 0; i < n; ++i) {
        cmd.push_back(digits[bytes[i] >> 4]);
        cmd.push_back(digits[bytes[i] & 0xF]);
    }
    cmd.push_back('\0');
    if (auto s = self->port_.send(cmd.data(), cmd.size()); !s)
        DEBUG_LOG_WARNING("Send MGA data error: %s", s.error().message().c_str());
    self->port_.close();
}

// ---------------------------------------------------------------------------------------------
// Upload

void Assist::join_upload()
{
    if (thread_.joinable()) thread_.join();
}

// Tries the saved database first, then the offline file. A database that is missing, outdated or
// empty leads to the fallback, but any other read error ends the search.
bwc::Result<std::string> Assist::get_mga_data()
{
    const AssistPaths& p = options_.paths;
    bwc::WallTime now = clock_.wall();
    std::string path = p.database_file();
    bwc::Result<std::string> data = bwc::fail(assist_error("No usable assistant file"));
    // Captures path by reference, so the same lambda reads whichever file path names at the time
    // of the call.
    auto found = [&] {
        DEBUG_LOG_INFO("Found useful MGA file '%s', attempting to upload to receiver.", path.c_str());
        data = read_assist_file(path);
    };
    if (auto s = gps_assist_verify_mga_file(path, kDatabaseValidity, now); !s) {
        DEBUG_LOG_INFO("No usable DBD file is found: %s", s.error().message().c_str());
    } else {
        found();
        // An empty database (a dump that brought nothing) is no assistance: the offline file is
        // tried as for a missing one.
        if (data || data.error().message() != "Assist file is empty")
            return bwc::wrap(std::move(data), "Could not get assist file contents, %w");
        DEBUG_LOG_INFO("No usable DBD file is found: %s", data.error().message().c_str());
    }
    path = p.offline_file;
    if (auto o = gps_assist_verify_mga_file(path, kOfflineValidity, now); !o) {
        DEBUG_LOG_INFO("No usable offline assistant file: %s", o.error().message().c_str());
        return bwc::fail(assist_error("No usable assistant file"));
    }
    found();
    if (!data) return bwc::wrap(std::move(data), "Could not get assist file contents, %w");
    // From the offline file only today's (UTC) part goes to the receiver.
    time_t t = std::chrono::system_clock::to_time_t(now);
    tm utc{};
    gmtime_r(&t, &utc);
    // tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 0 become 2024 and 1.
    MgaDate date{uint16_t(utc.tm_year + 1900), uint8_t(utc.tm_mon + 1), uint8_t(utc.tm_mday)};
    uint8_t* today = nullptr;
    int32_t today_length = 0;
    int r = mgaGetTodaysOfflineData(&date, reinterpret_cast<const uint8_t*>(data->data()),
                                    int32_t(data->size()), &today, &today_length);
    if (r != 0) return bwc::fail(assist_error("Cannot find today's MGA offline assistant data", r));
    // The library hands over a malloc'd buffer; it is copied into the string and then freed here.
    std::string out(reinterpret_cast<char*>(today), size_t(today_length));
    free(today);
    return out;
}

// Success means only that the thread was started; the result of the transfer shows up in the log.
// Every failure after busy_ is set goes through failed(), which clears it again, or later uploads
// would be refused.
Status Assist::data_upload()
{
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (busy_) return bwc::fail(assist_error("previous MGA uploading is going on"));
    }
    // busy_ can be false while the previous thread is still in upload_clear. Joining keeps that
    // cleanup from wiping the new upload's state, and assigning to a joinable std::thread would
    // terminate the process.
    join_upload();
    {
        std::lock_guard<std::mutex> l(mutex_);
        busy_ = true;
    }
    auto failed = [this](Error e) -> Status {
        // Set before upload_clear, which keeps a negative length as the mark of a failed start.
        length_ = -1;
        upload_clear();
        return bwc::fail(std::move(e));
    };
    auto data = get_mga_data();
    if (!data) return failed(std::move(data.error()));
    data_ = std::move(*data);
    length_ = int32_t(data_.size());
    if (auto s = route_acquire(upload_route_); !s)
        return failed(Error::wrap(std::move(s.error()), "try to subscribe GPSD TCP data failure: %w"));
    uploading_ = true;
    if (timeout_timer_) timers_.cancel(timeout_timer_);
    // Gives the library a regular chance to notice missing acknowledgements. The upload thread
    // does not touch the timer; it clears uploading_, and the next tick forgets the id and ends
    // the timer.
    timeout_timer_ = timers_.start(std::chrono::seconds(1), [this] {
        if (!uploading_) {
            timeout_timer_ = 0;
            return false;
        }
        std::lock_guard<std::mutex> lib(lib_mutex_);
        if (mgaCheckForTimeOuts() != 0) DEBUG_LOG_WARNING("Failed to check the assistant data uploading result");
        return true;
    });
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "MGA upload thre"); // 15 characters at most
        upload_thread();
    });
    return {};
}

void Assist::upload_thread()
{
    int r;
    {
        std::lock_guard<std::mutex> lib(lib_mutex_);
        r = mgaSessionStart();
    }
    if (r != 0) {
        DEBUG_LOG_ERROR("Failed to start MGA session before upload assist data");
        upload_clear();
        return;
    }
    // The current UTC time goes along with the data as an absolute time adjustment.
    time_t t = std::chrono::system_clock::to_time_t(clock_.wall());
    tm utc{};
    gmtime_r(&t, &utc);
    MgaTimeAdjust adjust{MGA_TIME_ABSOLUTE, uint16_t(utc.tm_year + 1900), uint8_t(utc.tm_mon + 1),
                         uint8_t(utc.tm_mday), uint8_t(utc.tm_hour), uint8_t(utc.tm_min),
                         uint8_t(utc.tm_sec), 0, 0};
    // Sleeps without lib_mutex_, so the reader thread and the time-out timer can use the library
    // meanwhile.
    std::this_thread::sleep_for(options_.upload_pause);
    {
        std::lock_guard<std::mutex> lib(lib_mutex_);
        r = mgaSessionSendDatabaseData(reinterpret_cast<const uint8_t*>(data_.data()), length_, &adjust, nullptr);
    }
    if (r != 0) {
        DEBUG_LOG_ERROR("Upload MGA data failure (reason: %d)", r);
        upload_clear();
        return;
    }
    // The wait begins after the data is handed over, and the steady clock keeps it unaffected by
    // changes to the wall time.
    auto deadline = std::chrono::steady_clock::now() + options_.upload_wait;
    bool woken;
    {
        std::unique_lock<std::mutex> l(mutex_);
        woken = cond_.wait_until(l, deadline, [this] { return !busy_; });
    }
    if (woken)
        DEBUG_LOG_INFO("Uploading assist data to GSP receiver has terminated");
    else
        DEBUG_LOG_WARNING("Uploading assist data to GSP receiver has timed out");
    upload_clear();
}

// Shared end of every upload, reached from data_upload on a failed start and otherwise from the
// upload thread. busy_ is cleared last, so a new upload is not admitted by this step before the
// session has stopped.
void Assist::upload_clear()
{
    uploading_ = false; // the time-out check stops at its next turn
    data_.clear();
    // A negative length survives as -1, all others return to 0.
    length_ = length_ < 0 ? -1 : 0;
    route_release(upload_route_);
    {
        std::lock_guard<std::mutex> lib(lib_mutex_);
        mgaSessionStop();
    }
    std::lock_guard<std::mutex> l(mutex_);
    busy_ = false;
    cond_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Database dump

Status Assist::data_download(Completion done)
{
    if (dump_fd_ >= 0) return bwc::fail(assist_error("previous database dump is ongoing"));
    // Runs before the new completion is stored, because clearing a pending save calls exit_dbd,
    // which would otherwise consume it.
    dbd_clear();
    completion_ = std::move(done);
    std::string path = options_.paths.temp_dir + "/" + kDatabaseName;
    // A fixed name in a shared directory: never follow or reuse what is planted there.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        Error e = bwc::errno_error("remove " + path, errno);
        // Dropped before the cleanup so that done is not called when the start fails; the caller
        // gets the returned error instead.
        completion_ = nullptr;
        dbd_clear();
        return bwc::fail(Error::wrap(std::move(e), "create DBD write stream failure: %w"));
    }
    // Opened for reading too, because exit_dbd reads the dump back through this same descriptor.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        Error e = bwc::errno_error("create " + path, errno);
        completion_ = nullptr;
        dbd_clear();
        return bwc::fail(Error::wrap(std::move(e), "create DBD write stream failure: %w"));
    }
    temp_path_ = path;
    {
        std::lock_guard<std::mutex> l(dump_mutex_);
        dump_fd_ = fd;
        dump_bytes_ = 0;
    }
    // Subscribed before the version poll is sent, so that the reply can reach tcp_read.
    if (auto s = route_acquire(dump_route_); !s) {
        completion_ = nullptr;
        dbd_clear();
        return bwc::fail(Error::wrap(std::move(s.error()), "subscribe GPSD TCP data failure: %w"));
    }
    poll_timer_ = timers_.start(std::chrono::milliseconds(100), [this] {
        poll_timer_ = 0;
        poll_hardware_version();
        return false;
    });
    readiness_count_ = 0;
    readiness_timer_ = timers_.start(std::chrono::seconds(1), [this] { return verify_gps(); });
    return {};
}

// Best effort: if the poll cannot be sent, ready_ stays unset and verify_gps gives up after its
// last check.
void Assist::poll_hardware_version()
{
    if (!port_.open()) return;
    (void)port_.send(kVersionPoll, std::strlen(kVersionPoll));
    port_.close();
}

// Runs once a second; returning true keeps the timer. Once the receiver has answered, it requests
// the database and starts the 40 second collection.
bool Assist::verify_gps()
{
    if (!ready_) {
        // With kReadinessChecks at 3, counts 1 and 2 keep waiting and the third tick gives up,
        // about three seconds after the start.
        if (++readiness_count_ <= kReadinessChecks - 1) return true;
        DEBUG_LOG_ERROR("GPS is not ready more than %d seconds, abandoning uploading data", kReadinessChecks);
        readiness_count_ = 0;
        readiness_timer_ = 0;
        dump_failed();
        return false;
    }
    readiness_count_ = 0;
    // Zeroed before any cleanup, so that dbd_clear does not cancel the timer whose callback is
    // running; returning false ends it.
    readiness_timer_ = 0;
    if (auto s = port_.open(); !s) {
        DEBUG_LOG_ERROR("Connect to GPSD UNIX sock failure: %s", s.error().message().c_str());
        dump_failed();
        return false;
    }
    auto sent = port_.send(kDatabasePoll, std::strlen(kDatabasePoll));
    port_.close();
    if (!sent) {
        DEBUG_LOG_ERROR("Send database dump command failure: %s", sent.error().message().c_str());
        dump_failed();
        return false;
    }
    // The dump is closed by time alone: whatever arrived within 40 seconds is what gets saved.
    save_timer_ = timers_.start(std::chrono::seconds(40), [this] {
        save_timer_ = 0;
        exit_dbd();
        return false;
    });
    return false;
}

// The completion is moved out first and called last, when the file is closed and the timers are
// gone, so it may start another dump.
void Assist::dump_failed()
{
    Completion done = std::move(completion_);
    completion_ = nullptr;
    dbd_clear();
    if (done) done();
}

// Ends the collection and saves it, then reports through the completion whatever the outcome. The
// old database file is replaced only when bytes arrived and were read back in full.
void Assist::exit_dbd()
{
    route_release(dump_route_);
    Status result;
    const std::string dir = options_.paths.database_dir;
    struct stat st;
    if (temp_path_.empty()) {
        result = bwc::fail(assist_error("The DBD filename is not initialized"));
    } else if (stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        result = bwc::fail(assist_error(bwc::strprintf("path '%s' exists but is not a directory", dir.c_str())));
    } else if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) {
        result = bwc::fail(assist_error(bwc::strprintf("create subdir failed: %s", strerror(errno))));
    } else {
        std::lock_guard<std::mutex> l(dump_mutex_);
        if (dump_bytes_ == 0) {
            // Nothing came: an empty file would block assistance for two hours.
            DEBUG_LOG_WARNING("No database messages were received, the old DBD file is kept");
        } else {
            // Read back through the open stream, then a temporary beside the target, flushed and
            // renamed over it: the target is always a whole dump.
            std::string bytes(dump_bytes_, '\0');
            // The file offset stands at the end after the appends; pread reads from offset 0
            // without moving it.
            ssize_t got = pread(dump_fd_, bytes.data(), bytes.size(), 0);
            GError* err = nullptr;
            std::string target = options_.paths.database_file();
            if (got != ssize_t(bytes.size())) {
                result = bwc::fail(assist_error(bwc::strprintf("read '%s': %s", temp_path_.c_str(),
                                                               got < 0 ? strerror(errno) : "short read")));
            } else if (!g_file_set_contents_full(target.c_str(), bytes.data(), gssize(bytes.size()),
                                                 G_FILE_SET_CONTENTS_CONSISTENT, 0600, &err)) {
                result = bwc::fail(Error::from_gerror(err));
                g_error_free(err);
            } else {
                DEBUG_LOG_INFO("New DBD file has been created");
            }
        }
        if (dump_fd_ >= 0) ::close(dump_fd_);
        dump_fd_ = -1;
        unlink(temp_path_.c_str());
    }
    if (!result) DEBUG_LOG_ERROR("Failed to save DBD file: %s", result.error().message().c_str());
    temp_path_.clear();
    {
        std::lock_guard<std::mutex> l(dump_mutex_);
        // Covers the branches above that fail before reaching the dump file; after the normal path
        // the descriptor is already -1.
        if (dump_fd_ >= 0) ::close(dump_fd_);
        dump_fd_ = -1;
    }
    if (save_timer_) timers_.cancel(save_timer_);
    save_timer_ = 0;
    Completion done = std::move(completion_);
    completion_ = nullptr;
    if (done) done();
}

// Brings the dump back to idle from any stage and can be called when nothing is running. A dump
// already in its collection phase is saved with what it has so far, and its completion runs.
void Assist::dbd_clear()
{
    route_release(dump_route_);
    if (save_timer_) {
        timers_.cancel(save_timer_);
        // Cleared before the call so that exit_dbd does not cancel the same timer a second time.
        save_timer_ = 0;
        exit_dbd();
    }
    if (readiness_timer_) timers_.cancel(readiness_timer_);
    readiness_timer_ = 0;
    readiness_count_ = 0;
    if (poll_timer_) timers_.cancel(poll_timer_);
    poll_timer_ = 0;
    {
        std::lock_guard<std::mutex> l(dump_mutex_);
        if (dump_fd_ >= 0) ::close(dump_fd_);
        dump_fd_ = -1;
    }
    temp_path_.clear();
}

} // namespace tolmund
