// The operation triggers service com.norv.bwc.OperationTriggers: StartRecording and StopRecording
// under a named trigger become inputs of the rule set in force, and the Trigger signal tells every
// program when a recording starts or stops.
#pragma once

#include "base/clock.h"
#include "devsvc/authz/authz.h"
#include "kestrove_rules.h"

#include <gio/gio.h>
#include <glib.h>

#include <string>

#define KESTROVE_TRIGGERS_NAME "com.norv.bwc.OperationTriggers"
#define KESTROVE_TRIGGERS_PATH "/com/norv/bwc/OperationTriggers"
#define KESTROVE_TRIGGERS_INTERFACE "com.norv.bwc.OperationTriggers"

// Domain "kestrove_triggers", registered with the bus library.
#define KESTROVE_TRIGGERS_ERROR (kestrove_triggers_error_quark())
GQuark kestrove_triggers_error_quark(void);
enum {
    KESTROVE_TRIGGERS_ERROR_INVALID_TRIGGER = 0,  // ...OperationTriggers.Error.InvalidTrigger
    KESTROVE_TRIGGERS_ERROR_INTERNAL = 1,         // ...OperationTriggers.Error.InternalError
};

// The methods' statuses.
inline constexpr guint32 KESTROVE_TRIGGERS_START = KESTROVE_STATUS_CONNECT;
inline constexpr guint32 KESTROVE_TRIGGERS_STOP = KESTROVE_STATUS_DISCONNECT;

// Creates the service on the process's system-bus connection: the object exported, the name
// owned. `rules` is the rule set in force (borrowed). Failure: "setup DBus handler '%s' failed"
// (code -1).
gboolean kestrove_triggers_init(kestrove_rule_set* rules, GError** error);

// The same with every collaborator given: the connection, the access check, the clock of the
// Trigger times.
gboolean kestrove_triggers_init_full(GDBusConnection* bus, kestrove_rule_set* rules,
                                     bwc::devsvc::Authorizer* authorizer, bwc::Clock* clock,
                                     GError** error);

// Emits Trigger for the start (0x3200) or stop (0x3201) method with the trigger's text, `uuid`
// and the current UTC time; any other method only logs.
void kestrove_triggers_send(guint32 method, const kestrove_trigger* trigger, const gchar* uuid);

// Replaces the rule set that the methods run.
void kestrove_triggers_update_rules(kestrove_rule_set* rules);

// Gives the name up and frees the service state.
void kestrove_triggers_release(void);

// The text that names a trigger in the Trigger signal ("Unknown" for none).
std::string kestrove_trigger_text(const kestrove_trigger* trigger);

// `unix_us` as the Trigger time text: 2024-01-31T23:59:58.123456Z.
std::string kestrove_trigger_time(gint64 unix_us);
