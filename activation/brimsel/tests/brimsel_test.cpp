// brimsel run as the built binary on files of the test's own: the length option, the generated
// passphrase, the file it writes and what a failed run leaves behind.
#include "tests/harness/harness.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace h = bwc::harness;
using namespace std::chrono_literals;

const std::string kAllowed = [] {
    std::string s;
    for (int c = 0x21; c <= 0x7e; ++c)
        if (c != '"' && c != '`' && c != '\\' && c != '\'' && c != '=') s += char(c);
    return s;
}();

std::string me()
{
    const passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "root";
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

h::RunResult brimsel(std::vector<std::string> args)
{
    args.insert(args.begin(), BRIMSEL_PATH);
    auto r = h::run({.argv = args, .echo = false}, 20s);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : h::RunResult{};
}

// The passphrase in a file brimsel wrote, or "" when it does not have the two-line form.
std::string passphrase_of(const std::string& content, const std::string& group = "SD_DISK")
{
    std::string head = "[" + group + "]\npassphrase=";
    if (content.rfind(head, 0) != 0 || content.back() != '\n') return "";
    std::string p = content.substr(head.size(), content.size() - head.size() - 1);
    return p.find('\n') == std::string::npos ? p : "";
}

TEST(BrimselOptions, LengthTable)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* error; // in the usage on standard error; "" for none
        size_t length;     // of the passphrase written, 0: no file
    };
    const Case cases[] = {
        {{"-k", "7"}, 1, "Invalid/missing passphrase length", 0},
        {{"-k", "8"}, 0, "", 8},
        {{"-k", "512"}, 0, "", 512},
        {{"-k", "513"}, 1, "Invalid/missing passphrase length", 0},
        {{"-k", "0x10"}, 0, "", 16},
        {{"-k", "010"}, 0, "", 8},
        {{"--keylen", "020"}, 0, "", 16},
        {{"-k", "abc"}, 1, "Invalid/missing passphrase length", 0},
        {{"-k", "-8"}, 1, "Invalid/missing passphrase length", 0},
        {{"-k", "8x"}, 1, "Invalid/missing passphrase length", 0},
        {{"-k", ""}, 1, "Invalid/missing passphrase length", 0},
        {{"-k", " 8"}, 1, "Invalid/missing passphrase length", 0},
        {{}, 1, "Invalid/missing passphrase length", 0},
        {{"-k", "8", "-x"}, 1, "Invalid argument", 0},
        {{"-k", "8", "extra"}, 1, "Invalid argument", 0},
        {{"-k", "8", "-d", "SD]DISK"}, 1, "Invalid disk id", 0},
        {{"-k", "8", "-d", "SD\npassphrase=x"}, 1, "Invalid disk id", 0},
    };
    for (const Case& c : cases) {
        h::TempDir dir;
        std::string out = dir.file("storages.conf");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-u", me(), "-o", out});
        h::RunResult r = brimsel(args);
        std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.status.code, c.status) << what << "\n" << r.err();
        if (*c.error) {
            EXPECT_EQ(r.err().rfind("KVT storage passphrase generator v0.0.1\n", 0), 0u) << what << r.err();
            EXPECT_NE(r.err().find(std::string("\nError: ") + c.error), std::string::npos)
                << what << r.err();
        }
        if (c.length == 0) {
            EXPECT_FALSE(exists(out)) << what;
            continue;
        }
        EXPECT_EQ(passphrase_of(slurp(out)).size(), c.length) << what;
    }
}

TEST(BrimselOptions, HelpShowsTheBoundsAndDefaults)
{
    h::RunResult r = brimsel({"-h"});
    EXPECT_EQ(r.status.code, 0);
    for (const char* text : {"KVT storage passphrase generator v0.0.1", "8-512", "\"SD_DISK\"", "\"storage\"",
                             "\"/etc/storage/storages.conf\""})
        EXPECT_NE(r.err().find(text), std::string::npos) << text << "\n" << r.err();
    EXPECT_EQ(r.err().find("Error:"), std::string::npos);
}

TEST(BrimselFile, TwoLinesOwnedAndPrivateWithOnlyAllowedCharacters)
{
    // Many long passphrases: every character is allowed and every allowed one turns up.
    h::TempDir dir;
    std::string out = dir.file("storages.conf");
    std::set<char> seen;
    for (int run = 0; run < 40; ++run) {
        h::RunResult r = brimsel({"-k", "512", "-d", "CARD_1", "-u", me(), "-o", out});
        ASSERT_EQ(r.status.code, 0) << r.err();
        EXPECT_EQ(r.out(), "");
        std::string content = slurp(out);
        EXPECT_EQ(content.size(), std::string("[CARD_1]\npassphrase=\n").size() + 512);
        std::string p = passphrase_of(content, "CARD_1");
        ASSERT_EQ(p.size(), 512u) << content;
        for (char c : p) {
            ASSERT_NE(kAllowed.find(c), std::string::npos) << "character 0x" << std::hex << int(c);
            seen.insert(c);
        }
    }
    EXPECT_EQ(seen.size(), kAllowed.size());
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, getuid());
    // Only the file itself is left in the directory: no temporary file.
    h::RunResult ls = brimsel({"-k", "8", "-u", me(), "-o", dir.file("second.conf")});
    ASSERT_EQ(ls.status.code, 0);
    auto names = h::run({.argv = {"ls", "-A", dir.path()}, .echo = false}, 5s);
    ASSERT_TRUE(names);
    EXPECT_EQ(names->out(), "second.conf\nstorages.conf\n");
}

TEST(BrimselFile, VerboseLinesReadInBatchesAndNeverShowThePassphrase)
{
    struct Case {
        unsigned length;
        size_t batch; // min(2 x length, 256)
    };
    for (Case c : {Case{8, 16}, Case{100, 200}, Case{200, 256}, Case{512, 256}}) {
        h::TempDir dir;
        std::string out = dir.file("p.conf");
        h::RunResult r = brimsel({"-v", "-k", std::to_string(c.length), "-u", me(), "-o", out});
        ASSERT_EQ(r.status.code, 0) << r.err();
        std::string p = passphrase_of(slurp(out));
        ASSERT_EQ(p.size(), c.length);
        std::vector<std::string> lines;
        for (const h::Line& l : r.lines) lines.push_back(l.text);
        ASSERT_EQ(lines.size(), 5u) << r.out() << r.err();
        EXPECT_EQ(lines[0], "Generating random passphrase of length " + std::to_string(c.length) +
                                " from '/dev/urandom'");
        size_t total = 0;
        ASSERT_EQ(std::sscanf(lines[1].c_str(), "Read %zu bytes from '/dev/urandom'", &total), 1) << lines[1];
        EXPECT_EQ(total % c.batch, 0u) << lines[1];
        EXPECT_GE(total, c.length);
        EXPECT_TRUE(lines[2].starts_with("Changed ownership of fd=")) << lines[2];
        EXPECT_TRUE(lines[2].ends_with(" to '" + me() + "' perms=640")) << lines[2];
        EXPECT_EQ(lines[3], "Wrote passphrase to '" + out + "'");
        EXPECT_EQ(lines[4], "Successfully generated passphrase of length " + std::to_string(c.length) +
                                " -> '" + out + "'");
        EXPECT_EQ((r.out() + r.err()).find(p), std::string::npos);
    }
}

TEST(BrimselFile, AFailedRunLeavesTheOldFileWhole)
{
    h::TempDir dir;
    std::string out = dir.file("storages.conf");
    ASSERT_EQ(brimsel({"-k", "64", "-u", me(), "-o", out}).status.code, 0);
    const std::string before = slurp(out);

    // An owner that does not exist: refused before anything is written.
    h::RunResult r = brimsel({"-v", "-k", "64", "-u", "x", "-o", out});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_NE(r.err().find("No user 'x' found\n"), std::string::npos) << r.err();
    EXPECT_NE(r.err().find("Failed to set ownership/permissions\n"), std::string::npos) << r.err();
    EXPECT_NE(r.err().find("Unable to write passphrase to file: Permission denied\n"), std::string::npos)
        << r.err();
    EXPECT_EQ(slurp(out), before);

    // A new path with an unknown owner stays absent; a directory that does not exist fails too.
    EXPECT_EQ(brimsel({"-k", "64", "-u", "x", "-o", dir.file("new.conf")}).status.code, 1);
    EXPECT_FALSE(exists(dir.file("new.conf")));
    h::RunResult nodir = brimsel({"-k", "64", "-u", me(), "-o", dir.file("nodir/new.conf")});
    EXPECT_EQ(nodir.status.code, 1);
    EXPECT_NE(nodir.err().find("Unable to write passphrase to file: No such file or directory"),
              std::string::npos)
        << nodir.err();
    // The last step failing: the rename over a directory.
    ASSERT_EQ(mkdir(dir.file("adir").c_str(), 0755), 0);
    h::RunResult last = brimsel({"-k", "64", "-u", me(), "-o", dir.file("adir")});
    EXPECT_EQ(last.status.code, 1);
    EXPECT_NE(last.err().find("Unable to write passphrase to file: Is a directory"), std::string::npos)
        << last.err();
    auto names = h::run({.argv = {"ls", "-A", dir.path()}, .echo = false}, 5s);
    ASSERT_TRUE(names);
    EXPECT_EQ(names->out(), "adir\nstorages.conf\n");
    EXPECT_EQ(slurp(out), before);
}

TEST(BrimselFile, ASymbolicLinkIsReplacedNotFollowed)
{
    h::TempDir dir;
    std::string target = dir.file("elsewhere");
    {
        std::ofstream(target) << "keep me\n";
    }
    std::string out = dir.file("storages.conf");
    ASSERT_EQ(symlink(target.c_str(), out.c_str()), 0);
    h::RunResult r = brimsel({"-k", "32", "-u", me(), "-o", out});
    ASSERT_EQ(r.status.code, 0) << r.err();
    struct stat st;
    ASSERT_EQ(lstat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(passphrase_of(slurp(out)).size(), 32u);
    EXPECT_EQ(slurp(target), "keep me\n");
}

} // namespace
