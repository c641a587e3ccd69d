/* Consumer side of the platform's event bus.
 *
 * Stand-in for the platform's closed library. Events are published on the system bus by the
 * platform (here: sim/platform) and delivered to subscribers' callbacks on the main context that
 * was the thread default when the consumer was created.
 *
 * An expression is a list of alternatives; each alternative is a list of key/value pairs that must
 * all match. `subscribe_expression_or` starts a further alternative.
 */
#ifndef MERROW_H
#define MERROW_H

#include <glib.h>

G_BEGIN_DECLS

typedef struct _EventConsumer EventConsumer;
typedef struct _SubscribeExpression SubscribeExpression;
typedef struct _Event Event;

typedef void (*EventCallback)(Event* event, gpointer user_data);

EventConsumer* event_consumer_new(const char* name);
void event_consumer_free(EventConsumer* consumer);

SubscribeExpression* subscribe_expression_new(void);
void subscribe_expression_add_key_value(SubscribeExpression* expr, const char* key,
                                        const char* value);
void subscribe_expression_or(SubscribeExpression* expr);
void subscribe_expression_set_name_space(SubscribeExpression* expr, const char* key,
                                         const char* name_space);
void subscribe_expression_free(SubscribeExpression* expr);

/* Returns the subscription id, 0 on failure. The callback owns each event it gets. */
guint event_consumer_subscribe(EventConsumer* consumer, SubscribeExpression* expr,
                               EventCallback callback, gpointer user_data);
gboolean event_consumer_unsubscribe(EventConsumer* consumer, guint id, GError** error);

/* Value text of `key`, or NULL when the event has no such key; valid until event_free. */
const char* event_get_value(Event* event, const char* key);
void event_free(Event* event);

G_END_DECLS

#endif
