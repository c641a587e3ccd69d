/*
 * Asks the kernel for one user's block quota and converts the two limits to bytes, while the usage
 * passes through unchanged.
 */
#include "quota.h"

#include <sys/quota.h>

#include <cerrno>
#include <limits>

namespace bwc::quota {

uint64_t blocks_to_bytes(uint64_t blocks)
{
    constexpr uint64_t kBlock = 1024;
    // Saturates before multiplying: 2^54 blocks times 1024 is 2^64, which would wrap to 0.
    if (blocks > std::numeric_limits<uint64_t>::max() / kBlock) return std::numeric_limits<uint64_t>::max();
    return blocks * kBlock;
}

std::expected<UserQuota, int> get_user_quota(const char* device, uid_t uid)
{
    struct dqblk q = {};
    if (quotactl(QCMD(Q_GETQUOTA, USRQUOTA), device, static_cast<int>(uid),
                 reinterpret_cast<caddr_t>(&q)) != 0)
        return std::unexpected(errno);
    return UserQuota{blocks_to_bytes(q.dqb_bhardlimit), blocks_to_bytes(q.dqb_bsoftlimit),
                     q.dqb_curspace};
}

} // namespace bwc::quota
