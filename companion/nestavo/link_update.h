// The state updates that the link monitors and the WPS session hand to the link daemon. Each one
// is applied to the link state under its mutex, after which the link verdict is recomputed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace nestavo {

using Bssid = std::array<uint8_t, 6>;

// "01:80:c2:00:00:03"
std::string format_bssid(const Bssid& bssid);

struct LinkUpdate {
    enum class Kind {
        KernelBssid,   // bssid: the access point the kernel reports, or none (cleared)
        InterfaceType, // value: the nl80211 interface type
        Bitrate,       // value: transmit bitrate in bit/s
        Supplicant,    // bssid: the supplicant's connection, or none
        WpsSession,    // value: 1 while a WPS session is active, else 0
    };
    Kind kind;
    std::optional<Bssid> bssid;
    uint64_t value = 0;

    static LinkUpdate kernel_bssid(std::optional<Bssid> b) { return {Kind::KernelBssid, b, 0}; }
    static LinkUpdate interface_type(uint32_t type) { return {Kind::InterfaceType, std::nullopt, type}; }
    static LinkUpdate bitrate(uint64_t bits_per_second)
    {
        return {Kind::Bitrate, std::nullopt, bits_per_second};
    }
    static LinkUpdate supplicant(std::optional<Bssid> b) { return {Kind::Supplicant, b, 0}; }
    static LinkUpdate wps_session(bool active) { return {Kind::WpsSession, std::nullopt, active ? 1u : 0u}; }

    bool operator==(const LinkUpdate&) const = default;
};

// "kernel_bssid 01:80:c2:00:00:03", "kernel_bssid none", "interface_type 2", "bitrate 54000000",
// "supplicant none", "wps_session 1": for logs and test output.
std::string to_string(const LinkUpdate& update);

} // namespace nestavo
