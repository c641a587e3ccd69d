/*
 * Runs the settings service on a private D-Bus daemon and checks its replies, access checks and
 * error names through a real client connection. One bus serves the whole suite, while each test
 * gets a new service thread with its own main context, a temporary plug-in directory and a new
 * client. A call travels from the test thread over the bus to the service, which consults the
 * access check installed by SetUp. That check reads verdicts_ and appends to checks_ under lock_,
 * so tests take the same lock. TearDown has to stop and join the service thread before the loop,
 * the context and the check go away.
 */
#include "tessor.h"
#include "tessor_internal.h"

#include "base/dbus.h"
#include "debug_log.h"
#include "log_capture.h"
#include "stdout_capture.h"
#include "zerrit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using settings_test::TempDir;

// The service on a private bus standing in for the system bus, served by its own main loop on a
// thread; the test calls it synchronously like any client.
class TessorBus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        // GLib reads this variable when it looks up the system bus, so it must be set before a
        // service thread connects. The client takes the address from bus_ directly.
        g_setenv("DBUS_SYSTEM_BUS_ADDRESS", g_test_dbus_get_bus_address(bus_), TRUE);
    }
    static void TearDownTestSuite()
    {
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }
    void SetUp() override
    {
        // Log lines go to standard output, where the refusal test captures them.
        debug_set_mode(0);
        // Together the two linked plug-ins supply the four keys that the first test expects, three
        // from alpha and one from unstorable.
        ASSERT_EQ(symlink(TEST_PLUGIN_DIR "/libtest_plugin_alpha.so", (dir_ / "alpha.so").c_str()), 0);
        ASSERT_EQ(symlink(TEST_PLUGIN_DIR "/libtest_plugin_unstorable.so", (dir_ / "u.so").c_str()), 0);
        // An action without an entry in verdicts_ is allowed, after it has been recorded. A
        // non-zero entry refuses the call and becomes the code of the ZERRIT_ERROR. The lambda
        // captures the fixture, so it must not outlive it.
        tessor::set_access_check([this](const char* sender, const char* action, GError** error) -> gboolean {
            std::lock_guard g(lock_);
            checks_.emplace_back(action, sender ? sender : "");
            auto it = verdicts_.find(action);
            int verdict = it == verdicts_.end() ? 0 : it->second;
            if (verdict == 0) return TRUE;
            g_set_error(error, ZERRIT_ERROR, verdict, "refused (%d)", verdict);
            return FALSE;
        });
        ctx_ = g_main_context_new();
        loop_ = g_main_loop_new(ctx_, FALSE);
        // Pushing ctx_ as the thread default makes GDBus deliver the service's callbacks in this
        // thread's loop. Push and pop have to happen on the same thread, which is why setup and
        // shutdown both live in here.
        server_ = std::thread([this] {
            g_main_context_push_thread_default(ctx_);
            ASSERT_TRUE(tessor_init(dir_.path().c_str(), nullptr));
            ASSERT_TRUE(tessor_dbus_init());
            ASSERT_TRUE(tessor_dbus_init());  // owning twice is a no-op
            g_main_loop_run(loop_);
            tessor_dbus_close();
            tessor_release();
            // Let the bus connection finish the release before the context goes.
            while (g_main_context_iteration(ctx_, FALSE)) {}
            g_main_context_pop_thread_default(ctx_);
        });
        // This opens a connection of its own instead of the shared one of g_bus_get_sync, so the
        // client has a unique name that the tests can compare with the sender.
        client_ = bwc::GObjectPtr<GDBusConnection>(g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(bus_),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
        ASSERT_TRUE(client_);
        ASSERT_TRUE(bwc::dbus::wait_for_name(client_.get(), "com.norv.bwc.Tessor", 5000));
        // The name may be owned a moment before the object is exported.
        for (int i = 0; i < 100 && !call("get_all_conf", nullptr); ++i) g_usleep(20000);
    }
    void TearDown() override
    {
        // The server thread owns ctx_, so the quit is queued and runs inside its loop. The join
        // then waits until the service has closed and released everything, and only after that may
        // the loop and context be freed.
        g_main_context_invoke(ctx_, [](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop_);
        server_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(ctx_);
        // Drops the lambda that points to this fixture, at a time when no service thread is left
        // to call it.
        tessor::set_access_check({});
        client_.reset();
    }
    bwc::Result<bwc::Variant> call(const char* method, GVariant* params)
    {
        return bwc::dbus::call(client_.get(), "com.norv.bwc.Tessor", "/com/norv/bwc/Tessor",
                               "com.norv.bwc.Tessor", method, params, nullptr, 5000);
    }
    // Builds the one-argument tuple of update_conf, for example ({'alpha_flag': 'on'},).
    // g_variant_new consumes the builder, so it needs no separate end or clear.
    static GVariant* update_params(std::initializer_list<std::pair<const char*, const char*>> kv)
    {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
        for (auto& [k, v] : kv) g_variant_builder_add(&b, "{ss}", k, v);
        return g_variant_new("(a{ss})", &b);
    }

    // Static because the bus is started once and outlives the fixture object of each test.
    static GTestDBus* bus_;
    TempDir dir_;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread server_;
    bwc::GObjectPtr<GDBusConnection> client_;
    // Guards verdicts_ and checks_, which the test and the access check both use.
    std::mutex lock_;
    std::map<std::string, int> verdicts_;  // action id -> 0 allowed, else the zerrit error code
    // Action id and sender of each check, in the order the checks were made.
    std::vector<std::pair<std::string, std::string>> checks_;
};
GTestDBus* TessorBus::bus_ = nullptr;

TEST_F(TessorBus, MethodsAnswerAfterTheAccessCheckOfTheirActionId)
{
    auto all = call("get_all_conf", nullptr);
    ASSERT_TRUE(all) << all.error().message();
    std::map<std::string, std::string> conf;
    GVariantIter it;
    const gchar *k, *v;
    // child(0) unwraps the reply tuple. The "&s" strings are borrowed from the variant, and the
    // map copies them.
    g_variant_iter_init(&it, all->child(0).get());
    while (g_variant_iter_next(&it, "{&s&s}", &k, &v)) conf[k] = v;
    EXPECT_EQ(conf, (std::map<std::string, std::string>{{"alpha_flag", "false"}, {"shared_key", "from-alpha"},
                                                        {"alpha_number", "1"}, {"unstorable_key", "u"}}));

    // Keys match without regard to case and come back in the caller's spelling. The unknown key
    // "nobody" is left out of the reply and causes no error.
    const gchar* keys[] = {"ALPHA_NUMBER", "nobody", nullptr};
    auto some = call("get_conf", g_variant_new("(^as)", keys));
    ASSERT_TRUE(some) << some.error().message();
    EXPECT_EQ(some->print(), "({'ALPHA_NUMBER': '1'},)");

    // The reply lists the keys that were refused: "nobody" belongs to no plug-in and "maybe" is no
    // boolean. The unknown key comes first although it was sent second. "5" passes number_check,
    // so alpha_number is not listed.
    auto rejected = call("update_conf", update_params({{"alpha_flag", "maybe"}, {"nobody", "x"}, {"alpha_number", "5"}}));
    ASSERT_TRUE(rejected) << rejected.error().message();
    EXPECT_EQ(rejected->print(), "(['nobody', 'alpha_flag'],)");

    std::lock_guard g(lock_);
    const char* unique = g_dbus_connection_get_unique_name(client_.get());
    std::vector<std::string> actions;
    for (const auto& [action, sender] : checks_) {
        EXPECT_EQ(sender, unique);
        actions.push_back(action);
    }
    // The polling in SetUp also goes through the check, a varying number of times, so only the
    // last three entries are compared.
    ASSERT_GE(actions.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(actions.end() - 3, actions.end()),
              (std::vector<std::string>{"com.norv.bwc.tessor.get-all-conf", "com.norv.bwc.tessor.get-conf",
                                        "com.norv.bwc.tessor.update-conf"}));
}

TEST_F(TessorBus, RefusalsAndFailuresOfTheCheckAndOfStoringAreNamedErrors)
{
    {
        std::lock_guard g(lock_);
        // Two different codes show that a refusal for lack of rights and a failure of the check
        // itself reach the client under different error names.
        verdicts_["com.norv.bwc.tessor.update-conf"] = ZERRIT_ERROR_UNAUTHORIZED;
        verdicts_["com.norv.bwc.tessor.get-all-conf"] = ZERRIT_ERROR_FAILED;
    }
    settings_test::StdoutCapture out;
    struct { const char* method; GVariant* params; const char* name; const char* message; } cases[] = {
        {"update_conf", update_params({{"alpha_flag", "on"}}), "com.norv.bwc.Status.Error.Unauthorized", "Unauthorized Access"},
        {"get_all_conf", nullptr, "com.norv.bwc.Status.Error.Internal", "Internal error"},
    };
    for (const auto& c : cases) {
        auto r = call(c.method, c.params);
        ASSERT_FALSE(r) << c.method;
        EXPECT_EQ(bwc::dbus::remote_error_name(r.error()), c.name) << c.method;
        EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
    }
    // The search starts at the "> " that ends the log prefix, so the calling function and its
    // position in the source do not matter.
    EXPECT_NE(out.text().find("> Unauthorized access of com.norv.bwc.tessor.update-conf by " +
                              std::string(g_dbus_connection_get_unique_name(client_.get())) + "\n"),
              std::string::npos) << out.text();

    {
        // With no verdicts left the update passes the access check, so the next error can only
        // come from storing.
        std::lock_guard g(lock_);
        verdicts_.clear();
    }
    auto r = call("update_conf", update_params({{"unstorable_key", "v"}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(bwc::dbus::remote_error_name(r.error()), "com.norv.bwc.Status.Error.Internal");
    EXPECT_NE(r.error().message().find("failed to store conf of plugin unstorable"), std::string::npos)
        << r.error().message();
    // The service keeps serving.
    EXPECT_TRUE(call("get_all_conf", nullptr));
}

} // namespace
