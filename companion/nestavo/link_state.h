// The link state of the supervised interface: what the kernel and wpa_supplicant say, the link
// verdict drawn from them, and the snapshot taken at the last report. One mutex guards it all;
// every update says whether a report of the state is due.
#pragma once

#include "companion/nestavo/wpa_text.h"

#include <cstdint>
#include <mutex>
#include <optional>

namespace nestavo {

struct LinkValues {
    Bssid kernel_bssid{};        // all zero: not associated
    uint32_t interface_type = 0; // 0 until the kernel has said
    uint64_t bitrate = 0;        // bit/s, kept but not used for decisions
    bool supplicant_connected = false;
    Bssid supplicant_bssid{};
    bool link = false;
};

class LinkState {
public:
    // Each update applies one value, recomputes the link and returns true when a report job is
    // due. While a WPS session is active nothing is due and the reported snapshot is cleared; a
    // cleared snapshot is unknown, so the first update afterwards (the session's end, say) is
    // reported whatever the link.
    bool set_kernel_bssid(const std::optional<Bssid>& bssid);
    bool set_interface_type(uint32_t type);
    bool set_bitrate(uint64_t bits_per_second);
    bool set_supplicant(const std::optional<Bssid>& bssid);
    bool set_wps_session(bool active);
    bool apply(const LinkUpdate& update);

    // A report is due at most once until its job runs: the updates of one kernel message (BSSID,
    // bitrate, interface type) would otherwise queue a job each, and every job reports the state
    // as it is when it runs.
    // The report job: copies the current state into the snapshot and returns the link flag; a job
    // that runs during a WPS session (queued before it began) reports nothing, as the session's
    // end is reported anyway.
    std::optional<bool> take_report();

    LinkValues current() const;
    std::optional<LinkValues> reported() const; // nullopt while cleared
    bool link() const;
    bool wps_session() const;

private:
    bool settle(); // recompute the link and apply the report rule; mutex held
    bool due();
    mutable std::mutex mutex_;
    LinkValues now_;
    LinkValues reported_;
    bool reported_known_ = true; // the snapshot before the first report is all zero
    bool wps_session_ = false;
    bool report_pending_ = false; // a report job is queued and has not run yet
};

} // namespace nestavo
