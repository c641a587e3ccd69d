// Recorders on the platform's recording service (com.norv.recording.RecordingControl): the main
// recorder "bwc", whose starts and stops are announced with Trigger, and the scrubbing recorder
// "scrubber"; the daemon's set-up of both with its retries and its readiness; and the audio
// channel's mute.
//
// Every recording-service call is synchronous on the main loop with a 60 s timeout.
#pragma once

#include "kestrove.h"

#include <string>

#define KESTROVE_RECORDING_ERROR (g_quark_from_static_string("kestrove_recording"))

inline constexpr int KESTROVE_RECORDING_TIMEOUT_MS = 60000;
inline constexpr const char* KESTROVE_MAIN_RECORDER = "bwc";
inline constexpr const char* KESTROVE_SCRUBBING_RECORDER = "scrubber";
inline constexpr const char* KESTROVE_STORAGE_ID = "SD_DISK";

struct kestrove_recorder {
    GDBusConnection* bus = nullptr;  // owned reference
    gchar* id = nullptr;             // from CreateRecorder
    gchar* name = nullptr;
    gchar* uuid = nullptr;           // the current recording group
    gint32 state = KESTROVE_RECORDER_NONE;
    gboolean announces = FALSE;
};

// Creates a recorder: RecordingPossible, CreateRecorder, the status check. Null with `error` set.
kestrove_recorder* kestrove_setup_recorder(const char* name, guint pre_buffer_s, guint post_buffer_s,
                                           const char* parameters, gboolean announces, GError** error);

// Starts (0x3200) or stops (0x3201) a recorder; 0 failed, 1 done, 2 already in that state. A start
// keeps `uuid` as the recording group.
int kestrove_handle_recording(kestrove_recorder* recorder, guint32 action_id, guint32 method,
                              const kestrove_trigger* trigger, const gchar* uuid, GError** error);

// Ends a recording (announcing its stop with `trigger` when given), destroys the recorder on the
// service and frees the record.
void kestrove_destroy_recorder(kestrove_recorder* recorder, const kestrove_trigger* trigger);
gboolean kestrove_destroy_recorder_by_recorder_id(const char* id, GError** error);

// Raises the LED signal of the recorder's state (or, without one, of the storage).
void kestrove_refresh_recording_state(kestrove_recorder* recorder, kestrove_rule_set* rules);

// The main recorder's parameter text from the settings and KESTROVE_MAX_BITRATE (null: unset).
std::string kestrove_recorder_parameters(qsto_conf_parser* conf, const char* max_bitrate_env);

// The daemon's set-up of both recorders (at start, after errors and after video changes).
gboolean kestrove_setup_recorders(kestrove_ctx* ctx, GError** error);
// Destroys the main recorder, then the scrubbing one, with `trigger`; clears their ids.
void kestrove_destroy_recorders(kestrove_ctx* ctx, const kestrove_trigger* trigger);
// After a failed set-up at start: tries again 1 s later, and on while the card is unmounted.
void kestrove_start_setup_retry(kestrove_ctx* ctx);
// Writes the run-time state file from the context.
void kestrove_write_opstate(kestrove_ctx* ctx);

// The audio channel's mute, each on a new system-bus connection.
gboolean kestrove_get_audio_mute(gboolean* muted, GError** error);
gboolean kestrove_set_audio_mute(gboolean muted, GError** error);
