// The access check inside the sandbox: callers of other accounts on the system bus, the policy in
// /etc/zerrit.
#include "platform/libzerrit/zerrit.h"

#include "base/dbus.h"
#include "tests/harness/harness.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <cstdio>

namespace {

using bwc::harness::Millis;

constexpr const char* kAction = "com.norv.test.zerrit1.check";
constexpr const char* kPolicy = "/etc/zerrit/zerrit-system-test.conf";

// A client of the system bus running as `user`, and its unique name.
struct Caller {
    std::unique_ptr<bwc::harness::Process> process;
    std::string name;
};

bwc::Result<Caller> connect_as(const char* user)
{
    passwd* pw = getpwnam(user);
    if (!pw) return bwc::failf("no account %s in the sandbox", user);
    uint32_t uid = pw->pw_uid;
    auto p = bwc::harness::Process::start(
        {.argv = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(pw->pw_gid),
                  "--clear-groups", "gdbus", "monitor", "--system", "--dest", "org.freedesktop.DBus"},
         .name = std::string("caller-") + user});
    if (!p) return bwc::fail(p.error());
    if (auto l = (*p)->wait_for_line("Monitoring", Millis(10000)); !l) return bwc::fail(l.error());
    // Its unique name: the connection that the bus daemon says belongs to `uid`.
    auto bus = bwc::dbus::system_bus();
    if (!bus) return bwc::fail(bus.error());
    auto names = bwc::dbus::call(bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "ListNames", nullptr, "(as)", 5000);
    if (!names) return bwc::fail(names.error());
    GVariantIter it;
    g_variant_iter_init(&it, names->child(0).get());
    const char* n = nullptr;
    while (g_variant_iter_next(&it, "&s", &n)) {
        if (n[0] != ':') continue;
        auto owner = bwc::dbus::caller_uid(bus->get(), n);
        if (owner && *owner == uid) return Caller{std::move(*p), n};
    }
    return bwc::failf("no connection of %s on the bus", user);
}

// Callers of other accounts need more than one uid; a user namespace of a normal user maps only one.
bool other_uids_available()
{
    gchar* map = nullptr;
    if (!g_file_get_contents("/proc/self/uid_map", &map, nullptr, nullptr)) return false;
    unsigned long inside = 0, outside = 0, count = 0;
    bool many = sscanf(map, "%lu %lu %lu", &inside, &outside, &count) == 3 && count > 1;
    g_free(map);
    return many;
}

class ZerritInSandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!other_uids_available()) GTEST_SKIP() << "only one uid is mapped in this sandbox";
        ASSERT_EQ(g_mkdir_with_parents("/etc/zerrit", 0755), 0);
        ASSERT_TRUE(g_file_set_contents(kPolicy, "[com.norv.test.zerrit1.check]\nusers=www\n", -1,
                                        nullptr));
        bwc::GErrorSlot err;
        ASSERT_TRUE(zerrit_init(err.out())) << err.message();
    }
    void TearDown() override
    {
        zerrit_release();
        g_remove(kPolicy);
    }
    // 0 when allowed, else the error code.
    int check(const std::string& sender, const char* action = kAction)
    {
        bwc::GErrorSlot err;
        bool ok = zerrit_check_auth(sender.c_str(), action, err.out());
        EXPECT_EQ(ok, !err);
        return err ? err.get()->code : 0;
    }
};

TEST_F(ZerritInSandbox, OnlyCallersInThePolicyAreAllowed)
{
    auto www = connect_as("www");
    ASSERT_TRUE(www) << www.error().message();
    auto ranfel = connect_as("ranfel");
    ASSERT_TRUE(ranfel) << ranfel.error().message();
    auto bus = bwc::dbus::system_bus();
    ASSERT_TRUE(bus);
    std::string self = g_dbus_connection_get_unique_name(bus->get());

    EXPECT_EQ(check(www->name), 0);
    // An action that no installed policy names is refused to everyone.
    EXPECT_EQ(check(www->name, "com.norv.test.zerrit.unlisted"), ZERRIT_ERROR_UNAUTHORIZED);
    EXPECT_EQ(check(ranfel->name), ZERRIT_ERROR_UNAUTHORIZED);
    // Deny by default holds for root too.
    EXPECT_EQ(check(self), ZERRIT_ERROR_UNAUTHORIZED);

    // A caller gone from the bus cannot be identified: the check fails rather than refuses.
    std::string gone = ranfel->name;
    ranfel->process->terminate();
    ASSERT_TRUE(bwc::harness::wait_until([&] { return !bwc::dbus::caller_uid(bus->get(), gone.c_str()); },
                                         Millis(5000)));
    EXPECT_EQ(check(gone), ZERRIT_ERROR_FAILED);
}

} // namespace
