// Client certificate roll and rescue: the key pair and certificate request made when the controller
// asks, installation of a signed certificate only after a test connection with it succeeded (under a
// backup of the old files), the backup itself, the rescue signer, and the rescue dialogue on the
// insecure endpoint.
#pragma once

#include "base/error.h"
#include "docked/common/websocket/websocket.h"
#include "docked/protocol/bwcprotocol.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace bwc::certificate {

namespace asio = boost::asio;

inline constexpr const char* kCertDir = "/etc/bwc/certs/";
inline constexpr const char* kBackupMarker = "backup.complete";
// The organisation put into certificate requests (a build setting).
#ifndef BWC_CSR_ORGANISATION
#define BWC_CSR_ORGANISATION "bwc"
#endif

// File access of the certificate files, so tests can fail each step.
struct Fs {
    virtual ~Fs() = default;
    virtual bool Exists(const std::string& path);
    virtual Result<std::string> Read(const std::string& path);
    virtual Status Remove(const std::string& path);
    // Atomic replace, owner unchanged, directory flushed.
    virtual Status Write(const std::string& path, const std::string& data, unsigned mode);
};

class BackupManager {
public:
    explicit BackupManager(std::shared_ptr<Fs> fs, std::string dir = kCertDir);
    Status CreateBackup();
    Status RestoreBackup();
    Status RemoveBackup();
    Status WithBackup(const std::function<Status()>& action);
    std::string marker() const { return dir_ + kBackupMarker; }

private:
    std::shared_ptr<Fs> fs_;
    std::string dir_;
};

// Test of a TLS configuration built from a newly signed certificate: a dial of the secure session
// address and a status report on it.
using ConnectionTest = std::function<asio::awaitable<Status>(const websocket::TLSConfig&)>;

class CertRoller {
public:
    CertRoller(std::string serial, std::shared_ptr<Fs> fs = std::make_shared<Fs>(), std::string dir = kCertDir,
               std::string organisation = BWC_CSR_ORGANISATION);
    ~CertRoller();
    CertRoller(const CertRoller&) = delete;
    CertRoller& operator=(const CertRoller&) = delete;

    // A PEM "CERTIFICATE REQUEST" for the pending key (made on the first call).
    Result<std::string> CreateCSR();
    bool HasPendingKey() const { return pending_ != nullptr; }
    // The certificate must be for the pending key and carry the serial as its common name.
    Status CheckCertificate(const std::string& client_cert_pem) const;
    asio::awaitable<Status> InstallSignedCertificate(std::string root_ca, std::string client_cert,
                                                     std::string generation, ConnectionTest test);

private:
    Status write_all(const std::string& root_ca, const std::string& client_cert, const std::string& key,
                     const std::string& generation);
    std::string serial_;
    std::shared_ptr<Fs> fs_;
    std::string dir_;
    std::string organisation_;
    BackupManager bm_;
    EVP_PKEY* pending_ = nullptr;
};

// Keeps the controller's rescue public key and signs and verifies the rescue messages
// (RSA-PSS over SHA-512).
class RescueSigner {
public:
    virtual ~RescueSigner() = default;
    virtual Status StoreKey(const std::string& pem) = 0;
    virtual std::vector<uint8_t> Hash() = 0;
    virtual Result<std::vector<uint8_t>> Sign(const std::vector<uint8_t>& message) = 0;
    virtual Status Verify(const std::vector<uint8_t>& message, const std::vector<uint8_t>& signature) = 0;
};

class rescueSigner : public RescueSigner {
public:
    explicit rescueSigner(std::shared_ptr<Fs> fs = std::make_shared<Fs>(), std::string dir = kCertDir);
    Status StoreKey(const std::string& pem) override;
    std::vector<uint8_t> Hash() override;
    Result<std::vector<uint8_t>> Sign(const std::vector<uint8_t>& message) override;
    Status Verify(const std::vector<uint8_t>& message, const std::vector<uint8_t>& signature) override;

private:
    std::shared_ptr<Fs> fs_;
    std::string pubKeyPath_, privKeyPath_;
};

// The parts joined without separators.
std::vector<uint8_t> combineByteSlices(const std::vector<std::vector<uint8_t>>& parts);
// The text signed in HelpNeeded: CSR, serial, model, key hash.
std::vector<uint8_t> helpNeededText(const std::string& csr, const std::string& serial, const std::string& model,
                                    const std::vector<uint8_t>& key_hash);
// The text signed in RenewCertificates: root CA, client certificate, generation, time zone, time.
std::vector<uint8_t> renewText(const bwcprotocol::RenewCertificates& m);

// The camera's clock and zone as the rescue handler needs them.
struct TimeAccess {
    std::function<std::string()> GetTimezone;
    std::function<int64_t()> Now;  // seconds since 1970
    std::function<Status(int64_t utc, const std::string& zone)> SetTime;
};

struct Identity {
    std::string Serial, Model;
};

// Handles one message of the rescue link; false when the link is to be closed.
asio::awaitable<bool> handleRescueMessage(std::span<const uint8_t> frame, RescueSigner& signer, CertRoller& roller,
                                          const TimeAccess& time, const ConnectionTest& test);

// The rescue dialogue on "ws://<insecure endpoint>/rescue".
asio::awaitable<void> connectToRescue(std::string url, Identity id, RescueSigner& signer, CertRoller& roller,
                                      TimeAccess time, ConnectionTest test);

} // namespace bwc::certificate
