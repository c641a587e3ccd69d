/*
 * Creates an ext4 file system by running mkfs.ext4 as a child process, mounts it, and proves a
 * mount by writing and removing a small file. The functions take the device path of an already
 * opened mapping and keep no state between calls. The test mount is built on the ordinary mount
 * function, so it runs under the same mount flags. Failures travel through GError: the step that
 * fails sets the error and an outer step may put context in front of it. Timing supplies the
 * durations in the log messages and has no effect on the outcome.
 */
#include "activation/drasmol/filesystem.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// g_dir_make_tmp replaces the six X characters to get an unused name in the temporary directory.
constexpr const char* kTestDirTemplate = "sdcard_test_mnt_XXXXXX";
constexpr const char* kTestFile = "test_file.txt";
constexpr const char* kTestContent = "** TEST **";

GQuark error_quark() { return g_quark_from_static_string("drasmol-filesystem"); }

// Puts `prefix` in front of the message of `*error` (set by the failed step).
void prefix_error(GError** error, const std::string& prefix)
{
    if (error && *error) g_prefix_error(error, "%s", prefix.c_str());
}

bool write_test_file(const std::string& path, GError** error)
{
    // O_EXCL makes an existing file or link of that name an error, so the test cannot overwrite
    // data already on the card.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        g_set_error_literal(error, error_quark(), errno, g_strerror(errno));
        return false;
    }
    size_t len = std::strlen(kTestContent);
    ssize_t n = ::write(fd, kTestContent, len);
    // The content is 10 bytes. A write that returns 4 sets no errno, so it is turned into EIO; the
    // first failure is kept and later ones do not replace it.
    int err = n < 0 ? errno : size_t(n) != len ? EIO : 0;
    // Without the fsync the data could still sit in the page cache and a failing card would pass
    // the test.
    if (::fsync(fd) != 0 && !err) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (err) {
        g_set_error_literal(error, error_quark(), err, g_strerror(err));
        return false;
    }
    return true;
}

// Expects the file system to be mounted on `dir` and takes over unmounting it on each path. After
// a failed write or unlink the unmount result is ignored, so the first error is the one reported;
// after a good test a failed unmount fails the test.
bool mounted_test(const std::string& dir, GError** error)
{
    std::string file = dir + "/" + kTestFile;
    if (!write_test_file(file, error)) {
        prefix_error(error, "could not write test file '" + file + "', ");
        (void)::umount(dir.c_str());
        return false;
    }
    if (::unlink(file.c_str()) != 0) {
        // Saved at once, because the calls that build the message may change errno.
        int err = errno;
        g_set_error(error, error_quark(), err, "unable to remove test file '%s': %s", file.c_str(), g_strerror(err));
        (void)::umount(dir.c_str());
        return false;
    }
    if (::umount(dir.c_str()) != 0) {
        int err = errno;
        g_set_error(error, error_quark(), err, "unable to unmount volume, unable to unmount %s: %s",
                    dir.c_str(), g_strerror(err));
        return false;
    }
    return true;
}

} // namespace

void Timing::begin()
{
    started = clock_gettime(CLOCK_MONOTONIC, &start) == 0;
    // Clearing this lets one object be reused without an old end time being paired with the new
    // start.
    ended = false;
}

void Timing::finish() { ended = started && clock_gettime(CLOCK_MONOTONIC, &end) == 0; }

std::string Timing::elapsed() const
{
    if (!started || !ended) return "<invalid>";
    long sec = long(end.tv_sec - start.tv_sec);
    long nsec = long(end.tv_nsec - start.tv_nsec);
    // Borrows a second when the nanoseconds go negative: from 10 s 900000000 ns to 12 s 100000000
    // ns gives 2 and -800000000, which becomes 1 and 200000000 and prints as "1.200000".
    if (nsec < 0) {
        --sec;
        nsec += 1000000000L;
    }
    if (sec < 0) return "<invalid>";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%ld.%06ld", sec, nsec / 1000);
    return buf;
}

bool make_filesystem(const std::string& mapped, const std::string& label, bool ssd, bool verbose,
                     GError** error)
{
    // Each element reaches mkfs.ext4 as one argument, so a label with spaces needs no quoting.
    std::vector<std::string> args = {kMkfsPath, mapped, "-L", label, "-F", "-E",
                                     ssd ? kMkfsSsdOptions : kMkfsOptions};
    // These pointers lead into the strings of `args`, which must stay unchanged until the child
    // has been started; the null entry ends the list.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    g_message("Creating ext4 filesystem on '%s' with %s, label=%s", mapped.c_str(), kMkfsPath, label.c_str());
    if (verbose) {
        g_message("MKFS command line:");
        for (const std::string& a : args) std::printf("%s ", a.c_str());
        std::printf("\n");
        std::fflush(stdout);
    }
    // Standard input is /dev/null (drasmol's own may have carried the passphrase).
    auto flags = GSpawnFlags(verbose ? 0 : G_SPAWN_STDOUT_TO_DEV_NULL);
    // Standard error is captured in both modes, as it is the source of the reason given on
    // failure; `verbose` affects standard output alone.
    gchar* err_text = nullptr;
    gint wait_status = 0;
    Timing t;
    t.begin();
    GError* spawn_error = nullptr;
    gboolean ran = g_spawn_sync(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, nullptr,
                                &err_text, &wait_status, &spawn_error);
    t.finish();
    // False means the program could not be run at all, so there is no wait status to look at.
    if (!ran) {
        g_propagate_prefixed_error(error, spawn_error, "unable to spawn mkfs.ext4, ");
        return false;
    }
    std::string reason = err_text ? err_text : "";
    g_free(err_text);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    if (wait_status != 0) {
        // The wait status is encoded: exit code 1 arrives as 256 and is decoded back to 1. A child
        // killed by a signal has no exit code, so the raw status is reported, 9 for SIGKILL.
        int code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : wait_status;
        g_set_error(error, error_quark(), code, "mkfs.ext4 failed with code %d. Extra info: %s", code,
                    reason.empty() ? "(none)" : reason.c_str());
        return false;
    }
    g_message("mkfs.ext4 operation took %s seconds", t.elapsed().c_str());
    return true;
}

bool mount_filesystem(const std::string& mapped, const std::string& target, GError** error)
{
    Timing t;
    t.begin();
    int r = ::mount(mapped.c_str(), target.c_str(), "ext4",
                    MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME | MS_NODIRATIME, nullptr);
    t.finish();
    if (r != 0) {
        int err = errno;
        g_set_error(error, error_quark(), err, "unable to mount %s: %s", mapped.c_str(), g_strerror(err));
        return false;
    }
    g_message("Successfully mounted '%s' -> '%s' (%s, ext4) in %s secs", mapped.c_str(), target.c_str(),
              "rw", t.elapsed().c_str());
    return true;
}

bool test_mount(const std::string& mapped, GError** error)
{
    GError* err = nullptr;
    gchar* dir = g_dir_make_tmp(kTestDirTemplate, &err);
    if (!dir) {
        g_propagate_prefixed_error(error, err, "creation of mountpoint failed, ");
        return false;
    }
    std::string path(dir);
    g_free(dir);
    // The second step runs only once the mount has worked, and it unmounts again before the
    // directory is removed below. If that unmount failed, the removal fails too and adds a
    // warning, while the result is already false.
    bool ok = mount_filesystem(mapped, path, error) && mounted_test(path, error);
    if (g_rmdir(path.c_str()) != 0)
        g_warning("unable to remove mountpoint '%s': %s", path.c_str(), g_strerror(errno));
    return ok;
}
