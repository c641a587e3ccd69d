// The command name and executable of the running test, which plays the audit server in tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace sparrin_test {

inline std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

inline std::string self_comm()
{
    char buf[64] = {};
    int fd = open("/proc/self/comm", O_RDONLY);
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    std::string s(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

} // namespace sparrin_test
