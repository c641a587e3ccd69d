// The companion app's API behind the real web server, in the sandbox: Apache httpd (prefork,
// mod_ssl, mod_proxy_fcgi, mod_authz_tresk) run as the unit "httpd" of the simulated permission
// service, the API test host linking the daemon's modules, sarvik's audit server, and curl with
// client certificates as the phones.
#include "companion/lumbrin/tests/audit_db.h"
#include "companion/lumbrin/tests/web_bed.h"
#include "sim/platform/control/testing.h"

#include <gtest/gtest.h>

namespace {

using namespace lumbrin::webbed;
namespace webbed = lumbrin::webbed;

constexpr int kPhones = 12;  // 0..10 pair, 11 never does

std::string query(const std::string& sql) { return lumbrin::testing::query_live_db(sql); }

class CompanionWeb : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(webbed::prepare(LUMBRIN_WEB_CONF, kPhones, 0), "");
        auto sim = bwc::sim::start_sim(webbed::httpd_unit_args());
        ASSERT_TRUE(sim) << sim.error().message();
        sim_ = new bwc::sim::RunningSim(std::move(*sim));
        auto p = h::Process::start({.argv = {"/usr/bin/sarvik"}, .name = "sarvik"});
        ASSERT_TRUE(p) << p.error().message();
        sarvik_ = p->release();
        ASSERT_TRUE(sarvik_->wait_for_line("Audit trailing logging is: ENABLED", 15s)) << sarvik_->tail();
        auto host = webbed::start_host(LUMBRIN_API_HOST);
        ASSERT_TRUE(host) << host.error().message();
        host_ = host->release();
    }
    static void TearDownTestSuite()
    {
        if (host_) {
            // The host stops the web server and removes its files on the way out.
            auto st = host_->terminate(15s);
            EXPECT_TRUE(st.success()) << st.describe() << host_->tail();
            for (const char* f : {"/run/apache2/cert/server.pem", "/run/apache2/cert/server.key",
                                  "/run/apache2/cert/client-bundle.crt", "/run/apache2/ldx_access.def",
                                  "/run/apache2/httpd-running", "/run/lumbrin/lumbrin.socket"})
                EXPECT_FALSE(fs::exists(f)) << f;
        }
        delete host_;
        if (sarvik_) sarvik_->terminate(10s);
        delete sarvik_;
        delete sim_;
    }
    static int audit_rows(const std::string& user)
    {
        return std::atoi(query("SELECT count(*) FROM audit WHERE user = '" + user + "'").c_str());
    }

    static inline bwc::sim::RunningSim* sim_ = nullptr;
    static inline h::Process* sarvik_ = nullptr;
    static inline h::Process* host_ = nullptr;
};

TEST_F(CompanionWeb, PhonesPairOneAfterAnotherAndGetTheirStatus)
{
    EXPECT_EQ(request("/norv-cgi/bwc/status.cgi", api("getStatus"), 0).status, 403) << "not paired yet";
    for (int i = 0; i <= 10; ++i) {
        SCOPED_TRACE(i);
        Http r = pair(i);
        ASSERT_EQ(r.status, 200) << r.body << read_file(std::string(kRun) + "/error.log");
        EXPECT_EQ(r.data_int("code"), 1) << r.body;
        EXPECT_EQ(r.data_text("status"), "accepted");
        EXPECT_TRUE(json_is_null(json_object_get(json_object_get(r.doc, "data"), "details"))) << r.body;
        EXPECT_TRUE(host_->wait_for_line("feedback 4", 5s));
        Http s = request("/norv-cgi/bwc/status.cgi", api("getStatus"), i);
        EXPECT_EQ(s.status, 200) << s.body;
        EXPECT_TRUE(json_object_get(json_object_get(s.doc, "data"), "batteryLevel")) << s.body;
    }
    // Every phone paired so far still gets in after the restarts.
    for (int i = 0; i <= 10; ++i) EXPECT_EQ(request("/norv-cgi/bwc/status.cgi", api("getStatus"), i).status, 200) << i;
    auto calls = sim_->control.calls("com.norv.Pordane", "RestartService");
    ASSERT_TRUE(calls);
    EXPECT_EQ(calls->size(), 11u) << "one graceful restart per pairing";
}

TEST_F(CompanionWeb, UnknownAndMissingCertificatesAreRefused)
{
    EXPECT_EQ(request("/norv-cgi/bwc/status.cgi", api("getStatus"), 11).status, 403);
    EXPECT_EQ(request("/norv-cgi/bwc/status.cgi", api("getStatus"), -1).status, 403);
    EXPECT_EQ(request("/norv-cgi/bwc/access.cgi", api("streaming"), -1).status, 403);
    // A header of the certificate variable's name stays a header: the daemon never sees it as
    // the client certificate.
    std::string pem = read_file(phone_pem(0));
    pem.erase(std::remove(pem.begin(), pem.end(), '\n'), pem.end());
    EXPECT_EQ(request("/norv-cgi/bwc/status.cgi", api("getStatus"), 11, {"SSL_CLIENT_CERT: " + pem, "SSL-CLIENT-CERT: " + pem})
                  .status,
              403);
    // On pairing.cgi (open to unknown phones) a forged header does not make a certificate.
    Http r = request("/norv-cgi/bwc/pairing.cgi", api("getStatus"), -1, {"SSL_CLIENT_CERT: " + pem});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json_integer_value(json_object_get(json_object_get(r.doc, "error"), "code")), 1000) << r.body;

    // Only the web server's group reaches the socket.
    struct stat st{};
    ASSERT_EQ(stat("/run/lumbrin/lumbrin.socket", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, getgrnam("www")->gr_gid);
    ASSERT_EQ(stat("/run/lumbrin", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // A process of its own uid, in only the given group, tries to connect.
    auto as = [](const char* group) {
        const std::string gid = std::to_string(getgrnam(group)->gr_gid);
        auto r = h::run({.argv = {"setpriv", "--reuid=4242", "--regid=" + gid, "--clear-groups", "curl", "-s", "-m", "3",
                                  "--unix-socket", "/run/lumbrin/lumbrin.socket", "http://x/"},
                         .echo = false},
                        10s);
        return r ? std::to_string(r->status.code) + " " + r->err() : "-1";
    };
    EXPECT_EQ(as("lumbrin").substr(0, 2), "7 ") << as("lumbrin") << ": a user outside the group is refused";
    EXPECT_NE(as("www").substr(0, 2), "7 ") << as("www");
}

TEST_F(CompanionWeb, StreamingTokenOpensMediaWithOneAuditRow)
{
    Http p = pair(0);
    if (p.data_int("code") != 1) {
        ASSERT_EQ(p.data_int("code"), 3) << "paired by the test before: " << p.body;
    }
    Http r = request("/norv-cgi/bwc/access.cgi", api("streaming"), 0);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string token = r.data_text("sessionToken");
    EXPECT_EQ(r.data_int("accessLevel"), 2);
    EXPECT_EQ(r.data_text("shownUserID"), "Officer 1");
    const std::string file = "/run/tresk/" + token;
    struct stat st{};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_TRUE(std::regex_match(read_file(file), std::regex("[0-9]+:" + user_of(0) + ":3600\n"))) << read_file(file);

    EXPECT_EQ(request("/live/media.cgi", "", 0).status, 403) << "no token";
    EXPECT_EQ(request("/live/media.cgi", "", 0, {"NORV-TRESK: " + token}).status, 200)
        << read_file(std::string(kRun) + "/error.log");
    EXPECT_EQ(audit_rows(user_of(0)), 1);
    EXPECT_EQ(request("/live/media.cgi", "", 11, {"NORV-TRESK: " + token}).status, 403) << "a phone that is not paired";
}

} // namespace
