#include "activation/certificate/certificate.h"

#include "docked/common/logger/logger.h"
#include "docked/common/safeio/safeio.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace bwc::certificate {
namespace {

constexpr mode_t kMode = 0440;

logger::Logger& log()
{
    static logger::Logger l("certificate:");
    return l;
}

template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Req = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

std::unexpected<Error> ssl_fail(const char* what)
{
    unsigned long e = ERR_get_error();
    char buf[256] = "";
    if (e) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return failf("%s: %s", what, e ? buf : "unknown error");
}

Result<std::string> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return failf("open %s: %s", path.c_str(), std::strerror(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return failf("read %s: failed", path.c_str());
    return ss.str();
}

std::string bio_text(BIO* b)
{
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    return std::string(data, size_t(n));
}

Result<Pkey> make_key(const Paths& paths)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) <= 0 || EVP_PKEY_keygen(ctx.get(), &raw) <= 0)
        return ssl_fail("generate the device key");
    Pkey key(raw);
    Bio out(BIO_new(BIO_s_mem()));
    // The traditional form of an RSA key is PKCS#1 in a "RSA PRIVATE KEY" block.
    if (!out || PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return ssl_fail("encode the device key");
    auto pem = bio_text(out.get());
    if (auto s = safeio::WriteFile(paths.private_key(), std::string_view(pem), kMode, true); !s) return fail(s.error());
    return key;
}

// The device key: read from its file, made when the file cannot be read.
Result<Pkey> getPrivateRSAKey(const Paths& paths)
{
    auto text = read_file(paths.private_key());
    if (!text) return make_key(paths);
    Bio in(BIO_new_mem_buf(text->data(), int(text->size())));
    char *name = nullptr, *header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &der, &len) != 1) {
        ERR_clear_error();
        return failf("%s: no PEM block", paths.private_key().c_str());
    }
    const unsigned char* p = der;
    Pkey key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    if (!key) return ssl_fail("parse the device key");
    return key;
}

Status write(const std::string& path, std::span<const uint8_t> data)
{
    return safeio::WriteFile(path, std::span<const char>(reinterpret_cast<const char*>(data.data()), data.size()),
                             kMode, true);
}

} // namespace

Result<std::string> GetCertificateSigningRequest(const std::string& serial, const Paths& paths)
{
    auto key = getPrivateRSAKey(paths);
    if (!key) return fail(key.error());
    Req req(X509_REQ_new());
    if (!req || X509_REQ_set_version(req.get(), 0) != 1) return ssl_fail("create the request");
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(kOrganisation),
                                   -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(serial.c_str()),
                                   -1, -1, 0) != 1)
        return ssl_fail("name the request");
    if (X509_REQ_set_pubkey(req.get(), key->get()) != 1 || X509_REQ_sign(req.get(), key->get(), EVP_sha256()) <= 0)
        return ssl_fail("sign the request");
    Bio out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509_REQ(out.get(), req.get()) != 1) return ssl_fail("encode the request");
    return bio_text(out.get());
}

Status SetRootCA(std::span<const uint8_t> pem, const Paths& paths)
{
    log().Info("Setting root CA");
    return write(paths.root_ca(), pem);
}

Status SetClientCertificate(std::span<const uint8_t> pem, std::string_view generation, const Paths& paths)
{
    log().Info("Setting client cert");
    if (auto s = write(paths.client_cert(), pem); !s) return s;
    return write(paths.generation(),
                 std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(generation.data()), generation.size()));
}

bool ValidHostName(std::string_view name) { return websocket::ValidHostName(name); }

TLSResult GetTLSConfig(const Paths& paths)
{
    TLSResult r;
    if (auto ca = read_file(paths.root_ca())) r.config.RootCAs = *ca;
    else log().Error("Failed to load root CA, %s", ca.error());

    auto cert = read_file(paths.client_cert());
    auto key = read_file(paths.private_key());
    bool loaded = cert && key && websocket::tlsConfigFromPEM(r.config.RootCAs, *key, *cert, "").has_value();
    if (loaded) {
        r.config.Certificate = *cert;
        r.config.PrivateKey = *key;
    } else {
        log().Error("Failed to load client cert");
    }

    auto gen = read_file(paths.generation());
    if (!gen) {
        r.generation_readable = false;
        return r;
    }
    r.config.ServerName = *gen;
    return r;
}

} // namespace bwc::certificate
