// Certificates of the companion-app link: the server certificate with its private key that the
// web server presents, and the client certificates of paired phones. PEM text (plain or base64 of
// the PEM) becomes a reference-counted object with its validity dates and SHA-256 fingerprint;
// objects are compared and hashed by the fingerprint. Errors are in the domain "ldx_cert".
#pragma once

#include "base/clock.h"

#include <glib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lumbrin {

inline constexpr const char* kCertDomain = "ldx_cert";
GQuark ldx_cert_quark();

enum lumbrin_cert_type : uint32_t {
    LUMBRIN_CERT_NONE = 0,
    LUMBRIN_CERT_SERVER = 1,  // the assigned user's server certificate, with its key
    LUMBRIN_CERT_CLIENT = 2,  // a paired phone's client certificate
};
// "none", "KVT user", "LDX client", "<invalid>".
const char* lumbrin_cert_type_name(uint32_t type);

// Bytes of a friendly name kept in a bundle's alias line.
inline constexpr size_t kAliasMaxBytes = 64;

struct lumbrin_cert {
    uint32_t type = LUMBRIN_CERT_NONE;
    X509* x509 = nullptr;
    EVP_PKEY* key = nullptr;
    int64_t not_before = 0;  // seconds since the epoch, UTC
    int64_t not_after = 0;
    char fingerprint[65] = {};  // 64 upper-case hexadecimal digits
    char* friendly_name = nullptr;
    std::atomic<int> refs{1};
};

// Null (with `error`) when the text cannot be read; a type of 3 or more or a null text is refused
// with a critical warning.
lumbrin_cert* lumbrin_cert_from_pem(uint32_t type, bool base64, const char* cert_text, const char* key_text,
                                    const char* friendly_name, GError** error);
lumbrin_cert* lumbrin_cert_ref(lumbrin_cert* cert);
void lumbrin_cert_unref(lumbrin_cert* cert);

// Valid when not-before <= now < not-after.
bool lumbrin_cert_validity_ok(const lumbrin_cert* cert, const bwc::Clock& clock = bwc::SystemClock::instance());

// Writes the certificate and/or its key (unencrypted PKCS#8), each file created 0600 and replaced atomically.
bool lumbrin_cert_write_server_cert(const lumbrin_cert* cert, const char* cert_path, const char* key_path,
                                    GError** error);
// Writes every client certificate of the list, each after an alias line; returns the number written
// (the file is untouched when there is none) or -1.
int lumbrin_cert_write_client_certs(const std::vector<lumbrin_cert*>& certs, const char* path, GError** error);
bool lumbrin_cert_to_pem(const lumbrin_cert* cert, bool base64, std::string* text_out, GError** error);

uint32_t lumbrin_cert_get_type(const lumbrin_cert* cert);  // 3 for null
const char* lumbrin_cert_get_friendly_name(const lumbrin_cert* cert);
guint lumbrin_cert_hash(gconstpointer cert);
gboolean lumbrin_cert_equal(gconstpointer a, gconstpointer b);

// The alias line's text for a friendly name: control characters as "?", at most kAliasMaxBytes.
std::string lumbrin_cert_alias_text(const char* friendly_name);

// A counted reference for C++ holders.
class CertRef {
public:
    CertRef() = default;
    // Adopts a reference (as returned by lumbrin_cert_from_pem).
    explicit CertRef(lumbrin_cert* c) : c_(c) {}
    static CertRef share(lumbrin_cert* c) { return CertRef(c ? lumbrin_cert_ref(c) : nullptr); }
    CertRef(const CertRef& o) : c_(o.c_ ? lumbrin_cert_ref(o.c_) : nullptr) {}
    CertRef(CertRef&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
    CertRef& operator=(CertRef o) noexcept { std::swap(c_, o.c_); return *this; }
    ~CertRef() { if (c_) lumbrin_cert_unref(c_); }
    lumbrin_cert* get() const { return c_; }
    lumbrin_cert* operator->() const { return c_; }
    explicit operator bool() const { return c_ != nullptr; }

private:
    lumbrin_cert* c_ = nullptr;
};

} // namespace lumbrin
