// drasmol's command line, run as the built binary: every refused combination exits 1 with its
// message under the usage and leaves the device file as it was.
#include "tests/harness/harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace h = bwc::harness;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a deleted device file would also fail
// the comparison with its old content.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Runs the binary once per refused command line against an ordinary file standing in for the card.
// These checks come before the device is opened, so the test needs no block device.
TEST(DrasmolOptions, RefusedCombinations)
{
    h::TempDir dir;
    const std::string dev = dir.file("card.img");
    // The text is 18 bytes, so 4096 copies make a file of 73728 bytes with no valid header at its
    // start.
    const std::string content = repeat("not a LUKS header ", 4096);
    {
        // The temporary stream is closed at the end of the statement, so the content has been
        // written out before the binary starts.
        std::ofstream(dev, std::ios::binary) << content;
    }
    const std::string a_file = dir.file("plain-file");
    {
        std::ofstream(a_file) << "x";
    }
    const std::string dirpath = dir.path();
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    // Several rows break more than one rule or add valid options to a broken set, which pins the
    // order of the checks: "-F -F -m DIR" without a device must name the device. The 17-letter
    // label is one byte over the limit, and the last row leaves -d without its argument.
    const Case cases[] = {
        {{"-F", "-d", dev}, "To format, specify -F exactly twice"},
        {{"-F", "-F", "-F", "-d", dev}, "To format, specify -F exactly twice"},
        {{"--format", "-t", "-d", dev}, "To format, specify -F exactly twice"},
        {{"-t", "-m", dirpath, "-d", dev}, "Test mount and mount cannot be used together"},
        {{"-F", "-F", "-t", "-m", dirpath, "-d", dev}, "Test mount and mount cannot be used together"},
        {{"-m", a_file, "-d", dev}, "Mount path does not exist, or is not a directory"},
        {{"-m", dir.file("nosuch"), "-d", dev}, "Mount path does not exist, or is not a directory"},
        {{"-F", "-F", "--mount", a_file, "-d", dev}, "Mount path does not exist, or is not a directory"},
        {{"-d", dev}, "No action specified!"},
        {{"-s", "-v", "-d", dev}, "No action specified!"},
        {{"-t"}, "Missing device path"},
        {{"-F", "-F", "-m", dirpath}, "Missing device path"},
        {{"-L", "ABCDEFGHIJKLMNOPQ", "-t", "-d", dev}, "Volume label can consist of at most 16 characters"},
        // The limit is in bytes, as ext4 keeps them: nine two-byte letters are 18.
        {{"-L", repeat("\xc3\xa9", 9), "-t", "-d", dev}, "Volume label can consist of at most 16 characters"},
        {{"-x", "-t", "-d", dev}, "Invalid argument"},
        {{"-t", "-d", dev, "surplus"}, "Invalid argument"},
        {{"-t", "-d"}, "Invalid argument"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = c.args;
        // The program path has to be the first element, as argv[0], with the options behind it.
        argv.insert(argv.begin(), DRASMOL_PATH);
        auto r = h::run({.argv = argv, .echo = false}, 10s);
        // Stops the test here, because the lines below use the result and there is none when the
        // binary could not be run.
        ASSERT_TRUE(r) << r.error().message();
        std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(r->status.code, 1) << what;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: the version, an empty line and the error line must open the output.
        EXPECT_EQ(r->err().rfind("KVT Storage Format Utility v1.0\n\nError: " + std::string(c.error) + "\n", 0), 0u)
            << what << "\n" << r->err();
        EXPECT_NE(r->err().find("** WARNING: A format will destroy all data on the specified block device **"),
                  std::string::npos);
        // The usage goes to standard error, and the refusal comes before logging is set up, so
        // even the row with -v prints nothing here.
        EXPECT_EQ(r->out(), "") << what;
        EXPECT_EQ(slurp(dev), content) << what;
    }
}

// Shows acceptance indirectly: a command line that passes the option checks gets as far as the
// missing device and fails there, with a message from the encryption code and no usage text.
TEST(DrasmolOptions, AcceptedCombinationsReachTheDevice)
{
    // Options that pass the checks go on to the device, which here does not exist.
    struct Case {
        std::vector<std::string> args;
    };
    // The labels sit exactly on the limit: 16 one-byte letters, and eight two-byte letters that
    // also make 16 bytes. The missing configuration directory does no harm, because the device is
    // checked before a settings file is read.
    const Case cases[] = {
        {{"-t"}},
        {{"-t", "-L", "ABCDEFGHIJKLMNOP"}},
        {{"-t", "--label", repeat("\xc3\xa9", 8)}},
        {{"-F", "-F"}},
        {{"--format", "--format", "-s", "--label", "x", "--cfg-dir", "/nonexistent"}},
        {{"-m", "/tmp"}},
    };
    for (const Case& c : cases) {
        for (bool verbose : {true, false}) {
            std::vector<std::string> argv = c.args;
            // Puts the program and the device in front of the row's own options, so the rows need
            // not repeat them.
            argv.insert(argv.begin(), {DRASMOL_PATH, "-d", "/nonexistent/card"});
            if (verbose) argv.push_back("-v");
            auto r = h::run({.argv = argv, .echo = false}, 10s);
            ASSERT_TRUE(r) << r.error().message();
            std::string what = ::testing::PrintToString(argv);
            EXPECT_EQ(r->status.code, 1) << what;
            // An empty standard error proves that usage() was not called, since it writes there.
            EXPECT_EQ(r->err(), "") << what;
            // With -v the log is on standard output; without, it goes to syslog.
            EXPECT_EQ(r->out(), verbose ? "<3>Failed to init encryption backend: device '/nonexistent/card' does not exist\n"
                                        : "")
                << what;
        }
    }
}

// No device is given, so this also checks that -h is answered while the options are still being
// parsed.
TEST(DrasmolOptions, HelpNamesTheDefaults)
{
    auto r = h::run({.argv = {DRASMOL_PATH, "-h"}, .echo = false}, 10s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status.code, 0);
    // The warning must follow the version line directly, which shows that no error line was
    // printed between them.
    EXPECT_EQ(r->err().rfind("KVT Storage Format Utility v1.0\n\n** WARNING", 0), 0u) << r->err();
    // The program path is expected because the usage line prints argv[0]; the quoted values check
    // that the defaults in the text come from the constants in use.
    for (const char* text : {"\"Norv\"", "\"/etc/storage/\"", "--passphrase -", "--use-ssd", DRASMOL_PATH})
        EXPECT_NE(r->err().find(text), std::string::npos) << text;
}

} // namespace
