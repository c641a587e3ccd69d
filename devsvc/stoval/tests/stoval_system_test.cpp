// stoval in the sandbox: the installed service on the private system bus, its access policy
// installed, the helmet LED's sysfs files laid out by umockdev's testbed below it.
#include "stoval.h"

#include "base/dbus.h"
#include "tests/harness/harness.h"

#include <umockdev.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using namespace bwc::stoval;
namespace h = bwc::harness;

std::string get(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Keeps two kinds of failure apart: an error means that the call itself did not succeed, while a
// value of false is the service's own answer that the mode was not applied. The call gets 5000 ms.
bwc::Result<bool> set(const char* mode)
{
    auto bus = bwc::dbus::system_bus();
    if (!bus) return bwc::fail(bus.error());
    auto r = bwc::dbus::call(bus->get(), kBusName, kObjectPath, kInterface, "SetRQ5804LED",
                             g_variant_new("(s)", mode), "(b)", 5000);
    if (!r) return bwc::fail(r.error());
    // "b" makes g_variant_get store a gboolean, which is an int; a C++ bool would be too small for
    // it.
    gboolean done = FALSE;
    g_variant_get(r->get(), "(b)", &done);
    return bool(done);
}

TEST(StovalSystem, ModesReachTheLedFilesAndAMissingLedIsReported)
{
    UMockdevTestbed* tb = umockdev_testbed_new();
    gchar* sys = umockdev_testbed_add_device(tb, "leds", "helmet_front:red", nullptr, "brightness",
                                             "0", "trigger", "none", nullptr, nullptr);
    ASSERT_NE(sys, nullptr);
    bwc::GCharPtr root(umockdev_testbed_get_root_dir(tb));
    // The returned path begins with /sys, so putting the testbed root in front gives the file's
    // real location.
    std::string dev = std::string(root.get()) + sys;
    // The preloaded library redirects the service's /sys accesses to the directory in
    // UMOCKDEV_DIR. The ASan option is needed because a preloaded library comes ahead of the
    // sanitizer runtime, which would otherwise stop the program at startup.
    auto p = h::Process::start({.argv = {"/usr/bin/stoval"},
                                .env = {{"LD_PRELOAD", UMOCKDEV_PRELOAD},
                                        {"UMOCKDEV_DIR", root.get()},
                                        {"ASAN_OPTIONS", "verify_asan_link_order=0"}}});
    ASSERT_TRUE(p) << p.error().message();
    // Starting the process does not mean it is ready; a call made before it owns the name could
    // fail.
    ASSERT_TRUE(h::wait_for_bus_name(kBusName, 10s));

    struct Step {
        const char* mode;
        bool done;
        const char* brightness;
        const char* trigger;
    };
    // The steps share one LED, so each row shows what earlier ones left behind. "On" is refused
    // and brightness keeps the "255" of the step before; the trigger stays "onehz" from the first
    // step on.
    const Step steps[] = {
        {"flash", true, "0", "onehz"},
        {"on", true, "255", "onehz"},
        {"On", false, "255", "onehz"},
        {"off", true, "0", "onehz"},
    };
    for (const auto& s : steps) {
        auto r = set(s.mode);
        ASSERT_TRUE(r) << s.mode << ": " << r.error().message();
        EXPECT_EQ(*r, s.done) << s.mode;
        EXPECT_EQ(get(dev + "/brightness"), s.brightness) << s.mode;
        EXPECT_EQ(get(dev + "/trigger"), s.trigger) << s.mode;
    }

    umockdev_testbed_remove_device(tb, sys);
    // The result must hold a value that is false: the write fails, yet the service replies. The
    // second call shows that it survived the first failure.
    auto r = set("on");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(*r);
    r = set("off");
    ASSERT_TRUE(r) << "the service keeps serving: " << r.error().message();
    EXPECT_FALSE(*r);
    EXPECT_FALSE((*p)->status()) << "still running";
    g_free(sys);
    g_object_unref(tb);
}

} // namespace
