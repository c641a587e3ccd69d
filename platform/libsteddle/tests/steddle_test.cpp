/*
 * Checks the parameter store through its public calls, with the store file moved into a temporary
 * directory for each test. The cases cover queueing and committing, the refusal of bad input, and
 * a commit that fails on a damaged file. They look at the record's `count` as well as the error
 * code, since the record shows what is still pending.
 */
#include "steddle.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Turns a null result into "(unset)", so that an absent parameter can be compared like any other
// text.
std::string param(const char* name)
{
    char* v = cli_getParam(name);
    std::string s = v ? v : "(unset)";
    free(v);
    return s;
}

class Steddle : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(g_mkdtemp(dir_));
        // "sub" is not created here, so a first cli_sync() has to make the directory itself.
        path_ = std::string(dir_) + "/sub/parameters.conf";
        cli_setStorePath(path_.c_str());
    }
    void TearDown() override
    {
        cli_setStorePath(nullptr);
        g_unlink(path_.c_str());
        g_rmdir((std::string(dir_) + "/sub").c_str());
        g_rmdir(dir_);
    }
    // g_mkdtemp() overwrites the X's in place, so this must be a writable array and not a pointer
    // to a literal.
    char dir_[32] = "/tmp/steddle-XXXXXX";
    std::string path_;
};

TEST_F(Steddle, ChangesTakeEffectOnlyWhenSynced)
{
    cli_options o;
    cli_resetOptions(&o);
    int err = -1;
    cli_setCustomParam("root.Audio.A0.Enabled", "yes", &o, &err);
    EXPECT_EQ(err, CLI_OK);
    cli_setCustomParam("root.Audio.A0.Enabled", "no", &o, &err);  // replaces the queued one
    cli_setCustomParam("root.AudioSource.A0.AudioSupport", "no", &o, &err);
    EXPECT_EQ(o.count, 2);
    // Queued changes must not be visible before the commit, although both are already in the
    // record.
    EXPECT_EQ(param("root.Audio.A0.Enabled"), "(unset)");
    cli_sync(&o, &err);
    EXPECT_EQ(err, CLI_OK);
    EXPECT_EQ(o.count, 0);
    EXPECT_EQ(param("root.Audio.A0.Enabled"), "no");
    EXPECT_EQ(param("root.AudioSource.A0.AudioSupport"), "no");
}

TEST_F(Steddle, RefusesBadParametersAndAFullRecord)
{
    cli_options o;
    cli_resetOptions(&o);
    // Exactly CLI_MAX_NAME characters, 128, is the shortest length refused, since the closing zero
    // would no longer fit.
    const std::string long_name(CLI_MAX_NAME, 'a');
    struct { const char* name; const char* value; } bad[] = {
        {nullptr, "x"}, {"a", nullptr}, {"", "x"}, {long_name.c_str(), "x"}, {"a=b", "x"},
        {"a", "two\nlines"},
    };
    for (const auto& b : bad) {
        int err = 0;
        cli_setCustomParam(b.name, b.value, &o, &err);
        EXPECT_EQ(err, CLI_ERR_INVALID) << (b.name ? b.name : "(null)");
    }
    int err = 0;
    // The names p0 to p15 have to differ, as a repeated name would reuse its slot. That all 16 fit
    // also proves that the refused entries above took up none.
    for (int i = 0; i < CLI_MAX_PENDING; ++i) {
        cli_setCustomParam(("p" + std::to_string(i)).c_str(), "v", &o, &err);
        ASSERT_EQ(err, CLI_OK);
    }
    cli_setCustomParam("one.more", "v", &o, &err);
    EXPECT_EQ(err, CLI_ERR_FULL);
}

TEST_F(Steddle, AnUnreadableStoreFailsTheSyncAndKeepsTheChanges)
{
    std::string sub = std::string(dir_) + "/sub";
    ASSERT_EQ(g_mkdir(sub.c_str(), 0755), 0);
    // A line with neither a group header nor a '=' is not valid key file syntax, so loading fails
    // although the file can be opened.
    ASSERT_TRUE(g_file_set_contents(path_.c_str(), "garbage", -1, nullptr));
    cli_options o;
    cli_resetOptions(&o);
    int err = 0;
    cli_setCustomParam("root.Audio.A0.Enabled", "yes", &o, &err);
    cli_sync(&o, &err);
    EXPECT_EQ(err, CLI_ERR_STORE);
    // The change is still queued, ready for another cli_sync().
    EXPECT_EQ(o.count, 1);
}

} // namespace
