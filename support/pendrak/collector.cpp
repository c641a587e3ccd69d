/*
 * Copies log records from a GLib I/O channel into size-limited files and moves those files aside
 * on rotation. The watch calls dispatch, on_input reads one piece at a time, and handle_read
 * advances a small state machine: 0 for a text line, 1 for the 8-byte length of a binary field, 2
 * for its data. A blank line ends the record, and end_record writes it out whole. Parse state
 * lives in members, so a record may be spread over many wake-ups. Errors while reading or writing
 * go through fatal, which asks the owner to quit.
 */
#include "collector.h"

#include "quota_monitor.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace pendrak {
namespace {

// Renames without ever replacing `to`; EEXIST when it is taken.
int rename_no_replace(const std::string& from, const std::string& to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These two errors mean the flag is not supported; any other is a real failure or a taken
    // name.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link fails on a taken name just the same.
    if (link(from.c_str(), to.c_str()) != 0) return errno;
    if (unlink(from.c_str()) != 0) return errno;
    return 0;
}

// Uses lstat, so a symbolic link under a log name does not count and is left where it is.
bool is_regular(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Also true for a dangling symbolic link, since such a name is taken for a rename too.
bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Counter 0 leaves the stem plain; 2 turns "systemlog_20240131_235957" into
// "systemlog_20240131_235957.2".
std::string stem_with_counter(const std::string& stem, unsigned counter)
{
    return counter == 0 ? stem : stem + "." + std::to_string(counter);
}

constexpr unsigned kMaxCounter = 100000;

} // namespace

// Moves the regular files among kLogNames from root into root/sub under a common time stem. The
// target directory must exist, as it is not created here. With no log files present it succeeds
// without doing anything.
bwc::Status rotate_files(const std::string& root, const std::string& sub, time_t now)
{
    struct tm tm;
    if (!localtime_r(&now, &tm)) return bwc::fail("failed to get local time");
    char stem[64];
    if (strftime(stem, sizeof stem, "systemlog_%Y%m%d_%H%M%S", &tm) == 0)
        return bwc::fail("failed to create log filename");

    std::vector<std::string> present;
    for (const char* name : kLogNames)
        if (is_regular(root + "/" + name)) present.push_back(name);
    const std::string dir = root + "/" + sub + "/";
    auto target = [&](unsigned counter, const std::string& name) {
        return dir + stem_with_counter(stem, counter) + "_" + name;
    };
    // The first counter under which every file of this move has a free name.
    unsigned counter = 0;
    // The stem is only exact to the second, so a second rotation within it finds names taken. If
    // one file's name is taken at 0, all of them move on to 1 and the set keeps a common stem.
    for (; counter < kMaxCounter; ++counter) {
        bool free = true;
        for (const auto& name : present) free = free && !exists(target(counter, name));
        if (free) break;
    }
    for (const auto& name : present) {
        std::string from = root + "/" + name;
        // A name may be taken after the check above. The rename then reports EEXIST, and this file
        // alone goes on to the next counter.
        for (unsigned c = counter;; ++c) {
            std::string to = target(c, name);
            // At the limit EEXIST is supplied without a try, which ends the loop with an error.
            int err = c < kMaxCounter ? rename_no_replace(from, to) : EEXIST;
            if (err == 0) break;
            if (err != EEXIST || c >= kMaxCounter)
                return bwc::failf("could not rename '%s' -> '%s': %s", from.c_str(), to.c_str(),
                                  std::strerror(err));
        }
    }
    return {};
}

Collector::Collector(Config config, GIOChannel* channel, QuotaMonitor* quota,
                     std::function<void()> quit)
    : config_(std::move(config)), channel_(channel), quota_(quota), quit_(std::move(quit)),
      line_(g_string_sized_new(256))
{
    // Keeps the channel alive for as long as the collector; the destructor gives the reference
    // back.
    g_io_channel_ref(channel_);
}

Collector::~Collector()
{
    // The watch holds a bare pointer to this object, so it must go before the members do.
    stop_watch();
    close_file();
    g_string_free(line_, TRUE);
    g_io_channel_unref(channel_);
}

bwc::Status Collector::rotate()
{
    // An open descriptor would follow the renamed file. Once it is closed, the next record creates
    // a new file under the old name.
    close_file();
    return rotate_files(config_.root, config_.sub, time(nullptr));
}

void Collector::start_watch()
{
    if (watch_) return;
    watch_ = g_io_add_watch(channel_, GIOCondition(G_IO_IN | G_IO_ERR | G_IO_HUP | G_IO_NVAL),
                            &Collector::dispatch, this);
}

void Collector::stop_watch()
{
    if (watch_) g_source_remove(watch_);
    watch_ = 0;
}

// Acts only on a change: a repeated notice finds the watch already in the wanted state.
void Collector::on_quota(bool exceeded)
{
    if (exceeded && watch_) {
        g_message("Removing I/O channel watch %u due to exceeded quota (cb)", watch_);
        stop_watch();
    } else if (!exceeded && !watch_) {
        start_watch();
        g_message("Re-enabled I/O channel watch with ID %u", watch_);
    }
}

// Does not remove the watch. Callers on the read path return false or G_SOURCE_REMOVE after it.
void Collector::fatal(const std::string& message)
{
    g_critical("%s", message.c_str());
    exit_status_ = 1;
    if (quit_) quit_();
}

void Collector::close_file()
{
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

gboolean Collector::dispatch(GIOChannel*, GIOCondition, gpointer self)
{
    return static_cast<Collector*>(self)->on_input();
}

// Returning G_SOURCE_REMOVE makes GLib destroy the source, so each such path first sets watch_ to
// 0. Otherwise stop_watch would remove an ID that is gone, and start_watch would refuse to add a
// new one.
gboolean Collector::on_input()
{
    // Checked before any read, so pending input stays in the channel until on_quota starts the
    // watch again.
    if (quota_ && quota_->exceeded()) {
        g_message("Removing I/O channel watch %u due to quota being exceeded (read)", watch_);
        watch_ = 0;
        return G_SOURCE_REMOVE;
    }
    // The bound gives other main loop sources a turn under a steady stream of input.
    for (int i = 0; i < kReadsPerWakeup; ++i) {
        GError* raw = nullptr;
        GIOStatus st;
        gsize got = 0;
        switch (state_) {
        case 0:
            // Into one reused buffer: no allocation per line.
            st = g_io_channel_read_line_string(channel_, line_, nullptr, &raw);
            break;
        case 1:
            // After 3 of the 8 bytes, have_ is 3 and missing_ is 5, so the next read continues at
            // the fourth byte.
            st = g_io_channel_read_chars(channel_, reinterpret_cast<gchar*>(len_) + have_, missing_,
                                         &got, &raw);
            break;
        case 2:
            // The place is kept as an offset because growing record_ may move its buffer.
            st = g_io_channel_read_chars(channel_, record_.data() + data_start_ + have_, missing_,
                                         &got, &raw);
            break;
        default:
            fatal("Invalid state when reading from the Syslog API");
            watch_ = 0;
            return G_SOURCE_REMOVE;
        }
        bwc::GErrorPtr error(raw);
        // Part of a line or field: the rest comes with a later wake-up.
        if (st == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
        // End of stream also lands here. It carries no GError, hence the second form of the
        // message.
        if (st != G_IO_STATUS_NORMAL) {
            fatal(error ? bwc::strprintf("Syslog API read error: %s", error->message)
                        : bwc::strprintf("Syslog API unknown read error (%d)", int(st)));
            watch_ = 0;
            return G_SOURCE_REMOVE;
        }
        if (state_ != 0) {
            have_ += got;
            missing_ -= got;
        }
        if (!handle_read()) {
            watch_ = 0;
            return G_SOURCE_REMOVE;
        }
    }
    return G_SOURCE_CONTINUE;
}

bool Collector::handle_read()
{
    // Handled between reads and without touching record_ or state_, so a half-read record is
    // completed and goes to the new file.
    if (rotation_requested_) {
        close_file();
        auto st = rotate_files(config_.root, config_.sub, time(nullptr));
        rotation_requested_ = false;
        index_ = 1;
        if (!st) {
            fatal("Failed to rotate log files, " + st.error().message());
            return false;
        }
    }
    switch (state_) {
    case 0:
        if (line_->len > 1) {
            record_.append(line_->str, line_->len);
            // A line without '=' is the name of a binary field: its length, its data and a newline
            // follow.
            if (!std::memchr(line_->str, '=', line_->len)) {
                state_ = 1;
                have_ = 0;
                missing_ = sizeof len_;
            }
        } else if (line_->len == 1 && line_->str[0] == '\n') {
            record_ += '\n';
            return end_record();
        }
        return true;
    case 1: {
        if (missing_ > 0) return true;
        // The raw length bytes are kept, so the stored record has the same form as the input.
        record_.append(reinterpret_cast<const char*>(len_), sizeof len_);
        uint64_t le;
        std::memcpy(&le, len_, sizeof le);
        uint64_t length = le64toh(le);
        // Compared before the newline's byte is added, so no length wraps past the limit.
        if (length >= kMaxFieldBytes - 1) {
            fatal(bwc::strprintf("Invalid log record: binary field of %" PRIu64 " bytes", length));
            return false;
        }
        state_ = 2;
        have_ = 0;
        // One more for the newline after the data: a length of 5 waits for 6 bytes.
        missing_ = length + 1;
        // Must be taken before the resize, which opens the gap that state 2 reads into.
        data_start_ = record_.size();
        record_.resize(record_.size() + missing_);
        return true;
    }
    case 2:
        if (missing_ == 0) state_ = 0;
        return true;
    }
    return true;
}

bool Collector::end_record()
{
    auto write_failed = [this](const std::string& why) {
        fatal("Failed to write log record: " + why);
        return false;
    };
    size_t n = record_.size();
    // The blank line must follow a finished field. A second blank line in a row leaves just "\n"
    // and is refused.
    if (n < 2 || record_[n - 2] != '\n') {
        fatal("Unexpected end of log record");
        return false;
    }
    const std::string path = config_.root + "/" + kLogNames[index_];
    // Opened on demand: at the first record, after a rotation and after a file has filled up.
    if (fd_ < 0) {
        fd_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (fd_ < 0) return write_failed(bwc::strprintf("open '%s': %s", path.c_str(), std::strerror(errno)));
    }
    // Goes before the blank line so that it belongs to this record: "A=1\n\n" has n = 5, and the
    // insert at 4 falls between the two newlines.
    if (!fw_line_.empty()) record_.insert(n - 1, fw_line_);
    // A write may take only part of the data, so the loop goes on from where it stopped.
    for (size_t off = 0; off < record_.size();) {
        ssize_t w = write(fd_, record_.data() + off, record_.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return write_failed(bwc::strprintf("write '%s': %s", path.c_str(), std::strerror(errno)));
        off += static_cast<size_t>(w);
    }
    record_.clear();
    struct stat st;
    if (fstat(fd_, &st) != 0)
        return write_failed(bwc::strprintf("stat '%s': %s", path.c_str(), std::strerror(errno)));
    // Tested after the write, so a record is not split between files, and a file may pass the
    // limit by its last record.
    if (static_cast<uint64_t>(st.st_size) > config_.max_size) {
        close_file();
        // A full file 1 replaces file 2, and the next record starts a new file 1. A full file
        // under another index stays as it is, and later records go to file 1.
        if (index_ == 1) {
            std::string from = config_.root + "/" + kLogNames[1];
            std::string to = config_.root + "/" + kLogNames[2];
            if (rename(from.c_str(), to.c_str()) != 0)
                return write_failed(bwc::strprintf("could not rename '%s' -> '%s': %s",
                                                   from.c_str(), to.c_str(), std::strerror(errno)));
        } else {
            index_ = 1;
        }
    }
    return true;
}

} // namespace pendrak
