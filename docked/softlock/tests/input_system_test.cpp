// The input device, light-up and soft lock in the sandbox: a test driver wired as the docked session
// wires them reads the mocked "/dev/input/event2" (device shim preloaded), with the simulated LED
// controller, a fake feedback service and the installed operating-state service.
#include "fake_service.h"
#include "input_device.h"

#include "sim/platform/control/testing.h"
#include "tests/harness/harness.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <linux/input.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;
namespace h = bwc::harness;
using bwc::devmock::InputDevice;

// One method taking one string, which is why the recorded calls read Action('BEEPER_S2',).
constexpr const char* kPlimsorXml = R"xml(<node><interface name="com.norv.Plimsor">
  <method name="Action"><arg name="effect" type="s" direction="in"/></method></interface></node>)xml";

// Members are destroyed in reverse order, so the driver goes first, ahead of the device, the
// directory and the services it uses.
struct Bed {
    std::optional<bwc::sim::RunningSim> sim;
    std::unique_ptr<bwc::testing::FakeService> plimsor;
    h::TempDir dir;
    std::unique_ptr<InputDevice> dev;
    std::unique_ptr<h::Process> driver;
};

// Brings up the services and the device before the driver that needs them. A failed step is
// reported with EXPECT and ends in nullptr, because gtest's ASSERT macros need a void function;
// callers assert on the result.
std::unique_ptr<Bed> start_bed()
{
    auto bed = std::make_unique<Bed>();
    auto sim = bwc::sim::start_sim();
    EXPECT_TRUE(sim) << sim.error().message();
    if (!sim) return nullptr;
    bed->sim.emplace(std::move(*sim));
    auto plimsor = bwc::testing::FakeService::start("com.norv.Plimsor", "/com/norv/Plimsor", kPlimsorXml,
                                                    "com.norv.Plimsor");
    EXPECT_TRUE(plimsor) << plimsor.error().message();
    if (!plimsor) return nullptr;
    bed->plimsor = std::move(*plimsor);
    auto dev = InputDevice::create(bed->dir.path() + "/event2.sock");
    EXPECT_TRUE(dev) << dev.error().message();
    if (!dev) return nullptr;
    bed->dev = std::move(*dev);
    // Closed before the driver starts, matching the docked state a new SoftLock assumes.
    bed->dev->set_switch(SW_DOCK, true);

    std::map<std::string, std::string> env;
    for (const auto& e : bwc::devmock::child_env(bwc::devmock::map_value({{"/dev/input/event2", bed->dev->socket_path()}}))) {
        // Splits at the first '=', so a value containing further '=' signs stays whole.
        auto eq = e.find('=');
        env[e.substr(0, eq)] = e.substr(eq + 1);
    }
    auto p = h::Process::start({.argv = {INPUT_DRIVER}, .env = env, .name = "driver"});
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return nullptr;
    bed->driver = std::move(*p);
    EXPECT_TRUE(bed->driver->wait_for_line("driver: ready", 10000ms));
    // The ready line is printed before the driver's io.run(), so it does not by itself show that
    // the device has been opened.
    EXPECT_TRUE(bed->dev->wait_open(1, 10000ms));
    return bed;
}

std::vector<std::string> led_states(const Bed& bed)
{
    std::vector<std::string> out;
    auto v = bed.sim->control.value("led.States");
    // A failed read turns into a single "<message>" entry, which matches no LED state name.
    if (!v) return {"<" + v.error().message() + ">"};
    gsize n = 0;
    const gchar** s = g_variant_get_strv(v->get(), &n);
    for (gsize i = 0; i < n; ++i) out.emplace_back(s[i]);
    // g_variant_get_strv allocates just the array; the strings belong to the variant and were
    // copied above.
    g_free(s);
    return out;
}

bool lit(const Bed& bed, const std::string& state)
{
    auto s = led_states(bed);
    return std::find(s.begin(), s.end(), state) != s.end();
}

TEST(InputSystem, TopKeyLightsUpForTheLightUpTime)
{
    auto bed = start_bed();
    ASSERT_TRUE(bed);
    const std::string battery = "LED_STATE_BWC_MASK_BATTERY";
    // Hidden at start, and once more when the light-up timer first fires.
    ASSERT_TRUE(h::wait_until([&] {
        auto c = bed->sim->control.calls("com.norv.LEDController", "ReplaceState");
        return c && c->size() >= 2;
    }, 5000ms));
    // A lit mask state means that the battery indication is hidden.
    ASSERT_TRUE(lit(*bed, battery));
    // Drops the calls made at start, so that the count of two below covers the key press alone.
    ASSERT_TRUE(bed->sim->control.clear_calls());

    // Key press followed by release; the release must not add a further call.
    bed->dev->send(EV_KEY, 148, 1);
    bed->dev->send(EV_KEY, 148, 0);
    ASSERT_TRUE(h::wait_until([&] { return !lit(*bed, battery); }, 5000ms));
    ASSERT_TRUE(h::wait_until([&] { return lit(*bed, battery); }, 8000ms));
    auto calls = bed->sim->control.calls("com.norv.LEDController", "ReplaceState");
    ASSERT_TRUE(calls) << calls.error().message();
    ASSERT_EQ(calls->size(), 2u);
    EXPECT_EQ((*calls)[0].args.print(), "(@as [], ['LED_STATE_BWC_MASK_STORAGE', 'LED_STATE_BWC_MASK_BATTERY'])");
    EXPECT_EQ((*calls)[1].args.print(), "(['LED_STATE_BWC_MASK_STORAGE', 'LED_STATE_BWC_MASK_BATTERY'], @as [])");
    // Uses the microsecond stamps recorded with the calls, so the polling delay of wait_until does
    // not count. The accepted window is 3.85 to 4.6 seconds.
    double shown = double((*calls)[1].time_us - (*calls)[0].time_us) / 1e6;
    EXPECT_GT(shown, 3.85);
    EXPECT_LT(shown, 4.6);
}

TEST(InputSystem, UndockingWhileNotReadyIndicatesAndDockingEndsIt)
{
    auto bed = start_bed();
    ASSERT_TRUE(bed);
    const std::string taken = "LED_STATE_BWC_UNASSIGNED_TAKEN";
    // Value 0 is the released switch, which the driver maps to Undocked().
    bed->dev->send(EV_SW, SW_DOCK, 0);
    ASSERT_TRUE(h::wait_until([&] { return lit(*bed, taken); }, 5000ms));
    // Three cycles of two effects make six calls; the last cycle is due about 2.7 seconds after
    // undocking.
    ASSERT_TRUE(bed->plimsor->wait_calls(6, 8000ms));
    EXPECT_EQ(bed->plimsor->call_texts(),
              (std::vector<std::string>{"Action('VIBRATOR_S2',)", "Action('BEEPER_S2',)", "Action('VIBRATOR_S2',)",
                                        "Action('BEEPER_S2',)", "Action('VIBRATOR_S2',)", "Action('BEEPER_S2',)"}));
    // A switch record with another code is handed to the same callback: value 1 docks.
    bed->dev->send(EV_SW, SW_LID, 1);
    EXPECT_TRUE(h::wait_until([&] { return !lit(*bed, taken); }, 3000ms));
    // 1.5 seconds is longer than the 1.33 second period, so a further cycle would show up as extra
    // calls.
    g_usleep(1500000);
    EXPECT_EQ(bed->plimsor->calls().size(), 6u);
    // SIGTERM stops the driver's io_context and main returns 0.
    auto st = bed->driver->terminate(5000ms);
    EXPECT_TRUE(st.success()) << st.describe();
}

TEST(InputSystem, UndockingWhileReadyAsksForTheOperationState)
{
    g_mkdir_with_parents("/etc/bwc", 0755);
    // Has to exist before the driver starts, because the status files are read once, when the lock
    // is constructed.
    ASSERT_TRUE(g_file_set_contents("/etc/bwc/softlock_session.status", "{\"ReadyForUse\":true}", -1, nullptr));
    auto bed = start_bed();
    ASSERT_TRUE(bed);
    ASSERT_TRUE(bed->sim->control.clear_calls());
    bed->dev->send(EV_SW, SW_DOCK, 0);
    // The soft lock itself sends just ChangeState; the Reboot call comes from the operating-state
    // service acting on it.
    ASSERT_TRUE(h::wait_until([&] {
        auto c = bed->sim->control.calls("com.norv.Pordane", "Reboot");
        return c && !c->empty();
    }, 15000ms));
    EXPECT_TRUE(lit(*bed, "LED_STATE_BWC_ALL_LEDS_OFF"));
    // A ready camera leaves the dock without a beep or vibration.
    EXPECT_TRUE(bed->plimsor->calls().empty());
    // Removed so that a test run afterwards starts not ready again.
    g_unlink("/etc/bwc/softlock_session.status");
}

} // namespace
