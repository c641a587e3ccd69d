// The whole rescue dialogue against sim-controller: the camera dials "/rescue" and sends a signed
// HelpNeeded; the test checks the request with OpenSSL, the simulator checks it too and, told so
// through its control socket, answers with a RenewCertificates signed with the rescue key, and the
// camera installs the new certificate after a test connection to the secure endpoint.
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

std::vector<uint8_t> unhex(const std::string& h)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

X509* read_cert(const std::string& pem)
{
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return c;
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

// The installed simulator inside the sandbox, the built one otherwise.
Result<std::unique_ptr<simctl::SimController>> start_simulator(const std::string& workdir)
{
    std::string program = access(simctl::SimController::kInstalledPath, X_OK) == 0
                              ? simctl::SimController::kInstalledPath
                              : BWC_SIM_CONTROLLER_PATH;
    return simctl::SimController::start(workdir, "scu-gen-1", program);
}

} // namespace

TEST(RescueDialogue, RenewsTheCertificateThroughTheSimulator)
{
    char tmpl[] = "/tmp/rescue-dialogue-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    auto started = start_simulator(tmpl);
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

    // The simulator checked the same request on its side and answers it: a certificate signed by
    // the controller CA from the request, signed with the rescue private key.
    auto checked = sim->wait_event("help " + id + " ");
    ASSERT_TRUE(checked) << checked.error().message();
    EXPECT_EQ(*checked, "help " + id + " serial=SN-77 verified=yes");
    ASSERT_TRUE(sim->command("renew " + id + " " + std::to_string(::time(nullptr) + 3600) + " UTC"));
    EXPECT_TRUE(sim->wait_event("closed " + id, 15000));
    loop.join();
    EXPECT_TRUE(ended);

    EXPECT_EQ(set_time, 1);
    // The installed certificate, checked with OpenSSL: issued by the controller CA, for the serial,
    // and for the key now in place.
    const std::string cert = slurp(certs / "client-cert.pem");
    EXPECT_NE(cert, old_cert);
    X509* issued = read_cert(cert);
    X509* ca = read_cert(slurp(pki / "ca.pem"));
    ASSERT_NE(issued, nullptr);
    ASSERT_NE(ca, nullptr);
    EVP_PKEY* ca_key = X509_get_pubkey(ca);
    EXPECT_EQ(X509_verify(issued, ca_key), 1);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(issued), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "SN-77");
    EVP_PKEY* installed_key = read_key(slurp(certs / "private-key.pem"), true);
    EXPECT_EQ(X509_check_private_key(issued, installed_key), 1);
    EVP_PKEY_free(installed_key);
    EVP_PKEY_free(ca_key);
    X509_free(ca);
    X509_free(issued);
    EXPECT_FALSE(fs::exists(certs / "backup.complete"));
    EVP_PKEY_free(rescue_priv);
    sim.reset();
    fs::remove_all(tmpl);
}

// Requests the controller must not answer: signed with a key other than the camera's, or naming
// a rescue key other than the controller's. The simulator reports why and refuses to renew.
TEST(RescueDialogue, SimulatorRefusesUntrustedHelpRequests)
{
    char tmpl[] = "/tmp/rescue-refused-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    auto started = start_simulator(tmpl);
    ASSERT_TRUE(started) << started.error().message();
    auto& sim = *started;
    fs::path pki = sim->pki_dir();
    EVP_PKEY* rescue_priv = read_key(slurp(pki / "rescue-priv-key.pem"), true);
    EVP_PKEY* camera = read_key(slurp(pki / "camera" / "private-key.pem"), true);
    EVP_PKEY* other = read_key(slurp(pki / "ca-key.pem"), true);
    std::vector<uint8_t> good_hash(20);
    {
        std::string pem = pkcs1_public(rescue_priv);
        unsigned n = 0;
        EVP_Digest(pem.data(), pem.size(), good_hash.data(), &n, EVP_sha1(), nullptr);
    }
    struct Case {
        const char* name;
        EVP_PKEY* signer;
        bool wrong_hash;
        const char* why;
    } cases[] = {
        {"signed with another key", other, false, "signature"},
        {"another rescue key", camera, true, "rescue-key-hash"},
    };
    std::string url = websocket::url("ws", sim->insecure_endpoint(), "/rescue");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bwcprotocol::HelpNeeded help;
        help.Serial = "SN-77";
        help.Model = "CAM-3";
        std::string csr = "-----BEGIN CERTIFICATE REQUEST-----\n-----END CERTIFICATE REQUEST-----\n";
        help.Csr = std::vector<uint8_t>(csr.begin(), csr.end());
        std::vector<uint8_t> hash = good_hash;
        if (c.wrong_hash) hash[0] ^= 1;
        help.RescueKeyHash = hash;
        help.Signature = pss_sign(c.signer, helpNeededText(csr, "SN-77", "CAM-3", hash), 32);
        auto frame = bwcprotocol::WsEncodeMsg(help);
        ASSERT_TRUE(frame);
        asio::io_context io;
        std::shared_ptr<websocket::Client> link;
        std::vector<uint8_t> wire(frame->begin(), frame->end());
        auto* slot = &link;
        auto send = [url, wire, slot]() -> asio::awaitable<void> {
            // Arguments are named: g++ 12 frees a braced temporary in a co_await expression twice.
            std::optional<websocket::TLSConfig> no_tls;
            websocket::DialOptions opt;
            auto cl = co_await websocket::NewClient(url, no_tls, opt);
            if (!cl) co_return;
            *slot = *cl;
            co_await (*slot)->Write(std::span<const uint8_t>(wire));
        };
        asio::co_spawn(io, send(), asio::detached);
        io.run_for(std::chrono::seconds(5));
        ASSERT_NE(link, nullptr);
        auto open = sim->wait_event("open ");
        ASSERT_TRUE(open);
        std::string id = open->substr(5, open->find(' ', 5) - 5);
        auto checked = sim->wait_event("help " + id + " ");
        ASSERT_TRUE(checked) << checked.error().message();
        EXPECT_EQ(*checked, "help " + id + " serial=SN-77 verified=no " + c.why);
        auto renew = sim->command("renew " + id);
        ASSERT_FALSE(renew);
        EXPECT_NE(renew.error().message().find("did not verify"), std::string::npos) << renew.error().message();
        link->Close();
        io.restart();
        io.run_for(std::chrono::milliseconds(200));
    }
    EXPECT_FALSE(sim->command("renew 999"));
    EVP_PKEY_free(other);
    EVP_PKEY_free(camera);
    EVP_PKEY_free(rescue_priv);
    sim.reset();
    fs::remove_all(tmpl);
}
