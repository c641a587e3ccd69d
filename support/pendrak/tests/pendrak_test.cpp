// The collector's option table and the move of its files into the sub-directory.
#include "collector.h"
#include "options.h"
#include "tests/harness/harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;

namespace {

// One row of the option table. A row with an error is checked for that text alone; the other
// fields count only when the arguments are accepted.
struct ParseCase {
    std::vector<std::string> args;
    std::string error;     // empty: accepted
    uint64_t size = 0;     // checked when accepted and not 0
    unsigned priority = 0; // checked when accepted and not 0
    // Unlike the zeros above, an empty text is checked too: it means that there must be no warning
    // at all.
    std::string warning;
};

bwc::Result<pendrak::Options> parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "pendrak");
    // The pointers refer to the strings in args, so they are collected only after the program name
    // has been inserted, which may move the strings. The closing null is not part of the count:
    // two arguments give a count of 3 and four pointers.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return pendrak::parse_options(int(args.size()), argv.data());
}

TEST(PendrakOptions, Table)
{
    const std::vector<std::string> need = {"-m", "/mnt", "-r", "/mnt/logs", "-s", "old"};
    // Puts the arguments under test in front of the required ones, so a row fails only through its
    // own content and never through a missing option.
    auto with = [&](std::vector<std::string> extra) {
        extra.insert(extra.end(), need.begin(), need.end());
        return extra;
    };
    // Suffixes are decimal, and both ends of the range are accepted: 5000K is 5,000,000 and
    // 100000KB is 100,000,000. The two huge numbers overflow at different points.
    // 18446744073709551615 still fits in 64 bits but not once multiplied for the M, while the row
    // of nines does not fit even before a suffix is considered.
    const ParseCase cases[] = {
        {with({}), "", 20000000, 6},
        {with({"-S", "5MB"}), "", 5000000},
        {with({"--size=5M"}), "", 5000000},
        {with({"-S", "5000K"}), "", 5000000},
        {with({"-S", "100000KB"}), "", 100000000},
        {with({"-S", "100000000"}), "", 100000000},
        {with({"-S", "4999K"}), "Invalid max log size"},
        {with({"-S", "101M"}), "Invalid max log size"},
        {with({"-S", "20"}), "Invalid max log size"},
        {with({"-S", "MB"}), "Invalid max log size"},
        {with({"-S", "5GB"}), "Invalid max log size"},
        {with({"-S", "-5MB"}), "Invalid max log size"},
        {with({"-S", "0"}), "Invalid max log size"},
        {with({"-S", "18446744073709551615M"}), "Invalid max log size"},
        {with({"-S", "99999999999999999999999"}), "Invalid max log size"},
        {with({"-p3"}), "", 0, 3},
        {with({"--priority=7"}), "", 0, 7},
        {with({"-p9"}), "", 0, 6, "Invalid log priority '9', using default '6'"},
        {with({"-p0"}), "", 0, 6, "Invalid log priority '0', using default '6'"},
        {with({"-l"}), ""},
        {with({"-x"}), "Illegal arguments"},
        {with({"stray"}), "Illegal arguments"},
        {{"-r", "/r", "-s", "s"}, "Missing mount path"},
        {{"-m", "/m", "-s", "s"}, "Missing log root directory"},
        {{"-m", "/m", "-r", "/r"}, "Missing sub directory for rotated files"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        auto o = parse(c.args);
        if (!c.error.empty()) {
            ASSERT_FALSE(o);
            EXPECT_EQ(o.error().message(), c.error);
            // A refused row has no options to look at, so the remaining checks are skipped.
            continue;
        }
        ASSERT_TRUE(o) << o.error().message();
        if (c.size) {
            EXPECT_EQ(o->max_size, c.size);
        }
        if (c.priority) {
            EXPECT_EQ(o->priority, c.priority);
        }
        if (c.warning.empty())
            EXPECT_TRUE(o->warnings.empty());
        else
            EXPECT_EQ(o->warnings, std::vector<std::string>{c.warning});
    }
    // Asking for help succeeds although none of the required options is given.
    auto help = parse({"-h"});
    ASSERT_TRUE(help);
    EXPECT_TRUE(help->help);
}

TEST(PendrakOptions, UsageShowsRangesAsSizes)
{
    std::string text = pendrak::usage_text("Missing mount path");
    EXPECT_NE(text.find("Error: Missing mount path\n"), std::string::npos);
    for (const char* s : {"5.0 MB", "100.0 MB", "20.0 MB", "1 to 7 (default 6)", "--subdir"})
        EXPECT_NE(text.find(s), std::string::npos) << s;
    // An empty error text leaves out the error line and keeps the usage alone.
    EXPECT_EQ(pendrak::usage_text("").find("Error:"), std::string::npos);
}

// Calls rotate_files() directly on a temporary directory with a fixed time, so the names of the
// moved files can be compared exactly. That includes the counter for moves within one second,
// which the system test can check only when the clock allows.
class Rotation : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The stamp depends on the time zone, so it is pinned to make kNow come out as
        // 20240131_235959. The setting applies to the whole process from here on.
        setenv("TZ", "UTC", 1);
        tzset();
        // rotate_files() does not create the sub-directory; the last test relies on that to make a
        // move fail.
        fs::create_directories(root() + "/old");
    }
    std::string root() const { return dir_.path(); }
    void write(const std::string& name, const std::string& text) const
    {
        std::ofstream(root() + "/" + name) << text;
    }
    // Each entry joins name and content, such as "systemlog_20240131_235959_boot.log=b1", so one
    // comparison of sets shows lost, replaced, misnamed and surplus files alike.
    std::set<std::string> moved() const
    {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(root() + "/old")) {
            std::ifstream in(e.path());
            std::string text((std::istreambuf_iterator<char>(in)), {});
            out.insert(e.path().filename().string() + "=" + text);
        }
        return out;
    }
    bwc::harness::TempDir dir_;
    const time_t kNow = 1706745599; // 2024-01-31 23:59:59 UTC
};

TEST_F(Rotation, MovesEachLogUnderOneStampAndNeverReplaces)
{
    write("boot.log", "b1");
    write("log1.log", "l1");
    write("log2.log", "l2");
    // Only the collector's three names are moved; this one must stay where it is.
    write("other.log", "x");
    ASSERT_TRUE(pendrak::rotate_files(root(), "old", kNow));
    EXPECT_EQ(moved(), (std::set<std::string>{"systemlog_20240131_235959_boot.log=b1",
                                              "systemlog_20240131_235959_log1.log=l1",
                                              "systemlog_20240131_235959_log2.log=l2"}));
    EXPECT_TRUE(fs::exists(root() + "/other.log"));
    EXPECT_FALSE(fs::exists(root() + "/boot.log"));

    // More moves within the same second keep every set.
    write("log1.log", "l1b");
    ASSERT_TRUE(pendrak::rotate_files(root(), "old", kNow));
    write("boot.log", "b3");
    write("log1.log", "l1c");
    // The counter belongs to the set and not to the single file. ".1_boot.log" is still free here,
    // but ".1_log1.log" is taken, so both files get ".2" and remain recognisable as one move.
    ASSERT_TRUE(pendrak::rotate_files(root(), "old", kNow));
    EXPECT_EQ(moved(), (std::set<std::string>{
                           "systemlog_20240131_235959_boot.log=b1",
                           "systemlog_20240131_235959_log1.log=l1",
                           "systemlog_20240131_235959_log2.log=l2",
                           "systemlog_20240131_235959.1_log1.log=l1b",
                           "systemlog_20240131_235959.2_boot.log=b3",
                           "systemlog_20240131_235959.2_log1.log=l1c",
                       }));
}

TEST_F(Rotation, NothingToMoveAndAFailedMove)
{
    ASSERT_TRUE(pendrak::rotate_files(root(), "old", kNow)) << "no log files: nothing to do";
    fs::create_directory(root() + "/log1.log"); // not a regular file: left alone
    ASSERT_TRUE(pendrak::rotate_files(root(), "old", kNow));
    EXPECT_TRUE(moved().empty());

    write("boot.log", "b");
    // The sub-directory does not exist, so the rename fails. The error names the source file, and
    // boot.log has to be still in place afterwards so that no log data is lost.
    auto st = pendrak::rotate_files(root(), "missing", kNow);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("could not rename '" + root() + "/boot.log' -> "),
              std::string::npos)
        << st.error().message();
    EXPECT_TRUE(fs::exists(root() + "/boot.log"));
}

} // namespace
