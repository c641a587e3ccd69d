#include "activation/certificate/certificate.h"
#include "tests/harness/pki/pki.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace cert = bwc::certificate;
namespace fs = std::filesystem;

namespace {

struct CertDir : ::testing::Test {
    void SetUp() override
    {
        char t[] = "/tmp/activation-cert-XXXXXX";
        paths.dir = mkdtemp(t);
    }
    void TearDown() override { fs::remove_all(paths.dir); }
    cert::Paths paths;
};

std::string slurp(const std::string& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

mode_t mode_of(const std::string& p)
{
    struct stat st{};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

std::span<const uint8_t> bytes(const std::string& s)
{
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Subject and public key of a PEM request, checking its signature.
struct ReqInfo {
    std::string subject;
    std::string pubkey;
    bool verified = false;
};
ReqInfo inspect(const std::string& pem)
{
    ReqInfo info;
    BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (!req) return info;
    char buf[256];
    X509_NAME_oneline(X509_REQ_get_subject_name(req), buf, sizeof buf);
    info.subject = buf;
    EVP_PKEY* key = X509_REQ_get0_pubkey(req);
    info.verified = X509_REQ_verify(req, key) == 1 && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA &&
                    EVP_PKEY_get_bits(key) == 2048 && X509_REQ_get_signature_nid(req) == NID_sha256WithRSAEncryption;
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(out, key);
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    info.pubkey.assign(data, size_t(n));
    BIO_free(out);
    X509_REQ_free(req);
    return info;
}

} // namespace

TEST_F(CertDir, KeyMadeOnceAndReusedByEveryRequest)
{
    auto first = cert::GetCertificateSigningRequest("SN123", paths);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->starts_with("-----BEGIN CERTIFICATE REQUEST-----"));
    EXPECT_EQ(mode_of(paths.private_key()), 0440u);
    std::string key = slurp(paths.private_key());
    EXPECT_TRUE(key.starts_with("-----BEGIN RSA PRIVATE KEY-----")) << key.substr(0, 40);

    auto second = cert::GetCertificateSigningRequest("SN123", paths);
    ASSERT_TRUE(second);
    EXPECT_EQ(slurp(paths.private_key()), key);
    auto a = inspect(*first), b = inspect(*second);
    EXPECT_TRUE(a.verified);
    EXPECT_EQ(a.subject, std::string("/O=") + cert::kOrganisation + "/CN=SN123");
    EXPECT_EQ(a.pubkey, b.pubkey);
}

TEST_F(CertDir, UnusableKeyFileFailsAndStays)
{
    for (std::string content : {"no pem block here\n",
                                "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"}) {
        { std::ofstream(paths.private_key()) << content; }
        EXPECT_FALSE(cert::GetCertificateSigningRequest("SN1", paths));
        EXPECT_EQ(slurp(paths.private_key()), content);
    }
}

TEST_F(CertDir, ClaimFilesStoredUnchangedWithMode0440)
{
    ASSERT_TRUE(cert::SetRootCA(bytes("ROOT\n"), paths));
    ASSERT_TRUE(cert::SetClientCertificate(bytes("CLIENT\n"), "scu-gen-2", paths));
    EXPECT_EQ(slurp(paths.root_ca()), "ROOT\n");
    EXPECT_EQ(slurp(paths.client_cert()), "CLIENT\n");
    EXPECT_EQ(slurp(paths.generation()), "scu-gen-2");
    for (auto p : {paths.root_ca(), paths.client_cert(), paths.generation()}) EXPECT_EQ(mode_of(p), 0440u) << p;
}

TEST_F(CertDir, FailedGenerationWriteKeepsTheNewClientCertificate)
{
    fs::create_directory(paths.generation());  // nothing can be renamed over it
    auto s = cert::SetClientCertificate(bytes("NEW\n"), "scu-gen-3", paths);
    EXPECT_FALSE(s);
    EXPECT_EQ(slurp(paths.client_cert()), "NEW\n");
}

TEST_F(CertDir, TlsConfigurationFromTheFiles)
{
    std::string pki = paths.dir + "/pki";
    ASSERT_TRUE(bwc::pki::write_set(pki, "scu-gen-1", "SN1"));
    for (auto f : {"root-ca.pem", "client-cert.pem", "private-key.pem", "cert-generation"})
        fs::copy_file(pki + "/camera/" + f, paths.dir + "/" + f);
    auto full = cert::GetTLSConfig(paths);
    EXPECT_TRUE(full.generation_readable);
    EXPECT_EQ(full.config.ServerName, slurp(paths.generation()));
    EXPECT_EQ(full.config.RootCAs, slurp(paths.root_ca()));
    EXPECT_FALSE(full.config.Certificate.empty());
    EXPECT_EQ(full.config.MinVersion, 0x0303);

    fs::remove(paths.root_ca());
    fs::remove(paths.client_cert());
    auto partial = cert::GetTLSConfig(paths);  // both logged, neither fatal
    EXPECT_TRUE(partial.generation_readable);
    EXPECT_TRUE(partial.config.RootCAs.empty());
    EXPECT_TRUE(partial.config.Certificate.empty());

    fs::remove(paths.generation());
    EXPECT_FALSE(cert::GetTLSConfig(paths).generation_readable);
}

TEST(HostName, OnlyDnsNamesServeAsServerName)
{
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"scu-gen-1", true},
        {"scu.example.org", true},
        {"a1", true},
        {std::string(63, 'a'), true},
        {"", false},
        {"scu-gen-1\n", false},
        {"scu gen", false},
        {"scu\r\nX-Injected: 1", false},
        {"-scu", false},
        {"scu-", false},
        {"scu..org", false},
        {"scu.", false},
        {std::string(64, 'a'), false},
        {"scu_gen", false},
        {"scu:8610", false},
    };
    for (const auto& c : cases) EXPECT_EQ(cert::ValidHostName(c.name), c.valid) << c.name;
}
