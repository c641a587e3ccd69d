// Settings of the operation control daemon: the item table shared by its settings plug-in and the
// daemon, with the checks, parsers and apply actions of its rows.
#pragma once

#include "quesko.h"

#include <cstddef>

#define KESTROVE_CONF_PATH "/etc/tessor/kestrove.cfg"

extern "C" {

extern const qsto_conf_item kestrove_conf_items[];

// The daemon's parser over KESTROVE_CONF_PATH.
qsto_conf_parser* kestrove_create_conf_parser(void);

// "flash", "on", "off" (any case) into a 32-bit LED pattern 0x2002, 0x2001, 0x2000.
void parse_front_led(const gchar* value, gpointer target);

// Apply actions (run by the settings service when it accepts a value).
void change_capture_mode(const gchar* key, const gchar* value);
void change_capture_frequency(const gchar* key, const gchar* value);
void change_audio_enabled(const gchar* key, const gchar* value);
}

namespace kestrove_conf {

// One marker file that stands for one value of a setting.
struct MarkerRow {
    const char* text;
    const char* file;
};

// Writes the file of the first row whose text matches `value` (ASCII case-insensitive) empty and
// deletes the files of every other row; `function` names the caller in the failure lines.
void update_marker_files(const MarkerRow* rows, size_t count, const gchar* value,
                         const char* function);

} // namespace kestrove_conf
