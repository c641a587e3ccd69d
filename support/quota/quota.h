// The kernel's block quota of one user on one file system, as the log collector's quota monitor
// and the quota lookup service read it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>

namespace bwc::quota {

struct UserQuota {
    uint64_t hard_limit = 0; // bytes (the kernel counts limits in 1024-byte blocks)
    uint64_t soft_limit = 0; // bytes
    uint64_t usage = 0;      // bytes in use now
};

// Q_GETQUOTA for the user quota of `uid` on the block device `device`. The error is the errno
// the kernel answered (ESRCH: quotas are not switched on for that file system).
std::expected<UserQuota, int> get_user_quota(const char* device, uid_t uid);

// Limits in 1024-byte blocks as bytes; a value too large for 64 bits stays at the maximum.
uint64_t blocks_to_bytes(uint64_t blocks);

} // namespace bwc::quota
