#include "docked/certroll/certificate.h"

#include "docked/common/logger/logger.h"

#include <cstdlib>

namespace bwc::certificate {

namespace {
logger::Logger& log()
{
    static logger::Logger l("certificate:");
    return l;
}
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> bytes(const bwcprotocol::Bytes& b) { return b ? *b : std::vector<uint8_t>{}; }
std::string text(const bwcprotocol::Bytes& b) { return b ? std::string(b->begin(), b->end()) : std::string(); }
} // namespace

std::vector<uint8_t> combineByteSlices(const std::vector<std::vector<uint8_t>>& parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<uint8_t> helpNeededText(const std::string& csr, const std::string& serial, const std::string& model,
                                    const std::vector<uint8_t>& key_hash)
{
    return combineByteSlices({bytes(csr), bytes(serial), bytes(model), key_hash});
}

std::vector<uint8_t> renewText(const bwcprotocol::RenewCertificates& m)
{
    return combineByteSlices({bytes(m.Cert.RootCA), bytes(m.Cert.ClientCert), bytes(m.Cert.CertGeneration),
                              bytes(m.Time.TimeZone), bytes(std::to_string(m.Time.TimeUtc))});
}

asio::awaitable<bool> handleRescueMessage(std::span<const uint8_t> frame, RescueSigner& signer, CertRoller& roller,
                                          const TimeAccess& time, const ConnectionTest& test)
{
    auto msg = bwcprotocol::WsDecodeMsg(frame);
    if (!msg) {
        log().Warning("Got unknown message, %v", msg.error());
        co_return true;
    }
    auto* renew = std::get_if<bwcprotocol::RenewCertificates>(&*msg);
    if (!renew) {
        log().Error("Unexpected message %T", std::string(bwcprotocol::type_name(*msg)));
        co_return false;
    }
    log().Info("Renewing certificates");
    if (auto st = signer.Verify(renewText(*renew), bytes(renew->Signature)); !st) {
        log().Error("failed to verify signature, can't trust the new certificate, %v", st.error());
        co_return false;
    }
    log().Info("signature verified");
    // A correctly signed message may still be an old one: the certificate must answer the request
    // of this pass (its key) and name this camera before anything, the clock included, changes.
    if (auto st = roller.CheckCertificate(text(renew->Cert.ClientCert)); !st) {
        log().Error("new certificate does not answer this camera's request, %v", st.error());
        co_return false;
    }
    int64_t diff = time.Now() - renew->Time.TimeUtc;
    if (time.GetTimezone() != renew->Time.TimeZone || diff > 10 || diff < -10) {
        log().Info("Adjusting time");
        if (auto st = time.SetTime(renew->Time.TimeUtc, renew->Time.TimeZone); !st)
            log().Warning("Failed to set time: %v", st.error());
    }
    log().Info("Installing certificate");
    auto st = co_await roller.InstallSignedCertificate(text(renew->Cert.RootCA), text(renew->Cert.ClientCert),
                                                       renew->Cert.CertGeneration, test);
    if (!st) log().Error("failed to install new certs, %v", st.error());
    else log().Info("certificate installed and tested. Disconnecting");
    co_return false;
}

namespace {
struct RescueLink {
    RescueSigner* signer;
    CertRoller* roller;
    const TimeAccess* time;
    const ConnectionTest* test;
    std::shared_ptr<websocket::Client> link;
};

asio::awaitable<void> on_rescue_message(std::span<const uint8_t> data, RescueLink c)
{
    bool keep = co_await handleRescueMessage(data, *c.signer, *c.roller, *c.time, *c.test);
    if (!keep) c.link->Close();
    co_return;
}
} // namespace

namespace {
// The signed HelpNeeded of this camera; none (the failure logged) when there is nothing to send.
std::optional<bwcprotocol::Frame> help_frame(const Identity& id, RescueSigner& signer, CertRoller& roller)
{
    auto csr = roller.CreateCSR();
    if (!csr) return std::nullopt;
    auto hash = signer.Hash();
    bwcprotocol::HelpNeeded help;
    help.Serial = id.Serial;
    help.Model = id.Model;
    help.Csr = bytes(*csr);
    help.RescueKeyHash = hash;
    auto sig = signer.Sign(helpNeededText(*csr, id.Serial, id.Model, hash));
    if (!sig) {
        log().Error("Failed to sign message, %v", sig.error());
        help.Signature = std::vector<uint8_t>{};
    } else {
        help.Signature = *sig;
    }
    auto frame = bwcprotocol::WsEncodeMsg(help);
    if (!frame) {
        log().Error("failed to encode help message %v", frame.error());
        return std::nullopt;
    }
    return *frame;
}
} // namespace

asio::awaitable<void> connectToRescue(std::string url, Identity id, RescueSigner& signer, CertRoller& roller,
                                      TimeAccess time, ConnectionTest test)
{
    websocket::DialOptions options;  // named: g++ 12 cannot hold the default argument in the frame
    auto client = co_await websocket::NewClient(url, std::nullopt, options);
    if (!client) {
        log().Info("Connect to SCU failed (rescue)");
        co_return;
    }
    std::shared_ptr<websocket::Client> link = *client;
    log().Info("Connected to SCU (rescue)");
    auto frame = help_frame(id, signer, roller);
    if (!frame) {
        link->Close();
        co_return;
    }
    co_await link->Write(*frame);
    RescueLink ctx{&signer, &roller, &time, &test, link};
    websocket::Handler handler = [ctx](std::span<const uint8_t> data) { return on_rescue_message(data, ctx); };
    co_await link->Listen(handler);
    log().Info("Connection to SCU (rescue) closed");
}

} // namespace bwc::certificate
