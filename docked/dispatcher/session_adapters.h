// The dispatcher's interfaces over the session's firmware module, certificate roller and rescue
// signer, upload manager, LEDs and status reporter. Blocking calls run on the worker pool.
#pragma once

#include "docked/certroll/certificate.h"
#include "docked/dispatcher/dispatcher.h"
#include "docked/firmware/firmware.h"
#include "docked/led/led.h"
#include "docked/status/status.h"
#include "docked/upload/transfer.h"

namespace bwc::dispatcher {

class FirmwareAdapter : public Firmware {
public:
    FirmwareAdapter(asio::any_io_executor pool, firmware::Firmware& fw) : pool_(std::move(pool)), fw_(fw) {}
    // Fails when the module reports an upgrade error.
    asio::awaitable<Status> HandleFWUpgradeMsg(const std::string& url, const std::string& version) override;
    asio::awaitable<Status> FactoryDefault() override;

private:
    asio::any_io_executor pool_;
    firmware::Firmware& fw_;
};

// This connection pass's roller with the session's connection test, and the rescue signer.
class CertificatesAdapter : public Certificates {
public:
    CertificatesAdapter(asio::any_io_executor pool, certificate::CertRoller& roller, certificate::RescueSigner& signer,
                        certificate::ConnectionTest test)
        : pool_(std::move(pool)), roller_(roller), signer_(signer), test_(std::move(test)) {}
    asio::awaitable<Result<std::string>> CreateCSR() override;
    asio::awaitable<Status> InstallSignedCertificate(const proto::Bytes& root_ca, const proto::Bytes& client_cert,
                                                     const std::string& generation) override;
    asio::awaitable<Status> StoreRescueKey(const proto::Bytes& public_key) override;

private:
    asio::any_io_executor pool_;
    certificate::CertRoller& roller_;
    certificate::RescueSigner& signer_;
    certificate::ConnectionTest test_;
};

class UploadsAdapter : public Uploads {
public:
    explicit UploadsAdapter(std::shared_ptr<transfer::Manager> manager) : manager_(std::move(manager)) {}
    void startManifestUpload(std::shared_ptr<task::SessionContext> ctx) override;
    void startRecordingsUpload(std::shared_ptr<task::SessionContext> ctx) override;

private:
    std::shared_ptr<transfer::Manager> manager_;
};

class LedsAdapter : public Leds {
public:
    LedsAdapter(asio::any_io_executor pool, lightctl::Lights& lights) : pool_(std::move(pool)), lights_(lights) {}
    asio::awaitable<Status> ReplaceState(const std::vector<std::string>& set,
                                         const std::vector<std::string>& cancel) override;

private:
    asio::any_io_executor pool_;
    lightctl::Lights& lights_;
};

// Reports go out on the session's client, the link the dispatcher answers on.
class ReporterAdapter : public Reporter {
public:
    ReporterAdapter(const status::statusReporter& reporter, websocket::Client& client)
        : reporter_(reporter), client_(client) {}
    asio::awaitable<Status> sendStatus(Link& link) override;

private:
    const status::statusReporter& reporter_;
    websocket::Client& client_;
};

} // namespace bwc::dispatcher
