// The activation program's pieces: the firmware URL's host rewrite, and the secure-link test of a
// claim's credentials against sim-controller.
#include "activation/pomrell/firmware.h"
#include "activation/pomrell/pomrell.h"
#include "sim/controller/control_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
namespace asio = boost::asio;
using bwc::simctl::SimController;

// The new host replaces the old one together with any user and password, while scheme, port, path
// and query stay. An IPv6 host gains brackets and the % before its zone becomes %25, so
// "fe80::1%eth0" turns into "[fe80::1%25eth0]". A URL without a port does not gain one.
TEST(FirmwareUrl, HostReplacedPortKept)
{
    struct Case {
        std::string url, host, want;
    } cases[] = {
        {"http://10.1.1.1:8080/fw/image.bin", "fe80::1%eth0", "http://[fe80::1%25eth0]:8080/fw/image.bin"},
        {"http://10.1.1.1:8080/fw/image.bin", "192.168.254.1", "http://192.168.254.1:8080/fw/image.bin"},
        {"https://scu.local/fw?v=2", "127.0.0.1", "https://127.0.0.1/fw?v=2"},
        {"http://[2001:db8::5]:9000/a", "127.0.0.1", "http://127.0.0.1:9000/a"},
        {"http://user:pw@10.1.1.1:81/a", "127.0.0.1", "http://127.0.0.1:81/a"},
        {"http://10.1.1.1", "::1", "http://[::1]"},
    };
    for (const auto& c : cases) {
        auto r = bwc::pomrell::firmware::RewriteHost(c.url, c.host);
        ASSERT_TRUE(r) << c.url << ": " << r.error().message();
        EXPECT_EQ(*r, c.want);
    }
    // Malformed URLs must be refused whole and not repaired: "80a", for example, may not be read
    // as port 80.
    for (std::string bad : {"", "no-scheme/path", "://host/x", "http://[::1/x", "http://host:80a/x", "ht tp://h/x"})
        EXPECT_FALSE(bwc::pomrell::firmware::RewriteHost(bad, "127.0.0.1")) << bad;
}

namespace {

// Shares one controller across the suite, while each test gets its own directory of valid
// credentials to damage. The tests call SetUp again whenever they need an undamaged set.
struct SecureLink : ::testing::Test {
    static void SetUpTestSuite()
    {
        // The process id keeps test runs going on at the same time out of each other's directory.
        work = new std::string(fs::temp_directory_path() / ("pomrell-test-" + std::to_string(getpid())));
        fs::create_directories(*work);
        auto s = SimController::start(*work);
        ASSERT_TRUE(s) << s.error().message();
        // The suite owns the raw pointer from here until TearDownTestSuite deletes it.
        sim = s->release();
    }
    static void TearDownTestSuite()
    {
        // The controller goes before the directory it was started in.
        delete sim;
        fs::remove_all(*work);
        delete work;
    }
    void SetUp() override
    {
        // sim is still null if the controller failed to start.
        ASSERT_TRUE(sim);
        // A new number for each call gives an empty directory; copy_file would throw on a file
        // that already exists.
        paths.dir = *work + "/certs-" + std::to_string(++n);
        fs::create_directories(paths.dir);
        for (auto f : {"root-ca.pem", "client-cert.pem", "private-key.pem", "cert-generation"})
            fs::copy_file(sim->pki_dir() + "/camera/" + f, paths.dir + "/" + f);
        // The mode belongs to the shared controller and outlasts a test, so it is put back here.
        // WrongServerOrCredentialsFail, for one, leaves it at tls11.
        ASSERT_TRUE(sim->command("mode normal"));
    }

    // The result of testCertificates; "fatal" when the generation file is unreadable.
    std::string test()
    {
        asio::io_context io;
        // Stays in place if the link test has not ended within the time limit, and matches no
        // expected result.
        std::string out = "unfinished";
        bwc::logger::Logger log("main:");
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            bool fatal = false;
            auto s = co_await bwc::pomrell::testCertificates(sim->secure_endpoint(), paths, log, &fatal);
            // The fatal flag is looked at first, so an unreadable generation file is told apart
            // from a failed connection.
            out = fatal ? "fatal" : s ? "ok" : s.error().message();
        }, asio::detached);
        // Returns as soon as the coroutine ends and leaves the context without work; 20 s is just
        // the limit.
        io.run_for(std::chrono::seconds(20));
        return out;
    }

    void set_generation(const std::string& text) const
    {
        // copy_file also copies permissions, so a read-only original would block writing over the
        // copy. Removing it first avoids that.
        fs::remove(paths.generation());
        std::ofstream(paths.generation()) << text;
    }

    static inline SimController* sim = nullptr;
    static inline std::string* work = nullptr;
    static inline int n = 0;
    bwc::certificate::Paths paths;
};

} // namespace

TEST_F(SecureLink, RightCredentialsPass)
{
    EXPECT_EQ(test(), "ok");
    auto open = sim->wait_event("open");
    ASSERT_TRUE(open) << open.error().message();
    // The TLS server name and the Host header both carry the certificate generation, not the
    // address that was dialled.
    EXPECT_NE(open->find("secure /docked bwc1.dockwire sni=scu-gen-1 host=scu-gen-1"), std::string::npos) << *open;
}

TEST_F(SecureLink, WrongServerOrCredentialsFail)
{
    struct Case {
        const char* mode;
        const char* what;
    } cases[] = {
        {"foreign-ca", "server certificate from another authority"},
        {"wrong-name", "server certificate for another name"},
        {"tls11", "server speaking at most TLS 1.1"},
    };
    for (const auto& c : cases) {
        // The camera's credentials stay valid throughout, so each failure comes from the server's
        // side alone.
        ASSERT_TRUE(sim->command(std::string("mode ") + c.mode));
        EXPECT_EQ(test(), "failed to connect") << c.what;
    }
}

TEST_F(SecureLink, FilesThatCannotServe)
{
    fs::remove(paths.root_ca());
    EXPECT_EQ(test(), "failed to connect");  // no trust anchor at all
    // Restores the full set, so that the next failure has a single cause.
    SetUp();
    fs::remove(paths.client_cert());
    EXPECT_EQ(test(), "failed to connect");  // no client certificate offered
    SetUp();
    set_generation("scu-gen-1\n");  // not a host name: never sent as server name or Host
    EXPECT_EQ(test(), "failed to connect");
    fs::remove(paths.generation());
    // A missing generation file is reported as fatal, unlike the missing certificates above, which
    // count as a failed connection.
    EXPECT_EQ(test(), "fatal");
}

TEST(Config, UnsplittableEndpointEndsWithStatusOne)
{
    struct Case {
        const char* env;
        const char* line;
    } cases[] = {
        {"SCU_INSECURE_ENDPOINT=no-port-here", "<3>main:Bad config: ScuInsecureEndpoint invalid: "},
        {"SCU_SECURE_ENDPOINT=", "<3>main:Bad config: ScuSecureEndpoint invalid: "},
    };
    for (const auto& c : cases) {
        // NOTIFY_SOCKET is removed so that the program cannot report to a service manager
        // supervising the test run. Standard error is joined to standard output because popen
        // reads just the latter.
        std::string cmd = std::string("env -u NOTIFY_SOCKET ") + c.env + " " + POMRELL_PATH + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_TRUE(p);
        std::string out;
        char buf[512];
        while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        int status = pclose(p);
        // WEXITSTATUS has a meaning only after a normal exit, hence the WIFEXITED check first.
        // Status 1 is kExitConfig.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.env << ": " << status;
        // The configuration error must be the very first output; the text after the prefix is left
        // open.
        EXPECT_TRUE(out.starts_with(c.line)) << out;
    }
}
