// Certificate roll, backup and rescue against an independently made PKI; requests and signatures
// are checked with the OpenSSL library directly.
#include "docked/certroll/certificate.h"
#include "docked/certroll/tests/crypto_helpers.h"
#include "tests/harness/pki/pki.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace bwc;
using namespace bwc::certificate;
using namespace bwc::certtest;
namespace fs = std::filesystem;

namespace {

const char* const kFiles[] = {"private-key.pem", "root-ca.pem", "client-cert.pem", "cert-generation"};

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Fails the first write of one path.
struct FailingFs : Fs {
    std::string fail_path;
    Status Write(const std::string& path, const std::string& data, unsigned mode) override
    {
        if (path == fail_path) {
            fail_path.clear();
            return fail("disk full");
        }
        return Fs::Write(path, data, mode);
    }
};

template <class T>
asio::awaitable<void> store(asio::awaitable<T> a, std::optional<T>* out)
{
    out->emplace(co_await std::move(a));
}

template <class T>
T run(asio::awaitable<T> a)
{
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, store(std::move(a), &out), asio::detached);
    io.run();
    return std::move(*out);
}

int g_tests = 0;
ConnectionTest passing = [](const websocket::TLSConfig&) -> asio::awaitable<Status> {
    ++g_tests;
    co_return Status{};
};
ConnectionTest failing = [](const websocket::TLSConfig&) -> asio::awaitable<Status> {
    ++g_tests;
    co_return fail("dial tcp: connection refused");
};

struct Certs : ::testing::Test {
    fs::path root, dir;
    pki::KeyPair ca;
    std::map<std::string, std::string> before;
    const std::string serial = "SN-4711";

    void SetUp() override
    {
        root = fs::temp_directory_path() / ("certroll-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        ASSERT_TRUE(pki::write_set(root.string(), "scu.test", serial));
        dir = root / "camera";
        ca = {slurp(root / "ca.pem"), slurp(root / "ca-key.pem")};
        for (auto f : kFiles) before[f] = slurp(dir / f);
        g_tests = 0;
    }
    void TearDown() override { fs::remove_all(root); }
    std::string d() const { return dir.string() + "/"; }
    void expect_unchanged()
    {
        for (auto f : kFiles) EXPECT_EQ(slurp(dir / f), before[f]) << f;
        EXPECT_FALSE(fs::exists(dir / "backup.complete"));
    }
};

std::string text(const Status& s) { return s ? "" : s.error().message(); }

} // namespace

TEST_F(Certs, RequestHasOnlyTheGivenSubjectAndReusesItsKey)
{
    CertRoller roller(serial, std::make_shared<Fs>(), d(), "Example Org");
    auto csr = roller.CreateCSR();
    ASSERT_TRUE(csr);
    EXPECT_EQ(csr->rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
    BIO* b = BIO_new_mem_buf(csr->data(), static_cast<int>(csr->size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    ASSERT_NE(req, nullptr);
    EVP_PKEY* pub = X509_REQ_get_pubkey(req);
    EXPECT_EQ(X509_REQ_verify(req, pub), 1);
    EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
    EXPECT_EQ(X509_REQ_get_signature_nid(req), NID_sha256WithRSAEncryption);
    X509_NAME* name = X509_REQ_get_subject_name(req);
    ASSERT_EQ(X509_NAME_entry_count(name), 2);
    char buf[64];
    X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf);
    EXPECT_STREQ(buf, serial.c_str());
    X509_NAME_get_text_by_NID(name, NID_organizationName, buf, sizeof buf);
    EXPECT_STREQ(buf, "Example Org");
    STACK_OF(X509_EXTENSION)* ext = X509_REQ_get_extensions(req);
    EXPECT_EQ(ext ? sk_X509_EXTENSION_num(ext) : 0, 0);
    sk_X509_EXTENSION_pop_free(ext, X509_EXTENSION_free);

    // A second request in the same pass is for the same key.
    auto again = roller.CreateCSR();
    ASSERT_TRUE(again);
    b = BIO_new_mem_buf(again->data(), static_cast<int>(again->size()));
    X509_REQ* req2 = PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    EVP_PKEY* pub2 = X509_REQ_get_pubkey(req2);
    EXPECT_EQ(EVP_PKEY_eq(pub, pub2), 1);
    EVP_PKEY_free(pub2);
    X509_REQ_free(req2);
    EVP_PKEY_free(pub);
    X509_REQ_free(req);
}

TEST_F(Certs, InstallOnlyAfterAGoodTest)
{
    CertRoller roller(serial, std::make_shared<Fs>(), d());
    auto none = run(roller.InstallSignedCertificate(ca.cert_pem, before["client-cert.pem"], "gen2", passing));
    EXPECT_EQ(text(none), "Got signed certificate without pending CSR");

    auto csr = roller.CreateCSR();
    ASSERT_TRUE(csr);
    std::string cert = sign_csr(*csr, ca);
    // A certificate for another key fails before the test and changes nothing.
    auto other = run(roller.InstallSignedCertificate(ca.cert_pem, before["client-cert.pem"], "gen2", passing));
    EXPECT_EQ(text(other).rfind("Could not get TLS config of new certificate: ", 0), 0u) << text(other);
    EXPECT_EQ(g_tests, 0);
    auto refused = run(roller.InstallSignedCertificate(ca.cert_pem, cert, "gen2", failing));
    EXPECT_EQ(text(refused), "Could not connect using new certificate: dial tcp: connection refused");
    expect_unchanged();

    ASSERT_TRUE(run(roller.InstallSignedCertificate(ca.cert_pem, cert, "gen2", passing)));
    EXPECT_FALSE(roller.HasPendingKey());
    EXPECT_EQ(slurp(dir / "client-cert.pem"), cert);
    EXPECT_EQ(slurp(dir / "cert-generation"), "gen2");
    EXPECT_EQ(slurp(dir / "private-key.pem").rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(fs::status(dir / "client-cert.pem").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read);
    for (auto f : kFiles) EXPECT_FALSE(fs::exists(dir / (std::string(f) + ".backup"))) << f;
    EXPECT_FALSE(fs::exists(dir / "backup.complete"));
}

TEST_F(Certs, FailedWriteRestoresEveryFile)
{
    for (const char* f : {"client-cert.pem", "root-ca.pem", "private-key.pem", "cert-generation"}) {
        SCOPED_TRACE(f);
        auto ffs = std::make_shared<FailingFs>();
        ffs->fail_path = d() + f;
        CertRoller roller(serial, ffs, d());
        auto csr = roller.CreateCSR();
        ASSERT_TRUE(csr);
        auto st = run(roller.InstallSignedCertificate(ca.cert_pem, sign_csr(*csr, ca), "gen2", passing));
        EXPECT_EQ(text(st), "Failed to write " + d() + f + ": disk full");
        expect_unchanged();
    }
}

TEST_F(Certs, MarkerLeftByAPowerLossRestoresTheOldFiles)
{
    BackupManager bm(std::make_shared<Fs>(), d());
    ASSERT_TRUE(bm.CreateBackup());
    std::ofstream(dir / "client-cert.pem", std::ios::trunc) << "half written";
    ASSERT_TRUE(fs::exists(bm.marker()));
    ASSERT_TRUE(bm.RestoreBackup());
    expect_unchanged();
    // Without a complete backup there is nothing to restore from.
    EXPECT_FALSE(bm.RestoreBackup());
}

TEST_F(Certs, RescueKeyAndSignatures)
{
    rescueSigner signer(std::make_shared<Fs>(), d());
    fs::remove(dir / "rescue-pub-key.pem");
    EXPECT_TRUE(signer.Hash().empty());
    EXPECT_EQ(text(signer.Verify({1}, {2})), "No key to verify with");

    EVP_PKEY* rescue_priv = read_key(slurp(root / "rescue-priv-key.pem"), true);
    std::string spki = slurp(root / "rescue-pub-key.pem");
    for (const std::string& bad : {spki, std::string("junk"), before["client-cert.pem"]})
        EXPECT_EQ(text(signer.StoreKey(bad)), "publicKey is not a PEM encoded RSA Public Key");
    std::string pkcs1 = pkcs1_public(rescue_priv);
    ASSERT_TRUE(signer.StoreKey(pkcs1));
    EXPECT_EQ(slurp(dir / "rescue-pub-key.pem"), pkcs1);
    std::vector<uint8_t> sha1(20);
    unsigned n = 0;
    EVP_Digest(pkcs1.data(), pkcs1.size(), sha1.data(), &n, EVP_sha1(), nullptr);
    EXPECT_EQ(signer.Hash(), sha1);

    // The camera signs with its key and the largest salt; any salt length verifies.
    std::vector<uint8_t> msg = {'h', 'e', 'l', 'p'};
    auto sig = signer.Sign(msg);
    ASSERT_TRUE(sig);
    EVP_PKEY* camera = read_key(before["private-key.pem"], true);
    EXPECT_TRUE(pss_verify(camera, msg, *sig, 190));
    for (int salt : {0, 32, 64}) EXPECT_TRUE(signer.Verify(msg, pss_sign(rescue_priv, msg, salt))) << salt;
    EXPECT_FALSE(signer.Verify(msg, pss_sign(camera, msg, 32)));
    EVP_PKEY_free(camera);
    EVP_PKEY_free(rescue_priv);
}

TEST_F(Certs, RescueRenewalChecksBeforeTouchingTheClock)
{
    EVP_PKEY* rescue_priv = read_key(slurp(root / "rescue-priv-key.pem"), true);
    rescueSigner signer(std::make_shared<Fs>(), d());
    ASSERT_TRUE(signer.StoreKey(pkcs1_public(rescue_priv)));
    auto forger = pki::make_rsa_keys();
    ASSERT_TRUE(forger);
    EVP_PKEY* forged_key = read_key(forger->key_pem, true);
    const int64_t now = 1'800'000'000;

    struct Case {
        const char* name;
        bool forged, replayed;
        int64_t offset;
        std::string zone;
        bool sets_time, installs;
    };
    const Case cases[] = {
        {"forged signature", true, false, 3600, "UTC", false, false},
        {"replayed certificate of an earlier request", false, true, 3600, "UTC", false, false},
        {"11 s off", false, false, 11, "Europe/Oslo", true, true},
        {"10 s off, same zone", false, false, -10, "Europe/Oslo", false, true},
        {"other zone", false, false, 0, "UTC", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CertRoller roller(serial, std::make_shared<Fs>(), d());
        auto csr = roller.CreateCSR();
        ASSERT_TRUE(csr);
        bwcprotocol::RenewCertificates m;
        std::string cert = c.replayed ? before["client-cert.pem"] : sign_csr(*csr, ca);
        m.Cert.RootCA = std::vector<uint8_t>(ca.cert_pem.begin(), ca.cert_pem.end());
        m.Cert.ClientCert = std::vector<uint8_t>(cert.begin(), cert.end());
        m.Cert.CertGeneration = "gen3";
        m.Time.TimeUtc = now + c.offset;
        m.Time.TimeZone = c.zone;
        m.Signature = pss_sign(c.forged ? forged_key : rescue_priv, renewText(m), 64);
        auto frame = bwcprotocol::WsEncodeMsg(m);
        ASSERT_TRUE(frame);

        int set_calls = 0;
        TimeAccess time{[] { return std::string("Europe/Oslo"); }, [=] { return now; },
                        [&](int64_t, const std::string&) {
                            ++set_calls;
                            return Status{};
                        }};
        bool keep = run(handleRescueMessage(*frame, signer, roller, time, passing));
        EXPECT_FALSE(keep);
        EXPECT_EQ(set_calls, c.sets_time ? 1 : 0);
        if (c.installs) {
            EXPECT_EQ(slurp(dir / "client-cert.pem"), cert);
            for (auto f : kFiles) before[f] = slurp(dir / f);
        } else {
            expect_unchanged();
        }
    }
    // A frame that does not decode is dropped and the link stays.
    CertRoller roller(serial, std::make_shared<Fs>(), d());
    TimeAccess time{[] { return std::string(); }, [] { return int64_t(0); },
                    [](int64_t, const std::string&) { return Status{}; }};
    const uint8_t junk[] = {0x50, '{'};
    EXPECT_TRUE(run(handleRescueMessage(junk, signer, roller, time, passing)));
    EVP_PKEY_free(forged_key);
    EVP_PKEY_free(rescue_priv);
}
