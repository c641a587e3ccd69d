// The dispatcher's interfaces over the real link and the controller's file stores. The stores
// write and flush files, so their calls run on the worker pool.
#pragma once

#include "docked/common/websocket/websocket.h"
#include "docked/config/config.h"
#include "docked/holster/holster.h"
#include "docked/softlock/softlock.h"
#include "docked/dispatcher/dispatcher.h"

#include <boost/asio/any_io_executor.hpp>

namespace bwc::dispatcher {

class ClientLink : public Link {
public:
    explicit ClientLink(websocket::Client& client) : client_(client) {}
    asio::awaitable<Status> Write(const proto::Frame& frame) override;
    void Close() override { client_.Close(); }
    bool ProtocolV1() const override { return client_.ProtocolV1(); }

private:
    websocket::Client& client_;
};

struct FileStorePaths {
    std::string user = user::kFilePath;
    encryption::Paths encryption{};
    policy::Paths policy{};
};

class FileStores : public Files, public CompanionApp {
public:
    FileStores(asio::any_io_executor pool, category::CategoryReader& categories, feature::FeatureReader& features,
               ldx::LDXConfigMgr& ldx, policy::ApplyFn apply = policy::apply_on_bus, FileStorePaths paths = {});

    asio::awaitable<Status> ApplyPolicy(const proto::StringMap& settings, const proto::Bytes& hash) override;
    std::string StoredUserId() override;
    asio::awaitable<Status> SetUser(const std::optional<proto::User>& user) override;
    asio::awaitable<Status> SetEncryptionKeyFile(const proto::Bytes& content, const proto::Bytes& hash) override;
    asio::awaitable<Status> SetCategoriesFile(const std::optional<std::vector<proto::Category>>& categories,
                                              const proto::Bytes& hash) override;
    asio::awaitable<Status> SetFeaturesFile(const std::optional<std::vector<std::string>>& features,
                                            const proto::Bytes& hash) override;

    asio::awaitable<Status> SetConfig(const proto::Bytes& content) override;
    asio::awaitable<Result<proto::Bytes>> ReadStatus() override;
    asio::awaitable<Status> DeleteStatus() override;

private:
    asio::any_io_executor pool_;
    category::CategoryReader& categories_;
    feature::FeatureReader& features_;
    ldx::LDXConfigMgr& ldx_;
    policy::ApplyFn apply_;
    FileStorePaths paths_;
};

// The soft lock: its calls that re-evaluate the lock or store its files run on the worker pool.
class SoftLockAdapter : public SoftLock {
public:
    SoftLockAdapter(asio::any_io_executor pool, softlock::SoftLock& lock) : pool_(std::move(pool)), lock_(lock) {}
    asio::awaitable<void> SetReadyForUse(bool ready, bool pending_checkout) override;
    asio::awaitable<void> ConnectedToScu(const std::string& scu_id) override;
    std::string ScuOffloadLock() override { return lock_.ScuOffloadLock(); }
    asio::awaitable<Status> SetScuLock(const std::string& scu_id) override;
    asio::awaitable<Status> SetOffloadScu(const std::string& scu_id) override;

private:
    asio::any_io_executor pool_;
    softlock::SoftLock& lock_;
};

// The holster service (files and bus calls, on the worker pool).
class HolsterAdapter : public Holster {
public:
    HolsterAdapter(asio::any_io_executor pool, holster::Service& service) : pool_(std::move(pool)), service_(service) {}
    asio::awaitable<Status> SetUserHolster(const std::optional<proto::User>& user) override;
    // No status file: no fields.
    asio::awaitable<proto::StringMap> GetStatus() override;
    asio::awaitable<Status> ConfirmStatusReceived() override;

private:
    asio::any_io_executor pool_;
    holster::Service& service_;
};

// Camera time and the network time client (bus calls, on the worker pool).
class TimeAdapter : public TimeService {
public:
    explicit TimeAdapter(asio::any_io_executor pool) : pool_(std::move(pool)) {}
    asio::awaitable<void> StopNTPClient() override;
    asio::awaitable<Status> SetTime(int64_t time_utc, const std::string& time_zone) override;
    asio::awaitable<void> StartNTPClient() override;

private:
    asio::any_io_executor pool_;
};

} // namespace bwc::dispatcher
