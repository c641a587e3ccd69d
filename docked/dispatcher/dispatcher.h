// Message dispatcher of the docked session: decodes each data message read from the controller
// link, calls the module that handles it and answers (mostly with a status report). Frames it
// cannot use close a V1 link and are dropped on any other.
//
// The modules are reached through the small interfaces below, so the session wires the real
// modules in and the tests drive the dispatcher with fakes. Every method runs on the session's
// executor; blocking work is the implementation's business (task::offload).
#pragma once

#include "base/error.h"
#include "docked/common/logger/logger.h"
#include "docked/common/task/task.h"
#include "docked/protocol/bwcprotocol.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bwc::dispatcher {

namespace asio = boost::asio;
namespace proto = bwc::bwcprotocol;

// The session's controller link.
class Link {
public:
    virtual ~Link() = default;
    virtual asio::awaitable<Status> Write(const proto::Frame& frame) = 0;
    virtual void Close() = 0;
    virtual bool ProtocolV1() const = 0;
};

// Firmware upgrade and factory default.
class Firmware {
public:
    virtual ~Firmware() = default;
    virtual asio::awaitable<Status> HandleFWUpgradeMsg(const std::string& url, const std::string& version) = 0;
    virtual asio::awaitable<Status> FactoryDefault() = 0;
};

// Files pushed by the controller: policy, user, encryption key, categories, features.
class Files {
public:
    virtual ~Files() = default;
    virtual asio::awaitable<Status> ApplyPolicy(const proto::StringMap& settings, const proto::Bytes& hash) = 0;
    // Id of the stored user; empty when none is stored.
    virtual std::string StoredUserId() = 0;
    virtual asio::awaitable<Status> SetUser(const std::optional<proto::User>& user) = 0;
    virtual asio::awaitable<Status> SetEncryptionKeyFile(const proto::Bytes& content, const proto::Bytes& hash) = 0;
    virtual asio::awaitable<Status> SetCategoriesFile(const std::optional<std::vector<proto::Category>>& categories,
                                                      const proto::Bytes& hash) = 0;
    virtual asio::awaitable<Status> SetFeaturesFile(const std::optional<std::vector<std::string>>& features,
                                                    const proto::Bytes& hash) = 0;
};

// Companion-app configuration and status files.
class CompanionApp {
public:
    virtual ~CompanionApp() = default;
    virtual asio::awaitable<Status> SetConfig(const proto::Bytes& content) = 0;
    // The status file's bytes; no value when there is no file.
    virtual asio::awaitable<Result<proto::Bytes>> ReadStatus() = 0;
    virtual asio::awaitable<Status> DeleteStatus() = 0;
};

class Holster {
public:
    virtual ~Holster() = default;
    virtual asio::awaitable<Status> SetUserHolster(const std::optional<proto::User>& user) = 0;
    virtual asio::awaitable<proto::StringMap> GetStatus() = 0;
    virtual asio::awaitable<Status> ConfirmStatusReceived() = 0;
};

// Soft lock and controller offload lock.
class SoftLock {
public:
    virtual ~SoftLock() = default;
    virtual asio::awaitable<void> SetReadyForUse(bool ready, bool pending_checkout) = 0;
    virtual asio::awaitable<void> ConnectedToScu(const std::string& scu_id) = 0;
    virtual std::string ScuOffloadLock() = 0;
    virtual asio::awaitable<Status> SetScuLock(const std::string& scu_id) = 0;
    virtual asio::awaitable<Status> SetOffloadScu(const std::string& scu_id) = 0;
};

// Camera time and the time synchronisation service.
class TimeService {
public:
    virtual ~TimeService() = default;
    virtual asio::awaitable<void> StopNTPClient() = 0;
    virtual asio::awaitable<Status> SetTime(int64_t time_utc, const std::string& time_zone) = 0;
    virtual asio::awaitable<void> StartNTPClient() = 0;
};

// The certificate roller of this connection pass (with the session's connection test) and the
// rescue signer.
class Certificates {
public:
    virtual ~Certificates() = default;
    // PEM text of a new certificate signing request.
    virtual asio::awaitable<Result<std::string>> CreateCSR() = 0;
    virtual asio::awaitable<Status> InstallSignedCertificate(const proto::Bytes& root_ca, const proto::Bytes& client_cert,
                                                             const std::string& generation) = 0;
    virtual asio::awaitable<Status> StoreRescueKey(const proto::Bytes& public_key) = 0;
};

// Starts upload tasks that run until done or until the session context is cancelled.
class Uploads {
public:
    virtual ~Uploads() = default;
    virtual void startManifestUpload(std::shared_ptr<task::SessionContext> ctx) = 0;
    virtual void startRecordingsUpload(std::shared_ptr<task::SessionContext> ctx) = 0;
};

class Leds {
public:
    virtual ~Leds() = default;
    // One LED change: sets the states of `set` and cancels those of `cancel`.
    virtual asio::awaitable<Status> ReplaceState(const std::vector<std::string>& set,
                                                 const std::vector<std::string>& cancel) = 0;
};

// Builds a status report and sends it on the link.
class Reporter {
public:
    virtual ~Reporter() = default;
    virtual asio::awaitable<Status> sendStatus(Link& link) = 0;
};

struct Modules {
    Firmware* firmware = nullptr;
    Files* files = nullptr;
    CompanionApp* companion = nullptr;
    Holster* holster = nullptr;
    SoftLock* softlock = nullptr;
    TimeService* time = nullptr;
    Certificates* certificates = nullptr;
    Uploads* uploads = nullptr;
    Leds* leds = nullptr;
    Reporter* reporter = nullptr;
    // "host:port" of the controller's secure endpoint.
    std::string secure_endpoint;
};

// The firmware URL with its host replaced by the secure endpoint's host (bracketed when it holds
// a colon, a zone written as "%25") and the URL's own port (empty when none; the colon stays).
// No value when `filename` is not an absolute URL or the endpoint has no host part.
std::optional<std::string> RewriteFirmwareUrl(const std::string& filename, const std::string& secure_endpoint);

class Dispatcher {
public:
    // Logs go to `log` (the entry module's logger, "main:").
    Dispatcher(Modules modules, Link& link, std::shared_ptr<task::SessionContext> ctx, logger::Logger& log);

    // Handles one data message completely; the link's Listen calls it for each message.
    asio::awaitable<void> Handle(std::span<const uint8_t> frame);

private:
    enum class Reply { Status, None, Close };

    asio::awaitable<Reply> handle(const proto::Message& msg);
    asio::awaitable<Reply> onFirmwareUpdate(const proto::FirmwareUpdate& m);
    asio::awaitable<Reply> onAssignUser(const proto::AssignUser& m);
    asio::awaitable<Reply> onSetTime(const proto::SetTime& m);
    asio::awaitable<Reply> onRequestCSR();
    asio::awaitable<Reply> onSignedCert(const proto::SignedCert& m);
    asio::awaitable<Reply> onRequestUpload(const std::string& scu_id, bool manifests);
    asio::awaitable<Reply> onRescueKey(const proto::RescueKey& m);
    asio::awaitable<Reply> onLDXConfig(const proto::LDXConfig& m);
    asio::awaitable<Reply> onRequestLDXStatus();
    asio::awaitable<Reply> onResetLDXStatus();
    asio::awaitable<Reply> onRequestHolsterStatus();
    // Encodes and sends one answer; logs `encode_fail` or `send_fail` (each with the error's text)
    // and returns false when that fails.
    asio::awaitable<bool> sendReply(const proto::Message& out, const char* encode_fail, const char* send_fail);

    Modules m_;
    Link& link_;
    std::shared_ptr<task::SessionContext> ctx_;
    logger::Logger& log_;
};

} // namespace bwc::dispatcher
