// The recording's text overlay on the platform's overlay service (com.norv.Overlay2): the
// configured text with the device serial number for "#M", and optionally a second line with the
// position placeholder "#D" and the user's badge id. Created once at start, removed at shutdown.
#pragma once

#include "quesko.h"

#include <glib.h>

#include <string>

#define KESTROVE_OVERLAY_ERROR (g_quark_from_static_string("kestrove_overlay"))

// The serial number used when the device's cannot be read.
inline constexpr const char* KESTROVE_FALLBACK_SERIAL = "04E1F7000000";

struct kestrove_overlay {
    gboolean enabled = FALSE;
    gboolean shows_user_id = FALSE;
    gboolean shows_location = FALSE;
    std::string badge_id;  // empty: none
    bool has_badge = false;
    std::string path;      // the service's object, once created
    std::string text;      // the text sent
    std::string position;
};

// Reads the settings and, when the user id is shown, the badge id from `user_id_path` (the third
// newline-separated part; may be null).
void kestrove_overlay_configure(kestrove_overlay* overlay, qsto_conf_parser* conf, const char* user_id_path);

// The text sent for `text` with `serial` (pure).
std::string kestrove_overlay_text(const kestrove_overlay* overlay, const std::string& text, const std::string& serial);

// Creates the overlay (nothing to do for an empty text). False with `error` set.
gboolean kestrove_create_overlay(kestrove_overlay* overlay, qsto_conf_parser* conf, GError** error);
// Removes a created overlay; the path is forgotten in every case.
gboolean kestrove_destroy_overlay(kestrove_overlay* overlay, GError** error);
