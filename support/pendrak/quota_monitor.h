// The log collector's disk-quota monitor: the block quota of one user on the log volume, re-read
// at most every 10 s when asked, and the kernel's quota warnings (forwarded on the system bus by
// the quota warning daemon) that pause and resume the collector.
#pragma once

#include "base/clock.h"
#include "base/error.h"
#include "base/glib.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pendrak {

inline constexpr const char* kQuotaErrorDomain = "pendrak_quota";
inline constexpr const char* kWarningInterface = "com.system.quota.warning";
inline constexpr const char* kWarningSignal = "warning";
// Warning types of the kernel's quota netlink messages that the monitor acts on.
inline constexpr uint32_t kWarningSoftReached = 6;
inline constexpr uint32_t kWarningBelowSoft = 10;
// A query re-reads the quota once this much time has passed since the last read.
inline constexpr std::chrono::microseconds kRereadAfter{9999999};

class QuotaMonitor {
public:
    // (exceeded, soft limit, hard limit, current usage), all in bytes.
    using Callback = std::function<void(bool, uint64_t, uint64_t, uint64_t)>;

    // Reads the quota of `uid` on the file system mounted at `mount_path`. No quota on that file
    // system (ESRCH) or a soft limit of 0 gives a disabled monitor; otherwise it subscribes to
    // the warning signal on `bus` (the system bus when null).
    static bwc::Result<std::unique_ptr<QuotaMonitor>> create(const std::string& mount_path,
                                                             uid_t uid, Callback cb,
                                                             GDBusConnection* bus = nullptr,
                                                             const bwc::Clock& clock =
                                                                 bwc::SystemClock::instance());
    ~QuotaMonitor();
    QuotaMonitor(const QuotaMonitor&) = delete;
    QuotaMonitor& operator=(const QuotaMonitor&) = delete;

    // The exceeded flag, re-read from the kernel first when the last read is older than 10 s.
    bool exceeded();
    // Reads the quota now (when enabled) and gives the exceeded flag.
    bwc::Result<bool> check();

    bool enabled() const { return enabled_; }
    uint64_t soft_limit() const { return soft_; }
    uint64_t hard_limit() const { return hard_; }
    uint64_t usage() const { return usage_; }

private:
    QuotaMonitor(const bwc::Clock& clock) : clock_(clock) {}
    bwc::Status read();
    void print_usage() const;
    void on_warning(GVariant* params);
    static void dispatch(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* params, gpointer self);

    const bwc::Clock& clock_;
    std::string mount_path_, device_, user_;
    uid_t uid_ = 0;
    bool enabled_ = false;
    bool exceeded_ = false;
    int reported_ = -1; // the flag last given to the callback; -1: never
    uint64_t soft_ = 0, hard_ = 0, usage_ = 0;
    std::optional<bwc::MonoTime> last_read_;    // last successful read
    std::optional<bwc::MonoTime> last_attempt_; // last read a query started
    bwc::GObjectPtr<GDBusConnection> bus_;
    guint subscription_ = 0;
    Callback cb_;
};

} // namespace pendrak
