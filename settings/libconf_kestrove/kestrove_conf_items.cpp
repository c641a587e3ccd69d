/*
 * Defines the kestrove settings as one table that gives each key a default, a check, a parser and,
 * for three keys, a change callback. Checks decide whether a text is acceptable, and parsers turn
 * it into a typed value behind a pointer. The callbacks carry a value out to the system: two keep
 * marker files under /run/kestrove in step, and the third sets audio parameters. They report
 * failures only in the log, since they return nothing.
 */
#include "kestrove_conf_items.h"

#include "debug_log.h"
#include "kelvane.h"
#include "steddle.h"

#include <gmodule.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

#undef G_LOG_DOMAIN
// GLib's headers define a default domain when none is set, so it is undefined first. g_warning
// expands the macro where it is used, so a definition after the includes still takes effect.
#define G_LOG_DOMAIN "conf_kestrove"

namespace {

using kestrove_conf::MarkerRow;

// Each row pairs a setting value with the file whose presence stands for it. update_marker_files
// keeps at most one file of a table.
constexpr MarkerRow kCaptureModeFiles[] = {
    {"1920x1080", "/run/kestrove/capture_mode_1"},
    {"1280x720", "/run/kestrove/capture_mode_2"},
};
constexpr MarkerRow kCaptureFrequencyFiles[] = {
    {"50", "/run/kestrove/capture_frequency_50"},
    {"60", "/run/kestrove/capture_frequency_60"},
};
constexpr const char* kAudioParams[] = {"root.AudioSource.A0.AudioSupport", "root.Audio.A0.Enabled"};

// Reads the leading number and ignores what follows: "90s" gives 90, and a text without digits
// gives 0. Values must not be null, so callers test that first.
gint64 number(const gchar* value) { return g_ascii_strtoll(value, nullptr, 10); }

// Compares whole words without regard to ASCII case, so "Flash" matches "flash". Null matches
// nothing.
bool one_of_words(const gchar* value, std::initializer_list<const char*> words)
{
    if (!value) return false;
    for (const char* w : words)
        if (g_ascii_strcasecmp(value, w) == 0) return true;
    return false;
}

bool one_of_numbers(const gchar* value, std::initializer_list<gint64> numbers)
{
    if (!value) return false;
    gint64 n = number(value);
    for (gint64 m : numbers)
        if (n == m) return true;
    return false;
}

// The bounds are template arguments because the table needs a plain function pointer, which cannot
// carry them. Both ends are included: range<100, 1000> accepts "100" and "1000" but refuses "99".
template <gint64 Low, gint64 High>
gboolean range(const gchar* value, GHashTable*)
{
    return value && number(value) >= Low && number(value) <= High;
}

gboolean check_led_mode(const gchar* v, GHashTable*) { return one_of_words(v, {"flash", "on", "off"}); }
gboolean check_boot_state(const gchar* v, GHashTable*) { return one_of_words(v, {"last", "on", "off"}); }
gboolean check_activation(const gchar* v, GHashTable*) { return one_of_words(v, {"single", "double"}); }
gboolean check_alert(const gchar* v, GHashTable*) { return one_of_words(v, {"all", "beep", "vibration"}); }
gboolean check_overlay_position(const gchar* v, GHashTable*)
{
    return one_of_words(v, {"topleft", "topright", "bottomleft", "bottomright", "top", "bottom", ""});
}
gboolean check_pre_buffer_length(const gchar* v, GHashTable*) { return one_of_numbers(v, {30, 60, 90, 120}); }
// A list of steps and not a range: "25" is accepted, while "15" is refused although it lies
// between two steps.
gboolean check_zipstream_strength(const gchar* v, GHashTable*)
{
    return one_of_numbers(v, {10, 20, 25, 30, 40, 50, 60, 70, 80, 90, 100});
}
gboolean check_capture_frequency(const gchar* v, GHashTable*) { return one_of_numbers(v, {50, 60}); }
// A text without digits reads as 0 and is refused along with negative numbers.
gboolean check_positive(const gchar* v, GHashTable*) { return v && number(v) > 0; }

// Accepted when the resolution is the largest visible one of capture mode 1 or 2.
gboolean check_resolution(const gchar* value, GHashTable*)
{
    int width = 0, height = 0;
    // Both numbers are required: "1920x1080" yields two, while "1920" yields one and is refused.
    if (!value || sscanf(value, "%dx%d", &width, &height) != 2) return FALSE;
    gboolean ok = FALSE;
    if (libs_kelvane_init() == 0) {
        // Either mode may match. A query that fails counts as no match, and if the library cannot
        // be initialised no resolution is accepted.
        for (int mode : {1, 2}) {
            int w = 0, h = 0;
            if (get_max_resolution_non_hidden_r(&w, &h, mode, 0) == 0 && w == width && h == height)
                ok = TRUE;
        }
    }
    libs_kelvane_free();
    return ok;
}

} // namespace

// Leaves only the file of the row that matches the value. For "1280x720", capture_mode_1 is
// removed and capture_mode_2 is created. A null value or one that matches no row removes all the
// files. The caller passes its own name so that the log line points to the setting's callback and
// not to this helper.
void kestrove_conf::update_marker_files(const MarkerRow* rows, size_t count, const gchar* value,
                                        const char* function)
{
    const MarkerRow* chosen = nullptr;
    for (size_t i = 0; i < count && !chosen; ++i)
        if (value && g_ascii_strcasecmp(rows[i].text, value) == 0) chosen = &rows[i];
    for (size_t i = 0; i < count; ++i) {
        if (&rows[i] != chosen) {
            // The result is ignored because the file is often absent already.
            g_unlink(rows[i].file);
            continue;
        }
        // Only the existence of the file counts. It is created empty, or emptied if it was there,
        // and closed at once.
        int fd = open(rows[i].file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            debug_log(3, "[ERROR]<%s:%d> Failed to create %s: %s", function, __LINE__, rows[i].file,
                      g_strerror(errno));
        else
            close(fd);
    }
}

extern "C" {

// The target must point to a gint32. "on" stores 0x2001, for example. A null or unknown word logs
// a warning and leaves the target as it was, so the caller should give it a value beforehand.
void parse_front_led(const gchar* value, gpointer target)
{
    struct { const char* word; gint32 pattern; } patterns[] = {
        {"flash", 0x2002}, {"on", 0x2001}, {"off", 0x2000}};
    for (const auto& p : patterns)
        if (value && g_ascii_strcasecmp(value, p.word) == 0) {
            *static_cast<gint32*>(target) = p.pattern;
            return;
        }
    g_warning("Unknown front LED mode %s", value ? value : "(null)");
}

// The key is not needed, because the table binds this callback to a single setting.
void change_capture_mode(const gchar*, const gchar* value)
{
    kestrove_conf::update_marker_files(kCaptureModeFiles, G_N_ELEMENTS(kCaptureModeFiles), value,
                                       __func__);
}

void change_capture_frequency(const gchar*, const gchar* value)
{
    kestrove_conf::update_marker_files(kCaptureFrequencyFiles, G_N_ELEMENTS(kCaptureFrequencyFiles),
                                       value, __func__);
}

// Both audio parameters follow the one setting, as "yes" or "no". A parameter that fails is logged
// and does not keep the other from being set.
void change_audio_enabled(const gchar* key, const gchar* value)
{
    gboolean enabled = FALSE;
    qsto_parse_gboolean(value, &enabled);
    cli_options options;
    cli_resetOptions(&options);
    for (const char* param : kAudioParams) {
        // Reset for each parameter, so an earlier failure is not reported again for the next one.
        int err = 0;
        cli_setCustomParam(param, enabled ? "yes" : "no", &options, &err);
        if (err != 0) DEBUG_LOG_WARNING("Failed to change parameter %s, errcode=%d", param, err);
    }
    int err = 0;
    // Runs once, after both parameters have been put into options, even if one of them failed.
    cli_sync(&options, &err);
    if (err != 0) DEBUG_LOG_WARNING("Failed to sync parameters for %s, errcode=%d", key, err);
}

// The parser decides which type a reader must supply. capture_frequency is checked as a number but
// parsed as a string, and its callback compares text as well. The last column holds the change
// callback or null. The row with the null key ends the table, so new settings go above it.
const qsto_conf_item kestrove_conf_items[] = {
    {1, "recording_resolution", "recording", "1920x1080", check_resolution, qsto_parse_string, change_capture_mode},
    {1, "front_led_mode", "kestrove", "on", check_led_mode, parse_front_led, nullptr},
    {1, "ext_recording_param", "recording", "", qsto_default_check, qsto_parse_string, nullptr},
    {1, "scrubbing_recording", "recording", "resolution=640x360&fps=1&videozstrength=off&videokeyframeinterval=1&audio=0", qsto_default_check, qsto_parse_string, nullptr},
    {1, "boot_state_stealth", "boot-state", "off", check_boot_state, qsto_parse_string, nullptr},
    {1, "boot_state_mute", "boot-state", "off", check_boot_state, qsto_parse_string, nullptr},
    {1, "boot_state_recording", "boot-state", "off", check_boot_state, qsto_parse_string, nullptr},
    {1, "recording_activation_mode", "kestrove", "single", check_activation, qsto_parse_string, nullptr},
    {1, "double_tap_interval", "kestrove", "500", range<100, 1000>, qsto_parse_int, nullptr},
    {1, "pre_buffer_enabled", "kestrove", "true", qsto_check_gboolean, qsto_parse_gboolean, nullptr},
    {1, "audio_capture_enabled", "recording", "true", qsto_check_gboolean, qsto_parse_gboolean, change_audio_enabled},
    {1, "audio_channels", "recording", "1", range<1, 2>, qsto_parse_int, nullptr},
    {1, "pre_buffer_audio", "recording", "on", qsto_check_gboolean, qsto_parse_gboolean, nullptr},
    {1, "pre_buffer_length", "recording", "90", check_pre_buffer_length, qsto_parse_int, nullptr},
    {1, "mute_allowed", "kestrove", "true", qsto_check_gboolean, qsto_parse_gboolean, nullptr},
    {1, "stealth_mode_allowed", "kestrove", "true", qsto_check_gboolean, qsto_parse_gboolean, nullptr},
    {1, "alert_type", "kestrove", "all", check_alert, qsto_parse_string, nullptr},
    {1, "overlay_enabled", "recording", "true", qsto_check_gboolean, qsto_parse_gboolean, nullptr},
    {1, "overlay_text", "recording", "%F %T #M", qsto_default_check, qsto_parse_string, nullptr},
    {1, "overlay_position", "recording", "bottomright", check_overlay_position, qsto_parse_string, nullptr},
    {1, "zipstream_enabled", "recording", "true", qsto_check_gboolean, qsto_parse_gboolean, nullptr},
    {1, "zipstream_strength", "recording", "10", check_zipstream_strength, qsto_parse_int, nullptr},
    {1, "capture_frequency", "recording", "60", check_capture_frequency, qsto_parse_string, change_capture_frequency},
    {1, "storage_monitor_interval", "kestrove", "300", check_positive, qsto_parse_int, nullptr},
    {1, "compression_1080p", "recording", "50", range<0, 100>, qsto_parse_int, nullptr},
    {1, "compression_720p", "recording", "50", range<0, 100>, qsto_parse_int, nullptr},
    {1, "main_camera_button_disabled", "kestrove", "false", qsto_check_gboolean, qsto_parse_gboolean, nullptr},
    {1, "overlay_shows_user_id", "kestrove", "false", qsto_check_gboolean, qsto_parse_gboolean, nullptr},
    {1, "overlay_shows_location", "kestrove", "false", qsto_check_gboolean, qsto_parse_gboolean, nullptr},
    {0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Exported so that it can be found in the loaded module. It ties the table to KESTROVE_CONF_PATH.
G_MODULE_EXPORT qsto_conf_parser* kestrove_create_conf_parser(void)
{
    return qsto_create_conf_parser(kestrove_conf_items, KESTROVE_CONF_PATH);
}

} // extern "C"
