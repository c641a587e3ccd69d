// The operation triggers service: the access check before anything runs, the name table, the
// rule results as replies, and the Trigger signal's text and time.
#include "triggers.h"

#include "tests/fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using kestrove_test::bus;

// Answers the access check with the verdict a test has set and records the action ids in call
// order, so a test can prove which permission was asked for and that a refusal stops the call
// before a rule runs.
class FakeAuthorizer : public bwc::devsvc::Authorizer {
public:
    Verdict check(const char*, const char* action_id, std::string& message) override
    {
        checked.push_back(action_id);
        message = "refused by the test";
        return verdict;
    }
    Verdict verdict = Verdict::kAllowed;
    std::vector<std::string> checked;
};

TEST(TriggerText, NamesEveryKindOfTrigger)
{
    // The rows include both ends of the button range (0x1001 and 0x10FF) and the last D-Bus id. No
    // service runs in this test, so 0x1FF has no name table to look in and gets the D-Bus fallback
    // text; 0x1200 has no text of its own and ends as Unknown.
    struct Case {
        guint32 input, status;
        const char* text;
    } cases[] = {
        {2, 1, "Power-off"}, {3, 1, "Battery Low"}, {4, 1, "Temperature high"}, {5, 1, "SD card Full"},
        {6, 1, "SD card Error"}, {7, 1, "Auto"}, {0x1001, 0x1001, "Button"}, {0x10FF, 0x1002, "Button"},
        {0x1100, 0x1004, "Accessory plugged in "}, {0x1100, 0x1005, "Accessory unplugged"},
        {0x1400, 0x1004, "Docked"}, {0x1FF, 0x1004, "Unknown DBus trigger"}, {0x1200, 0x1004, "Unknown"},
        {0, 0, "Unknown"},
    };
    for (const auto& c : cases) {
        const kestrove_trigger t{c.input, c.status, 0};
        EXPECT_EQ(kestrove_trigger_text(&t), c.text) << std::hex << c.input;
    }
    EXPECT_EQ(kestrove_trigger_text(nullptr), "Unknown");
}

TEST(TriggerTime, IsUtcWithMicroseconds)
{
    // 2024-01-31T23:59:58.123456Z
    EXPECT_EQ(kestrove_trigger_time(1706745598123456), "2024-01-31T23:59:58.123456Z");
    // Five microseconds past the epoch: the remainder 5 must be padded to six digits, or it would
    // read as half a second.
    EXPECT_EQ(kestrove_trigger_time(5), "1970-01-01T00:00:00.000005Z");
}

// Runs the real service on the shared system-bus connection and talks to it as a separate client
// through conn_. The service borrows pointers to rules_ and auth_, which is why TearDown releases
// it while these members still exist.
class TriggersService : public ::testing::Test {
protected:
    void SetUp() override
    {
        conn_ = bwc::ref_object(bus().conn.get());
        auto sys = bwc::dbus::system_bus();
        ASSERT_TRUE(sys);
        ASSERT_TRUE(kestrove_triggers_init_full(sys->get(), rules_.set(), &auth_, nullptr, nullptr));
        sub_ = bwc::dbus::SignalSubscription(conn_.get(), KESTROVE_TRIGGERS_NAME, KESTROVE_TRIGGERS_INTERFACE,
                                             "Trigger", KESTROVE_TRIGGERS_PATH,
                                             [this](const char*, const char*, const char*, GVariant* p) {
                                                 signals_.push_back(bwc::Variant::borrow(p));
                                             });
        // A subscription by well-known name drops signals until the connection knows the name's
        // owner; one round trip to the bus and a drain of the main context settle it before a
        // test sends.
        GVariant* owner = g_dbus_connection_call_sync(conn_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetNameOwner",
                                                      g_variant_new("(s)", KESTROVE_TRIGGERS_NAME), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (owner) g_variant_unref(owner);
        drain();
    }
    // Also runs after a failed SetUp; the release does nothing when no service was created.
    void TearDown() override { kestrove_triggers_release(); }

    // Calls a method from the test's own connection (the service answers on the process's shared
    // one) while the shared connection's callbacks run on this thread's main context.
    bwc::Result<bwc::Variant> call(const char* method, const char* name)
    {
        GDBusConnection* c = conn_.get();
        // Lives on the stack while the callback fills it. That holds because the loop below does
        // not leave before done is set, and the 5000 ms timeout makes the callback run even
        // without an answer.
        struct Out {
            bool done = false;
            GVariant* reply = nullptr;
            GError* error = nullptr;
        } out;
        // The call has to be asynchronous: the service's handlers need this thread's main context,
        // which a synchronous call would block until its timeout.
        g_dbus_connection_call(c, KESTROVE_TRIGGERS_NAME, KESTROVE_TRIGGERS_PATH, KESTROVE_TRIGGERS_INTERFACE,
                               method, g_variant_new("(s)", name), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                               [](GObject* src, GAsyncResult* res, gpointer d) {
                                   auto* o = static_cast<Out*>(d);
                                   o->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &o->error);
                                   o->done = true;
                               },
                               &out);
        while (!out.done) g_main_context_iteration(nullptr, TRUE);
        if (out.error) {
            // The error name is read before the strip, which removes the prefix that carries it
            // from the message. The result reads "name: message", the form that the failure test
            // compares with.
            bwc::GCharPtr remote(g_dbus_error_get_remote_error(out.error));
            g_dbus_error_strip_remote_error(out.error);
            std::string text = std::string(remote ? remote.get() : "") + ": " + out.error->message;
            g_error_free(out.error);
            return bwc::fail(bwc::Error(text));
        }
        return bwc::Variant(out.reply);
    }
    void drain()
    {
        bwc::GErrorSlot e;
        g_dbus_connection_flush_sync(conn_.get(), nullptr, nullptr);
        // Handles what is already pending without blocking and stops at the first idle pass; the
        // limit of 50 keeps a steady flow of events from holding the test here.
        for (int i = 0; i < 50 && g_main_context_iteration(nullptr, FALSE); ++i) {}
    }

    bwc::GObjectPtr<GDBusConnection> conn_;
    kestrove_test::SignalRules rules_;
    FakeAuthorizer auth_;
    bwc::dbus::SignalSubscription sub_;
    std::vector<bwc::Variant> signals_;
};

TEST_F(TriggersService, MethodsRunTheDbusRuleOfTheirTrigger)
{
    // Holster is the third name, so its id is 0x100 + 2 = 0x102, and a start has status 0x1004:
    // "by 102/1004" below. Drevna is the fourth, 0x103, and a stop has 0x1005.
    ASSERT_TRUE(call("StartRecording", "Holster"));
    ASSERT_TRUE(call("StopRecording", "Drevna"));
    // The built-in rules of input 0x100 start and stop recording; the trigger is the name's id.
    EXPECT_THAT(rules_.actions, ::testing::ElementsAre("3200/3200 by 102/1004", "3200/3201 by 103/1005"));
    EXPECT_THAT(auth_.checked, ::testing::ElementsAre("com.norv.bwc.operationtriggers.startrecording",
                                                      "com.norv.bwc.operationtriggers.stoprecording"));
    // A rule that did nothing applicable still completes the call.
    rules_.action_result = KESTROVE_RESULT_NOT_APPLICABLE;
    EXPECT_TRUE(call("StartRecording", "Bluetooth"));
}

TEST_F(TriggersService, FailuresComeBackUnderTheirNames)
{
    // Each row sets the verdict and the rule result, then gives the expected start of the error
    // and how many actions ran. The refused rows use a valid name and a succeeding action, so
    // their error can come from the access check alone.
    struct Case {
        const char* what;
        bwc::devsvc::Authorizer::Verdict verdict;
        int action_result;
        const char* name;
        const char* error;
        size_t actions;
    } cases[] = {
        {"caller refused", bwc::devsvc::Authorizer::Verdict::kDenied, 1, "Holster",
         "com.norv.bwc.Status.Error.Unauthorized", 0},
        {"check not possible", bwc::devsvc::Authorizer::Verdict::kFailed, 1, "Holster",
         "com.norv.bwc.Status.Error.Unauthorized", 0},
        {"names are case-sensitive", bwc::devsvc::Authorizer::Verdict::kAllowed, 1, "holster",
         "com.norv.bwc.OperationTriggers.Error.InvalidTrigger: Trigger 'holster' is not supported", 0},
        {"an action failed", bwc::devsvc::Authorizer::Verdict::kAllowed, 0, "Gyro",
         "com.norv.bwc.OperationTriggers.Error.InternalError: Action failed", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auth_.verdict = c.verdict;
        rules_.action_result = c.action_result;
        rules_.actions.clear();
        auto r = call("StartRecording", c.name);
        ASSERT_FALSE(r);
        // A prefix is compared because a refusal goes on with the caller's bus name, which differs
        // from run to run.
        EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.error));
        EXPECT_EQ(rules_.actions.size(), c.actions);
    }
}

TEST_F(TriggersService, TriggerSignalCarriesOnUuidTextAndTime)
{
    const kestrove_trigger holster{0x102, KESTROVE_STATUS_CONNECT, 0};
    const kestrove_trigger full{KESTROVE_INPUT_STORAGE_FULL, 1, 0};
    const gint64 before = g_get_real_time();
    kestrove_triggers_send(KESTROVE_METHOD_START_RECORDING, &holster, "u-1");
    kestrove_triggers_send(KESTROVE_METHOD_STOP_RECORDING, &full, "u-1");
    kestrove_triggers_send(0x3202, &holster, "u-1");  // not a start or stop: nothing sent
    kestrove_triggers_send(KESTROVE_METHOD_STOP_RECORDING, nullptr, "u-2");
    ASSERT_TRUE(bwc::dbus::system_bus());
    g_dbus_connection_flush_sync(bwc::dbus::system_bus()->get(), nullptr, nullptr);
    // Bounded: a lost signal fails the count below instead of blocking the main context for good.
    const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (signals_.size() < 3 && g_get_monotonic_time() < deadline)
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    // Takes in whatever arrived beyond the third signal, so that an extra one, such as from the
    // 0x3202 call, makes the exact count fail.
    drain();
    ASSERT_EQ(signals_.size(), 3u);
    const char* expected[][2] = {{"true", "'Holster'"}, {"false", "'SD card Full'"}, {"false", "'Unknown'"}};
    for (size_t i = 0; i < 3; ++i) {
        // GVariant text puts strings in single quotes, hence the quotes in the expected values.
        // The children follow the signal's (bsss): on, UUID, text, time.
        EXPECT_EQ(signals_[i].child(0).print(), expected[i][0]);
        EXPECT_EQ(signals_[i].child(2).print(), expected[i][1]);
        EXPECT_EQ(signals_[i].child(1).print(), i < 2 ? "'u-1'" : "'u-2'");
        const std::string ts = g_variant_get_string(signals_[i].child(3).get(), nullptr);
        // 19 characters of date and time, the dot, six digits and the Z make 27.
        ASSERT_EQ(ts.size(), 27u) << ts;
        EXPECT_EQ(ts.back(), 'Z');
        GDateTime* dt = g_date_time_new_from_iso8601(ts.c_str(), nullptr);
        ASSERT_NE(dt, nullptr) << ts;
        EXPECT_NEAR(double(g_date_time_to_unix(dt)), double(before / G_USEC_PER_SEC), 2.0);
        g_date_time_unref(dt);
    }
}

} // namespace
