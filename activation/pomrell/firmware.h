// The activation program's firmware path: the image streamed from the controller over HTTP(S)
// through a pipe into the platform's firmware manager, with a hard factory default.
#pragma once

#include "base/error.h"

#include <gio/gio.h>

#include <chrono>
#include <string>

namespace bwc::pomrell::firmware {

inline constexpr std::chrono::seconds kDownloadLimit{600};
inline constexpr size_t kPiece = 65536;

// The URL with its host replaced by `host` (the insecure endpoint's host), keeping the URL's own
// port; an IPv6 host goes in brackets, its zone escaped as "%25". Fails on a URL without a scheme
// and authority.
Result<std::string> RewriteHost(const std::string& url, const std::string& host);

class Firmware {
public:
    explicit Firmware(GDBusConnection* bus) : bus_(bus) {}
    // "ActiveFirmwareVersion" of Status.
    Result<std::string> Version();
    // Downloads `url` (http or https only, no redirects, 600 s for the whole exchange) and streams
    // the body of a 200 answer into Upgrade with {"FactoryDefaultMode": "Hard"}. Any other answer
    // fails before the manager is called.
    Status UpgradeHard(const std::string& url, const std::string& version,
                       std::chrono::seconds limit = kDownloadLimit);

private:
    GDBusConnection* bus_;
};

} // namespace bwc::pomrell::firmware
