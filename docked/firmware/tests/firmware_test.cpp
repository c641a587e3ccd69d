// Firmware upgrade through a scripted firmware manager that reads the image from the descriptor it
// is given and checks it against the digest it was told, with images served by a local HTTP(S)
// server.
#include "docked/firmware/firmware.h"
#include "docked/https/tests/http_server.h"
#include "tests/harness/pki/pki.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace bwc;
namespace fs = std::filesystem;

namespace {

// Deterministic image bytes: the same stream for the server and for the expected digest.
struct ImageBytes {
    // The start value must not be zero: the shift and xor steps in `fill` turn zero into zero, and
    // the image would be all zero bytes. Each new object starts from the same value, so separate
    // generators yield the same stream.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    // Carries its state from one call to the next. A call whose `n` is not a multiple of 8 throws
    // away the rest of its last word, so the stream depends on how it is cut into calls. Both
    // users cut it into pieces of 65536 bytes with only the last one shorter; changing the buffer
    // size in one of them alone is fine only while it stays a multiple of 8.
    void fill(char* p, size_t n)
    {
        for (size_t i = 0; i < n; i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            // The last word may be cut: with `n` = 500 the final step starts at 496 and copies 4
            // bytes. Copying 8 there would write past the caller's range.
            std::memcpy(p + i, &x, std::min<size_t>(8, n - i));
        }
    }
};

// Hashes the image piece by piece, so that even the 300 MB image is never held whole in the
// process whose peak memory is measured. The result is the 32 raw digest bytes, not hex, which is
// the form `FakeFirmwareManager::Upgrade` compares.
std::string sha256_of_image(size_t size)
{
    ImageBytes g;
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 16);
    for (size_t left = size; left > 0;) {
        size_t n = std::min(left, buf.size());
        g.fill(buf.data(), n);
        EVP_DigestUpdate(c, buf.data(), n);
        left -= n;
    }
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(c, md, &len);
    EVP_MD_CTX_free(c);
    return std::string(reinterpret_cast<char*>(md), len);
}

// Serves an image of `size` bytes (announcing `announced` bytes) at any path, or a status.
testhttp::Server::Handler image(size_t size, size_t announced = 0)
{
    // The sizes are captured by value because the handler runs after `image` has returned. The
    // generator is created inside the handler, so each request gets the stream from its beginning.
    return [=](const testhttp::Request&, const testhttp::Server::Write& write, const std::atomic<bool>&) {
        // An `announced` of 0 means the true size. `image(500, 1000)` promises 1000 bytes and
        // sends 500, which is how the truncated download is made.
        write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced ? announced : size) +
              "\r\nConnection: close\r\n\r\n");
        ImageBytes g;
        std::vector<char> buf(1 << 16);
        for (size_t left = size; left > 0;) {
            size_t n = std::min(left, buf.size());
            g.fill(buf.data(), n);
            // A failed write ends the handler instead of generating the rest of the image for a
            // connection that no longer takes it.
            if (!write(std::string_view(buf.data(), n))) return;
            left -= n;
        }
    };
}

testhttp::Server::Handler status(const std::string& line, const std::string& body)
{
    // `line` is the status code with its reason, such as "404 Not Found". The tests expect the
    // same text back in the error after "status: ".
    return [=](const testhttp::Request&, const testhttp::Server::Write& write, const std::atomic<bool>&) {
        write("HTTP/1.1 " + line + "\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n" + body);
    };
}

// Records each call and plays the manager's part of the check. A test sets `expected_size` and
// `expected_digest` before the upgrade and reads the counters afterwards, through the same shared
// object that the client under test holds.
class FakeFirmwareManager : public fwmgr::FwBus {
public:
    std::mutex mu;
    std::string active = "1.0";
    std::string expected_digest;
    size_t expected_size = 0;
    // These add up over the life of the object. Tests that run several cases on one fake set
    // `upgrades` back to 0 before each case.
    int upgrades = 0, commits = 0, rollbacks = 0;
    size_t received = 0;
    std::string mode;
    bool fail_commit = false;

    Result<std::map<std::string, std::string>> Status() override
    {
        // Reads `active` at the time of the call, so a test can change the running version between
        // two requests.
        return std::map<std::string, std::string>{{"ActiveFirmwareVersion", active}};
    }
    bwc::Status Commit() override
    {
        // Counted before the refusal, so that a commit that was tried and failed can be told from
        // one that was never asked for.
        ++commits;
        if (fail_commit) return fail("commit refused");
        return {};
    }
    bwc::Status Rollback() override
    {
        ++rollbacks;
        return {};
    }
    bwc::Status FactoryDefault(const std::string&) override { return {}; }
    // Reads the descriptor to its end while hashing, then compares the size first and the digest
    // second. An image of 500 bytes where 1000 are expected is therefore refused by size, without
    // a look at its digest. The descriptor is not closed here; that stays with the caller.
    bwc::Status Upgrade(int fd, const std::string& m) override
    {
        ++upgrades;
        mode = m;
        EVP_MD_CTX* c = EVP_MD_CTX_new();
        EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
        std::vector<char> buf(1 << 16);
        // The same fake takes several images in a row, so the count starts again with each one.
        received = 0;
        for (;;) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            // A read error ends the loop just as the end of the stream does; if bytes are lacking
            // because of it, the size check below refuses the image.
            if (n <= 0) break;
            received += static_cast<size_t>(n);
            EVP_DigestUpdate(c, buf.data(), static_cast<size_t>(n));
        }
        unsigned char md[32];
        unsigned len = 0;
        EVP_DigestFinal_ex(c, md, &len);
        EVP_MD_CTX_free(c);
        if (received != expected_size) return failf("image refused: %zu bytes, expected %zu", received, expected_size);
        if (std::string(reinterpret_cast<char*>(md), len) != expected_digest) return fail("image refused: digest");
        return {};
    }
};

// On Linux this value is in KiB and is the highest level the process has reached so far. It never
// falls, so the difference of two readings shows only growth beyond the earlier peak.
long peak_rss_kib()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Gives each test its own directory, a fake manager and a journal of LED changes. The info file
// lies in that directory, so attempts counted in one test are not seen by another.
struct Upgrade : ::testing::Test {
    fs::path dir;
    std::shared_ptr<FakeFirmwareManager> fake = std::make_shared<FakeFirmwareManager>();
    std::vector<std::string> leds;

    void SetUp() override
    {
        // Process id and test name keep parallel runs apart. Removing the directory first clears
        // what an earlier process with the same id may have left.
        dir = fs::temp_directory_path() / ("firmware-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string info_file() const { return (dir / "firmware-upgrade-info").string(); }
    // A file that does not exist reads as an empty string, so a comparison with expected contents
    // fails without a separate check.
    std::string slurp(const fs::path& p)
    {
        std::ifstream in(p);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    firmware::Firmware module(firmware::TLSSource tls = [] { return Result<websocket::TLSConfig>(websocket::TLSConfig{}); })
    {
        // Each call builds a new module around the same fake and info file, so what one module
        // leaves for the next passes through those two. LED changes are logged as "+name" for set
        // and "-name" for cancel, in the order they arrive. The callback captures the fixture, so
        // the module must not outlive the test.
        return firmware::Firmware(fwmgr::FwManager(fake), [this](const auto& set, const auto& cancel) {
            for (auto& s : set) leds.push_back("+" + s);
            for (auto& s : cancel) leds.push_back("-" + s);
            return Status{};
        }, std::move(tls), info_file());
    }
    std::string url(const testhttp::Server& s, const char* scheme = "http")
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(s.port()) + "/images/fw-2.0.img";
    }
};

} // namespace

// Streams a 30 MB and then a 300 MB image; the peak resident size must not grow with the image.
// (Under the address sanitizer the test runs with a small quarantine, see CMakeLists.txt, so freed
// buffers do not count as held ones.)
TEST_F(Upgrade, LargeImageStreamsInConstantMemory)
{
    // The small image goes first on purpose: it brings one-time allocations into the peak, so the
    // second round shows what the larger image adds.
    for (size_t mb : {30, 300}) {
        size_t size = mb * 1000 * 1000;
        fake->expected_size = size;
        fake->expected_digest = sha256_of_image(size);
        testhttp::Server server(image(size));
        // Taken after the digest was computed and the server was set up, so that memory used by
        // these is already part of the peak and is not charged to the upgrade.
        long before = peak_rss_kib();
        auto t0 = std::chrono::steady_clock::now();
        fwmgr::FwManager mgr(fake);
        auto st = mgr.UpgradeOverHTTP(url(server), "2.0", "None", std::nullopt);
        auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(fake->received, size);
        EXPECT_EQ(fake->mode, "None");
        long after = peak_rss_kib();
        std::printf("image %zu MB: peak RSS %ld KiB before, %ld KiB after (+%ld KiB), %.1f s\n", mb, before, after,
                    after - before, secs);
        if (mb == 300) {
            // The limit is 16 MiB, while the image is about 293,000 KiB, so holding it whole would
            // be far over. The 30 MB round is only printed, since its growth includes first-use
            // allocations.
            EXPECT_LT(after - before, 16 * 1024) << "peak RSS grew with the image";
        }
    }
}

TEST_F(Upgrade, OnlyAWholeImageWithStatus200ReachesTheManager)
{
    // One expectation serves all the cases. The image of the "other scheme" case would match it,
    // so that refusal has to come from the scheme and not from the content.
    fake->expected_size = 1000;
    fake->expected_digest = sha256_of_image(1000);
    struct Case {
        const char* name;
        testhttp::Server::Handler handler;
        const char* scheme;
        const char* error;
        int upgrades;
    };
    // The first three cases must fail before the manager is called, hence 0 upgrades. The
    // truncated one begins with a proper 200, so the manager is already reading when the body ends
    // early; it is called once and does the refusing itself.
    const Case cases[] = {
        {"404 body", status("404 Not Found", "no such image"), "http", "status: 404 Not Found", 0},
        {"redirect not followed", status("302 Found", ""), "http", "status: 302 Found", 0},
        {"other scheme", image(1000), "ftp", "unsupported protocol scheme \"ftp\"", 0},
        {"truncated body", image(500, 1000), "http", "image refused", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->upgrades = 0;
        testhttp::Server server(c.handler);
        fwmgr::FwManager mgr(fake);
        auto st = mgr.UpgradeOverHTTP(url(server, c.scheme), "2.0", "None", std::nullopt);
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
        EXPECT_EQ(fake->upgrades, c.upgrades);
    }
}

TEST_F(Upgrade, HttpsUsesTheSessionCertificatesAndServerName)
{
    ASSERT_TRUE(pki::write_set((dir / "pki").string(), "scu.test", "SN-1"));
    auto cam = (dir / "pki" / "camera").string();
    websocket::CertPaths paths{cam + "/root-ca.pem", cam + "/client-cert.pem", cam + "/private-key.pem",
                               cam + "/cert-generation"};
    auto tls = websocket::GetTLSConfig(paths);
    ASSERT_TRUE(tls) << tls.error().message();
    tls->ServerName = "scu.test";
    fake->expected_size = 4096;
    fake->expected_digest = sha256_of_image(4096);
    auto p = (dir / "pki").string();
    testhttp::Server server(image(4096), testhttp::TlsFiles{p + "/server.pem", p + "/server-key.pem", p + "/ca.pem"});
    fwmgr::FwManager mgr(fake);
    auto st = mgr.UpgradeOverHTTP(url(server, "https"), "2.0", "None", *tls);
    ASSERT_TRUE(st) << st.error().message();
    // Also the baseline for the loop below, where the count must still be 1 after each refused
    // name.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].headers["host"], "scu.test");
    EXPECT_EQ(server.requests()[0].target, "/images/fw-2.0.img");

    // A name that would leave the server's certificate unchecked is refused before the request.
    for (const char* name : {"", "scu.test\n"}) {
        SCOPED_TRACE(name);
        // Only the name changes; the certificates are those that just worked, so the refusal can
        // only be due to the name.
        tls->ServerName = name;
        auto refused = mgr.UpgradeOverHTTP(url(server, "https"), "2.0", "None", *tls);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().message().find("invalid server name"), std::string::npos)
            << refused.error().message();
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST_F(Upgrade, AttemptsAreCountedPerVersion)
{
    fake->expected_size = 1000;
    fake->expected_digest = sha256_of_image(1000);
    testhttp::Server server(image(1000));
    struct Case {
        const char* name;
        std::optional<std::string> file;  // contents before the request
        bool refused;
        std::string after;
    };
    // The stored count matters only if the stored version is the requested one; otherwise, or if
    // the file is missing or unreadable as JSON, counting starts at 1. A stored 2 is raised to 3
    // and let through, a stored 3 is refused and left as it is. The file stays after a successful
    // upgrade as well.
    const Case cases[] = {
        {"first attempt", std::nullopt, false, R"({"attempts":1,"version":"2.0"})"},
        {"third attempt", R"({"attempts":2,"version":"2.0"})", false, R"({"attempts":3,"version":"2.0"})"},
        {"fourth is refused", R"({"attempts":3,"version":"2.0"})", true, R"({"attempts":3,"version":"2.0"})"},
        {"another version starts again", R"({"attempts":3,"version":"1.9"})", false,
         R"({"attempts":1,"version":"2.0"})"},
        {"corrupt file", "{not json", false, R"({"attempts":1,"version":"2.0"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(info_file());
        // The temporary stream is closed at the end of this statement, so the contents are on disk
        // before the module reads them.
        if (c.file) std::ofstream(info_file()) << *c.file;
        fake->upgrades = 0;
        auto fw = module();
        auto err = fw.HandleFWUpgradeMsg(url(server), "2.0");
        if (c.refused) {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->Code(), "ErrorCodeTooManyAttempts");
            EXPECT_EQ(err->Error(), "Failed to upgrade firmware - too many attempts (3)");
            EXPECT_EQ(fake->upgrades, 0);
        } else {
            // The text after `<<` is evaluated only if the expectation fails, so an empty `err` is
            // not dereferenced here.
            EXPECT_FALSE(err) << err->Error();
            EXPECT_EQ(fake->upgrades, 1);
        }
        EXPECT_EQ(slurp(info_file()), c.after);
    }
    // The running version is not downloaded again.
    fake->active = "2.0";
    // The last case left one attempt for "2.0" in the file, below the limit of 3. That nothing is
    // upgraded is thus due to the matching version and not to the count, and it is reported as
    // success.
    fake->upgrades = 0;
    EXPECT_FALSE(module().HandleFWUpgradeMsg(url(server), "2.0"));
    EXPECT_EQ(fake->upgrades, 0);
}

TEST_F(Upgrade, FailedDownloadCancelsTheLedAndKeepsTheAttempt)
{
    testhttp::Server server(status("404 Not Found", "gone"));
    auto fw = module();
    auto err = fw.HandleFWUpgradeMsg(url(server), "2.0");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code(), "ErrorCodeUpgradeFailed");
    EXPECT_EQ(err->Error(), "Failed to upgrade firmware:\nstatus: 404 Not Found");
    // Comparing the whole journal also proves the order, set before cancel, and that no other LED
    // was touched.
    EXPECT_EQ(leds, (std::vector<std::string>{"+" + std::string(firmware::kLedUpgrade),
                                              "-" + std::string(firmware::kLedUpgrade)}));
    // The attempt is counted although no image reached the manager, so repeated failing downloads
    // also run into the limit.
    EXPECT_EQ(slurp(info_file()), R"({"attempts":1,"version":"2.0"})");
}

TEST_F(Upgrade, CommitOrRollbackAfterTheReboot)
{
    // The module is built before the info file exists, so it has to read the file when it is asked
    // and not when it is constructed.
    auto fw = module();
    std::ofstream(info_file()) << R"({"attempts":1,"version":"2.0"})";
    ASSERT_TRUE(fw.HandleOngoingFirmwareUpgrade(false));
    EXPECT_EQ(fake->rollbacks, 1);
    // A rollback keeps the file, so a further try of the same version goes on counting from 1
    // instead of starting afresh.
    EXPECT_TRUE(fs::exists(info_file()));
    ASSERT_TRUE(fw.GetOngoingUpgradeInfo());
    EXPECT_EQ(fw.GetOngoingUpgradeInfo()->Attempts, 1);

    // The commit is refused, so the call must report failure, yet the file must go: the upgrade no
    // longer counts as ongoing.
    fake->fail_commit = true;
    EXPECT_FALSE(fw.HandleOngoingFirmwareUpgrade(true));
    EXPECT_EQ(fake->commits, 1);
    EXPECT_FALSE(fs::exists(info_file()));  // also after a failed commit
}
