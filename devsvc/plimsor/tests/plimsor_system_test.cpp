// plimsor in the sandbox: the installed service on the private system bus, its devices mocked
// below it, its access policy installed.
#include "plimsor.h"

#include "input_device.h"

#include "base/dbus.h"
#include "tests/harness/harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using namespace bwc::plimsor;
using bwc::devmock::InputDevice;
namespace h = bwc::harness;

constexpr const char* kPlimsor = "/usr/bin/plimsor";

// The directory comes first in the struct because the two mocks put their sockets in it: members
// are built in declaration order and destroyed in reverse, so the mocks are gone before the
// directory is.
struct Bed {
    h::TempDir dir;
    std::unique_ptr<InputDevice> vibrator = std::move(*InputDevice::create(dir.file("vibrator")));
    std::unique_ptr<InputDevice> beeper = std::move(*InputDevice::create(dir.file("beeper")));
    std::map<std::string, std::string> env()
    {
        std::map<std::string, std::string> out;
        for (const auto& kv : bwc::devmock::child_env(bwc::devmock::map_value(
                 {{kVibratorPath, vibrator->socket_path()}, {kBeeperPath, beeper->socket_path()}}))) {
            // Splits at the first '=', so a value that holds further '=' signs stays whole:
            // "A=b=c" gives the name "A" and the value "b=c".
            auto eq = kv.find('=');
            out[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        return out;
    }
};

bwc::Result<bwc::Variant> call(const char* method, GVariant* args = nullptr)
{
    auto bus = bwc::dbus::system_bus();
    if (!bus) return bwc::fail(bus.error());
    return bwc::dbus::call(bus->get(), kBusName, kObjectPath, kInterface, method, args, "()", 5000);
}

// User and system CPU time of a process, in milliseconds.
long cpu_ms(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or ')', so the text is cut
    // after the last ')'. Skipping two characters also drops the space, and the first word read is
    // then field 3, which is why the loop counts from 3.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    // The counters are in clock ticks. Multiplying before dividing keeps the integer result exact:
    // 7 ticks at 100 per second give 70 ms.
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

TEST(PlimsorSystem, ServesActionsAndDisablingOnTheSystemBus)
{
    Bed bed;
    auto p = h::Process::start({.argv = {kPlimsor}, .env = bed.env()});
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE(h::wait_for_bus_name(kBusName, 10s));
    EXPECT_EQ(bed.vibrator->effects().size(), 4u);
    EXPECT_EQ(bed.beeper->effects().size(), 4u);

    ASSERT_TRUE(call("Action", g_variant_new("(s)", "BEEPER_LONG")));
    EXPECT_TRUE((*p)->wait_for_line("^perform BEEPER_LONG$", 5s));
    ASSERT_TRUE(bed.beeper->wait_written(1, 5s));
    // Action names are case-sensitive, so the lower-case form of a valid name is refused.
    auto bad = call("Action", g_variant_new("(s)", "beeper_long"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bwc::dbus::remote_error_name(bad.error()), "org.freedesktop.DBus.Error.InvalidArgs");

    // Root may disable (the installed access policy); the device closes at once while its
    // action still plays, and the service sleeps from then on.
    ASSERT_TRUE(call("DisableBeeper"));
    EXPECT_TRUE(bed.beeper->wait_open(0, 5s));
    long before = cpu_ms((*p)->pid());
    // The condition never holds, so this is a plain wait of 3 s. A timer left running for the
    // closed device would show up as CPU time here.
    h::wait_until([] { return false; }, 3s);
    EXPECT_LT(cpu_ms((*p)->pid()) - before, 50);

    // The call succeeds although the beeper is disabled; the action is dropped without an error.
    ASSERT_TRUE(call("Action", g_variant_new("(s)", "BEEPER_SHORT")));
    ASSERT_TRUE(call("EnableBeeper"));
    EXPECT_TRUE(bed.beeper->wait_open(1, 5s));
    h::wait_until([] { return false; }, 300ms);
    // The one write is the BEEPER_LONG from before the device was disabled.
    EXPECT_EQ(bed.beeper->written().size(), 1u) << "an action for a disabled device is dropped";
    EXPECT_FALSE((*p)->status()) << "still running";
}

TEST(PlimsorSystem, ADeviceThatCannotBeEnabledEndsTheStart)
{
    Bed bed;
    // The failure must be armed before the process starts, because the service opens its devices
    // during its start.
    bed.beeper->fail_open(ENOENT);
    auto p = h::Process::start({.argv = {kPlimsor}, .env = bed.env()});
    ASSERT_TRUE(p) << p.error().message();
    auto st = (*p)->wait(10s);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->describe(), "exit status 1");
    EXPECT_TRUE((*p)->has_line("^beeper enable err! No such file or directory$")) << (*p)->tail();
}

} // namespace
