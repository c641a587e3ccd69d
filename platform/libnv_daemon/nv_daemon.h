/* Daemonisation under a user and group, with a pid file.
 *
 * Stand-in for the platform's daemon library. nvsd_daemon() sets the file mode mask, optionally
 * puts the process in the background and optionally runs it as the given user and group;
 * nvsd_create_pid_file() then writes the pid file "/run/<name>/<name>.pid" and tells the
 * original foreground process, which waits for it, that start-up is far enough to leave.
 */
#ifndef NV_DAEMON_H
#define NV_DAEMON_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Flag bits of nvsd_daemon(). */
#define NVSD_FLAG_SWITCH_USER 2 /* run as `user` and `group` (needs root unless already them) */
#define NVSD_FLAG_NO_FORK 8     /* stay in the foreground */

/* Prepares the process to run as the daemon `name`:
 * - `mask` (may be null) becomes the file mode mask;
 * - without NVSD_FLAG_NO_FORK the process moves to the background: the caller's process waits
 *   until nvsd_create_pid_file() has run (or the daemon has died) and then exits, 0 or 1;
 *   the daemon runs in a new session with "/" as working directory and standard input, output
 *   and error on "/dev/null";
 * - with NVSD_FLAG_SWITCH_USER the directory "/run/<name>" is created for the user and the
 *   process takes on the user's id, the group's id and the user's supplementary groups.
 * Returns 0, or -1 with *error (when error is not null) set to a new text the caller frees with
 * free(). A failure to switch the user leaves the process running as before. */
int nvsd_daemon(const char* name, const mode_t* mask, const char* user, const char* group,
                unsigned flags, char** error);

/* Writes the pid file of the daemon named in nvsd_daemon() and keeps it locked while the process
 * lives; a pid file locked by a running instance is a failure. Releases the waiting foreground
 * process either way. Returns 0 or -1 (errno set). */
int nvsd_create_pid_file(void);

/* The pid file's path for `name` (a new text, free() it). */
char* nvsd_pid_file_path(const char* name);

/* Replaces the base directory of the pid files (default "/run"; null restores it); for tests. */
void nvsd_set_run_dir(const char* dir);

#ifdef __cplusplus
}
#endif

#endif
