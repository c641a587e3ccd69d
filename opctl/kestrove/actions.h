// The action handler attached to every rule set: recording start and stop on both recorders with
// the pre-buffer audio handling, bookmark and snapshot, rule-set switching, light-up, stealth mode,
// audio mute and attachment reports; and the operational error classification with its feedback
// and recovery, which the recorder, storage and video handling call through `kestrove_actions`.
//
// Everything runs on the daemon's main loop with the daemon context as user data.
#pragma once

#include "kestrove.h"

// Operational error types.
enum : int {
    KESTROVE_ERROR_NONE = 0,
    KESTROVE_ERROR_VIDEO = 1,     // built-in camera without video, or over-temperature
    KESTROVE_ERROR_EXT_CAMERA = 2,
    KESTROVE_ERROR_DISK_FULL = 3,
    KESTROVE_ERROR_NO_RECORDER = 4,
};

// One row of the action-name table.
struct kestrove_action_name {
    guint32 key;  // method << 16 | action id
    const char* name;
};
extern const kestrove_action_name kestrove_action_names[];
// The name of an action, "unknown_action" when the table has none.
const char* kestrove_lookup_action_name(guint32 action_id, guint32 method);

// The handler of every rule set; `user_data` is the daemon context. 0 failed, 1 done, 2 not
// applicable.
int kestrove_action_handler(guint32 action_id, guint32 method, const kestrove_trigger* trigger,
                            gpointer user_data);

int kestrove_get_operational_error_type(const kestrove_ctx* ctx);
void kestrove_error_feedback(kestrove_ctx* ctx, kestrove_rule_set* rules, bool with_sound, bool with_lightup);
void kestrove_recover(kestrove_ctx* ctx, kestrove_rule_set* rules);
// Reads the audio channel's mute into `muted` and raises its LED signal; a failed read keeps it.
void kestrove_refresh_mute_state(kestrove_rule_set* rules, gboolean* muted);

// The action handler's part of the daemon as the recorder and storage modules reach it.
class kestrove_handler_actions : public kestrove_actions {
public:
    void error_feedback(kestrove_ctx* ctx, bool with_sound, bool with_lightup) override;
    void recover(kestrove_ctx* ctx) override;
    int start_recording(kestrove_ctx* ctx, const kestrove_trigger* trigger) override;
    void prebuffer_audio(kestrove_ctx* ctx, bool recording) override;
};
