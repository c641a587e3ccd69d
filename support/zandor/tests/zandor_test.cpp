// The binding end to end: a skeleton served on one end of a peer-to-peer connection, a proxy on
// the other, and the exported symbols of the library itself.
#include "zandor.h"

#include <gtest/gtest.h>

#include <gio/gunixconnection.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

namespace {

// Used by both ends: the skeleton is exported here and the proxy and the raw property call address
// it.
constexpr const char* kPath = "/com/norv/Zandor";

// A buzzer service on its own thread and main context. SetConfig(-1) fails with the domain's
// GError; SetAlarm(-1) fails with the bare D-Bus error name.
struct Service {
    GMainContext* ctx = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    std::thread thread;
    // Atomic because the handlers write them on the service thread while a test may read them on
    // its own.
    std::atomic<int> enabled{0}, activated{0}, beeps{0};
    GDBusConnection* conn = nullptr;
    DbusBuzzer* skeleton = nullptr;

    explicit Service(int fd)
    {
        // Started in the constructor's body, when all members have their initial values, since the
        // thread uses ctx and loop at once.
        thread = std::thread([this, fd] {
            // GDBus runs the skeleton's handlers on the context that is thread-default at export.
            // Without this they would go to the global default context instead of the one that
            // loop runs.
            g_main_context_push_thread_default(ctx);
            // The socket takes over the descriptor, so nothing here closes fd.
            GSocket* sock = g_socket_new_from_fd(fd, nullptr);
            GSocketConnection* stream = g_socket_connection_factory_create_connection(sock);
            gchar* guid = g_dbus_generate_guid();
            // Blocks until the other end has authenticated, which SetUp() does on the test's
            // thread; on a single thread the two would wait for each other. The server side has to
            // supply the guid.
            conn = g_dbus_connection_new_sync(G_IO_STREAM(stream), guid,
                                              G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER,
                                              nullptr, nullptr, nullptr);
            g_free(guid);
            g_object_unref(stream);
            g_object_unref(sock);
            skeleton = dbus_buzzer_skeleton_new();
            // Set before the export, so the property already holds 7 when the object appears.
            dbus_buzzer_set_configuration_status(skeleton, 7);
            g_signal_connect(skeleton, "handle-set-config", G_CALLBACK(&Service::set_config), this);
            g_signal_connect(skeleton, "handle-set-alarm", G_CALLBACK(&Service::set_alarm), this);
            g_signal_connect(skeleton, "handle-get-config", G_CALLBACK(&Service::get_config), this);
            g_signal_connect(skeleton, "handle-beep", G_CALLBACK(&Service::beep), this);
            if (conn)
                g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skeleton), conn, kPath,
                                                 nullptr);
            // Runs even if the connection failed, so that the destructor has a loop to quit.
            g_main_loop_run(loop);
            g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(skeleton));
            g_object_unref(skeleton);
            if (conn) {
                g_dbus_connection_close_sync(conn, nullptr, nullptr);
                g_object_unref(conn);
            }
            g_main_context_pop_thread_default(ctx);
        });
    }
    ~Service()
    {
        // Queues the quit on ctx instead of calling it from here: a quit that came before
        // g_main_loop_run() would be lost, whereas a queued one waits for the loop to start.
        g_main_context_invoke(ctx, [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        }, loop);
        // The thread uses loop and ctx until it ends, so they are released after the join.
        thread.join();
        g_main_loop_unref(loop);
        g_main_context_unref(ctx);
    }

    // The handlers return TRUE to say that they have dealt with the call, and each path answers
    // the invocation exactly once.
    static gboolean set_config(DbusBuzzer* obj, GDBusMethodInvocation* inv, gint enable, Service* s)
    {
        if (enable < 0) {
            // Leaves as a GError of the domain, so GDBus has to find the D-Bus name for it.
            g_dbus_method_invocation_return_error(inv, BUZZER_ERROR, BUZZER_ERROR_SYSTEM,
                                                  "buzzer driver missing");
            return TRUE;
        }
        s->enabled = enable;
        dbus_buzzer_complete_set_config(obj, inv);
        return TRUE;
    }
    static gboolean set_alarm(DbusBuzzer* obj, GDBusMethodInvocation* inv, gint activate, Service* s)
    {
        if (activate < 0) {
            // Sends the D-Bus name directly with no GError on this side, so the client's mapping
            // back is tested separately.
            g_dbus_method_invocation_return_dbus_error(inv, "com.norv.Zandor.System", "alarm stuck");
            return TRUE;
        }
        s->activated = activate;
        dbus_buzzer_complete_set_alarm(obj, inv);
        return TRUE;
    }
    static gboolean get_config(DbusBuzzer* obj, GDBusMethodInvocation* inv, Service* s)
    {
        dbus_buzzer_complete_get_config(obj, inv, s->enabled, s->activated);
        return TRUE;
    }
    static gboolean beep(DbusBuzzer* obj, GDBusMethodInvocation* inv, Service* s)
    {
        // Counted before the reply, so a client whose call has returned sees the new value.
        ++s->beeps;
        dbus_buzzer_complete_beep(obj, inv);
        return TRUE;
    }
};

class Zandor : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // Must exist before the client's connection is made, because the handshake below needs the
        // service thread to answer. It gets one end of the pair and the test keeps the other.
        service_ = std::make_unique<Service>(fds[0]);
        GSocket* sock = g_socket_new_from_fd(fds[1], nullptr);
        GSocketConnection* stream = g_socket_connection_factory_create_connection(sock);
        GError* err = nullptr;
        conn_ = g_dbus_connection_new_sync(G_IO_STREAM(stream), nullptr,
                                           G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
                                           nullptr, &err);
        g_object_unref(stream);
        g_object_unref(sock);
        ASSERT_TRUE(conn_) << err->message;
        // The bus name is null because a peer-to-peer connection has no bus to give out names.
        proxy_ = dbus_buzzer_proxy_new_sync(conn_, G_DBUS_PROXY_FLAGS_NONE, nullptr, kPath, nullptr,
                                            &err);
        ASSERT_TRUE(proxy_) << err->message;
    }
    void TearDown() override
    {
        // TearDown() also runs after an assertion stopped SetUp(), so either pointer may still be
        // null. The client side goes first, then the service, whose destructor joins its thread.
        if (proxy_) g_object_unref(proxy_);
        if (conn_) {
            g_dbus_connection_close_sync(conn_, nullptr, nullptr);
            g_object_unref(conn_);
        }
        service_.reset();
    }

    std::unique_ptr<Service> service_;
    GDBusConnection* conn_ = nullptr;
    DbusBuzzer* proxy_ = nullptr;
};

} // namespace

TEST_F(Zandor, EveryMethodReachesTheService)
{
    GError* err = nullptr;
    ASSERT_TRUE(dbus_buzzer_call_set_config_sync(proxy_, 1, nullptr, &err)) << err->message;
    ASSERT_TRUE(dbus_buzzer_call_set_alarm_sync(proxy_, 2, nullptr, &err)) << err->message;
    ASSERT_TRUE(dbus_buzzer_call_beep_sync(proxy_, nullptr, &err)) << err->message;
    EXPECT_EQ(service_->beeps, 1);

    // Starting at -1 shows an output that was not written, and the different values 1 and 2 show
    // outputs that were swapped.
    gint enabled = -1, activated = -1;
    ASSERT_TRUE(dbus_buzzer_call_get_config_sync(proxy_, &enabled, &activated, nullptr, &err))
        << err->message;
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(activated, 2);

    // The asynchronous form with its finish function.
    struct Done {
        GMainLoop* loop;
        gboolean ok = FALSE;
        gint enabled = -1, activated = -1;
    } done{g_main_loop_new(nullptr, FALSE)};
    dbus_buzzer_call_get_config(proxy_, nullptr, [](GObject* src, GAsyncResult* res, gpointer d) {
        auto* done = static_cast<Done*>(d);
        done->ok = dbus_buzzer_call_get_config_finish(DBUS_BUZZER(src), &done->enabled,
                                                      &done->activated, res, nullptr);
        g_main_loop_quit(done->loop);
    }, &done);
    // The callback arrives on the context that was thread-default at the call, here the global
    // default one, which this loop runs.
    g_main_loop_run(done.loop);
    g_main_loop_unref(done.loop);
    EXPECT_TRUE(done.ok);
    EXPECT_EQ(done.enabled, 1);
    EXPECT_EQ(done.activated, 2);
}

TEST_F(Zandor, ReadsTheConfigurationStatusProperty)
{
    // Reads the proxy's cached value; the explicit Get below asks the service itself, so both ways
    // are covered.
    EXPECT_EQ(dbus_buzzer_get_configuration_status(proxy_), 7);
    GVariant* v = g_dbus_connection_call_sync(
        conn_, nullptr, kPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "com.norv.Zandor", "ConfigurationStatus"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_TRUE(v);
    GVariant* inner = nullptr;
    // "v" yields a new reference to the inner value, so it is released separately from the reply.
    g_variant_get(v, "(v)", &inner);
    EXPECT_EQ(g_variant_get_int32(inner), 7);
    g_variant_unref(inner);
    g_variant_unref(v);
}

TEST_F(Zandor, ErrorCodeTenTravelsAsTheSystemErrorBothWays)
{
    ASSERT_STREQ(g_quark_to_string(buzzer_error_quark()), "buzzer-error-quark");

    // The service's GError goes out under the D-Bus name.
    GError* err = nullptr;
    EXPECT_FALSE(dbus_buzzer_call_set_config_sync(proxy_, -1, nullptr, &err));
    ASSERT_TRUE(err);
    // Reads the D-Bus name that GDBus keeps in the error's message; the result is a copy to be
    // freed.
    gchar* name = g_dbus_error_get_remote_error(err);
    EXPECT_STREQ(name, "com.norv.Zandor.System");
    g_free(name);
    // The same error also matches by domain and code. Both ends live in this process and share one
    // registration of the domain.
    EXPECT_TRUE(g_error_matches(err, BUZZER_ERROR, BUZZER_ERROR_SYSTEM)) << err->message;
    g_clear_error(&err);

    // The D-Bus name comes back as the domain's code 10.
    EXPECT_FALSE(dbus_buzzer_call_set_alarm_sync(proxy_, -1, nullptr, &err));
    ASSERT_TRUE(err);
    EXPECT_TRUE(g_error_matches(err, BUZZER_ERROR, BUZZER_ERROR_SYSTEM))
        << g_quark_to_string(err->domain) << " " << err->code << " " << err->message;
    g_clear_error(&err);
}

TEST(ZandorLibrary, ExportsTheBindingsFunctions)
{
    const char* wanted[] = {
        "dbus_buzzer_call_set_config", "dbus_buzzer_call_set_config_finish",
        "dbus_buzzer_call_set_config_sync", "dbus_buzzer_complete_set_config",
        "dbus_buzzer_call_set_alarm", "dbus_buzzer_call_set_alarm_finish",
        "dbus_buzzer_call_set_alarm_sync", "dbus_buzzer_complete_set_alarm",
        "dbus_buzzer_call_get_config", "dbus_buzzer_call_get_config_finish",
        "dbus_buzzer_call_get_config_sync", "dbus_buzzer_complete_get_config",
        "dbus_buzzer_call_beep", "dbus_buzzer_call_beep_finish", "dbus_buzzer_call_beep_sync",
        "dbus_buzzer_complete_beep", "dbus_buzzer_get_configuration_status",
        "dbus_buzzer_set_configuration_status", "dbus_buzzer_proxy_new",
        "dbus_buzzer_proxy_new_sync", "dbus_buzzer_proxy_new_for_bus",
        "dbus_buzzer_proxy_new_for_bus_sync", "dbus_buzzer_proxy_new_finish",
        "dbus_buzzer_proxy_new_for_bus_finish", "dbus_buzzer_skeleton_new", "dbus_buzzer_get_type",
        "dbus_buzzer_proxy_get_type", "dbus_buzzer_skeleton_get_type",
        "dbus_buzzer_interface_info", "dbus_buzzer_override_properties", "buzzer_error_quark",
    };
    // -D lists the dynamic symbols, those other programs can link to, and --defined-only leaves
    // out what the library itself imports.
    std::string cmd = std::string("nm -D --defined-only ") + ZANDOR_LIB;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::set<std::string> text;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        // A line has address, type and name, such as "0000000000001234 T dbus_buzzer_call_beep".
        // Only T, a global symbol in the code section, counts, so a variable of the same name
        // would not. Each width is one less than its buffer, for the terminating null.
        char addr[64], type[8], sym[400];
        if (sscanf(line, "%63s %7s %399s", addr, type, sym) == 3 && (type[0] == 'T')) text.insert(sym);
    }
    // Checks the exit status of nm, so a failed run is reported as such and not as a long list of
    // absent functions.
    ASSERT_EQ(pclose(p), 0);
    for (const char* w : wanted) EXPECT_TRUE(text.count(w)) << w << " is not an exported function";
}
