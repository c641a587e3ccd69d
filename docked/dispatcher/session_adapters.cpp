/*
 * Turns the dispatcher's requests into calls on the session's modules. Firmware, CSR, rescue key
 * and light calls go to pool_ through task::offload while the coroutine waits for the result;
 * certificate installation and the status report are coroutines already and are awaited directly.
 * Uploads are only started, so no result comes back to the dispatcher. Most modules are held by
 * reference and must outlive their adapter.
 */
#include "docked/dispatcher/session_adapters.h"

namespace bwc::dispatcher {

namespace {
// Null bytes become an empty string, so past this point a missing certificate or key looks the
// same as an empty one.
std::string as_text(const proto::Bytes& b) { return b ? std::string(b->begin(), b->end()) : std::string(); }
} // namespace

asio::awaitable<Status> FirmwareAdapter::HandleFWUpgradeMsg(const std::string& url, const std::string& version)
{
    // Capturing by reference works because this coroutine stays suspended, its frame intact, until
    // the pool call is done; the caller must keep url and version alive that long.
    std::optional<firmware::UpgradeErrorType> err =
        co_await task::offload(pool_, [&] { return fw_.HandleFWUpgradeMsg(url, version); });
    if (err) co_return fail(err->Error());
    co_return Status{};
}

asio::awaitable<Status> FirmwareAdapter::FactoryDefault()
{
    co_await task::offload(pool_, [&] { fw_.FactoryDefault(); });
    co_return Status{};
}

asio::awaitable<Result<std::string>> CertificatesAdapter::CreateCSR()
{
    Result<std::string> csr = co_await task::offload(pool_, [&] { return roller_.CreateCSR(); });
    co_return csr;
}

asio::awaitable<Status> CertificatesAdapter::InstallSignedCertificate(const proto::Bytes& root_ca,
                                                                      const proto::Bytes& client_cert,
                                                                      const std::string& generation)
{
    // These copies live in the coroutine frame until the roller's own coroutine has ended.
    std::string root = as_text(root_ca);
    std::string client = as_text(client_cert);
    std::string gen = generation;
    certificate::ConnectionTest test = test_;
    Status st = co_await roller_.InstallSignedCertificate(root, client, gen, test);
    co_return st;
}

asio::awaitable<Status> CertificatesAdapter::StoreRescueKey(const proto::Bytes& public_key)
{
    std::string pem = as_text(public_key);
    Status st = co_await task::offload(pool_, [&] { return signer_.StoreKey(pem); });
    co_return st;
}

void UploadsAdapter::startManifestUpload(std::shared_ptr<task::SessionContext> ctx)
{
    transfer::startManifestUpload(manager_, transfer::Ctx{std::move(ctx)});
}

void UploadsAdapter::startRecordingsUpload(std::shared_ptr<task::SessionContext> ctx)
{
    transfer::startRecordingsUpload(manager_, transfer::Ctx{std::move(ctx)});
}

asio::awaitable<Status> LedsAdapter::ReplaceState(const std::vector<std::string>& set,
                                                  const std::vector<std::string>& cancel)
{
    Status st = co_await task::offload(pool_, [&] { return lights_.ReplaceLight(set, cancel); });
    co_return st;
}

asio::awaitable<Status> ReporterAdapter::sendStatus(Link&)
{
    Status st = co_await reporter_.sendStatus(client_);
    co_return st;
}

} // namespace bwc::dispatcher
