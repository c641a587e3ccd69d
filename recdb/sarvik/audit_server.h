// The audit server: polls the audit mailbox every 10 ms, checks each posted entry, stores it as an
// audit row unless the same access was stored less than a minute ago, and answers recorded or
// failed. A watchdog frees the mailbox when a client does not collect its verdict, and a lock left
// taken by a client that died is given back after a bounded time.
#pragma once

#include "recdb/sarvik/audit.h"

#include <sparrin.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace sarvik {

inline constexpr const char* kAuditSegmentPath = "/tmp/sarvik_audit.shmem";
inline constexpr bwc::Millis kAuditPollInterval{10};
inline constexpr bwc::Millis kAuditWatchdog{10'000};
inline constexpr bwc::Millis kAuditDedup{60'000};
// A mailbox lock seen taken at every poll for this long belongs to a client that died with it.
inline constexpr bwc::Millis kAuditStuckLock{2'000};

struct AuditEntry {
    int32_t row_id = -1;
    int type = 0;  // 1 live, 2 recording
    std::string user;
    std::optional<std::string> recording_id;
    int64_t start = -1;      // Unix seconds
    int64_t range_start = -1;
    int64_t range_end = -1;
};

class AuditServer final : public AuditBackend {
public:
    explicit AuditServer(std::string segment_path = kAuditSegmentPath) : path_(std::move(segment_path)) {}
    ~AuditServer() override { stop(); }

    bwc::Status init(const AuditContext& ctx) override;
    void stop() override;

    // One poll of the mailbox and one watchdog run (the timers call these).
    void poll();
    void watchdog();
    // Checks and stores one entry; the error says why it was refused.
    bwc::Status handle_entry(const char* user, const char* resource, uint64_t start);

    sparrin_shmem_ctrl* segment_handle() const { return ctrl_; }
    bool enabled() const { return enabled_; }

private:
    struct UserRecord {
        bwc::MonoTime stored_at{};
        std::optional<AuditEntry> stored;
    };
    bwc::Status prepare_recording_entry(const std::string& query, AuditEntry& entry, bool& scrubber);
    bwc::Status store(AuditEntry& entry);
    void check_stuck_lock();

    std::string path_;
    std::optional<AuditContext> ctx_;
    sparrin_shmem_ctrl* ctrl_ = nullptr;
    sparrin_segment* seg_ = nullptr;
    std::optional<bwc::Timers::Id> poll_timer_;
    std::optional<bwc::Timers::Id> watchdog_timer_;
    std::optional<bwc::MonoTime> lock_taken_since_;
    std::map<std::string, UserRecord> users_;
    bool enabled_ = false;
};

} // namespace sarvik
