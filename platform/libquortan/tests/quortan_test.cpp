/*
 * Exercises the status cache through its public calls against a temporary directory. One long test
 * walks a single group through its life, each step relying on the state left by the ones before,
 * so the steps cannot be reordered. Every step checks the return code together with errno.
 */
#include "quortan.h"

#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

class Quortan : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/quortan-XXXXXX";
        ASSERT_NE(g_mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The "cache" directory does not exist yet, so the library has to create it on first use.
        quortan_set_dir((dir_ + "/cache").c_str());
    }
    void TearDown() override
    {
        quortan_set_dir(nullptr);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    static int set(const char* group, const char* name, const char* text, int flags,
                   int type = QUORTAN_TYPE_STRING)
    {
        // The size counts the closing zero, so "hello" is stored as 6 bytes. The list merely
        // points at this local record, which outlives the call.
        quortan_param p{name, strlen(text) + 1, text, type};
        GList* l = g_list_append(nullptr, &p);
        int rc = quortan_set_group(group, l, flags);
        g_list_free(l);
        return rc;
    }
    std::string dir_;
};

TEST_F(Quortan, GroupsAndParameters)
{
    struct Step {
        const char* what;
        int rc;
        int err;
    };
    // errno is read only after a failure, because a successful call need not reset it.
    auto run = [](int rc) { return Step{"", rc, rc < 0 ? errno : 0}; };
    auto expect = [](Step s, int rc, int err, const char* what) {
        EXPECT_EQ(s.rc, rc) << what;
        EXPECT_EQ(s.err, err) << what << ": " << strerror(s.err);
    };
    // Nothing has been created yet, so this also covers a cache directory that is still absent.
    expect(run(set("G", "P", "x", 0)), -1, ENOENT, "write into a missing group");
    expect(run(quortan_create_group("G", 16, 0)), 0, 0, "create");
    expect(run(quortan_create_group("G", 16, 0)), -1, EEXIST, "create twice");
    expect(run(quortan_create_group("../G", 16, 0)), -1, EINVAL, "bad name");
    expect(run(quortan_create_group("H", 0, 0)), -1, EINVAL, "no size");
    expect(run(set("G", "P", "x", 0)), -1, ENOENT, "missing parameter without create");
    expect(run(set("G", "P", "hello", QUORTAN_SET_CREATE)), 0, 0, "create parameter");
    expect(run(set("G", "P", "world", 0)), 0, 0, "write");
    expect(run(set("G", "P", "world", 0, QUORTAN_TYPE_INT)), -1, EINVAL, "type change");
    // 17 characters and the closing zero make 18 bytes, over the group's 16.
    expect(run(set("G", "P", "0123456789abcdefg", 0)), -1, ENOSPC, "too large for the group");

    char buf[32] = {};
    int type = 0;
    // Six is "world" plus its zero; reading it back also shows that the two refused writes before
    // it changed nothing.
    EXPECT_EQ(quortan_get_param("G", "P", buf, sizeof buf, &type), 6);
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(type, QUORTAN_TYPE_STRING);
    EXPECT_EQ(quortan_group_size("G"), 16);
    EXPECT_EQ(quortan_get_param("G", "Q", buf, sizeof buf, &type), -1);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
