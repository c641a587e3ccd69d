/*
 * Runs the D-Bus wrapper against a private message bus, with a client on the test thread and a
 * service whose main loop runs on a thread of its own. A request goes out through call(), reaches
 * a handler installed in serve() on the service thread, and comes back as a Result. Both threads
 * share the fixture's fields, so SetUp waits for the service's bus name before a test may use
 * them, and TearDown stops the service loop before it takes the bus down. The last test needs no
 * bus: it checks how Variant holds its references.
 */
#include "base/dbus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// "Unhandled" is declared here but gets no handler in serve(), so the tests can compare a declared
// method without a handler to one the interface lacks altogether.
const char* kXml = R"(<node>
  <interface name="com.norv.test.Echo">
    <method name="Echo"><arg type="s" direction="in"/><arg type="s" direction="out"/></method>
    <method name="Fail"><arg type="i" direction="in"/></method>
    <method name="Never"/>
    <method name="Unhandled"/>
    <property name="Count" type="u" access="read"/>
    <signal name="Ping"><arg type="u"/></signal>
  </interface>
</node>)";

enum { kTestInternal = 0, kTestDenied = 1 };
GQuark test_domain()
{
    // The static makes the registration happen once, on the first call. Both the test thread and
    // the "Fail" handler come through here, and C++ guarantees that such an initialisation is
    // thread-safe.
    static GQuark q = bwc::dbus::register_error_domain(
        "bwc-test-error", {{kTestInternal, "com.norv.test.Error.Internal"},
                           {kTestDenied, "com.norv.test.Error.Denied"}});
    return q;
}

// A private bus daemon plus a service that runs its own main loop on a thread, so the test thread
// can make synchronous calls to it.
class DBusFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        address_ = g_test_dbus_get_bus_address(bus_);
        client_ = connect();
        ASSERT_TRUE(client_);
        test_domain();
        server_thread_ = std::thread([this] { serve(); });
        // serve() asks for the name after it has set its handlers and fields, so once the name is
        // visible the service can be called and server_ctx_ and obj_ may be read here.
        ASSERT_TRUE(bwc::dbus::wait_for_name(client_.get(), "com.norv.test.Echo", 5000));
    }
    void TearDown() override
    {
        // The service thread owns its context while the loop runs, so the quit is queued there and
        // wakes the loop. The join then waits for the rest of serve(), which may still send a
        // reply and so needs the bus alive.
        g_main_context_invoke(server_ctx_, [](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop_);
        server_thread_.join();
        client_.reset();
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }
    bwc::GObjectPtr<GDBusConnection> connect()
    {
        // Opens a new connection each time instead of the shared one from g_bus_get, so client,
        // service and rival owner have different unique names. Errors are not collected: a failure
        // shows as an empty pointer.
        GDBusConnection* c = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        return bwc::GObjectPtr<GDBusConnection>(c);
    }
    void serve()
    {
        server_ctx_ = g_main_context_new();
        // GDBus delivers calls in the context that was thread-default when the object was
        // registered. This must therefore come before the export, or the handlers would not run in
        // this thread's loop.
        g_main_context_push_thread_default(server_ctx_);
        loop_ = g_main_loop_new(server_ctx_, FALSE);
        auto conn = connect();
        auto obj = bwc::dbus::ExportedObject::create(conn.get(), "/com/norv/test/Echo", kXml,
                                                     "com.norv.test.Echo");
        ASSERT_TRUE(obj) << obj.error().message();
        (*obj)->on_method("Echo", [this](GDBusMethodInvocation* inv, GVariant* p) {
            // "&s" borrows the string from p without copying. That is enough here, since
            // g_variant_new copies it into the reply while p is still alive.
            const char* s = nullptr;
            g_variant_get(p, "(&s)", &s);
            // Counted before the reply is sent, so a client that has its answer already finds the
            // new value in "Count".
            ++count_;
            g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", s));
        });
        (*obj)->on_method("Fail", [](GDBusMethodInvocation* inv, GVariant* p) {
            gint32 code = 0;
            g_variant_get(p, "(i)", &code);
            g_dbus_method_invocation_return_error(inv, test_domain(), code, "refused %d", code);
        });
        (*obj)->on_method("Never", [this](GDBusMethodInvocation* inv, GVariant*) {
            // Keeping the invocation unanswered leaves the caller with nothing but its timeout.
            // There is room for one held call per fixture.
            held_ = inv;  // answered at teardown
        });
        (*obj)->on_get("Count", [this](GError**) { return g_variant_new_uint32(count_); });
        // A plain pointer for the signal test; the local obj stays the owner, and obj_ is cleared
        // before the object is destroyed.
        obj_ = obj->get();
        ASSERT_TRUE(bwc::dbus::request_name(conn.get(), "com.norv.test.Echo"));
        g_main_loop_run(loop_);
        // A null value is sent as an empty result. Replying also gives up the invocation, so held_
        // must not be used after this.
        if (held_) g_dbus_method_invocation_return_value(held_, nullptr);
        obj_ = nullptr;
        obj->reset();
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(server_ctx_);
        g_main_context_unref(server_ctx_);
    }
    bwc::Result<bwc::Variant> call(const char* method, GVariant* params, const char* type,
                                   int timeout = 5000)
    {
        return bwc::dbus::call(client_.get(), "com.norv.test.Echo", "/com/norv/test/Echo",
                               "com.norv.test.Echo", method, params, type, timeout);
    }

    GTestDBus* bus_ = nullptr;
    std::string address_;
    bwc::GObjectPtr<GDBusConnection> client_;
    std::thread server_thread_;
    // The service thread writes this, loop_ and obj_ before it requests the bus name; the test
    // thread reads them after SetUp has seen that name.
    GMainContext* server_ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    bwc::dbus::ExportedObject* obj_ = nullptr;
    GDBusMethodInvocation* held_ = nullptr;
    std::atomic<unsigned> count_{0};
};

TEST_F(DBusFixture, MethodsAndPropertiesDispatchToHandlers)
{
    auto r = call("Echo", g_variant_new("(s)", "hello"), "(s)");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->print(), "('hello',)");
    auto p = bwc::dbus::get_property(client_.get(), "com.norv.test.Echo", "/com/norv/test/Echo",
                                     "com.norv.test.Echo", "Count", 5000);
    ASSERT_TRUE(p) << p.error().message();
    // One Echo call came before, and reading the property does not count, hence 1.
    EXPECT_EQ(g_variant_get_uint32(p->get()), 1u);
}

TEST_F(DBusFixture, ErrorsArriveAsNamedDBusErrors)
{
    struct Case {
        const char* method;
        GVariant* params;
        const char* name;
    } cases[] = {
        {"Fail", g_variant_new("(i)", kTestDenied), "com.norv.test.Error.Denied"},
        {"Fail", g_variant_new("(i)", kTestInternal), "com.norv.test.Error.Internal"},
        {"Unhandled", nullptr, "org.freedesktop.DBus.Error.UnknownMethod"},
        {"NoSuchMethod", nullptr, "org.freedesktop.DBus.Error.UnknownMethod"},
    };
    for (auto& c : cases) {
        auto r = call(c.method, c.params, nullptr);
        ASSERT_FALSE(r) << c.method;
        EXPECT_EQ(bwc::dbus::remote_error_name(r.error()), c.name) << r.error().message();
        // Wrapping adds a layer with its own text; the remote name must still be found through it.
        EXPECT_TRUE(bwc::dbus::is_remote_error(bwc::Error::wrap(r.error(), "outer"), c.name));
    }
}

TEST_F(DBusFixture, CallsGiveUpAtTheirTimeout)
{
    gint64 t0 = g_get_monotonic_time();
    auto r = call("Never", nullptr, nullptr, 300);
    gint64 ms = (g_get_monotonic_time() - t0) / 1000;
    ASSERT_FALSE(r);
    // The lower bound leaves 50 ms of slack below the 300 ms timeout. The upper one lies under the
    // 5000 ms default of call(), so the test fails if the timeout argument is ignored.
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 3000);
}

TEST_F(DBusFixture, ASecondOwnerOfANameIsRefused)
{
    auto other = connect();
    auto r = bwc::dbus::request_name(other.get(), "com.norv.test.Echo");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("another owner"), std::string::npos);
    // Both connections belong to this process, so the bus must report this process's own uid for
    // the other one.
    auto uid = bwc::dbus::caller_uid(client_.get(), g_dbus_connection_get_unique_name(other.get()));
    ASSERT_TRUE(uid);
    EXPECT_EQ(*uid, getuid());
}

TEST_F(DBusFixture, SignalsReachSubscribersOfTheOwningName)
{
    GMainContext* ctx = g_main_context_new();
    // Signals are delivered in the context that is thread-default at subscription, so it is pushed
    // first and iterated by hand below. The inner block destroys the subscription and its
    // connection before the context is popped.
    g_main_context_push_thread_default(ctx);
    {
        auto listener = connect();
        std::vector<std::string> seen;
        bwc::dbus::SignalSubscription sub(listener.get(), "com.norv.test.Echo", "org.freedesktop.DBus.Properties",
                                          "PropertiesChanged", "/com/norv/test/Echo",
                                          [&](const char*, const char*, const char* sig, GVariant* p) {
                                              seen.push_back(bwc::Variant::borrow(p).print());
                                          });
        // Make sure the match rule is in place before the signal goes out.
        auto ping = bwc::dbus::call(listener.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "GetId", nullptr, "(s)", 5000);
        // The bus handles the messages of one connection in order, so a reply to GetId means that
        // the match rule sent before it has been processed.
        ASSERT_TRUE(ping);
        ASSERT_TRUE(call("Echo", g_variant_new("(s)", "x"), "(s)"));
        // The emission is handed to the service's context, so it runs on the thread that owns the
        // object. The Echo call just before has set the count to 1, the value expected in the
        // signal.
        g_main_context_invoke(server_ctx_, [](gpointer d) -> gboolean {
            static_cast<bwc::dbus::ExportedObject*>(d)->emit_properties_changed({"Count"});
            return G_SOURCE_REMOVE;
        }, obj_);
        gint64 deadline = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
        while (seen.empty() && g_get_monotonic_time() < deadline) g_main_context_iteration(ctx, FALSE), g_usleep(1000);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], "('com.norv.test.Echo', {'Count': <uint32 1>}, @as [])");
    }
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
}

} // namespace

// A Variant adopts exactly one reference, whether it is given a full or a floating one; run with
// G_SLICE=always-malloc so that LeakSanitizer sees a reference too many.
TEST(Variant, OwnsExactlyOneReference)
{
    {
        bwc::Variant full(g_variant_ref_sink(g_variant_new_string("full")));
        // This value is still floating when it is handed over; the Variant has to sink it, or the
        // next user to do so would take over the Variant's only reference.
        bwc::Variant floating(g_variant_new_int32(3));
        EXPECT_FALSE(g_variant_is_floating(floating.get()));
        // borrow() has to add a reference of its own, because full releases its own at the end of
        // the block as well.
        bwc::Variant borrowed = bwc::Variant::borrow(full.get());
        bwc::Variant copy = borrowed;
        EXPECT_EQ(copy.get(), full.get());
    }
}
