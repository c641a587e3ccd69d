// The operation-state files.
#include "opstate.h"

#include "base/glib.h"
#include "debug_log.h"
#include "docked/common/safeio/safeio.h"

#include <glib/gstdio.h>

#include <string>

namespace {

constexpr const char* kOperation = "operation";
constexpr const char* kCrash = "crash";
constexpr const char* kStealth = "stealth_mode_on";
constexpr const char* kMute = "mute_enabled";
constexpr const char* kRecording = "recording_state";
constexpr const char* kMainRecorder = "main_recorder";
constexpr const char* kScrubbingRecorder = "scrubbing_recorder";

// Held as variables because kestrove_opstate_set_paths can change them at run time; the functions
// below read them anew on each call.
std::string run_path = KESTROVE_OPSTATE_RUN_PATH;
std::string persist_path = KESTROVE_OPSTATE_PERSIST_PATH;

// Creates missing parent directories first (an existing one counts as success), then hands the
// bytes to safeio. `sync_dir` is false for the run-time copy, which need not outlive this boot,
// and true for the persistent copy, which is written before the run-time file is deleted. On
// failure `why`, when given, receives the reason.
bool write_atomically(const std::string& path, const char* data, gsize size, bool sync_dir,
                      std::string* why)
{
    bwc::GCharPtr dir(g_path_get_dirname(path.c_str()));
    if (g_mkdir_with_parents(dir.get(), 0755) != 0) {
        if (why) *why = bwc::strprintf("cannot create %s: %s", dir.get(), g_strerror(errno));
        return false;
    }
    auto st = bwc::safeio::WriteFile(path, std::string_view(data, size), 0644, sync_dir);
    if (!st) {
        if (why) *why = st.error().message();
        return false;
    }
    return true;
}

// Reads the `operation` group; false with `error` set when a key is missing or unreadable.
bool read_operation(GKeyFile* kf, kestrove_opstate* out, GError** error)
{
    // The three reads are chained on `e`: after a failure the later ones are skipped, so `failed`
    // still names the key that broke. With `mute_enabled` missing, `failed` is "mute_enabled" and
    // `recording_state` is not looked at. The error pointer has to decide, because GLib also
    // returns FALSE or 0 for a failed read.
    GError* e = nullptr;
    const gboolean stealth = g_key_file_get_boolean(kf, kOperation, kStealth, &e);
    const char* failed = kStealth;
    gboolean mute = FALSE;
    gint recording = 0;
    if (!e) {
        mute = g_key_file_get_boolean(kf, kOperation, kMute, &e);
        failed = kMute;
    }
    if (!e) {
        recording = g_key_file_get_integer(kf, kOperation, kRecording, &e);
        failed = kRecording;
    }
    if (e) {
        g_set_error(error, KESTROVE_OPSTATE_ERROR, -1, "failed to find key %s in group %s: %s", failed,
                    kOperation, e->message);
        g_error_free(e);
        return false;
    }
    // Reached with all three values read, so `out` is either filled whole or left untouched.
    out->stealth_on = stealth;
    out->audio_muted = mute;
    out->recording_state = recording;
    return true;
}

// The crash group's id, or null when the key is absent.
gchar* read_crash_id(GKeyFile* kf, const char* key)
{
    // The missing-key error is dropped because an unknown id is normal: kestrove_update_opstate
    // leaves its key out. The string is newly allocated and belongs to the caller.
    return g_key_file_get_string(kf, kCrash, key, nullptr);
}

} // namespace

GQuark kestrove_opstate_error_quark(void) { return g_quark_from_static_string("kestrove_opstate"); }

void kestrove_opstate_set_paths(const char* run, const char* persist)
{
    run_path = run ? run : KESTROVE_OPSTATE_RUN_PATH;
    persist_path = persist ? persist : KESTROVE_OPSTATE_PERSIST_PATH;
}

void kestrove_opstate_set_id(gchar** slot, const gchar* id)
{
    g_free(*slot);
    *slot = id ? g_strdup(id) : nullptr;
}

void kestrove_opstate_clear(kestrove_opstate* state)
{
    kestrove_opstate_set_id(&state->main_recorder_id, nullptr);
    kestrove_opstate_set_id(&state->scrubbing_recorder_id, nullptr);
}

gboolean kestrove_update_opstate(const kestrove_opstate* state)
{
    g_return_val_if_fail(state != nullptr, FALSE);
    // Starting from an empty key file makes an id that has been cleared vanish from the file as
    // well, so it reads back as null.
    bwc::KeyFilePtr kf = bwc::make_key_file();
    g_key_file_set_boolean(kf.get(), kOperation, kStealth, state->stealth_on);
    g_key_file_set_boolean(kf.get(), kOperation, kMute, state->audio_muted);
    g_key_file_set_integer(kf.get(), kOperation, kRecording, state->recording_state);
    if (state->main_recorder_id)
        g_key_file_set_string(kf.get(), kCrash, kMainRecorder, state->main_recorder_id);
    if (state->scrubbing_recorder_id)
        g_key_file_set_string(kf.get(), kCrash, kScrubbingRecorder, state->scrubbing_recorder_id);
    gsize size = 0;
    bwc::GCharPtr data(g_key_file_to_data(kf.get(), &size, nullptr));
    std::string why;
    if (!write_atomically(run_path, data.get(), size, false, &why)) {
        DEBUG_LOG_ERROR("Failed to save %s: %s", run_path.c_str(), why.c_str());
        return FALSE;
    }
    return TRUE;
}

int kestrove_retrieve_last_opstate(kestrove_opstate* state, GError** error)
{
    g_return_val_if_fail(state != nullptr, KESTROVE_OPSTATE_NONE);
    if (g_file_test(run_path.c_str(), G_FILE_TEST_EXISTS)) {
        bwc::KeyFilePtr kf = bwc::make_key_file();
        kestrove_opstate read;
        // Errors are discarded because the persistent copy is still to be tried: a run-time file
        // without `recording_state` falls through to it. `state` is not touched until both the
        // load and the read have succeeded.
        if (g_key_file_load_from_file(kf.get(), run_path.c_str(), G_KEY_FILE_NONE, nullptr) &&
            read_operation(kf.get(), &read, nullptr)) {
            state->stealth_on = read.stealth_on;
            state->audio_muted = read.audio_muted;
            state->recording_state = read.recording_state;
            // Frees the ids held so far before the pointers are overwritten, so `state` must come
            // in with ids that are null or allocated by GLib.
            kestrove_opstate_clear(state);
            state->main_recorder_id = read_crash_id(kf.get(), kMainRecorder);
            state->scrubbing_recorder_id = read_crash_id(kf.get(), kScrubbingRecorder);
            return KESTROVE_OPSTATE_CRASH;
        }
    }
    // A missing persistent copy is no failure: `error` stays unset and `state` keeps the values it
    // came with.
    if (!g_file_test(persist_path.c_str(), G_FILE_TEST_EXISTS)) return KESTROVE_OPSTATE_NONE;
    bwc::KeyFilePtr kf = bwc::make_key_file();
    bwc::GErrorSlot err;
    if (!g_key_file_load_from_file(kf.get(), persist_path.c_str(), G_KEY_FILE_NONE, err.out())) {
        g_set_error(error, KESTROVE_OPSTATE_ERROR, -1, "failed to load file %s: %s", persist_path.c_str(),
                    err.message());
        return KESTROVE_OPSTATE_UNREADABLE;
    }
    kestrove_opstate read;
    if (!read_operation(kf.get(), &read, error)) return KESTROVE_OPSTATE_UNREADABLE;
    state->stealth_on = read.stealth_on;
    state->audio_muted = read.audio_muted;
    state->recording_state = read.recording_state;
    return KESTROVE_OPSTATE_STORED;
}

// Copies the bytes as they are, without parsing them. A failure returns before the unlink, so the
// run-time file stays for a later attempt or for the next start to find.
void kestrove_store_opstate(void)
{
    gchar* data = nullptr;
    gsize size = 0;
    bwc::GErrorSlot err;
    if (!g_file_get_contents(run_path.c_str(), &data, &size, err.out())) {
        DEBUG_LOG_ERROR("Failed to read %s: %s", run_path.c_str(), err ? err.message() : "Unknown error");
        return;
    }
    bwc::GCharPtr owned(data);
    std::string why;
    if (!write_atomically(persist_path, data, size, true, &why)) {
        DEBUG_LOG_ERROR("Failed to save %s: %s", run_path.c_str(), why.c_str());
        return;
    }
    // Has to come last: once this file is gone, the next kestrove_retrieve_last_opstate goes to
    // the persistent copy and does not report a crash.
    g_unlink(run_path.c_str());
}
