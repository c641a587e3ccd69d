/*
 * Runs zerrit_check_authorization() on a private message bus with a temporary policy directory
 * made for each test. One connection asks, and the unique name of the other is the sender being
 * judged. Both belong to the user running the tests, so the policies are written with that user's
 * own name, uid and primary group. Each test sets up policy.conf or the directory and compares the
 * code that check() returns.
 */
#include "platform/libzerrit/zerrit.h"

#include "base/error.h"
#include "base/glib.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

namespace {

using bwc::strprintf;

constexpr const char* kAction = "com.norv.bwc.sarvik.getrecordings";

// A private bus with two connections: the checker and the caller whose rights are checked.
class ZerritTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        // The bus has to be running before connect(), which asks it for its address.
        g_test_dbus_up(bus_);
        checker_ = connect();
        caller_ = connect();
        ASSERT_TRUE(checker_ && caller_);
        bwc::GCharPtr dir(g_dir_make_tmp("zerrit-XXXXXX", nullptr));
        dir_ = dir.get();
        zerrit_set_policy_dir(dir_.c_str());
        passwd* pw = getpwuid(getuid());
        ASSERT_NE(pw, nullptr);
        user_ = pw->pw_name;
        group* gr = getgrgid(pw->pw_gid);
        ASSERT_NE(gr, nullptr);
        group_ = gr->gr_name;
    }
    void TearDown() override
    {
        write_policy("");
        g_remove((dir_ + "/policy.conf").c_str());
        g_rmdir(dir_.c_str());
        // The policy directory is state shared by the whole process. Null puts the default back,
        // so the next user does not inherit a deleted directory.
        zerrit_set_policy_dir(nullptr);
        checker_.reset();
        caller_.reset();
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }
    bwc::GObjectPtr<GDBusConnection> connect()
    {
        // Each call opens a connection of its own, where g_bus_get_sync() would share one. The
        // message-bus flag makes it register with the daemon, which assigns the unique name that
        // caller() returns.
        return bwc::GObjectPtr<GDBusConnection>(g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(bus_),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
    }
    void write_policy(const std::string& text)
    {
        ASSERT_TRUE(g_file_set_contents((dir_ + "/policy.conf").c_str(), text.c_str(), -1, nullptr));
    }
    // The check's result: 0 allowed, else the error code.
    int check(const char* sender, const char* action = kAction)
    {
        bwc::GErrorSlot err;
        gboolean ok = zerrit_check_authorization(checker_.get(), sender, action, err.out());
        // Holds the function to its contract: an error is set exactly when the result is FALSE.
        EXPECT_EQ(bool(ok), !err) << err.message();
        if (err) {
            EXPECT_EQ(err.get()->domain, ZERRIT_ERROR);
            return err.get()->code;
        }
        return 0;
    }
    const char* caller() { return g_dbus_connection_get_unique_name(caller_.get()); }

    GTestDBus* bus_ = nullptr;
    bwc::GObjectPtr<GDBusConnection> checker_, caller_;
    std::string dir_, user_, group_;
};

// Each case replaces the policy and checks the same caller again, which also shows that an edited
// file counts at the next check. The group case has spaces and a closing semicolon to exercise
// trimming. The exact-match case uses a leading part of kAction, which must grant nothing.
TEST_F(ZerritTest, GrantsOnlyWhatAPolicyGrants)
{
    std::string uid = std::to_string(getuid());
    struct Case {
        const char* what;
        std::string policy;
        int expected;
    } cases[] = {
        {"no policy file: deny by default", "", ZERRIT_ERROR_UNAUTHORIZED},
        {"user by name", strprintf("[%s]\nusers=nobody;%s\n", kAction, user_.c_str()), 0},
        {"user by uid", strprintf("[%s]\nusers=%s\n", kAction, uid.c_str()), 0},
        {"user's group", strprintf("[%s]\ngroups= %s ;\n", kAction, group_.c_str()), 0},
        {"every action", strprintf("[*]\nusers=%s\n", user_.c_str()), 0},
        {"another user only", strprintf("[%s]\nusers=nobody\n", kAction), ZERRIT_ERROR_UNAUTHORIZED},
        {"another action only", strprintf("[com.norv.other]\nusers=%s\n", user_.c_str()),
         ZERRIT_ERROR_UNAUTHORIZED},
        {"action ids compare exactly", strprintf("[com.norv.bwc.sarvik]\nusers=%s\n", user_.c_str()),
         ZERRIT_ERROR_UNAUTHORIZED},
        {"malformed policy", "this is not a key file\n", ZERRIT_ERROR_FAILED},
    };
    for (const auto& c : cases) {
        // An empty policy text stands for having no file at all. The result of g_remove() is
        // ignored because the file may not exist yet.
        if (c.policy.empty())
            g_remove((dir_ + "/policy.conf").c_str());
        else
            write_policy(c.policy);
        EXPECT_EQ(check(caller()), c.expected) << c.what;
    }
}


TEST_F(ZerritTest, FailsWhenTheCallerCannotBeIdentified)
{
    // This policy would grant the user every action, so a failure below cannot come from a missing
    // grant.
    write_policy(strprintf("[*]\nusers=%s\n", user_.c_str()));
    // The name is well formed but no connection holds it, so the bus has no uid to report. The two
    // checks after it fail on their empty arguments before the bus is asked.
    EXPECT_EQ(check(":1.4242"), ZERRIT_ERROR_FAILED);
    EXPECT_EQ(check(""), ZERRIT_ERROR_FAILED);
    EXPECT_EQ(check(caller(), ""), ZERRIT_ERROR_FAILED);
}

TEST_F(ZerritTest, MissingPolicyDirectoryDeniesEverything)
{
    zerrit_set_policy_dir("/nonexistent/zerrit");
    EXPECT_EQ(check(caller()), ZERRIT_ERROR_UNAUTHORIZED);
}

// A policy directory that cannot be read is a failed check, never taken for "nothing is granted":
// the caller must not see a refusal for what may be a passing fault (descriptors exhausted).
TEST_F(ZerritTest, UnreadablePolicyDirectoryFailsTheCheck)
{
    write_policy(strprintf("[*]\nusers=%s\n", user_.c_str()));
    // Opening a regular file as a directory fails with a different error from a missing path,
    // which is what separates this result from plain refusal.
    std::string not_a_dir = dir_ + "/policy.conf";
    zerrit_set_policy_dir(not_a_dir.c_str());
    EXPECT_EQ(check(caller()), ZERRIT_ERROR_FAILED);
}

} // namespace
