// Client of the platform's firmware manager (com.norv.FirmwareManager1): version, commit,
// rollback, factory default, and upgrade from a byte stream handed over through a pipe, also
// straight from an HTTP(S) download.
#pragma once

#include "base/error.h"
#include "docked/common/websocket/websocket.h"

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace bwc::fwmgr {

// The firmware manager's bus methods, blocking.
class FwBus {
public:
    virtual ~FwBus() = default;
    virtual Result<std::map<std::string, std::string>> Status() = 0;
    virtual bwc::Status Commit() = 0;
    virtual bwc::Status Rollback() = 0;
    virtual bwc::Status FactoryDefault(const std::string& mode) = 0;
    // Reads the image from `fd` (the callee gets its own copy of the descriptor).
    virtual bwc::Status Upgrade(int fd, const std::string& mode) = 0;
};

// Service "com.norv.FirmwareManager1", object "/com/norv/FirmwareManager1".
class DBusFwBus : public FwBus {
public:
    // `upgrade_timeout_ms` is at least the download limit: the manager reads the whole stream
    // before it answers.
    explicit DBusFwBus(GDBusConnection* conn, int timeout_ms = 25000, int upgrade_timeout_ms = 660000);
    ~DBusFwBus() override;
    Result<std::map<std::string, std::string>> Status() override;
    bwc::Status Commit() override;
    bwc::Status Rollback() override;
    bwc::Status FactoryDefault(const std::string& mode) override;
    bwc::Status Upgrade(int fd, const std::string& mode) override;

private:
    GDBusConnection* conn_;
    int timeout_ms_, upgrade_timeout_ms_;
};

// Pulls up to n bytes into buf; 0 at the end of the stream.
using Source = std::function<Result<size_t>(char* buf, size_t n)>;

inline constexpr std::chrono::seconds kDownloadLimit{600};

class FwManager {
public:
    // `bus` may be empty: every operation then logs and fails with "no obj".
    explicit FwManager(std::shared_ptr<FwBus> bus) : bus_(std::move(bus)) {}
    // On the system bus; empty when there is none.
    static FwManager New();
    bool valid() const { return bus_ != nullptr; }

    Result<std::string> Version();
    bwc::Status Commit();
    bwc::Status Rollback();
    bwc::Status FactoryDefault();
    // Copies the stream into a pipe on a thread of its own while the manager reads the other end;
    // returns after the copy has ended.
    bwc::Status Upgrade(const Source& stream, const std::string& mode);
    // Downloads with a limit for the whole exchange; only a 200 answer is streamed into Upgrade,
    // only http and https are accepted, redirects are not followed.
    bwc::Status UpgradeOverHTTP(const std::string& url, const std::string& version, const std::string& mode,
                                const std::optional<websocket::TLSConfig>& tls,
                                std::chrono::steady_clock::duration limit = kDownloadLimit);

private:
    std::shared_ptr<FwBus> bus_;
};

} // namespace bwc::fwmgr
