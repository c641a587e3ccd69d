/*
 * Each setter stores one value under the mutex and passes through settle(), which recomputes the
 * verdict and tells the caller whether to queue a report job. take_report() is that job: it copies
 * the current state into the snapshot that later updates are compared with, and lets the next job
 * be queued. settle() and due() take no lock, because the setters already hold the mutex and it is
 * not recursive.
 */
#include "companion/nestavo/link_state.h"

namespace nestavo {

bool LinkState::settle()
{
    // This comes before the pending check because due() also updates the verdict and clears the
    // snapshot; skipped, the link would freeze while a job is queued.
    if (!due()) return false;
    if (report_pending_) return false;
    report_pending_ = true;
    return true;
}

bool LinkState::due()
{
    // While the kernel has not said what kind of interface this is, the verdict stays as it was.
    if (now_.interface_type != 0)
        now_.link = now_.supplicant_connected && now_.supplicant_bssid == now_.kernel_bssid &&
                    !is_zero(now_.kernel_bssid);
    if (wps_session_) {
        reported_ = LinkValues{};
        reported_known_ = false;
        return false;
    }
    if (!reported_known_) return true;
    if (now_.link != reported_.link) return true;
    // With the link up, a type change from 2 to 3 is due; with it down on both sides the same
    // change is not.
    return now_.link && (now_.kernel_bssid != reported_.kernel_bssid ||
                         now_.interface_type != reported_.interface_type);
}

bool LinkState::set_kernel_bssid(const std::optional<Bssid>& bssid)
{
    std::lock_guard lock(mutex_);
    now_.kernel_bssid = bssid.value_or(Bssid{});
    return settle();
}

bool LinkState::set_interface_type(uint32_t type)
{
    std::lock_guard lock(mutex_);
    now_.interface_type = type;
    return settle();
}

bool LinkState::set_bitrate(uint64_t bits_per_second)
{
    std::lock_guard lock(mutex_);
    now_.bitrate = bits_per_second;
    return settle();
}

bool LinkState::set_supplicant(const std::optional<Bssid>& bssid)
{
    std::lock_guard lock(mutex_);
    now_.supplicant_connected = bssid.has_value();
    now_.supplicant_bssid = bssid.value_or(Bssid{});
    return settle();
}

bool LinkState::set_wps_session(bool active)
{
    std::lock_guard lock(mutex_);
    wps_session_ = active;
    return settle();
}

bool LinkState::apply(const LinkUpdate& u)
{
    // No lock here: the setters take it themselves, and locking twice would deadlock.
    switch (u.kind) {
    case LinkUpdate::Kind::KernelBssid: return set_kernel_bssid(u.bssid);
    case LinkUpdate::Kind::InterfaceType: return set_interface_type(static_cast<uint32_t>(u.value));
    case LinkUpdate::Kind::Bitrate: return set_bitrate(u.value);
    case LinkUpdate::Kind::Supplicant: return set_supplicant(u.bssid);
    case LinkUpdate::Kind::WpsSession: return set_wps_session(u.value != 0);
    }
    return false;
}

std::optional<bool> LinkState::take_report()
{
    std::lock_guard lock(mutex_);
    report_pending_ = false;
    // The pending flag is already cleared, so the update that ends the session can queue a new
    // job.
    if (wps_session_) return std::nullopt;
    reported_ = now_;
    reported_known_ = true;
    report_pending_ = false;
    return now_.link;
}

LinkValues LinkState::current() const
{
    std::lock_guard lock(mutex_);
    return now_;
}

std::optional<LinkValues> LinkState::reported() const
{
    std::lock_guard lock(mutex_);
    if (!reported_known_) return std::nullopt;
    return reported_;
}

bool LinkState::link() const
{
    std::lock_guard lock(mutex_);
    return now_.link;
}

bool LinkState::wps_session() const
{
    std::lock_guard lock(mutex_);
    return wps_session_;
}

} // namespace nestavo
