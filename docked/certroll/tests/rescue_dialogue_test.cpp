// The whole rescue dialogue against sim-controller: the camera dials "/rescue" and sends a signed
// HelpNeeded; the test plays the controller through the simulator's control socket, checks the
// request with OpenSSL, answers with a RenewCertificates signed with the rescue key, and the camera
// installs the new certificate after a test connection to the secure endpoint.
#include "docked/certroll/certificate.h"
#include "docked/certroll/tests/crypto_helpers.h"
#include "sim/controller/control_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace bwc;
using namespace bwc::certificate;
using namespace bwc::certtest;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string hex(const std::vector<uint8_t>& v)
{
    static const char* d = "0123456789abcdef";
    std::string out;
    for (uint8_t c : v) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::vector<uint8_t> unhex(const std::string& h)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

std::string text(const bwcprotocol::Bytes& b) { return b ? std::string(b->begin(), b->end()) : std::string(); }

// The connection test of the docked session: a dial of the secure endpoint with the new files.
ConnectionTest dial_test(std::string url)
{
    return [url](const websocket::TLSConfig& cfg) -> asio::awaitable<Status> {
        websocket::DialOptions opt;
        auto c = co_await websocket::NewClient(url, cfg, opt);
        if (!c) co_return fail(c.error());
        (*c)->Close();
        co_return Status{};
    };
}

} // namespace

TEST(RescueDialogue, RenewsTheCertificateThroughTheSimulator)
{
    char tmpl[] = "/tmp/rescue-dialogue-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string program = access(simctl::SimController::kInstalledPath, X_OK) == 0
                              ? simctl::SimController::kInstalledPath
                              : BWC_SIM_CONTROLLER_PATH;
    auto started = simctl::SimController::start(tmpl, "scu-gen-1", program);
    ASSERT_TRUE(started) << started.error().message();
    auto& sim = *started;
    fs::path pki = sim->pki_dir();
    fs::path certs = fs::path(tmpl) / "certs";
    fs::create_directories(certs);
    for (auto f : {"private-key.pem", "root-ca.pem", "client-cert.pem", "cert-generation"})
        fs::copy_file(pki / "camera" / f, certs / f);
    std::string dir = certs.string() + "/";
    const std::string old_cert = slurp(certs / "client-cert.pem");

    EVP_PKEY* rescue_priv = read_key(slurp(pki / "rescue-priv-key.pem"), true);
    rescueSigner signer(std::make_shared<Fs>(), dir);
    ASSERT_TRUE(signer.StoreKey(pkcs1_public(rescue_priv)));
    CertRoller roller("SN-77", std::make_shared<Fs>(), dir);
    int set_time = 0;
    TimeAccess time{[] { return std::string("UTC"); }, [] { return int64_t(::time(nullptr)); },
                    [&](int64_t, const std::string&) {
                        ++set_time;
                        return Status{};
                    }};
    auto test = dial_test(websocket::url("wss", sim->secure_endpoint(), "/docked"));

    asio::io_context io;
    bool ended = false;
    // Arguments are named: g++ 12 frees a braced temporary in a co_await expression twice.
    Identity camera_id{"SN-77", "CAM-3"};
    std::string rescue_url = websocket::url("ws", sim->insecure_endpoint(), "/rescue");
    auto dialogue = [&]() -> asio::awaitable<void> {
        co_await connectToRescue(rescue_url, camera_id, signer, roller, time, test);
        ended = true;
    };
    asio::co_spawn(io, dialogue(), asio::detached);
    std::thread loop([&] { io.run(); });

    auto open = sim->wait_event("open ");
    ASSERT_TRUE(open);
    std::string id = open->substr(5, open->find(' ', 5) - 5);
    auto recv = sim->wait_event("recv " + id + " ");
    ASSERT_TRUE(recv);
    auto msg = bwcprotocol::WsDecodeMsg(unhex(recv->substr(6 + id.size())));
    ASSERT_TRUE(msg) << msg.error().message();
    auto* help = std::get_if<bwcprotocol::HelpNeeded>(&*msg);
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->Serial, "SN-77");
    EXPECT_EQ(help->Model, "CAM-3");
    // The request is signed with the camera's current key over CSR, serial, model and key hash.
    EXPECT_EQ(help->RescueKeyHash, bwcprotocol::Bytes(signer.Hash()));
    EVP_PKEY* camera = read_key(slurp(certs / "private-key.pem"), true);
    std::vector<uint8_t> signed_text = helpNeededText(text(help->Csr), "SN-77", "CAM-3", signer.Hash());
    EXPECT_TRUE(pss_verify(camera, signed_text, help->Signature.value_or(std::vector<uint8_t>{}), 190));
    EVP_PKEY_free(camera);

    bwcprotocol::RenewCertificates renew;
    std::string cert = sign_csr(text(help->Csr), {slurp(pki / "ca.pem"), slurp(pki / "ca-key.pem")});
    std::string ca = slurp(pki / "ca.pem");
    renew.Cert.RootCA = std::vector<uint8_t>(ca.begin(), ca.end());
    renew.Cert.ClientCert = std::vector<uint8_t>(cert.begin(), cert.end());
    renew.Cert.CertGeneration = "scu-gen-1";
    renew.Time.TimeUtc = ::time(nullptr) + 3600;
    renew.Time.TimeZone = "UTC";
    renew.Signature = pss_sign(rescue_priv, renewText(renew), 32);
    auto frame = bwcprotocol::WsEncodeMsg(renew);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(sim->command("send " + id + " " + hex(*frame)));
    EXPECT_TRUE(sim->wait_event("closed " + id, 15000));
    loop.join();
    EXPECT_TRUE(ended);

    EXPECT_EQ(set_time, 1);
    EXPECT_EQ(slurp(certs / "client-cert.pem"), cert);
    EXPECT_NE(cert, old_cert);
    EXPECT_FALSE(fs::exists(certs / "backup.complete"));
    EVP_PKEY_free(rescue_priv);
    sim.reset();
    fs::remove_all(tmpl);
}
