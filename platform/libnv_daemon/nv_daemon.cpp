/*
 * Turns the calling process into a named daemon and records its pid in a locked file. nvsd_daemon
 * stores the name, then moves to the background and switches user as the flags ask;
 * nvsd_create_pid_file relies on that stored name, so it comes second. A pipe joins the two steps:
 * the foreground process blocks on it until the daemon writes a byte or dies. The name, base
 * directory and both descriptors are shared by the whole process.
 */
#include "nv_daemon.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string g_name;
std::string g_run_dir = "/run";
// Is -1 when there was no fork or the waiting process has already been released.
int g_ready_fd = -1;  // write end of the pipe the foreground process waits on
// Stays open on purpose, since closing it would give up the lock.
int g_pid_fd = -1;    // the locked pid file

int fail(char** error, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Returns -1 so that callers can report and leave in one statement. The text is allocated, and the
// caller frees it.
int fail(char** error, const char* fmt, ...)
{
    if (error) {
        va_list ap;
        va_start(ap, fmt);
        if (vasprintf(error, fmt, ap) < 0) *error = nullptr;
        va_end(ap);
    }
    return -1;
}

// Waits in the original process for the daemon to report, then leaves.
[[noreturn]] void wait_for_daemon(int ready)
{
    char c = 0;
    ssize_t n;
    do n = read(ready, &c, 1); while (n < 0 && errno == EINTR);
    // One byte means start-up got far enough; end of file means the daemon ended without
    // reporting. _exit skips exit handlers and buffers shared with the daemon.
    _exit(n == 1 ? 0 : 1);
}

int background(char** error)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return fail(error, "pipe: %s", strerror(errno));
    pid_t pid = fork();
    if (pid < 0) return fail(error, "fork: %s", strerror(errno));
    if (pid > 0) {
        // Without this the process would hold a write end itself and never see end of file if the
        // daemon died.
        close(p[1]);
        wait_for_daemon(p[0]);
    }
    close(p[0]);
    if (setsid() < 0) return fail(error, "setsid: %s", strerror(errno));
    pid = fork();  // the session leader leaves, so the daemon never regains a terminal
    if (pid < 0) return fail(error, "fork: %s", strerror(errno));
    if (pid > 0) _exit(0);
    g_ready_fd = p[1];
    if (chdir("/") != 0) return fail(error, "chdir /: %s", strerror(errno));
    int null = open("/dev/null", O_RDWR);
    if (null < 0) return fail(error, "open /dev/null: %s", strerror(errno));
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    // If standard descriptors were closed at start, `null` may itself be 0, 1 or 2 and must then
    // stay open.
    if (null > 2) close(null);
    return 0;
}

int switch_user(const char* user, const char* group, char** error)
{
    if (!user || !group) return fail(error, "no user or group given");
    struct passwd* pw = getpwnam(user);
    if (!pw) return fail(error, "unknown user %s", user);
    struct group* gr = getgrnam(group);
    if (!gr) return fail(error, "unknown group %s", group);
    uid_t uid = pw->pw_uid;
    gid_t gid = gr->gr_gid;
    // Without root the call succeeds only if the process already has both ids, and the directory
    // is not created here.
    if (geteuid() != 0) {
        if (geteuid() == uid && getegid() == gid) return 0;
        return fail(error, "cannot run as %s:%s without root", user, group);
    }
    std::string dir = g_run_dir + "/" + g_name;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return fail(error, "mkdir %s: %s", dir.c_str(), strerror(errno));
    if (chown(dir.c_str(), uid, gid) != 0)
        return fail(error, "chown %s: %s", dir.c_str(), strerror(errno));
    // The groups must change first, because after setuid the process no longer has the right to
    // change them.
    if (initgroups(user, gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
        return fail(error, "cannot run as %s:%s: %s", user, group, strerror(errno));
    return 0;
}

void release_foreground()
{
    if (g_ready_fd < 0) return;
    char c = 1;
    ssize_t n;
    do n = write(g_ready_fd, &c, 1); while (n < 0 && errno == EINTR);
    close(g_ready_fd);
    g_ready_fd = -1;
}

} // namespace

extern "C" int nvsd_daemon(const char* name, const mode_t* mask, const char* user,
                           const char* group, unsigned flags, char** error)
{
    if (error) *error = nullptr;
    if (!name || !*name || strchr(name, '/')) return fail(error, "invalid daemon name");
    // Stored before the user switch, which builds the directory path from it.
    g_name = name;
    if (mask) umask(*mask);
    if (!(flags & NVSD_FLAG_NO_FORK) && background(error) != 0) return -1;
    if ((flags & NVSD_FLAG_SWITCH_USER) && switch_user(user, group, error) != 0) return -1;
    return 0;
}

extern "C" char* nvsd_pid_file_path(const char* name)
{
    std::string path = g_run_dir + "/" + name + "/" + name + ".pid";
    return strdup(path.c_str());
}

extern "C" int nvsd_create_pid_file(void)
{
    int rc = -1;
    if (g_name.empty()) {
        errno = EINVAL;
    } else if (g_pid_fd >= 0) {
        // A repeated call succeeds without writing the file again.
        rc = 0;
    } else {
        std::string dir = g_run_dir + "/" + g_name;
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            release_foreground();
            return -1;
        }
        char* path = nvsd_pid_file_path(g_name.c_str());
        int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        free(path);
        if (fd >= 0) {
            char text[32];
            int len = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
            // The file is emptied only once the lock is held, so a second instance cannot wipe the
            // pid of a running one.
            if (lockf(fd, F_TLOCK, 0) == 0 && ftruncate(fd, 0) == 0 &&
                pwrite(fd, text, len, 0) == len) {
                g_pid_fd = fd;
                rc = 0;
            } else {
                int e = errno;
                close(fd);
                errno = e;
            }
        }
    }
    // Releasing the foreground process makes system calls that may change errno, so the value for
    // the caller is kept across it.
    int e = errno;
    release_foreground();
    errno = e;
    return rc;
}

extern "C" void nvsd_set_run_dir(const char* dir)
{
    g_run_dir = dir ? dir : "/run";
}
