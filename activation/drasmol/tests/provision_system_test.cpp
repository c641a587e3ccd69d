// brimsel then drasmol, as the platform's units run them: the passphrase file brimsel writes is the
// one drasmol formats with, and a failed re-run of brimsel keeps it.
#include "activation/drasmol/tests/luks_fixture.h"

#include <pwd.h>

namespace {

using namespace luks_test;

// Returns the text between the fixed head and the final line feed, or "" if either is absent. The
// head is 21 characters, so a 24-byte content ending in "ab" and a line feed yields 24 - 21 - 1 =
// 2 characters. A content that is just the head ends in '=' and is turned away before the
// subtraction could wrap.
std::string passphrase_in(const std::string& content)
{
    const std::string head = "[SD_DISK]\npassphrase=";
    if (content.rfind(head, 0) != 0 || content.empty() || content.back() != '\n') return "";
    return content.substr(head.size(), content.size() - head.size() - 1);
}

TEST(Provision, BrimselWritesWhatDrasmolFormatsWith)
{
    LUKS_REQUIRE_ROOT();
    const passwd* storage = getpwnam("storage");
    ASSERT_NE(storage, nullptr) << "the sandbox has the account storage";
    // The ids are copied at once because getpwnam returns static storage that a later lookup may
    // overwrite.
    const uid_t uid = storage->pw_uid;
    const gid_t gid = storage->pw_gid;
    h::TempDir dir;
    std::string conf = dir.file("storages.conf");

    // The passphrase is not known before this run, so no secret can be passed; the output is
    // searched for it afterwards.
    ToolRun made = run_tool({kBrimsel, "-v", "-k", "64", "-o", conf}, {});
    ASSERT_EQ(made.status, 0) << made.all();
    std::string content = slurp(conf);
    std::string pass = passphrase_in(content);
    ASSERT_EQ(pass.size(), 64u) << content;
    // That is 64 + 22 = 86 bytes, which leaves no room for a second group or key.
    EXPECT_EQ(content.size(), 64u + std::string("[SD_DISK]\npassphrase=\n").size());
    EXPECT_EQ(made.all().find(pass), std::string::npos);
    EXPECT_TRUE(made.has("^Changed ownership of fd=[0-9]+ to 'storage' perms=640$")) << made.all();
    struct stat st;
    ASSERT_EQ(stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear too.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A re-run whose owner does not exist keeps the file byte for byte.
    ToolRun again = run_tool({kBrimsel, "-k", "64", "-u", "x", "-o", conf}, {pass});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("No user 'x' found\n"), std::string::npos) << again.err;
    EXPECT_EQ(slurp(conf), content);

    std::string img = make_image(dir);
    Loop loop(img);
    ASSERT_FALSE(loop.path().empty()) << "cannot attach a loop device: " << loop.error();
    ToolRun r = run_tool({kDrasmol, "-v", "-F", "-F", "-c", dir.path(), "-d", loop.path()}, {pass});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.has("^<5>Performed LUKs format of device 'SD_DISK' in ")) << r.all();
    EXPECT_TRUE(r.has("^<3>Unable to activate 'SD_DISK': ")) << r.all();
    expect_luks1(luks_dump(loop.path()), "xts-plain64", "sha256", "512");
    EXPECT_TRUE(oracle_accepts(dir, loop.path(), pass));
    std::string other = pass;
    // The replacement differs from the original whatever the first character was.
    other[0] = other[0] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(oracle_accepts(dir, loop.path(), other));
}

} // namespace
