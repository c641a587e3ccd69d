// Recorders, their set-up with retries and readiness, and the audio channel's mute.
#include "recorder.h"

#include "base/dbus.h"
#include "debug_log.h"
#include "docked/common/sdnotify/sdnotify.h"
#include "feedback.h"
#include "opstate.h"
#include "storage.h"
#include "triggers.h"

#include <algorithm>
#include <utility>

namespace {

// Drives the recorders on the recording service with synchronous D-Bus calls and keeps the
// daemon's context, LED and state file in step with them. The daemon-level set-up creates the main
// recorder, then the scrubbing one, resumes a recording the run-time state remembers, and
// announces readiness once. When it fails at start, a one-shot timer runs it again with growing
// delays while the card is unmounted. Starting and stopping move a recorder's `state`, guided by
// the storage flags and the service's statistics. The audio mute stands apart: it shares no
// recorder state and opens its own bus connection per call.
constexpr const char* kService = "com.norv.recording.RecordingControl";
constexpr const char* kPath = "/com/norv/recording/RecordingControl";
constexpr const char* kInterface = "com.norv.recording.RecordingControl";

constexpr const char* kAudioService = "com.norv.AudioControl";
constexpr const char* kAudioPath = "/com/norv/AudioControl/Device0/Input0/Internal/Unbalanced/Channel0";
constexpr const char* kAudioInterface = "com.norv.AudioChannel";
constexpr int kAudioTimeoutMs = 5000;

constexpr guint kPreBufferZeroMs = 100;  // the service's smallest pre-buffer
// Delays up to this many seconds are doubled for the next attempt. 64 still becomes 128, and 128
// is above the limit, so the waits settle at 128 s.
constexpr guint kMaxRetryDoublingS = 126;
constexpr bwc::Millis kAutoStartFailurePause{1000};
constexpr bwc::Millis kReadyStoragePause{150};

bwc::Result<bwc::Variant> recording_call(GDBusConnection* bus, const char* method, GVariant* params,
                                         const char* reply_type)
{
    return bwc::dbus::call(bus, kService, kPath, kInterface, method, params, reply_type,
                           KESTROVE_RECORDING_TIMEOUT_MS);
}

// A null `error` is accepted and the text is dropped. The literal variant matters because service
// messages are part of the text, and a percent sign in them must not be read as a format.
void set_error(GError** error, const std::string& text)
{
    g_set_error_literal(error, KESTROVE_RECORDING_ERROR, -1, text.c_str());
}

// The recorder's entry of GetRecordersStatistics: 0 is good.
bool check_status(kestrove_recorder* r, std::string* why)
{
    // The reply lists the service's recorders, so a failed call, a missing entry and a non-zero
    // status all count as bad, each with its own text in `why`.
    auto reply = recording_call(r->bus, "GetRecordersStatistics", nullptr, "(a(ssssssustt))");
    if (!reply) {
        *why = bwc::strprintf("failed to get statistics of recorder %s(ID=%s): %s", r->name, r->id,
                              reply.error().message().c_str());
        return false;
    }
    bwc::Variant list = reply->child(0);
    for (gsize i = 0; i < g_variant_n_children(list.get()); ++i) {
        const char *name = nullptr, *text = nullptr;
        guint32 status = 0;
        // The "&s" formats borrow `name` and `text` from the list instead of copying them, so they
        // may be used only while `list` lives. Null arguments skip fields that are not needed.
        g_variant_get_child(list.get(), i, "(&ssssssu&stt)", &name, nullptr, nullptr, nullptr, nullptr, nullptr,
                            &status, &text, nullptr, nullptr);
        // Entries are matched by name, ignoring case, not by id. The first match decides the
        // result, so two recorders must not share a name.
        if (g_ascii_strcasecmp(name, r->name) != 0) continue;
        if (status == 0) return true;
        *why = bwc::strprintf("recorder %s error: %s", name, text);
        return false;
    }
    *why = bwc::strprintf("recorder %s does not exist", r->name);
    return false;
}

// Releases the local record and its bus reference and sends nothing to the service. Null is
// ignored, and fields still null are fine for g_free.
void free_recorder(kestrove_recorder* r)
{
    if (!r) return;
    if (r->bus) g_object_unref(r->bus);
    g_free(r->id);
    g_free(r->name);
    g_free(r->uuid);
    delete r;
}

// For methods that take just a recorder id and return nothing. `why` may be null and is written
// only on failure.
bool simple_call(GDBusConnection* bus, const char* method, const char* id, std::string* why)
{
    auto r = recording_call(bus, method, g_variant_new("(s)", id), "()");
    if (!r && why) *why = r.error().message();
    return bool(r);
}

// Accepts nothing but decimal digits that fit 32 bits: "12000" passes, while "", "+12000",
// "12000k" and "4294967296" fail. On failure `out` is left alone, and the caller relies on that to
// keep its default.
bool parse_max_bitrate(const char* text, guint* out)
{
    if (!text || !*text) return false;
    for (const char* p = text; *p; ++p)
        if (!g_ascii_isdigit(*p)) return false;
    guint64 v = 0;
    if (!g_ascii_string_to_unsigned(text, 10, 0, G_MAXUINT32, &v, nullptr)) return false;
    *out = static_cast<guint>(v);
    return true;
}

const char* disk_status_text(int status)
{
    switch (status) {
    case KESTROVE_DISK_GOOD: return "good";
    case KESTROVE_DISK_FULL: return "full";
    case KESTROVE_DISK_ERROR: return "error";
    case KESTROVE_DISK_UNMOUNTED: return "unmounted";
    case KESTROVE_DISK_DISCONNECTED: return "disconnected";
    default: return "unknown";
    }
}

// Tells the service manager at most once per context that the daemon is up. The flag is set before
// the call, so later set-ups stay silent. A hook in the context replaces the systemd notification
// when present.
void notify_ready(kestrove_ctx* ctx)
{
    if (ctx->ready_notified) return;
    ctx->ready_notified = TRUE;
    if (ctx->notify_ready) ctx->notify_ready();
    else (void)bwc::sdnotify::systemdNotifyReady();
}

// The feedback given once at start. If the video service does not answer, error feedback takes its
// place and neither the ready event nor the light-up follows.
void ready_feedback(kestrove_ctx* ctx)
{
    if (!ctx->video_service_answering) {
        if (ctx->actions) ctx->actions->error_feedback(ctx, true, true);
        return;
    }
    // Checks the card now rather than at the next timer tick, because the ready event below is
    // raised only when `disk_status` is good.
    kestrove_storage_check();
    ctx->sleep(kReadyStoragePause);
    if (ctx->disk_status == KESTROVE_DISK_GOOD) kestrove_raise(ctx, KESTROVE_SIGNAL_EVENT, KESTROVE_EVENT_READY);
    // Stealth mode suppresses the light-up but not the ready event above.
    if (!ctx->opstate.stealth_on)
        kestrove_handle_lightup(ctx, FALSE, TRUE, KESTROVE_MASK_BATTERY | KESTROVE_MASK_STORAGE, ctx->led_intensity);
}

gint32 main_state(kestrove_ctx* ctx)
{
    return ctx->main_recorder ? ctx->main_recorder->state : KESTROVE_RECORDER_NONE;
}

// Declared ahead because the two functions call each other: the timer runs retry_setup, which may
// schedule the next timer.
void schedule_retry(kestrove_ctx* ctx, guint delay_s);

// Makes one further attempt. Only an unmounted card leads to another; with any other disk status
// the retries end, and readiness is still announced so that the service manager is not left
// waiting for a recorder that will not come.
void retry_setup(kestrove_ctx* ctx)
{
    // A successful set-up has already announced readiness and given the feedback, so nothing is
    // left to do.
    if (kestrove_setup_recorders(ctx, nullptr)) return;
    if (ctx->disk_status == KESTROVE_DISK_UNMOUNTED) {
        DEBUG_LOG_ERROR("Disk is %s, will%s retry to setup recorder", "unmounted", "");
        // The current delay is used for this wait and the doubled one is stored for the next.
        // Starting from 1, failed attempts are followed by waits of 1, 2, 4, 8, 16, 32, 64 and
        // then 128 s, which repeats.
        const guint delay = ctx->setup_retry_delay_s;
        if (delay <= kMaxRetryDoublingS) ctx->setup_retry_delay_s = delay * 2;
        schedule_retry(ctx, delay);
        return;
    }
    DEBUG_LOG_ERROR("Disk is %s, will%s retry to setup recorder", disk_status_text(ctx->disk_status), " NOT");
    if (ctx->ready_notified) return;
    notify_ready(ctx);
    if (ctx->ready_feedback_done) return;
    ctx->ready_feedback_done = TRUE;
    // The main recorder can exist although the set-up failed, namely when just the scrubbing
    // recorder could not be created; the normal feedback then applies. Without a main recorder,
    // error feedback is given here only for a good disk, as the storage usage handler gives it
    // when it reports a bad one.
    if (ctx->main_recorder) ready_feedback(ctx);
    else if (ctx->disk_status == KESTROVE_DISK_GOOD && ctx->actions)
        ctx->actions->error_feedback(ctx, true, true);
}

void schedule_retry(kestrove_ctx* ctx, guint delay_s)
{
    // Keeps at most one retry pending, so that two chains of attempts cannot run side by side.
    if (ctx->setup_retry_timer) ctx->timers->cancel(ctx->setup_retry_timer);
    ctx->setup_retry_timer = ctx->timers->start(bwc::Millis(1000ll * delay_s), [ctx]() {
        // Cleared before the attempt, since retry_setup may store the id of a new timer here.
        // Clearing it afterwards would lose that id and the new timer could no longer be
        // cancelled.
        ctx->setup_retry_timer = 0;
        retry_setup(ctx);
        return false;
    });
}

} // namespace

// The three readers share one rule: without a parser, or when the parser writes no value, the
// result is FALSE, 0 or an empty string. Callers cannot tell a missing key from such a value.
bool kestrove_conf_bool(qsto_conf_parser* conf, const char* key)
{
    gboolean v = FALSE;
    if (conf) qsto_parse_conf(conf, key, &v);
    return v;
}

gint32 kestrove_conf_int(qsto_conf_parser* conf, const char* key)
{
    gint32 v = 0;
    if (conf) qsto_parse_conf(conf, key, &v);
    return v;
}

std::string kestrove_conf_string(qsto_conf_parser* conf, const char* key)
{
    gchar* v = nullptr;
    if (conf) qsto_parse_conf(conf, key, &v);
    std::string s = v ? v : "";
    // The parsed text is owned here and freed after it was copied into the returned string.
    g_free(v);
    return s;
}

// The caller owns the returned record and ends it with kestrove_destroy_recorder. Buffers are
// given in seconds and sent in milliseconds.
kestrove_recorder* kestrove_setup_recorder(const char* name, guint pre_buffer_s, guint post_buffer_s,
                                           const char* parameters, gboolean announces, GError** error)
{
    g_return_val_if_fail(name != nullptr && parameters != nullptr, nullptr);
    auto bus = bwc::dbus::system_bus();
    if (!bus) {
        set_error(error, "failed to check if recording is possible: " + bus.error().message());
        return nullptr;
    }
    auto possible = recording_call(bus->get(), "RecordingPossible", g_variant_new("(s)", KESTROVE_STORAGE_ID), "(b)");
    if (!possible) {
        set_error(error, "failed to check if recording is possible: " + possible.error().message());
        return nullptr;
    }
    // The call can succeed and still answer no, so a refusal gets a message of its own, apart from
    // a failed call.
    if (!g_variant_get_boolean(possible->child(0).get())) {
        set_error(error, bwc::strprintf("Recording is not possible for storage ID '%s'", KESTROVE_STORAGE_ID));
        return nullptr;
    }
    // Zero means no pre-buffer to the caller but is raised to the smallest value: 0 gives 100 ms,
    // 5 gives 5000 ms.
    const guint pre_ms = pre_buffer_s ? pre_buffer_s * 1000 : kPreBufferZeroMs;
    auto created = recording_call(bus->get(), "CreateRecorder",
                                  g_variant_new("(sssuubus)", name, name, KESTROVE_STORAGE_ID, pre_ms,
                                                post_buffer_s * 1000, TRUE, 0u, parameters),
                                  "(s)");
    if (!created) {
        set_error(error, "failed to create recorder: " + created.error().message());
        return nullptr;
    }
    auto* r = new kestrove_recorder;
    // The bus reference moves into the record and is dropped with it, so `bus` must not be used
    // from here on.
    r->bus = bus->release();
    r->id = g_variant_dup_string(created->child(0).get(), nullptr);
    r->name = g_strdup(name);
    r->announces = announces;
    // The first state comes from the storage flag as last checked; a recorder created on a full
    // card starts as full and not as ready.
    r->state = kestrove_storage_full() ? KESTROVE_RECORDER_STORAGE_FULL : KESTROVE_RECORDER_READY;
    std::string why;
    // An id alone does not prove a working recorder, so its statistics entry must also report
    // status 0 before the record is handed out.
    if (!check_status(r, &why)) {
        set_error(error, "failed to create recorder: " + why);
        free_recorder(r);
        return nullptr;
    }
    return r;
}

// Returns DONE only after the service accepted the call, and that is also the only path that
// announces the change. A call that finds the recorder already in the wanted state changes nothing
// and leaves `error` unset.
int kestrove_handle_recording(kestrove_recorder* r, guint32 action_id, guint32 method,
                              const kestrove_trigger* trigger, const gchar* uuid, GError** error)
{
    (void)action_id;
    g_return_val_if_fail(r != nullptr, KESTROVE_RESULT_FAILED);
    std::string why;
    if (method == KESTROVE_METHOD_START_RECORDING) {
        if (r->state == KESTROVE_RECORDER_RECORDING) {
            DEBUG_LOG_WARNING("Recording is already started");
            return KESTROVE_RESULT_NOT_APPLICABLE;
        }
        // The new group replaces the old one even if the start fails below. `uuid` must not point
        // at the record's own copy, which is freed before the new one is made. A null `uuid` is
        // stored as null.
        g_free(r->uuid);
        r->uuid = g_strdup(uuid);
        // Both storage tests read flags kept by the storage monitor, so a start that is bound to
        // fail is refused without a service call, and the state tells the LED code why.
        if (kestrove_storage_invalid()) {
            r->state = KESTROVE_RECORDER_ERROR;
            set_error(error, "storage is invalid");
            return KESTROVE_RESULT_FAILED;
        }
        if (kestrove_storage_full()) {
            r->state = KESTROVE_RECORDER_STORAGE_FULL;
            set_error(error, "storage is full");
            return KESTROVE_RESULT_FAILED;
        }
        // The "s" format cannot carry null, so a missing group is sent as an empty string.
        auto started = recording_call(r->bus, "StartRecording",
                                      g_variant_new("(sss)", r->id, r->uuid ? r->uuid : "", r->name), "()");
        if (!started) {
            r->state = KESTROVE_RECORDER_ERROR;
            set_error(error, bwc::strprintf("failed to start recording on %s: %s", r->id,
                                            started.error().message().c_str()));
            return KESTROVE_RESULT_FAILED;
        }
        r->state = KESTROVE_RECORDER_RECORDING;
        // StartRecording may return without an error while the recorder itself reports one, so the
        // statistics have the last word.
        if (!check_status(r, &why)) {
            r->state = KESTROVE_RECORDER_ERROR;
            set_error(error, "failed to handle recording: " + why);
            return KESTROVE_RESULT_FAILED;
        }
    } else if (method == KESTROVE_METHOD_STOP_RECORDING) {
        // Only the ready state counts as stopped. A recorder in the error or full state still gets
        // StopRecording, because the service may not have ended its recording.
        if (r->state == KESTROVE_RECORDER_READY) {
            DEBUG_LOG_WARNING("Recording is already stopped");
            return KESTROVE_RESULT_NOT_APPLICABLE;
        }
        // Only a running recorder becomes ready here; an error or full state is kept for the
        // checks after the call.
        if (r->state == KESTROVE_RECORDER_RECORDING) r->state = KESTROVE_RECORDER_READY;
        if (!simple_call(r->bus, "StopRecording", r->id, &why)) {
            set_error(error, bwc::strprintf("failed to stop recording on %s: %s", r->id, why.c_str()));
            return KESTROVE_RESULT_FAILED;
        }
        // Storage decides the state after a stop, and full wins over invalid. These cases still
        // return DONE, since the stop itself worked. The statistics are consulted only when
        // storage is fine and the recorder is not marked full.
        if (kestrove_storage_invalid()) {
            r->state = kestrove_storage_full() ? KESTROVE_RECORDER_STORAGE_FULL : KESTROVE_RECORDER_ERROR;
        } else if (kestrove_storage_full()) {
            r->state = KESTROVE_RECORDER_STORAGE_FULL;
        } else if (r->state != KESTROVE_RECORDER_STORAGE_FULL && !check_status(r, &why)) {
            r->state = KESTROVE_RECORDER_ERROR;
            set_error(error, "failed to handle recording: " + why);
            return KESTROVE_RESULT_FAILED;
        }
    } else {
        DEBUG_LOG_WARNING("Unknown recording action method %d", static_cast<int>(method));
        set_error(error, bwc::strprintf("unknown recording action method %d", static_cast<int>(method)));
        return KESTROVE_RESULT_FAILED;
    }
    // The group id is kept after a stop, so the stop is announced under the same id as its start.
    // The scrubbing recorder is created with `announces` off and stays silent.
    if (r->announces && r->uuid) kestrove_triggers_send(method, trigger, r->uuid);
    return KESTROVE_RESULT_DONE;
}

// Cannot fail for the caller: service errors are logged and the record is freed regardless, so `r`
// is invalid afterwards. Null is ignored.
void kestrove_destroy_recorder(kestrove_recorder* r, const kestrove_trigger* trigger)
{
    if (!r) return;
    std::string why;
    if (r->state == KESTROVE_RECORDER_RECORDING) {
        // The stop is announced before the halt, while the record still holds the group id.
        if (trigger && r->announces) kestrove_triggers_send(KESTROVE_METHOD_STOP_RECORDING, trigger, r->uuid);
        if (!simple_call(r->bus, "HaltRecording", r->id, &why))
            DEBUG_LOG_WARNING("Failed to halt recorder %s: %s", r->name, why.c_str());
    }
    if (!simple_call(r->bus, "DestroyRecorder", r->id, &why))
        DEBUG_LOG_WARNING("Failed to destroy recorder %s: %s", r->name, why.c_str());
    free_recorder(r);
}

// Works from an id alone, for a recorder that has no record in this process, and therefore fetches
// the bus itself.
gboolean kestrove_destroy_recorder_by_recorder_id(const char* id, GError** error)
{
    g_return_val_if_fail(id != nullptr, FALSE);
    auto bus = bwc::dbus::system_bus();
    std::string why = bus ? "" : bus.error().message();
    if (bus && simple_call(bus->get(), "DestroyRecorder", id, &why)) return TRUE;
    set_error(error, bwc::strprintf("destroy recorder ID %s failed: %s", id, why.c_str()));
    return FALSE;
}

void kestrove_refresh_recording_state(kestrove_recorder* r, kestrove_rule_set* rules)
{
    if (!rules) return;
    // The error LED is the default, so a recorder in the error or none state, or a missing one
    // with no better explanation, shows as an error.
    guint32 type = KESTROVE_LED_OPERATIONAL_ERROR;
    if (r) {
        if (r->state == KESTROVE_RECORDER_RECORDING) type = KESTROVE_LED_RECORDING;
        else if (r->state == KESTROVE_RECORDER_STORAGE_FULL) type = KESTROVE_LED_STORAGE_FULL;
        else if (r->state == KESTROVE_RECORDER_READY) type = KESTROVE_LED_READY;
    } else if (!kestrove_storage_invalid() && kestrove_storage_full()) {
        // Without a recorder, a full card is shown only while storage is valid. The full flag
        // keeps its old value when the card goes away, so it means nothing then.
        type = KESTROVE_LED_STORAGE_FULL;
    }
    const kestrove_signal s{KESTROVE_SIGNAL_LED, type};
    kestrove_do_feedback_by_signal(rules, &s);
}

// Builds "key=value" pairs joined by "&". For 1920x1080 with compression 30, zipstream strength
// 20, no audio and no environment value, the result is
// "resolution=1920x1080&compression=30&videozstrength=20&videobitratemode=mbr&videomaxbitrate=18000".
std::string kestrove_recorder_parameters(qsto_conf_parser* conf, const char* max_bitrate_env)
{
    const std::string resolution = kestrove_conf_string(conf, "recording_resolution");
    std::string p = "resolution=" + resolution;
    // The default for 1080p and for unknown resolutions; 720p lowers it to 10000. A valid
    // environment value overrides either one.
    guint max_bitrate = 18000;
    if (resolution == "1920x1080") {
        p += bwc::strprintf("&compression=%d", kestrove_conf_int(conf, "compression_1080p"));
    } else if (resolution == "1280x720") {
        p += bwc::strprintf("&compression=%d", kestrove_conf_int(conf, "compression_720p"));
        max_bitrate = 10000;
    } else {
        DEBUG_LOG_WARNING("Neither 1080p nor 720p specified, using default compression");
    }
    if (kestrove_conf_bool(conf, "zipstream_enabled"))
        p += bwc::strprintf("&videozstrength=%d", kestrove_conf_int(conf, "zipstream_strength"));
    else
        p += "&videozstrength=off";
    if (max_bitrate_env && !parse_max_bitrate(max_bitrate_env, &max_bitrate))
        DEBUG_LOG_WARNING("The environment variable KESTROVE_MAX_BITRATE could not be parsed as uint, using default");
    p += bwc::strprintf("&videobitratemode=mbr&videomaxbitrate=%u", max_bitrate);
    if (kestrove_conf_bool(conf, "audio_capture_enabled"))
        p += bwc::strprintf("&audionbrofchannels=%d", kestrove_conf_int(conf, "audio_channels"));
    const std::string ext = kestrove_conf_string(conf, "ext_recording_param");
    // Appended last and unchanged, so the setting must already be in the same
    // "key=value&key=value" form.
    if (!ext.empty()) p += "&" + ext;
    return p;
}

void kestrove_write_opstate(kestrove_ctx* ctx) { (void)kestrove_update_opstate(&ctx->opstate); }

// Can be called repeatedly: recorders that exist are kept and only missing ones are created. It
// returns TRUE only when the main recorder exists and the scrubbing one exists or is not
// configured.
gboolean kestrove_setup_recorders(kestrove_ctx* ctx, GError** error)
{
    g_return_val_if_fail(ctx != nullptr && ctx->conf != nullptr, FALSE);
    kestrove_rule_set* rules = kestrove_rules_in_force(ctx);
    // A negative length is raised to 0 before the cast, as it would otherwise turn into a huge
    // unsigned number.
    const guint pre_buffer = kestrove_conf_bool(ctx->conf, "pre_buffer_enabled")
                                 ? static_cast<guint>(std::max(0, kestrove_conf_int(ctx->conf, "pre_buffer_length")))
                                 : 0;
    bwc::GErrorSlot err;
    if (!ctx->main_recorder) {
        const std::string params = kestrove_recorder_parameters(ctx->conf, g_getenv("KESTROVE_MAX_BITRATE"));
        debug_log(6, "[INFO]Setup recorder %s with param %s, pre-buffer=%d", KESTROVE_MAIN_RECORDER, params.c_str(),
                  static_cast<int>(pre_buffer));
        if (ctx->actions) ctx->actions->prebuffer_audio(ctx, false);
        ctx->main_recorder = kestrove_setup_recorder(KESTROVE_MAIN_RECORDER, pre_buffer, 0, params.c_str(), TRUE,
                                                     err.out());
        // Without the main recorder the scrubbing one is not attempted. The LED then shows the
        // storage or error state, and the remembered recording state stays untouched, so a later
        // attempt can still resume the recording.
        if (!ctx->main_recorder) {
            DEBUG_LOG_WARNING("Failed to setup recorder %s: %s", KESTROVE_MAIN_RECORDER, err.message());
            kestrove_refresh_recording_state(nullptr, rules);
            kestrove_write_opstate(ctx);
            // Hands the error over to the caller, so its message has to be logged before this
            // point.
            if (error) *error = err.release();
            return FALSE;
        }
        kestrove_opstate_set_id(&ctx->opstate.main_recorder_id, ctx->main_recorder->id);
        debug_log(6, "[INFO]Recorder %s(ID=%s) is setup successfully", KESTROVE_MAIN_RECORDER,
                  ctx->main_recorder->id);
    }
    bool failed = false;
    if (!ctx->scrubbing_recorder) {
        // An empty setting means no scrubbing recorder is wanted, which is not a failure.
        const std::string params = kestrove_conf_string(ctx->conf, "scrubbing_recording");
        if (!params.empty()) {
            debug_log(6, "[INFO]Setup recorder %s with param %s, pre-buffer=%d", KESTROVE_SCRUBBING_RECORDER,
                      params.c_str(), static_cast<int>(pre_buffer));
            ctx->scrubbing_recorder = kestrove_setup_recorder(KESTROVE_SCRUBBING_RECORDER, pre_buffer, 0,
                                                              params.c_str(), FALSE, err.out());
            if (ctx->scrubbing_recorder) {
                kestrove_opstate_set_id(&ctx->opstate.scrubbing_recorder_id, ctx->scrubbing_recorder->id);
                debug_log(6, "[INFO]Recorder %s(ID=%s)is setup successfully", KESTROVE_SCRUBBING_RECORDER,
                          ctx->scrubbing_recorder->id);
            } else {
                DEBUG_LOG_WARNING("Failed to setup recorder %s: %s", KESTROVE_SCRUBBING_RECORDER, err.message());
                // When no recording has to be resumed, the failure is reported at once. Otherwise
                // it is only noted in `failed`, so that the main recording is restarted first and
                // the FALSE is returned afterwards.
                if (ctx->opstate.recording_state != KESTROVE_RECORDER_RECORDING) {
                    ctx->opstate.recording_state = main_state(ctx);
                    kestrove_refresh_recording_state(ctx->main_recorder, rules);
                    kestrove_write_opstate(ctx);
                    if (error) *error = err.release();
                    return FALSE;
                }
                failed = true;
            }
        }
    }
    // `recording_state` still holds what was remembered from before this set-up. It must be tested
    // before it is overwritten below, or an interrupted recording would not be resumed.
    if (ctx->opstate.recording_state == KESTROVE_RECORDER_RECORDING) {
        kestrove_trigger trigger{KESTROVE_INPUT_AUTO, 1, 0};
        // After a video input switch the restart is attributed to the external camera instead:
        // input 1 gives the disconnect status, any other input gives connect.
        if (ctx->vin_switching)
            trigger = {KESTROVE_INPUT_EXT_CAMERA,
                       ctx->video_input == 1 ? KESTROVE_STATUS_DISCONNECT : KESTROVE_STATUS_CONNECT, 0};
        const int r = ctx->actions ? ctx->actions->start_recording(ctx, &trigger) : KESTROVE_RESULT_FAILED;
        // A failed automatic start is logged but does not fail the set-up; the recorder's own
        // state carries the outcome to the LED.
        if (r == KESTROVE_RESULT_FAILED) {
            ctx->sleep(kAutoStartFailurePause);
            DEBUG_LOG_ERROR("Failed to start recording automatically");
        }
    }
    // From here the state reflects the recorder itself and no longer the remembered wish.
    ctx->opstate.recording_state = main_state(ctx);
    kestrove_refresh_recording_state(ctx->main_recorder, rules);
    if (failed) {
        kestrove_write_opstate(ctx);
        if (error) *error = err.release();
        return FALSE;
    }
    notify_ready(ctx);
    if (!ctx->ready_feedback_done) {
        // Set before the call, so that the feedback is not repeated if the set-up is entered again
        // while it runs.
        ctx->ready_feedback_done = TRUE;
        ready_feedback(ctx);
    }
    kestrove_write_opstate(ctx);
    return TRUE;
}

void kestrove_destroy_recorders(kestrove_ctx* ctx, const kestrove_trigger* trigger)
{
    // The context lets go of both recorders before the blocking service calls, so nothing reached
    // meanwhile can find a record that is about to be freed.
    kestrove_recorder* main = std::exchange(ctx->main_recorder, nullptr);
    kestrove_recorder* scrubber = std::exchange(ctx->scrubbing_recorder, nullptr);
    kestrove_destroy_recorder(main, trigger);
    kestrove_destroy_recorder(scrubber, trigger);
    // Both pointers are already freed here and may only be compared with null. If there was no
    // recorder, the state file is left as it is.
    if (main || scrubber) {
        kestrove_opstate_clear(&ctx->opstate);
        kestrove_write_opstate(ctx);
    }
}

void kestrove_start_setup_retry(kestrove_ctx* ctx)
{
    g_return_if_fail(ctx != nullptr && ctx->timers != nullptr);
    // Restarts the delay sequence. The first timer does not double the stored value, so the waits
    // begin 1, 1, 2, 4.
    ctx->setup_retry_delay_s = 1;
    schedule_retry(ctx, 1);
}

// Opens a private connection instead of sharing the process-wide one. The caller owns it and must
// close it. The message-bus flag makes GIO perform the Hello exchange that a bus requires.
GDBusConnection* kestrove_new_system_connection(GError** error)
{
    bwc::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error));
    if (!address) return nullptr;
    return g_dbus_connection_new_for_address_sync(
        address.get(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
}

namespace {

// Closes and drops a connection of its own, so that no descriptor stays behind.
void close_connection(GDBusConnection* conn)
{
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
}

} // namespace

gboolean kestrove_get_audio_mute(gboolean* muted, GError** error)
{
    GDBusConnection* conn = kestrove_new_system_connection(error);
    if (!conn) return FALSE;
    auto v = bwc::dbus::get_property(conn, kAudioService, kAudioPath, kAudioInterface, "Mute", kAudioTimeoutMs);
    // Closed before the result is examined, so the failure paths need no clean-up of their own.
    close_connection(conn);
    // The property arrives as a variant of any type, and reading a boolean from another type is
    // not allowed. `muted` is written only on success.
    if (!v || !v->is_of_type("b")) {
        g_set_error(error, KESTROVE_RECORDING_ERROR, -1, "failed to read Mute: %s",
                    v ? "not a boolean" : v.error().message().c_str());
        return FALSE;
    }
    *muted = g_variant_get_boolean(v->get());
    return TRUE;
}

gboolean kestrove_set_audio_mute(gboolean muted, GError** error)
{
    GDBusConnection* conn = kestrove_new_system_connection(error);
    if (!conn) return FALSE;
    // Properties.Set expects the value wrapped in a variant, hence the "v" in the argument type.
    auto r = bwc::dbus::call(conn, kAudioService, kAudioPath, "org.freedesktop.DBus.Properties", "Set",
                             g_variant_new("(ssv)", kAudioInterface, "Mute", g_variant_new_boolean(muted)), "()",
                             kAudioTimeoutMs);
    close_connection(conn);
    if (!r) {
        g_set_error(error, KESTROVE_RECORDING_ERROR, -1, "failed to write Mute: %s", r.error().message().c_str());
        return FALSE;
    }
    return TRUE;
}
