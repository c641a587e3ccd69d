// OpenSSL helpers of the certificate tests: the controller's side (signing requests, signing and
// verifying rescue messages) made with the library directly, not with the code under test.
#pragma once

#include "tests/harness/pki/pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace bwc::certtest {

// Parses a PEM key from memory; the caller owns the result and frees it with EVP_PKEY_free. Text
// that does not parse gives null. The public branch expects the "PUBLIC KEY" form, so the output
// of pkcs1_public cannot be read back here.
inline EVP_PKEY* read_key(const std::string& pem, bool priv)
{
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = priv ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr)
                       : PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return k;
}

// PKCS#1 "RSA PUBLIC KEY" text of an RSA key.
inline std::string pkcs1_public(EVP_PKEY* k)
{
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PublicKey allocates the buffer itself, hence the OPENSSL_free
    // below.
    int n = i2d_PublicKey(k, &der);
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio(b, "RSA PUBLIC KEY", "", der, n);
    OPENSSL_free(der);
    char* p = nullptr;
    long len = BIO_get_mem_data(b, &p);
    // p points into the BIO's own buffer, so the text is copied before the BIO is freed.
    std::string s(p, static_cast<size_t>(len));
    BIO_free(b);
    return s;
}

// The controller's side: a certificate for the request, signed by the CA.
inline std::string sign_csr(const std::string& csr_pem, const pki::KeyPair& ca)
{
    BIO* b = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    b = BIO_new_mem_buf(ca.cert_pem.data(), static_cast<int>(ca.cert_pem.size()));
    X509* cacert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    EVP_PKEY* cakey = read_key(ca.key_pem, true);
    X509* c = X509_new();
    // The version field counts from zero: 2 means X.509 v3.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 77);
    X509_set_issuer_name(c, X509_get_subject_name(cacert));
    X509_set_subject_name(c, X509_REQ_get_subject_name(req));
    // This returns a reference of its own, released below; the certificate keeps a separate one.
    EVP_PKEY* pub = X509_REQ_get_pubkey(req);
    X509_set_pubkey(c, pub);
    // Backdated by an hour so that a slightly slow clock still accepts the certificate; it runs
    // out a day from now.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400);
    // The signature covers the fields set above, so signing comes last.
    X509_sign(c, cakey, EVP_sha256());
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, c);
    char* p = nullptr;
    long len = BIO_get_mem_data(out, &p);
    std::string s(p, static_cast<size_t>(len));
    BIO_free(out);
    EVP_PKEY_free(pub);
    EVP_PKEY_free(cakey);
    X509_free(c);
    X509_free(cacert);
    X509_REQ_free(req);
    return s;
}

// RSA-PSS with SHA-512 for both the digest and MGF1. The salt must fit the key: a 2048-bit key
// allows at most 256 - 64 - 2 = 190 bytes.
inline std::vector<uint8_t> pss_sign(EVP_PKEY* key, const std::vector<uint8_t>& msg, int saltlen)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Owned by ctx and released with it.
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(ctx, &pctx, EVP_sha512(), nullptr, key);
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltlen);
    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha512());
    size_t len = 0;
    // The first call only reports the largest signature size; the second signs and sets the actual
    // length.
    EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size());
    std::vector<uint8_t> sig(len);
    EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return sig;
}

// The digests and the salt length must equal the signer's; a valid signature made with another
// salt length is refused.
inline bool pss_verify(EVP_PKEY* key, const std::vector<uint8_t>& msg, const std::vector<uint8_t>& sig, int saltlen)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestVerifyInit(ctx, &pctx, EVP_sha512(), nullptr, key);
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltlen);
    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha512());
    // A mismatch gives 0 and other failures may be negative, so only 1 counts as success.
    bool ok = EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

} // namespace bwc::certtest
