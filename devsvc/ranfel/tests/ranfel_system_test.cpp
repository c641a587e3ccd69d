// ranfel in the sandbox: the installed program on the private system bus, started directly and
// through bus activation, with the simulated systemd manager and this test playing the permission
// service.
#include "fake_service.h"

#include "base/dbus.h"
#include "sim/platform/control/testing.h"
#include "tests/harness/harness.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using bwc::testing::FakeService;

constexpr const char* kRanfel = "/usr/bin/ranfel";
constexpr const char* kName = "com.norv.Ranfel1";
constexpr const char* kPath = "/com/norv/Ranfel1";
constexpr const char* kFailed = "com.norv.Ranfel1.Error.Failed";
constexpr const char* kPordaneXml = R"xml(<node><interface name="com.norv.Pordane">
  <method name="SetDefaultTarget"><arg name="target" type="s" direction="in"/></method>
  <method name="Reboot"/></interface></node>)xml";

struct Bed {
    bwc::sim::RunningSim sim;
    std::unique_ptr<FakeService> pordane;
};

// The simulator for systemd's manager and a permission service that records the calls and moves
// the simulator's default target as the real one would.
Bed start_bed(const std::string& default_target)
{
    auto sim = bwc::sim::start_sim(
        {"--disable", "pordane", "--value", "systemd.DefaultTarget='" + default_target + "'"});
    EXPECT_TRUE(sim) << sim.error().message();
    auto pordane = FakeService::start("com.norv.Pordane", "/com/norv/Pordane", kPordaneXml,
                                      "com.norv.Pordane");
    EXPECT_TRUE(pordane) << pordane.error().message();
    Bed bed{std::move(*sim), std::move(*pordane)};
    auto control = std::make_shared<bwc::sim::Control>(bed.sim.bus.get());
    bed.pordane->on_call("SetDefaultTarget", [control](GVariant* args) {
        const char* target = nullptr;
        g_variant_get(args, "(&s)", &target);
        (void)control->set_value("systemd.DefaultTarget",
                                g_variant_new_string((std::string(target) + ".target").c_str()));
    });
    return bed;
}

bwc::Result<bwc::Variant> change_state(GDBusConnection* bus, uint32_t s)
{
    return bwc::dbus::call(bus, kName, kPath, kName, "ChangeState", g_variant_new("(u)", s), "()",
                           20000);
}

std::string default_target(const Bed& bed)
{
    auto v = bed.sim.control.value("systemd.DefaultTarget");
    return v ? g_variant_get_string(v->get(), nullptr) : "<" + v.error().message() + ">";
}

TEST(RanfelSystem, TargetOutsideTheTableEndsTheStartWithStatusOne)
{
    Bed bed = start_bed("multi-user.target");
    auto r = bwc::harness::run({.argv = {kRanfel}}, 10000ms);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status.describe(), "exit status 1");
}

TEST(RanfelSystem, IdleExitOnDemandStartAndStateChanges)
{
    Bed bed = start_bed("bwc-docked.target");
    GDBusConnection* bus = bed.sim.bus.get();

    // Started by hand with a notification socket: no call for 30 s, then "STOPPING=1", the name
    // is released and the program ends with status 0.
    auto notify = bwc::harness::NotifySocket::create();
    ASSERT_TRUE(notify);
    auto p = bwc::harness::Process::start(
        {.argv = {kRanfel}, .env = {(*notify)->env()}});
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE(bwc::harness::wait_for_bus_name(kName, 10000ms));
    auto stopping = (*notify)->wait_for("STOPPING=1", 45000ms);
    ASSERT_TRUE(stopping) << stopping.error().message();
    auto st = (*p)->wait(10000ms);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->success()) << st->describe();
    ASSERT_TRUE(bwc::harness::wait_for_bus_name_gone(kName, 5000ms));

    // The next call starts it again through the bus's service activation.
    auto state = bwc::dbus::get_property(bus, kName, kPath, kName, "State", 20000);
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(g_variant_get_uint32(state->get()), 1u);

    // A change: the target of the new state, then the reboot.
    ASSERT_TRUE(change_state(bus, 2));
    EXPECT_EQ(bed.pordane->call_texts(),
              (std::vector<std::string>{"SetDefaultTarget('bwc-running',)", "Reboot()"}));
    EXPECT_EQ(default_target(bed), "bwc-running.target");
    state = bwc::dbus::get_property(bus, kName, kPath, kName, "State", 20000);
    ASSERT_TRUE(state);
    EXPECT_EQ(g_variant_get_uint32(state->get()), 1u) << "the state found at start is kept";

    // The reboot fails: the error comes back and the target of the running state is restored.
    bed.pordane->clear();
    bed.pordane->fail("Reboot", "com.norv.Pordane.Error.Failed", "power button held");
    auto failed = change_state(bus, 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(bwc::dbus::remote_error_name(failed.error()), kFailed);
    EXPECT_NE(failed.error().message().find("Failed to trigger reboot: power button held"),
              std::string::npos)
        << failed.error().message();
    EXPECT_EQ(bed.pordane->call_texts(),
              (std::vector<std::string>{"SetDefaultTarget('bwc-activation',)", "Reboot()",
                                        "SetDefaultTarget('bwc-docked',)"}));
    EXPECT_EQ(default_target(bed), "bwc-docked.target");

    // The default target is refused.
    bed.pordane->clear();
    bed.pordane->fail("SetDefaultTarget", "com.norv.Pordane.Error.Failed", "read-only");
    failed = change_state(bus, 2);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("Failed to change default target: read-only"),
              std::string::npos)
        << failed.error().message();
    EXPECT_EQ(bed.pordane->call_texts(), (std::vector<std::string>{"SetDefaultTarget('bwc-running',)"}));

    // An invalid state calls nothing.
    bed.pordane->clear();
    failed = change_state(bus, 3);
    ASSERT_FALSE(failed);
    EXPECT_EQ(bwc::dbus::remote_error_name(failed.error()), kFailed);
    EXPECT_NE(failed.error().message().find("Invalid parameter, state must be 0, 1 or 2, but was 3"),
              std::string::npos);
    EXPECT_TRUE(bed.pordane->calls().empty());

    // A caller without the right (user nobody) is refused by the access check.
    auto refused = bwc::harness::run(
        {.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "gdbus", "call",
                  "--system", "--dest", kName, "--object-path", kPath, "--method",
                  "com.norv.Ranfel1.ChangeState", "2"}},
        20000ms);
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_FALSE(refused->status.success());
    EXPECT_NE(refused->err().find(kFailed), std::string::npos) << refused->err();
    EXPECT_TRUE(bed.pordane->calls().empty()) << "no target is changed";
    EXPECT_EQ(default_target(bed), "bwc-docked.target");
}

} // namespace
