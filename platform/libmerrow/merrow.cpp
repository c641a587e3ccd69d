// Consumer side of the event bus: one signal subscription per consumer on the shared system-bus
// connection, filtered by sender (the bus's well-known name, so no other client can forge events),
// with the subscriptions' expressions matched here.
#include "platform/libmerrow/merrow.h"

#include "platform/libmerrow/match.h"

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The subscription below filters on the name, path, interface and signal together, so an emitter
// has to use exactly these for its events to arrive.
constexpr const char* kBusName = "com.norv.EventBus1";
constexpr const char* kBusPath = "/com/norv/EventBus1";
constexpr const char* kBusInterface = "com.norv.EventBus1";
constexpr const char* kEventSignal = "Event";
// Bounds only the round trip that confirms a new subscription.
constexpr int kSyncTimeoutMs = 5000;

struct Subscription {
    guint id;
    std::vector<merrow::Alternative> alternatives;
    EventCallback callback;
    gpointer user_data;
};

// Shared between the consumer and its signal subscription, which may outlive the consumer until
// GDBus drops it.
struct State {
    // Cleared when the consumer is freed, which tells a dispatch still in progress to stop.
    bool alive = true;
    // Starts at 1 because 0 is the failure result of event_consumer_subscribe().
    guint next_id = 1;
    std::vector<Subscription> subscriptions;
};

// Joins the two dictionaries of the signal, key to value and key to name space, into one map. The
// caller must have checked the type of the parameters.
merrow::EventFields fields_from(GVariant* params)
{
    merrow::EventFields fields;
    GVariantIter* values = nullptr;
    GVariantIter* spaces = nullptr;
    // The iterators are allocated here and freed below. The strings read through them are borrowed
    // from the parameters, so they are copied into the map.
    g_variant_get(params, "(a{ss}a{ss})", &values, &spaces);
    const char* k = nullptr;
    const char* v = nullptr;
    while (g_variant_iter_next(values, "{&s&s}", &k, &v)) fields[k].value = v;
    // Values are read first because a name space counts only for a key that has a value; others
    // are dropped.
    while (g_variant_iter_next(spaces, "{&s&s}", &k, &v)) {
        auto it = fields.find(k);
        if (it != fields.end()) it->second.name_space = v;
    }
    g_variant_iter_free(values);
    g_variant_iter_free(spaces);
    return fields;
}

} // namespace

struct _SubscribeExpression {
    merrow::Expression expression;
};

struct _Event {
    merrow::EventFields fields;
};

// Holds its own reference to the bus connection and one of the references to the state; the other
// belongs to the signal subscription.
struct _EventConsumer {
    std::string name;
    GDBusConnection* bus = nullptr;
    guint signal_id = 0;
    std::shared_ptr<State> state;
};

namespace {

// Runs for each bus signal that passes the filter and calls every subscription that matches.
// Subscriptions are tracked by id because callbacks may change the list while it is being worked
// through.
void dispatch(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
              GVariant* params, gpointer data)
{
    // Unpacking with a format string requires exactly this type, so a signal of another shape is
    // dropped first.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(a{ss}a{ss})"))) return;
    // A copy of the pointer, not a reference, keeps the state alive until this function returns,
    // even if a callback frees the consumer.
    std::shared_ptr<State> state = *static_cast<std::shared_ptr<State>*>(data);
    merrow::EventFields fields = fields_from(params);
    // Ids are collected before the first call, so a subscription added by a callback does not get
    // the current event.
    std::vector<guint> ids;
    for (const auto& s : state->subscriptions) ids.push_back(s.id);
    // A callback may unsubscribe others or free the consumer: look each one up again.
    for (guint id : ids) {
        if (!state->alive) return;
        // This pointer is good only until the callback runs, since adding or erasing a
        // subscription can move the elements.
        const Subscription* sub = nullptr;
        for (const auto& s : state->subscriptions)
            if (s.id == id) sub = &s;
        if (!sub || !merrow::matches(sub->alternatives, fields)) continue;
        // Both are copied out first, as the callback may erase its own subscription.
        EventCallback cb = sub->callback;
        gpointer user_data = sub->user_data;
        // Each callback gets a separate copy to free with event_free(), so subscribers do not
        // depend on each other's handling.
        cb(new _Event{fields}, user_data);
    }
}

} // namespace

extern "C" {

// Connects, subscribes to the signal and waits for the bus to confirm. It blocks while doing so
// and returns null with a warning if the connection or the confirmation fails.
EventConsumer* event_consumer_new(const char* name)
{
    g_return_val_if_fail(name != nullptr, nullptr);
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (!bus) {
        g_warning("event consumer %s: cannot connect to the system bus: %s", name, err->message);
        g_error_free(err);
        return nullptr;
    }
    auto* c = new _EventConsumer{name, bus, 0, std::make_shared<State>()};
    // Signals are delivered on the thread-default main context of this call.
    c->signal_id = g_dbus_connection_signal_subscribe(
        bus, kBusName, kBusInterface, kEventSignal, kBusPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        dispatch, new std::shared_ptr<State>(c->state),
        [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
    // The bus daemon handles a connection's messages in order: once this round trip returns, the
    // match rule sent by the subscription is in force and no later event is missed.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus",
                                                  "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kSyncTimeoutMs, nullptr,
                                                  &err);
    if (!reply) {
        g_warning("event consumer %s: the bus does not answer: %s", name, err->message);
        g_error_free(err);
        // The consumer is complete by now, so the normal release also undoes the subscription and
        // drops the connection reference.
        event_consumer_free(c);
        return nullptr;
    }
    g_variant_unref(reply);
    return c;
}

// May be called from within a callback: dispatch() holds its own reference to the state and sees
// the flag before it touches the next subscription.
void event_consumer_free(EventConsumer* consumer)
{
    if (!consumer) return;
    consumer->state->alive = false;
    consumer->state->subscriptions.clear();
    // Must come before the connection reference is dropped, because it still uses the connection.
    if (consumer->signal_id) g_dbus_connection_signal_unsubscribe(consumer->bus, consumer->signal_id);
    g_object_unref(consumer->bus);
    delete consumer;
}

SubscribeExpression* subscribe_expression_new(void) { return new _SubscribeExpression{}; }

void subscribe_expression_add_key_value(SubscribeExpression* expr, const char* key,
                                        const char* value)
{
    g_return_if_fail(expr != nullptr && key != nullptr && value != nullptr);
    expr->expression.add(key, value);
}

void subscribe_expression_or(SubscribeExpression* expr)
{
    g_return_if_fail(expr != nullptr);
    expr->expression.next_alternative();
}

void subscribe_expression_set_name_space(SubscribeExpression* expr, const char* key,
                                         const char* name_space)
{
    g_return_if_fail(expr != nullptr && key != nullptr && name_space != nullptr);
    expr->expression.set_name_space(key, name_space);
}

void subscribe_expression_free(SubscribeExpression* expr) { delete expr; }

// The alternatives are copied out of the expression, so the caller may free or change it
// afterwards. Null arguments and expressions without pairs give 0.
guint event_consumer_subscribe(EventConsumer* consumer, SubscribeExpression* expr,
                               EventCallback callback, gpointer user_data)
{
    if (!consumer || !expr || !callback) return 0;
    auto alternatives = expr->expression.alternatives();
    if (alternatives.empty()) {
        g_warning("event consumer %s: an expression without key/value pairs matches nothing",
                  consumer->name.c_str());
        return 0;
    }
    guint id = consumer->state->next_id++;
    if (id == 0) id = consumer->state->next_id++; // after a wrap-around, 0 still means failure
    consumer->state->subscriptions.push_back({id, std::move(alternatives), callback, user_data});
    return id;
}

gboolean event_consumer_unsubscribe(EventConsumer* consumer, guint id, GError** error)
{
    if (!consumer) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "no consumer");
        return FALSE;
    }
    auto& subs = consumer->state->subscriptions;
    // Erasing during a dispatch is allowed, since the id is then no longer found and the
    // subscription is skipped. Ids that are not in the list, including 0, end in the error below.
    auto n = std::erase_if(subs, [id](const Subscription& s) { return s.id == id; });
    if (n == 0) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s has no subscription %u",
                    consumer->name.c_str(), id);
        return FALSE;
    }
    return TRUE;
}

const char* event_get_value(Event* event, const char* key)
{
    if (!event || !key) return nullptr;
    auto it = event->fields.find(key);
    // Null means that the key is absent; a key with an empty value gives an empty string.
    return it == event->fields.end() ? nullptr : it->second.value.c_str();
}

void event_free(Event* event) { delete event; }

} // extern "C"
