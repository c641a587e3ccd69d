/*
 * Both public writers pass through write_file, which differs between them only in the ownership
 * step. Each system call it makes goes through the Ops table, and the first one that fails ends
 * the write with an error naming the step and the path. Up to the rename the target is untouched,
 * so the order of the steps is what protects the old contents.
 */
#include "docked/common/safeio/safeio.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace bwc::safeio {

namespace {

// ::open is variadic, so its address does not fit the three-parameter pointer in Ops.
int sys_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

// "file" gives ".", "/file" gives "/" and "/etc/a.conf" gives "/etc".
std::string parent_dir(const std::string& path)
{
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Continues after short writes: if 4 of 10 bytes are taken, the next call starts at offset 4 with
// 6 left. Empty data makes no call and succeeds.
Status write_all(const Ops& ops, int fd, std::span<const char> data, const std::string& tmp)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ops.write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_error("write " + tmp, errno));
        }
        // A zero return makes no progress and sets no errno, so it is reported as EIO rather than
        // retried forever.
        if (n == 0) return fail(errno_error("write " + tmp, EIO));
        done += static_cast<size_t>(n);
    }
    return {};
}

Status write_file(const std::string& path, std::span<const char> data, mode_t mode, bool sync_dir,
                  bool set_owner, int uid, int gid, const Ops& ops)
{
    const std::string tmp = path + ".tmp";

    // A temporary file left by an earlier failure is removed first.
    if (ops.unlink(tmp.c_str()) != 0 && errno != ENOENT)
        return fail(errno_error("remove " + tmp, errno));

    // O_EXCL makes this fail if the name has reappeared since the unlink, instead of writing into
    // another file.
    int fd = ops.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail(errno_error("open " + tmp, errno));

    // The caller builds the error first, because close and unlink may overwrite errno.
    auto discard = [&](Error e) {
        ops.close(fd);
        ops.unlink(tmp.c_str());
        return fail(std::move(e));
    };
    if (auto st = write_all(ops, fd, data, tmp); !st) return discard(st.error());
    // Flushed before the rename, or a crash could leave the path naming a file whose data never
    // reached the device.
    if (ops.fsync(fd) != 0) return discard(errno_error("sync " + tmp, errno));
    // After a failed close the descriptor must not be closed again, so discard is not used; the
    // temporary stays until the next write removes it.
    if (ops.close(fd) != 0) return fail(errno_error("close " + tmp, errno));

    if (set_owner && (uid != kUnchanged || gid != kUnchanged)) {
        if (ops.chown(tmp.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
            return fail(errno_error("chown " + tmp, errno));
    }
    if (ops.rename(tmp.c_str(), path.c_str()) != 0)
        return fail(errno_error("rename " + tmp + " " + path, errno));

    // The rename changes the directory, which has its own flush. An error from here on is returned
    // although the path already holds the new contents.
    if (sync_dir) {
        const std::string dir = parent_dir(path);
        int dfd = ops.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (dfd < 0) return fail(errno_error("open " + dir, errno));
        if (ops.fsync(dfd) != 0) {
            int err = errno;
            ops.close(dfd);
            return fail(errno_error("sync " + dir, err));
        }
        if (ops.close(dfd) != 0) return fail(errno_error("close " + dir, errno));
    }
    return {};
}

} // namespace

const Ops& system_ops()
{
    static const Ops ops{::unlink, sys_open, ::write, ::fsync, ::close, ::chown, ::rename};
    return ops;
}

Status WriteFileWithOwner(const std::string& path, std::span<const char> data, mode_t mode,
                          bool sync_dir, int uid, int gid, const Ops& ops)
{
    return write_file(path, data, mode, sync_dir, true, uid, gid, ops);
}

Status WriteFile(const std::string& path, std::span<const char> data, mode_t mode, bool sync_dir,
                 const Ops& ops)
{
    return write_file(path, data, mode, sync_dir, false, kUnchanged, kUnchanged, ops);
}

} // namespace bwc::safeio
