// The plug-in in the network-services host inside the sandbox: the bus interface through gdbus
// as allowed and refused users, and udhcpd serving a peer namespace over a veth pair.
#include "sim/platform/control/testing.h"
#include "tests/harness/harness.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bwc::harness::Millis;

// The object path, both unit names and the socket path end in or contain veth0, the interface that
// SetUpTestSuite creates. They have to change together with it.
constexpr const char* kObject = "/com/norv/Morrant1/veth0";
constexpr const char* kUnit = "morrant-udhcpd@veth0";
constexpr const char* kT = "/run/morrant-test";
constexpr const char* kDiscover = "morrant-dhcpdiscover@veth0";
constexpr const char* kSocket = "/run/tolvend/dhcpdiscover-notify-veth0.socket";

// Sends one-byte datagrams to the probe socket, as `uid` (0: as the test itself).
void send_results(const std::string& bytes, uid_t uid = 0)
{
    // A child does the sending, so that its setuid does not take the test's own privileges away
    // for good.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strcpy(sa.sun_path, kSocket);
        // Connect first: the socket file is for the host's user only.
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            _exit(2);
        // The user changes after the connect but before the first send, so the datagrams come from
        // `uid` over a connection that this user could not have opened.
        if (uid != 0 && setuid(uid) != 0)
            _exit(3);
        for (char b : bytes)
            if (send(fd, &b, 1, 0) != 1)
                _exit(4);
        // Leaves without running the exit handlers and destructors that the child copied from the
        // test process. The codes 2, 3 and 4 tell which step failed.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A failed assertion here returns only from this function; the calling test carries on.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A file that cannot be opened gives an empty string, which peer_lease uses to report that no
// lease came.
std::string read(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Only a command that could not be run to its end counts as a test failure. A nonzero exit status
// is left to the caller, since refused bus calls end that way as expected.
bwc::harness::RunResult sh(const std::string& command, Millis timeout = Millis(20000))
{
    auto r = bwc::harness::run({.argv = {"/bin/sh", "-c", command}, .echo = true}, timeout);
    EXPECT_TRUE(r) << command << ": " << (r ? "" : r.error().message());
    return r ? *r : bwc::harness::RunResult{};
}

struct Reply {
    bool ok;
    std::string text;
};

// A method call through gdbus as `user`.
Reply call(const std::string& user, const std::string& method, const std::string& args = "")
{
    // Error output is joined to the normal output, because gdbus prints the name of a bus error
    // there and the tests search for it in Reply::text.
    std::string command = "gdbus call --system --dest com.norv.Morrant1 --object-path " +
                          std::string(kObject) + " --method com.norv.Morrant1." + method + " " +
                          args + " 2>&1";
    // User, group and supplementary groups all change, so that nothing of root's membership can
    // influence the access decision. The user needs a group of the same name.
    if (user != "root")
        command = "setpriv --reuid=" + user + " --regid=" + user + " --clear-groups " + command;
    auto r = sh(command);
    return {r.status.success(), r.out()};
}

// Returns the value as gdbus prints it, wrapped in a tuple and a variant, so callers search for a
// part of the text instead of comparing all of it.
std::string property(const std::string& name)
{
    auto r = sh("gdbus call --system --dest com.norv.Morrant1 --object-path " +
                std::string(kObject) +
                " --method org.freedesktop.DBus.Properties.Get com.norv.Morrant1 " + name);
    return r.out();
}

// All tests share one simulator and one host, started once for the suite. Settings and log lines
// therefore carry over from test to test, and the tests depend on their order in the file. A test
// that changes a setting puts it back at its end unless a later one relies on it. SetUp resets
// nothing but the recorded calls.
class Morrant : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        fs::create_directories(kT);
        // udhcpc runs this script for each of its events. Only "bound" writes the lease file, so
        // the file exists only if the client really got a lease.
        std::ofstream(std::string(kT) + "/udhcpc.sh")
            << "#!/bin/sh\n[ \"$1\" = bound ] && echo \"$ip $subnet $lease\" > " << kT
            << "/lease\nexit 0\n";
        fs::permissions(std::string(kT) + "/udhcpc.sh", fs::perms(0755));
        sh("ip link add veth0 type veth peer name veth1 && ip netns add peer && "
           "ip link set veth1 netns peer && ip addr add 192.168.0.1/24 brd + dev veth0 && "
           "ip link set veth0 up && ip netns exec peer ip link set lo up && "
           "ip netns exec peer ip link set veth1 up && "
           // Names that fit no configuration entry (eight characters) or no object path ("-").
           "ip link add eth12345 type veth peer name lan-b");
        fs::create_directories("/etc/tolven.d");
        // Has to exist before the host starts, because the plug-in reads its configuration only
        // while it initialises. The server begins disabled, so no unit is needed until a test
        // enables it.
        std::ofstream("/etc/tolven.d/morrant.conf")
            << "[veth0]\nenabled=no\nmode=on\nrange=192.168.0.100,192.168.0.254\nlease=86400\n";
        const std::string pid = std::string(kT) + "/udhcpd.pid";
        // Waits until the old process is really gone before removing its pid file. Without the
        // wait a restart could launch the new udhcpd while the old one still holds the port. kill
        // -0 sends no signal and only asks whether the process exists.
        const std::string stop = "if [ -f " + pid + " ]; then p=$(cat " + pid + "); kill $p; " +
                                 "while kill -0 $p 2>/dev/null; do sleep 0.02; done; rm -f " +
                                 pid + "; fi";
        // A restart is the stop command followed by a start in the background. The shell's $! is
        // stored so that the next stop finds the process.
        const std::string start = stop + "; busybox udhcpd -f /run/tolvend/udhcpd-veth0.conf >>" +
                                  kT + "/udhcpd.log 2>&1 & echo $! > " + pid;
        // The discover program runs only while the flag file exists; otherwise the test sends
        // the probe results itself.
        const std::string dpid = std::string(kT) + "/discover.pid";
        // The minus before the process number signals the whole group. That works because the
        // start command uses setsid, which makes the program the leader of a group with its own
        // number. The closing "true" lets the unit command succeed when nothing was running.
        const std::string discover_stop = "if [ -f " + dpid + " ]; then kill -- -$(cat " + dpid +
                                          "); rm -f " + dpid + "; fi; true";
        const std::string discover_start =
            discover_stop + "; if [ -f " + kT + "/real-discover ]; then setsid " +
            MORRANT_DISCOVER + " veth0 30 >>" + kT + "/discover.log 2>&1 & echo $! > " + dpid +
            "; fi; true";
        // The simulator stands in for the service manager and runs these commands on the unit
        // calls, so udhcpd really starts and stops. The second name server, "x", is no address and
        // has to be missing from the generated configuration.
        auto sim = bwc::sim::start_sim({"--unit", std::string(kUnit) + ":restart=" + start,
                                        "--unit", std::string(kUnit) + ":stop=" + stop,
                                        "--unit", std::string(kDiscover) + ":restart=" + discover_start,
                                        "--unit", std::string(kDiscover) + ":stop=" + discover_stop,
                                        "--value", "network.NameServers=['192.168.0.1', 'x']"});
        ASSERT_TRUE(sim) << sim.error().message();
        sim_ = new bwc::sim::RunningSim(std::move(*sim));
        auto host = bwc::harness::Process::start(
            {.argv = {"/usr/bin/tolvend"}, .env = {{"G_MESSAGES_DEBUG", "all"}}});
        ASSERT_TRUE(host) << host.error().message();
        host_ = host->release();
        // The process being started does not mean that it answers yet. Without this wait the first
        // bus calls could fail.
        ASSERT_TRUE(bwc::harness::wait_for_bus_name("com.norv.Morrant1", Millis(10000)));
    }
    static void TearDownTestSuite()
    {
        // The host goes first, because it still calls services of the simulator while it shuts
        // down.
        delete host_;
        delete sim_;
        // Deleting one end of a veth pair removes the other too, so lan-b needs no command. The
        // semicolons let later commands run even if an earlier one finds its interface already
        // gone.
        sh("ip netns delete peer; ip link delete veth0; ip link delete eth12345");
    }
    void SetUp() override { ASSERT_TRUE(sim_->control.clear_calls()); }

    // Counts the recorded calls of one method that name the given unit, since the last
    // clear_calls. If the calls cannot be fetched the result is 0, so an expected count of 0
    // proves less than a positive one.
    static int unit_calls(const std::string& method, const char* which = kUnit)
    {
        auto calls = sim_->control.calls("com.norv.Pordane", method);
        int n = 0;
        for (const auto& c : calls ? *calls : std::vector<bwc::sim::Call>{}) {
            const char* unit = nullptr;
            // The "&" borrows the string from the variant instead of copying it, so it must not be
            // freed and is valid only as long as the call record.
            g_variant_get(c.args.get(), "(&s)", &unit);
            n += std::string(unit) == which;
        }
        return n;
    }
    // A lease for the peer through udhcpc: "address subnet lease", or "" when none came.
    static std::string peer_lease()
    {
        // Removes the result of an earlier run, which would otherwise pass for a new lease when
        // the client gets none.
        fs::remove(std::string(kT) + "/lease");
        // The client tries three times at one-second intervals, then gives up because of -n, or
        // quits after its first lease because of -q. Either way the call ends without help, well
        // within the timeout.
        sh("ip netns exec peer busybox udhcpc -i veth1 -f -n -q -t 3 -T 1 -A 1 -s " +
               std::string(kT) + "/udhcpc.sh",
           Millis(15000));
        return read(std::string(kT) + "/lease");
    }

    static bwc::sim::RunningSim* sim_;
    static bwc::harness::Process* host_;
};
bwc::sim::RunningSim* Morrant::sim_ = nullptr;
bwc::harness::Process* Morrant::host_ = nullptr;

// PropertiesChanged signals of the object, collected on the test's bus connection.
class Signals {
public:
    explicit Signals(GDBusConnection* bus) : bus_(bus)
    {
        // The subscription keeps a raw pointer to this object, so the object must stay where it is
        // until the destructor unsubscribes.
        id_ = g_dbus_connection_signal_subscribe(
            bus, "com.norv.Morrant1", "org.freedesktop.DBus.Properties", "PropertiesChanged",
            kObject, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* p,
               gpointer self) {
                // Without type annotations at the top level, values inside a variant still carry
                // their type. This is why the expected texts contain "uint32" before a number.
                gchar* text = g_variant_print(p, FALSE);
                static_cast<Signals*>(self)->seen_.push_back(text);
                g_free(text);
            },
            this, nullptr);
    }
    ~Signals() { g_dbus_connection_signal_unsubscribe(bus_, id_); }
    // Every signal that arrived within `ms`.
    std::vector<std::string> collect(int ms = 300)
    {
        // The clock counts microseconds, hence the factor 1000.
        const gint64 end = g_get_monotonic_time() + ms * 1000;
        // Signals reach the callback only while the main context is iterated. The loop always uses
        // up the full time, even after a signal came, so that a second or unwanted one is noticed
        // as well.
        while (g_get_monotonic_time() < end)
            g_main_context_iteration(nullptr, FALSE), g_usleep(5000);
        return seen_;
    }

private:
    GDBusConnection* bus_;
    guint id_;
    std::vector<std::string> seen_;
};

// Each row checks the reply and the signals together. The limits are tried on both sides: 59 and
// 864001 are refused, 60 and 864000 accepted. The two equal SetAddressRange rows belong together,
// since the second succeeds but must not announce a change. Here lumbrin is refused SetLeaseTime,
// although other tests let the same user call Enable and SetMode.
TEST_F(Morrant, MethodsAtTheirBoundaries)
{
    const struct {
        const char* user;
        const char* method;
        const char* args;
        const char* error;  // nullptr: success
        const char* signal; // nullptr: none
    } cases[] = {
        {"www", "Enable", "", "AccessDenied", nullptr},
        {"lumbrin", "SetLeaseTime", "600", "AccessDenied", nullptr},
        {"root", "SetMode", "2", "InvalidArgs", nullptr},
        {"root", "SetLeaseTime", "59", "InvalidArgs", nullptr},
        {"root", "SetLeaseTime", "864001", "InvalidArgs", nullptr},
        {"root", "SetLeaseTime", "60", nullptr, "('com.norv.Morrant1', {'LeaseTime': <uint32 60>}, [])"},
        {"root", "SetLeaseTime", "864000", nullptr, "('com.norv.Morrant1', {'LeaseTime': <uint32 864000>}, [])"},
        {"root", "SetAddressRange", "192.168.0.200 192.168.0.100", "InvalidArgs", nullptr},
        {"root", "SetAddressRange", "192.168.0.100 255.255.255.255", "InvalidArgs", nullptr},
        {"root", "SetAddressRange", "0.0.0.0 192.168.0.100", "InvalidArgs", nullptr},
        {"root", "SetAddressRange", "192.168.0.150 192.168.0.150", nullptr,
         "('com.norv.Morrant1', {'AddressRange': <('192.168.0.150', '192.168.0.150')>}, [])"},
        {"root", "SetAddressRange", "192.168.0.150 192.168.0.150", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // Subscribed before the call, so that its signal cannot be missed. A new object for each
        // row starts with an empty list.
        Signals signals(sim_->bus.get());
        const Reply r = call(c.user, c.method, c.args);
        const std::string what = std::string(c.user) + " " + c.method + " " + c.args + ": " + r.text;
        if (c.error) {
            EXPECT_FALSE(r.ok) << what;
            EXPECT_NE(r.text.find(std::string("org.freedesktop.DBus.Error.") + c.error),
                      std::string::npos) << what;
        } else {
            EXPECT_TRUE(r.ok) << what;
        }
        const auto seen = signals.collect();
        if (c.signal)
            EXPECT_EQ(seen, std::vector<std::string>{c.signal}) << what;
        else
            EXPECT_TRUE(seen.empty()) << what;
    }
    // Shows that the property holds the last accepted range and none of the refused ones.
    EXPECT_NE(property("AddressRange").find("('192.168.0.150', '192.168.0.150')"),
              std::string::npos);
    // The entry made for lan-b at start is written with its defaults by the first save.
    EXPECT_EQ(read("/etc/tolven.d/morrant.conf"),
              "[veth0]\nenabled=no\nmode=on\nrange=192.168.0.150,192.168.0.150\nlease=864000\n"
              "[lan-b]\nenabled=no\nmode=auto\nrange=192.168.0.100,192.168.0.254\nlease=86400\n");
    // Restore for the tests below.
    EXPECT_TRUE(call("root", "SetAddressRange", "192.168.0.100 192.168.0.254").ok);
    // Later tests expect a lease of 86400 seconds and a range up to .254.
    EXPECT_TRUE(call("root", "SetLeaseTime", "86400").ok);
}

// The two names fail at different stages. eth12345 is too long for a configuration entry and never
// reaches the bus code. lan-b gets an entry, but "-" is not allowed in an object path, so its
// registration fails. Neither may keep veth0 from being served.
TEST_F(Morrant, UnfitInterfaceNamesGetNoObject)
{
    EXPECT_TRUE(host_->has_line(
        "Failed to get configuration when registering D-Bus, skipping: eth12345"));
    EXPECT_TRUE(host_->has_line("Failed to register D-Bus object '/com/norv/Morrant1/lan-b'"));
    auto r = sh("gdbus introspect --system --dest com.norv.Morrant1 --object-path "
                "/com/norv/Morrant1");
    EXPECT_NE(r.out().find("node veth0"), std::string::npos) << r.out();
    EXPECT_EQ(r.out().find("lan-b"), std::string::npos) << r.out();
    EXPECT_EQ(r.out().find("eth12345"), std::string::npos) << r.out();
}

TEST_F(Morrant, AnEqualValueChangesNothingAndRefusedUsersStayRefused)
{
    // The whole file is compared later, so a save that altered any entry would show up.
    const auto before = read("/etc/tolven.d/morrant.conf");
    ASSERT_TRUE(sim_->control.clear_calls());
    Signals signals(sim_->bus.get());
    EXPECT_TRUE(call("lumbrin", "SetMode", "0").ok);  // mode is "on" already
    EXPECT_TRUE(call("root", "Disable").ok);          // disabled already
    // Permission has to be checked before the comparison with the current value. Otherwise a user
    // without access would get a success for a call that changes nothing.
    EXPECT_FALSE(call("www", "Disable").ok);          // no-op, still refused
    // Collecting first also gives the host 300 ms in which a late unit call could still arrive
    // before the next line counts them.
    EXPECT_TRUE(signals.collect().empty());
    EXPECT_EQ(unit_calls("StopService") + unit_calls("RestartService"), 0);
    EXPECT_EQ(read("/etc/tolven.d/morrant.conf"), before);
}

TEST_F(Morrant, EnableServesThePeerAndDisableStopsIt)
{
    // The measured time covers the bus call, the start of udhcpd and the client's exchange. It is
    // printed at the end and not checked, as it depends on the machine.
    const gint64 t0 = g_get_monotonic_time();
    ASSERT_TRUE(call("lumbrin", "Enable").ok);
    EXPECT_EQ(unit_calls("RestartService"), 1);
    const std::string conf = read("/run/tolvend/udhcpd-veth0.conf");
    // The line feed right after the address proves that the invalid second name server was
    // dropped.
    EXPECT_NE(conf.find("opt dns 192.168.0.1\n"), std::string::npos) << conf;
    EXPECT_EQ(conf.find("opt router"), std::string::npos) << conf;
    EXPECT_NE(conf.find("opt broadcast 192.168.0.255\n"), std::string::npos) << conf;
    const std::string lease = peer_lease();
    const gint64 t1 = g_get_monotonic_time();
    unsigned a = 0, b = 0, c = 0, d = 0, lease_time = 0;
    char subnet[32] = {};
    // The width 31 leaves room for the terminating zero in the 32-byte buffer. An empty lease text
    // gives no conversions, so the assertion stops the test before the unset numbers are judged.
    ASSERT_EQ(std::sscanf(lease.c_str(), "%u.%u.%u.%u %31s %u", &a, &b, &c, &d, subnet,
                          &lease_time), 6) << lease;
    EXPECT_EQ((std::vector<unsigned>{a, b, c}), (std::vector<unsigned>{192, 168, 0}));
    EXPECT_GE(d, 100u);
    EXPECT_LE(d, 254u);
    EXPECT_STREQ(subnet, "255.255.255.0");
    EXPECT_EQ(lease_time, 86400u);

    ASSERT_TRUE(call("lumbrin", "Disable").ok);
    EXPECT_EQ(unit_calls("StopService"), 2);  // in the Enable and in the Disable
    // Disabling has to remove the generated files as well as stop the unit, because the other
    // tests take the presence of the configuration file as the sign that the interface is being
    // served.
    EXPECT_FALSE(fs::exists("/run/tolvend/udhcpd-veth0.conf"));
    EXPECT_FALSE(fs::exists("/run/tolvend/dhcpserver-veth0.env"));
    EXPECT_FALSE(fs::exists(std::string(kT) + "/udhcpd.pid"));
    // An empty result means that the client gave up after its three tries, so no udhcpd is left
    // running.
    EXPECT_EQ(peer_lease(), "");

    // For comparison: udhcpd started by hand with the same file.
    const std::string copy = std::string(kT) + "/by-hand.conf";
    // Written from the text read before Disable, since the original file no longer exists.
    std::ofstream(copy) << conf;
    const gint64 t2 = g_get_monotonic_time();
    auto by_hand = bwc::harness::Process::start({.argv = {"busybox", "udhcpd", "-f", copy}});
    ASSERT_TRUE(by_hand);
    EXPECT_NE(peer_lease(), "");
    const gint64 t3 = g_get_monotonic_time();
    (*by_hand)->terminate();
    std::printf("Enable to the peer's first lease: %lld ms; udhcpd by hand: %lld ms\n",
                (long long)(t1 - t0) / 1000, (long long)(t3 - t2) / 1000);
}

TEST_F(Morrant, TenAddressChangesWithinASecondReloadOnce)
{
    ASSERT_TRUE(call("root", "Enable").ok);
    ASSERT_TRUE(sim_->control.clear_calls());
    sh("for i in 1 2 3 4 5; do ip addr add 10.9.$i.1/24 dev veth0; ip addr del 10.9.$i.1/24 dev veth0; done");
    // Long enough for the delayed reload to happen and for a second, unwanted one to show up in
    // the count.
    g_usleep(2500 * 1000);
    EXPECT_EQ(unit_calls("RestartService"), 1);
    EXPECT_TRUE(host_->has_line("Reloading udhcpd due to network configuration change on veth0"));

    // The address moves out of the range: no udhcpd, no error.
    ASSERT_TRUE(sim_->control.clear_calls());
    sh("ip addr del 192.168.0.1/24 dev veth0 && ip addr add 10.0.0.1/24 dev veth0");
    g_usleep(2000 * 1000);
    EXPECT_EQ(unit_calls("RestartService"), 0);
    EXPECT_FALSE(fs::exists("/run/tolvend/udhcpd-veth0.conf"));
    EXPECT_FALSE(host_->has_line("Reloading udhcpd failed"));
    sh("ip addr del 10.0.0.1/24 dev veth0 && ip addr add 192.168.0.1/24 brd + dev veth0");
    // Lets the reload for the restored address finish, so that it does not run into the Disable or
    // the next test.
    g_usleep(1500 * 1000);
    EXPECT_TRUE(call("root", "Disable").ok);
}

// Covers two failures with opposite answers. If the server cannot be started, the caller gets an
// error although the setting is stored. If the setting cannot be stored, the caller gets success
// because the server runs with it.
TEST_F(Morrant, FailedApplyIsReportedAndRetriedOnAnEqualValue)
{
    ASSERT_TRUE(sim_->control.inject_error("com.norv.Pordane", "RestartService",
                                           "com.norv.Pordane.Error.Failed", "unit failed"));
    const Reply failed = call("root", "Enable");
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.text.find("org.freedesktop.DBus.Error.Failed"), std::string::npos) << failed.text;
    EXPECT_NE(failed.text.find("Failed to start morrant-udhcpd@veth0"), std::string::npos) << failed.text;
    // The new value is kept in spite of the error, which is why the second Enable below is a call
    // with an equal value.
    EXPECT_NE(read("/etc/tolven.d/morrant.conf").find("enabled=yes"), std::string::npos);

    ASSERT_TRUE(sim_->control.clear_calls());
    // An equal value is normally skipped, but after a failed apply the running state does not
    // match the setting, so the call has to try again.
    EXPECT_TRUE(call("root", "Enable").ok);  // equal value, applied again
    EXPECT_EQ(unit_calls("RestartService"), 1);
    EXPECT_TRUE(call("root", "Enable").ok);  // now a no-op
    // Still 1 from the call before, so the third Enable restarted nothing.
    EXPECT_EQ(unit_calls("RestartService"), 1);

    // A save that fails still applies and answers success.
    sh("mv /etc/tolven.d/morrant.conf /etc/tolven.d/saved && mkdir /etc/tolven.d/morrant.conf");
    ASSERT_TRUE(sim_->control.clear_calls());
    // A directory now sits where the file should be, which makes the save fail even for root. The
    // lease of 7200 is not put back afterwards, and the next test expects it as its full lease.
    EXPECT_TRUE(call("root", "SetLeaseTime", "7200").ok);
    EXPECT_EQ(unit_calls("RestartService"), 1);
    EXPECT_TRUE(host_->has_line("Failed to save configuration"));
    // The file has to be back before Disable, which saves the configuration again.
    sh("rmdir /etc/tolven.d/morrant.conf && mv /etc/tolven.d/saved /etc/tolven.d/morrant.conf");
    EXPECT_TRUE(call("root", "Disable").ok);
}

// Searches all lines since the host started, not just those of the current test. A caller must
// compare with an earlier count or look for a line that no earlier test produces.
int count_lines(bwc::harness::Process* p, const std::string& text)
{
    int n = 0;
    for (const auto& l : p->lines())
        n += l.text.find(text) != std::string::npos;
    return n;
}

// Plays the probe by hand: "1" reports another DHCP server and "0" reports none. The server starts
// backed off, offers short leases after a "0", backs off again after a "1", and after 120 results
// settles on the full lease.
TEST_F(Morrant, AutoModeBacksOffAndServesAfterTheProbe)
{
    ASSERT_TRUE(call("root", "SetMode", "1").ok);
    ASSERT_TRUE(sim_->control.clear_calls());
    ASSERT_TRUE(call("lumbrin", "Enable").ok);
    EXPECT_EQ(unit_calls("RestartService", kDiscover), 1);
    EXPECT_EQ(unit_calls("RestartService"), 0) << "udhcpd waits for the probe";
    struct stat st{};
    ASSERT_EQ(stat(kSocket, &st), 0);
    // The socket is open to the host's own user alone, which is the first barrier against foreign
    // results. The check of the sender further down is the second.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat("/run/tolvend", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_EQ(read("/run/tolvend/dhcpserver-veth0.env"),
              std::string("INTERFACE=veth0\nIPADDR=192.168.0.1\nNOTIFYSOCK=") + kSocket + "\n");

    send_results("1");  // present: already backed off
    g_usleep(300 * 1000);
    // The interface was waiting already, so a report of another server changes nothing.
    EXPECT_EQ(unit_calls("RestartService"), 0);
    send_results("0");
    ASSERT_TRUE(bwc::harness::wait_until([] { return unit_calls("RestartService") == 1; },
                                         Millis(3000)));
    // 300 seconds although 7200 is configured, so that clients come back soon in case another
    // server turns up.
    EXPECT_NE(read("/run/tolvend/udhcpd-veth0.conf").find("opt lease 300\n"), std::string::npos);
    const std::string short_lease = peer_lease();
    EXPECT_NE(short_lease.find(" 300"), std::string::npos) << short_lease;

    // Three results in one read: the last one decides.
    const int short_lines = count_lines(host_, "Starting with short lease time");
    // While the host is stopped, the kernel queues the three datagrams, and the host finds them
    // all waiting when it continues. Sent to a running host, they could be handled one by one and
    // each cause its own change.
    ASSERT_TRUE(host_->signal(SIGSTOP));
    send_results("001");
    ASSERT_TRUE(host_->signal(SIGCONT));
    ASSERT_TRUE(bwc::harness::wait_until(
        [] { return count_lines(host_, "Backing off on veth0 due to other DHCP server being present") == 1; },
        Millis(3000)));
    // The two zeros in front must not have started the server for a moment, so this count is
    // unchanged.
    EXPECT_EQ(count_lines(host_, "Starting with short lease time"), short_lines);
    EXPECT_TRUE(bwc::harness::wait_until(
        [] { return !fs::exists("/run/tolvend/udhcpd-veth0.conf"); }, Millis(3000)));

    // Another user's datagram does not count.
    const passwd* www = getpwnam("www");
    ASSERT_NE(www, nullptr);
    // Had the "0" been accepted, the backed-off server would have started and written its
    // configuration. The rejected result must not count towards the 120 either.
    send_results("0", www->pw_uid);
    ASSERT_TRUE(bwc::harness::wait_until(
        [] { return count_lines(host_, "Ignoring probe result on veth0") == 1; }, Millis(3000)));
    EXPECT_FALSE(fs::exists("/run/tolvend/udhcpd-veth0.conf"));

    // 5 results so far: 115 more reach 120, the full lease, and the end of probing.
    ASSERT_TRUE(sim_->control.clear_calls());
    // The five before were "1", "0" and the three of "001", so a report of another server counts
    // as well.
    send_results(std::string(115, '0'));
    // The socket is removed when probing ends, so its absence tells that the last result has been
    // handled.
    ASSERT_TRUE(bwc::harness::wait_until([] { return !fs::exists(kSocket); }, Millis(5000)));
    EXPECT_EQ(unit_calls("StopService", kDiscover), 1);
    const std::string full = read("/run/tolvend/udhcpd-veth0.conf");
    EXPECT_NE(full.find("opt lease 7200\n"), std::string::npos) << full;  // set above
    EXPECT_EQ(count_lines(host_, "Stops looking for other DHCP servers on veth0"), 1);
    EXPECT_TRUE(call("root", "Disable").ok);
    EXPECT_TRUE(call("root", "SetMode", "0").ok);
}

// Runs the same course with the real discover program and a real second DHCP server in the peer
// namespace, so both ends of the probe are tested together.
TEST_F(Morrant, AutoModeBacksOffWhileThePeerServesAndTakesOverAfterIt)
{
    // The test before leaves 7200 behind, and this one checks for 86400 at its end.
    ASSERT_TRUE(call("root", "SetLeaseTime", "86400").ok);
    ASSERT_TRUE(call("root", "SetMode", "1").ok);
    sh("ip netns exec peer ip addr add 192.168.0.2/24 brd + dev veth1");
    const std::string peer_conf = std::string(kT) + "/peer-udhcpd.conf";
    // The peer hands out .50 to .60 with a lease of 999, apart from the .100 to .254 and the lease
    // times of the tested server, so the two cannot be confused.
    std::ofstream(peer_conf) << "interface veth1\nstart 192.168.0.50\nend 192.168.0.60\n"
                             << "pidfile " << kT << "/peer.pid\nlease_file " << kT
                             << "/peer.leases\nopt lease 999\n";
    auto peer = bwc::harness::Process::start(
        {.argv = {"ip", "netns", "exec", "peer", "busybox", "udhcpd", "-f", peer_conf}});
    ASSERT_TRUE(peer);
    // The peer's server answers before the probe starts.
    ASSERT_TRUE(sh("busybox udhcpc -i veth0 -f -n -q -t 5 -T 1 -s /bin/true").status.success());
    // Must exist before Enable, because the start command of the discover unit checks for it only
    // once, when it runs.
    std::ofstream(std::string(kT) + "/real-discover") << "";
    const int before = count_lines(host_, "Backing off");
    ASSERT_TRUE(sim_->control.clear_calls());
    ASSERT_TRUE(call("root", "Enable").ok);
    // Gives the probe time to find the peer's server several times before the checks for inaction.
    g_usleep(3000 * 1000);
    EXPECT_EQ(unit_calls("RestartService"), 0) << "backed off while the peer serves";
    EXPECT_FALSE(fs::exists("/run/tolvend/udhcpd-veth0.conf"));
    // The interface begins backed off, so a found server is no change and no new line is logged.
    EXPECT_EQ(count_lines(host_, "Backing off"), before) << "state 3 from the start";

    // Taken while the peer still serves, so that the one start after its end can be told from
    // those of earlier tests.
    const int short_before = count_lines(host_, "Starting with short lease time on veth0");
    (*peer)->terminate();
    // The long limit covers the whole probing phase, at the end of which the host removes the
    // socket.
    ASSERT_TRUE(bwc::harness::wait_until([] { return !fs::exists(kSocket); }, Millis(20000)));
    EXPECT_EQ(count_lines(host_, "Starting with short lease time on veth0"), short_before + 1);
    EXPECT_TRUE(host_->has_line("Starting with full lease time on veth0"));
    EXPECT_GE(unit_calls("StopService", kDiscover), 1);
    const std::string conf = read("/run/tolvend/udhcpd-veth0.conf");
    EXPECT_NE(conf.find("opt lease 86400\n"), std::string::npos) << conf;
    // The configuration file alone does not prove that udhcpd reloaded it, so a client has to
    // receive the full lease.
    const std::string lease = peer_lease();
    EXPECT_NE(lease.find(" 86400"), std::string::npos) << lease;

    // From here on the discover unit starts nothing again, as the tests with hand-made results
    // need.
    fs::remove(std::string(kT) + "/real-discover");
    EXPECT_TRUE(call("root", "Disable").ok);
    EXPECT_TRUE(call("root", "SetMode", "0").ok);
    sh("ip netns exec peer ip addr del 192.168.0.2/24 dev veth1");
}

// Last: the host ends on SIGTERM through D-Bus teardown and de-initialise.
TEST_F(Morrant, SigtermStopsTheServerAndReleasesTheName)
{
    // The server has to be running, or the checks after the end would pass without anything having
    // been stopped.
    ASSERT_TRUE(call("root", "Enable").ok);
    ASSERT_TRUE(fs::exists("/run/tolvend/udhcpd-veth0.conf"));
    ASSERT_TRUE(sim_->control.clear_calls());
    const auto status = host_->terminate(Millis(10000));
    EXPECT_TRUE(status.success()) << status.describe();
    // The host has to end by itself on the signal within the time allowed, not by being forced.
    EXPECT_FALSE(host_->killed());
    EXPECT_TRUE(bwc::harness::wait_for_bus_name_gone("com.norv.Morrant1", Millis(3000)));
    // The host stops the unit itself as it goes down; otherwise udhcpd, a separate process, would
    // go on serving without it.
    EXPECT_EQ(unit_calls("StopService"), 1);
    EXPECT_FALSE(fs::exists("/run/tolvend/udhcpd-veth0.conf"));
    EXPECT_FALSE(fs::exists(std::string(kT) + "/udhcpd.pid"));
}

}  // namespace
