// Atomic file writer: replaces a file's contents so that a reader sees either the old or the new
// contents, never a mixture. The data goes to "<path>.tmp" (created exclusively), is flushed to the
// device, optionally given an owner and group, and renamed over the path; the parent directory is
// flushed on request. On every failure the old contents of the path stay in place.
#pragma once

#include "base/error.h"

#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace bwc::safeio {

// The system calls the writer makes, so tests can fail each step. Each returns what the system
// call returns (-1 with errno set on failure).
struct Ops {
    int (*unlink)(const char* path);
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void* buf, size_t n);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*chown)(const char* path, uid_t uid, gid_t gid);
    int (*rename)(const char* from, const char* to);
};
const Ops& system_ops();

// Owner or group id that leaves that one unchanged.
inline constexpr int kUnchanged = -1;

Status WriteFileWithOwner(const std::string& path, std::span<const char> data, mode_t mode,
                          bool sync_dir, int uid, int gid, const Ops& ops = system_ops());

// The same operation without the ownership step.
Status WriteFile(const std::string& path, std::span<const char> data, mode_t mode, bool sync_dir,
                 const Ops& ops = system_ops());

inline Status WriteFile(const std::string& path, std::string_view data, mode_t mode, bool sync_dir)
{
    return WriteFile(path, std::span<const char>(data.data(), data.size()), mode, sync_dir);
}
inline Status WriteFileWithOwner(const std::string& path, std::string_view data, mode_t mode,
                                 bool sync_dir, int uid, int gid)
{
    return WriteFileWithOwner(path, std::span<const char>(data.data(), data.size()), mode,
                              sync_dir, uid, gid);
}

} // namespace bwc::safeio
