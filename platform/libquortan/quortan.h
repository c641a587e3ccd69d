/* Shared status cache: named groups of typed parameters that other processes (the video overlay)
 * read.
 *
 * Stand-in for the platform's closed status-cache library. This one keeps each group as a key file
 * "<dir>/<group>" (default dir "/run/quortan"), replaced atomically and guarded by a lock file, so
 * writers and readers in different processes see whole updates.
 */
#ifndef QUORTAN_H
#define QUORTAN_H

#include <glib.h>
#include <stddef.h>

G_BEGIN_DECLS

#define QUORTAN_TYPE_INT 1
#define QUORTAN_TYPE_UINT 2
#define QUORTAN_TYPE_STRING 3 /* value holds `size` bytes, the closing zero included */

#define QUORTAN_SET_CREATE 2 /* quortan_set_group: create missing parameters */

typedef struct {
    const char* name;
    size_t size;
    const void* value;
    int type;
} quortan_param;

/* Creates a group of `size` bytes (flags 0). Returns 0, or a negative value with errno set:
 * EEXIST when the group exists, EINVAL for a bad name, size or flags. */
int quortan_create_group(const char* group, size_t size, int flags);

/* Writes the quortan_param records of `params` into the group. With flags 0 every parameter must
 * exist already (ENOENT otherwise) with the same type (EINVAL); with QUORTAN_SET_CREATE missing
 * ones are created. All parameters together must fit the group's size (ENOSPC). ENOENT when the
 * group does not exist. Returns 0, or a negative value with errno set. */
int quortan_set_group(const char* group, GList* params, int flags);

/* Reads a parameter into `buf` (at most `size` bytes). Returns the parameter's size and its type in
 * `*type`, or a negative value with errno set (ENOENT for a missing group or parameter). */
int quortan_get_param(const char* group, const char* name, void* buf, size_t size, int* type);

/* Size of a group, or a negative value with errno set. */
long quortan_group_size(const char* group);

/* Directory of the cache; the default is "/run/quortan". */
void quortan_set_dir(const char* dir);

G_END_DECLS

#endif
