// The companion app's API behind the real web server, in the sandbox: Apache httpd (prefork,
// mod_ssl, mod_proxy_fcgi, mod_authz_tresk) run as the unit "httpd" of the simulated permission
// service, the API test host linking the daemon's modules, sarvik's audit server, and curl with
// client certificates as the phones.
#include "companion/lumbrin/tests/audit_db.h"
#include "sim/platform/control/testing.h"
#include "tests/harness/harness.h"
#include "tests/harness/pki/pki.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <glib.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace {

namespace fs = std::filesystem;
namespace h = bwc::harness;
using namespace std::chrono_literals;

constexpr const char* kRun = "/run/lumbrin-web";
constexpr const char* kTmp = "/tmp/lumbrin-web";
constexpr int kPort = 8443;
constexpr int kPhones = 12;  // 0..10 pair, 11 never does
constexpr const char* kPins[] = {"Ab12cd", "222222"};

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

std::string b64(const std::string& s)
{
    gchar* e = g_base64_encode(reinterpret_cast<const guchar*>(s.data()), s.size());
    std::string out = e;
    g_free(e);
    return out;
}

std::string phone_pem(int i) { return std::string(kTmp) + "/phone-" + std::to_string(i) + ".pem"; }
std::string phone_key(int i) { return std::string(kTmp) + "/phone-" + std::to_string(i) + ".key"; }
std::string conn_of(int i)
{
    char id[40];
    std::snprintf(id, sizeof id, "6f1c1b5e-3f0a-4a53-9d0e-2f7c1a0b9e%02d", i);
    return id;
}
uint32_t token_of(int i) { return 0x1001 + uint32_t(i); }
std::string user_of(int i) { return "app-user-" + std::to_string(i); }

struct Http {
    int status = -1;
    std::string body;
    json_t* doc = nullptr;
    Http() = default;
    Http(Http&& o) noexcept : status(o.status), body(std::move(o.body)), doc(std::exchange(o.doc, nullptr)) {}
    ~Http() { json_decref(doc); }
    long long data_int(const char* key) const
    {
        return json_integer_value(json_object_get(json_object_get(doc, "data"), key));
    }
    std::string data_text(const char* key) const
    {
        const char* s = json_string_value(json_object_get(json_object_get(doc, "data"), key));
        return s ? s : "<none>";
    }
};

// A phone's HTTPS call: -1 for no certificate.
Http request(const std::string& path, const std::string& body, int phone, const std::vector<std::string>& headers = {})
{
    std::vector<std::string> argv{"curl", "-s", "-m", "30", "--cacert", std::string(kTmp) + "/pki/ca.pem",
                                  "-w", "\n%{http_code}"};
    if (phone >= 0) argv.insert(argv.end(), {"--cert", phone_pem(phone), "--key", phone_key(phone)});
    for (const auto& hd : headers) argv.insert(argv.end(), {"-H", hd});
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    argv.push_back("https://127.0.0.1:" + std::to_string(kPort) + path);
    Http r;
    auto run = h::run({.argv = argv, .echo = false}, 40s);
    if (!run) return r;
    std::string out = run->out();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    const size_t nl = out.rfind('\n');
    r.status = std::atoi(out.substr(nl == std::string::npos ? 0 : nl + 1).c_str());
    r.body = nl == std::string::npos ? "" : out.substr(0, nl);
    r.doc = json_loads(r.body.c_str(), 0, nullptr);
    return r;
}

std::string api(const char* method, const std::string& params = "")
{
    std::string s = std::string(R"({"apiVersion": "1.2", "context": "phone", "method": ")") + method + "\"";
    if (!params.empty()) s += ", \"params\": " + params;
    return s + "}";
}

Http pair(int phone)
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", token_of(phone));
    json_t* p = json_pack("{s:s, s:s, s:s, s:s, s:s}", "pairingToken", hex,
                          "activationPIN", kPins[phone % 2], "deviceFriendlyName", ("phone " + std::to_string(phone)).c_str(),
                          "LDXClientCert", b64(read_file(phone_pem(phone))).c_str(), "appVersion", "3.1");
    char* text = json_dumps(p, 0);
    std::string params = text;
    free(text);
    json_decref(p);
    return request("/norv-cgi/bwc/pairing.cgi", api("pair", params), phone);
}

std::string query(const std::string& sql) { return lumbrin::testing::query_live_db(sql); }

class CompanionWeb : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        fs::create_directories(kTmp);
        fs::create_directories(std::string(kRun) + "/cgi");
        fs::create_directories(std::string(kRun) + "/conf.d");
        fs::create_directories("/run/apache2");
        fs::create_directories("/etc/bwc");
        write_file("/etc/bwc/features.json", R"({"features": ["AUDIT_TRAIL_RECORDING"]})");
        // Tokens are read by Apache's user through the directory's group.
        const group* www = getgrnam("www");
        ASSERT_NE(www, nullptr);
        fs::create_directories("/run/tresk");
        ASSERT_EQ(chown("/run/tresk", 0, www->gr_gid), 0);
        ASSERT_EQ(chmod("/run/tresk", 02770), 0);
        write_file(std::string(kRun) + "/cgi/media.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nframe\\n'\n", 0755);

        std::string conf = read_file(LUMBRIN_WEB_CONF);
        ASSERT_FALSE(conf.empty());
        for (auto [k, v] : {std::pair<std::string, std::string>{"@RUN@", kRun}, {"@LISTEN@", "127.0.0.1"},
                            {"@PORT@", std::to_string(kPort)}, {"@CGI@", std::string(kRun) + "/cgi"}})
            conf = std::regex_replace(conf, std::regex(k), v);
        write_file(std::string(kRun) + "/httpd.conf", conf);

        // The camera's server certificate from a test CA; phones bring self-signed certificates.
        ASSERT_TRUE(bwc::pki::write_set(std::string(kTmp) + "/pki", "camera.local", "BWC0001"));
        for (int i = 0; i < kPhones; ++i) {
            auto r = h::run({.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                      "-nodes", "-subj", "/CN=phone-" + std::to_string(i), "-days", "30", "-addext",
                                      "extendedKeyUsage=clientAuth", "-keyout", phone_key(i), "-out", phone_pem(i)},
                             .echo = false},
                            30s);
            ASSERT_TRUE(r && r->status.success());
        }
        json_t* requests = json_array();
        const int64_t now = time(nullptr);
        for (int i = 0; i < kPhones; ++i)
            json_array_append_new(requests, json_pack("{s:s, s:I, s:I, s:s, s:I, s:s}", "LDXConnectionID",
                                                      conn_of(i).c_str(), "Expiry", json_int_t(now + 3600),
                                                      "RequestTimestamp", json_int_t(now - 60), "LDXUserID",
                                                      user_of(i).c_str(), "PairingToken", json_int_t(token_of(i)),
                                                      "ActivationPIN", kPins[i % 2]));
        json_t* cfg = json_pack("{s:s, s:b, s:{s:s, s:s, s:s, s:s}, s:o, s:[]}", "Version", "1.0", "Enabled", 1, "BWCUser",
                                "ID", "user-1", "ShownID", "Officer 1", "Cert",
                                b64(read_file(std::string(kTmp) + "/pki/server.pem")).c_str(), "CertKey",
                                b64(read_file(std::string(kTmp) + "/pki/server-key.pem")).c_str(), "PairingRequests",
                                requests, "PairedDevices");
        ASSERT_EQ(json_dump_file(cfg, (std::string(kTmp) + "/cfg.json").c_str(), 0), 0);
        json_decref(cfg);
        // Undocked a minute ago.
        fs::remove(std::string(kTmp) + "/default.target");
        fs::create_symlink("bwc-running.target", std::string(kTmp) + "/default.target");

        // As systemd does, stopping a unit that is not running succeeds.
        const std::string apache = "/usr/sbin/apache2 -f " + std::string(kRun) + "/httpd.conf -k ";
        auto sim = bwc::sim::start_sim({"--unit", "httpd:start=" + apache + "start", "--unit",
                                        "httpd:restart=" + apache + "graceful", "--unit",
                                        "httpd:stop=test ! -e /run/apache2/httpd-running || " + apache + "graceful-stop"});
        ASSERT_TRUE(sim) << sim.error().message();
        sim_ = new bwc::sim::RunningSim(std::move(*sim));
        auto p = h::Process::start({.argv = {"/usr/bin/sarvik"}, .name = "sarvik"});
        ASSERT_TRUE(p) << p.error().message();
        sarvik_ = p->release();
        ASSERT_TRUE(sarvik_->wait_for_line("Audit trailing logging is: ENABLED", 15s)) << sarvik_->tail();

        auto host = h::Process::start({.argv = {LUMBRIN_API_HOST, "-c", std::string(kTmp) + "/cfg.json",
                                                "--default-target", std::string(kTmp) + "/default.target", "-a", "2"},
                                       .env = {{"G_MESSAGES_DEBUG", ""}},
                                       .name = "host"});
        ASSERT_TRUE(host) << host.error().message();
        host_ = host->release();
        ASSERT_TRUE(host_->wait_for_line("lumbrin-api-host: ready", 30s))
            << host_->tail() << read_file(std::string(kRun) + "/error.log");
        ASSERT_TRUE(h::wait_until([] { return request("/norv-cgi/bwc/pairing.cgi", api("token", R"({"pairingToken": "0"})"), -1).status == 200; }, 15s, 100ms))
            << read_file(std::string(kRun) + "/error.log");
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
