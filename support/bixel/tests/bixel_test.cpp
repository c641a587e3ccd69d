// bixel as a program: a pty stands in for the serial port.
#include "tests/harness/harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

using namespace std::chrono_literals;
namespace h = bwc::harness;

namespace {

// Holds the master end for the whole test; path stays empty when openpty fails, which is why the
// tests assert on it before they go on.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;
    Pty()
    {
        char name[64] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
        // Only bixel may hold the slave: with our copy closed, its open is the only one.
        if (slave >= 0) close(slave);
    }
    ~Pty()
    {
        if (master >= 0) close(master);
    }
};

// Field 7 of /proc/<pid>/stat: the controlling terminal's device number, 0 for none.
long tty_nr(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // The process name stands in parentheses and may itself hold spaces or a ")", so fields are
    // counted from the last one. Skipping ") " leaves the state (field 3) first, then ppid, pgrp,
    // session and the terminal as field 7.
    auto rparen = all.rfind(')');
    if (rparen == std::string::npos) return -1;
    std::istringstream rest(all.substr(rparen + 2));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0, tty = -1;
    rest >> state >> ppid >> pgrp >> session >> tty;
    return tty;
}

// True while one of the process's descriptors links to the path. If the fd directory cannot be
// opened, for instance because the process is gone, the loop has no entries and the answer is
// false.
bool holds(pid_t pid, const std::string& path)
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        if (std::filesystem::read_symlink(e.path(), ec) == path) return true;
    return false;
}

} // namespace

TEST(Bixel, ExitStatusAndMessages)
{
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int code;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {"a pty", {pty.path}, 0, "", ""},
        {"no argument", {}, 255, "^Usage: .*bixel /dev/ttySx$", ""},
        {"a missing path", {"/dev/ttyNOPE"}, 255, "", "^open: No such file or directory$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{BIXEL_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = h::run({.argv = argv}, 10s);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->status.code, c.code) << r->status.describe();
        // The multiline flag lets "$" match before the newline that ends the usage line or the
        // perror text.
        EXPECT_TRUE(std::regex_search(r->out(), std::regex(*c.out ? c.out : "^$",
                                                           std::regex::multiline)))
            << r->out();
        EXPECT_TRUE(std::regex_search(r->err(), std::regex(*c.err ? c.err : "^$",
                                                           std::regex::multiline)))
            << r->err();
    }
}

TEST(Bixel, HoldsThePortAboutOneHundredMilliseconds)
{
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    // Taken before the process starts, so start-up time counts too and only a lower bound can be
    // checked.
    auto started = std::chrono::steady_clock::now();
    auto r = h::run({.argv = {BIXEL_PATH, pty.path}}, 10s);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->status.success());
    EXPECT_GE(took, 100ms);
}

TEST(Bixel, UsesTheFirst31Characters)
{
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    h::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // Keeps the subtraction below from wrapping and leaves room for the slash and some padding: a
    // 20-character directory gets 10 times "p", and 20 + 1 + 10 is 31.
    ASSERT_LT(dir.path().size() + 2, 31u);
    std::string link = dir.path() + "/" + std::string(31 - dir.path().size() - 1, 'p');
    ASSERT_EQ(link.size(), 31u);
    ASSERT_EQ(symlink(pty.path.c_str(), link.c_str()), 0);

    // No file has this longer name, so the open succeeds only if the path is cut after 31
    // characters, which gives exactly the link.
    auto r = h::run({.argv = {BIXEL_PATH, link + "-beyond"}}, 10s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->status.success()) << r->status.describe() << "\n" << r->err();
}

// A session leader without a terminal would make the first terminal it opens its controlling
// terminal; the port must never become one.
TEST(Bixel, GivesASessionLeaderNoControllingTerminal)
{
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child becomes a session leader without a terminal, then turns into bixel under the same
    // pid. A failed exec ends with 127, which the last check reports.
    if (pid == 0) {
        setsid();
        execl(BIXEL_PATH, BIXEL_PATH, pty.path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The port is open for only 100 ms, so the poll is every millisecond and the terminal is read
    // straight after. Both need /proc/<pid>, which waitpid removes.
    bool opened = h::wait_until([&] { return holds(pid, pty.path); }, 5s, 1ms);
    long tty = tty_nr(pid);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Checked only after waitpid, so the child is reaped even when this fails.
    ASSERT_TRUE(opened) << "bixel never held " << pty.path;
    EXPECT_EQ(tty, 0) << "the port became the controlling terminal";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
