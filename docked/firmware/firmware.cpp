/*
 * Decides whether an ordered image gets installed and keeps the count of tries in a small JSON
 * record, so that it survives a restart. HandleFWUpgradeMsg writes the record before it calls the
 * manager. Later HandleOngoingFirmwareUpgrade either commits and deletes the record, or rolls back
 * and leaves it, so a repeated order for the same version goes on counting. The record is read
 * back through GetOngoingUpgradeInfo, which removes a file it cannot parse.
 */
#include "docked/firmware/firmware.h"

#include "docked/common/logger/logger.h"
#include "docked/common/safeio/safeio.h"

#include <jansson.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace bwc::firmware {

namespace {
logger::Logger& log()
{
    static logger::Logger l("fw:");
    return l;
}
} // namespace

std::string UpgradeInfo::ToJSON() const
{
    // A Version that is not valid UTF-8 makes json_pack return null; jansson accepts null in both
    // later calls and the result is an empty string. The dumped text is allocated by jansson,
    // hence the free.
    json_t* o = json_pack("{s:i,s:s}", "attempts", Attempts, "version", Version.c_str());
    char* s = json_dumps(o, JSON_COMPACT | JSON_PRESERVE_ORDER);
    std::string out = s ? s : "";
    free(s);
    json_decref(o);
    return out;
}

Result<UpgradeInfo> UpgradeInfo::FromJSON(const std::string& text)
{
    json_error_t err;
    json_t* o = json_loadb(text.data(), text.size(), 0, &err);
    if (!o) return failf("%s", err.text);
    UpgradeInfo info;
    json_t* a = json_object_get(o, "attempts");
    json_t* v = json_object_get(o, "version");
    // Absent keys keep their defaults, so {"version":"1.2"} gives zero attempts, while a key of
    // the wrong type rejects the whole text. json_object_get returns null for a non-object, so an
    // array gets this far and is refused here.
    bool ok = json_is_object(o) && (!a || json_is_integer(a)) && (!v || json_is_string(v));
    if (ok) {
        if (a) info.Attempts = static_cast<int>(json_integer_value(a));
        if (v) info.Version = json_string_value(v);
    }
    json_decref(o);
    if (!ok) return fail("unexpected JSON content");
    return info;
}

std::string String(const std::optional<UpgradeInfo>& info)
{
    if (!info) return "<None>";
    return "Attempts: " + std::to_string(info->Attempts) + ", Version: " + info->Version;
}

std::string UpgradeErrorType::Code() const
{
    return kind == UpgradeAttemptsError ? "ErrorCodeTooManyAttempts" : "ErrorCodeUpgradeFailed";
}

std::string UpgradeErrorType::Error() const
{
    if (kind == UpgradeAttemptsError)
        return "Failed to upgrade firmware - too many attempts (" + std::to_string(attempts) + ")";
    return "Failed to upgrade firmware:\n" + cause;
}

Firmware::Firmware(fwmgr::FwManager mgr, LedChange leds, TLSSource tls, std::string info_file)
    : mgr_(std::move(mgr)), leds_(std::move(leds)), tls_(std::move(tls)), info_file_(std::move(info_file))
{
}

void Firmware::FactoryDefault()
{
    if (auto st = mgr_.FactoryDefault(); !st) log().Error("Failed to start factory default: %s", st.error());
    else log().Info("Factory default started");
}

std::optional<UpgradeInfo> Firmware::GetOngoingUpgradeInfo()
{
    std::ifstream in(info_file_, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return std::nullopt;
        log().Warning("Failed to read firmware upgrade info file: %v", std::string(std::strerror(errno)));
        ::unlink(info_file_.c_str());
        return std::nullopt;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    auto info = UpgradeInfo::FromJSON(ss.str());
    // With the damaged record gone, the next order starts counting at one again.
    if (!info) {
        log().Warning("Failed to read firmware upgrade info file: %v", info.error());
        ::unlink(info_file_.c_str());
        return std::nullopt;
    }
    return *info;
}

void Firmware::DeleteFile()
{
    log().Debug("Delete attempts file");
    ::unlink(info_file_.c_str());
}

Status Firmware::HandleOngoingFirmwareUpgrade(bool connection_works)
{
    // The record is dropped even when Commit fails; the caller still gets the commit's status.
    if (connection_works) {
        log().Debug("Performing firmware commit");
        auto st = mgr_.Commit();
        if (!st) log().Error("Firmware commit failed: %v", st.error());
        DeleteFile();
        return st;
    }
    log().Debug("Performing firmware rollback");
    auto st = mgr_.Rollback();
    if (!st) log().Error("Firmware rollback failed: %v", st.error());
    return st;
}

std::optional<UpgradeErrorType> Firmware::HandleFWUpgradeMsg(const std::string& url, const std::string& version)
{
    // If the version cannot be read, active stays empty and the order goes ahead unless its own
    // version is empty too.
    std::string active;
    if (auto v = mgr_.Version(); v) active = *v;
    else log().Error("failed to get FW version");
    if (active == version) {
        log().Info("Already up-to-date; do nothing");
        return std::nullopt;
    }
    log().Info("New FW");
    auto prev = GetOngoingUpgradeInfo();
    UpgradeInfo info;
    if (prev && prev->Version == version) {
        log().Debug("New attempt on rollbacked FW");
        // Attempts counts tries already started: a stored 2 passes and becomes 3 below, a stored 3
        // is refused with the file and the LED untouched.
        if (prev->Attempts > 2) {
            log().Debug("Too many attempts. Give up.");
            return UpgradeErrorType{UpgradeErrorType::UpgradeAttemptsError, prev->Attempts, {}};
        }
        info = *prev;
    } else if (prev) {
        log().Debug("New FW, no previous attempts");
    } else {
        log().Debug("No previous attempts");
    }
    log().Debug("Previous/ongoing upgrade info " + String(info));
    info.Version = version;
    info.Attempts += 1;
    log().Debug("Save created/updated file");
    std::string json = info.ToJSON();
    // Saved before the upgrade begins, so a restart during it, a failed download or a failed TLS
    // lookup still counts as a try. A failed write is logged and does not stop the upgrade.
    if (auto st = safeio::WriteFile(info_file_, std::string_view(json), 0644, true); !st)
        log().Warning("Failed to write firmware upgrade info file: %v", st.error());
    log().Debug("Wrote upgrade info - now upgrading firmware...");
    if (leds_) (void)leds_({kLedUpgrade}, {});
    // Failures after this point leave through here, which clears the LED again; after a successful
    // call it stays set.
    auto cancel = [&](const std::string& cause) {
        if (leds_) (void)leds_({}, {kLedUpgrade});
        return UpgradeErrorType{UpgradeErrorType::UpgradingError, 0, cause};
    };
    auto tls = tls_();
    if (!tls) return cancel(tls.error().message());
    if (auto st = mgr_.UpgradeOverHTTP(url, version, "None", *tls); !st) return cancel(st.error().message());
    return std::nullopt;
}

} // namespace bwc::firmware
