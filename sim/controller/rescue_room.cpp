/*
 * Answers a camera's call for new certificates in two steps tied together by the connection id.
 * on_message decodes a frame, has check test its key hash and signature, and files the outcome in
 * the map behind helps(); command later finds that entry, has its CSR signed and returns the reply
 * frame, itself signed with the rescue private key. A renew therefore needs an earlier HelpNeeded
 * on the same id that verified and that forget has not dropped. Keys and certificates are read
 * from the PKI directory at each call, so replaced files count from the next message on. The map
 * has no lock, so calls from several threads would need one outside.
 */
#include "sim/controller/rescue_room.h"

#include "docked/protocol/bwcprotocol.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace simrescue {
namespace {

namespace proto = bwc::bwcprotocol;
using Bytes = std::vector<uint8_t>;

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// A request that failed its check is kept too, so that command can tell "did not verify" from "no
// help request".
struct Help {
    proto::HelpNeeded msg;
    bool verified = false;
};

std::map<int, Help>& helps()
{
    static std::map<int, Help> m;
    return m;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// An absent optional field becomes empty bytes, so absent and empty add the same nothing to a
// signed text.
Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }
Bytes bytes(const proto::Bytes& b) { return b ? *b : Bytes{}; }
void append(Bytes& out, const Bytes& part) { out.insert(out.end(), part.begin(), part.end()); }

// Gives a null Key when the text holds no public key. The BIO reads `pem` in place without
// copying, so it is freed before the string can go.
Key public_key(const std::string& pem)
{
    BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
    Key k(PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr));
    BIO_free(b);
    return k;
}

Key private_key(const std::string& pem)
{
    BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
    Key k(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr));
    BIO_free(b);
    return k;
}

// X509_get_pubkey hands out its own reference, so the key outlives the certificate freed below.
Key certificate_key(const std::string& pem)
{
    BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
    X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    Key k(c ? X509_get_pubkey(c) : nullptr);
    X509_free(c);
    return k;
}

// The camera stores the rescue public key as a PKCS#1 PEM block and names it by the SHA-1 of
// that text.
Bytes key_hash(EVP_PKEY* k)
{
    // With a null `der` OpenSSL allocates the buffer itself, hence the OPENSSL_free after the PEM
    // block is written.
    unsigned char* der = nullptr;
    int n = i2d_PublicKey(k, &der);
    if (n <= 0) return {};
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio(b, "RSA PUBLIC KEY", "", der, n);
    OPENSSL_free(der);
    char* p = nullptr;
    // `p` points into the BIO's own memory, so the digest must be taken before BIO_free. The 20
    // bytes of `out` are the size of a SHA-1 digest.
    long len = BIO_get_mem_data(b, &p);
    Bytes out(20);
    unsigned m = 0;
    EVP_Digest(p, size_t(len), out.data(), &m, EVP_sha1(), nullptr);
    BIO_free(b);
    return out;
}

// RSA-PSS over SHA-512 with SHA-512 in the mask generation function.
bool pss_setup(EVP_PKEY_CTX* pctx, int saltlen)
{
    // The context must come from a digest init call that has already succeeded. Signing passes the
    // maximum salt, which for a 2048-bit key is 256 - 64 - 2 = 190 bytes; verifying finds the
    // length from the signature.
    return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltlen) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha512()) > 0;
}

bool pss_verify(EVP_PKEY* key, const Bytes& msg, const Bytes& sig)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = ctx && EVP_DigestVerifyInit(ctx, &pctx, EVP_sha512(), nullptr, key) == 1 &&
              pss_setup(pctx, RSA_PSS_SALTLEN_AUTO) &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    // `pctx` belongs to `ctx` and goes with it. A failed verification leaves entries in the
    // thread's OpenSSL error queue, which a later call there could take for its own.
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

Bytes pss_sign(EVP_PKEY* key, const Bytes& msg)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    size_t len = 0;
    Bytes sig;
    // The first EVP_DigestSign only asks for the size, the second signs and sets the true length.
    // Any failure gives an empty result, which command tests for.
    if (ctx && EVP_DigestSignInit(ctx, &pctx, EVP_sha512(), nullptr, key) == 1 && pss_setup(pctx, RSA_PSS_SALTLEN_MAX) &&
        EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size()) == 1) {
        sig.resize(len);
        if (EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size()) == 1) sig.resize(len);
        else sig.clear();
    }
    EVP_MD_CTX_free(ctx);
    return sig;
}

// Why a HelpNeeded cannot be trusted, or "" when it can.
std::string check(const proto::HelpNeeded& h, const std::string& pki)
{
    Key rescue = public_key(slurp(pki + "/rescue-pub-key.pem"));
    if (!rescue) return "no-rescue-key";
    if (bytes(h.RescueKeyHash) != key_hash(rescue.get())) return "rescue-key-hash";
    Key camera = certificate_key(slurp(pki + "/camera/client-cert.pem"));
    if (!camera) return "no-camera-certificate";
    // The signature covers CSR, serial, model and key hash, joined in this order without
    // separators; another order would make each request fail.
    Bytes text = bytes(h.Csr);
    append(text, bytes(h.Serial));
    append(text, bytes(h.Model));
    append(text, bytes(h.RescueKeyHash));
    if (!pss_verify(camera.get(), text, bytes(h.Signature))) return "signature";
    return "";
}

} // namespace

std::optional<std::string> on_message(int id, std::string_view data, const std::string& pki)
{
    auto m = proto::WsDecodeMsg(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    if (!m || !std::holds_alternative<proto::HelpNeeded>(*m)) return std::nullopt;
    Help h{std::get<proto::HelpNeeded>(*m), false};
    std::string why = check(h.msg, pki);
    h.verified = why.empty();
    std::string line = "help " + std::to_string(id) + " serial=" + (h.msg.Serial.empty() ? "-" : h.msg.Serial) +
                       " verified=" + (h.verified ? "yes" : "no " + why);
    // The line is built first because the move empties `h`. A second request on the same id
    // replaces the first, also when the new one fails its check.
    helps()[id] = std::move(h);
    return line;
}

void forget(int id) { helps().erase(id); }

std::optional<simwait::Order> command(const std::string& line, const std::string& pki, const std::string& name)
{
    std::stringstream ss(line);
    std::string cmd, id_text;
    ss >> cmd >> id_text;
    if (cmd != "renew") return std::nullopt;
    int id = std::atoi(id_text.c_str());
    std::string seconds, zone = "UTC", generation = name;
    // Words that are not there leave the defaults alone: "renew 7 1700000000" keeps zone "UTC" and
    // the generation given by `name`.
    ss >> seconds >> zone >> generation;
    auto it = helps().find(id);
    if (it == helps().end()) return simwait::Order{.id = id, .error = "no help request on " + id_text};
    if (!it->second.verified) return simwait::Order{.id = id, .error = "the help request did not verify"};
    simwait::Order o{.id = id};
    const auto& csr = it->second.msg.Csr;
    std::string cert = simwait::sign_request(csr ? std::string(csr->begin(), csr->end()) : std::string(), pki, o.error);
    if (!o.error.empty()) return o;
    Key rescue = private_key(slurp(pki + "/rescue-priv-key.pem"));
    if (!rescue) return simwait::Order{.id = id, .error = "cannot load the rescue private key"};

    proto::RenewCertificates renew;
    renew.Cert.RootCA = bytes(slurp(pki + "/ca.pem"));
    renew.Cert.ClientCert = bytes(cert);
    renew.Cert.CertGeneration = generation;
    renew.Time.TimeUtc = seconds.empty() ? int64_t(std::time(nullptr)) : std::atoll(seconds.c_str());
    renew.Time.TimeZone = zone;
    // Signed: root CA, client certificate, generation, zone and the decimal time, joined.
    Bytes text = bytes(renew.Cert.RootCA);
    // The tail of the text for generation "g2", zone "UTC" and time 1700000000 reads
    // "g2UTC1700000000".
    append(text, bytes(renew.Cert.ClientCert));
    append(text, bytes(renew.Cert.CertGeneration));
    append(text, bytes(renew.Time.TimeZone));
    append(text, bytes(std::to_string(renew.Time.TimeUtc)));
    Bytes sig = pss_sign(rescue.get(), text);
    if (sig.empty()) return simwait::Order{.id = id, .error = "signing with the rescue key failed"};
    renew.Signature = sig;
    auto f = proto::WsEncodeMsg(renew);
    // The order returned carries either an error or the frame to send.
    if (!f) o.error = f.error().message();
    else o.frame.assign(f->begin(), f->end());
    return o;
}

} // namespace simrescue
