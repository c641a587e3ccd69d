/*
 * Checks the state logic at three levels: the mapping between targets and states, change_state
 * against a recording platform, and the service on a private bus. The recording platform is used
 * by the last two; it logs the calls in order and fails on request, so a test can compare the
 * exact sequence of platform actions. In the bus tests the service runs on its own thread and
 * connection while the test acts as a client on another. Nothing stops that service from outside:
 * it ends by its idle exit, which the teardown waits for.
 */
#include "ranfel.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bwc::ranfel;
using namespace std::chrono_literals;

// The two directions are not mirror images: the lookup by name needs the ".target" suffix, while
// the name returned for a state lacks it. The near misses pin the exact match, where a missing
// suffix, a trailing space or capitals give no state.
TEST(RanfelTargets, MappingBetweenTargetsAndStates)
{
    struct Case {
        const char* default_target;
        std::optional<uint32_t> state;
    } cases[] = {
        {"bwc-activation.target", 0u},
        {"bwc-docked.target", 1u},
        {"bwc-running.target", 2u},
        {"multi-user.target", std::nullopt},
        {"bwc-docked", std::nullopt},
        {"bwc-docked.target ", std::nullopt},
        {"BWC-DOCKED.TARGET", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(state_of_target(c.default_target), c.state) << c.default_target;
    EXPECT_STREQ(target_of_state(0), "bwc-activation");
    EXPECT_STREQ(target_of_state(1), "bwc-docked");
    EXPECT_STREQ(target_of_state(2), "bwc-running");
    EXPECT_EQ(target_of_state(3), nullptr);
}

// Records the platform calls and fails the ones it is told to.
struct FakePlatform : Platform {
    // One text per call in order, such as "auth :1.5" or "target bwc-docked"; it is added before
    // the outcome is decided, so refused calls appear too.
    std::vector<std::string> calls;
    std::string deny;                // access library's message, when it refuses
    std::vector<std::string> fail_targets; // SetDefaultTarget fails for these
    // The message of the reboot's failure; empty lets the reboot succeed.
    std::string fail_reboot;
    bwc::Status check_auth(const std::string& sender) override
    {
        calls.push_back("auth " + sender);
        if (!deny.empty()) return bwc::fail(deny);
        return {};
    }
    bwc::Status set_default_target(const std::string& t) override
    {
        calls.push_back("target " + t);
        // Failing by name lets the first change succeed while the roll-back to another target is
        // refused.
        for (const auto& f : fail_targets)
            if (f == t) return bwc::fail("target refused");
        return {};
    }
    bwc::Status reboot() override
    {
        calls.push_back("reboot");
        if (!fail_reboot.empty()) return bwc::fail(fail_reboot);
        return {};
    }
};

// Each row compares the message and the full call sequence, which fixes the order of the steps and
// shows that a failed step ends the sequence, apart from the roll-back after a reboot. In the last
// row, state 0 asks for 1: "bwc-docked" is set, the reboot fails, and putting back
// "bwc-activation" is refused, so the error carries both texts.
TEST(RanfelChangeState, Table)
{
    struct Case {
        const char* name;
        uint32_t current, requested;
        std::string deny;
        std::vector<std::string> fail_targets;
        std::string fail_reboot;
        std::string error; // empty: success
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"docked to operation", 1, 2, "", {}, "", "", {"auth :1.5", "target bwc-running", "reboot"}},
        {"the current state again", 2, 2, "", {}, "", "",
         {"auth :1.5", "target bwc-running", "reboot"}},
        {"refused by the access check", 1, 2, "Not authorized: uid 1000", {}, "",
         "Not authorized: uid 1000", {"auth :1.5"}},
        {"refusal comes before the argument check", 1, 7, "denied", {}, "", "denied",
         {"auth :1.5"}},
        {"invalid state", 1, 3, "", {}, "", "Invalid parameter, state must be 0, 1 or 2, but was 3",
         {"auth :1.5"}},
        {"default target fails", 1, 2, "", {"bwc-running"}, "",
         "Failed to change default target: target refused", {"auth :1.5", "target bwc-running"}},
        {"reboot fails and the target is put back", 1, 2, "", {}, "power held",
         "Failed to trigger reboot: power held",
         {"auth :1.5", "target bwc-running", "reboot", "target bwc-docked"}},
        {"reboot fails and so does the roll-back", 0, 1, "", {"bwc-activation"}, "power held",
         "Failed to trigger reboot: power held; restoring default target 'bwc-activation' failed: "
         "target refused",
         {"auth :1.5", "target bwc-docked", "reboot", "target bwc-activation"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new platform per row keeps recorded calls and failures from leaking into the next one.
        FakePlatform p;
        p.deny = c.deny;
        p.fail_targets = c.fail_targets;
        p.fail_reboot = c.fail_reboot;
        auto r = change_state(p, c.current, ":1.5", c.requested);
        if (c.error.empty())
            EXPECT_TRUE(r) << r.error().message();
        else
            EXPECT_EQ(r ? std::string("success") : r.error().message(), c.error);
        EXPECT_EQ(p.calls, c.calls);
    }
}

// A datagram socket standing in for systemd's notification socket.
class Notify {
public:
    Notify()
    {
        // mkdtemp writes the chosen name into its argument, so this has to be a writable array and
        // not a literal.
        char tmpl[] = "/tmp/ranfel-notify-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/notify";
        // Datagrams keep message boundaries, so one recv yields one notification.
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The path is 32 characters plus the terminator, which fits in sun_path; a longer template
        // has to stay within that array.
        strcpy(a.sun_path, path_.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Notify()
    {
        close(fd_);
        // Closing a Unix socket leaves its file behind, and rmdir needs an empty directory, so the
        // file goes first.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    // Drains what is queued without waiting, so an empty result means nothing has arrived yet, and
    // a second call returns just the newer messages.
    std::vector<std::string> messages()
    {
        std::vector<std::string> out;
        char buf[512];
        ssize_t n;
        while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.emplace_back(buf, size_t(n));
        return out;
    }
    const std::string& path() const { return path_; }

private:
    std::string dir_, path_;
    int fd_ = -1;
};

// The service on a private bus, served on a thread of its own as the program would.
class RanfelService : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        client_ = connect();
    }
    void TearDown() override
    {
        // Joining comes first because the service still needs the bus to finish; it lasts until
        // the idle time has run out. After it, no service thread is left to read the environment
        // changed below.
        if (thread_.joinable()) thread_.join();
        client_.reset();
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
        // Keeps the next test's service from notifying a socket that no longer exists.
        unsetenv("NOTIFY_SOCKET");
    }
    // Opens a new connection per call, so service and client have different unique names, as two
    // programs would. The error is dropped; a failure shows as a null pointer.
    bwc::GObjectPtr<GDBusConnection> connect()
    {
        return bwc::GObjectPtr<GDBusConnection>(g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(bus_),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
    }
    void serve(uint32_t state, std::chrono::milliseconds idle)
    {
        thread_ = std::thread([this, state, idle] {
            GMainContext* ctx = g_main_context_new();
            // The service serves on the thread-default context, so this must be pushed before it
            // is constructed and run.
            g_main_context_push_thread_default(ctx);
            auto conn = connect();
            {
                // The inner scope destroys the service before its connection is released and its
                // context popped.
                Service svc(conn.get(), state, platform_, idle);
                auto ok = svc.start();
                EXPECT_TRUE(ok) << ok.error().message();
                started_ = true;
                exit_code_ = ok ? svc.run() : 1;
            }
            conn.reset();
            g_main_context_pop_thread_default(ctx);
            g_main_context_unref(ctx);
            // Set last, so a test that sees it knows the service and its connection reference are
            // already gone.
            done_ = true;
        });
        // Returns to the test once the name is on the bus, so its first call does not race the
        // start.
        ASSERT_TRUE(bwc::dbus::wait_for_name(client_.get(), kBusName, 5000));
    }
    bwc::Result<bwc::Variant> change(uint32_t s)
    {
        return bwc::dbus::call(client_.get(), kBusName, kObjectPath, kInterface, "ChangeState",
                               g_variant_new("(u)", s), "()", 5000);
    }

    GTestDBus* bus_ = nullptr;
    bwc::GObjectPtr<GDBusConnection> client_;
    // Used by the service while it handles a change and by the test directly, without a lock;
    // touch it from the test only between blocking calls.
    FakePlatform platform_;
    std::thread thread_;
    std::atomic<bool> started_{false}, done_{false};
    std::atomic<int> exit_code_{-1};
};

TEST_F(RanfelService, PublishesStateAndAnswersChangeStateErrors)
{
    serve(1, 700ms); // TearDown waits for its idle exit
    auto state = bwc::dbus::get_property(client_.get(), kBusName, kObjectPath, kInterface, "State",
                                         5000);
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(g_variant_get_uint32(state->get()), 1u);

    auto bad = change(3);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bwc::dbus::remote_error_name(bad.error()), kErrorFailed);
    EXPECT_NE(bad.error().message().find("Invalid parameter, state must be 0, 1 or 2, but was 3"),
              std::string::npos)
        << bad.error().message();

    // Taken over by the next change: from state 1, "bwc-running" is set, the reboot fails and
    // "bwc-docked" is put back.
    platform_.fail_reboot = "no power";
    auto failed = change(2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(bwc::dbus::remote_error_name(failed.error()), kErrorFailed);
    EXPECT_NE(failed.error().message().find("Failed to trigger reboot: no power"), std::string::npos);

    // With the failure cleared, the change ends at the reboot, which is why "reboot" is the last
    // recorded call below; after the failed change it was the roll-back.
    platform_.fail_reboot.clear();
    EXPECT_TRUE(change(2));
    // The published state stays the one found at start.
    state = bwc::dbus::get_property(client_.get(), kBusName, kObjectPath, kInterface, "State", 5000);
    ASSERT_TRUE(state);
    EXPECT_EQ(g_variant_get_uint32(state->get()), 1u);
    // An assertion, because the next checks read the first and last element and need a non-empty
    // list.
    ASSERT_GE(platform_.calls.size(), 1u);
    EXPECT_EQ(platform_.calls.back(), "reboot");
    // A prefix test: unique bus names start with a colon, but their number is assigned by the bus
    // and cannot be fixed here.
    EXPECT_EQ(platform_.calls.front().rfind("auth :", 0), 0u) << "the caller's unique name is checked";

    // A call with the wrong argument type never reaches the state change.
    auto wrong = bwc::dbus::call(client_.get(), kBusName, kObjectPath, kInterface, "ChangeState",
                                 g_variant_new("(s)", "2"), nullptr, 5000);
    EXPECT_FALSE(wrong);
}

TEST_F(RanfelService, ExitsAfterIdleTimeWithStoppingAndReleasesTheName)
{
    Notify notify;
    // Has to be set before the service thread starts, so the service finds the socket in its
    // environment.
    setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
    const auto idle = 400ms;
    serve(2, idle);

    // Traffic keeps it alive: a call every half idle time for three idle times.
    auto until = std::chrono::steady_clock::now() + 3 * idle;
    while (std::chrono::steady_clock::now() < until) {
        auto s = bwc::dbus::get_property(client_.get(), kBusName, kObjectPath, kInterface, "State",
                                         5000);
        ASSERT_TRUE(s) << "still serving";
        // With 400 ms of idle time this is a call about every 200 ms for 1200 ms, long enough for
        // a service that ignored traffic to have stopped.
        std::this_thread::sleep_for(idle / 2);
    }
    EXPECT_FALSE(done_);
    EXPECT_TRUE(notify.messages().empty());

    // Then quiet: it stops by itself.
    for (int i = 0; i < 100 && !done_; ++i) std::this_thread::sleep_for(50ms);
    // The wait above polls for up to 100 times 50 ms, about 5 s, against an idle time of 400 ms,
    // which leaves room for a slow machine.
    ASSERT_TRUE(done_);
    EXPECT_EQ(exit_code_, 0);
    // Comparing the whole list also rejects a repeated or additional notification.
    EXPECT_EQ(notify.messages(), std::vector<std::string>{"STOPPING=1"});
    // The question goes to the bus itself, since the service is no longer there to answer.
    GVariant* owner = g_dbus_connection_call_sync(
        client_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(owner, nullptr);
    // Starts as true so that the check below passes only if the reply really says the name has no
    // owner.
    gboolean has = TRUE;
    g_variant_get(owner, "(b)", &has);
    g_variant_unref(owner);
    EXPECT_FALSE(has);
}

} // namespace
