// Event-bus consumers against the running platform simulator, inside the sandbox.
#include "platform/libmerrow/merrow.h"
#include "sim/platform/control/testing.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using bwc::harness::Millis;
using Values = std::map<std::string, std::string>;

// Every event a subscription got, kept (not freed) until the test says so.
struct Inbox {
    // Owned by the inbox: callbacks receive ownership, and the destructor frees them.
    std::vector<Event*> events;
    std::vector<std::thread::id> threads;
    // Static so that it can serve as the C callback; the inbox itself arrives as user data. It
    // must therefore outlive its subscription or at least every later run of the main loop.
    static void on_event(Event* e, gpointer self)
    {
        auto* in = static_cast<Inbox*>(self);
        in->events.push_back(e);
        in->threads.push_back(std::this_thread::get_id());
    }
    ~Inbox()
    {
        for (Event* e : events) event_free(e);
    }
};

// Builds an expression from a list of maps, one per alternative. The caller frees it.
SubscribeExpression* expression(const std::vector<Values>& alternatives)
{
    SubscribeExpression* expr = subscribe_expression_new();
    for (size_t i = 0; i < alternatives.size(); ++i) {
        // Called only between alternatives, so none is left open at the end.
        if (i > 0) subscribe_expression_or(expr);
        for (const auto& [k, v] : alternatives[i]) subscribe_expression_add_key_value(expr, k.c_str(), v.c_str());
    }
    return expr;
}

// Gives each test a running simulator and a consumer with a sentinel subscription. Tests emit
// their events, call drain() and then look at their inbox, which makes it possible to check that
// something did not arrive without a fixed delay.
class MerrowOnSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto sim = bwc::sim::start_sim();
        ASSERT_TRUE(sim) << sim.error().message();
        sim_.emplace(std::move(*sim));
        // A failed assertion above leaves SetUp() early with the consumer still null, which is why
        // TearDown() checks it.
        consumer_ = event_consumer_new("GPS");
        ASSERT_NE(consumer_, nullptr);
        // Emitted last in each test: once it has arrived, every earlier event has too.
        SubscribeExpression* s = expression({{{"Category", "Sentinel"}}});
        sentinel_id_ = event_consumer_subscribe(consumer_, s, &Inbox::on_event, &sentinel_);
        // The subscription holds its own copy of the alternatives, so the expression can go at
        // once.
        subscribe_expression_free(s);
        ASSERT_NE(sentinel_id_, 0u);
    }
    void TearDown() override
    {
        if (consumer_) {
            event_consumer_unsubscribe(consumer_, sentinel_id_, nullptr);
            event_consumer_free(consumer_);
        }
    }
    void emit(const Values& values, const Values& name_spaces = {})
    {
        auto r = sim_->control.emit_event(values, name_spaces);
        // A fatal assertion in a helper ends only the helper; the test that called it carries on.
        ASSERT_TRUE(r) << r.error().message();
    }
    // Emits the sentinel and runs the main loop until it has arrived.
    void drain()
    {
        // The sentinel inbox grows over the whole test, so a second drain() must wait for one more
        // event than before, not just for a non-empty inbox.
        size_t before = sentinel_.events.size();
        emit({{"Category", "Sentinel"}});
        ASSERT_TRUE(bwc::harness::wait_until([&] { return sentinel_.events.size() > before; },
                                             Millis(5000)));
    }

    // Optional because the simulator is started in SetUp(), not at construction.
    std::optional<bwc::sim::RunningSim> sim_;
    EventConsumer* consumer_ = nullptr;
    Inbox sentinel_;
    guint sentinel_id_ = 0;
};

// Five events are emitted and two match. The other three each miss in one way: wrong category,
// wrong event name, or no category at all.
TEST_F(MerrowOnSim, TwoAlternativesGetOnlyMatchingEventsOnTheMainLoop)
{
    Inbox inbox;
    SubscribeExpression* expr =
        expression({{{"Category", "Recording"}, {"EventName", "CreateRecording"}},
                    {{"Category", "Recording"}, {"EventName", "FinishedRecording"}}});
    guint id = event_consumer_subscribe(consumer_, expr, &Inbox::on_event, &inbox);
    subscribe_expression_free(expr); // callers free the expression right after subscribing
    ASSERT_NE(id, 0u);

    emit({{"Category", "Recording"}, {"EventName", "CreateRecording"}, {"RecordingId", "17"},
          {"TriggerName", "bwc"}, {"TriggerTrigger", "5d3c0c1e-4b51-4a31-9c2e-0c6f1f3f5a10"}});
    emit({{"Category", "Storage"}, {"EventName", "CreateRecording"}});
    emit({{"Category", "Recording"}, {"EventName", "RecordingPaused"}});
    emit({{"EventName", "FinishedRecording"}});
    emit({{"Category", "Recording"}, {"EventName", "FinishedRecording"}, {"RecordingId", "17"},
          {"StopTime", "2026-05-01T12:00:09Z"}});
    drain();

    ASSERT_EQ(inbox.events.size(), 2u);
    // Callbacks must run on the thread that runs the loop, here the test's own.
    for (auto t : inbox.threads) EXPECT_EQ(t, std::this_thread::get_id());
    // Both events stay readable until freed, after later events have come.
    EXPECT_STREQ(event_get_value(inbox.events[0], "EventName"), "CreateRecording");
    EXPECT_STREQ(event_get_value(inbox.events[0], "RecordingId"), "17");
    EXPECT_STREQ(event_get_value(inbox.events[0], "TriggerTrigger"),
                 "5d3c0c1e-4b51-4a31-9c2e-0c6f1f3f5a10");
    EXPECT_STREQ(event_get_value(inbox.events[1], "EventName"), "FinishedRecording");
    EXPECT_STREQ(event_get_value(inbox.events[1], "StopTime"), "2026-05-01T12:00:09Z");
    // A key the event does not have gives null, not an empty string.
    EXPECT_EQ(event_get_value(inbox.events[1], "StartTime"), nullptr);
    // Ends the subscription while the inbox it points to still exists.
    EXPECT_TRUE(event_consumer_unsubscribe(consumer_, id, nullptr));
}

// The same values are sent with the right name spaces, with a wrong one for topic0 and with none,
// so only the name spaces can make the difference.
TEST_F(MerrowOnSim, NameSpacesTravelWithTheEvent)
{
    Inbox inbox;
    SubscribeExpression* expr = subscribe_expression_new();
    subscribe_expression_add_key_value(expr, "topic0", "Storage");
    subscribe_expression_add_key_value(expr, "topic1", "Recording");
    subscribe_expression_set_name_space(expr, "topic0", "tnsnorv");
    subscribe_expression_set_name_space(expr, "topic1", "tnsnorv");
    guint id = event_consumer_subscribe(consumer_, expr, &Inbox::on_event, &inbox);
    subscribe_expression_free(expr);
    ASSERT_NE(id, 0u);

    Values recording = {{"topic0", "Storage"}, {"topic1", "Recording"}, {"recording", "1"}};
    emit(recording, {{"topic0", "tnsnorv"}, {"topic1", "tnsnorv"}});
    emit(recording, {{"topic0", "tns1"}, {"topic1", "tnsnorv"}});
    // Without name spaces the event's fields hold an empty one, which differs from the one asked
    // for.
    emit(recording);
    drain();
    ASSERT_EQ(inbox.events.size(), 1u);
    EXPECT_STREQ(event_get_value(inbox.events[0], "recording"), "1");
    EXPECT_TRUE(event_consumer_unsubscribe(consumer_, id, nullptr));
}

// The event is received once before unsubscribing; without that, silence afterwards would prove
// nothing.
TEST_F(MerrowOnSim, NothingAfterUnsubscribe)
{
    Inbox inbox;
    SubscribeExpression* expr = expression({{{"Category", "Storage"}, {"EventName", "StorageStatus"}}});
    guint id = event_consumer_subscribe(consumer_, expr, &Inbox::on_event, &inbox);
    subscribe_expression_free(expr);
    ASSERT_NE(id, 0u);
    Values status = {{"Category", "Storage"}, {"EventName", "StorageStatus"}, {"DiskStatus", "OK"}};
    emit(status);
    drain();
    ASSERT_EQ(inbox.events.size(), 1u);

    ASSERT_TRUE(event_consumer_unsubscribe(consumer_, id, nullptr));
    // The same event again: the count must stay at 1 after the sentinel has come through.
    emit(status);
    drain();
    EXPECT_EQ(inbox.events.size(), 1u);

    bwc::GErrorSlot err;
    // The id is already gone, so a second attempt fails and fills in the error.
    EXPECT_FALSE(event_consumer_unsubscribe(consumer_, id, err.out()));
    EXPECT_TRUE(err);
}

TEST_F(MerrowOnSim, EventsFromAnyoneButThePlatformAreIgnored)
{
    Inbox inbox;
    SubscribeExpression* expr = expression({{{"Category", "Recording"}}});
    guint id = event_consumer_subscribe(consumer_, expr, &Inbox::on_event, &inbox);
    subscribe_expression_free(expr);
    ASSERT_NE(id, 0u);

    // Another client of the bus sends the same signal from the same path.
    GDBusConnection* forger = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SYSTEM_BUS_ADDRESS") ? g_getenv("DBUS_SYSTEM_BUS_ADDRESS")
                                            : "unix:path=/run/dbus/system_bus_socket",
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // A connection of its own gives the forger a different sender than the platform, which the
    // shared connection of the consumer could not show.
    ASSERT_NE(forger, nullptr);
    GVariantBuilder values;
    g_variant_builder_init(&values, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&values, "{ss}", "Category", "Recording");
    // The null builder stands for an empty name-space dictionary, so the signal has the type that
    // dispatch() accepts. Path, interface, name and values all fit the subscription, and only the
    // sender is wrong.
    ASSERT_TRUE(g_dbus_connection_emit_signal(forger, nullptr, "/com/norv/EventBus1",
                                              "com.norv.EventBus1", "Event",
                                              g_variant_new("(a{ss}a{ss})", &values, nullptr),
                                              nullptr));
    // Emitting only queues the message, so it is written out before the connection is released.
    g_dbus_connection_flush_sync(forger, nullptr, nullptr);
    g_object_unref(forger);
    drain();
    EXPECT_TRUE(inbox.events.empty());
    EXPECT_TRUE(event_consumer_unsubscribe(consumer_, id, nullptr));
}

TEST_F(MerrowOnSim, BadSubscriptionsGetIdZero)
{
    Inbox inbox;
    SubscribeExpression* empty = subscribe_expression_new();
    EXPECT_EQ(event_consumer_subscribe(consumer_, empty, &Inbox::on_event, &inbox), 0u);
    // An "or" on an empty expression adds no pairs, so it is refused just the same.
    subscribe_expression_or(empty);
    EXPECT_EQ(event_consumer_subscribe(consumer_, empty, &Inbox::on_event, &inbox), 0u);
    // The expression is valid from here on, so the next two refusals come from the null callback
    // and the null consumer.
    subscribe_expression_add_key_value(empty, "Category", "Recording");
    EXPECT_EQ(event_consumer_subscribe(consumer_, empty, nullptr, &inbox), 0u);
    EXPECT_EQ(event_consumer_subscribe(nullptr, empty, &Inbox::on_event, &inbox), 0u);
    subscribe_expression_free(empty);
}

} // namespace
