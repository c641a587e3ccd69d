/*
 * Keeps a list of quota answers in memory and rewrites it to a table file on every change. A
 * program started with the variables from env() loads the shim, which answers from that table and
 * appends to the log that reads() returns. Separately, a real ext4 image can be loop-mounted, and
 * is detached again on destruction.
 */
#include "quota_table.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace bwc::harness {

QuotaTable::QuotaTable(std::string dir)
    : table_path_(dir + "/quotactl.table"), log_path_(dir + "/quotactl.log")
{
    // Makes an empty table exist before the first answer is set.
    write();
}

void QuotaTable::set(const std::string& device, const std::string& uid, uint64_t soft_blocks,
                     uint64_t hard_blocks, uint64_t usage_bytes)
{
    std::string key = device + " " + uid;
    // Erasing and appending moves the pair to the end, which write() puts first. A later "* *"
    // therefore hides an earlier specific line.
    std::erase_if(lines_, [&](const auto& l) { return l.first == key; });
    lines_.emplace_back(key, std::to_string(soft_blocks) + " " + std::to_string(hard_blocks) + " " +
                                 std::to_string(usage_bytes));
    write();
}

void QuotaTable::fail(const std::string& device, const std::string& uid, int err)
{
    std::string key = device + " " + uid;
    std::erase_if(lines_, [&](const auto& l) { return l.first == key; });
    lines_.emplace_back(key, "errno " + std::to_string(err));
    write();
}

void QuotaTable::write() const
{
    // Written beside and renamed over, so a read in the program never sees half a table.
    std::string tmp = table_path_ + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        // Newest first: the shim takes the first line that matches.
        for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) out << it->first << ' ' << it->second << '\n';
    }
    std::rename(tmp.c_str(), table_path_.c_str());
}

std::map<std::string, std::string> QuotaTable::env() const
{
    std::string asan = "verify_asan_link_order=0";
    // Appended after the inherited options, because the sanitizer lets the later setting win.
    if (const char* old = std::getenv("ASAN_OPTIONS"); old && *old) asan = std::string(old) + ":" + asan;
    return {{"LD_PRELOAD", BWC_QUOTACTL_SHIM_PATH},
            {"BWC_QUOTACTL", table_path_},
            {"BWC_QUOTACTL_LOG", log_path_},
            {"ASAN_OPTIONS", asan}};
}

std::vector<std::string> QuotaTable::reads() const
{
    std::vector<std::string> out;
    std::ifstream in(log_path_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

namespace {

// Gives the command's exit code, or -1 when the shell did not exit normally.
int run_quiet(const std::string& cmd)
{
    int st = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

} // namespace

std::string LoopExt4::mount(const std::string& dir)
{
    if (geteuid() != 0) return "not root";
    std::string image = dir + "/ext4.img";
    std::string mnt = dir + "/mnt";
    ::mkdir(mnt.c_str(), 0755);
    if (run_quiet("truncate -s 8M '" + image + "' && mkfs.ext4 -q -F '" + image + "'") != 0)
        return "mkfs.ext4 failed";
    if (run_quiet("mount -o loop '" + image + "' '" + mnt + "'") != 0) return "loop mount failed";
    // Set before the device lookup, so the destructor unmounts even if that fails.
    mount_point_ = mnt;
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string dev, at;
        fields >> dev >> at;
        // No break: the last entry for the path is the topmost mount.
        if (at == mnt) device_ = dev;
    }
    return device_.empty() ? "loop mount not listed" : "";
}

LoopExt4::~LoopExt4()
{
    if (!mount_point_.empty()) ::umount2(mount_point_.c_str(), MNT_DETACH);
}

} // namespace bwc::harness
