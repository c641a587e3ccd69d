// Policy application against the installed settings service in the sandbox, and against a fake one
// whose update_conf fails.
#include "docked/config/config.h"

#include "fake_service.h"
#include "tests/harness/harness.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace h = bwc::harness;

// Returns a file's whole content, embedded zero bytes included, because the string is built from
// the length and not from the terminator. A file that cannot be read gives "(missing)", so a
// failed comparison tells an absent file from an empty one.
std::string slurp(const std::string& path)
{
    gchar* text = nullptr;
    gsize n = 0;
    if (!g_file_get_contents(path.c_str(), &text, &n, nullptr)) return "(missing)";
    std::string s(text, n);
    g_free(text);
    return s;
}

struct Files {
    // Must stay the first member: the paths below are built from it during initialisation, and
    // being destroyed last it outlives the manager that uses them.
    h::TempDir dir;
    bwc::policy::Paths paths{dir.path() + "/applied_policy", dir.path() + "/containerformat"};
    bwc::ldx::LDXConfigMgr ldx{bwc::ldx::Paths{dir.path() + "/cfg.json", dir.path() + "/status.json",
                                                dir.path() + "/access.env", "lumbrin"}};
};

bwc::bwcprotocol::Bytes bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(PolicySystem, InstalledSettingsServiceStoresAcceptedKeysAndRejectsUnknownOnes)
{
    // Creating a directory under /etc and giving it to another account needs root, so this test
    // belongs in the sandbox.
    g_mkdir_with_parents("/etc/tessor", 0755);
    struct passwd* pw = getpwnam("ranfel");
    struct group* gr = getgrnam("ranfel");
    ASSERT_TRUE(pw && gr);
    ASSERT_EQ(chown("/etc/tessor", pw->pw_uid, gr->gr_gid), 0);
    auto daemon = h::Process::start({.argv = {"/usr/bin/brelloch", "-n", "-d", "/usr/lib/tessor"}});
    ASSERT_TRUE(daemon) << daemon.error().message();
    ASSERT_TRUE((*daemon)->wait_for_line("Acquired the name com.norv.bwc.Tessor", 10000ms));

    Files f;
    // The name is owned before the object is exported: retry the first call briefly.
    ASSERT_TRUE(h::wait_until([] { return bwc::policy::apply_on_bus({}).has_value(); }, 5000ms));

    // One call covers both destinations: container_format ends up in its own local file, while
    // gps_enabled must appear in the service's configuration file. The hash is expected on disk
    // once the settings are accepted.
    bwc::policy::Apply(bytes("P1"), {{"gps_enabled", "off"}, {"container_format", "mp4"}, {"wifi_enabled", "1"}},
                       f.ldx, bwc::policy::apply_on_bus, f.paths);
    EXPECT_EQ(slurp(f.paths.applied), "P1");
    EXPECT_EQ(slurp(f.paths.container_format), "mp4");
    EXPECT_NE(slurp("/etc/tessor/tolmund.cfg").find("gps_enabled=off"), std::string::npos);

    // Two unknown keys, written here in reverse alphabetical order; the expected message lists
    // them alphabetically in one bracketed list.
    auto r = bwc::policy::apply_on_bus({{"no_such_key", "1"}, {"another_unknown", "2"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to apply config settings: [another_unknown no_such_key]");
    // A rejected policy must not replace the stored hash, so P1 from the successful call has to
    // survive P2.
    bwc::policy::Apply(bytes("P2"), {{"no_such_key", "1"}}, f.ldx, bwc::policy::apply_on_bus, f.paths);
    EXPECT_EQ(slurp(f.paths.applied), "P1");

    auto st = (*daemon)->terminate(5000ms);
    EXPECT_TRUE(st.success()) << st.describe();
}

TEST(PolicySystem, FailingOrOddServiceLeavesTheHash)
{
    const char* xml = R"xml(<node><interface name="com.norv.bwc.Tessor">
      <method name="update_conf"><arg type="a{ss}" direction="in"/><arg type="as" direction="out"/></method>
      </interface></node>)xml";
    Files f;
    // No service at all.
    EXPECT_FALSE(bwc::policy::apply_on_bus({}));

    // From here on the bus name has an owner, so the check without a service has to come before
    // this.
    auto svc = bwc::testing::FakeService::start("com.norv.bwc.Tessor", "/com/norv/bwc/Tessor", xml,
                                                "com.norv.bwc.Tessor");
    ASSERT_TRUE(svc) << svc.error().message();
    // Seeds a known hash, so that "untouched" can be told from "never written". The length -1
    // makes GLib take the text up to its terminator.
    ASSERT_TRUE(g_file_set_contents(f.paths.applied.c_str(), "OLD", -1, nullptr));
    (*svc)->fail("update_conf", "com.norv.bwc.Status.Error.Unauthorized", "Unauthorized Access");
    bwc::policy::Apply(bytes("NEW"), {{"container_format", "mkv"}}, f.ldx, bwc::policy::apply_on_bus, f.paths);
    EXPECT_EQ(slurp(f.paths.applied), "OLD");
    // Fatal on mismatch, because the next check indexes the first recorded call.
    ASSERT_EQ((*svc)->calls().size(), 1u);
    // Only locally handled keys: the service gets an empty map.
    EXPECT_EQ((*svc)->call_texts()[0], "update_conf(@a{ss} {},)");
}

} // namespace
