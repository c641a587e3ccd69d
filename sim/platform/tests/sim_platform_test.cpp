// The simulator's services and control interface, run as the real binary on a private bus.
#include "base/dbus.h"
#include "sim/platform/control/control.h"
#include "sim/platform/tests/private_bus.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using bwc::Variant;
using bwc::sim::PrivateBus;

// Drives the simulator's built binary purely over D-Bus, so argument parsing, name ownership, wire
// types and service behaviour are tested together. Each fixture test gets its own bus and a
// simulator started without arguments, and ends by requiring exit status 0; tests that need
// arguments start their own process instead. The service and control helpers go through `call`,
// and a test mostly acts through a service and then reads the stored value back to see the effect.
// `sim_` is declared after `bus_`, so the process handle is destroyed before its bus.
class SimPlatform : public ::testing::Test {
protected:
    void SetUp() override
    {
        conn_ = bus_.conn.get();
        ASSERT_TRUE(conn_);
        auto sim = bus_.start_sim();
        ASSERT_TRUE(sim) << sim.error().message();
        sim_.emplace(std::move(*sim));
    }
    void TearDown() override
    {
        // TearDown also runs when an assertion stopped SetUp early, and then there is no process
        // to stop.
        if (sim_) {
            EXPECT_EQ(sim_->stop(), 0);
        }
    }

    bwc::Result<Variant> call(const char* dest, const char* path, const char* iface,
                              const char* method, GVariant* params, int timeout_ms = 5000)
    {
        return bwc::dbus::call(conn_, dest, path, iface, method, params, nullptr, timeout_ms);
    }
    bwc::Result<Variant> led(const char* method, GVariant* params)
    {
        return call("com.norv.LEDController", "/com/norv/LEDController", "com.norv.LEDController",
                    method, params);
    }
    bwc::Result<Variant> control(const char* method, GVariant* params)
    {
        return call("com.norv.sim.Platform1", "/com/norv/sim/Platform1", "com.norv.sim.Platform1",
                    method, params);
    }
    // The control value `key`, printed as GVariant text.
    std::string value(const char* key)
    {
        // The reply wraps the value in a variant, so the text has angle brackets and, where
        // needed, a type: `<uint32 80>`. A failed read gives text starting with "error: ", which
        // matches no expected value.
        auto r = control("GetValue", g_variant_new("(s)", key));
        if (!r) return "error: " + r.error().message();
        return r->child(0).print();
    }
    // Success gives an empty string, so one comparison covers both outcomes of a call.
    std::string error_name(const bwc::Result<Variant>& r)
    {
        return r ? std::string() : bwc::dbus::remote_error_name(r.error());
    }

    PrivateBus bus_;
    GDBusConnection* conn_ = nullptr;
    std::optional<bwc::sim::Process> sim_;
};

GVariant* strv(std::initializer_list<const char*> names)
{
    // The vector has no terminating null, so the length is passed along. With length 0 the pointer
    // may be null, and strv({}) gives an empty array. The result is a floating reference, which
    // the g_variant_new call around it takes over.
    std::vector<const char*> v(names);
    return g_variant_new_strv(v.data(), gssize(v.size()));
}

TEST(SimPlatformStart, BadArgumentsEndItAtOnce)
{
    PrivateBus bus;
    // One case each of an unknown service, a start value of the wrong type and an unknown option.
    for (std::vector<std::string> args : {std::vector<std::string>{"--disable", "nosuch"},
                                          {"--value", "led.Brightness='text'"},
                                          {"--frobnicate"}}) {
        gint64 start = g_get_monotonic_time();
        auto sim = bus.start_sim(args);
        ASSERT_FALSE(sim) << args[0];
        EXPECT_NE(sim.error().message().find("exit status 2"), std::string::npos)
            << sim.error().message();
        // The early exit has to be noticed within 5 seconds, not waited out.
        EXPECT_LT(g_get_monotonic_time() - start, 5000000) << args[0];
    }
}

TEST(SimPlatformStart, ServicesCanBeLeftOutAndValuesPreset)
{
    PrivateBus bus;
    auto sim = bus.start_sim({"--disable", "leds", "--value", "systemd.DefaultTarget='bwc-running.target'"});
    ASSERT_TRUE(sim) << sim.error().message();
    auto target = bwc::dbus::call(bus.conn.get(), "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                  "org.freedesktop.systemd1.Manager", "GetDefaultTarget", nullptr,
                                  "(s)", 5000);
    ASSERT_TRUE(target) << target.error().message();
    EXPECT_EQ(target->print(), "('bwc-running.target',)");
    // ServiceUnknown is the bus daemon's own answer for a name without an owner, so it shows that
    // the disabled service never claimed its name, not merely that a method failed.
    auto led = bwc::dbus::call(bus.conn.get(), "com.norv.LEDController", "/com/norv/LEDController",
                               "com.norv.LEDController", "SetState",
                               g_variant_new("(s)", "LED_STATE_BOOTED"), nullptr, 5000);
    ASSERT_FALSE(led);
    EXPECT_EQ(bwc::dbus::remote_error_name(led.error()), "org.freedesktop.DBus.Error.ServiceUnknown");
    EXPECT_EQ(sim->stop(), 0);
}

TEST_F(SimPlatform, LedStatesInForce)
{
    // Each step starts from the states the previous one left, so their order matters. ReplaceState
    // takes the states to add and then those to remove: from A, B and C, adding D and removing A,
    // B and X leaves C and D. Removing a state that is not in force is no error, and setting one
    // twice keeps a single entry.
    struct Step {
        const char* method;
        GVariant* params;
        const char* error; // "" when the call succeeds
        const char* states;
    } steps[] = {
        {"SetState", g_variant_new("(s)", "LED_STATE_A"), "", "<['LED_STATE_A']>"},
        {"SetState", g_variant_new("(s)", "LED_STATE_A"), "", "<['LED_STATE_A']>"},
        {"CancelState", g_variant_new("(s)", "LED_STATE_NOT_SET"), "", "<['LED_STATE_A']>"},
        {"ReplaceState", g_variant_new("(@as@as)", strv({"LED_STATE_B", "LED_STATE_C"}), strv({})),
         "", "<['LED_STATE_A', 'LED_STATE_B', 'LED_STATE_C']>"},
        {"ReplaceState", g_variant_new("(@as@as)", strv({"LED_STATE_D"}),
                                       strv({"LED_STATE_A", "LED_STATE_B", "LED_STATE_X"})),
         "", "<['LED_STATE_C', 'LED_STATE_D']>"},
        // A state in both lists ends up in force.
        {"ReplaceState", g_variant_new("(@as@as)", strv({"LED_STATE_C"}), strv({"LED_STATE_C"})),
         "", "<['LED_STATE_C', 'LED_STATE_D']>"},
        {"ReplaceState", g_variant_new("(@as@as)", strv({}), strv({"LED_STATE_C"})), "",
         "<['LED_STATE_D']>"},
        // A bad name anywhere changes nothing.
        {"ReplaceState", g_variant_new("(@as@as)", strv({"LED_STATE_E"}), strv({"BOOTED"})),
         "org.freedesktop.DBus.Error.InvalidArgs", "<['LED_STATE_D']>"},
        {"CancelState", g_variant_new("(s)", "LED_STATE_D"), "", "<@as []>"},
    };
    for (const auto& s : steps) {
        Variant params(s.params);  // owns the step's arguments; the call below borrows them
        std::string what = std::string(s.method) + " " + params.print();
        // The answer and the stored list are both checked, so a refused step also has to prove
        // that it changed nothing.
        EXPECT_EQ(error_name(led(s.method, params.get())), s.error) << what;
        EXPECT_EQ(value("led.States"), s.states) << what;
    }
}

TEST_F(SimPlatform, Brightness)
{
    EXPECT_TRUE(led("SetGlobalBrightness", g_variant_new("(u)", 80u)));
    // 256 is refused, not clamped, and the 80 set before it stays.
    EXPECT_EQ(error_name(led("SetGlobalBrightness", g_variant_new("(u)", 256u))),
              "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(value("led.Brightness"), "<uint32 80>");
    EXPECT_TRUE(led("PulseGlobalBrightness", g_variant_new("(uu)", 255u, 500u)));
    EXPECT_EQ(value("led.LastPulse"), "<[uint32 255, 500]>");
}

TEST_F(SimPlatform, InjectedErrorsAndDelaysAndTheCallLog)
{
    // Armed for two calls: rounds 0 and 1 fail, and round 2 reaches the handler.
    ASSERT_TRUE(control("InjectError", g_variant_new("(ssssu)", "com.norv.LEDController", "SetState",
                                                     "com.norv.LEDController.Error.Busy", "busy", 2u)));
    for (int i = 0; i < 3; ++i) {
        auto r = led("SetState", g_variant_new("(s)", "LED_STATE_A"));
        EXPECT_EQ(error_name(r), i < 2 ? "com.norv.LEDController.Error.Busy" : "") << i;
        if (!r) {
            // Searched for rather than compared, because GLib puts the remote error's name in
            // front of its message.
            EXPECT_NE(r.error().message().find("busy"), std::string::npos);
        }
    }
    // Only the call that got through changed the state; all three are in the log, in order.
    EXPECT_EQ(value("led.States"), "<['LED_STATE_A']>");
    auto calls = bwc::sim::Control(conn_).calls("com.norv.LEDController", "SetState");
    ASSERT_TRUE(calls) << calls.error().message();
    ASSERT_EQ(calls->size(), 3u);
    gint64 previous = 0;
    // Two calls may carry the same microsecond, so equal times are allowed. The sender is the
    // connection's unique bus name.
    for (const auto& c : *calls) {
        EXPECT_GE(c.time_us, previous);
        previous = c.time_us;
        EXPECT_EQ(c.sender, g_dbus_connection_get_unique_name(conn_));
        EXPECT_EQ(c.args.print(), "('LED_STATE_A',)");
    }

    // Count 0: every call fails until the injections are cleared.
    ASSERT_TRUE(control("InjectError", g_variant_new("(ssssu)", "com.norv.Pordane", "Reboot",
                                                     "com.norv.Pordane.Error.Failed", "", 0u)));
    auto reboot = [&] {
        return call("com.norv.Pordane", "/com/norv/Pordane", "com.norv.Pordane", "Reboot", nullptr);
    };
    EXPECT_FALSE(reboot());
    EXPECT_FALSE(reboot());
    ASSERT_TRUE(control("ClearInjections", nullptr));
    EXPECT_TRUE(reboot());
    // The two failed calls never reached the handler, so the counter is 1 while the log below
    // holds all three.
    EXPECT_EQ(value("pordane.Reboots"), "<uint32 1>");
    auto reboots = bwc::sim::Control(conn_).calls("com.norv.Pordane", "Reboot");
    ASSERT_TRUE(reboots) << reboots.error().message();
    ASSERT_EQ(reboots->size(), 3u);
    EXPECT_EQ(reboots->back().args.print(), "()");

    // A delay holds the answer back: a shorter call timeout runs out, the next call is prompt.
    ASSERT_TRUE(control("InjectDelay", g_variant_new("(ssuu)", "com.norv.TimeService1",
                                                     "GetTimeZone", 1500u, 1u)));
    auto zone = [&](int timeout) {
        return call("com.norv.TimeService1", "/com/norv/TimeService1", "com.norv.TimeService1",
                    "GetTimeZone", nullptr, timeout);
    };
    auto late = zone(300);
    ASSERT_FALSE(late);
    // GLib raises the timeout on the caller's side, so it is a local I/O error and not one sent by
    // the simulator.
    EXPECT_TRUE(late.error().is("g-io-error-quark", G_IO_ERROR_TIMED_OUT)) << late.error().message();
    gint64 start = g_get_monotonic_time();
    auto r = zone(5000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->print(), "('UTC',)");
    // The first call gave up after 300 ms, and its answer is held for 1500. A reply within another
    // 1000 ms comes at about 1300 at the latest, while that answer is still pending, so a delay
    // holds back its own call and not the ones after it.
    EXPECT_LT(g_get_monotonic_time() - start, 1000000);

    ASSERT_TRUE(control("ClearCalls", nullptr));
    // Empty names match every call. The list is empty although control calls were just made,
    // because those are not recorded.
    auto all = control("GetCalls", g_variant_new("(ss)", "", ""));
    EXPECT_EQ(all->print(), "(@a(xsssv) [],)");
    // A bus error name needs at least two parts joined by dots, and this one is refused when it is
    // armed, not when it would be sent.
    EXPECT_EQ(error_name(control("InjectError", g_variant_new("(ssssu)", "a.b", "C", "not a name",
                                                              "", 1u))),
              "org.freedesktop.DBus.Error.InvalidArgs");
}

TEST_F(SimPlatform, DeviceInfoValuesAreScriptable)
{
    auto info = [&](const char* method, GVariant* params) {
        auto r = call("com.norv.BasicDeviceInfo1", "/com/norv/BasicDeviceInfo1",
                      "com.norv.BasicDeviceInfo1", method, params);
        return r ? r->print() : r.error().message();
    };
    ASSERT_TRUE(control("SetValue", g_variant_new("(sv)", "deviceinfo.SerialNumber",
                                                  g_variant_new_string("ACCC8E000001"))));
    EXPECT_EQ(control("RemoveValue", g_variant_new("(s)", "deviceinfo.HardwareID"))->print(), "(true,)");
    EXPECT_EQ(info("GetAll", nullptr), "({'ProdNbr': 'BWC-100', 'ProdShortName': 'BWC100', "
                                       "'SerialNumber': 'ACCC8E000001', 'Version': '10.12.3'},)");
    // Names without a value, such as the one just removed, are left out instead of failing the
    // call, and a name asked for twice appears once.
    EXPECT_EQ(info("Get", g_variant_new("(@as)", strv({"Version", "HardwareID", "Version"}))),
              "({'Version': '10.12.3'},)");
    // A value keeps its type.
    EXPECT_EQ(error_name(control("SetValue", g_variant_new("(sv)", "deviceinfo.Version",
                                                           g_variant_new_uint32(1)))),
              "org.freedesktop.DBus.Error.InvalidArgs");
}

TEST_F(SimPlatform, TargetsTimeAndBootProgressStayInsideTheSimulator)
{
    auto pordane = [&](const char* method, GVariant* params) {
        return call("com.norv.Pordane", "/com/norv/Pordane", "com.norv.Pordane", method, params);
    };
    auto manager = [&](const char* method) {
        return call("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                    "org.freedesktop.systemd1.Manager", method, nullptr);
    };
    // The target is set through one service and read through another, so both have to work on the
    // same stored value.
    EXPECT_EQ(manager("GetDefaultTarget")->print(), "('bwc-docked.target',)");
    EXPECT_TRUE(pordane("SetDefaultTarget", g_variant_new("(s)", "bwc-running.target")));
    EXPECT_EQ(manager("GetDefaultTarget")->print(), "('bwc-running.target',)");
    // A name without the suffix gets it added: bwc-activation is read back as
    // bwc-activation.target, while bwc-running.target above came back unchanged.
    EXPECT_TRUE(pordane("SetDefaultTarget", g_variant_new("(s)", "bwc-activation")));
    EXPECT_EQ(manager("GetDefaultTarget")->print(), "('bwc-activation.target',)");
    EXPECT_EQ(error_name(pordane("SetDefaultTarget", g_variant_new("(s)", "../etc"))),
              "org.freedesktop.DBus.Error.InvalidArgs");

    EXPECT_TRUE(pordane("StartService", g_variant_new("(s)", "ntp")));
    EXPECT_TRUE(pordane("StartService", g_variant_new("(s)", "bwc-sdcard-formatter.service")));
    // Stopping a unit takes out that one alone, so the formatter started in between stays in the
    // list.
    EXPECT_TRUE(pordane("StopService", g_variant_new("(s)", "ntp")));
    EXPECT_EQ(value("pordane.ActiveUnits"), "<['bwc-sdcard-formatter.service']>");

    auto time = [&](const char* method, GVariant* params) {
        return call("com.norv.TimeService1", "/com/norv/TimeService1", "com.norv.TimeService1",
                    method, params);
    };
    // One minute and forty seconds after the epoch, hence 100.
    EXPECT_TRUE(time("SetTime", g_variant_new("(s)", "1970-01-01T00:01:40Z")));
    EXPECT_EQ(value("time.Seconds"), "<int64 100>");
    EXPECT_EQ(error_name(time("SetTime", g_variant_new("(s)", "yesterday"))),
              "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_TRUE(pordane("SetTimeZone", g_variant_new("(s)", "Europe/Stockholm")));
    EXPECT_EQ(time("GetTimeZone", nullptr)->print(), "('Europe/Stockholm',)");
    // The casts matter: g_variant_new reads a 64-bit argument for each x, and a plain int passed
    // through varargs would not be one.
    EXPECT_TRUE(pordane("SetTimeOfDay", g_variant_new("(xx)", gint64(1700000000), gint64(1))));
    EXPECT_EQ(value("time.Seconds"), "<int64 1700000000>");

    // Boot progress: readable as a property, and a change is announced.
    auto progress = bwc::dbus::get_property(conn_, "org.freedesktop.systemd1",
                                            "/org/freedesktop/systemd1",
                                            "org.freedesktop.systemd1.Manager", "Progress", 5000);
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->print(), "1.0");
    std::string changed;
    bwc::dbus::SignalSubscription sub(
        conn_, "org.freedesktop.systemd1", "org.freedesktop.DBus.Properties",
        "PropertiesChanged", "/org/freedesktop/systemd1",
        [&](const char*, const char*, const char*, GVariant* p) { changed = Variant::borrow(p).print(); });
    // The match rule is in place once a call on the same connection has been answered.
    ASSERT_TRUE(manager("GetDefaultTarget"));
    ASSERT_TRUE(control("SetValue", g_variant_new("(sv)", "systemd.Progress", g_variant_new_double(0.5))));
    // The loop below iterates the context without blocking, so this limit is checked even when no
    // signal arrives.
    gint64 deadline = g_get_monotonic_time() + 5000000;
    while (changed.empty() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(changed, "('org.freedesktop.systemd1.Manager', {'Progress': <0.5>}, @as [])");
}

TEST_F(SimPlatform, UnitObjectsServeActiveStateFromTheirValue)
{
    ASSERT_TRUE(control("SetValue", g_variant_new("(sv)", "systemd.unit.var-spool-storage-SD_DISK.mount.ActiveState",
                                                  g_variant_new_string("activating"))));
    auto state = [&](const char* path) {
        auto r = bwc::dbus::get_property(conn_, "org.freedesktop.systemd1", path,
                                         "org.freedesktop.systemd1.Unit", "ActiveState", 5000);
        return r ? r->print() : "error: " + r.error().message();
    };
    struct Case {
        const char* path;
        const char* state;
    };
    // In these paths _2d is a hyphen, _5f an underscore and _2e a dot, so the first one names
    // var-spool-storage-SD_DISK.mount, the unit in the value's key. It is listed twice to add a
    // read. A unit whose state was never set reads as inactive.
    const Case cases[] = {
        {"/org/freedesktop/systemd1/unit/var_2dspool_2dstorage_2dSD_5fDISK_2emount", "'activating'"},
        {"/org/freedesktop/systemd1/unit/var_2dspool_2dstorage_2dSD_5fDISK_2emount", "'activating'"},
        {"/org/freedesktop/systemd1/unit/nosuch_2eservice", "'inactive'"},
    };
    for (const Case& c : cases) EXPECT_EQ(state(c.path), c.state) << c.path;
    ASSERT_TRUE(control("SetValue", g_variant_new("(sv)", "systemd.unit.var-spool-storage-SD_DISK.mount.ActiveState",
                                                  g_variant_new_string("active"))));
    EXPECT_EQ(state(cases[0].path), "'active'");
    // Two reads came from the table and one after the change to active. The unknown unit is
    // counted too, although no value was set for it.
    EXPECT_EQ(value("systemd.unit.var-spool-storage-SD_DISK.mount.Reads"), "<uint32 3>");
    EXPECT_EQ(value("systemd.unit.nosuch.service.Reads"), "<uint32 1>");
}

} // namespace
