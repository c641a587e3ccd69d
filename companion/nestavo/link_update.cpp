/*
 * Turns link updates into the one-line texts used in logs and tests, with hardware addresses in
 * lower-case hex.
 */
#include "companion/nestavo/link_update.h"

#include <cstdio>

namespace nestavo {

std::string format_bssid(const Bssid& b)
{
    // Six pairs of digits, five colons and the closing zero: 12 + 5 + 1 = 18.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return buf;
}

std::string to_string(const LinkUpdate& u)
{
    // Called only for the two kinds that carry an address; a missing one prints as "none".
    auto bssid = [&] { return u.bssid ? format_bssid(*u.bssid) : std::string("none"); };
    switch (u.kind) {
    case LinkUpdate::Kind::KernelBssid: return "kernel_bssid " + bssid();
    case LinkUpdate::Kind::InterfaceType: return "interface_type " + std::to_string(u.value);
    case LinkUpdate::Kind::Bitrate: return "bitrate " + std::to_string(u.value);
    case LinkUpdate::Kind::Supplicant: return "supplicant " + bssid();
    case LinkUpdate::Kind::WpsSession: return "wps_session " + std::to_string(u.value);
    }
    return "?";
}

} // namespace nestavo
