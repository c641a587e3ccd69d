// The persisted operation state: a run-time copy under "/run" that follows every change during a
// boot (its presence at start means the daemon crashed in this boot), and a persistent copy under
// "/etc" written at shutdown and on low power.
#pragma once

#include "kestrove.h"

#define KESTROVE_OPSTATE_RUN_PATH "/run/kestrove/operation-state.state"
#define KESTROVE_OPSTATE_PERSIST_PATH "/etc/kestrove/operation-state.state"

// What retrieving the last state found.
enum : int {
    KESTROVE_OPSTATE_NONE = 0,
    KESTROVE_OPSTATE_STORED = 1,      // the persistent copy (only the `operation` group)
    KESTROVE_OPSTATE_CRASH = 2,       // the run-time copy of this boot
    KESTROVE_OPSTATE_UNREADABLE = 3,  // a persistent copy that could not be read
};

#define KESTROVE_OPSTATE_ERROR (kestrove_opstate_error_quark())
GQuark kestrove_opstate_error_quark(void);

// Replaces the run-time file whole (atomically: a reader sees the old or the new state).
gboolean kestrove_update_opstate(const kestrove_opstate* state);

// Reads the last state into `state` (whose ids are replaced); one of the results above. A result
// of 3 sets `error` ("failed to load file %s: ..." or "failed to find key %s in group %s: ...").
int kestrove_retrieve_last_opstate(kestrove_opstate* state, GError** error);

// Copies the run-time file to the persistent path atomically; the run-time file is deleted only
// after the copy succeeded.
void kestrove_store_opstate(void);

// Frees the ids.
void kestrove_opstate_clear(kestrove_opstate* state);
// Replaces one id (null clears it).
void kestrove_opstate_set_id(gchar** slot, const gchar* id);

// The two paths (tests point them into a scratch directory); null restores the fixed ones.
void kestrove_opstate_set_paths(const char* run_path, const char* persist_path);
