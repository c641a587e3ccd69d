// The live database at "/tmp/bwc.db" and its card copy in the open recording folder: the copy at
// start, the counted write path, the backup decision and the backup itself, and the final backup
// at shutdown.
#pragma once

#include "base/clock.h"
#include "base/error.h"
#include "recdb/schema/recdb_schema.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

namespace sarvik {

struct DbPaths {
    std::string live = "/tmp/bwc.db";
    std::string card = "/var/spool/storage/SD_DISK/current/bwc_db/bwc.db";
};

inline constexpr bwc::Millis kWriteGrace{10'000};        // quiet time after a group write
inline constexpr bwc::Millis kBackupCheckInterval{60'000};
inline constexpr int kBackupFrequencySecs = 120;          // small changes at most this often
inline constexpr uint32_t kBurstWrites = 10;              // this many writes back up at once

class Database {
public:
    Database(DbPaths paths, bwc::Clock& clock, bwc::Timers& timers);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Tells whether a main recording runs; no backup is made while one does (except at close).
    void set_main_recording_probe(std::function<bool()> probe) { main_recording_ = std::move(probe); }

    // Copies the card copy to the live copy (unless a live copy of an earlier run in this boot is
    // there), opens and prepares it, and starts the timed backup check.
    bwc::Status open();
    // The live file must be exactly at the current schema version.
    bwc::Status check_version();
    // Stops the timers, makes the final backup when anything is new, and closes.
    bwc::Status close();

    bool is_open() const { return db_ != nullptr; }
    sqlite3* handle() const { return db_.get(); }
    const DbPaths& paths() const { return paths_; }

    // The counted write path of recording-group writes: a statement that changes no row fails;
    // success counts one write and (re)starts the write-grace timer.
    bwc::Status update_sql(std::string_view sql, const std::vector<recdb::SqlValue>& values,
                           std::source_location where = std::source_location::current());
    // Bookmark and audit writes: counted, without touching the write-grace timer.
    void count_write() { ++writes_; }

    bool should_backup();
    bwc::Status perform_backup();

    uint32_t write_count() const { return writes_; }
    bool grace_pending() const { return grace_.has_value(); }

private:
    bwc::Status copy_card_to_live();
    void on_grace();
    void on_timed_check();
    void stop_timers();

    DbPaths paths_;
    bwc::Clock& clock_;
    bwc::Timers& timers_;
    std::function<bool()> main_recording_;
    recdb::DbPtr db_;
    uint32_t writes_ = 0;
    std::optional<bwc::MonoTime> last_backup_;
    std::optional<bwc::Timers::Id> grace_;
    std::optional<bwc::Timers::Id> timed_;
};

// Refuses a path that is a symbolic link, not a regular file, or owned by another user; a missing
// path is fine. Used for every file at a fixed name.
bwc::Status check_own_file(const std::string& path);

// "%d hr%s, %02d min%s and %02d sec%s ago", "Never" or "<invalid>".
std::string describe_interval(std::optional<int64_t> seconds);

} // namespace sarvik
