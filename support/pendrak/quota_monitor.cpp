/*
 * Tracks whether one user's disk usage has reached the soft limit on one mount. create() finds the
 * user and device, reads the quota and, if there is a limit to watch, subscribes to warnings on
 * the bus. The exceeded flag is then refreshed in two ways: by queries, which read the quota again
 * after an interval, and by warnings, which also run the callback. Both share the flag and figures
 * without a lock, so queries and warning delivery belong on the same thread.
 */
#include "quota_monitor.h"

#include "base/dbus.h"
#include "options.h"
#include "quota.h"

#include <mntent.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pendrak {
namespace {

// `code` carries the errno value where there is one; create() relies on it to tell ESRCH from real
// failures.
bwc::Error quota_error(std::string message, int code = 0)
{
    return bwc::Error(std::move(message), kQuotaErrorDomain, code);
}

// The device of the last mount on exactly `mount_path` (later mounts hide earlier ones).
std::optional<std::string> mount_device(const std::string& mount_path)
{
    char resolved[PATH_MAX];
    // The mount table lists resolved paths, so a symbolic link or trailing slash in `mount_path`
    // would never match. If it can't be resolved, the text is compared as given.
    std::string want = realpath(mount_path.c_str(), resolved) ? resolved : mount_path;
    FILE* f = setmntent("/proc/self/mounts", "re");
    if (!f) return std::nullopt;
    std::optional<std::string> device;
    struct mntent entry;
    char buf[4096];
    while (getmntent_r(f, &entry, buf, sizeof buf))
        if (want == entry.mnt_dir) device = entry.mnt_fsname;
    endmntent(f);
    return device;
}

} // namespace

bwc::Result<std::unique_ptr<QuotaMonitor>> QuotaMonitor::create(const std::string& mount_path,
                                                                 uid_t uid, Callback cb,
                                                                 GDBusConnection* bus,
                                                                 const bwc::Clock& clock)
{
    std::unique_ptr<QuotaMonitor> q(new QuotaMonitor(clock));
    q->mount_path_ = mount_path;
    q->uid_ = uid;
    q->cb_ = std::move(cb);

    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may give -1 for "no fixed limit"; the buffer then starts at 16384 bytes and doubles
    // for as long as the lookup answers ERANGE.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    int r;
    while ((r = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE)
        buf.resize(buf.size() * 2);
    // A user that does not exist is no error to getpwuid_r: it returns 0 and leaves `found` null,
    // so the pointer is tested and not `r`.
    if (!found)
        return bwc::fail(quota_error(bwc::strprintf("Could not retrieve user for '%u': %s", uid,
                                                    r ? std::strerror(r) : "no such user")));
    // The entry's strings point into `buf`, so the name is copied while the buffer lives.
    q->user_ = found->pw_name;

    auto device = mount_device(mount_path);
    if (!device)
        return bwc::fail(quota_error(
            bwc::strprintf("Could not get mount point info for '%s'", mount_path.c_str())));
    q->device_ = *device;

    if (auto st = q->read(); !st) {
        if (st.error().code() != ESRCH) return bwc::fail(st.error());
        g_message("Running without using disk quota on '%s'", mount_path.c_str());
        q->exceeded_ = false;
        return q;
    }
    // With a limit of 0, read() has just set the flag to true, since any usage is >= 0; it has to
    // be cleared here.
    if (q->soft_ == 0) {
        q->exceeded_ = false; // a disabled monitor never pauses the collector
        g_message("Zero byte softlimit for on '%s', disabling quota", mount_path.c_str());
        return q;
    }

    if (bus) {
        q->bus_ = bwc::ref_object(bus);
    } else {
        auto sys = bwc::dbus::system_bus();
        if (!sys)
            return bwc::fail(bwc::Error::wrap(sys.error(), "subscribe to DBus signal 'warn' failed: %w"));
        q->bus_ = std::move(*sys);
    }
    // Any sender: a warning only makes the monitor read the kernel's quota again, which decides.
    q->subscription_ = g_dbus_connection_signal_subscribe(
        q->bus_.get(), nullptr, kWarningInterface, kWarningSignal, nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &QuotaMonitor::dispatch, q.get(), nullptr);
    // The returns above leave this false, and then neither exceeded() nor check() reads the quota
    // again.
    q->enabled_ = true;
    g_message("Quota is enabled for user '%s' (UID=%u) on '%s'", q->user_.c_str(), uid,
              mount_path.c_str());
    q->print_usage();
    return q;
}

QuotaMonitor::~QuotaMonitor()
{
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
}

// On failure the time, figures and flag keep their former values, so callers go on with the last
// known state.
bwc::Status QuotaMonitor::read()
{
    auto q = bwc::quota::get_user_quota(device_.c_str(), uid_);
    if (!q)
        return bwc::fail(quota_error(bwc::strprintf("Could not get quota on '%s' for UID %u: %s",
                                                    mount_path_.c_str(), uid_,
                                                    std::strerror(q.error())),
                                     q.error()));
    last_read_ = clock_.monotonic();
    soft_ = q->soft_limit;
    hard_ = q->hard_limit;
    usage_ = q->usage;
    // Reaching the limit counts as exceeding it: with a soft limit of 1000, a usage of 1000 gives
    // true and 999 gives false.
    exceeded_ = usage_ >= soft_;
    return {};
}

bool QuotaMonitor::exceeded()
{
    // A failed read is tried again after the same interval, not at every query: the collector
    // asks on every wake-up of its stream.
    bwc::MonoTime now = clock_.monotonic();
    // After a good read at 0 s, a query at 5 s uses the stored flag and one at 10 s reads again.
    // If that read fails, `last_read_` stays at 0 s, and the attempt time holds off the next try
    // until 20 s.
    bool due = !last_read_ || now - *last_read_ > kRereadAfter;
    bool retry_due = !last_attempt_ || now - *last_attempt_ > kRereadAfter;
    if (enabled_ && due && retry_due) {
        last_attempt_ = now;
        if (auto st = read(); !st) g_warning("Unable to fetch quota: %s", st.error().message().c_str());
    }
    return exceeded_;
}

// Unlike exceeded(), it ignores the interval and hands a failed read to the caller instead of the
// old flag.
bwc::Result<bool> QuotaMonitor::check()
{
    if (enabled_) {
        if (auto st = read(); !st) return bwc::fail(st.error());
    }
    return exceeded_;
}

void QuotaMonitor::print_usage() const
{
    if (!enabled_)
        g_message("Quota is disabled on '%s'", mount_path_.c_str());
    else if (exceeded_)
        g_warning("Quota exceeded for user '%s' on '%s' (soft-limit=%s current-usage=%s)",
                  user_.c_str(), mount_path_.c_str(), size_text(soft_).c_str(),
                  size_text(usage_).c_str());
    else
        g_message("Current quota usage for '%s' on '%s' is within range (soft-limit=%s "
                  "current-usage=%s)",
                  user_.c_str(), mount_path_.c_str(), size_text(soft_).c_str(),
                  size_text(usage_).c_str());
}

void QuotaMonitor::dispatch(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar*, GVariant* params, gpointer self)
{
    static_cast<QuotaMonitor*>(self)->on_warning(params);
}

void QuotaMonitor::on_warning(GVariant* params)
{
    // g_variant_get needs a format that matches the value, and signals are accepted from any
    // sender, so other shapes are dropped first.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(utuuut)"))) return;
    guint32 qtype = 0, wtype = 0, major = 0, minor = 0;
    guint64 id = 0, causer = 0;
    g_variant_get(params, "(utuuut)", &qtype, &id, &wtype, &major, &minor, &causer);
    // The id and device are not compared: any warning only leads to a fresh read of our quota.
    if (wtype == kWarningBelowSoft) {
        exceeded_ = false;
        if (reported_ == 0) return;
    } else if (wtype == kWarningSoftReached) {
        exceeded_ = true;
        if (reported_ == 1) return;
    } else {
        return;
    }
    g_message("Quota for '%s' is now %s", mount_path_.c_str(), exceeded_ ? "exceeded" : "within range");
    if (auto st = read(); !st)
        g_warning("Unable to fetch quota: %s", st.error().message().c_str());
    else
        print_usage();
    // What the callback got is remembered, so the next warning is compared with the state the
    // collector acts on, not with the one the signal claimed.
    reported_ = exceeded_ ? 1 : 0;
    if (cb_) cb_(exceeded_, soft_, hard_, usage_);
}

} // namespace pendrak
