/*
 * Builds the client side of a TLS link that presents a client certificate. GetTLSConfig reads the
 * files and hands their text to tlsConfigFromPEM, which checks that key and certificate belong
 * together but keeps only the PEM strings. make_context parses those strings again into a fresh
 * SSL_CTX, and SetServerName fixes, before the handshake, the name or address one connection
 * expects. OpenSSL failures take their text from its per-thread error queue, so the helpers empty
 * that queue to keep stale entries out of later messages.
 */
#include "docked/common/websocket/websocket.h"

#include "docked/common/logger/logger.h"

#include <boost/asio/ip/address.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace bwc::websocket {

namespace {

struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The BIO reads straight from the string's buffer without copying it, so the string must outlive
// the BIO and stay unchanged while it is read.
BioPtr mem_bio(const std::string& s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

// Reports the oldest queued error and drops the rest, so that the next failure does not pick them
// up. With an empty queue the result is just the given text.
std::string openssl_error(const char* what)
{
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return what;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return strprintf("%s: %s", what, buf);
}

// Every certificate of a PEM text; blocks that do not parse are skipped.
std::vector<X509Ptr> read_certs(const std::string& pem)
{
    std::vector<X509Ptr> out;
    auto bio = mem_bio(pem);
    for (;;) {
        X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (x) {
            out.emplace_back(x);
            continue;
        }
        unsigned long e = ERR_peek_last_error();
        // After the last block the parser finds no further BEGIN line; that is the normal end of
        // the text, not a failure.
        if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE || BIO_eof(bio.get())) break;
        // A block that does not parse: go on after it.
        if (BIO_eof(bio.get())) break;
        ERR_clear_error();
    }
    // Even the normal end of the loop leaves an error queued, which openssl_error would otherwise
    // report for a later, unrelated failure.
    ERR_clear_error();
    return out;
}

Result<std::string> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return failf("%s: %s", path.c_str(), std::strerror(errno ? errno : ENOENT));
    std::stringstream ss;
    // An empty file sets failbit on ss only, which is not tested, so it yields an empty string and
    // no error.
    ss << in.rdbuf();
    if (in.bad()) return failf("%s: read error", path.c_str());
    return ss.str();
}

} // namespace

Result<TLSConfig> tlsConfigFromPEM(std::string root_ca, std::string private_key, std::string client_cert,
                                   std::string server_name)
{
    auto certs = read_certs(client_cert);
    if (certs.empty()) return fail("tls: failed to find any certificate in the client certificate data");
    auto kb = mem_bio(private_key);
    PkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (!key) return fail(openssl_error("tls: failed to parse the private key"));
    // The first certificate must be the client's own. Those after it become its chain in
    // make_context and are not compared with the key.
    if (X509_check_private_key(certs.front().get(), key.get()) != 1)
        return fail(openssl_error("tls: private key does not match public key"));
    // The strings are moved only now because kb reads from private_key's own buffer.
    TLSConfig cfg;
    cfg.RootCAs = std::move(root_ca);
    cfg.Certificate = std::move(client_cert);
    cfg.PrivateKey = std::move(private_key);
    cfg.ServerName = std::move(server_name);
    return cfg;
}

Result<TLSConfig> GetTLSConfig(const CertPaths& paths)
{
    auto root = read_file(paths.root_ca);
    if (!root) return fail(root.error());
    auto cert = read_file(paths.client_cert);
    if (!cert) return fail(cert.error());
    auto key = read_file(paths.private_key);
    if (!key) return fail(key.error());
    auto gen = read_file(paths.generation);
    if (!gen) return fail(gen.error());
    // All four arguments are strings, so a swap would still compile: the key goes before the
    // certificate here, although it was read after it. The generation text becomes the server name
    // unchanged; a trailing line feed stays in it, and ValidHostName refuses such a name.
    return tlsConfigFromPEM(std::move(*root), std::move(*key), std::move(*cert), std::move(*gen));
}

bool ValidHostName(std::string_view name)
{
    if (name.empty() || name.size() > 253) return false;
    size_t start = 0;
    // The bound includes the end so that a trailing dot yields a last, empty label: for "a." start
    // becomes 2, equal to the size, and the name is refused. For "a.b" start ends at 4 and the
    // loop stops.
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        auto label = name.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
        start = dot + 1;
    }
    return true;
}

Status SetServerName(SSL* ssl, const std::string& name)
{
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    boost::system::error_code ip_ec;
    boost::asio::ip::make_address(name, ip_ec);
    if (!ip_ec) {
        // An address is checked as such; it is never sent as the server-name indication.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1)
            return fail(Error(openssl_error(logger::Logger::message("tls: cannot check the server address %q",
                                                                     name).c_str()),
                              kTlsDomain, kOtherTLS));
        return Status{};
    }
    // An empty name would clear the certificate's host check altogether.
    if (!ValidHostName(name))
        return fail(Error(logger::Logger::message("tls: invalid server name %q", name), kTlsDomain, kHostnameMismatch));
    // A wildcard must fill a whole label: "*.example.com" can match, "w*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) != 1)
        return fail(Error(openssl_error(logger::Logger::message("tls: cannot check the server name %q", name).c_str()),
                          kTlsDomain, kOtherTLS));
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
        return fail(Error(openssl_error(logger::Logger::message("tls: cannot send the server name %q", name).c_str()),
                          kTlsDomain, kOtherTLS));
    return Status{};
}

Result<std::shared_ptr<SSL_CTX>> TLSConfig::make_context() const
{
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return fail(openssl_error("tls: cannot create context"));
    if (SSL_CTX_set_min_proto_version(ctx.get(), MinVersion) != 1)
        return fail(openssl_error("tls: cannot set the minimum version"));

    // Only the root CA file's certificates are trusted; the system store is never loaded.
    X509_STORE* store = X509_STORE_new();
    // The store takes its own reference to each certificate, so the parsed ones may be released.
    // With no certificate in RootCAs the store stays empty and no server chain can be verified.
    for (auto& c : read_certs(RootCAs)) X509_STORE_add_cert(store, c.get());
    SSL_CTX_set_cert_store(ctx.get(), store);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

    auto certs = read_certs(Certificate);
    if (certs.empty()) return fail("tls: no client certificate");
    if (SSL_CTX_use_certificate(ctx.get(), certs.front().get()) != 1)
        return fail(openssl_error("tls: cannot use the client certificate"));
    for (size_t i = 1; i < certs.size(); ++i)
        if (SSL_CTX_add1_chain_cert(ctx.get(), certs[i].get()) != 1)
            return fail(openssl_error("tls: cannot use the client certificate chain"));
    auto kb = mem_bio(PrivateKey);
    PkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    // The certificate is loaded before the key, so OpenSSL also refuses a key that does not match
    // it.
    if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
        return fail(openssl_error("tls: cannot use the private key"));
    return ctx;
}

} // namespace bwc::websocket
