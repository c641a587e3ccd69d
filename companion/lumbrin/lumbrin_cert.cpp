/*
 * Turns PEM text into reference-counted certificate objects and writes them back out as files or
 * text. lumbrin_cert_from_pem is the way in: it parses the certificate and an optional key, then
 * fills in the dates and the fingerprint that the validity check, hashing and comparison rely on.
 * The writers go the other way, from object to OpenSSL memory buffer, and those that produce files
 * share write_bio for the disk step. The functions here change nothing in a finished object but
 * its count, and the last lumbrin_cert_unref frees it. Failures are reported through GError, with
 * OpenSSL's message added where parsing fails.
 */
#include "companion/lumbrin/lumbrin_cert.h"

#include "companion/lumbrin/ldx_util.h"

#include "docked/common/safeio/safeio.h"
#include "docked/protocol/bwcprotocol.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

namespace lumbrin {

GQuark ldx_cert_quark() { return g_quark_from_static_string(kCertDomain); }

namespace {

// Lets a unique_ptr free the BIO on each return path, so the functions below need no cleanup code
// for their buffers.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Peeks at the newest entry of OpenSSL's error queue without removing it. An entry left by an
// earlier call would be reported too, which is why lumbrin_cert_from_pem empties the queue before
// it parses.
std::string openssl_error_text()
{
    const unsigned long e = ERR_peek_last_error();
    if (!e) return "unknown / no error available";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// The text as a memory buffer; base64 text is decoded first. Decoded key bytes are wiped when the
// buffer is released.
BioPtr text_to_bio(const char* text, bool base64, std::vector<uint8_t>& decoded, GError** error)
{
    const char* data = text;
    size_t len = std::strlen(text);
    if (base64) {
        auto d = bwc::bwcprotocol::base64_decode(std::string_view(text, len));
        if (!d) {
            g_set_error_literal(error, ldx_cert_quark(), 4, "could not base64 decode PEM block");
            return nullptr;
        }
        // The bytes move to the caller's vector because a local one would be gone on return, while
        // the BIO made below still points at them.
        decoded = std::move(*d);
        data = reinterpret_cast<const char*>(decoded.data());
        len = decoded.size();
    }
    // BIO_new_mem_buf makes a read-only view and copies nothing, so the source bytes must stay
    // alive and unchanged until the BIO is freed.
    BioPtr bio(BIO_new_mem_buf(data, static_cast<int>(len)));
    if (!bio) g_set_error_literal(error, ldx_cert_quark(), 4, "could not init OpenSSL BIO");
    return bio;
}

// Keys are never read from an encrypted block: no passphrase is asked for.
int no_passphrase(char*, int, int, void*) { return -1; }

// Goes through a broken-down UTC time and timegm; mktime would apply the local time zone. A null
// time, or one OpenSSL cannot convert, gives false and leaves `out` alone.
bool asn1_to_unix(const ASN1_TIME* t, int64_t* out)
{
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return false;
    const time_t v = timegm(&tm);
    // timegm reports failure as -1, so the one real time with that value, 1969-12-31 23:59:59 UTC,
    // is refused as well.
    if (v == static_cast<time_t>(-1)) return false;
    *out = static_cast<int64_t>(v);
    return true;
}

// Replaces `path` with the buffer's bytes: the temporary file is created 0600, so no one else can
// read a key while it is written.
bool write_bio(BIO* bio, const char* path, GError** error)
{
    char* data = nullptr;
    // `data` points into the BIO's own memory, so the BIO must live until the write is done. An
    // empty buffer is an error, which keeps an existing file from being replaced by an empty one.
    const long len = BIO_get_mem_data(bio, &data);
    if (len <= 0 || !data) {
        g_set_error_literal(error, ldx_cert_quark(), 6, "could not retrieve cert data from BIO");
        return false;
    }
    auto st = bwc::safeio::WriteFile(path, std::span<const char>(data, static_cast<size_t>(len)), 0600, true);
    if (!st) {
        g_set_error_literal(error, ldx_cert_quark(), 6, st.error().message().c_str());
        return false;
    }
    // chmod is not subject to the umask, so the mode ends up as exactly 0600. A failure here comes
    // after the new content is already in place.
    if (chmod(path, 0600) != 0) {
        const int err = errno;
        g_set_error(error, ldx_cert_quark(), -1, "unable to chmod() of %s: %s", path, g_strerror(err));
        return false;
    }
    g_debug("Wrote %ld bytes from membio to '%s'", len, path);
    return true;
}

} // namespace

const char* lumbrin_cert_type_name(uint32_t type)
{
    switch (type) {
    case LUMBRIN_CERT_NONE: return "none";
    case LUMBRIN_CERT_SERVER: return "KVT user";
    case LUMBRIN_CERT_CLIENT: return "LDX client";
    default: return "<invalid>";
    }
}

lumbrin_cert* lumbrin_cert_from_pem(uint32_t type, bool base64, const char* cert_text, const char* key_text,
                                    const char* friendly_name, GError** error)
{
    g_return_val_if_fail(type <= LUMBRIN_CERT_CLIENT, nullptr);
    g_return_val_if_fail(cert_text != nullptr, nullptr);
    const char* tname = lumbrin_cert_type_name(type);
    // Only the server type insists on a key; for a client certificate a null key_text simply
    // leaves `key` null.
    if (type == LUMBRIN_CERT_SERVER && !key_text) {
        g_set_error_literal(error, ldx_cert_quark(), 2, "missing private key");
        return nullptr;
    }
    ERR_clear_error();
    std::vector<uint8_t> cert_bytes;
    BioPtr cbio = text_to_bio(cert_text, base64, cert_bytes, error);
    if (!cbio) {
        g_prefix_error(error, "%s cert: ", tname);
        return nullptr;
    }
    // `x` is a plain pointer until the object below takes it over; from then on each failure path
    // frees it through lumbrin_cert_unref.
    X509* x = PEM_read_bio_X509(cbio.get(), nullptr, no_passphrase, nullptr);
    if (!x) {
        g_set_error(error, ldx_cert_quark(), 4, "could not parse %s certificate: %s", tname, openssl_error_text().c_str());
        return nullptr;
    }
    // Starts with a count of one, and that reference goes to the caller on success.
    auto* c = new lumbrin_cert;
    c->type = type;
    c->x509 = x;
    if (key_text) {
        std::vector<uint8_t> key_bytes;
        BioPtr kbio = text_to_bio(key_text, base64, key_bytes, error);
        if (!kbio) {
            g_prefix_error(error, "%s key: ", tname);
            lumbrin_cert_unref(c);
            return nullptr;
        }
        c->key = PEM_read_bio_PrivateKey(kbio.get(), nullptr, no_passphrase, nullptr);
        // The BIO still points into key_bytes, so it is released before the bytes are overwritten.
        // The wipe comes before the result is tested, so decoded key bytes are cleared when
        // parsing fails too. For plain text key_bytes is empty and the caller's text stays as it
        // is.
        kbio.reset();
        if (!key_bytes.empty()) OPENSSL_cleanse(key_bytes.data(), key_bytes.size());
        if (!c->key) {
            g_set_error(error, ldx_cert_quark(), 4, "could not parse private key for %s certificate: %s", tname,
                        openssl_error_text().c_str());
            lumbrin_cert_unref(c);
            return nullptr;
        }
    }
    // The get0 accessors return pointers owned by the certificate, so the times are not freed
    // here.
    if (!asn1_to_unix(X509_get0_notAfter(x), &c->not_after)) {
        g_set_error_literal(error, ldx_cert_quark(), 4, "could not parse expiry date from cert");
        lumbrin_cert_unref(c);
        return nullptr;
    }
    if (!asn1_to_unix(X509_get0_notBefore(x), &c->not_before)) {
        g_set_error_literal(error, ldx_cert_quark(), 4, "could not parse not-valid-before date from cert");
        lumbrin_cert_unref(c);
        return nullptr;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (X509_digest(x, EVP_sha256(), md, &md_len) != 1) {
        g_set_error(error, ldx_cert_quark(), 4, "could not calculate fingerprint: %s", openssl_error_text().c_str());
        lumbrin_cert_unref(c);
        return nullptr;
    }
    // The fingerprint field holds exactly 64 digits and a terminating zero, so no other digest
    // length may reach the loop below.
    if (md_len != 32) {
        g_set_error(error, ldx_cert_quark(), 4, "invalid digest size (%u)", md_len);
        lumbrin_cert_unref(c);
        return nullptr;
    }
    // The 3 covers two digits and snprintf's terminating zero, which the next round overwrites.
    // Byte 0 fills positions 0 and 1, byte 31 fills 62 and 63, and the last zero lands at position
    // 64.
    for (unsigned i = 0; i < md_len; ++i) snprintf(c->fingerprint + 2 * i, 3, "%02X", md[i]);
    c->friendly_name = g_strdup(friendly_name);
    g_debug("Parsed %s certificate%s from %sbuffer (ID: %s SHA2: %s)", tname, c->key ? " and private key" : "",
            base64 ? "base64 " : "", friendly_name ? friendly_name : "None", c->fingerprint);
    return c;
}

lumbrin_cert* lumbrin_cert_ref(lumbrin_cert* c)
{
    g_return_val_if_fail(c != nullptr, nullptr);
    // Relaxed order is enough because the caller already holds a reference, so the object cannot
    // be freed meanwhile.
    c->refs.fetch_add(1, std::memory_order_relaxed);
    return c;
}

void lumbrin_cert_unref(lumbrin_cert* c)
{
    if (!c) return;
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    // The acquire-release order makes what other holders did to the object visible before it is
    // freed.
    if (c->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    X509_free(c->x509);
    EVP_PKEY_free(c->key);
    g_free(c->friendly_name);
    delete c;
}

bool lumbrin_cert_validity_ok(const lumbrin_cert* c, const bwc::Clock& clock)
{
    g_return_val_if_fail(c != nullptr, false);
    // Compared in microseconds so that fractions of a second count. With not_after at 1000, a
    // clock at 999.999999 s passes and one at 1000.000000 s does not.
    const int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(clock.wall().time_since_epoch()).count();
    const bool after_start = now_us >= c->not_before * G_USEC_PER_SEC;
    const bool before_end = now_us < c->not_after * G_USEC_PER_SEC;
    g_debug("Not valid before: %s (%s)  Not valid after: %s (%s)", ldx_util_date_str_utc(c->not_before).c_str(),
            after_start ? "OK" : "failed", ldx_util_date_str_utc(c->not_after).c_str(), before_end ? "OK" : "failed");
    return after_start && before_end;
}

bool lumbrin_cert_write_server_cert(const lumbrin_cert* c, const char* cert_path, const char* key_path, GError** error)
{
    g_return_val_if_fail(c != nullptr, false);
    g_return_val_if_fail(cert_path || key_path, false);
    if (c->type != LUMBRIN_CERT_SERVER) {
        g_set_error_literal(error, ldx_cert_quark(), 2, "not a server certificate");
        return false;
    }
    if (cert_path) {
        BioPtr bio(BIO_new(BIO_s_mem()));
        if (!bio || PEM_write_bio_X509(bio.get(), c->x509) != 1) {
            g_set_error_literal(error, ldx_cert_quark(), 6, "could not write server cert to BIO");
            return false;
        }
        if (!write_bio(bio.get(), cert_path, error)) {
            g_prefix_error(error, "write server cert: ");
            return false;
        }
    }
    if (key_path) {
        if (!c->key) {
            g_set_error_literal(error, ldx_cert_quark(), 4, "missing private key for server certificate");
            return false;
        }
        BioPtr bio(BIO_new(BIO_s_mem()));  // freed with its memory wiped
        // No cipher and no passphrase give a plain key block, the only kind lumbrin_cert_from_pem
        // can read back.
        if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), c->key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
            g_set_error_literal(error, ldx_cert_quark(), 4, "could not write private key file");
            return false;
        }
        if (!write_bio(bio.get(), key_path, error)) {
            g_prefix_error(error, "write private key: ");
            return false;
        }
    }
    return true;
}

// Makes a name fit for a one-line comment in the bundle: a line break becomes "?", so the name
// cannot begin a line of its own. `name` must not be null.
std::string lumbrin_cert_alias_text(const char* name)
{
    std::string out;
    for (const char* p = name; *p && out.size() < kAliasMaxBytes; ++p) {
        const unsigned char ch = static_cast<unsigned char>(*p);
        out += (ch < 0x20 || ch == 0x7f) ? '?' : static_cast<char>(ch);
    }
    // Do not leave half a UTF-8 sequence at the cut.
    size_t n = out.size();
    // Each input byte gives one output byte, so name[n] is the first byte left out. If it is a
    // continuation byte, the cut fell inside a character, whose kept bytes are dropped. With 62
    // ASCII bytes before a three-byte character, 64 bytes are taken, n goes to 63 past the
    // continuation byte and to 62 past the lead byte.
    if (name[n] != '\0' && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) {
        while (n > 0 && (static_cast<unsigned char>(out[n - 1]) & 0xC0) == 0x80) --n;
        if (n > 0) --n;
        out.resize(n);
    }
    return out;
}

int lumbrin_cert_write_client_certs(const std::vector<lumbrin_cert*>& certs, const char* path, GError** error)
{
    g_return_val_if_fail(path != nullptr, -1);
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        g_set_error_literal(error, ldx_cert_quark(), 4, "could not init OpenSSL BIO");
        return -1;
    }
    int written = 0;
    for (size_t i = 0; i < certs.size(); ++i) {
        const lumbrin_cert* c = certs[i];
        // Null entries are skipped like those of another type; they show up in the log as type 3.
        if (!c || c->type != LUMBRIN_CERT_CLIENT) {
            g_debug("Skipping non-client certficate (0x%02x) at pos %d", lumbrin_cert_get_type(c), static_cast<int>(i));
            continue;
        }
        bool ok = true;
        if (c->friendly_name) {
            // PEM readers skip text outside the BEGIN and END lines, so the alias line does not
            // disturb parsing.
            const std::string line = "# Certificate alias: " + lumbrin_cert_alias_text(c->friendly_name) + "\n";
            ok = BIO_write(bio.get(), line.data(), static_cast<int>(line.size())) == static_cast<int>(line.size());
        }
        if (!ok || PEM_write_bio_X509(bio.get(), c->x509) != 1) {
            g_set_error(error, ldx_cert_quark(), 6, "could not write client cert #%d to BIO", static_cast<int>(i));
            return -1;
        }
        ++written;
    }
    // Returning before write_bio leaves an earlier bundle on disk, so a caller that wants it gone
    // must handle 0 itself.
    if (written == 0) return 0;
    if (!write_bio(bio.get(), path, error)) {
        g_prefix_error(error, "client bundle: ");
        return -1;
    }
    return written;
}

bool lumbrin_cert_to_pem(const lumbrin_cert* c, bool base64, std::string* text_out, GError** error)
{
    g_return_val_if_fail(c != nullptr && text_out != nullptr, false);
    const char* tname = lumbrin_cert_type_name(c->type);
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), c->x509) != 1) {
        g_set_error(error, ldx_cert_quark(), 6, "could not write %s certificate to BIO", tname);
        return false;
    }
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    if (len <= 0 || !data) {
        g_set_error_literal(error, ldx_cert_quark(), 6, "could not retrieve cert data from BIO");
        return false;
    }
    if (!base64) {
        text_out->assign(data, static_cast<size_t>(len));
        return true;
    }
    // Encodes the whole PEM text, BEGIN and END lines included, which is the form
    // lumbrin_cert_from_pem expects with base64 set. The private key is never part of it.
    gchar* enc = g_base64_encode(reinterpret_cast<const guchar*>(data), static_cast<gsize>(len));
    if (!enc) {
        g_set_error(error, ldx_cert_quark(), 6, "could not base64 encode %s", tname);
        return false;
    }
    text_out->assign(enc);
    g_free(enc);
    return true;
}

uint32_t lumbrin_cert_get_type(const lumbrin_cert* c) { return c ? c->type : 3; }

// The text belongs to the certificate and is valid only while a reference to it is held.
const char* lumbrin_cert_get_friendly_name(const lumbrin_cert* c) { return c ? c->friendly_name : nullptr; }

// Hashes the same text that lumbrin_cert_equal compares, as a GHashTable needs: equal certificates
// must give equal hashes.
guint lumbrin_cert_hash(gconstpointer p)
{
    return p ? g_str_hash(static_cast<const lumbrin_cert*>(p)->fingerprint) : 0;
}

// Two nulls are equal, and a null never equals a certificate. Type, key and friendly name play no
// part.
gboolean lumbrin_cert_equal(gconstpointer a, gconstpointer b)
{
    if (!a || !b) return a == b;
    return std::strcmp(static_cast<const lumbrin_cert*>(a)->fingerprint, static_cast<const lumbrin_cert*>(b)->fingerprint) == 0;
}

} // namespace lumbrin
