/*
 * Runs the file writer against real files in a fresh directory for each test. The plain tests
 * check contents, mode, ownership and error texts. The failure tests pass in kFailing, a table of
 * system calls that consults g_fail, g_nth and g_count to make one chosen call fail with EIO, and
 * then look at what is left on disk. Those three globals are shared, so a test sets them before
 * the write and clears g_fail after it.
 */
#include "docked/common/safeio/safeio.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace safeio = bwc::safeio;

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// lstat does not follow links, so a dangling symbolic link counts as existing too.
bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class SafeIo : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/safeio-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/file.conf";
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
    void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    std::string dir_, path_;
};

TEST_F(SafeIo, ReplacesContentsWithModeAndRemovesLeftoverTemporary)
{
    put(path_, "old");
    put(path_ + ".tmp", "leftover of an earlier failure");
    // Fixes the mask so the result does not depend on the environment: 0666 without the bits of
    // 022 is 0644.
    mode_t old_mask = umask(022);
    ASSERT_TRUE(safeio::WriteFile(path_, std::string_view("new contents"), 0666, true));
    umask(old_mask);
    EXPECT_EQ(slurp(path_), "new contents");
    EXPECT_FALSE(exists(path_ + ".tmp"));
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // the creation mask applies
}

TEST_F(SafeIo, OwnerAndGroup)
{
    // With both ids unchanged the writer skips chown, so the file keeps the ids it was created
    // with; the second case changes the group alone.
    struct Case {
        int uid, gid;
        uid_t want_uid;
        gid_t want_gid;
    } cases[] = {
        {safeio::kUnchanged, safeio::kUnchanged, getuid(), getgid()},
        {safeio::kUnchanged, 42, getuid(), 42},
    };
    if (geteuid() != 0) GTEST_SKIP() << "changing the group to 42 needs root";
    for (const auto& c : cases) {
        ASSERT_TRUE(safeio::WriteFileWithOwner(path_, std::string_view("x"), 0640, false, c.uid, c.gid));
        struct stat st;
        ASSERT_EQ(stat(path_.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.want_uid);
        EXPECT_EQ(st.st_gid, c.want_gid);
    }
}

TEST_F(SafeIo, FailsWhenTheTemporaryCannotBeRemovedOrCreated)
{
    put(path_, "old");
    // A directory in the temporary's place cannot be removed as a file.
    ASSERT_EQ(mkdir((path_ + ".tmp").c_str(), 0755), 0);
    put(path_ + ".tmp/x", "");
    auto st = safeio::WriteFile(path_, std::string_view("new"), 0644, false);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("remove " + path_ + ".tmp"), std::string::npos);
    EXPECT_EQ(slurp(path_), "old");

    // Removing the temporary fails with ENOENT here, which the writer accepts, so the error comes
    // from the open that follows.
    auto missing = safeio::WriteFile(dir_ + "/no/such/dir/f", std::string_view("new"), 0644, false);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);
}

// Fails the n-th call of one system call, so each step's failure can be seen.
enum class Op { None, Unlink, Open, Write, Fsync, Close, Chown, Rename };
// Globals, because the entries of Ops are plain function pointers and the lambdas behind them
// cannot capture.
Op g_fail = Op::None;
int g_nth = 0;
int g_count = 0;

// Counts only calls of the chosen kind. With g_fail at Open and g_nth at 2, the first open passes,
// the second fails with EIO and later ones pass again.
bool hit(Op op)
{
    if (op != g_fail) return false;
    if (++g_count != g_nth) return false;
    errno = EIO;
    return true;
}

const safeio::Ops kFailing{
    [](const char* p) { return hit(Op::Unlink) ? -1 : ::unlink(p); },
    [](const char* p, int f, mode_t m) { return hit(Op::Open) ? -1 : ::open(p, f, m); },
    [](int fd, const void* b, size_t n) -> ssize_t { return hit(Op::Write) ? -1 : ::write(fd, b, n); },
    [](int fd) { return hit(Op::Fsync) ? -1 : ::fsync(fd); },
    [](int fd) {
        // Closes for real even when a failure is to be reported, so the test leaks no descriptor.
        int r = ::close(fd);
        return hit(Op::Close) ? -1 : r;
    },
    [](const char* p, uid_t u, gid_t g) { return hit(Op::Chown) ? -1 : ::chown(p, u, g); },
    [](const char* a, const char* b) { return hit(Op::Rename) ? -1 : ::rename(a, b); },
};

TEST_F(SafeIo, FailureAtEachStepKeepsTheOldContents)
{
    // A second open, fsync or close belongs to the directory, since the first belongs to the
    // temporary. The temporary stays when its own removal fails, or when the failure comes after
    // the writer has started closing it but before the rename is done.
    struct Case {
        const char* step;
        Op op;
        int nth;
        bool tmp_stays;
        const char* contents_after;  // the directory flush comes after the rename
    } cases[] = {
        {"remove stale temporary", Op::Unlink, 1, true, "old"},
        {"create temporary", Op::Open, 1, false, "old"},
        {"write", Op::Write, 1, false, "old"},
        {"flush file", Op::Fsync, 1, false, "old"},
        {"close", Op::Close, 1, true, "old"},
        {"owner and group", Op::Chown, 1, true, "old"},
        {"rename", Op::Rename, 1, true, "old"},
        {"open directory", Op::Open, 2, false, "new"},
        {"flush directory", Op::Fsync, 2, false, "new"},
        {"close directory", Op::Close, 2, false, "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        put(path_, "old");
        put(path_ + ".tmp", "stale");
        g_fail = c.op;
        g_nth = c.nth;
        // Counting restarts for each case; a count carried over would already be past nth and
        // nothing would fail.
        g_count = 0;
        // The process's own group is passed because two unchanged ids would skip chown and its
        // case could not fail. The span length 3 leaves out the literal's terminating zero.
        auto st = safeio::WriteFileWithOwner(path_, std::span<const char>("new", 3), 0644, true,
                                             safeio::kUnchanged, static_cast<int>(getgid()), kFailing);
        g_fail = Op::None;
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().message().find("Input/output error"), std::string::npos)
            << st.error().message();
        EXPECT_EQ(slurp(path_), c.contents_after);
        EXPECT_EQ(exists(path_ + ".tmp"), c.tmp_stays);
        // The next write to the same path succeeds whatever was left behind.
        ASSERT_TRUE(safeio::WriteFileWithOwner(path_, std::string_view("again"), 0644, true,
                                               safeio::kUnchanged, safeio::kUnchanged));
        EXPECT_EQ(slurp(path_), "again");
        ::unlink((path_ + ".tmp").c_str());
    }
}

TEST_F(SafeIo, WriteFileHasNoOwnershipStep)
{
    g_fail = Op::Chown;
    g_nth = 1;
    g_count = 0;
    EXPECT_TRUE(safeio::WriteFile(path_, std::span<const char>("v", 1), 0600, false, kFailing));
    g_fail = Op::None;
    // hit() would have counted a chown call, so zero shows that the step was never reached.
    EXPECT_EQ(g_count, 0);
    EXPECT_EQ(slurp(path_), "v");
}

} // namespace
