// Holster assignment and holster status: the holster id stored for the holster daemon, the sensor's
// pairing entry kept in the pairing-state service, and the status file the holster daemon leaves on
// the SD card.
#pragma once

#include "base/error.h"
#include "docked/protocol/bwcprotocol.h"

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace bwc::dbusclient {

inline constexpr const char* kService = "com.norv.corvell";
inline constexpr const char* kPath = "/com/norv/corvell";
inline constexpr const char* kInterface = "com.norv.corvell";
// Status reports wait for these calls: a hung peer must not stall them.
inline constexpr int kCallTimeoutMs = 5000;

struct Info {
    std::string MAC;
    std::string Content;
    bool operator==(const Info&) const = default;
};
using State = std::map<std::string, Info>;

// The pairing state: device name to address and pairing file.
class PairingState {
public:
    virtual ~PairingState() = default;
    virtual Result<State> GetState() = 0;
    virtual Status SetState(const State& state) = 0;
};

// The JSON text exchanged with the service (keys in byte order) and its reading.
std::string encode(const State& state);
Result<State> decode(std::string_view text);

// Client of com.norv.corvell on the shared system bus.
class DbusClient final : public PairingState {
public:
    Result<State> GetState() override;
    Status SetState(const State& state) override;
};

} // namespace bwc::dbusclient

namespace bwc::holster {

inline constexpr const char* kConfPath = "/etc/vorlick/holster.conf";
inline constexpr const char* kStatusPath = "/var/spool/storage/SD_DISK/bwc-vorlick/vorlick_status.conf";

// A whole file: read, replace, delete.
class dataStore {
public:
    virtual ~dataStore() = default;
    virtual Result<std::string> read() = 0;
    virtual Status write(const std::string& data) = 0;
    virtual Status remove() = 0;
};

// A file written through the atomic writer with the given mode, owner and group.
class fsStore : public dataStore {
public:
    fsStore(std::string path, mode_t mode, int uid, int gid, bool sync_dir)
        : Path(std::move(path)), Mode(mode), Uid(uid), Gid(gid), SyncDir(sync_dir) {}
    Result<std::string> read() override;
    Status write(const std::string& data) override;
    Status remove() override;

    std::string Path;
    mode_t Mode;
    int Uid, Gid;
    bool SyncDir;
};

// A missing file reads as empty and deletes without failure.
class emptyStore final : public dataStore {
public:
    explicit emptyStore(std::unique_ptr<fsStore> s) : inner_(std::move(s)) {}
    Result<std::string> read() override;
    Status write(const std::string& data) override { return inner_->write(data); }
    Status remove() override;

private:
    std::unique_ptr<fsStore> inner_;
};

using StatusMap = std::map<std::string, std::string>;

// The holster daemon's status file as section + "/" + key -> value.
StatusMap parse_status(std::string_view text);

class Service {
public:
    Service(std::unique_ptr<dataStore> conf, std::unique_ptr<dataStore> status,
            std::shared_ptr<dbusclient::PairingState> corvell)
        : conf_(std::move(conf)), status_(std::move(status)), corvell_(std::move(corvell)) {}

    // The user's holster id and pairing entry (empty for none) are stored and sent to the
    // pairing-state service.
    void SetUserHolster(const std::optional<bwcprotocol::User>& user);
    // A copy of the user completed with the stored holster id and its pairing entry.
    std::optional<bwcprotocol::User> WithHolster(const std::optional<bwcprotocol::User>& user);
    std::optional<StatusMap> GetStatus();
    bool HasStatus();
    void ConfirmStatusReceived();

private:
    struct Cached {
        std::string id;
        dbusclient::Info info;
    };
    Status setID(const std::string& id);
    std::string getID();
    dbusclient::Info infoFile();
    Status setInfofile(const std::string& id, const std::string& mac, const std::string& content);
    std::optional<StatusMap> getStatus();

    std::mutex mut_;
    std::unique_ptr<dataStore> conf_, status_;
    std::shared_ptr<dbusclient::PairingState> corvell_;
    std::optional<std::string> confCache_;
    bool statusSent_ = false;
    std::optional<StatusMap> statusCache_;
    std::optional<Cached> btInfoCache_;
};

// The stores the docked session uses: the configuration with mode 0640 and group `gid`, the status
// file only read.
std::unique_ptr<dataStore> conf_store(int gid, const std::string& path = kConfPath);
std::unique_ptr<dataStore> status_store(const std::string& path = kStatusPath);

} // namespace bwc::holster
