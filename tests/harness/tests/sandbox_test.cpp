// The sandbox seen from inside: the system bus at its usual path with its policy, a private /etc,
// the system's groups, loopback only, readiness notifications and bus activation as the service's
// own user.
#include "tests/harness/harness.h"

#include "base/dbus.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

using namespace std::chrono_literals;
using bwc::harness::NotifySocket;
using bwc::harness::Process;

namespace {

// One connection is opened on first use and shared by the tests in this process. A failure is
// recorded in the test that called first and is not retried; later callers get null, so each
// checks for it.
GDBusConnection* bus()
{
    static bwc::GObjectPtr<GDBusConnection> conn = [] {
        auto c = bwc::dbus::system_bus();
        EXPECT_TRUE(c) << c.error().message();
        return c ? std::move(*c) : nullptr;
    }();
    return conn.get();
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    // Copying the stream buffer reads until end of file, which also works for /proc files, whose
    // reported size is 0. A file that cannot be opened gives an empty string.
    s << in.rdbuf();
    return s.str();
}

// File system type of the mount at exactly `path`, from /proc/self/mountinfo.
std::string mount_type(const std::string& path)
{
    std::istringstream in(read_file("/proc/self/mountinfo"));
    std::string line, type;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string id, parent, dev, root, point, field;
        // The fifth field of a mountinfo line is the mount point. In "36 35 0:31 / /etc rw
        // shared:1 - overlay ..." that is /etc.
        f >> id >> parent >> dev >> root >> point;
        if (point != path) continue;
        // The number of optional fields before the lone "-" varies, so the type is found by the
        // separator and not by its position.
        while (f >> field && field != "-") {
        }
        f >> type; // the last mount on the path wins
    }
    // Empty if nothing is mounted at exactly this path, even when the directory exists on a parent
    // mount.
    return type;
}

TEST(Sandbox, SystemBusIsAtItsUsualPath)
{
    // If the variable were set, bus() could reach a bus elsewhere and the call below would prove
    // nothing about the default address.
    EXPECT_EQ(getenv("DBUS_SYSTEM_BUS_ADDRESS"), nullptr);
    struct stat st {};
    ASSERT_EQ(stat("/run/dbus/system_bus_socket", &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    ASSERT_NE(bus(), nullptr);
    // GetId takes no arguments and is answered by the bus daemon itself, so a reply proves a full
    // round trip.
    auto id = bwc::dbus::call(bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "GetId", nullptr, "(s)", 5000);
    EXPECT_TRUE(id) << id.error().message();
}

TEST(Sandbox, PolicyGrantsOneNameAndRefusesAnother)
{
    ASSERT_NE(bus(), nullptr);
    auto owned = bwc::dbus::request_name(bus(), "com.norv.test.Allowed");
    ASSERT_TRUE(owned) << owned.error().message();
    auto seen = bwc::harness::wait_for_bus_name("com.norv.test.Allowed", 5s);
    EXPECT_TRUE(seen) << seen.error().message();

    auto refused = bwc::dbus::request_name(bus(), "com.norv.test.Forbidden");
    ASSERT_FALSE(refused);
    // The refusal has to come from the daemon under this error name; a local failure to send the
    // request would not show that the policy works.
    EXPECT_TRUE(bwc::dbus::is_remote_error(refused.error(), "org.freedesktop.DBus.Error.AccessDenied"))
        << refused.error().message();
    // No owner is expected, so this wait runs to its bound, which is kept short for that reason.
    EXPECT_FALSE(bwc::harness::wait_for_bus_name("com.norv.test.Forbidden", 200ms));

    // The shared connection outlives this test, so the name stays owned until it is released
    // explicitly.
    ASSERT_TRUE(bwc::dbus::release_name(bus(), "com.norv.test.Allowed"));
    auto gone = bwc::harness::wait_for_bus_name_gone("com.norv.test.Allowed", 5s);
    EXPECT_TRUE(gone) << gone.error().message();
}

TEST(Sandbox, EtcIsWritableAndPrivate)
{
    EXPECT_EQ(mount_type("/etc"), "overlay");
    // A directory that already exists is fine. errno is read only when mkdir has failed, so a
    // stale value cannot matter.
    ASSERT_EQ(mkdir("/etc/bwc", 0755) == 0 || errno == EEXIST, true) << strerror(errno);
    {
        // Leaving the inner scope closes the stream and writes out its buffer before the file is
        // read back.
        std::ofstream out("/etc/bwc/sandbox-probe");
        out << "written inside\n";
    }
    EXPECT_EQ(read_file("/etc/bwc/sandbox-probe"), "written inside\n");
    EXPECT_EQ(unlink("/etc/bwc/sandbox-probe"), 0);
}

TEST(Sandbox, FreshRunTmpAndNamedTmpfs)
{
    for (const char* dir : {"/run", "/tmp", "/var/spool/storage"}) {
        SCOPED_TRACE(dir);
        struct statfs fs {};
        ASSERT_EQ(statfs(dir, &fs), 0);
        EXPECT_EQ(fs.f_type, TMPFS_MAGIC);
        std::string probe = std::string(dir) + "/probe";
        // The file system type alone does not show that the directory can be written, so a file is
        // created as well.
        int fd = open(probe.c_str(), O_CREAT | O_WRONLY, 0644);
        EXPECT_GE(fd, 0) << strerror(errno);
        if (fd >= 0) close(fd);
        unlink(probe.c_str());
    }
    EXPECT_NE(access("/usr/bin/dbus-daemon", X_OK), -1) << "the machine's /usr shows through";
}

TEST(Sandbox, SystemGroupsAndUsersResolve)
{
    for (const char* group : {"vorlick", "lumbrin", "www", "sarvik", "velmar", "tessor", "bwc", "ldx"}) {
        EXPECT_NE(getgrnam(group), nullptr) << group;
    }
    for (const char* user : {"www", "ranfel"}) {
        passwd* pw = getpwnam(user);
        ASSERT_NE(pw, nullptr) << user;
        // The user's primary group must resolve too, and must carry the same name as the user.
        group* gr = getgrgid(pw->pw_gid);
        ASSERT_NE(gr, nullptr) << user;
        EXPECT_STREQ(gr->gr_name, user);
    }
}

TEST(Sandbox, OnlyLoopbackAndItIsUp)
{
    std::set<std::string> names;
    if (auto* ifs = if_nameindex()) {
        // The array ends with an entry whose index is 0. If the call fails, the set stays empty
        // and the comparison below fails.
        for (auto* i = ifs; i->if_index; ++i) names.insert(i->if_name);
        if_freenameindex(ifs);
    }
    EXPECT_EQ(names, std::set<std::string>{"lo"});

    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    // The port stays 0, so the kernel picks a free one at bind; getsockname then writes it into
    // addr for the client to use.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(listen(server, 1), 0);
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the connection from the listen backlog, so no accept is needed. This
    // shows that lo is up, which its presence in the list of interfaces does not.
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), len), 0) << strerror(errno);
    close(client);
    close(server);
}

TEST(Sandbox, ReadinessNotificationReachesTheHarness)
{
    auto sock = NotifySocket::create();
    ASSERT_TRUE(sock) << sock.error().message();
    auto p = Process::start({.argv = {HARNESS_PROBE, "notify"}, .env = {(*sock)->env()}});
    ASSERT_TRUE(p) << p.error().message();
    auto ready = (*sock)->wait_for("READY=1", 10s);
    EXPECT_TRUE(ready) << ready.error().message();
    EXPECT_TRUE((*p)->terminate(5s).success());
    // The probe has exited by now; its last datagram waits in the socket until this call reads it.
    EXPECT_TRUE((*sock)->wait_for("STOPPING=1", 5s));
}

// True inside a user namespace that maps only some ids (the sandbox run by a normal user).
bool in_user_namespace()
{
    // The initial namespace maps the full range as "0 0 4294967295". A map such as "0 1000 1"
    // lacks that number, which makes this true.
    return read_file("/proc/self/uid_map").find("4294967295") == std::string::npos;
}

TEST(Sandbox, BusStartsServicesOnDemandAsTheirUser)
{
    struct Case {
        const char* name;
        const char* user;
    };
    const Case cases[] = {{"com.norv.test.Activated", "root"},
                          {"com.norv.test.ActivatedAsUser", "www"}};
    ASSERT_NE(bus(), nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A service file written into the sandbox's /usr, as a staged on-demand service would be.
        const std::string file =
            std::string("/usr/share/dbus-1/system-services/") + c.name + ".service";
        // The temporary stream is destroyed at the end of the statement, so the file is complete
        // before the check below. The bus is to run the probe, which takes the very name being
        // activated.
        std::ofstream(file) << "[D-BUS Service]\nName=" << c.name << "\nExec=" HARNESS_PROBE " own "
                            << c.name << "\nUser=" << c.user << "\n";
        // Only a user namespace excuses a file that could not be written; elsewhere the ASSERT
        // below fails. The skip leaves the whole test, not just this case.
        if (access(file.c_str(), R_OK) != 0 && in_user_namespace()) {
            GTEST_SKIP() << "the machine's /usr cannot be written from a user namespace";
        }
        ASSERT_EQ(access(file.c_str(), R_OK), 0) << "cannot write " << file;
        // The name must be free beforehand, or an owner found later would not prove that
        // activation started it.
        EXPECT_FALSE(bwc::harness::wait_for_bus_name(c.name, 0ms));

        auto started = bwc::dbus::call(bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "StartServiceByName",
                                       g_variant_new("(su)", c.name, 0u), "(u)", 10000);
        ASSERT_TRUE(started) << started.error().message();
        auto owned = bwc::harness::wait_for_bus_name(c.name, 5s);
        ASSERT_TRUE(owned) << owned.error().message();
        // The uid of the name's owner shows which user the bus started the program as, to be
        // compared with the User= line.
        auto uid = bwc::dbus::caller_uid(bus(), c.name);
        ASSERT_TRUE(uid) << uid.error().message();
        passwd* pw = getpwnam(c.user);
        ASSERT_NE(pw, nullptr);
        EXPECT_EQ(*uid, pw->pw_uid);
    }
}

} // namespace
