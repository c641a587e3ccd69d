/*
 * Builds the path of a core dump and copies the dump from an open descriptor into that file. The
 * prefix from the directory goes into the file name, and that name is the path the copy writes to.
 * Failures come back as results carrying a message, for system errors the errno text. The input
 * descriptor stays the caller's to close, on success and on failure.
 */
#include "dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace bwc::fostrum {

namespace {

constexpr size_t kBlock = 4096;

} // namespace

std::string directory_prefix(std::string dir)
{
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

Result<std::string> dump_file_name(const std::string& prefix, const std::string& name,
                                   const std::string& pid, const std::string& timestamp)
{
    const char* text = timestamp.c_str();
    char* end = nullptr;
    // strtoll leaves errno alone when it succeeds, so an old ERANGE would otherwise look like a
    // failure of this call.
    errno = 0;
    long long seconds = strtoll(text, &end, 10);
    if (end == text) return fail("Invalid timestamp");
    if (errno == ERANGE) return fail(strerror(errno));
    time_t t = time_t(seconds);
    tm utc{};
    errno = 0;
    // A number can fit time_t and still give a year too large for the int in tm; gmtime_r then
    // returns null.
    if (!gmtime_r(&t, &utc)) return fail(strerror(errno ? errno : EOVERFLOW));
    char stamp[64];
    int n = snprintf(stamp, sizeof stamp, "%04d%02d%02d_%02d%02d%02d", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    if (n < 0 || size_t(n) >= sizeof stamp) return fail("Failed to create the coredump filename");
    // Prefix "/d/", name "app", pid "12" and time stamp "0" give "/d/app_12_19700101_000000.core".
    return prefix + name + "_" + pid + "_" + stamp + ".core";
}

Result<uint64_t> save_dump(const std::string& path, int in, const std::string& name)
{
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (out < 0) return fail(strerror(errno));
    char buf[kBlock];
    uint64_t copied = 0;
    int failed = 0;
    for (;;) {
        ssize_t got = read(in, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            failed = errno;
            break;
        }
        if (got == 0) break;
        size_t done = 0;
        while (done < size_t(got)) {
            // A write may take only part of the block, so the loop goes on from where it stopped.
            ssize_t w = write(out, buf + done, size_t(got) - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                // The break leaves only the inner loop; failed carries the error to the check
                // after it. It also keeps the errno value, which close and unlink may overwrite.
                failed = errno;
                break;
            }
            done += size_t(w);
        }
        if (failed) break;
        copied += uint64_t(got);
    }
    if (failed) {
        close(out);
        if (unlink(path.c_str()) != 0)
            fprintf(stderr, "<6>Failed to delete invalid coredump file '%s'\n", path.c_str());
        return fail(strerror(failed));
    }
    struct stat st {};
    // The size has to be read while the file is open, but it is judged only after close, so every
    // path closes the file and an error from close is reported first.
    int stat_rc = fstat(out, &st);
    int stat_err = errno;
    // Data the file system could not keep shows up at close (a full or failing disk).
    if (close(out) != 0) {
        int err = errno;
        unlink(path.c_str());
        return fail(strerror(err));
    }
    if (stat_rc != 0) return fail(strerror(stat_err));
    if (uint64_t(st.st_size) != copied)
        return failf("coredump failed for process '%s', expected %ld bytes got %ld", name.c_str(),
                     long(copied), long(st.st_size));
    return copied;
}

} // namespace bwc::fostrum
