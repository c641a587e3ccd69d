/*
 * Creates keys and X.509 certificates with OpenSSL and hands them around as PEM text. CAs and
 * issued certificates share one builder: without an issuer it signs with the new key itself,
 * otherwise with the issuer parsed back from its PEM. Signing a request is a separate path,
 * because there the key pair stays with the requester. The set writer combines these into a
 * directory of good and deliberately bad certificates, and stops at the first failure, leaving
 * what it has already written.
 */
#include "tests/harness/pki/pki.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sys/stat.h>

namespace bwc::pki {

namespace {

// These deleters tie OpenSSL objects to unique_ptr, so that the many early returns below free
// them.
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Reports the oldest queued OpenSSL error and then empties the queue, so that leftovers are not
// blamed on a later failure. Call it right after the failing call.
std::unexpected<Error> ossl_fail(const char* what)
{
    char buf[256] = "";
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    ERR_clear_error();
    return failf("pki: %s: %s", what, buf);
}

// Returns null when generation fails; callers check for that before using the key. Any type other
// than Rsa2048 gives a P-256 key.
PkeyPtr new_key(KeyType t)
{
    if (t == KeyType::Rsa2048) return PkeyPtr(EVP_RSA_gen(2048));
    return PkeyPtr(EVP_EC_gen("P-256"));
}

// The data pointer leads into the BIO's own memory, so the text is copied out before the BIO is
// freed.
std::string bio_text(BIO* b)
{
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<size_t>(n));
}

Result<std::string> key_pem(EVP_PKEY* k)
{
    BioPtr b(BIO_new(BIO_s_mem()));
    // The "traditional" form: PKCS#1 for RSA keys, as the camera writes its key.
    if (PEM_write_bio_PrivateKey_traditional(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return ossl_fail("write key");
    return bio_text(b.get());
}

Result<std::string> cert_pem(X509* x)
{
    BioPtr b(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_X509(b.get(), x) != 1) return ossl_fail("write certificate");
    return bio_text(b.get());
}

// A random positive 127-bit serial number.
void set_random_serial(X509* x)
{
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the DER integer positive without an extra leading zero byte: a
    // first byte of 0xff becomes 0x7f, and the number still fits in 16 bytes.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    // Converts straight into the certificate's own serial field, so nothing has to be set
    // afterwards and only bn is freed.
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
}

// Builds an extension from OpenSSL's configuration syntax, where a leading "critical," marks it
// critical. On failure the reason stays in OpenSSL's error queue for the caller to report.
bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed in either case.
    X509_EXTENSION_free(ext);
    return ok;
}

// Pass both issuer arguments or neither: with both null the certificate names itself as issuer and
// is signed with its own new key.
Result<KeyPair> build(const CertSpec& spec, X509* issuer_cert, EVP_PKEY* issuer_key)
{
    PkeyPtr key = new_key(spec.key);
    if (!key) return ossl_fail("generate key");
    X509Ptr x(X509_new());
    // The field counts from zero, so 2 means version 3, the version that allows extensions.
    X509_set_version(x.get(), 2);
    set_random_serial(x.get());
    // Both limits are offsets in seconds from now; a negative one lies in the past.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), spec.not_before_s);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), spec.not_after_s);
    X509_set_pubkey(x.get(), key.get());
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
    X509* issuer = issuer_cert ? issuer_cert : x.get();
    X509_set_issuer_name(x.get(), X509_get_subject_name(issuer));

    // Collects the results, so the extensions are all attempted and one check at the end covers
    // them.
    bool ok = true;
    if (spec.ca) {
        ok &= add_ext(x.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
        ok &= add_ext(x.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok &= add_ext(x.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
        ok &= add_ext(x.get(), issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        // With both roles set this becomes "serverAuth,clientAuth"; with neither, the extension is
        // left out.
        std::string eku;
        if (spec.server) eku = "serverAuth";
        if (spec.client) eku += eku.empty() ? "clientAuth" : ",clientAuth";
        if (!eku.empty()) ok &= add_ext(x.get(), issuer, NID_ext_key_usage, eku);
    }
    std::string san;
    for (const auto& d : spec.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    for (const auto& ip : spec.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
    if (!san.empty()) ok &= add_ext(x.get(), issuer, NID_subject_alt_name, san);
    // "hash" derives the identifier from the certificate's public key, so the key must have been
    // set before.
    ok &= add_ext(x.get(), issuer, NID_subject_key_identifier, "hash");
    if (!ok) return ossl_fail("add extension");

    // Signing comes last because the signature covers all fields and extensions; a later change
    // would invalidate it. The call returns the signature's length, hence the test for values
    // above zero.
    if (X509_sign(x.get(), issuer_key ? issuer_key : key.get(), EVP_sha256()) <= 0) return ossl_fail("sign");
    auto c = cert_pem(x.get());
    if (!c) return fail(c.error());
    auto k = key_pem(key.get());
    if (!k) return fail(k.error());
    return KeyPair{*c, *k};
}

Status write(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing before the check flushes the buffer, so that a full disk, for example, is reported
    // as a failure too.
    out.close();
    if (!out) return failf("pki: cannot write %s", path.c_str());
    // chmod sets the exact mode, whatever the umask left at creation.
    chmod(path.c_str(), mode);
    return {};
}

} // namespace

// Self-signed and valid until 365 days from now. The result can be passed to issue() or
// sign_request() as the issuer.
Result<KeyPair> make_ca(const std::string& common_name)
{
    CertSpec spec;
    spec.common_name = common_name;
    spec.ca = true;
    spec.not_after_s = 365L * 86400;
    return build(spec, nullptr, nullptr);
}

Result<KeyPair> issue(const KeyPair& issuer, const CertSpec& spec)
{
    // The BIO only refers to the issuer's string without copying it, which is enough because the
    // string outlives the parsing.
    BioPtr cb(BIO_new_mem_buf(issuer.cert_pem.data(), static_cast<int>(issuer.cert_pem.size())));
    X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    BioPtr kb(BIO_new_mem_buf(issuer.key_pem.data(), static_cast<int>(issuer.key_pem.size())));
    PkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (!cert || !key) return ossl_fail("read issuer");
    return build(spec, cert.get(), key.get());
}

Result<std::string> sign_request(const KeyPair& ca, const std::string& csr_pem)
{
    BioPtr cb(BIO_new_mem_buf(ca.cert_pem.data(), static_cast<int>(ca.cert_pem.size())));
    X509Ptr ca_cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    BioPtr kb(BIO_new_mem_buf(ca.key_pem.data(), static_cast<int>(ca.key_pem.size())));
    PkeyPtr ca_key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (!ca_cert || !ca_key) return ossl_fail("read issuer");
    BioPtr rb(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())));
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(PEM_read_bio_X509_REQ(rb.get(), nullptr, nullptr, nullptr),
                                                           &X509_REQ_free);
    PkeyPtr pub(req ? X509_REQ_get_pubkey(req.get()) : nullptr);
    // Checking the request against the public key it carries proves that the requester holds the
    // private key. Text that cannot be parsed ends here with the same message.
    if (!req || !pub || X509_REQ_verify(req.get(), pub.get()) != 1) return fail("the request does not verify");

    X509Ptr x(X509_new());
    X509_set_version(x.get(), 2);
    set_random_serial(x.get());
    // Starting an hour ago lets a machine whose clock is slightly behind accept the certificate at
    // once.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 30L * 86400);
    // Only the subject and the public key come from the request. Extensions it asks for are not
    // copied; the certificate gets the two fixed ones below.
    X509_set_subject_name(x.get(), X509_REQ_get_subject_name(req.get()));
    X509_set_issuer_name(x.get(), X509_get_subject_name(ca_cert.get()));
    X509_set_pubkey(x.get(), pub.get());
    bool ok = add_ext(x.get(), ca_cert.get(), NID_ext_key_usage, "clientAuth") &&
              add_ext(x.get(), ca_cert.get(), NID_basic_constraints, "CA:FALSE");
    if (!ok) return ossl_fail("add extension");
    if (X509_sign(x.get(), ca_key.get(), EVP_sha256()) <= 0) return ossl_fail("sign");
    return cert_pem(x.get());
}

// Accepts either a public or a private key in PEM form and returns the public half. The key should
// be RSA: the label below is fixed, while the encoding follows the key's type.
Result<std::string> pkcs1_public_pem(const std::string& key_pem)
{
    BioPtr in(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    PkeyPtr key(PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr));
    if (!key) {
        // The first attempt has consumed its BIO, so the second one needs a new one over the same
        // text.
        BioPtr again(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
        key.reset(PEM_read_bio_PrivateKey(again.get(), nullptr, nullptr, nullptr));
    }
    if (!key) return ossl_fail("read key");
    unsigned char* der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer itself; it is freed below before
    // the write is checked, so the error path does not leak it. For an RSA key the bytes are
    // PKCS#1.
    int n = i2d_PublicKey(key.get(), &der);
    if (n <= 0) return ossl_fail("encode public key");
    BioPtr out(BIO_new(BIO_s_mem()));
    int ok = PEM_write_bio(out.get(), "RSA PUBLIC KEY", "", der, n);
    OPENSSL_free(der);
    if (ok <= 0) return ossl_fail("write public key");
    return bio_text(out.get());
}

// No certificate is involved: the cert_pem member of the result carries the public key, and
// write_set() relies on that for the rescue files.
Result<KeyPair> make_rsa_keys()
{
    PkeyPtr key = new_key(KeyType::Rsa2048);
    if (!key) return ossl_fail("generate key");
    auto priv = key_pem(key.get());
    if (!priv) return fail(priv.error());
    BioPtr b(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_PUBKEY(b.get(), key.get()) != 1) return ossl_fail("write public key");
    return KeyPair{bio_text(b.get()), *priv};
}

Status write_set(const std::string& dir, const std::string& server_name, const std::string& serial)
{
    // The parent is created before its subdirectory. Directories that already exist are accepted,
    // but missing ones above dir are not created.
    for (const std::string& d : {dir, dir + "/camera"})
        if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return failf("pki: cannot create %s", d.c_str());

    auto ca = make_ca("Test Controller CA");
    auto foreign = make_ca("Foreign CA");
    if (!ca) return fail(ca.error());
    if (!foreign) return fail(foreign.error());

    CertSpec server;
    server.common_name = server_name;
    server.dns_names = {server_name};
    server.ip_addresses = {"127.0.0.1", "::1"};
    server.server = true;
    // Each bad variant starts as a copy of the good server and changes only what should make it
    // fail.
    CertSpec wrong = server;
    wrong.common_name = "someone-else";
    wrong.dns_names = {"someone-else"};
    wrong.ip_addresses = {};
    CertSpec expired = server;
    // Valid from ten days ago until one day ago, so the limits are in order but the certificate is
    // already out of date.
    expired.not_before_s = -10L * 86400;
    expired.not_after_s = -86400;
    CertSpec client;
    // The serial becomes the subject name of the client certificate.
    client.common_name = serial;
    client.client = true;
    client.key = KeyType::Rsa2048;

    // The entries point at the CAs and specs above. "foreign-server" uses the same spec as
    // "server", so the two differ in issuer and fresh key but not in names.
    struct Item {
        const char* name;
        const KeyPair* issuer;
        const CertSpec* spec;
    } items[] = {
        {"server", &*ca, &server},
        {"wrong-name", &*ca, &wrong},
        {"expired", &*ca, &expired},
        {"foreign-server", &*foreign, &server},
        {"client", &*ca, &client},
    };
    for (const auto& it : items) {
        auto kp = issue(*it.issuer, *it.spec);
        if (!kp) return fail(kp.error());
        std::string base = dir + "/" + it.name;
        if (auto st = write(base + ".pem", kp->cert_pem); !st) return st;
        if (auto st = write(base + "-key.pem", kp->key_pem, 0600); !st) return st;
        // The client pair is written a second time under the names used in the camera directory,
        // read-only for owner and group.
        if (std::string(it.name) == "client") {
            if (auto st = write(dir + "/camera/client-cert.pem", kp->cert_pem, 0440); !st) return st;
            if (auto st = write(dir + "/camera/private-key.pem", kp->key_pem, 0440); !st) return st;
        }
    }
    auto rescue = make_rsa_keys();
    if (!rescue) return fail(rescue.error());
    // The first entry spells out std::tuple so that the element type can be deduced for the other
    // braces. The mode is an int in it, hence the cast.
    for (auto [path, text, mode] : {std::tuple{dir + "/ca.pem", ca->cert_pem, 0644},
                                    {dir + "/ca-key.pem", ca->key_pem, 0600},
                                    {dir + "/foreign-ca.pem", foreign->cert_pem, 0644},
                                    {dir + "/foreign-ca-key.pem", foreign->key_pem, 0600},
                                    {dir + "/rescue-pub-key.pem", rescue->cert_pem, 0644},
                                    {dir + "/rescue-priv-key.pem", rescue->key_pem, 0600},
                                    {dir + "/camera/root-ca.pem", ca->cert_pem, 0440},
                                    {dir + "/camera/cert-generation", server_name, 0440},
                                    {dir + "/camera/rescue-pub-key.pem", rescue->cert_pem, 0440}})
        if (auto st = write(path, text, static_cast<mode_t>(mode)); !st) return st;
    return {};
}

} // namespace bwc::pki
