// What the drasmol sandbox tests share: card images and loop devices of the test's own, drasmol
// and brimsel runs whose every line is searched for the passphrase, and cryptsetup's own tool as
// the independent judge of the header drasmol wrote.
#pragma once

#include "tests/harness/harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace luks_test {

namespace h = bwc::harness;
using namespace std::chrono_literals;

inline constexpr const char* kDrasmol = "/usr/bin/drasmol";
inline constexpr const char* kBrimsel = "/usr/bin/brimsel";
inline constexpr off_t kImageSize = 16 << 20;

inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& content, mode_t mode = 0600)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
    ::close(fd);
}

// A zero-filled card image.
inline std::string make_image(const h::TempDir& dir, const std::string& name = "card.img")
{
    std::string path = dir.file(name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, kImageSize), 0);
    ::close(fd);
    return path;
}

// A loop device on a file of the test's own, detached again in every case (loop devices are the
// machine's, not the sandbox's).
class Loop {
public:
    explicit Loop(const std::string& file)
    {
        auto r = h::run({.argv = {"losetup", "--find", "--show", file}, .echo = false}, 10s);
        if (r && r->status.success()) {
            path_ = r->out();
            while (!path_.empty() && path_.back() == '\n') path_.pop_back();
        } else {
            error_ = r ? r->err() : r.error().message();
        }
    }
    ~Loop()
    {
        if (path_.empty()) return;
        auto r = h::run({.argv = {"losetup", "-d", path_}, .echo = false}, 10s);
        EXPECT_TRUE(r && r->status.success()) << "could not detach " << path_;
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

private:
    std::string path_;
    std::string error_;
};

// A run of an installed tool. `secrets` must not appear in any line it printed.
struct ToolRun {
    int status = -1;
    std::vector<std::string> out; // standard output lines
    std::string err;              // standard error
    bool has(const std::string& regex) const
    {
        std::regex re(regex);
        for (const std::string& l : out)
            if (std::regex_search(l, re)) return true;
        return false;
    }
    std::string all() const
    {
        std::string s;
        for (const std::string& l : out) s += l + "\n";
        return s + err;
    }
};

inline ToolRun run_tool(std::vector<std::string> argv, const std::vector<std::string>& secrets,
                    const std::string& stdin_path = "", h::Millis timeout = 60s)
{
    ToolRun out;
    auto r = h::run({.argv = argv, .stdin_path = stdin_path}, timeout);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return out;
    out.status = r->status.exited() ? r->status.code : 128 + r->status.signal;
    for (const h::Line& l : r->lines) {
        if (l.stream == h::Stream::Out) out.out.push_back(l.text);
        for (const std::string& s : secrets)
            EXPECT_EQ(l.text.find(s), std::string::npos) << "the passphrase was printed: " << l.text;
    }
    out.err = r->err();
    return out;
}

// The passphrase file drasmol reads (key-file form, as brimsel writes it).
inline std::string storages_conf(const std::vector<std::pair<std::string, std::string>>& groups)
{
    std::string s;
    for (const auto& [name, pass] : groups) s += "[" + name + "]\npassphrase=" + pass + "\n";
    return s;
}

// "Name: value" lines of `cryptsetup luksDump`.
inline std::map<std::string, std::string> luks_dump(const std::string& device)
{
    std::map<std::string, std::string> fields;
    auto r = h::run({.argv = {"cryptsetup", "luksDump", device}, .echo = false}, 20s);
    EXPECT_TRUE(r && r->status.success()) << (r ? r->err() : r.error().message());
    if (!r) return fields;
    std::istringstream in(r->out());
    for (std::string line; std::getline(in, line);) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        fields.emplace(line.substr(0, colon), value);
    }
    return fields;
}

// Whether cryptsetup opens the LUKS1 header with `passphrase` (through a key file, never on a
// command line).
inline bool oracle_accepts(const h::TempDir& dir, const std::string& device, const std::string& passphrase)
{
    std::string key = dir.file("oracle.key");
    write_file(key, passphrase);
    auto r = h::run({.argv = {"cryptsetup", "open", "--test-passphrase", "--type", "luks1", "--key-file", key,
                              device},
                     .echo = false},
                    60s);
    ::unlink(key.c_str());
    EXPECT_TRUE(r) << r.error().message();
    return r && r->status.success();
}

// The header fields every default format shows.
inline void expect_luks1(const std::map<std::string, std::string>& dump, const std::string& mode,
                         const std::string& hash, const std::string& bits)
{
    auto at = [&](const char* k) { return dump.count(k) ? dump.at(k) : "<missing>"; };
    EXPECT_EQ(at("Version"), "1");
    EXPECT_EQ(at("Cipher name"), "aes");
    EXPECT_EQ(at("Cipher mode"), mode);
    EXPECT_EQ(at("Hash spec"), hash);
    EXPECT_EQ(at("MK bits"), bits);
    EXPECT_EQ(at("Key Slot 0"), "ENABLED");
    EXPECT_EQ(at("Key Slot 1"), "DISABLED");
}

#define LUKS_REQUIRE_ROOT()                                                                      \
    do {                                                                                         \
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (loop devices, LUKS header writes)";    \
    } while (0)

} // namespace luks_test
