/* Video streams of the camera's video pipeline: the list of streams, each stream's settings and
 * its live information (running flag, statistics), as maps of named values.
 *
 * Stand-in for the platform's closed video library. This one reads the key file
 * "<state dir>/streams" (default "/run/krasna") at every call, so a test can change the streams
 * between two calls: one group per stream (the group name is the stream's id), with keys
 * "settings.<key>" and "info.<key>". A stream without any "settings." ("info.") key has no
 * settings (information) map; a stream whose group is gone has neither.
 */
#ifndef KRASNA_H
#define KRASNA_H

#include <glib-object.h>

G_BEGIN_DECLS

#define KRASNA_ERROR (krasna_error_quark())
GQuark krasna_error_quark(void);
typedef enum { KRASNA_ERROR_FAILED = 1 } KrasnaError;

#define KRASNA_TYPE_STREAM (krasna_stream_get_type())
G_DECLARE_FINAL_TYPE(KrasnaStream, krasna_stream, KRASNA, STREAM, GObject)

typedef struct _KrasnaMap KrasnaMap;

/* Every stream, in the file's order: a list of KrasnaStream (full references; free with
 * g_list_free_full(list, g_object_unref)). NULL with `error` set when the streams cannot be read;
 * NULL without an error when there are none. */
GList* krasna_stream_get_all(GError** error);

/* The stream's id (its group name). */
const char* krasna_stream_get_id(KrasnaStream* stream);

/* The stream's settings and information now, or NULL when it has none. Release with
 * krasna_map_unref(). */
KrasnaMap* krasna_stream_get_settings(KrasnaStream* stream);
KrasnaMap* krasna_stream_get_info(KrasnaStream* stream);

/* A value of the map, or `fallback` when the key is missing or not of that kind (a decimal number
 * up to 4294967295; "true"/"false"). */
guint32 krasna_map_get_uint32(KrasnaMap* map, const char* key, guint32 fallback);
gboolean krasna_map_get_boolean(KrasnaMap* map, const char* key, gboolean fallback);
void krasna_map_unref(KrasnaMap* map);

/* Directory of the streams file (tests). */
void krasna_set_state_dir(const char* dir);

G_END_DECLS

#endif
