// Test side of the quota shim (libbwc_quotactl.so): the table of answers a program under test
// gets for user-quota reads, and the log of its reads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bwc::harness {

class QuotaTable {
public:
    // Files go into `dir` (a directory the program under test can read).
    explicit QuotaTable(std::string dir);

    // The answer for `uid` ("*" for any) on `device` ("*" for any): limits in 1024-byte blocks,
    // usage in bytes. Replaces an earlier line for the same pair and wins over earlier ones that
    // also match (a "*" line); written at once.
    void set(const std::string& device, const std::string& uid, uint64_t soft_blocks,
             uint64_t hard_blocks, uint64_t usage_bytes);
    // The error number `err` for that pair.
    void fail(const std::string& device, const std::string& uid, int err);

    // LD_PRELOAD (with the sanitizer's link-order check off), BWC_QUOTACTL and BWC_QUOTACTL_LOG
    // for the program's environment.
    std::map<std::string, std::string> env() const;
    // Reads so far, one "<device> <uid>" each.
    std::vector<std::string> reads() const;

private:
    void write() const;
    std::string table_path_, log_path_;
    std::vector<std::pair<std::string, std::string>> lines_; // key "<device> <uid>", rest
};

// A plain ext4 file system in an image file under `dir`, loop-mounted on `dir`/mnt (root only;
// the loop device is released when the mount goes, also when the sandbox ends). Its kernel answers
// user-quota reads with ESRCH.
class LoopExt4 {
public:
    // Empty error text on success; otherwise why it could not be made (the caller skips).
    std::string mount(const std::string& dir);
    ~LoopExt4();
    const std::string& device() const { return device_; }
    const std::string& mount_point() const { return mount_point_; }

private:
    std::string device_, mount_point_;
};

} // namespace bwc::harness
