// The installed nestavo in the sandbox on a veth pair ("eth1", its peer in another network
// namespace) with Debian's wpa_supplicant (wired driver) on "eth1" and, for WPS, hostapd as the
// registrar on the peer. nl80211 is simulated (this kernel has no wireless stack): the daemon runs
// with the netlink shim, whose test-side peer reports association and DEL_STATION; routing
// messages (eth1 down and up) are the kernel's. Syslog lines are read from a /dev/log of the test.
#include "companion/nestavo/wpa_text.h"

#include "nl80211_peer.h"
#include "tests/harness/harness.h"

#include <gtest/gtest.h>

#include <linux/nl80211.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
namespace h = bwc::harness;
namespace nl = bwc::nl80211sim;

namespace {

constexpr const char* kDir = "/run/nestavo-test";
constexpr const char* kCtrlDir = "/var/run/wpa_supplicant";
constexpr const char* kConf = "/var/run/wpa_supplicant/eth1.conf";
constexpr const char* kCtrl = "/var/run/wpa_supplicant/eth1";
constexpr const char* kScript = "/run/nestavo-test/status.sh";
constexpr const char* kStatusLog = "/run/nestavo-test/status.log";
constexpr const char* kDevLog = "/run/nestavo-test/devlog";
const char* kAp = "01:80:c2:00:00:03";

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& content, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::trunc) << content;
    chmod(path.c_str(), mode);
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}

// What the program sends to /dev/log, one datagram per line.
class Syslog {
public:
    Syslog()
    {
        unlink(kDevLog);
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, kDevLog);
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        chmod(kDevLog, 0666);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                char buf[2048];
                ssize_t n = recv(fd_, buf, sizeof buf, 0);
                if (n <= 0) continue;
                std::lock_guard lock(mutex_);
                lines_.emplace_back(buf, static_cast<size_t>(n));
            }
        });
    }
    ~Syslog()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    bool ok() const { return ok_; }
    bool has(const std::string& text) const
    {
        std::lock_guard lock(mutex_);
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    size_t count(const std::string& text) const
    {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto& l : lines_) n += l.find(text) != std::string::npos;
        return n;
    }
    bool wait(const std::string& text, h::Millis timeout) const
    {
        return h::wait_until([&] { return has(text); }, timeout);
    }
    // The lines containing `text`, in order, with their position among all lines.
    std::vector<size_t> positions(const std::string& text) const
    {
        std::lock_guard lock(mutex_);
        std::vector<size_t> out;
        for (size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].find(text) != std::string::npos) out.push_back(i);
        return out;
    }
    std::string all() const
    {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& l : lines_) out += l + "\n";
        return out;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

h::RunResult sh(const std::string& command, h::Millis timeout = 20s)
{
    auto r = h::run({.argv = {"/bin/sh", "-c", command}, .echo = false}, timeout);
    EXPECT_TRUE(r) << command << ": " << r.error().message();
    if (!r) return {};
    EXPECT_TRUE(r->status.success()) << command << ": " << r->out() << r->err();
    return *r;
}

class Wired : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdir(kDir, 0755);
        mkdir(kCtrlDir, 0755);
        sh("ip link add eth1 type veth peer name peer0 && ip netns add peer && "
           "ip link set peer0 netns peer && ip netns exec peer ip link set peer0 up && ip link set eth1 up");
        ifindex_ = if_nametoindex("eth1");
        ASSERT_NE(ifindex_, 0u);
        write_file(kConf, "ctrl_interface=/var/run/wpa_supplicant\nupdate_config=1\nap_scan=0\n\n"
                          "network={\n\tkey_mgmt=NONE\n}\n", 0600);
        write_file(kScript, std::string("#!/bin/sh\necho \"$1 $2\" >> ") + kStatusLog + "\n", 0755);
        auto peer = nl::Peer::create(std::string(kDir) + "/nl80211.sock");
        ASSERT_TRUE(peer) << peer.error().message();
        peer_ = std::move(*peer);
        peer_->set_interface({.ifindex = ifindex_, .iftype = NL80211_IFTYPE_STATION, .bssid = std::nullopt});
        syslog_ = std::make_unique<Syslog>();
        ASSERT_TRUE(syslog_->ok());
    }

    void TearDown() override
    {
        // The sandbox is one for the whole binary: leave it as found for the next test.
        sh("ip netns del peer; ip link del eth1 2>/dev/null; rm -f /run/nestavo-test/status.log "
           "/var/run/wpa_supplicant/eth1.conf; true");
    }

    std::unique_ptr<h::Process> start_supplicant(const std::string& name = "wpa_supplicant")
    {
        auto p = h::Process::start(
            {.argv = {"wpa_supplicant", "-D", "wired", "-i", "eth1", "-c", kConf}, .name = name});
        EXPECT_TRUE(p) << p.error().message();
        if (!p) return nullptr;
        auto line = (*p)->wait_for_line("CTRL-EVENT-CONNECTED", 10s);
        EXPECT_TRUE(line) << line.error().message();
        return std::move(*p);
    }

    std::unique_ptr<h::Process> start_daemon(std::vector<std::string> args = {})
    {
        std::vector<std::string> argv = {NESTAVO_WITH_DEVLOG, kDevLog, "/usr/bin/nestavo", "-n", "-i", "eth1",
                                         "-w", kCtrl, "-s", kScript};
        argv.insert(argv.end(), args.begin(), args.end());
        std::map<std::string, std::string> env;
        for (const auto& e : nl::child_env(peer_->socket_path())) {
            auto eq = e.find('=');
            env[e.substr(0, eq)] = e.substr(eq + 1);
        }
        const std::string started = "using /var/run/wpa_supplicant/eth1 to check WPA status";
        size_t before = syslog_->count(started);
        auto p = h::Process::start({.argv = argv, .env = env, .name = "nestavo"});
        EXPECT_TRUE(p) << p.error().message();
        if (!p) return nullptr;
        EXPECT_TRUE(h::wait_until([&] { return syslog_->count(started) > before; }, 10s)) << syslog_->all();
        return std::move(*p);
    }

    std::vector<std::string> reports() { return lines_of(read_file(kStatusLog)); }
    bool wait_reports(size_t n, h::Millis timeout = 10s)
    {
        return h::wait_until([&] { return reports().size() >= n; }, timeout);
    }
    size_t scans() { return peer_->requests(NL80211_CMD_GET_SCAN).size(); }

    std::unique_ptr<Syslog> syslog_;
    unsigned ifindex_ = 0;
    std::unique_ptr<nl::Peer> peer_;
};

TEST_F(Wired, SaveFileParserReadsWhatTheSupplicantSaves)
{
    auto supplicant = start_supplicant();
    ASSERT_TRUE(supplicant);
    auto cli = [](const std::string& args) {
        return sh("wpa_cli -p /var/run/wpa_supplicant -i eth1 " + args).out();
    };
    auto save = [&] {
        EXPECT_EQ(cli("save_config").substr(0, 2), "OK");
        return nestavo::parse_saved_network(read_file(kConf));
    };
    auto s = save();
    EXPECT_TRUE(s.found);
    EXPECT_FALSE(s.disabled);
    EXPECT_FALSE(s.extra_networks);

    cli("disable_network 0");
    s = save();
    EXPECT_TRUE(s.disabled) << read_file(kConf);
    EXPECT_NE(read_file(kConf).find("\tdisabled=1\n"), std::string::npos) << "indented by the supplicant";

    cli("enable_network 0");
    cli("set_network 0 ssid '\"x disabled=1\"'");
    cli("set_network 0 id_str '\"disabled=1\"'");
    s = save();
    EXPECT_FALSE(s.disabled) << read_file(kConf);

    EXPECT_EQ(cli("add_network"), "1\n");
    cli("set_network 1 key_mgmt NONE");
    cli("disable_network 1");
    s = save();
    EXPECT_TRUE(s.extra_networks) << read_file(kConf);
    EXPECT_FALSE(s.disabled) << "only the first block counts";

    // The list the daemon reads, from the real supplicant.
    auto list = nestavo::parse_network_list(cli("list_networks"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0].current);
    EXPECT_TRUE(list[1].disabled);
}

TEST_F(Wired, LinkFollowsTheKernelAndTheSupplicant)
{
    auto supplicant = start_supplicant();
    ASSERT_TRUE(supplicant);
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon);
    EXPECT_TRUE(syslog_->has("Running as no-daemon"));
    // The start-up report, whatever the state.
    ASSERT_TRUE(wait_reports(1)) << syslog_->all();
    EXPECT_EQ(reports()[0], "eth1 nolink");
    ASSERT_TRUE(peer_->wait_count(NL80211_CMD_GET_SCAN, 1, 5s));

    // The kernel reports the association and the interface type: one "link".
    ASSERT_GT(peer_->associate(ifindex_, nl::mac(kAp), NL80211_IFTYPE_STATION), 0);
    ASSERT_TRUE(wait_reports(2)) << syslog_->all();
    EXPECT_EQ(reports()[1], "eth1 link");
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(reports().size(), 2u);

    // DEL_STATION: the supplicant still claims its connection, the verdict is "nolink".
    peer_->del_station(ifindex_, nl::mac(kAp));
    ASSERT_TRUE(wait_reports(3)) << syslog_->all();
    EXPECT_EQ(reports()[2], "eth1 nolink");

    // Down and up: a query sequence for each change of the up/running flags.
    std::this_thread::sleep_for(300ms);
    size_t before = scans();
    sh("ip link set eth1 down");
    ASSERT_TRUE(peer_->wait_count(NL80211_CMD_GET_SCAN, before + 1, 5s));
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(scans(), before + 1) << "down";
    sh("ip link set eth1 up");
    ASSERT_TRUE(peer_->wait_count(NL80211_CMD_GET_SCAN, before + 2, 5s));
    // Down is one change of the flags (IFF_UP|IFF_RUNNING to none); up on a veth is two, as the
    // kernel reports IFF_UP first and IFF_RUNNING once the carrier is seen: one sequence each.
    ASSERT_TRUE(peer_->wait_count(NL80211_CMD_GET_SCAN, before + 3, 5s));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(scans(), before + 3) << "up";

    // Associated again, then the supplicant terminates: "nolink"; a new one: "link" from STATUS.
    size_t n = reports().size();
    peer_->associate(ifindex_, nl::mac(kAp), NL80211_IFTYPE_STATION);
    ASSERT_TRUE(wait_reports(n + 1)) << syslog_->all();
    EXPECT_EQ(reports().back(), "eth1 link");
    sh("wpa_cli -p /var/run/wpa_supplicant -i eth1 terminate");
    EXPECT_TRUE(supplicant->wait(10s));
    ASSERT_TRUE(wait_reports(n + 2)) << syslog_->all();
    EXPECT_EQ(reports().back(), "eth1 nolink");
    ASSERT_TRUE(syslog_->wait("Could not open wpa_ctrl cmd connection to '/var/run/wpa_supplicant/eth1'", 5s));
    supplicant = start_supplicant("wpa_supplicant 2");
    ASSERT_TRUE(supplicant);
    ASSERT_TRUE(wait_reports(n + 3)) << syslog_->all();
    EXPECT_EQ(reports().back(), "eth1 link") << syslog_->all() << read_file(kStatusLog);

    // SIGHUP stops it, checked within a second; exit status 0.
    daemon->signal(SIGHUP);
    auto st = daemon->wait(5s);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->success()) << st->describe();
    EXPECT_TRUE(syslog_->has("caught SIGHUP, stopping"));
}

TEST_F(Wired, OptionsAndStartFailures)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> said; // in the syslog or on the standard streams
    };
    const std::string long_script = "/run/nestavo-test/" + std::string(230, 's');
    const Case cases[] = {
        {{"-h"}, 0, {"[-h] [-i <interface>] [-s <update script>] [-w <wpa_supplicant control socket>] [-n]"}},
        {{"-i", "abcdefghijklmnop", "-w", kCtrl}, 1, {"interface name abcdefghijklmnop invalid", "app_init() failed"}},
        {{"-i", "eth1"}, 1, {"No wpa_supplicant ctrl path given"}},
        {{"-x", "-w", kCtrl}, 1, {"[-h] [-i <interface>]", "app_init() failed"}},
        {{"-w", kCtrl, "-s", long_script}, 1, {"update command too long"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {NESTAVO_WITH_DEVLOG, kDevLog, "/usr/bin/nestavo"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = h::run({.argv = argv, .echo = false}, 10s);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->status.code, c.status) << c.args[0] << r->out() << r->err();
        std::this_thread::sleep_for(100ms);
        for (const auto& s : c.said)
            EXPECT_TRUE(syslog_->has(s) || r->out().find(s) != std::string::npos ||
                        r->err().find(s) != std::string::npos)
                << s << "\n" << syslog_->all() << r->out() << r->err();
    }

    // Fifteen characters are a valid name: it runs (and, unknown to the kernel, is just not seen).
    auto supplicant = start_supplicant();
    std::vector<std::string> argv = {NESTAVO_WITH_DEVLOG, kDevLog, "/usr/bin/nestavo", "-i", "abcdefghijklmno",
                                     "-w", kCtrl, "-s", kScript};
    // Without -n it becomes a daemon: the command returns at once with status 0.
    auto r = h::run({.argv = argv, .echo = false}, 10s);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status.success()) << r->err();
    ASSERT_TRUE(h::wait_for_bus_name("com.norv.WlanManager", 10s));
    ASSERT_TRUE(wait_reports(1)) << syslog_->all();
    EXPECT_EQ(reports()[0], "abcdefghijklmno nolink");
    // A second one cannot own the name while the first runs.
    auto second = h::run({.argv = {NESTAVO_WITH_DEVLOG, kDevLog, "/usr/bin/nestavo", "-n", "-w", kCtrl}, .echo = false},
                         10s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status.code, 1);
    EXPECT_TRUE(syslog_->wait("Could not get DBus name", 5s)) << syslog_->all();
    auto pid = sh("gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                  "--method org.freedesktop.DBus.GetConnectionUnixProcessID com.norv.WlanManager").out();
    int p = std::atoi(pid.c_str() + pid.find(' ') + 1);
    ASSERT_GT(p, 1) << pid;
    kill(p, SIGTERM);
    EXPECT_TRUE(h::wait_for_bus_name_gone("com.norv.WlanManager", 5s));
    EXPECT_TRUE(syslog_->has("caught SIGTERM, stopping"));

    // INT and QUIT stop it too, with status 0.
    for (auto [sig, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGQUIT, "SIGQUIT"}}) {
        auto daemon = start_daemon();
        ASSERT_TRUE(daemon);
        daemon->signal(sig);
        auto st = daemon->wait(5s);
        ASSERT_TRUE(st) << name << st.error().message();
        EXPECT_TRUE(st->success()) << name << st->describe();
        EXPECT_TRUE(syslog_->has(std::string("caught ") + name + ", stopping")) << syslog_->all();
    }
}

h::RunResult call_start(const std::string& user = "")
{
    std::vector<std::string> argv;
    if (!user.empty())
        argv = {"setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups"};
    for (const char* a : {"gdbus", "call", "--system", "--dest", "com.norv.WlanManager", "--object-path",
                          "/com/norv/WlanManager", "--method", "com.norv.WlanManager.StartWpsPbc"})
        argv.push_back(a);
    auto r = h::run({.argv = argv, .echo = false}, 10s);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : h::RunResult{};
}

TEST_F(Wired, StartWpsPbcIsForRootAndThePlatformGroupOnly)
{
    // "www" joins the platform's group "bwc"; "lumbrin" stays outside.
    sh("sed -i 's/^bwc:\\([^:]*\\):\\([^:]*\\):\\(.*\\)$/bwc:\\1:\\2:www/' /etc/group && grep '^bwc:' /etc/group");
    auto supplicant = start_supplicant();
    ASSERT_TRUE(supplicant);
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon);

    // Outside the group: the bus refuses.
    auto r = call_start("lumbrin");
    EXPECT_FALSE(r.status.success());
    EXPECT_NE(r.err().find("AccessDenied"), std::string::npos) << r.err();

    // Let through by the bus but refused by the access policy: the daemon's own AccessDenied.
    write_file("/etc/zerrit/nestavo.conf", "[com.norv.wlanmanager.startwpspbc]\nusers=root\n");
    r = call_start("www");
    EXPECT_FALSE(r.status.success());
    EXPECT_NE(r.err().find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << r.err();
    EXPECT_NE(r.err().find("not allowed to start WPS pairing"), std::string::npos) << r.err();
    EXPECT_FALSE(syslog_->has("WPS session started"));

    // The group may (as installed), and root.
    write_file("/etc/zerrit/nestavo.conf", "[com.norv.wlanmanager.startwpspbc]\nusers=root\ngroups=bwc\n");
    r = call_start("www");
    EXPECT_TRUE(r.status.success()) << r.err();
    ASSERT_TRUE(syslog_->wait("WPS session started (with a 2min walk time).", 10s)) << syslog_->all();
    EXPECT_TRUE(supplicant->wait_for_line("WPS-PBC-ACTIVE", 10s));
    // Root, during the session: accepted by the bus at once, refused by the session.
    r = call_start();
    EXPECT_TRUE(r.status.success()) << r.err();
    EXPECT_TRUE(syslog_->wait("WPS session already ongoing. No new session will be initiated.", 10s));
    EXPECT_TRUE(syslog_->wait("could not start WLAN pairing", 5s));
    daemon->signal(SIGTERM);
    auto st = daemon->wait(5s);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->success()) << st->describe();
}

// A supplicant killed without a word is noticed at the next request: the 60 s scan.
TEST_F(Wired, KilledSupplicantIsFoundAtTheNextScan)
{
    auto supplicant = start_supplicant();
    ASSERT_TRUE(supplicant);
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(wait_reports(1));
    supplicant->signal(SIGKILL);
    EXPECT_TRUE(supplicant->wait(5s));
    supplicant = start_supplicant("wpa_supplicant 2");
    ASSERT_TRUE(supplicant);
    ASSERT_TRUE(syslog_->wait("lost the wpa_supplicant connection, reconnecting", 75s)) << syslog_->all();
    // Reconnected: the new supplicant's connection counts for the verdict.
    peer_->associate(ifindex_, nl::mac(kAp), NL80211_IFTYPE_STATION);
    ASSERT_TRUE(wait_reports(2)) << syslog_->all();
    EXPECT_EQ(reports().back(), "eth1 link");
    daemon->signal(SIGTERM);
    auto st = daemon->wait(5s);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->success()) << st->describe();
}

// WPS with the real pair: hostapd on the peer as the registrar.
TEST_F(Wired, WpsWithTheRealRegistrarTimesOutOnTheWiredLink)
{
    write_file("/run/nestavo-test/hostapd.conf",
               "interface=peer0\ndriver=wired\nctrl_interface=/run/nestavo-test/hostapd\n"
               "ieee8021x=1\neap_server=1\n"
               "ssid=camera-net\nwps_state=2\nwpa=2\nwpa_key_mgmt=WPA-PSK\nrsn_pairwise=CCMP\n"
               "wpa_passphrase=test-passphrase-1\n");
    auto hostapd = h::Process::start(
        {.argv = {"ip", "netns", "exec", "peer", "hostapd", "/run/nestavo-test/hostapd.conf"}, .name = "hostapd"});
    ASSERT_TRUE(hostapd) << hostapd.error().message();
    ASSERT_TRUE(h::wait_for_file("/run/nestavo-test/hostapd/peer0", 10s));
    auto supplicant = start_supplicant();
    ASSERT_TRUE(supplicant);
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon);
    peer_->associate(ifindex_, nl::mac(kAp), NL80211_IFTYPE_STATION);
    ASSERT_TRUE(h::wait_until([&] { return !reports().empty() && reports().back() == "eth1 link"; }, 10s));
    size_t before = reports().size();

    auto start = [] {
        return sh("gdbus call --system --dest com.norv.WlanManager --object-path /com/norv/WlanManager "
                  "--method com.norv.WlanManager.StartWpsPbc");
    };
    start();
    ASSERT_TRUE(syslog_->wait("WPS session started (with a 2min walk time).", 10s)) << syslog_->all();
    auto t0 = std::chrono::steady_clock::now();
    sh("ip netns exec peer hostapd_cli -p /run/nestavo-test/hostapd -i peer0 wps_pbc");
    auto success = supplicant->wait_for_line("WPS-SUCCESS", 60s);
    EXPECT_TRUE(success) << success.error().message();

    // A second start during the session is refused.
    start();
    EXPECT_TRUE(syslog_->wait("WPS session already ongoing. No new session will be initiated.", 10s));
    EXPECT_TRUE(syslog_->wait("could not start WLAN pairing", 5s));
    // The DISCONNECT at the start may be reported ("nolink") before the session flag is passed on;
    // from then on nothing is reported until the session ends.
    std::this_thread::sleep_for(500ms);
    size_t during = reports().size();
    EXPECT_LE(during, before + 1);

    // The received network never completes on a wired link: at 120 s the previous network is
    // back and the session over, and a report follows.
    ASSERT_TRUE(syslog_->wait("Reenabling the previous network, id 0)", 135s)) << syslog_->all();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 110s);
    // Nothing reported between the session's start (the flag passed on after WPS_PBC) and its
    // failure handling, in the daemon's own order of lines.
    size_t started = syslog_->positions("WPS session started")[0];
    size_t reenabling = syslog_->positions("Reenabling the previous network")[0];
    for (size_t at : syslog_->positions("link state: "))
        EXPECT_FALSE(at > started && at < reenabling) << "a report during the session\n" << syslog_->all();
    EXPECT_TRUE(syslog_->has("WPS session failed."));
    EXPECT_FALSE(syslog_->has("Failed to enable the previous network"));
    EXPECT_FALSE(syslog_->has("Failed to reconnect to the previous network"));
    ASSERT_TRUE(supplicant->wait_for_line("CTRL-EVENT-CONNECTED - Connection to 01:80:c2:00:00:03 completed \\[id=0", 20s));
    ASSERT_TRUE(wait_reports(during + 1, 10s)) << syslog_->all();
    // The session's end is reported whatever the link (the snapshot was cleared), then the
    // reconnection to the previous network.
    ASSERT_TRUE(h::wait_until([&] { return reports().back() == "eth1 link"; }, 10s)) << syslog_->all();
    EXPECT_FALSE(syslog_->has("SaveWpsPbcConfig"));
    // Not stuck: a new session starts.
    start();
    EXPECT_TRUE(h::wait_until([&] { return syslog_->count("WPS session started") == 2; }, 10s));
    daemon->signal(SIGTERM);
    auto st = daemon->wait(5s);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->success()) << st->describe();
}

} // namespace
