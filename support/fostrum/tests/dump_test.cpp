/*
 * Checks how a core dump gets its file name and how its bytes are copied to disk, without a bus or
 * a second process. The naming tests work on strings alone and touch no files. The copying tests
 * hand save_dump a target path and an open descriptor inside a fresh directory, then look at the
 * result on disk. Two of them make the read or the write fail and expect both the system's error
 * text and the removal of the unfinished file.
 */
#include "dump.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

using namespace bwc::fostrum;

TEST(DumpFile, Names)
{
    struct Case {
        const char* timestamp;
        const char* name; // null: the error below
        const char* error;
    };
    // "-1" is the second before 1970 began, and the blank before 42 is skipped. Twenty nines do
    // not fit in 64 bits, so the number itself is out of range. 9223372036854775807 does fit, but
    // its year is too large for the calendar fields, which gives a different error.
    const Case cases[] = {
        {"0", "/d/cam_123_19700101_000000.core", nullptr},
        {"12ab", "/d/cam_123_19700101_000012.core", nullptr},
        {"1706745599", "/d/cam_123_20240131_235959.core", nullptr},
        {"-1", "/d/cam_123_19691231_235959.core", nullptr},
        {" 42", "/d/cam_123_19700101_000042.core", nullptr},
        {"abc", nullptr, "Invalid timestamp"},
        {"", nullptr, "Invalid timestamp"},
        {"99999999999999999999", nullptr, "Numerical result out of range"},
        {"9223372036854775807", nullptr, "Value too large for defined data type"},
    };
    for (const auto& c : cases) {
        auto r = dump_file_name("/d/", "cam", "123", c.timestamp);
        if (c.name) {
            ASSERT_TRUE(r) << c.timestamp << ": " << r.error().message();
            EXPECT_EQ(*r, c.name) << c.timestamp;
        } else {
            ASSERT_FALSE(r) << c.timestamp << " gave " << *r;
            EXPECT_EQ(r.error().message(), c.error) << c.timestamp;
        }
    }
}

// An existing slash is not doubled and a relative path stays relative. The naming test above
// passes "/d/", a prefix that already has this form.
TEST(DumpFile, DirectoryPrefixEndsInASlash)
{
    EXPECT_EQ(directory_prefix("/var/dumps"), "/var/dumps/");
    EXPECT_EQ(directory_prefix("/var/dumps/"), "/var/dumps/");
    EXPECT_EQ(directory_prefix("rel"), "rel/");
}

class SaveDump : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id in the name keeps test programs that run at the same time out of each
        // other's directories.
        dir_ = std::filesystem::temp_directory_path() / ("fostrum-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(SaveDump, CopiesEveryByteWithMode0640)
{
    // Not a multiple of the block size, so the last short block counts too.
    std::string blob(3 * 4096 + 17, '\0');
    std::mt19937 rng(7);
    for (auto& ch : blob) ch = char(rng());
    std::string src = dir_ / "src";
    std::ofstream(src, std::ios::binary) << blob;
    std::string dst = dir_ / "cam.core";
    // The blob has 12305 bytes, so a target opened without truncation would keep 87695 old bytes
    // behind it and fail the comparison.
    std::ofstream(dst) << std::string(100000, 'x'); // an older, longer file of that name

    int in = open(src.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    auto r = save_dump(dst, in, "cam");
    close(in);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, blob.size());
    std::ifstream back(dst, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(back)), {});
    EXPECT_TRUE(got == blob) << "the dump differs from its image";

    // The mode given at creation has no effect on a file that exists, so the permissions are
    // checked on a new name.
    std::string fresh = dir_ / "new.core";
    in = open(src.c_str(), O_RDONLY);
    // A umask of 022 leaves 0640 as it is but would turn a careless 0666 into 0644, which the
    // check catches. The umask belongs to the whole process, so the old one is put back.
    mode_t old = umask(022);
    ASSERT_TRUE(save_dump(fresh, in, "cam"));
    umask(old);
    close(in);
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(SaveDump, AFailedReadRemovesThePartialFile)
{
    std::string dst = dir_ / "cam.core";
    int in = open(dir_.c_str(), O_RDONLY | O_DIRECTORY); // reading a directory fails (EISDIR)
    ASSERT_GE(in, 0);
    auto r = save_dump(dst, in, "cam");
    close(in);
    ASSERT_FALSE(r);
    // The text is that of the failed read, so removing the partial file must not replace the
    // error.
    EXPECT_EQ(r.error().message(), "Is a directory");
    EXPECT_FALSE(std::filesystem::exists(dst));
}

TEST_F(SaveDump, AFailedWriteRemovesThePartialFile)
{
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // A link to /dev/full as the target: every write fails with ENOSPC, as on a full volume.
    std::string dst = dir_ / "cam.core";
    std::filesystem::create_symlink("/dev/full", dst);
    // /dev/zero has no end, so the copy can only stop through the failing write.
    int in = open("/dev/zero", O_RDONLY);
    ASSERT_GE(in, 0);
    auto r = save_dump(dst, in, "cam");
    close(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No space left on device");
    // exists() would follow the link and find the device whatever save_dump did; is_symlink looks
    // at the link itself, which is what has to be gone.
    EXPECT_FALSE(std::filesystem::is_symlink(dst)) << "the partial file was kept";
}
