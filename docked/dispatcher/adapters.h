// The dispatcher's interfaces over the real link and the controller's file stores. The stores
// write and flush files, so their calls run on the worker pool.
#pragma once

#include "docked/common/websocket/websocket.h"
#include "docked/config/config.h"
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

} // namespace bwc::dispatcher
