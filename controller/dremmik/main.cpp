// dremmik: makes a fresh test certificate authority (which is also the test server's certificate)
// and a client certificate for a test camera signed by it, and writes both with their private keys
// as a source file of constants. Every key is generated anew on each run.
//
// Usage: dremmik <output file>
// Exit status: 0 on success, 1 on a usage error (nothing written), 2 when the output cannot be
// opened or written (reported once every certificate has been made).
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

constexpr const char* kServerName = DREMMIK_SERVER_NAME;
constexpr const char* kClientSerial = "B7D2F982000C";
constexpr int kKeyBits = 4096;
constexpr long kSerialNumber = 2019;
constexpr int kAuthorityYears = 1000;
constexpr int kClientYears = 500;

struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "dremmik: %s", what);
    unsigned long e = ERR_get_error();
    if (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        std::fprintf(stderr, ": %s", buf);
    }
    std::fputc('\n', stderr);
    std::exit(1);
}

void usage(FILE* to)
{
    std::fprintf(to,
                 "Usage: dremmik <output file>\n"
                 "Generates a test certificate authority (also the test server's certificate) and a\n"
                 "client certificate signed by it, and writes both with their private keys as\n"
                 "constants to <output file> (created with mode 0600, or truncated).\n");
}

Key new_key()
{
    Key k(EVP_RSA_gen(kKeyBits));
    if (!k) die("generating an RSA key failed");
    return k;
}

struct Subject {
    const char* common_name;
    const char* organisation;
    const char* country;
};

// Country, organisation, locality, an empty province, street, postal code and common name.
void set_subject(X509_NAME* name, const Subject& s)
{
    auto add = [name](int nid, const char* value) {
        // The bytes are taken as they are (no minimum length), so the empty province is kept.
        if (!X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                        reinterpret_cast<const unsigned char*>(value),
                                        static_cast<int>(std::strlen(value)), -1, 0))
            die("building a subject failed");
    };
    add(NID_countryName, s.country);
    add(NID_organizationName, s.organisation);
    add(NID_localityName, "San Francisco");
    add(NID_stateOrProvinceName, "");
    add(NID_streetAddress, "Golden Gate Bridge");
    add(NID_postalCode, "94016");
    add(NID_commonName, s.common_name);
}

// The validity runs from now to the same calendar time `years` later.
void set_validity(X509* cert, int years)
{
    time_t now = std::time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    tm.tm_year += years;
    time_t end = timegm(&tm);
    if (!X509_time_adj_ex(X509_getm_notBefore(cert), 0, 0, &now) ||
        !X509_time_adj_ex(X509_getm_notAfter(cert), 0, 0, &end))
        die("setting the validity failed");
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
    if (!ext || !X509_add_ext(cert, ext, -1)) die("adding an extension failed");
    X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const Subject& subject, int years)
{
    Cert c(X509_new());
    if (!c || !X509_set_version(c.get(), X509_VERSION_3) ||
        !ASN1_INTEGER_set(X509_get_serialNumber(c.get()), kSerialNumber) ||
        !X509_set_pubkey(c.get(), key))
        die("building a certificate failed");
    set_subject(X509_get_subject_name(c.get()), subject);
    set_validity(c.get(), years);
    return c;
}

Cert make_authority(EVP_PKEY* key)
{
    Cert c = new_cert(key, {kServerName, "Norv", "SE"}, kAuthorityYears);
    if (!X509_set_issuer_name(c.get(), X509_get_subject_name(c.get()))) die("setting the issuer failed");
    add_ext(c.get(), c.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c.get(), c.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
    add_ext(c.get(), c.get(), NID_ext_key_usage, "clientAuth,serverAuth");
    if (!X509_sign(c.get(), key, EVP_sha256())) die("signing the authority failed");
    return c;
}

Cert make_client(EVP_PKEY* key, X509* authority, EVP_PKEY* authority_key)
{
    Cert c = new_cert(key, {kClientSerial, "Company, INC.", "US"}, kClientYears);
    if (!X509_set_issuer_name(c.get(), X509_get_subject_name(authority))) die("setting the issuer failed");
    add_ext(c.get(), authority, NID_key_usage, "critical,digitalSignature");
    add_ext(c.get(), authority, NID_ext_key_usage, "clientAuth,serverAuth");
    // 127.0.0.1 goes in as its 4-byte form: verifiers compare an IPv4 address with 4-byte
    // entries only, so a 16-byte mapped form would never match a connection to 127.0.0.1.
    add_ext(c.get(), authority, NID_subject_alt_name, "IP:127.0.0.1,IP:::1");
    add_ext(c.get(), authority, NID_subject_key_identifier, "01:02:03:04:06");
    if (!X509_sign(c.get(), authority_key, EVP_sha256())) die("signing the client certificate failed");
    return c;
}

template <class F>
std::string pem(F&& write)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio || !write(bio)) die("encoding PEM failed");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

std::string cert_pem(X509* c)
{
    return pem([c](BIO* b) { return PEM_write_bio_X509(b, c) == 1; });
}

// PKCS#1 ("RSA PRIVATE KEY"), unencrypted.
std::string key_pem(EVP_PKEY* k)
{
    return pem([k](BIO* b) {
        return PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
}

std::string constant(const char* name, const std::string& text)
{
    return std::string("const ") + name + " string = `" + text + "`\n\n";
}

// Writes the blocks in order; after the first failure nothing more is written and that
// failure is kept for the exit.
class Output {
public:
    explicit Output(int fd) : fd_(fd) {}
    void write(std::string_view block)
    {
        while (errno_ == 0 && !block.empty()) {
            ssize_t n = ::write(fd_, block.data(), block.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                errno_ = errno;
            } else {
                block.remove_prefix(static_cast<size_t>(n));
            }
        }
    }
    int error() const { return errno_; }

private:
    int fd_;
    int errno_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        usage(stdout);
        return 0;
    }
    if (argc != 2 || argv[1][0] == '\0') {
        std::fprintf(stderr, "dremmik: expected exactly one argument, the output path\n");
        usage(stderr);
        return 1;
    }
    const char* path = argv[1];
    // The file holds private keys: readable by its owner only.
    int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "dremmik: open %s: %s\n", path, std::strerror(errno));
        return 2;
    }
    Output out(fd);
    out.write(std::string("package dremmik\n\nconst SNIName = \"") + kServerName +
              "\"\n\n// Part of generated client cert\nconst ClientSerial = \"" + kClientSerial +
              "\"\n\n");

    Key ca_key = new_key();
    Cert ca = make_authority(ca_key.get());
    std::string ca_pem = cert_pem(ca.get());
    out.write(constant("CaPEM", ca_pem));
    out.write(constant("ServerCertPEM", ca_pem));
    out.write(constant("ServerCertPrivKeyPEM", key_pem(ca_key.get())));

    Key client_key = new_key();
    Cert client = make_client(client_key.get(), ca.get(), ca_key.get());
    out.write(constant("ClientCertPEM", cert_pem(client.get())));
    out.write(constant("ClientCertPrivKeyPEM", key_pem(client_key.get())));

    int werr = out.error();
    if (werr == 0 && ::close(fd) != 0) werr = errno;
    else if (werr != 0) ::close(fd);
    if (werr != 0) {
        std::fprintf(stderr, "dremmik: write %s: %s\n", path, std::strerror(werr));
        return 2;
    }
    return 0;
}
