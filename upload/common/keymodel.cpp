/*
 * Parses RSA public keys carried in JSON objects into key models, registers them under numeric ids
 * and writes files that hold a content key wrapped with such a key. The ways in from a file, a
 * string or an object all end in parse_owned, which hands the object to the model before it checks
 * anything. That object then stays the source for comparing, duplicating and dumping a model, so
 * the fields parsed from it are only a view. Key files reach the disk through atomic_write_file at
 * the end of this code.
 */
#include "upload/common/keymodel.h"

#include "gravik.h"

#include <glib.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace upload {

using bwc::Error;
using bwc::fail;
using bwc::Result;
using bwc::Status;
using bwc::strprintf;

namespace {

Error km_error(std::string msg) { return Error(std::move(msg), kKeyModelDomain, -1); }

// Reports the oldest entry of the thread's OpenSSL error queue and empties the rest, so that a
// later failure is not described with an error left over from this one.
std::string openssl_error_text()
{
    unsigned long e = ERR_get_error();
    if (!e) return "unknown error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// Strict standard-alphabet Base64 decoding (padding required as usual, whitespace refused).
Result<std::vector<uint8_t>> b64_decode(const std::string& text)
{
    // Zero is a multiple of four and would decode to no bytes, so an empty text needs its own
    // refusal.
    if (text.empty()) return fail("empty value");
    if (text.size() % 4 != 0) return fail("invalid length");
    for (char c : text)
        if (!(g_ascii_isalnum(c) || c == '+' || c == '/' || c == '=')) return fail("invalid character");
    // Four characters give three bytes, and the decoder writes whole groups, padding included; the
    // surplus is cut off at the end.
    std::vector<uint8_t> out(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return fail("invalid encoding");
    // The decoder counts padding as zero bytes. "AQ==" returns n = 3 with pad = 2, which leaves
    // the single byte 0x01.
    size_t pad = 0;
    if (text.ends_with("==")) pad = 2;
    else if (text.ends_with("=")) pad = 1;
    // A '=' in front of the trailing padding would be decoded as zero bits. "A=BC" has pad 0 and
    // its first '=' at 1, which is below 4, so it is refused. Without any '=' find gives npos and
    // the test passes.
    if (text.find('=') < text.size() - pad) return fail("invalid padding");
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::string b64_encode(std::span<const uint8_t> data)
{
    // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. 16 bytes of input
    // reserve 4 * 6 + 1 = 25 and are cut back to 24 characters; empty input gives an empty string.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                            static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Builds a key from the Base64 texts of exponent and modulus. The caller owns the returned key and
// must free it.
Result<EVP_PKEY*> rsa_public_key(const std::string& e_b64, const std::string& n_b64)
{
    auto e = b64_decode(e_b64);
    if (!e) return fail(strprintf("could not decode exponent: %s", e.error().message().c_str()));
    auto n = b64_decode(n_b64);
    if (!n) return fail(strprintf("could not decode modulus: %s", n.error().message().c_str()));
    // The bytes are read as a big-endian number: "AQAB" decodes to 01 00 01, which is 65537.
    BIGNUM* be = BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr);
    if (!be) return fail(strprintf("could not map exponent: %s", openssl_error_text().c_str()));
    BIGNUM* bn = BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr);
    if (!bn) {
        BN_free(be);
        return fail(strprintf("could not map modulus: %s", openssl_error_text().c_str()));
    }
    EVP_PKEY* pkey = nullptr;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    // Each step runs only if those before it succeeded, so the builder and the context are not
    // used when their allocation failed. A zero modulus or exponent is refused before it reaches
    // the builder.
    bool ok = bld && ctx && !BN_is_zero(bn) && !BN_is_zero(be) &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) &&
              (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
              EVP_PKEY_fromdata_init(ctx) > 0 &&
              EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) > 0;
    // The builder refers to the two numbers until the parameters are made, so they are freed only
    // here. The free functions accept null, which lets success and failure share one cleanup.
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY_CTX_free(ctx);
    BN_free(be);
    BN_free(bn);
    if (!ok) {
        EVP_PKEY_free(pkey);
        ERR_clear_error();
        return fail("unable to set RSA keys");
    }
    return pkey;
}

// Parses an object that the key model then owns.
Result<KeyModelPtr> parse_owned(json_t* obj)
{
    // The model takes the object over before the first check, so each error return below releases
    // it through the destructor.
    auto km = std::make_unique<key_model>();
    km->obj = obj;
    const char *created, *identifier, *e, *kid, *n, *name, *state, *updated, *version;
    json_error_t jerr;
    // The nine members must be present and be strings; further members are allowed and stay in the
    // object. The unpacked pointers are borrowed from `obj` and stay valid while the model holds
    // it.
    if (json_unpack_ex(obj, &jerr, 0, "{s:s, s:s, s:s, s:s, s:s, s:s, s:s, s:s, s:s}",
                       "Created", &created, "Identifier", &identifier, "e", &e, "kid", &kid, "n", &n,
                       "name", &name, "State", &state, "Updated", &updated, "Version", &version) != 0)
        return fail(km_error(strprintf("unable to unpack JSON: %s [%d:%d - %s]", jerr.text, jerr.line,
                                       jerr.column, jerr.source)));
    km->created_text = created;
    km->identifier = identifier;
    km->kid = kid;
    km->name = name;
    km->state_text = state;
    km->updated_text = updated;
    km->version = version;
    auto c = parse_iso8601(created);
    if (!c) return fail(km_error("unable to parse creation date"));
    km->created = *c;
    auto u = parse_iso8601(updated);
    if (!u) return fail(km_error("unable to parse updated timestamp"));
    km->updated = *u;
    // The state is compared without regard to case, so "Enabled" and "ENABLED" are equal. An
    // unlisted state fails the whole model instead of falling back to None.
    if (g_ascii_strcasecmp(state, "none") == 0) km->state = KeyState::None;
    else if (g_ascii_strcasecmp(state, "enabled") == 0) km->state = KeyState::Enabled;
    else if (g_ascii_strcasecmp(state, "disabled") == 0) km->state = KeyState::Disabled;
    else return fail(km_error(strprintf("illegal key state '%s'", state)));
    auto rsa = rsa_public_key(e, n);
    if (!rsa) return fail(km_error("could not parse RSA key: " + rsa.error().message()));
    km->rsa = *rsa;
    g_debug("Parsed RSA public key of size %d", km->modulus_size());
    return km;
}

// Passes the length along instead of relying on a terminator. `source` serves only to name the
// origin in the error message.
Result<KeyModelPtr> parse_text(const std::string& text, const char* source)
{
    json_error_t jerr;
    json_t* obj = json_loadb(text.data(), text.size(), 0, &jerr);
    if (!obj)
        return fail(km_error(strprintf("unable to parse JSON %s: %s [%d:%d - %s]", source, jerr.text,
                                       jerr.line, jerr.column, jerr.source)));
    return parse_owned(obj);
}

} // namespace

key_model::~key_model() { key_model_free(*this); }

// Gives 256 for a 2048-bit key and 0 for a model without a key.
int key_model::modulus_size() const { return rsa ? EVP_PKEY_get_size(rsa) : 0; }

// Pointers are reset after their release, so calling this explicitly and then running the
// destructor does not release anything twice.
void key_model_free(key_model& km)
{
    EVP_PKEY_free(km.rsa);
    km.rsa = nullptr;
    if (km.obj) json_decref(km.obj);
    km.obj = nullptr;
    km.created = km.updated = 0;
    km.identifier.clear();
    km.kid.clear();
    km.name.clear();
    km.version.clear();
    km.created_text.clear();
    km.updated_text.clear();
    km.state_text.clear();
    km.state = KeyState::None;
}

Result<KeyModelPtr> key_model_from_json_file(const std::string& path)
{
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS))
        return fail(km_error(strprintf("file '%s' does not exist", path.c_str())));
    json_error_t jerr;
    json_t* obj = json_load_file(path.c_str(), 0, &jerr);
    if (!obj)
        return fail(km_error(strprintf("unable to parse JSON file: %s [%d:%d - %s]", jerr.text, jerr.line,
                                       jerr.column, jerr.source)));
    return parse_owned(obj);
}

Result<KeyModelPtr> key_model_from_json_str(const std::string& text) { return parse_text(text, "string"); }

Result<KeyModelPtr> key_model_from_json_obj(const json_t* obj)
{
    if (!obj || !json_is_object(obj)) return fail(km_error("unable to unpack JSON: not an object [0:0 - <object>]"));
    // parse_owned takes its argument over, and the caller keeps `obj`, so a deep copy goes in.
    return parse_owned(json_deep_copy(obj));
}

// Parses the stored object anew rather than copying fields. A model already emptied by
// key_model_free has no object and gives an error.
Result<KeyModelPtr> key_model_dup(const key_model& km) { return key_model_from_json_obj(km.obj); }

// Compares the whole objects, whatever the order of their members. A different "Updated" text
// alone makes two models unequal, and an emptied model equals nothing, not even itself.
bool key_model_equal(const key_model& a, const key_model& b)
{
    return a.obj && b.obj && json_equal(a.obj, b.obj);
}

const json_t* key_model_to_json(const key_model& km) { return km.obj; }

Result<std::string> key_model_to_json_str(const key_model& km)
{
    char* s = km.obj ? json_dumps(km.obj, JSON_INDENT(2) | JSON_PRESERVE_ORDER) : nullptr;
    if (!s) return fail(km_error("could not dump key model JSON"));
    std::string out(s);
    free(s);
    return out;
}

// Wraps the content key with the model's RSA key and stores it with the IV as JSON. Nothing is
// written unless wrapping and packing succeeded.
Status key_model_generate_keyfile(const key_model& km, const std::string& path,
                                  std::span<const uint8_t> content_key,
                                  std::span<const uint8_t, kContentIvLength> iv)
{
    // The algorithm name follows from the key length: 16 bytes are 128 bits, 32 bytes are 256. A
    // 24-byte key is refused.
    const char* algo = nullptr;
    if (content_key.size() == 16) algo = "AES_CBC_128";
    else if (content_key.size() == 32) algo = "AES_CBC_256";
    else return fail(km_error(strprintf("unsupported key length %d", static_cast<int>(content_key.size()))));

    // RSA output is as long as the modulus. `outlen` goes in as the room available and comes back
    // as the bytes written: 256 for a 2048-bit key, or 344 Base64 characters.
    std::vector<uint8_t> wrapped(static_cast<size_t>(km.modulus_size()));
    size_t outlen = wrapped.size();
    EVP_PKEY_CTX* ctx = km.rsa ? EVP_PKEY_CTX_new_from_pkey(nullptr, km.rsa, nullptr) : nullptr;
    // The padding mode has to be set before the OAEP digests, which apply to that mode only.
    // Whoever unwraps the key must use SHA-1 for both digests too. A model without a key leaves
    // `ctx` null and fails here.
    bool ok = ctx && EVP_PKEY_encrypt_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
              EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) > 0 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) > 0 &&
              EVP_PKEY_encrypt(ctx, wrapped.data(), &outlen, content_key.data(), content_key.size()) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!ok)
        return fail(km_error(strprintf("could not wrap session key, RSA encryption failed, %s",
                                       openssl_error_text().c_str())));
    wrapped.resize(outlen);
    g_debug("Wrapped public key, outsize=%d", static_cast<int>(outlen));

    std::string wrapped_b64 = b64_encode(wrapped);
    std::string iv_b64 = b64_encode(iv);
    if (wrapped_b64.empty())
        return fail(km_error(strprintf("could not base64 encode wrapped key of len %d", static_cast<int>(outlen))));
    json_error_t jerr;
    json_t* obj = json_pack_ex(&jerr, 0, "{s:s, s:{s:s, s:s}, s:s, s:{s:s, s:s, s:s}}",
                               "ContentEncryptionIV", iv_b64.c_str(),
                               "EncryptionAgent", "EncryptionAlgorithm", algo, "Protocol", "1.0",
                               "EncryptionMode", "FullBlob",
                               "WrappedContentKey", "Algorithm", "RSA-OAEP", "EncryptedKey",
                               wrapped_b64.c_str(), "KeyId", km.kid.c_str());
    if (!obj)
        return fail(km_error(strprintf("unable to pack JSON key file data (L%d:%d - %s)", jerr.line,
                                       jerr.column, jerr.text)));
    char* text = json_dumps(obj, JSON_INDENT(2) | JSON_PRESERVE_ORDER);
    json_decref(obj);
    if (!text) return fail(km_error("unable to extract JSON data"));
    std::string data(text);
    free(text);
    if (auto st = atomic_write_file(path, data, 0600); !st)
        return fail(Error::wrap(st.error(), "writing JSON output failed, %w"));
    return {};
}

// Collects partial reads until `len` bytes are there and retries after a signal. End of input
// counts as a failure. The descriptor stays open, and `what` becomes the message of the error.
Result<std::vector<uint8_t>> read_random(int fd, size_t len, const char* what)
{
    std::vector<uint8_t> out(len);
    size_t done = 0;
    while (done < len) {
        ssize_t n = read(fd, out.data() + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            g_warning("could not read %d bytes from random source: %s", static_cast<int>(len),
                      n < 0 ? g_strerror(errno) : "short read");
            // Random bytes already read may be key material, so they are wiped before the buffer
            // is released.
            OPENSSL_cleanse(out.data(), out.size());
            return fail(Error(what, kXferDomain, -1));
        }
        done += static_cast<size_t>(n);
    }
    g_debug("Read %zi random bytes from fd=%d", static_cast<ssize_t>(len), fd);
    return out;
}

Result<int> KeyRegistry::register_model(const std::string& algorithm, const key_model& km)
{
    int type = gravik_encryption_str_type(algorithm.c_str());
    guint32 klen = 0, ivlen = 0;
    if (type == GRAVIK_ENCR_UNKNOWN || !gravik_encryption_get_key_sizes(type, &klen, &ivlen))
        return fail(Error(strprintf("unsupported algoritm '%s'", algorithm.c_str()), kXferDomain, -1));
    // The match is on algorithm type, not on the name. A second name for the same type with an
    // equal model gets the existing id, and the entry keeps its first name.
    for (const Entry& e : entries_) {
        if (e.algorithm_type == type && key_model_equal(*e.model, km)) {
            g_message("Matched existing key model [%s] to key ID=%d", km.name.c_str(), e.key_id);
            return e.key_id;
        }
    }
    // The copy is made before an id is taken, so a failed registration uses up no id.
    auto copy = key_model_dup(km);
    if (!copy) return fail(Error::wrap(copy.error(), "registration of model failed, %w"));
    Entry e;
    e.key_id = next_id_++;
    e.algorithm = algorithm;
    e.algorithm_type = type;
    e.key_length = klen;
    e.iv_length = ivlen;
    e.model = std::move(*copy);
    g_message("Registered new xfer key model [%s] using '%s' with key ID=%d", km.name.c_str(),
              algorithm.c_str(), e.key_id);
    entries_.push_back(std::move(e));
    return entries_.back().key_id;
}

// The pointer refers into the vector, and a later register_model may move the entries. Use it
// before the next registration; an unknown id gives null.
const KeyRegistry::Entry* KeyRegistry::lookup(int key_id) const
{
    for (const Entry& e : entries_)
        if (e.key_id == key_id) return &e;
    return nullptr;
}

// Readers of `path` find either the old content or the complete new one, because the rename comes
// last. `err` keeps the first failure, and on any failure the temporary file is removed and the
// old target stays.
Status atomic_write_file(const std::string& path, std::string_view data, mode_t mode)
{
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) return fail(bwc::errno_error("create " + tmp, errno));
    size_t done = 0;
    int err = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) { err = errno; break; }
        done += static_cast<size_t>(n);
    }
    // mkstemp creates the file with owner access only, so the wanted mode is set before the file
    // appears under its final name.
    if (!err && fchmod(fd, mode) != 0) err = errno;
    // The data must be on disk before the rename, otherwise a power loss could leave the new name
    // with incomplete content.
    if (!err && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && !err) err = errno;
    if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        unlink(tmp.c_str());
        return fail(bwc::errno_error("write " + path, err));
    }
    return {};
}

// The local zone applies only when the text names none, and fractions of a second are dropped.
// "2024-05-01T10:00:00+02:00" gives 1714550400; a date without a time gives no value.
std::optional<int64_t> parse_iso8601(const std::string& text)
{
    GTimeZone* local = g_time_zone_new_local();
    GDateTime* dt = g_date_time_new_from_iso8601(text.c_str(), local);
    g_time_zone_unref(local);
    if (!dt) return std::nullopt;
    int64_t s = g_date_time_to_unix(dt);
    g_date_time_unref(dt);
    return s;
}

} // namespace upload
