// Key pair, certificate request, certificate check and the rescue signatures, with OpenSSL.
#include "docked/certroll/certificate.h"

#include "docked/common/logger/logger.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace bwc::certificate {

namespace {
logger::Logger& log()
{
    static logger::Logger l("certificate:");
    return l;
}

std::string ssl_error()
{
    unsigned long e = ERR_get_error();
    if (!e) return "unknown OpenSSL failure";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct ReqFree { void operator()(X509_REQ* r) const { X509_REQ_free(r); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); } };
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string bio_text(BIO* b)
{
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    return std::string(p, static_cast<size_t>(n));
}

// The first PEM block of `text`: its name and its DER bytes.
bool first_pem(const std::string& text, std::string& name, std::vector<uint8_t>& der)
{
    BioPtr b(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    char *n = nullptr, *h = nullptr;
    unsigned char* d = nullptr;
    long len = 0;
    if (!b || PEM_read_bio(b.get(), &n, &h, &d, &len) != 1) {
        ERR_clear_error();
        return false;
    }
    name = n;
    der.assign(d, d + len);
    OPENSSL_free(n);
    OPENSSL_free(h);
    OPENSSL_free(d);
    return true;
}

// An RSA public key in PKCS#1 form from the first PEM block.
PkeyPtr pkcs1_public(const std::string& text)
{
    std::string name;
    std::vector<uint8_t> der;
    if (!first_pem(text, name, der) || name != "RSA PUBLIC KEY") return nullptr;
    const unsigned char* p = der.data();
    PkeyPtr k(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    return k;
}

PkeyPtr pkcs1_private(const std::string& text)
{
    std::string name;
    std::vector<uint8_t> der;
    if (!first_pem(text, name, der) || name != "RSA PRIVATE KEY") return nullptr;
    const unsigned char* p = der.data();
    PkeyPtr k(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    return k;
}

bool pss(EVP_PKEY_CTX* pctx, int saltlen)
{
    return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltlen) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha512()) > 0;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// CertRoller

CertRoller::CertRoller(std::string serial, std::shared_ptr<Fs> fs, std::string dir, std::string organisation)
    : serial_(std::move(serial)), fs_(std::move(fs)), dir_(std::move(dir)), organisation_(std::move(organisation)),
      bm_(fs_, dir_)
{
}

CertRoller::~CertRoller() { EVP_PKEY_free(pending_); }

Result<std::string> CertRoller::CreateCSR()
{
    if (!pending_) {
        pending_ = EVP_RSA_gen(2048);
        if (!pending_) {
            Error e = Error::wrap(Error(ssl_error()), "Failed to generate new private key: %w");
            log().Error(e.message());
            return fail(e);
        }
    }
    auto failed = [](const std::string& why) {
        Error e(std::string("Failed to create CSR: ") + why);
        log().Error(e.message());
        return fail(e);
    };
    std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
    if (!req || X509_REQ_set_version(req.get(), 0) != 1) return failed(ssl_error());
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(organisation_.c_str()), -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(serial_.c_str()),
                                   -1, -1, 0) != 1)
        return failed(ssl_error());
    if (X509_REQ_set_pubkey(req.get(), pending_) != 1) return failed(ssl_error());
    if (X509_REQ_sign(req.get(), pending_, EVP_sha256()) <= 0) return failed(ssl_error());
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509_REQ(out.get(), req.get()) != 1) return failed(ssl_error());
    return bio_text(out.get());
}

Status CertRoller::CheckCertificate(const std::string& client_cert_pem) const
{
    if (!pending_) return fail("Got signed certificate without pending CSR");
    BioPtr b(BIO_new_mem_buf(client_cert_pem.data(), static_cast<int>(client_cert_pem.size())));
    std::unique_ptr<X509, X509Free> cert(b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) {
        ERR_clear_error();
        return fail("client certificate is not a PEM certificate");
    }
    EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    if (!pub || EVP_PKEY_eq(pub, pending_) != 1) {
        ERR_clear_error();
        return fail("client certificate is not for the pending key");
    }
    char cn[256] = {};
    int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
    if (n < 0 || std::string(cn, static_cast<size_t>(n)) != serial_) {
        ERR_clear_error();
        return fail("client certificate is not for this camera's serial");
    }
    return {};
}

Status CertRoller::write_all(const std::string& root_ca, const std::string& client_cert, const std::string& key,
                             const std::string& generation)
{
    const std::pair<const char*, const std::string*> files[] = {
        {"client-cert.pem", &client_cert}, {"root-ca.pem", &root_ca}, {"private-key.pem", &key},
        {"cert-generation", &generation}};
    for (auto [name, data] : files) {
        std::string path = dir_ + name;
        if (auto st = fs_->Write(path, *data, 0440); !st) {
            Error e = Error::wrapf(st.error(), "Failed to write %s: %%w", path.c_str());
            log().Error("Failed to write new certificate: %v", e);
            return fail(e);
        }
    }
    return {};
}

asio::awaitable<Status> CertRoller::InstallSignedCertificate(std::string root_ca, std::string client_cert,
                                                             std::string generation, ConnectionTest test)
{
    if (!pending_) {
        log().Error("Got signed certificate without pending CSR");
        co_return fail("Got signed certificate without pending CSR");
    }
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_PrivateKey_traditional(out.get(), pending_, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        co_return fail("Could not encode the pending key: " + ssl_error());
    std::string key = bio_text(out.get());
    auto cfg = websocket::tlsConfigFromPEM(root_ca, key, client_cert, generation);
    if (!cfg) {
        Error e = Error::wrap(cfg.error(), "Could not get TLS config of new certificate: %w");
        log().Error(e.message());
        co_return fail(e);
    }
    auto tested = co_await test(*cfg);
    if (!tested) {
        Error e = Error::wrap(tested.error(), "Could not connect using new certificate: %w");
        log().Error(e.message());
        co_return fail(e);
    }
    EVP_PKEY_free(pending_);
    pending_ = nullptr;
    co_return bm_.WithBackup([&] { return write_all(root_ca, client_cert, key, generation); });
}

// ---------------------------------------------------------------------------------------------
// rescueSigner

rescueSigner::rescueSigner(std::shared_ptr<Fs> fs, std::string dir)
    : fs_(std::move(fs)), pubKeyPath_(dir + "rescue-pub-key.pem"), privKeyPath_(dir + "private-key.pem")
{
}

Status rescueSigner::StoreKey(const std::string& pem)
{
    if (!pkcs1_public(pem)) return fail("publicKey is not a PEM encoded RSA Public Key");
    return fs_->Write(pubKeyPath_, pem, 0640);
}

std::vector<uint8_t> rescueSigner::Hash()
{
    auto text = fs_->Read(pubKeyPath_);
    if (!text || !pkcs1_public(*text)) return {};
    std::vector<uint8_t> out(20);
    unsigned n = 0;
    if (EVP_Digest(text->data(), text->size(), out.data(), &n, EVP_sha1(), nullptr) != 1) return {};
    return out;
}

Result<std::vector<uint8_t>> rescueSigner::Sign(const std::vector<uint8_t>& message)
{
    auto text = fs_->Read(privKeyPath_);
    PkeyPtr key = text ? pkcs1_private(*text) : nullptr;
    if (!key) return fail("No key to sign with");
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha512(), nullptr, key.get()) != 1 ||
        !pss(pctx, RSA_PSS_SALTLEN_MAX) ||
        EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1)
        return fail("sign: " + ssl_error());
    std::vector<uint8_t> sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1)
        return fail("sign: " + ssl_error());
    sig.resize(len);
    return sig;
}

Status rescueSigner::Verify(const std::vector<uint8_t>& message, const std::vector<uint8_t>& signature)
{
    auto text = fs_->Read(pubKeyPath_);
    PkeyPtr key = text ? pkcs1_public(*text) : nullptr;
    if (!key) return fail("No key to verify with");
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha512(), nullptr, key.get()) != 1 ||
        !pss(pctx, RSA_PSS_SALTLEN_AUTO))
        return fail("verify: " + ssl_error());
    if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) != 1) {
        ERR_clear_error();
        return fail("crypto/rsa: verification error");
    }
    return {};
}

} // namespace bwc::certificate
