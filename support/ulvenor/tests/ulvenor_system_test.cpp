// ulvenor as installed: bus-activated as its own account, the subscriber file, the access check
// and the idle stop.
#include "tests/harness/harness.h"

#include "base/dbus.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
namespace h = bwc::harness;
namespace fs = std::filesystem;

namespace {

// Repeats kSubscriberFile, so a path changed there must change here too. SetUp() prepares the
// directory as /run/ulvenor, which relies on /var/run leading to /run.
constexpr const char* kFile = "/var/run/ulvenor/current_subscriber";

std::string read_all(const std::string& path)
{
    // A file that cannot be opened reads as "", which then fails the comparison with an expected
    // record.
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A connection of its own to the system bus: another subscriber.
struct Client {
    // Null when the connection failed; name() and call() need it set, so the tests assert it
    // first.
    GDBusConnection* conn = nullptr;
    Client()
    {
        // Not the shared connection of g_bus_get_sync(), so each Client gets a unique name of its
        // own. The message-bus flag makes GDBus send the Hello call that obtains it.
        conn = g_dbus_connection_new_for_address_sync(
            "unix:path=/run/dbus/system_bus_socket",
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }
    ~Client() { close(); }
    void close()
    {
        if (!conn) return;
        g_dbus_connection_close_sync(conn, nullptr, nullptr);
        g_object_unref(conn);
        // Makes the destructor's later call do nothing after an explicit close().
        conn = nullptr;
    }
    std::string name() const { return g_dbus_connection_get_unique_name(conn); }
    // "" on success, else the D-Bus error name.
    std::string call(const char* method, const std::string& path) const
    {
        // The 20 s leave time for the bus to start the service first.
        auto r = bwc::dbus::call(conn, "com.norv.Ulvenor1", "/com/norv/Ulvenor1", "com.norv.Ulvenor1",
                                 method, g_variant_new("(o)", path.c_str()), nullptr, 20000);
        if (r) return "";
        std::string n = bwc::dbus::remote_error_name(r.error());
        // An error without a D-Bus name is shown by its message, so that it does not pass for
        // success.
        return n.empty() ? r.error().message() : n;
    }
};

class Ulvenor : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories("/run/ulvenor");
        passwd* pw = getpwnam("ulvenor");
        ASSERT_TRUE(pw);
        // The service creates and renames its temporary file in this directory, so its account
        // needs to own it.
        ASSERT_EQ(chown("/run/ulvenor", pw->pw_uid, pw->pw_gid), 0);
        // Each test starts unsubscribed. A service still running from an earlier test notices, as
        // it looks at the file anew in each call.
        fs::remove(kFile);
    }

    // Starts the service by hand as its account (not through the bus), with a notify socket.
    static void start_directly(std::unique_ptr<h::NotifySocket>& notify, std::unique_ptr<h::Process>& svc)
    {
        // A failed ASSERT leaves just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
        // ASSERT also needs a void function, hence the results through references.
        auto n = h::NotifySocket::create();
        ASSERT_TRUE(n) << n.error().message();
        notify = std::move(*n);
        // The service runs as its own account, which must be able to reach the socket.
        chmod(fs::path(notify->path()).parent_path().c_str(), 0755);
        chmod(notify->path().c_str(), 0777);
        auto p = h::Process::start({.argv = {"setpriv", "--reuid=ulvenor", "--regid=ulvenor",
                                             "--init-groups", "/usr/bin/ulvenor"},
                                    .env = {notify->env()}});
        ASSERT_TRUE(p) << p.error().message();
        svc = std::move(*p);
        // Until the name is owned, a test's call could make the bus activate a second instance.
        ASSERT_TRUE(h::wait_for_bus_name("com.norv.Ulvenor1", 10s));
    }
};

} // namespace

// First, while nothing has activated the service yet.
TEST_F(Ulvenor, StopsTenSecondsAfterTheLastCall)
{
    std::unique_ptr<h::NotifySocket> notify;
    std::unique_ptr<h::Process> svc;
    ASSERT_NO_FATAL_FAILURE(start_directly(notify, svc));

    Client a;
    ASSERT_TRUE(a.conn);
    EXPECT_EQ(a.call("Subscribe", "/a"), "");
    // Tells the two calls apart: if the refused call below did not restart the timer, the stop
    // would come about 6 s after it instead of 10 s, under the lower bound.
    std::this_thread::sleep_for(4s);
    // A refused call counts as a call too.
    EXPECT_EQ(a.call("Subscribe", "/a"), "com.norv.Ulvenor1.Error.TooManySubscribers");
    // Taken after the reply, slightly later than the service restarted its timer, so the lower
    // bound is 9500 ms and not the full 10 s.
    auto last_call = std::chrono::steady_clock::now();

    auto stopping = notify->wait_for("STOPPING=1", 15s);
    auto quiet = std::chrono::steady_clock::now() - last_call;
    ASSERT_TRUE(stopping) << stopping.error().message();
    EXPECT_GE(quiet, 9500ms) << "stopped before 10 s had passed since the last call";
    EXPECT_LE(quiet, 12500ms);
    auto status = svc->wait(10s);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_TRUE(status->success()) << status->describe();
    EXPECT_EQ(read_all(kFile), a.name() + ",/a") << "the subscription must outlive the service";
}

TEST_F(Ulvenor, StopsOnATerminationSignal)
{
    // An instance activated earlier may still hold the name; 15 s covers its 10 s idle time.
    // Without the wait the new process would fail to get the name and quit.
    ASSERT_TRUE(h::wait_for_bus_name_gone("com.norv.Ulvenor1", 15s));
    std::unique_ptr<h::NotifySocket> notify;
    std::unique_ptr<h::Process> svc;
    ASSERT_NO_FATAL_FAILURE(start_directly(notify, svc));
    auto status = svc->terminate(5s);
    // Success means that the main loop ended and main() returned 0, rather than the signal ending
    // the process.
    EXPECT_TRUE(status.success()) << status.describe();
    EXPECT_FALSE(svc->killed());
    EXPECT_TRUE(notify->wait_for("STOPPING=1", 1s));
    EXPECT_TRUE(h::wait_for_bus_name_gone("com.norv.Ulvenor1", 5s));
}

TEST_F(Ulvenor, OneSubscriberAtATime)
{
    Client a, b;
    ASSERT_TRUE(a.conn && b.conn);
    struct Step {
        const char* what;
        const Client& who;
        const char* method;
        std::string path;
        std::string error;
    };
    // The first step subscribes and the others must be refused. The overlong path, 4097
    // characters, is still a valid D-Bus path, so it gets as far as the service's own length
    // limit.
    const Step steps[] = {
        {"first subscriber", a, "Subscribe", "/com/norv/bwc/Fostrum", ""},
        {"the same again", a, "Subscribe", "/com/norv/bwc/Fostrum", "com.norv.Ulvenor1.Error.TooManySubscribers"},
        {"another while it lives", b, "Subscribe", "/b", "com.norv.Ulvenor1.Error.TooManySubscribers"},
        {"another name, right path", b, "Unsubscribe", "/com/norv/bwc/Fostrum", "com.norv.Ulvenor1.Error.NotSubscribed"},
        {"right name, wrong path", a, "Unsubscribe", "/b", "com.norv.Ulvenor1.Error.NotSubscribed"},
        {"a path too long", a, "Subscribe", "/" + std::string(4096, 'a'), "com.norv.Ulvenor1.Error.InvalidArgument"},
        {"a path too long", a, "Unsubscribe", "/" + std::string(4096, 'a'), "com.norv.Ulvenor1.Error.InvalidArgument"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.who.call(s.method, s.path), s.error);
        // Holds after each step: a refused call must leave the first record untouched.
        EXPECT_EQ(read_all(kFile), a.name() + ",/com/norv/bwc/Fostrum");
    }

    // The subscriber leaves the bus: the next caller takes its place.
    std::string gone = a.name();
    a.close();
    // The bus may notice the closed connection a little later, and until then Subscribe would
    // still find the old subscriber alive. owned starts as TRUE, and a failed query counts as not
    // gone yet.
    ASSERT_TRUE(h::wait_until([&] {
        auto r = bwc::dbus::call(b.conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "NameHasOwner",
                                 g_variant_new("(s)", gone.c_str()), "(b)", 5000);
        gboolean owned = TRUE;
        if (r) g_variant_get(r->get(), "(b)", &owned);
        return r && !owned;
    }, 5s));
    EXPECT_EQ(b.call("Subscribe", "/"), "");
    EXPECT_EQ(read_all(kFile), b.name() + ",/");

    EXPECT_EQ(b.call("Unsubscribe", "/"), "");
    EXPECT_FALSE(fs::exists(kFile));
    // Any error will do: with no file the service answers with the read failure, not with
    // NotSubscribed.
    EXPECT_NE(b.call("Unsubscribe", "/"), "") << "unsubscribed without a subscription";
}

TEST_F(Ulvenor, RefusesCallersWithoutTheRight)
{
    // www has no right to either action; its call reaches the service (the bus lets it through)
    // and the access check refuses it.
    for (const char* method : {"Subscribe", "Unsubscribe"}) {
        SCOPED_TRACE(method);
        // "/x" is a valid path, so the path check has no reason to refuse. Clearing the groups
        // keeps the test's own group rights out of the call.
        auto r = h::run({.argv = {"setpriv", "--reuid=www", "--regid=www", "--clear-groups", "gdbus",
                                  "call", "--system", "--dest", "com.norv.Ulvenor1", "--object-path",
                                  "/com/norv/Ulvenor1", "--method",
                                  std::string("com.norv.Ulvenor1.") + method, "/x"}},
                        20s);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_NE(r->status.code, 0);
        // The name in the message tells a refusal by the access check from one by the bus.
        EXPECT_TRUE(r->err().find("zerrit") != std::string::npos) << r->err();
        EXPECT_FALSE(fs::exists(kFile));
    }
}
