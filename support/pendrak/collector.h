// The log collector's stream reader and file writer: records of the journal export format read
// from the system-log stream, appended with the firmware line to boot.log, log1.log, log2.log,
// and moved aside into the sub-directory on request.
#pragma once

#include "base/error.h"
#include "base/glib.h"

#include <ctime>
#include <functional>
#include <string>

namespace pendrak {

class QuotaMonitor;

inline constexpr const char* kLogNames[] = {"boot.log", "log1.log", "log2.log"};
// A binary field's length plus its newline must stay below this many bytes.
inline constexpr uint64_t kMaxFieldBytes = 13631488;
// Whole reads handled per wake-up of the stream watch before the main loop runs again.
inline constexpr int kReadsPerWakeup = 256;

// Moves every regular file of kLogNames in `root` to `root`/`sub`/"systemlog_%Y%m%d_%H%M%S_<name>"
// with the local time `now`. A name that is taken gets a counter after the time stamp
// ("systemlog_20240131_235959.1_boot.log"): nothing is ever replaced, and one move shares one stem.
bwc::Status rotate_files(const std::string& root, const std::string& sub, time_t now);

class Collector {
public:
    struct Config {
        std::string root, sub;
        uint64_t max_size = 0;
    };
    // `channel` is the stream (non-blocking, binary); `quota` may be null (no quota). `quit` ends
    // the main loop.
    Collector(Config config, GIOChannel* channel, QuotaMonitor* quota, std::function<void()> quit);
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // "FW=<version>" becomes each record's last field.
    void set_firmware(const std::string& version) { fw_line_ = "FW=" + version + "\n"; }
    // Moves the log files aside now (at start-up).
    bwc::Status rotate();
    // Asks for a move at the next data that arrives (bus method and SIGHUP).
    void request_rotation() { rotation_requested_ = true; }

    void start_watch();
    void stop_watch();
    guint watch_id() const { return watch_; }
    // The quota monitor's callback: pauses or resumes reading.
    void on_quota(bool exceeded);

    int exit_status() const { return exit_status_; }
    void set_exit_status(int s) { exit_status_ = s; }

private:
    static gboolean dispatch(GIOChannel*, GIOCondition, gpointer self);
    gboolean on_input();
    // One successful read's worth of work; false after a fatal error.
    bool handle_read();
    bool end_record();
    void fatal(const std::string& message);
    void close_file();

    Config config_;
    GIOChannel* channel_;
    QuotaMonitor* quota_;
    std::function<void()> quit_;
    std::string fw_line_;
    bool rotation_requested_ = false;
    int exit_status_ = 1;
    guint watch_ = 0;
    int index_ = 0;
    int fd_ = -1;

    int state_ = 0;
    GString* line_;         // the line read in state 0
    unsigned char len_[8];  // the length of a binary field (state 1)
    size_t have_ = 0;       // bytes of the field part read so far (states 1 and 2)
    size_t missing_ = 0;    // bytes still missing (states 1 and 2)
    size_t data_start_ = 0; // where the field's data begins in the record (state 2)
    std::string record_;
};

} // namespace pendrak
