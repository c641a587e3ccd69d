// The companion app's web server bed in the sandbox, shared by the system test and the
// benchmark: the web server's configuration from its template, the camera's PKI, phones with
// self-signed certificates, the daemon's configuration with their pairing requests, the platform's
// unit "httpd" running Apache, and curl as the phones.
#pragma once

#include "tests/harness/harness.h"
#include "tests/harness/pki/pki.h"

#include <glib.h>
#include <grp.h>
#include <jansson.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <utility>
#include <string>
#include <vector>

namespace lumbrin::webbed {

namespace fs = std::filesystem;
namespace h = bwc::harness;
using namespace std::chrono_literals;

constexpr const char* kRun = "/run/lumbrin-web";
constexpr const char* kTmp = "/tmp/lumbrin-web";
constexpr int kPort = 8443;
constexpr const char* kPins[] = {"Ab12cd", "222222"};

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

inline std::string b64(const std::string& s)
{
    gchar* e = g_base64_encode(reinterpret_cast<const guchar*>(s.data()), s.size());
    std::string out = e;
    g_free(e);
    return out;
}

inline std::string phone_pem(int i) { return std::string(kTmp) + "/phone-" + std::to_string(i) + ".pem"; }
inline std::string phone_key(int i) { return std::string(kTmp) + "/phone-" + std::to_string(i) + ".key"; }
inline std::string conn_of(int i)
{
    char id[64];
    std::snprintf(id, sizeof id, "6f1c1b5e-3f0a-4a53-9d0e-2f7c1a0b9e%02d", i);
    return id;
}
inline uint32_t token_of(int i) { return 0x1001 + uint32_t(i); }
inline std::string user_of(int i) { return "app-user-" + std::to_string(i); }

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

// A phone's HTTPS call: -1 for no certificate. `prefix` goes before curl (a namespace to run it
// in), `extra` after its options (where to connect, an output file).
inline Http request(const std::string& path, const std::string& body, int phone, const std::vector<std::string>& headers = {},
                    const std::vector<std::string>& prefix = {}, const std::vector<std::string>& extra = {})
{
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {"curl", "-s", "-m", "30", "--cacert", std::string(kTmp) + "/pki/ca.pem", "-w", "\n%{http_code}"});
    if (phone >= 0) argv.insert(argv.end(), {"--cert", phone_pem(phone), "--key", phone_key(phone)});
    for (const auto& hd : headers) argv.insert(argv.end(), {"-H", hd});
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    argv.insert(argv.end(), extra.begin(), extra.end());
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

inline std::string api(const char* method, const std::string& params = "")
{
    std::string s = std::string(R"({"apiVersion": "1.2", "context": "phone", "method": ")") + method + "\"";
    if (!params.empty()) s += ", \"params\": " + params;
    return s + "}";
}

inline Http pair(int phone)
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

// Everything the web server and the host need, for `phones` phones of which the first `paired`
// are paired devices of the configuration already. Empty, or what went wrong.
inline std::string prepare(const std::string& conf_template, int phones, int paired)
{
    fs::create_directories(kTmp);
    fs::create_directories(std::string(kRun) + "/cgi");
    fs::create_directories(std::string(kRun) + "/conf.d");
    fs::create_directories("/run/apache2");
    fs::create_directories("/etc/bwc");
    write_file("/etc/bwc/features.json", R"({"features": ["AUDIT_TRAIL_RECORDING"]})");
    // Tokens are read by Apache's user through the directory's group.
    const group* www = getgrnam("www");
    if (!www) return "no group www";
    fs::create_directories("/run/tresk");
    if (chown("/run/tresk", 0, www->gr_gid) != 0 || chmod("/run/tresk", 02770) != 0) return "token directory";
    write_file(std::string(kRun) + "/cgi/media.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nframe\\n'\n", 0755);

    std::string conf = read_file(conf_template);
    if (conf.empty()) return "no configuration template " + conf_template;
    for (auto [k, v] : {std::pair<std::string, std::string>{"@RUN@", kRun}, {"@LISTEN@", "127.0.0.1"},
                        {"@PORT@", std::to_string(kPort)}, {"@CGI@", std::string(kRun) + "/cgi"}})
        conf = std::regex_replace(conf, std::regex(k), v);
    write_file(std::string(kRun) + "/httpd.conf", conf);

    // The camera's server certificate from a test CA; phones bring self-signed certificates.
    if (auto st = bwc::pki::write_set(std::string(kTmp) + "/pki", "camera.local", "BWC0001"); !st)
        return st.error().message();
    for (int i = 0; i < phones; ++i) {
        auto r = h::run({.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                  "-nodes", "-subj", "/CN=phone-" + std::to_string(i), "-days", "30", "-addext",
                                  "extendedKeyUsage=clientAuth", "-keyout", phone_key(i), "-out", phone_pem(i)},
                         .echo = false},
                        30s);
        if (!r || !r->status.success()) return "openssl req for phone " + std::to_string(i);
    }
    json_t* requests = json_array();
    json_t* devices = json_array();
    const int64_t now = time(nullptr);
    for (int i = 0; i < phones; ++i) {
        if (i < paired) {
            json_array_append_new(devices, json_pack("{s:s, s:I, s:s, s:s, s:s}", "LDXConnectionID", conn_of(i).c_str(),
                                                     "PairingTimestamp", json_int_t(now - 86400), "LDXUserID",
                                                     user_of(i).c_str(), "DeviceFriendlyName",
                                                     ("phone " + std::to_string(i)).c_str(), "LDXClientCert",
                                                     b64(read_file(phone_pem(i))).c_str()));
            continue;
        }
        json_array_append_new(requests, json_pack("{s:s, s:I, s:I, s:s, s:I, s:s}", "LDXConnectionID",
                                                  conn_of(i).c_str(), "Expiry", json_int_t(now + 3600),
                                                  "RequestTimestamp", json_int_t(now - 60), "LDXUserID",
                                                  user_of(i).c_str(), "PairingToken", json_int_t(token_of(i)),
                                                  "ActivationPIN", kPins[i % 2]));
    }
    json_t* cfg = json_pack("{s:s, s:b, s:{s:s, s:s, s:s, s:s}, s:o, s:o}", "Version", "1.0", "Enabled", 1, "BWCUser",
                            "ID", "user-1", "ShownID", "Officer 1", "Cert",
                            b64(read_file(std::string(kTmp) + "/pki/server.pem")).c_str(), "CertKey",
                            b64(read_file(std::string(kTmp) + "/pki/server-key.pem")).c_str(), "PairingRequests",
                            requests, "PairedDevices", devices);
    const int dumped = json_dump_file(cfg, (std::string(kTmp) + "/cfg.json").c_str(), 0);
    json_decref(cfg);
    if (dumped != 0) return "could not write cfg.json";
    // Undocked now.
    fs::remove(std::string(kTmp) + "/default.target");
    fs::create_symlink("bwc-running.target", std::string(kTmp) + "/default.target");
    return "";
}

// Makes `link` a link to the operation target, modified `age_s` seconds ago (the undocking time).
inline bool link_default_target(const std::string& link, int64_t age_s)
{
    fs::create_directories(fs::path(link).parent_path());
    fs::remove(link);
    fs::create_symlink("bwc-running.target", link);
    timeval t[2];
    gettimeofday(&t[0], nullptr);
    t[0].tv_sec -= age_s;
    t[1] = t[0];
    return lutimes(link.c_str(), t) == 0;
}

// The daemon leaves the web server running at exit (only its files go): stops a leftover one by
// its pid file, as its configuration no longer parses without the certificate.
inline void stop_leftover_web_server()
{
    (void)h::run({.argv = {"sh", "-c", "p=$(cat /run/apache2/httpd-running 2>/dev/null) && kill $p && "
                                       "while kill -0 $p 2>/dev/null; do sleep 0.05; done; true"}},
                 15s);
}

// The simulated platform's arguments that make its unit "httpd" this Apache. As systemd does,
// stopping a unit that is not running succeeds.
inline std::vector<std::string> httpd_unit_args()
{
    const std::string apache = "/usr/sbin/apache2 -f " + std::string(kRun) + "/httpd.conf -k ";
    return {"--unit", "httpd:start=" + apache + "start", "--unit", "httpd:restart=" + apache + "graceful", "--unit",
            "httpd:stop=test ! -e /run/apache2/httpd-running || " + apache + "graceful-stop"};
}

// Starts the API host on the prepared configuration; ready once the web server answers.
// `quiet` leaves out the line per keepalive and the echo of the host's output.
inline bwc::Result<std::unique_ptr<h::Process>> start_host(const std::string& host_path, bool quiet = false)
{
    std::vector<std::string> argv{host_path, "-c", std::string(kTmp) + "/cfg.json", "--default-target",
                                  std::string(kTmp) + "/default.target", "-a", "2"};
    if (quiet) argv.push_back("-q");
    auto host = h::Process::start({.argv = argv, .name = "host", .echo = !quiet});
    if (!host) return host;
    if (!(*host)->wait_for_line("lumbrin-api-host: ready", 30s))
        return std::unexpected(bwc::Error("host not ready: " + (*host)->tail() + read_file(std::string(kRun) + "/error.log")));
    if (!h::wait_until([] { return request("/norv-cgi/bwc/pairing.cgi", api("token", R"({"pairingToken": "0"})"), -1).status == 200; },
                       15s, 100ms))
        return std::unexpected(bwc::Error("web server not answering: " + read_file(std::string(kRun) + "/error.log")));
    return host;
}

} // namespace lumbrin::webbed
