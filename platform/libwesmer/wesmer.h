/* Whole-file replacement with synchronisation (stand-in for the platform's closed file library).
 *
 * wesmer_set_file_contents_with_sync() writes the text to a temporary file beside the path, flushes
 * it to the device, renames it over the path and flushes the directory, so that after a power cut
 * the path holds either the old or the new contents, never a mixture or an empty file.
 */
#ifndef WESMER_H
#define WESMER_H

#include <glib.h>

G_BEGIN_DECLS

#define WESMER_ERROR (wesmer_error_quark())
GQuark wesmer_error_quark(void);

/* Replaces the file at `path` with `length` bytes of `contents` (-1: `contents` is terminated).
 * The new file is created with mode 0644. On failure returns FALSE with `error` set (code: the
 * errno of the failing step) and the old file stays in place. */
gboolean wesmer_set_file_contents_with_sync(const char* path, const char* contents, gssize length,
                                            GError** error);

G_END_DECLS

#endif
