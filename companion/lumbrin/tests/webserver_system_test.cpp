// Web-server control against the permission service's unit runner in the sandbox: the unit
// "httpd" is a set of shell commands that create and remove the web server's marker, so the
// tests decide whether the marker comes, goes or stays, and read the platform's call log.
#include "companion/lumbrin/ldx_util.h"
#include "companion/lumbrin/ldx_webserver.h"
#include "companion/lumbrin/tests/testutil.h"
#include "sim/platform/control/testing.h"
#include "tests/harness/pki/pki.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace lumbrin;
using lumbrin::testing::read_file;
using namespace std::chrono_literals;

// Each unit command appends one word here, so the file shows which commands ran and in what order,
// beside the platform's own log of requests. This file and the two flag files below are deleted in
// SetUp; for the flags only their existence counts, not their content.
constexpr const char* kLog = "/run/ws-unit.log";
constexpr const char* kStuck = "/run/ws-stuck";      // the stop leaves the marker
constexpr const char* kFailing = "/run/ws-failing";  // the start command fails (after touching the marker)

// Gives the permission bits together with setuid, setgid and sticky. A path that cannot be read
// gives 0, so a missing file fails the comparison with an expected mode.
mode_t mode_of(const fs::path& p)
{
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Counts occurrences anywhere in the text, not only at line starts, so the prefix should be one
// that appears at most once per line. The search resumes one character after each hit.
int count_lines(const std::string& text, const std::string& prefix)
{
    int n = 0;
    for (size_t pos = text.find(prefix); pos != std::string::npos; pos = text.find(prefix, pos + 1)) ++n;
    return n;
}

// The simulator and the three certificates are made once and shared. SetUp clears the call log,
// the flags and the marker, and TearDown frees the module, so each test makes its own call to
// ldx_webserver_backend_init. The certificate directory is not emptied here; a test that depends
// on its content prepares it itself.
class Webserver : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto ca = bwc::pki::make_ca("controller");
        ASSERT_TRUE(ca);
        auto server = bwc::pki::issue(*ca, {.common_name = "user-1", .server = true});
        ASSERT_TRUE(server);
        GError* err = nullptr;
        server_ = lumbrin_cert_from_pem(LUMBRIN_CERT_SERVER, false, server->cert_pem.c_str(), server->key_pem.c_str(),
                                        nullptr, &err);
        ASSERT_NE(server_, nullptr) << err->message;
        // Loops over the addresses of the static pointers so one body fills both. Only phone_a_
        // gets the name "Pixel"; the alias counts in RegisteringTheSameCertificateTwice depend on
        // phone_b_ having none.
        for (auto** out : {&phone_a_, &phone_b_}) {
            auto c = bwc::pki::issue(*ca, {.common_name = "phone", .client = true});
            ASSERT_TRUE(c);
            *out = lumbrin_cert_from_pem(LUMBRIN_CERT_CLIENT, false, c->cert_pem.c_str(), nullptr,
                                         out == &phone_a_ ? "Pixel" : nullptr, &err);
            ASSERT_NE(*out, nullptr) << err->message;
        }
        fs::create_directories("/run/apache2");
        const std::string m = kHttpdMarker;
        // The exit status is that of the last shell command. With kFailing present, start still
        // touches the marker but its closing test returns 1. With kStuck present, stop skips the
        // rm and still succeeds, so only the marker shows that nothing stopped.
        auto sim = bwc::sim::start_sim(
            {"--unit", "httpd:start=echo start >> " + std::string(kLog) + "; touch " + m + "; test ! -e " + kFailing,
             "--unit", "httpd:restart=echo restart >> " + std::string(kLog) + "; touch " + m,
             "--unit", "httpd:stop=echo stop >> " + std::string(kLog) + "; test -e " + kStuck + " || rm -f " + m});
        ASSERT_TRUE(sim) << sim.error().message();
        sim_ = new bwc::sim::RunningSim(std::move(*sim));
    }
    static void TearDownTestSuite()
    {
        delete sim_;
        for (auto* c : {server_, phone_a_, phone_b_}) lumbrin_cert_unref(c);
    }
    void SetUp() override
    {
        ASSERT_TRUE(sim_->control.clear_calls());
        fs::remove(kLog);
        fs::remove(kStuck);
        fs::remove(kFailing);
        fs::remove(kHttpdMarker);
    }
    // Runs after failed assertions too, and after tests that freed the module themselves or whose
    // init was refused, so ldx_webserver_free has to accept having nothing set up.
    void TearDown() override { ldx_webserver_free(); }

    std::vector<std::string> unit_calls()
    {
        std::vector<std::string> out;
        auto calls = sim_->control.calls("com.norv.Pordane");
        // EXPECT with an early return, because ASSERT can only be used in functions that return
        // void.
        EXPECT_TRUE(calls);
        if (!calls) return out;
        for (const auto& c : *calls) {
            const char* unit = nullptr;
            // The & borrows the string from the call's arguments, which `calls` keeps alive, and
            // the next line copies it. The format fits only calls whose arguments are exactly one
            // string.
            g_variant_get(c.args.get(), "(&s)", &unit);
            out.push_back(c.method + " " + unit);
        }
        return out;
    }
    const fs::path dir = kCertBaseDir;
    static inline bwc::sim::RunningSim* sim_ = nullptr;
    static inline lumbrin_cert *server_ = nullptr, *phone_a_ = nullptr, *phone_b_ = nullptr;
};

TEST_F(Webserver, InitWritesTheFilesStoppedAndTeardownRemovesThem)
{
    // A bundle left behind by a run that crashed is not served to the next one.
    fs::create_directories(dir);
    std::ofstream(dir / "client-bundle.crt") << "stale\n";
    GError* err = nullptr;
    // With no clients, init has to delete the stale bundle rather than leave it, and level 1 gives
    // the LIVE define read back below.
    ASSERT_TRUE(ldx_webserver_backend_init(server_, {}, 1, &err)) << err->message;
    EXPECT_EQ(unit_calls(), std::vector<std::string>{"StopService httpd"}) << "stopped once, nothing started";
    // In 0740 the group may list the directory but, lacking the search bit, cannot open what is
    // inside.
    EXPECT_EQ(mode_of(dir), 0740u);
    EXPECT_EQ(mode_of(dir / "server.pem"), 0600u);
    EXPECT_EQ(mode_of(dir / "server.key"), 0600u);
    EXPECT_FALSE(fs::exists(dir / "client-bundle.crt")) << "no devices, no bundle";
    EXPECT_EQ(read_file(kAccessLevelFile), "# LDX Media access levels\nDefine APACHE_LDX_MEDIA_ACCESS_LIVE\n");
    EXPECT_EQ(ldx_webserver_registered_clients(), 0);

    ASSERT_TRUE(ldx_webserver_register_client(phone_a_, &err)) << err->message;
    EXPECT_EQ(mode_of(dir / "client-bundle.crt"), 0600u);
    ldx_webserver_free();
    for (const char* f : {"server.pem", "server.key", "client-bundle.crt"}) EXPECT_FALSE(fs::exists(dir / f)) << f;
    EXPECT_FALSE(fs::exists(kAccessLevelFile));
    EXPECT_TRUE(fs::is_directory(dir)) << "the directory stays";
}

TEST_F(Webserver, InitRefusals)
{
    struct Case {
        const char* what;
        std::vector<lumbrin_cert*> clients;
        bool stop_fails;
        const char* message;
    } cases[] = {
        {"the same certificate twice", {phone_a_, phone_a_}, false, "duplicate client cert"},
        {"a server certificate among the phones", {phone_a_, server_}, false, "not a client certificate"},
        {"the stop refused", {phone_a_}, true, "injected failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the directory and the access file first means that anything found after the
        // refusal was written by this very init.
        fs::remove_all(dir);
        fs::remove(kAccessLevelFile);
        if (c.stop_fails) {
            // No text is given for this error, so the message looked for is the simulator's
            // default, "injected failure".
            ASSERT_TRUE(sim_->control.inject_error("com.norv.Pordane", "StopService", "com.norv.Pordane.Error.Failed"));
        }
        // A fresh null pointer for each case, since GLib requires the error to be unset before a
        // call that may fill it.
        GError* err = nullptr;
        EXPECT_FALSE(ldx_webserver_backend_init(server_, c.clients, 2, &err));
        ASSERT_NE(err, nullptr);
        EXPECT_NE(std::string(err->message).find(c.message), std::string::npos) << err->message;
        g_error_free(err);
        EXPECT_FALSE(fs::exists(dir / "server.pem"));
        EXPECT_FALSE(fs::exists(kAccessLevelFile));
        EXPECT_EQ(ldx_webserver_registered_clients(), 0);
    }
}

TEST_F(Webserver, EnableStartsOrRestartsAsTheMarkerSays)
{
    GError* err = nullptr;
    ASSERT_TRUE(ldx_webserver_backend_init(server_, {phone_a_}, 0, &err)) << err->message;
    // Drops the StopService that init sent, so the lists below begin with the first enable.
    ASSERT_TRUE(sim_->control.clear_calls());
    ASSERT_TRUE(ldx_webserver_enable(false, &err)) << err->message;
    EXPECT_TRUE(fs::exists(kHttpdMarker));
    ASSERT_TRUE(ldx_webserver_enable(false, &err)) << err->message;
    EXPECT_EQ(unit_calls(), std::vector<std::string>{"StartService httpd"}) << "running already: no call";
    ASSERT_TRUE(ldx_webserver_enable(true, &err)) << err->message;
    EXPECT_EQ(unit_calls(), (std::vector<std::string>{"StartService httpd", "RestartService httpd"}));
    ASSERT_TRUE(ldx_webserver_disable(&err)) << err->message;
    EXPECT_FALSE(fs::exists(kHttpdMarker));
    // The log file was not cleared with the calls, so it begins with init's stop. Then come the
    // first enable's start, nothing for the second enable, the forced restart, and the stop from
    // disable.
    EXPECT_EQ(read_file(kLog), "stop\nstart\nrestart\nstop\n");
}

TEST_F(Webserver, StateNeverReachedFailsAfterFiveTests)
{
    GError* err = nullptr;
    ASSERT_TRUE(ldx_webserver_backend_init(server_, {}, 0, &err)) << err->message;
    ASSERT_TRUE(ldx_webserver_enable(false, &err)) << err->message;
    std::ofstream(kStuck) << "";
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ldx_webserver_disable(&err));
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err->message, "webserver did not stop after 5 seconds");
    g_clear_error(&err);
    // Four sleeps of one second between five tests make about 4 s. The lower bound gives 100 ms
    // for timer rounding, the upper one leaves room for the platform call.
    EXPECT_GE(took, 3900ms) << "five tests, four seconds of sleeping";
    EXPECT_LT(took, 6s);

    // A failed platform call is a failure even when the marker says the server runs; the marker
    // is still tested.
    fs::remove(kStuck);
    // Removes the marker, as otherwise the enable below would find the server running and never
    // issue the start command that is meant to fail.
    ASSERT_TRUE(ldx_webserver_disable(&err)) << err->message;
    std::ofstream(kFailing) << "";
    EXPECT_FALSE(ldx_webserver_enable(false, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err->message).find("exit status 1"), std::string::npos) << err->message;
    g_clear_error(&err);
    EXPECT_TRUE(fs::exists(kHttpdMarker));
}

TEST_F(Webserver, RegisteringTheSameCertificateTwice)
{
    GError* err = nullptr;
    ASSERT_TRUE(ldx_webserver_backend_init(server_, {phone_a_}, 0, &err)) << err->message;
    const std::string one = read_file(dir / "client-bundle.crt");
    EXPECT_EQ(count_lines(one, "# Certificate alias: "), 1);
    EXPECT_EQ(count_lines(one, "# Certificate alias: Pixel\n"), 1);
    ASSERT_TRUE(sim_->control.clear_calls());

    ASSERT_TRUE(ldx_webserver_register_client(phone_b_, &err)) << err->message;
    // The server was never enabled in this test, yet a registration sends RestartService, not
    // StartService.
    EXPECT_EQ(unit_calls(), std::vector<std::string>{"RestartService httpd"});
    EXPECT_EQ(count_lines(read_file(dir / "client-bundle.crt"), "-----BEGIN CERTIFICATE-----"), 2);
    EXPECT_EQ(count_lines(read_file(dir / "client-bundle.crt"), "# Certificate alias: "), 1) << "no alias without a name";

    EXPECT_FALSE(ldx_webserver_register_client(phone_b_, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err->message).find("already exists"), std::string::npos) << err->message;
    g_clear_error(&err);
    EXPECT_EQ(count_lines(read_file(dir / "client-bundle.crt"), "-----BEGIN CERTIFICATE-----"), 2);
    EXPECT_EQ(ldx_webserver_registered_clients(), 2);
    EXPECT_EQ(unit_calls().size(), 1u) << "a refused registration restarts nothing";

    // A restart that fails keeps the certificate.
    ldx_webserver_free();
    ASSERT_TRUE(ldx_webserver_backend_init(server_, {}, 0, &err)) << err->message;
    ASSERT_TRUE(sim_->control.inject_error("com.norv.Pordane", "RestartService", "com.norv.Pordane.Error.Failed", "no"));
    // Init's stop removed the marker. Putting it back by hand makes the server look running
    // without another platform call.
    std::ofstream(kHttpdMarker) << "";
    EXPECT_FALSE(ldx_webserver_register_client(phone_a_, &err));
    ASSERT_NE(err, nullptr);
    // rfind with position 0 can match only at the very start, so this checks the beginning of the
    // message and leaves the digits after 0x open.
    EXPECT_EQ(std::string(err->message).rfind("restart apache after add client cert 0x", 0), 0u) << err->message;
    g_clear_error(&err);
    EXPECT_EQ(ldx_webserver_registered_clients(), 1);
}

} // namespace
