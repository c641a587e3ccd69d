// mellrane in the sandbox: the installed program on the private system bus with the data-cache
// driver mocked below it.
#include "mellrane.h"
#include "sensor_mock.h"

#include "base/dbus.h"
#include "tests/harness/harness.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using namespace bwc::mellrane;
using bwc::mellrane::testing::SensorMock;
namespace h = bwc::harness;

constexpr const char* kMellrane = "/usr/bin/mellrane";

// Member order matters: sensor takes its socket path from dir, so dir is built first and removed
// last.
struct Bed {
    h::TempDir dir;
    std::unique_ptr<SensorMock> sensor = std::make_unique<SensorMock>(dir.file("datacache"));
    std::map<std::string, std::string> env()
    {
        std::map<std::string, std::string> out;
        for (const auto& kv : bwc::devmock::child_env(bwc::devmock::map_value(
                 {{dc::kDevicePath, sensor->device().socket_path()}}))) {
            // Splits at the first equals sign only, so a value that contains one stays whole.
            auto eq = kv.find('=');
            out[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        return out;
    }
};

// Follows one level change from the driver to the bus signal, the log line and the property. The
// subscription is made before the program starts, so no early signal is missed.
TEST(MellraneSystem, DarkSamplesLowerTheIntensityOnce)
{
    Bed bed;
    auto bus = bwc::dbus::system_bus();
    ASSERT_TRUE(bus) << bus.error().message();
    std::vector<std::string> changes;
    guint sub = g_dbus_connection_signal_subscribe(
        bus->get(), kBusName, "org.freedesktop.DBus.Properties", "PropertiesChanged", kObjectPath,
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* p,
           gpointer data) {
            // TRUE adds type annotations to the text, which is why the expected string below says
            // uint16.
            bwc::GCharPtr text(g_variant_print(p, TRUE));
            static_cast<std::vector<std::string>*>(data)->push_back(text.get());
        },
        &changes, nullptr);

    auto p = h::Process::start({.argv = {kMellrane}, .env = bed.env()});
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE(h::wait_for_bus_name(kBusName, 10s));
    auto level = bwc::dbus::get_property(bus->get(), kBusName, kObjectPath, kInterface, kProperty,
                                         5000);
    ASSERT_TRUE(level) << level.error().message();
    // The evaluator starts at kBright, so this is the value before any evidence.
    EXPECT_EQ(g_variant_get_uint16(level->get()), 255);
    EXPECT_EQ(bed.sensor->registrations().size(), 1u);

    // Very dark records (150,000,000 each), more than the queue keeps: the pass that takes them
    // leaves a darker count of 20, and the next pass, with no samples, jumps from bright to dark.
    auto sent = std::chrono::steady_clock::now();
    bed.sensor->push(15000, 10000, 25);
    ASSERT_TRUE(h::wait_until([&] { return !changes.empty(); }, 12s)) << (*p)->tail();
    auto after = std::chrono::steady_clock::now() - sent;
    // The records may be taken right after they were sent, but the change needs the next pass, one
    // period later; 100 ms allow for timing. At the latest they wait a full period to be taken and
    // another for the change, 4 s in all, with 1 s to spare.
    EXPECT_GE(after, kEvaluationPeriod - 100ms);
    EXPECT_LE(after, 2 * kEvaluationPeriod + 1s);
    // The arguments are the interface, the changed properties and an empty list of invalidated
    // ones. The first change already says 80, so 180 was never announced in between.
    EXPECT_EQ(changes[0], "('com.norv.bwc.Mellrane', {'GlobalLedsIntensity': <uint16 80>}, @as [])");
    EXPECT_TRUE((*p)->wait_for_line("BWC MMI LEDs level from: 255 set to: 80", 2s));
    level = bwc::dbus::get_property(bus->get(), kBusName, kObjectPath, kInterface, kProperty, 5000);
    ASSERT_TRUE(level);
    EXPECT_EQ(g_variant_get_uint16(level->get()), 80);

    // Nothing more happens without new evidence.
    h::wait_until([] { return false; }, 4500ms);
    // 4.5 s hold at least two more evaluations. Their empty passes raise tick, but the change
    // cleared both counts, so the level has no reason to move.
    EXPECT_EQ(changes.size(), 1u);
    g_dbus_connection_signal_unsubscribe(bus->get(), sub);
    EXPECT_FALSE((*p)->status()) << "still running";
}

// The overlay service, served by the test on its own connection while it waits.
constexpr const char* kOverlayXml = R"xml(<node>
  <interface name="com.norv.Overlay2.Factory">
    <method name="CreateTextOverlay">
      <arg name="properties" type="a{sv}" direction="in"/>
      <arg name="overlay" type="o" direction="out"/>
    </method>
  </interface>
  <interface name="com.norv.Overlay2.Overlay">
    <method name="SetProperties"><arg name="properties" type="a{sv}" direction="in"/></method>
  </interface></node>)xml";

// Plays the overlay service and records its calls in one list, creation first and then each text,
// so the order of the calls is checked along with their content.
TEST(MellraneSystem, DebugOverlayShowsEachSampleAndTheChange)
{
    Bed bed;
    auto bus = bwc::dbus::system_bus();
    ASSERT_TRUE(bus);
    std::vector<std::string> calls;
    auto factory = bwc::dbus::ExportedObject::create(bus->get(), "/com/norv/Overlay2", kOverlayXml,
                                                     "com.norv.Overlay2.Factory");
    auto overlay = bwc::dbus::ExportedObject::create(bus->get(), "/com/norv/Overlay2/1",
                                                     kOverlayXml, "com.norv.Overlay2.Overlay");
    ASSERT_TRUE(factory && overlay);
    (*factory)->on_method("CreateTextOverlay", [&](GDBusMethodInvocation* inv, GVariant* p) {
        calls.push_back(bwc::Variant::borrow(p).print());
        // The program sends its later SetProperties calls to the path returned here, so it must be
        // the path of the second exported object.
        g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", "/com/norv/Overlay2/1"));
    });
    (*overlay)->on_method("SetProperties", [&](GDBusMethodInvocation* inv, GVariant* p) {
        const char* text = nullptr;
        GVariant* dict = g_variant_get_child_value(p, 0);
        // The format &s borrows the text from dict, so it is copied into calls before dict is
        // released. Without a Text entry the pointer stays null and a marker is recorded.
        g_variant_lookup(dict, "Text", "&s", &text);
        calls.push_back(text ? text : "(no text)");
        g_variant_unref(dict);
        g_dbus_method_invocation_return_value(inv, nullptr);
    });
    // The name is taken only after both objects and their handlers are in place, and before the
    // program starts, so its first call finds them.
    ASSERT_TRUE(bwc::dbus::request_name(bus->get(), "com.norv.Overlay2"));

    auto p = h::Process::start({.argv = {kMellrane, "-o"}, .env = bed.env()});
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE(h::wait_until([&] { return !calls.empty(); }, 10s));
    EXPECT_EQ(calls[0], "({'AnchorPoint': <'topleft'>, 'Text': <'Hello, K310!'>, 'FontSize': <'48'>},)");
    bed.sensor->push(15000, 10000, 2);
    // Up to one period passes before the samples are taken and three more for the empty passes,
    // about 8 s, which the 12 s limit covers.
    ASSERT_TRUE(h::wait_until([&] { return calls.size() >= 4; }, 12s)) << (*p)->tail();
    // Each sample as it is counted, then sample 0 at the change: the darker count of 4 moves
    // the level one step once three passes without samples have followed.
    EXPECT_EQ(calls[1], "BRIGHT  150000000 (0 - 0 -> 0)");
    // The hook runs before the sample is counted, so this line shows only the 2 added by the first
    // sample; the second makes it 4 without a line of its own.
    EXPECT_EQ(calls[2], "BRIGHT  150000000 (2 - 0 -> 0)");
    // The trend of -1 from the pass with samples survives, because an empty pass resets only a
    // trend beyond 3.
    EXPECT_EQ(calls[3], "NORNAL          0 (0 - 0 -> -1)");
    // The level change is logged just after the overlay call that shows it.
    EXPECT_TRUE((*p)->wait_for_line("BWC MMI LEDs level from: 255 set to: 180", 5s)) << (*p)->tail();
}

TEST(MellraneSystem, RegistrationFailingThreeTimesEndsWithStatusOne)
{
    Bed bed;
    bed.sensor->fail_registrations(3);
    auto p = h::Process::start({.argv = {kMellrane}, .env = bed.env()});
    ASSERT_TRUE(p) << p.error().message();
    auto st = (*p)->wait(10s);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->describe(), "exit status 1");
    EXPECT_EQ(bed.sensor->registrations().size(), 3u);
    // The mock answers -EBUSY, and init_driver() logs its strerror text after the last attempt.
    EXPECT_TRUE((*p)->has_line("ioctl DC_IOC_DATA_CACHE_REGISTER: Device or resource busy"))
        << (*p)->tail();
    EXPECT_TRUE((*p)->has_line("datacache_init failed!"));
}

TEST(MellraneSystem, BadOptionEndsWithStatusOne)
{
    auto r = h::run({.argv = {kMellrane, "--no-such-option"}}, 10s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status.describe(), "exit status 1");
    // A failed registration also ends with status 1, so the message is what shows that the option
    // was the cause.
    EXPECT_NE(r->err().find("Command argv parse failed: "), std::string::npos) << r->err();
}

} // namespace
