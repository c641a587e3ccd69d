// The docked session's firmware module: upgrade attempts counted per version in a file (a version
// is refused after three), the download of an ordered image into the firmware manager, commit or
// rollback of a pending upgrade after the reboot, and factory default.
#pragma once

#include "base/error.h"
#include "docked/common/websocket/websocket.h"
#include "docked/firmware/fwmgr.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bwc::firmware {

inline constexpr const char* kInfoFile = "/etc/bwc/firmware-upgrade-info";
inline constexpr const char* kLedUpgrade = "LED_STATE_BWC_DKSTATE_FW_UPGRADE_IN_PROGRESS";

struct UpgradeInfo {
    int Attempts = 0;
    std::string Version;
    std::string ToJSON() const;  // {"attempts":N,"version":"..."}
    static Result<UpgradeInfo> FromJSON(const std::string& text);
};
// "Attempts: N, Version: V", or "<None>" without a record.
std::string String(const std::optional<UpgradeInfo>& info);

struct UpgradeErrorType {
    enum Kind { UpgradeAttemptsError, UpgradingError } kind;
    int attempts = 0;
    std::string cause;
    std::string Code() const;
    std::string Error() const;
};

using LedChange = std::function<Status(const std::vector<std::string>& set, const std::vector<std::string>& cancel)>;
using TLSSource = std::function<Result<websocket::TLSConfig>()>;

class Firmware {
public:
    Firmware(fwmgr::FwManager mgr, LedChange leds, TLSSource tls, std::string info_file = kInfoFile);

    Result<std::string> Version() { return mgr_.Version(); }
    void FactoryDefault();
    std::optional<UpgradeInfo> GetOngoingUpgradeInfo();
    void DeleteFile();
    Status HandleOngoingFirmwareUpgrade(bool connection_works);
    std::optional<UpgradeErrorType> HandleFWUpgradeMsg(const std::string& url, const std::string& version);

    fwmgr::FwManager& manager() { return mgr_; }

private:
    fwmgr::FwManager mgr_;
    LedChange leds_;
    TLSSource tls_;
    std::string info_file_;
};

} // namespace bwc::firmware
