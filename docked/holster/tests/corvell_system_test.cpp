// The pairing-state client and the holster service against a fake com.norv.corvell on the sandbox's
// system bus: the JSON text both ways, failures, and the bounded wait for a hung service.
#include "docked/holster/holster.h"

#include "base/dbus.h"
#include "tests/harness/harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The argument types here must agree with the tuples the handlers return and unpack: "(s)" for the
// state and "(b)" for the answer to SetState.
constexpr const char* kXml = R"xml(<node><interface name="com.norv.corvell">
  <method name="GetState"><arg name="state" type="s" direction="out"/></method>
  <method name="SetState"><arg name="state" type="s" direction="in"/><arg name="ok" type="b" direction="out"/></method>
  </interface></node>)xml";

// Serves GetState and SetState from a stored text on a thread of its own.
class FakeCorvell {
public:
    FakeCorvell()
    {
        // Started in the constructor's body, when all members are initialised, because serve()
        // uses those declared after thread_.
        thread_ = std::thread([this] { serve(); });
        std::unique_lock l(mu_);
        // The predicate covers a thread that signals before the wait begins, and the limit keeps a
        // stuck bus connection from blocking the test for good.
        cv_.wait_for(l, 10s, [&] { return ready_; });
    }
    ~FakeCorvell()
    {
        // serve() stays in g_main_loop_run until the loop is quit, so this has to come before the
        // join.
        g_main_context_invoke(ctx_, [](gpointer p) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(p));
            return G_SOURCE_REMOVE;
        }, loop_);
        thread_.join();
    }
    // Tells whether the export and the name request both worked. serve() sets ok_ before it
    // publishes ready_ under mu_, so the value is settled once the constructor has seen ready_.
    bool ready() const { return ok_; }
    std::string state()
    {
        std::lock_guard l(mu_);
        return state_;
    }
    void set_reply(std::string s)
    {
        std::lock_guard l(mu_);
        state_ = std::move(s);
    }
    std::vector<std::string> sets()
    {
        std::lock_guard l(mu_);
        return sets_;
    }
    // Atomic because the test changes it while the serving thread may be reading it.
    std::atomic<int> delay_ms{0};

private:
    void serve()
    {
        ctx_ = g_main_context_new();
        // GDBus delivers incoming calls on the context that is the thread's default at
        // registration, so this must precede the connection and the export.
        g_main_context_push_thread_default(ctx_);
        loop_ = g_main_loop_new(ctx_, FALSE);
        bwc::GErrorSlot e;
        bwc::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, e.out()));
        bwc::GObjectPtr<GDBusConnection> conn(g_dbus_connection_new_for_address_sync(
            address.get(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, e.out()));
        auto obj = conn ? bwc::dbus::ExportedObject::create(conn.get(), "/com/norv/corvell", kXml, "com.norv.corvell")
                        : bwc::Result<std::unique_ptr<bwc::dbus::ExportedObject>>(bwc::fail("no bus"));
        if (obj) {
            (*obj)->on_method("GetState", [this](GDBusMethodInvocation* inv, GVariant*) {
                // Milliseconds become microseconds: 8000 sleeps for 8,000,000. The sleep blocks
                // the serving thread, so no other call is answered meanwhile.
                if (int d = delay_ms.load()) g_usleep(gulong(d) * 1000);
                g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", state().c_str()));
            });
            (*obj)->on_method("SetState", [this](GDBusMethodInvocation* inv, GVariant* p) {
                const char* s = nullptr;
                // "&s" lends a pointer into p without copying; the two assignments below make the
                // copies that outlive the call.
                g_variant_get(p, "(&s)", &s);
                {
                    std::lock_guard l(mu_);
                    sets_.push_back(s);
                    state_ = s;
                }
                g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", TRUE));
            });
            // The name is requested after both handlers are in place, so a client that finds the
            // name also finds the methods.
            ok_ = bool(bwc::dbus::request_name(conn.get(), "com.norv.corvell"));
        }
        {
            std::lock_guard l(mu_);
            // Set on failure too, so the constructor returns without using up its ten seconds and
            // ready() reports the outcome.
            ready_ = true;
        }
        cv_.notify_all();
        g_main_loop_run(loop_);
        // Drops the exported object while its connection and context still exist.
        obj = bwc::fail("done");
        g_main_context_pop_thread_default(ctx_);
        g_main_loop_unref(loop_);
    }

    std::thread thread_;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    bool ready_ = false;
    bool ok_ = false;
    // A GetState before any SetState is answered with an empty state.
    std::string state_ = "{}";
    std::vector<std::string> sets_;
};

TEST(CorvellSystem, PairingStateTextBothWaysAndFailures)
{
    bwc::dbusclient::DbusClient client;
    EXPECT_FALSE(client.GetState());  // no service yet

    FakeCorvell fake;
    ASSERT_TRUE(fake.ready());
    ASSERT_TRUE(client.SetState({{"H1", {"AA:BB", "pair"}}}));
    // The exact text fixes the member order, MAC before Content, and the absence of spaces.
    EXPECT_EQ(fake.sets(), (std::vector<std::string>{"{\"H1\":{\"MAC\":\"AA:BB\",\"Content\":\"pair\"}}"}));
    auto s = client.GetState();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->at("H1").Content, "pair");

    fake.set_reply("not json");
    EXPECT_FALSE(client.GetState());

    // A hung service is given up on after the bounded wait.
    fake.set_reply("{}");
    // Longer than the client's limit of 5000 ms, so the call ends by timeout; the bounds of 4500
    // and 7000 ms leave room for scheduling but exclude the full eight seconds.
    fake.delay_ms = 8000;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.GetState());
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 7000ms);
    // Applies to later calls only. The handler already asleep finishes its eight seconds, so the
    // destructor's join waits about three more.
    fake.delay_ms = 0;
}

TEST(CorvellSystem, AssignmentThroughTheService)
{
    FakeCorvell fake;
    ASSERT_TRUE(fake.ready());
    bwc::harness::TempDir dir;
    auto make = [&] {
        // The Service is built directly in the caller's variable, which is required because its
        // mutex makes it immovable. The process's own group is one it may give to a file without
        // privilege.
        return bwc::holster::Service(bwc::holster::conf_store(int(getegid()), dir.path() + "/holster.conf"),
                                     bwc::holster::status_store(dir.path() + "/status.conf"),
                                     std::make_shared<bwc::dbusclient::DbusClient>());
    };
    auto service = make();
    bwc::bwcprotocol::User u{.Id = "u", .HolsterID = "H9", .HolsterInfo = bwc::bwcprotocol::HolsterInfo{"01:02", "c"}};
    service.SetUserHolster(u);
    service.SetUserHolster(u);
    // The second call matches the cached id, address and content, so it never reaches the bus.
    EXPECT_EQ(fake.sets().size(), 1u);

    // A restarted program reads the entry back from the service.
    auto again = make();
    // The caches of this Service are empty, so the id comes from holster.conf and the entry from a
    // real GetState call.
    auto w = again.WithHolster(bwc::bwcprotocol::User{.Id = "u"});
    ASSERT_TRUE(w && w->HolsterInfo);
    EXPECT_EQ(w->HolsterID, "H9");
    EXPECT_EQ(w->HolsterInfo->MAC, "01:02");

    // No user means an empty id and no pairing data: the file is removed and the H9 entry is
    // replaced by an empty state.
    again.SetUserHolster(std::nullopt);
    EXPECT_EQ(fake.state(), "{}");
}

} // namespace
