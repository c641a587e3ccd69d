// A phone and the camera's companion-app side in the sandbox, shared by the companion road and the
// demo's sim-phone: the web server bed (companion/lumbrin/tests/web_bed.h) reachable over "wlan0"
// with the export CGI serving the card's clips, the daemon's configuration with the access point,
// the DHCP host's configuration, the simulated platform's units for Apache and udhcpd, lumbrin's
// command line as its unit builds it, the phone's namespace and link, its lease with busybox
// udhcpc and its calls with curl from there.
//
// This kernel has no wireless stack: "wlan0" is one end of a veth pair whose other end ("phone0")
// lies in the phone's namespace, and the access point's radio state is simulated behind libcarnow
// by sim-platform's network service.
#pragma once

#include "companion/lumbrin/tests/web_bed.h"
#include "sim/recorder/testing.h"
#include "tests/harness/devmock/input_device.h"

#include <jansson.h>
#include <linux/input-event-codes.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace bwc::phone {

namespace web = lumbrin::webbed;

inline constexpr const char* kPhoneNs = "lumbrin-phone";
inline constexpr const char* kCameraAddress = "192.168.0.1";
inline constexpr const char* kLdxConfig = "/etc/ldx/cfg.json";
inline constexpr const char* kLdxStatus = "/etc/ldx/status.json";
inline constexpr const char* kLdxAccess = "/etc/ldx/access.env";
inline constexpr const char* kUnitFile = "/lib/systemd/system/lumbrin.service";
inline constexpr const char* kDefaultTarget = "/etc/systemd/system/default.target";
inline constexpr const char* kKeyDevice = "/dev/input/event2";
inline constexpr const char* kDhcpUnit = "morrant-udhcpd@wlan0";
inline constexpr const char* kDiscoverUnit = "morrant-dhcpdiscover@wlan0";
inline constexpr const char* kSsid = "BWC-ROAD";
inline constexpr const char* kDhcpPid = "/run/lumbrin-road-udhcpd.pid";
inline constexpr const char* kDhcpLog = "/run/lumbrin-road-udhcpd.log";
inline constexpr uint16_t kTopKey = 148, kSideKey = 149;

inline Status sh(const std::string& cmd, harness::Millis timeout = harness::Millis(20000))
{
    auto r = harness::run({.argv = {"sh", "-c", cmd}, .echo = false}, timeout);
    if (!r) return std::unexpected(r.error());
    if (!r->status.success()) return failf("%s: %s %s", cmd.c_str(), r->status.describe().c_str(), r->err().c_str());
    return {};
}

// The environment that gives a child the mocked devices (device path -> mock socket).
inline std::map<std::string, std::string> devmock_env(const std::map<std::string, std::string>& map)
{
    std::map<std::string, std::string> env;
    std::vector<std::pair<std::string, std::string>> paths(map.begin(), map.end());
    for (const auto& kv : devmock::child_env(devmock::map_value(paths))) {
        auto eq = kv.find('=');
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return env;
}

// The simulated platform's units: Apache as "httpd", udhcpd as morrant's unit for "wlan0" (its
// pid in kDhcpPid, its output in kDhcpLog), the lease discovery a no-op. "--unit
// UNIT:ACTION=COMMAND" pairs for sim-platform.
inline std::vector<std::string> unit_args()
{
    std::vector<std::string> args = web::httpd_unit_args();
    const std::string pid = kDhcpPid;
    const std::string stop = "if [ -f " + pid + " ]; then p=$(cat " + pid + "); kill $p; "
                             "while kill -0 $p 2>/dev/null; do sleep 0.02; done; rm -f " + pid + "; fi";
    const std::string start = stop + "; busybox udhcpd -f /run/tolvend/udhcpd-wlan0.conf "
                                     ">>" + std::string(kDhcpLog) + " 2>&1 & echo $! > " + pid;
    for (const char* action : {"start", "restart"})
        args.insert(args.end(), {"--unit", std::string(kDhcpUnit) + ":" + action + "=" + start});
    args.insert(args.end(), {"--unit", std::string(kDhcpUnit) + ":stop=" + stop, "--unit",
                             std::string(kDiscoverUnit) + ":restart=true", "--unit",
                             std::string(kDiscoverUnit) + ":stop=true"});
    return args;
}

// The web server bed for one phone (token 0x1001, PIN "Ab12cd", not paired yet), listening on every
// address so the phone reaches it over "wlan0", with the export CGI serving the first clip of a
// recording of the card's "current" folder; the DHCP host's configuration for "wlan0". Returns
// the companion-app configuration the controller pushes (the camera's server certificate, the
// access point kSsid, the pairing request), or what went wrong.
inline Result<std::string> prepare(const std::string& conf_template)
{
    if (std::string why = web::prepare(conf_template, 1, 0); !why.empty()) return fail(why);
    const std::string run = web::kRun;
    std::string conf = web::read_file(run + "/httpd.conf");
    conf = std::regex_replace(conf, std::regex("Listen 127\\.0\\.0\\.1:"), "Listen ");
    web::write_file(run + "/httpd.conf", conf);
    web::write_file(run + "/conf.d/export.conf",
                    "<IfDefine APACHE_LDX_MEDIA_ACCESS_PLAYBACK>\n"
                    "    ScriptAlias \"/playback/exportrecording.cgi\" \"" + run + "/cgi/exportrecording.cgi\"\n"
                    "</IfDefine>\n");
    web::write_file(run + "/cgi/exportrecording.cgi",
                    "#!/bin/sh\nid=$(echo \"$QUERY_STRING\" | sed -n 's/^recordingid=\\([A-Za-z0-9_-]*\\)$/\\1/p')\n"
                    "clip=$(ls " + std::string(sim::recorder::kCurrent) + "/\"$id\"/video/clip_*.mkv 2>/dev/null | head -n 1)\n"
                    "[ -n \"$id\" ] && [ -f \"$clip\" ] || { printf 'Status: 404\\r\\n\\r\\n'; exit 0; }\n"
                    "printf 'Content-Type: video/x-matroska\\r\\n\\r\\n'\nexec cat \"$clip\"\n",
                    0755);
    json_t* doc = json_load_file((std::string(web::kTmp) + "/cfg.json").c_str(), 0, nullptr);
    if (!doc) return fail("the bed's cfg.json does not parse");
    json_object_set_new(doc, "AccessPoint", json_pack("{s:s, s:s, s:I, s:b}", "SSID", kSsid, "WPA2Key",
                                                      "correct horse", "Channel", json_int_t(0), "Hidden", 0));
    char* t = json_dumps(doc, JSON_INDENT(2));
    std::string cfg = t ? t : "";
    free(t);
    json_decref(doc);
    std::error_code ec;
    std::filesystem::create_directories("/etc/tolven.d", ec);
    std::ofstream("/etc/tolven.d/morrant.conf")
        << "[wlan0]\nenabled=no\nmode=on\nrange=192.168.0.100,192.168.0.150\nlease=86400\n";
    std::filesystem::create_directories("/run/lumbrin", ec);
    return cfg;
}

// lumbrin's unit's command line with its variables from the environment file (quotes removed).
inline std::vector<std::string> unit_command_line()
{
    std::string exec;
    std::map<std::string, std::string> vars;
    std::ifstream unit(kUnitFile);
    for (std::string line; std::getline(unit, line);) {
        if (line.rfind("ExecStart=", 0) == 0) exec = line.substr(10);
        if (line.rfind("Environment=", 0) == 0) {
            auto eq = line.find('=', 12);
            vars[line.substr(12, eq - 12)] = line.substr(eq + 1);
        }
    }
    std::ifstream env(kLdxAccess);
    for (std::string line; std::getline(env, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string v = line.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        vars[line.substr(0, eq)] = v;
    }
    std::vector<std::string> argv;
    std::stringstream ss(exec);
    for (std::string w; ss >> w;) {
        std::smatch m;
        if (std::regex_match(w, m, std::regex(R"(\$\{(\w+)\})"))) w = vars[m[1]];
        argv.push_back(w);
    }
    return argv;
}

// The network daemon's side: "wlan0" with the camera's address, its peer "phone0" in the phone's
// own namespace.
inline Status make_phone_link()
{
    const std::string ns = kPhoneNs;
    return sh("ip link add wlan0 type veth peer name phone0 && ip netns add " + ns + " && ip link set phone0 netns " +
              ns + " && ip addr add " + kCameraAddress + "/24 brd + dev wlan0 && ip link set wlan0 up && ip netns exec " +
              ns + " ip link set lo up && ip netns exec " + ns + " ip link set phone0 up");
}

inline void remove_phone_link() { (void)sh("ip netns delete " + std::string(kPhoneNs) + "; ip link delete wlan0; true"); }

// Top and side held together on the key device, as the wearer switches the access point on.
inline void press_top_and_side(devmock::InputDevice& keys)
{
    auto key = [&](uint16_t code, int32_t value) {
        const gint64 now = g_get_monotonic_time();
        keys.send({{now / G_USEC_PER_SEC, now % G_USEC_PER_SEC, EV_KEY, code, value}});
    };
    key(kTopKey, 1);
    g_usleep(100 * 1000);
    key(kSideKey, 1);
    g_usleep(100 * 1000);
    key(kSideKey, 0);
    key(kTopKey, 0);
}

// A lease for the phone from the camera's DHCP server with busybox udhcpc in the phone's
// namespace (its script and the lease file in `dir`): the address, "" when none came.
inline std::string phone_lease(const std::string& dir, Status* how = nullptr)
{
    const std::string script = dir + "/udhcpc.sh", lease = dir + "/lease";
    std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = bound ] || exit 0\nip addr add $ip/$mask dev $interface\n"
                             "echo $ip > " << lease << "\n";
    std::filesystem::permissions(script, std::filesystem::perms(0755));
    auto r = sh("ip netns exec " + std::string(kPhoneNs) + " busybox udhcpc -i phone0 -f -n -q -t 5 -T 1 -A 1 -s " + script,
                harness::Millis(30000));
    if (how) *how = r;
    std::string ip = web::read_file(lease);
    while (!ip.empty() && ip.back() == '\n') ip.pop_back();
    return ip;
}

// A call from the phone's namespace to the camera's address; `phone` < 0: without certificate.
inline web::Http phone_call(const std::string& path, const std::string& body, int phone = 0,
                            const std::vector<std::string>& headers = {}, const std::string& out_file = "")
{
    const std::string port = std::to_string(web::kPort);
    std::vector<std::string> extra{"--connect-to", "127.0.0.1:" + port + ":" + kCameraAddress + ":" + port};
    if (!out_file.empty()) extra.insert(extra.end(), {"-o", out_file});
    return web::request(path, body, phone, headers, {"ip", "netns", "exec", kPhoneNs}, extra);
}

// The phone's pairing call body: its token, the PIN, its certificate.
inline std::string pair_body(const char* pin, int phone = 0)
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", web::token_of(phone));
    json_t* p = json_pack("{s:s, s:s, s:s, s:s, s:s}", "pairingToken", hex, "activationPIN", pin,
                          "deviceFriendlyName", ("phone " + std::to_string(phone)).c_str(), "LDXClientCert",
                          web::b64(web::read_file(web::phone_pem(phone))).c_str(), "appVersion", "3.1");
    char* t = json_dumps(p, 0);
    std::string s = web::api("pair", t);
    free(t);
    json_decref(p);
    return s;
}

inline std::string token_body(int phone = 0)
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", web::token_of(phone));
    return web::api("token", std::string(R"({"pairingToken": ")") + hex + "\"}");
}

// The status file's entry of phone `phone`'s connection: its PairingStatus, -1 when none.
inline int status_result(const std::string& status_text, int phone = 0)
{
    json_t* doc = json_loads(status_text.c_str(), 0, nullptr);
    int result = -1;
    json_t* devices = json_object_get(doc, "Devices");
    for (size_t i = 0; i < json_array_size(devices); ++i) {
        json_t* e = json_array_get(devices, i);
        if (web::conn_of(phone) == (json_string_value(json_object_get(e, "LDXConnectionID")) ?: ""))
            result = int(json_integer_value(json_object_get(e, "PairingStatus")));
    }
    json_decref(doc);
    return result;
}

} // namespace bwc::phone
