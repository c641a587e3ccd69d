/* Access check for protected D-Bus methods: may the calling bus name perform an action id?
 *
 * Stand-in for the platform's closed access library. This one asks the bus daemon for the caller's
 * uid, resolves its user name and groups, and consults the policy files "/etc/zerrit/<name>.conf"
 * (key files: a group per action id, keys "users" and "groups", lists separated by ';'; a group
 * "*" applies to every action; a user is a name or a decimal uid). Anything not granted is
 * refused; an unreadable or malformed policy file makes the check fail.
 */
#ifndef ZERRIT_H
#define ZERRIT_H

#include <gio/gio.h>

G_BEGIN_DECLS

#define ZERRIT_ERROR (zerrit_error_quark())
GQuark zerrit_error_quark(void);

typedef enum {
    ZERRIT_ERROR_FAILED = 1,       /* the check itself failed (bus, policy file) */
    ZERRIT_ERROR_UNAUTHORIZED = 2, /* the caller may not perform the action */
} ZerritError;

/* Returns TRUE when `sender` (a bus name on `connection`) may perform `action_id`; otherwise FALSE
 * with `error` set to ZERRIT_ERROR_UNAUTHORIZED or ZERRIT_ERROR_FAILED. Blocks for at most the
 * bus round trip to the bus daemon (5 s). */
gboolean zerrit_check_authorization(GDBusConnection* connection, const char* sender,
                                    const char* action_id, GError** error);

/* Directory of the policy files; the default is "/etc/zerrit". */
void zerrit_set_policy_dir(const char* dir);

/* The form the daemons use: zerrit_init() connects to the system bus once (FALSE with
 * ZERRIT_ERROR_FAILED when it cannot), zerrit_check_auth() checks a sender of that bus like
 * zerrit_check_authorization(), zerrit_release() drops the connection. zerrit_check_auth() without
 * zerrit_init() connects on first use. */
gboolean zerrit_init(GError** error);
gboolean zerrit_check_auth(const char* sender, const char* action_id, GError** error);
void zerrit_release(void);

G_END_DECLS

#endif
