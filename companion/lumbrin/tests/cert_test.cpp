#include "companion/lumbrin/lumbrin_cert.h"
#include "tests/harness/pki/pki.h"

#include "companion/lumbrin/tests/testutil.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace lumbrin;
using lumbrin::testing::b64;
using lumbrin::testing::ErrorGuard;
const auto read = lumbrin::testing::read_file;


// Runs a shell command; returns its standard output, or "<exit N>" when it failed.
std::string sh(const std::string& cmd);

// The same for commands on the fixture files, which give the same answer every time.
std::string sh_fixture(const std::string& cmd)
{
    static std::map<std::string, std::string> seen;
    auto it = seen.find(cmd);
    if (it == seen.end()) it = seen.emplace(cmd, sh(cmd)).first;
    return it->second;
}

std::string sh(const std::string& cmd)
{
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return "<popen>";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    const int st = pclose(f);
    if (st != 0) return "<exit " + std::to_string(st) + ">";
    return out;
}



// Certificates and keys made with the openssl command line for this run.
class Certs : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/lumbrin-cert-XXXXXX";
        dir_ = mkdtemp(tmpl);
        const std::string d = dir_.string();
        const std::string cmds[] = {
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/rsa-pkcs8.pem -out " + d +
                "/rsa.pem -subj /CN=rsa -days 2",
            "openssl pkey -in " + d + "/rsa-pkcs8.pem -traditional -out " + d + "/rsa-pkcs1.pem",
            "openssl ecparam -name prime256v1 -genkey -noout -out " + d + "/ec-sec1.pem",
            "openssl req -x509 -key " + d + "/ec-sec1.pem -out " + d + "/ec.pem -subj /CN=ec -days 2",
            "openssl pkey -in " + d + "/ec-sec1.pem -out " + d + "/ec-pkcs8.pem",
            "(openssl ecparam -name prime256v1; cat " + d + "/ec-sec1.pem) > " + d + "/ec-params-sec1.pem",
            "openssl pkey -in " + d + "/ec-sec1.pem -aes128 -passout pass:secret -out " + d + "/ec-encrypted.pem",
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
                "/phone-key.pem -out " + d + "/phone.pem -subj /CN=phone -days 2",
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
                "/evil-key.pem -out " + d + "/evil.pem -subj /CN=evil -days 2",
        };
        for (const auto& c : cmds) ASSERT_EQ(std::system((c + " 2>/dev/null").c_str()), 0) << c;
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static std::string file(const std::string& name) { return read(dir_ / name); }
    // openssl's fingerprint without the colons.
    static std::string oracle_fingerprint(const std::string& name)
    {
        std::string out = sh_fixture("openssl x509 -noout -fingerprint -sha256 -in " + (dir_ / name).string());
        out = out.substr(out.find('=') + 1);
        std::string hex;
        for (char c : out)
            if (g_ascii_isxdigit(c)) hex += c;
        return hex;
    }
    static CertRef client(const std::string& name, const char* friendly = nullptr)
    {
        ErrorGuard err;
        CertRef c(lumbrin_cert_from_pem(LUMBRIN_CERT_CLIENT, false, file(name).c_str(), nullptr, friendly, err.out()));
        EXPECT_TRUE(c) << err.text();
        return c;
    }
    static inline fs::path dir_;
};

TEST_F(Certs, ServerCertificateForEveryKeyForm)
{
    struct Case {
        const char* cert;
        const char* key;
        const char* key_header;  // the form the controller sent
        const char* encoding;    // "plain", "base64" (one line) or "openssl base64" (64-column lines)
    } forms[] = {
        {"rsa.pem", "rsa-pkcs1.pem", "-----BEGIN RSA PRIVATE KEY-----"},
        {"rsa.pem", "rsa-pkcs8.pem", "-----BEGIN PRIVATE KEY-----"},
        {"ec.pem", "ec-sec1.pem", "-----BEGIN EC PRIVATE KEY-----"},
        {"ec.pem", "ec-params-sec1.pem", "-----BEGIN EC PARAMETERS-----"},
        {"ec.pem", "ec-pkcs8.pem", "-----BEGIN PRIVATE KEY-----"},
    };
    std::vector<Case> cases;
    for (const Case& f : forms)
        for (const char* enc : {"plain", "base64", "openssl base64"}) cases.push_back({f.cert, f.key, f.key_header, enc});
    auto encode = [](const std::string& name, const std::string& enc) {
        if (enc == "plain") return file(name);
        if (enc == "base64") return b64(file(name));
        return sh_fixture("openssl base64 -in " + (dir_ / name).string());
    };
    const mode_t old = umask(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.encoding);
        const bool base64 = std::string(c.encoding) != "plain";
        ASSERT_EQ(file(c.key).rfind(c.key_header, 0), 0u);
        const std::string ctext = encode(c.cert, c.encoding);
        const std::string ktext = encode(c.key, c.encoding);
        ErrorGuard err;
        CertRef cert(lumbrin_cert_from_pem(LUMBRIN_CERT_SERVER, base64, ctext.c_str(), ktext.c_str(), "user-1", err.out()));
        ASSERT_TRUE(cert) << err.text();
        EXPECT_EQ(cert->fingerprint, oracle_fingerprint(c.cert));
        EXPECT_EQ(std::strlen(cert->fingerprint), 64u);
        EXPECT_STREQ(lumbrin_cert_get_friendly_name(cert.get()), "user-1");
        EXPECT_TRUE(lumbrin_cert_validity_ok(cert.get()));

        const fs::path out = dir_ / "out";
        fs::create_directories(out);
        ASSERT_TRUE(lumbrin_cert_write_server_cert(cert.get(), (out / "server.pem").c_str(), (out / "server.key").c_str(),
                                                   err.out()))
            << err.text();
        const std::string key = read(out / "server.key");
        EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << key.substr(0, 40);
        EXPECT_EQ(std::system(("openssl pkey -check -noout -in " + (out / "server.key").string() + " >/dev/null 2>&1").c_str()), 0);
        // The key belongs to the certificate, and the certificate file is the certificate.
        EXPECT_EQ(sh("openssl pkey -pubout -in " + (out / "server.key").string()),
                  sh_fixture("openssl x509 -noout -pubkey -in " + (dir_ / c.cert).string()));
        EXPECT_EQ(read(out / "server.pem"), sh_fixture("openssl x509 -in " + (dir_ / c.cert).string()));
        for (const char* f : {"server.pem", "server.key"}) {
            struct stat st {};
            ASSERT_EQ(stat((out / f).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
        }
        fs::remove_all(out);
    }
    umask(old);
}

TEST_F(Certs, FilesAreNeverReadableByOthersDuringTheWrite)
{
    const fs::path out = dir_ / "watched";
    fs::create_directories(out);
    const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, out.c_str(), IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO), 0);
    std::atomic<bool> done{false};
    std::atomic<int> seen{0}, open_to_others{0};
    // Looks at every file the moment an event names it.
    std::thread watcher([&] {
        alignas(inotify_event) char buf[8192];
        while (true) {
            pollfd p{in, POLLIN, 0};
            const int r = poll(&p, 1, 20);
            if (r <= 0) {
                if (done) break;
                continue;
            }
            const ssize_t n = ::read(in, buf, sizeof buf);
            for (ssize_t off = 0; off < n;) {
                auto* ev = reinterpret_cast<inotify_event*>(buf + off);
                if (ev->len) {
                    struct stat st {};
                    if (stat((out / ev->name).c_str(), &st) == 0) {
                        ++seen;
                        if (st.st_mode & 077) ++open_to_others;
                    }
                }
                off += sizeof(inotify_event) + ev->len;
            }
        }
    });
    const mode_t old = umask(0);
    ErrorGuard err;
    CertRef cert(lumbrin_cert_from_pem(LUMBRIN_CERT_SERVER, false, file("rsa.pem").c_str(), file("rsa-pkcs1.pem").c_str(),
                                       nullptr, err.out()));
    ASSERT_TRUE(cert) << err.text();
    CertRef phone = client("phone.pem", "phone");
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(lumbrin_cert_write_server_cert(cert.get(), (out / "server.pem").c_str(), (out / "server.key").c_str(),
                                                   err.out()))
            << err.text();
        ASSERT_EQ(lumbrin_cert_write_client_certs({phone.get()}, (out / "client-bundle.crt").c_str(), err.out()), 1);
    }
    umask(old);
    done = true;
    watcher.join();
    close(in);
    EXPECT_GT(seen.load(), 0);
    EXPECT_EQ(open_to_others.load(), 0);
}

TEST_F(Certs, BadInputsWithTextAndCode)
{
    const std::string cert = file("phone.pem");
    const std::string key = file("phone-key.pem");
    struct Case {
        const char* what;
        uint32_t type;
        bool base64;
        std::string cert;
        std::optional<std::string> key;
        std::string message;  // prefix
        int code;
    } cases[] = {
        {"broken base64 certificate", 2, true, b64(cert).substr(1), std::nullopt, "LDX client cert: could not base64 decode PEM block", 4},
        {"base64 with a stray character", 2, true, b64(cert) + "*", std::nullopt, "LDX client cert: could not base64 decode PEM block", 4},
        {"plain text that is base64", 2, false, b64(cert), std::nullopt, "could not parse LDX client certificate: ", 4},
        {"no certificate", 2, false, "hello", std::nullopt, "could not parse LDX client certificate: ", 4},
        {"server without key", 1, false, cert, std::nullopt, "missing private key", 2},
        {"broken base64 key", 1, true, b64(cert), b64(key) + "!", "KVT user key: could not base64 decode PEM block", 4},
        {"key that is no key", 1, false, cert, cert, "could not parse private key for KVT user certificate: ", 4},
        {"encrypted key", 1, false, cert, file("ec-encrypted.pem"), "could not parse private key for KVT user certificate: ", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ErrorGuard err;
        lumbrin_cert* r = lumbrin_cert_from_pem(c.type, c.base64, c.cert.c_str(), c.key ? c.key->c_str() : nullptr,
                                                nullptr, err.out());
        EXPECT_EQ(r, nullptr);
        lumbrin_cert_unref(r);
        ASSERT_NE(err.e, nullptr);
        EXPECT_EQ(err.text().rfind(c.message, 0), 0u) << err.text();
        EXPECT_TRUE(g_error_matches(err.e, ldx_cert_quark(), c.code)) << err.e->code;
    }

    ErrorGuard err;
    CertRef phone = client("phone.pem");
    EXPECT_FALSE(lumbrin_cert_write_server_cert(phone.get(), (dir_ / "x.pem").c_str(), nullptr, err.out()));
    EXPECT_EQ(err.text(), "not a server certificate");
    CertRef server(lumbrin_cert_from_pem(1, false, cert.c_str(), key.c_str(), nullptr, err.out()));
    ASSERT_TRUE(server);
    EXPECT_FALSE(lumbrin_cert_write_server_cert(server.get(), nullptr, (dir_ / "missing/dir/server.key").c_str(), err.out()));
    EXPECT_EQ(err.text().rfind("write private key: ", 0), 0u) << err.text();
    EXPECT_FALSE(lumbrin_cert_write_server_cert(server.get(), (dir_ / "missing/dir/server.pem").c_str(), nullptr, err.out()));
    EXPECT_EQ(err.text().rfind("write server cert: ", 0), 0u) << err.text();
}

TEST_F(Certs, ValidityBounds)
{
    // Valid from 10 s ago for 2 s more.
    auto ca = bwc::pki::make_ca("test CA");
    ASSERT_TRUE(ca) << ca.error().message();
    auto shortlived = bwc::pki::issue(*ca, {.common_name = "phone", .client = true, .not_before_s = -10, .not_after_s = 2});
    ASSERT_TRUE(shortlived) << shortlived.error().message();
    ErrorGuard err;
    CertRef c(lumbrin_cert_from_pem(LUMBRIN_CERT_CLIENT, true, b64(shortlived->cert_pem).c_str(), nullptr, "p", err.out()));
    ASSERT_TRUE(c) << err.text();
    const auto now = std::chrono::system_clock::now();
    bwc::ManualClock clock(now);
    EXPECT_TRUE(lumbrin_cert_validity_ok(c.get(), clock));
    clock.advance(std::chrono::seconds(3));
    EXPECT_FALSE(lumbrin_cert_validity_ok(c.get(), clock));

    using std::chrono::microseconds;
    using std::chrono::seconds;
    const std::pair<bwc::WallTime, bool> bounds[] = {
        {bwc::WallTime(seconds(c->not_before)) - microseconds(1), false},
        {bwc::WallTime(seconds(c->not_before)), true},
        {bwc::WallTime(seconds(c->not_after)) - microseconds(1), true},
        {bwc::WallTime(seconds(c->not_after)), false},
    };
    for (auto& [at, valid] : bounds) {
        bwc::ManualClock at_clock(at);
        EXPECT_EQ(lumbrin_cert_validity_ok(c.get(), at_clock), valid);
    }
    EXPECT_EQ(c->not_after - c->not_before, 12);
}

TEST_F(Certs, IdentityTextFormAndNames)
{
    CertRef a = client("phone.pem", "a");
    CertRef b = client("phone.pem", "b");
    CertRef other = client("evil.pem");
    EXPECT_NE(a.get(), b.get());
    EXPECT_TRUE(lumbrin_cert_equal(a.get(), b.get()));
    EXPECT_EQ(lumbrin_cert_hash(a.get()), lumbrin_cert_hash(b.get()));
    EXPECT_FALSE(lumbrin_cert_equal(a.get(), other.get()));

    GHashTable* index = g_hash_table_new(lumbrin_cert_hash, lumbrin_cert_equal);
    g_hash_table_insert(index, a.get(), const_cast<char*>("a"));
    EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(index, b.get())), "a");
    EXPECT_EQ(g_hash_table_lookup(index, other.get()), nullptr);
    g_hash_table_unref(index);

    std::string plain, wrapped;
    ErrorGuard err;
    ASSERT_TRUE(lumbrin_cert_to_pem(a.get(), false, &plain, err.out()));
    ASSERT_TRUE(lumbrin_cert_to_pem(a.get(), true, &wrapped, err.out()));
    EXPECT_EQ(plain, sh("openssl x509 -in " + (dir_ / "phone.pem").string()));
    EXPECT_EQ(wrapped, b64(plain));
    CertRef again(lumbrin_cert_from_pem(2, true, wrapped.c_str(), nullptr, nullptr, err.out()));
    ASSERT_TRUE(again);
    EXPECT_TRUE(lumbrin_cert_equal(a.get(), again.get()));

    const std::pair<uint32_t, const char*> names[] = {{0, "none"}, {1, "KVT user"}, {2, "LDX client"}, {3, "<invalid>"}};
    for (auto& [t, n] : names) EXPECT_STREQ(lumbrin_cert_type_name(t), n);
    EXPECT_EQ(lumbrin_cert_get_type(nullptr), 3u);
    EXPECT_EQ(lumbrin_cert_get_type(a.get()), 2u);

    // References: the object lives until the last one goes.
    lumbrin_cert* raw = lumbrin_cert_ref(a.get());
    a = CertRef();
    EXPECT_EQ(raw->refs.load(), 1);
    lumbrin_cert_unref(raw);
}

// Every certificate PEM block in a file, as fingerprints.
std::vector<std::string> bundle_fingerprints(const fs::path& p)
{
    std::vector<std::string> out;
    const std::string text = read(p);
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        unsigned char md[32];
        unsigned int n = 0;
        X509_digest(x, EVP_sha256(), md, &n);
        std::string hex;
        for (unsigned i = 0; i < n; ++i) hex += bwc::strprintf("%02X", md[i]);
        out.push_back(hex);
        X509_free(x);
    }
    BIO_free(bio);
    return out;
}

TEST_F(Certs, ClientBundleHoldsExactlyTheListedCertificates)
{
    const fs::path bundle = dir_ / "client-bundle.crt";
    ErrorGuard err;
    CertRef server(lumbrin_cert_from_pem(1, false, file("ec.pem").c_str(), file("ec-sec1.pem").c_str(), "user", err.out()));
    ASSERT_TRUE(server);
    // A phone whose name tries to add lines, and a certificate, to the web server's trust file.
    const std::string evil_name = "my phone\n" + file("evil.pem") + "# Certificate alias: x\r\x7f";
    CertRef a = client("phone.pem", evil_name.c_str());
    CertRef b = client("rsa.pem");  // no name, no alias line
    CertRef longname = client("ec.pem", (std::string(70, 'n') + "\xc3\xa9").c_str());

    std::ofstream(bundle) << "old";
    EXPECT_EQ(lumbrin_cert_write_client_certs({server.get()}, bundle.c_str(), err.out()), 0);
    EXPECT_EQ(read(bundle), "old") << "nothing to write leaves the file untouched";

    EXPECT_EQ(lumbrin_cert_write_client_certs({server.get(), a.get(), b.get(), longname.get()}, bundle.c_str(), err.out()), 3)
        << err.text();
    EXPECT_EQ(bundle_fingerprints(bundle), (std::vector<std::string>{a->fingerprint, b->fingerprint, longname->fingerprint}));
    const std::string text = read(bundle);
    std::vector<std::string> comments;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("#", 0) == 0) comments.push_back(line);
    ASSERT_EQ(comments.size(), 2u) << text;
    EXPECT_EQ(comments[0].rfind("# Certificate alias: my phone?-----BEGIN CERTIFICATE-----?", 0), 0u) << comments[0];
    EXPECT_EQ(comments[0].size(), std::strlen("# Certificate alias: ") + kAliasMaxBytes);
    EXPECT_EQ(comments[1], "# Certificate alias: " + std::string(64, 'n'));
    // The stored name stays as received.
    EXPECT_EQ(lumbrin_cert_get_friendly_name(a.get()), evil_name);
    EXPECT_EQ(lumbrin_cert_alias_text((std::string(63, 'n') + "\xc3\xa9").c_str()), std::string(63, 'n'));

    EXPECT_EQ(lumbrin_cert_write_client_certs({a.get()}, (dir_ / "nodir/bundle").c_str(), err.out()), -1);
    EXPECT_EQ(err.text().rfind("client bundle: ", 0), 0u) << err.text();
}

} // namespace
