/*
 * Tests how the exit-code file is judged, first as a plain table over ExitStatusOf, then through
 * FormatDiskWith with real files in a temporary directory. A thread launched from the start
 * callback plays the unit and writes the file while FormatDiskWith blocks on its watch. Further
 * cases cover a file renamed into place, a directory that cannot be watched and a start that
 * fails.
 */
#include "activation/formatter/formatter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <thread>
#include <unistd.h>

using bwc::formatter::ExitStatusOf;
using bwc::formatter::FormatDiskWith;
using bwc::formatter::Options;
using namespace std::chrono_literals;

namespace {

// Flattens the three outcomes into one string, so a table row can expect "wait", "ok" or the exact
// error text.
std::string verdict(const std::optional<bwc::Status>& v)
{
    if (!v) return "wait";
    return *v ? "ok" : v->error().message();
}

struct TempDir {
    TempDir()
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        char t[] = "/tmp/formatter-test-XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string path;
};

// Writes the pieces into `path`, each with its own write and a pause between them.
void write_pieces(const std::string& path, std::vector<std::string> pieces, int flags = O_TRUNC)
{
    // With the default flags an existing file is emptied first, which the watcher can see as a
    // modification before the first piece arrives.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | flags, 0644);
    ASSERT_GE(fd, 0);
    for (auto& p : pieces) {
        ASSERT_EQ(::write(fd, p.data(), p.size()), ssize_t(p.size()));
        // The pause gives the watcher time to read the file between pieces, so "0" followed later
        // by a line feed is likely to be seen half written.
        std::this_thread::sleep_for(50ms);
    }
    ::close(fd);
}

} // namespace

TEST(ExitCodeFile, VerdictTable)
{
    struct Case {
        std::string content;
        bool done;
        std::string want;
    } cases[] = {
        {"0\n", false, "ok"},
        {"0\n", true, "ok"},
        {"0", true, "ok"},  // the writer closed without a line feed
        {"0\nlater lines\n", false, "ok"},
        {"1\n", false, "bwc-drasmol returned exit status '1', expected '0'"},
        {"0\r\n", false, "bwc-drasmol returned exit status '0\r', expected '0'"},
        {"00\n", false, "bwc-drasmol returned exit status '00', expected '0'"},
        {"0 \n", false, "bwc-drasmol returned exit status '0 ', expected '0'"},
        {"", true, "bwc-drasmol returned exit status '', expected '0'"},
        {"", false, "wait"},   // truncated, nothing written yet
        {"0", false, "wait"},  // the line is not complete yet
        {"1", false, "wait"},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict(ExitStatusOf(c.content, c.done)), c.want) << c.content;
}

// Each row runs a complete wait against a file that already holds "1" from before. Reading that
// old content instead of waiting for an event would fail the rows that expect success.
TEST(FormatDisk, WaitsForTheUnitsExitCode)
{
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        bool unrelated_first;
        std::string want;
    } cases[] = {
        {"zero at once", {"0\n"}, false, "ok"},
        {"one at once", {"1\n"}, false, "bwc-drasmol returned exit status '1', expected '0'"},
        {"carriage return", {"0\r\n"}, false, "bwc-drasmol returned exit status '0\r', expected '0'"},
        {"zero in pieces", {"0", "\n"}, false, "ok"},
        {"one in pieces", {"1", "\n"}, false, "bwc-drasmol returned exit status '1', expected '0'"},
        {"zero without line feed", {"0"}, false, "ok"},
        {"unrelated file first", {"0\n"}, true, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Options opts{.dir = dir.path};
        const std::string path = dir.path + "/" + opts.file;
        write_pieces(path, {"1\n"});  // left over from an earlier claim: never read
        std::thread unit;
        int starts = 0;
        auto s = FormatDiskWith(
            [&]() -> bwc::Status {
                ++starts;
                // The writing happens on its own thread because FormatDiskWith begins to read
                // events only after this callback has returned.
                unit = std::thread([&] {
                    std::this_thread::sleep_for(50ms);
                    // The other file holds a failing code, so judging it by mistake would turn the
                    // expected "ok" into an error.
                    if (c.unrelated_first) write_pieces(dir.path + "/other", {"1\n"});
                    write_pieces(path, c.pieces);
                });
                return {};
            },
            opts);
        // The wait can end at the first complete line while the thread is still in its pause.
        // Joining keeps the captured locals and the directory alive until it finishes, and
        // destroying a joinable thread would terminate the program.
        unit.join();
        EXPECT_EQ(starts, 1);
        EXPECT_EQ(s ? "ok" : s.error().message(), c.want);
    }
}

// The content has no line feed and is written under another name. The rename is thus the one event
// that carries the watched name, and it has to count as the end of writing for "0" to be accepted.
TEST(FormatDisk, RenamedIntoPlace)
{
    TempDir dir;
    Options opts{.dir = dir.path};
    std::thread unit;
    auto s = FormatDiskWith(
        [&]() -> bwc::Status {
            unit = std::thread([&] {
                write_pieces(dir.path + "/tmpfile", {"0"});
                std::rename((dir.path + "/tmpfile").c_str(), (dir.path + "/" + opts.file).c_str());
            });
            return {};
        },
        opts);
    unit.join();
    EXPECT_TRUE(s) << s.error().message();
}

// Covers the two early exits: a watch that cannot be added, and a start callback whose error must
// come back unchanged.
TEST(FormatDisk, FailuresBeforeAndAtTheStart)
{
    int starts = 0;
    auto missing = FormatDiskWith([&]() -> bwc::Status { ++starts; return {}; },
                                  Options{.dir = "/nonexistent/drasmol"});
    EXPECT_FALSE(missing);
    EXPECT_EQ(starts, 0);  // the unit is not started without a watch

    TempDir dir;
    auto refused = FormatDiskWith([]() -> bwc::Status { return bwc::fail("org.test.Refused: no"); },
                                  Options{.dir = dir.path});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "org.test.Refused: no");
}
