/*
 * Puts a text overlay on the picture through a D-Bus service and takes it off again. Configuring
 * comes first, since it fills the flags and the badge from which the text is composed. Creating
 * then expands the configured text, sends it and keeps the returned object path, which is what
 * destroying needs later. An empty path means that there is nothing to remove.
 */
#include "overlay.h"

#include "base/glib.h"
#include "debug_log.h"
#include "kestrove.h"
#include "pirrel.h"
#include "pordane.h"

#include <gio/gio.h>

namespace {

constexpr int kTimeoutMs = 5000;
constexpr const char* kService = "com.norv.Overlay2";
constexpr const char* kPath = "/com/norv/Overlay2";
constexpr const char* kInterface = "com.norv.Overlay2.Factory";

void replace_all(std::string& s, const std::string& from, const std::string& to)
{
    // The search resumes behind the inserted text, so a replacement that itself contains `from`
    // cannot loop. `from` must not be empty, as that would match forever.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// Blocks the calling thread for up to kTimeoutMs while waiting for the reply. `args` is consumed
// on both paths: the D-Bus call sinks a floating variant, and without a connection it is released
// here. The caller owns the returned reply.
GVariant* call(const char* method, GVariant* args, const GVariantType* reply_type, GError** error)
{
    GDBusConnection* conn = kestrove_new_system_connection(error);
    if (!conn) {
        if (args) g_variant_unref(g_variant_ref_sink(args));
        return nullptr;
    }
    GVariant* r = g_dbus_connection_call_sync(conn, kService, kPath, kInterface, method, args, reply_type,
                                              G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, error);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    return r;
}

} // namespace

void kestrove_overlay_configure(kestrove_overlay* overlay, qsto_conf_parser* conf, const char* user_id_path)
{
    overlay->enabled = kestrove_conf_bool(conf, "overlay_enabled");
    overlay->shows_user_id = kestrove_conf_bool(conf, "overlay_shows_user_id");
    overlay->shows_location = kestrove_conf_bool(conf, "overlay_shows_location");
    // Cleared before the early returns, so configuring again cannot keep an old badge.
    overlay->has_badge = false;
    overlay->badge_id.clear();
    if (!overlay->shows_user_id || !user_id_path) return;
    gchar* content = nullptr;
    bwc::GErrorSlot err;
    if (!g_file_get_contents(user_id_path, &content, nullptr, err.out())) {
        DEBUG_LOG_WARNING("Failed to open '%s': %s", user_id_path, err.message());
        return;
    }
    // The badge is the third part, which holds everything after the second newline: "a\nb\nc"
    // gives "c", while "a\nb" has two parts and gives no badge.
    gchar** parts = g_strsplit(content, "\n", 3);
    if (g_strv_length(parts) == 3) {
        overlay->badge_id = parts[2];
        overlay->has_badge = true;
    } else {
        DEBUG_LOG_WARNING("The content in file '%s' is not complete", user_id_path);
    }
    g_strfreev(parts);
    g_free(content);
}

std::string kestrove_overlay_text(const kestrove_overlay* overlay, const std::string& text, const std::string& serial)
{
    std::string out = text;
    replace_all(out, "#M", serial);
    if (overlay->shows_location || overlay->shows_user_id) {
        // With serial "S1" and badge "77", "Cam #M" becomes "Cam S1\n#D 77" when the location is
        // shown; otherwise 15 spaces stand in place of "#D".
        out += overlay->shows_location ? "\n#D" : "\n" + std::string(15, ' ');
        if (overlay->has_badge) out += " " + overlay->badge_id;
    }
    return out;
}

gboolean kestrove_create_overlay(kestrove_overlay* overlay, qsto_conf_parser* conf, GError** error)
{
    const std::string text = kestrove_conf_string(conf, "overlay_text");
    // No text means no overlay and still counts as success; the bus is not contacted.
    if (text.empty()) return TRUE;
    bwc::GErrorSlot err;
    if (overlay->shows_location && !pirrel_init(err.out())) {
        g_set_error(error, KESTROVE_OVERLAY_ERROR, -1, "failed to initialize the dynamic overlay: %s", err.message());
        return FALSE;
    }
    gchar* serno = nullptr;
    std::string serial = KESTROVE_FALLBACK_SERIAL;
    if (pordane_read_serno(&serno, err.out())) serial = serno;
    else DEBUG_LOG_WARNING("Failed to get serial number: %s", err.message());
    g_free(serno);

    overlay->text = kestrove_overlay_text(overlay, text, serial);
    overlay->position = kestrove_conf_string(conf, "overlay_position");
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&b, "{ss}", "Text", overlay->text.c_str());
    if (!overlay->position.empty()) g_variant_builder_add(&b, "{ss}", "Position", overlay->position.c_str());
    GVariant* r = call("CreateTextOverlay", g_variant_new("(a{ss})", &b), G_VARIANT_TYPE("(o)"), err.out());
    if (!r) {
        g_set_error(error, KESTROVE_OVERLAY_ERROR, -1, "failed to create text overlay '%s': %s", text.c_str(),
                    err.message());
        return FALSE;
    }
    const gchar* path = nullptr;
    g_variant_get(r, "(&o)", &path);
    // Copies the string, which is borrowed from `r`, before `r` is released. A path already held
    // is overwritten, so destroy the earlier overlay first.
    overlay->path = path;
    g_variant_unref(r);
    return TRUE;
}

gboolean kestrove_destroy_overlay(kestrove_overlay* overlay, GError** error)
{
    if (overlay->path.empty()) return TRUE;
    // Emptied before the call, so after a failed removal a second destroy returns TRUE without
    // trying again.
    const std::string path = std::exchange(overlay->path, std::string());
    bwc::GErrorSlot err;
    GVariant* r = call("RemoveOverlay", g_variant_new("(o)", path.c_str()), nullptr, err.out());
    if (!r) {
        g_set_error(error, KESTROVE_OVERLAY_ERROR, -1, "failed to remove overlay '%s': %s", path.c_str(), err.message());
        return FALSE;
    }
    g_variant_unref(r);
    return TRUE;
}
