/*
 * Runs the velmar binary through a shell with bad arguments and checks for exit status 1, the
 * banner, the reason and the usage text in its output. The table holds fixed command lines; the
 * calls after it probe the length limit of the user ID.
 */
#include "upload/velmar/tests/media.h"

#include <gtest/gtest.h>

namespace velmar {
namespace {

// Bad command lines end the start with status 1 and the reason, before any bus or card access.
TEST(CommandLine, BadArgumentsAreRefusedWithTheirReason)
{
    struct Case {
        const char* args;
        const char* reason;
    };
    const Case cases[] = {
        {"-s /tmp -g /tmp/gen -i host", "Hostname and generation file options are mutually exclusive"},
        {"-s /tmp -i host -g /tmp/gen", "Generation file cannot be combined with an explicit hostname"},
        {"-s /tmp -u under_score", "Invalid user ID! Must be ASCII and 1 - 64 characters"},
        {"-s /tmp -x 'a b'", "Invalid external user ID! Must be ASCII and 1 - 64 characters"},
        {"-s /tmp -S ACCC8E5D0A1", "Invalid BWC serial number provided"},
        {"-s /tmp -S ACCC8E5D0A1G", "Invalid BWC serial number provided"},
        {"-s /tmp -P notaport", "Invalid argument"},
        {"-s /tmp --no-such-option", "Invalid argument"},
        {"-h", "Invalid argument"},
        {"-i host", "Missing src directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        // 2>&1 folds standard error into the captured text, so the checks hold whichever stream a
        // message goes to.
        int st = test::sh(std::string(VELMAR_BIN) + " " + c.args + " 2>&1", &out);
        EXPECT_EQ(st, 1) << out;
        EXPECT_NE(out.find("BWC SCU Velmar "), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("Error: ") + c.reason), std::string::npos) << out;
        EXPECT_NE(out.find("--mkv-conv-tmpdir"), std::string::npos) << out;
    }
    std::string out;
    EXPECT_EQ(test::sh(std::string(VELMAR_BIN) + " -s /tmp -u " + std::string(65, 'a') + " 2>&1", &out), 1);
    EXPECT_NE(out.find("Invalid user ID!"), std::string::npos) << out;
    // A 64-character ID must get past the check that refuses 65. The bad serial "0" still ends the
    // run, so the serial error shows that the ID was accepted.
    EXPECT_EQ(test::sh(std::string(VELMAR_BIN) + " -s /tmp -u " + std::string(64, 'a') + " -S 0 2>&1", &out), 1);
    EXPECT_NE(out.find("Invalid BWC serial number provided"), std::string::npos) << "64 characters pass: " << out;
}

} // namespace
} // namespace velmar
