/* The first line of a companion-app session token file: creation time (decimal Unix seconds),
 * user id and validity (decimal seconds, a fraction allowed), separated by ":". */
#ifndef TRESK_SESSION_H
#define TRESK_SESSION_H

#ifdef __cplusplus
extern "C" {
#endif

/* Splits `line` in place. Returns 1 when the token is live at `now` (not created in the future,
 * not older than its validity) and points `*user` at the user id inside `line`; 0 otherwise.
 * A validity that is not a finite number ("nan", "inf") is refused: it would never expire. */
int tresk_session_live(char* line, long long now, const char** user);

#ifdef __cplusplus
}
#endif

#endif
