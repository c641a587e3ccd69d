#include "tests/road/companion.h"

#include <openssl/evp.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bwc::road {

namespace h = harness;
namespace web = lumbrin::webbed;

namespace {

constexpr const char* kKeyDevice = "/dev/input/event2";
constexpr const char* kDefaultTarget = "/etc/systemd/system/default.target";
constexpr const char* kUnitFile = "/lib/systemd/system/lumbrin.service";
constexpr const char* kDhcpUnit = "morrant-udhcpd@wlan0";
constexpr const char* kDiscoverUnit = "morrant-dhcpdiscover@wlan0";
constexpr uint16_t kTop = 148, kSide = 149;

Status sh(const std::string& cmd, h::Millis timeout = h::Millis(20000))
{
    auto r = h::run({.argv = {"sh", "-c", cmd}, .echo = false}, timeout);
    if (!r) return std::unexpected(r.error());
    if (!r->status.success()) return failf("%s: %s %s", cmd.c_str(), r->status.describe().c_str(), r->err().c_str());
    return {};
}

std::string sha256_raw(const std::string& data)
{
    unsigned char md[32];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(md), n);
}

proto::Bytes bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string text(const proto::Bytes& b) { return b ? std::string(b->begin(), b->end()) : "<null>"; }

std::map<std::string, std::string> devmock_env(const std::map<std::string, std::string>& map)
{
    std::map<std::string, std::string> env;
    std::vector<std::pair<std::string, std::string>> paths(map.begin(), map.end());
    for (const auto& kv : devmock::child_env(devmock::map_value(paths))) {
        auto eq = kv.find('=');
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return env;
}

// The unit's command line with its variables from the environment file (quotes removed).
std::vector<std::string> unit_command_line()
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

} // namespace

std::string pair_body(const char* pin)
{
    json_t* p = json_pack("{s:s, s:s, s:s, s:s, s:s}", "pairingToken", "1001", "activationPIN", pin,
                          "deviceFriendlyName", "phone 0", "LDXClientCert",
                          web::b64(web::read_file(web::phone_pem(0))).c_str(), "appVersion", "3.1");
    char* t = json_dumps(p, 0);
    std::string s = web::api("pair", t);
    free(t);
    json_decref(p);
    return s;
}

CompanionRoad::CompanionRoad()
{
    // Apache as the unit "httpd", udhcpd as morrant's unit for "wlan0"; battery and storage values
    // the phone reads back.
    extra_sim_args = web::httpd_unit_args();
    const std::string pid = "/run/lumbrin-road-udhcpd.pid";
    const std::string stop = "if [ -f " + pid + " ]; then p=$(cat " + pid + "); kill $p; "
                             "while kill -0 $p 2>/dev/null; do sleep 0.02; done; rm -f " + pid + "; fi";
    const std::string start = stop + "; busybox udhcpd -f /run/tolvend/udhcpd-wlan0.conf "
                                     ">>/run/lumbrin-road-udhcpd.log 2>&1 & echo $! > " + pid;
    for (const char* action : {"start", "restart"})
        extra_sim_args.insert(extra_sim_args.end(), {"--unit", std::string(kDhcpUnit) + ":" + action + "=" + start});
    extra_sim_args.insert(extra_sim_args.end(),
                          {"--unit", std::string(kDhcpUnit) + ":stop=" + stop, "--unit",
                           std::string(kDiscoverUnit) + ":restart=true", "--unit",
                           std::string(kDiscoverUnit) + ":stop=true", "--value", "prandel.Capacity=uint32 67",
                           "--value", "storage.SlackSize=uint64 2147483648"});
}

void CompanionRoad::SetUp()
{
    Road::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(web::prepare(LUMBRIN_WEB_CONF, 1, 0), "");
    // The phone reaches the web server over "wlan0"; exported recordings are served from the card.
    std::string conf = web::read_file(std::string(web::kRun) + "/httpd.conf");
    conf = std::regex_replace(conf, std::regex("Listen 127\\.0\\.0\\.1:"), "Listen ");
    web::write_file(std::string(web::kRun) + "/httpd.conf", conf);
    web::write_file(std::string(web::kRun) + "/conf.d/export.conf",
                    "<IfDefine APACHE_LDX_MEDIA_ACCESS_PLAYBACK>\n"
                    "    ScriptAlias \"/playback/exportrecording.cgi\" \"" + std::string(web::kRun) +
                        "/cgi/exportrecording.cgi\"\n</IfDefine>\n");
    web::write_file(std::string(web::kRun) + "/cgi/exportrecording.cgi",
                    "#!/bin/sh\nid=$(echo \"$QUERY_STRING\" | sed -n 's/^recordingid=\\([A-Za-z0-9_-]*\\)$/\\1/p')\n"
                    "clip=$(ls " + std::string(sim::recorder::kCurrent) + "/\"$id\"/video/clip_*.mkv 2>/dev/null | head -n 1)\n"
                    "[ -n \"$id\" ] && [ -f \"$clip\" ] || { printf 'Status: 404\\r\\n\\r\\n'; exit 0; }\n"
                    "printf 'Content-Type: video/x-matroska\\r\\n\\r\\n'\nexec cat \"$clip\"\n",
                    0755);
    json_t* doc = json_load_file((std::string(web::kTmp) + "/cfg.json").c_str(), 0, nullptr);
    ASSERT_NE(doc, nullptr);
    json_object_set_new(doc, "AccessPoint", json_pack("{s:s, s:s, s:I, s:b}", "SSID", "BWC-ROAD", "WPA2Key",
                                                      "correct horse", "Channel", json_int_t(0), "Hidden", 0));
    char* t = json_dumps(doc, JSON_INDENT(2));
    cfg_text = t;
    free(t);
    json_decref(doc);
    fs::create_directories("/etc/tolven.d");
    std::ofstream("/etc/tolven.d/morrant.conf")
        << "[wlan0]\nenabled=no\nmode=on\nrange=192.168.0.100,192.168.0.150\nlease=86400\n";
    fs::create_directories("/run/lumbrin");
}

void CompanionRoad::TearDown()
{
    if (lumbrin) lumbrin->terminate(20s);
    web::stop_leftover_web_server();
    if (tolvend) tolvend->terminate(10s);
    if (sarvik) sarvik->terminate(10s);
    (void)sh("ip netns delete " + std::string(kPhoneNs) + "; ip link delete wlan0; true");
    Road::TearDown();
}

void CompanionRoad::dock_and_push()
{
    record({.recordings = 1, .fix = ""});
    ASSERT_FALSE(HasFatalFailure());
    const std::string id = dock_and_connect(server.port());
    // No offload here: the folder stays on the card.
    stop_watching();
    ASSERT_FALSE(id.empty());
    proto::PolicySettings policy;
    policy.Settings = {{"gps_enabled", "off"}, {"ldx_access_level", "2"}};
    policy.Hash = bytes("P2");
    send(id, policy);
    proto::LDXConfig ldx;
    ldx.Content = bytes(cfg_text);
    send(id, ldx);
    const std::string hash = sha256_raw(cfg_text);
    auto report = wait_report(id, [&](const proto::DockedStatus& r) {
        return text(r.PolicyHash) == "P2" && text(r.LDXConfigHash) == hash;
    });
    ASSERT_TRUE(report) << logs();
    EXPECT_EQ(slurp(kLdxConfig), cfg_text);
    EXPECT_NE(slurp(kLdxAccess).find("LDX_ACCESS_LEVEL=\"2\""), std::string::npos) << slurp(kLdxAccess);
}

void CompanionRoad::undock()
{
    auto p = h::Process::start({.argv = {"/usr/bin/tarvish", "-l"}, .env = devmock_env({{kKeyDevice, dev->socket_path()}})});
    ASSERT_TRUE(p) << p.error().message();
    auto tool = std::move(*p);
    ASSERT_TRUE(tool->wait_for_line("Entering main loop", 10s)) << tool->tail(10);
    ASSERT_TRUE(control().clear_calls());
    dev->send(EV_SW, SW_DOCK, 0);
    auto st = tool->wait(20s);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->success()) << st->describe() << tool->tail(10);
    ASSERT_TRUE(h::wait_until([&] { return calls_of("Pordane.Reboot") >= 1; }, 10s));
    auto target = control().value("systemd.DefaultTarget");
    ASSERT_TRUE(target);
    EXPECT_STREQ(g_variant_get_string(target->get(), nullptr), "bwc-running.target");
    end_operating_state_service();
    ASSERT_FALSE(HasFatalFailure());
    // The reboot ends the docked programs and empties /tmp (a tmpfs on the camera), where the
    // recording database keeps its live copy.
    for (const char* f : {"/tmp/bwc.db", "/tmp/bwc.db-journal", "/tmp/bwc.db-wal", "/tmp/bwc.db-shm"}) fs::remove(f);
    if (trelmo) trelmo->terminate(10s);
    if (velmar) velmar->terminate(30s);
    if (settings) settings->terminate(10s);
    trelmo.reset();
    velmar.reset();
    settings.reset();
}

void CompanionRoad::boot_operation(int64_t age_s)
{
    // systemd: the default target linked at the undocking.
    ASSERT_TRUE(web::link_default_target(kDefaultTarget, age_s));
    // The network daemon's side: "wlan0" with the camera's address, the phone's end in its own
    // namespace.
    const std::string ns = kPhoneNs;
    ASSERT_TRUE(sh("ip link add wlan0 type veth peer name phone0 && ip netns add " + ns +
                   " && ip link set phone0 netns " + ns + " && ip addr add " + kCameraAddress +
                   "/24 brd + dev wlan0 && ip link set wlan0 up && ip netns exec " + ns +
                   " ip link set lo up && ip netns exec " + ns + " ip link set phone0 up"));

    auto s = sim::recorder::start_sarvik();
    ASSERT_TRUE(s) << s.error().message();
    sarvik = std::move(*s);
    auto host = h::Process::start({.argv = {"/usr/bin/tolvend"}, .name = "tolvend"});
    ASSERT_TRUE(host) << host.error().message();
    tolvend = std::move(*host);
    ASSERT_TRUE(h::wait_for_bus_name("com.norv.Morrant1", 15s)) << tolvend->tail(20);

    ASSERT_TRUE(control().clear_calls());
    auto argv = unit_command_line();
    ASSERT_EQ(argv, (std::vector<std::string>{"/usr/bin/lumbrin", "-c", kLdxConfig, "-s", kLdxStatus, "-a", "2"}));
    auto env = devmock_env({{kKeyDevice, dev->socket_path()}});
    env["G_MESSAGES_DEBUG"] = "lumbrin";
    auto l = h::Process::start({.argv = argv, .env = env, .name = "lumbrin"});
    ASSERT_TRUE(l) << l.error().message();
    lumbrin = std::move(*l);
    ASSERT_TRUE(lumbrin->wait_for_line("Starting main loop", 30s)) << lumbrin->tail(30);
}

void CompanionRoad::switch_on()
{
    auto key = [&](uint16_t code, int32_t value) {
        const gint64 now = g_get_monotonic_time();
        dev->send({{now / G_USEC_PER_SEC, now % G_USEC_PER_SEC, EV_KEY, code, value}});
    };
    key(kTop, 1);
    g_usleep(100 * 1000);
    key(kSide, 1);
    g_usleep(100 * 1000);
    key(kSide, 0);
    key(kTop, 0);
    ASSERT_TRUE(lumbrin->wait_for_line("WiFi access point 'BWC-ROAD' is now enabled", 30s)) << lumbrin->tail(30);
    ASSERT_TRUE(h::wait_until([] { return fs::exists("/run/apache2/httpd-running"); }, 10s));
}

std::string CompanionRoad::phone_lease()
{
    const std::string script = work.file("udhcpc.sh");
    std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = bound ] || exit 0\nip addr add $ip/$mask dev $interface\n"
                             "echo $ip > " << work.file("lease") << "\n";
    fs::permissions(script, fs::perms(0755));
    auto r = sh("ip netns exec " + std::string(kPhoneNs) + " busybox udhcpc -i phone0 -f -n -q -t 5 -T 1 -A 1 -s " +
                    script,
                30s);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    std::string ip = slurp(work.file("lease"));
    while (!ip.empty() && ip.back() == '\n') ip.pop_back();
    return ip;
}

PhoneReply CompanionRoad::phone(const std::string& path, const std::string& body, int phone,
                                const std::vector<std::string>& headers, const std::string& out_file)
{
    const std::string port = std::to_string(web::kPort);
    std::vector<std::string> extra{"--connect-to", "127.0.0.1:" + port + ":" + kCameraAddress + ":" + port};
    if (!out_file.empty()) extra.insert(extra.end(), {"-o", out_file});
    return web::request(path, body, phone, headers, {"ip", "netns", "exec", kPhoneNs}, extra);
}

int CompanionRoad::stop_lumbrin()
{
    auto st = lumbrin->terminate(30s);
    return st.exited() ? st.code : 128 + st.signal;
}

int CompanionRoad::status_result(const std::string& status_text)
{
    json_t* doc = json_loads(status_text.c_str(), 0, nullptr);
    int result = -1;
    json_t* devices = json_object_get(doc, "Devices");
    for (size_t i = 0; i < json_array_size(devices); ++i) {
        json_t* e = json_array_get(devices, i);
        if (web::conn_of(0) == (json_string_value(json_object_get(e, "LDXConnectionID")) ?: ""))
            result = int(json_integer_value(json_object_get(e, "PairingStatus")));
    }
    json_decref(doc);
    return result;
}

} // namespace bwc::road
