// The installed kestrove and the platform's events: low power from the battery service (and a
// forged one from another connection), the battery's over-temperature from the temperature service,
// a darker reading of the real mellrane on its mocked sensor, and the exit delays they leave.
#include "daemon_bed.h"
#include "events.h"
#include "mellrane.h"
#include "sensor_mock.h"

#include <sys/stat.h>

namespace {

using namespace kestrove_daemon_bed;
using ::testing::HasSubstr;

bool exists(const char* path)
{
    struct stat st {};
    return stat(path, &st) == 0;
}

Options with_battery()
{
    Options o;
    o.sim_args.insert(o.sim_args.end(), {"--enable", "prandel"});
    return o;
}

TEST(KestroveDaemonEvents, LowPowerEndsTheRecordingStoresTheStateAndShortensTheExitDelay)
{
    DaemonBed bed(with_battery());
    TriggerWatch watch;
    auto daemon = bed.start_ready();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(bed.record_by_key(*daemon, watch, 1));
    ASSERT_TRUE(exists(KESTROVE_OPSTATE_RUN_PATH));

    // The same signal from another connection (not the battery service's owner) does nothing.
    GDBusConnection* other = bed.bed.sim_->bus.get();
    ASSERT_TRUE(g_dbus_connection_emit_signal(other, nullptr, "/com/norv/bwc/Prandel", KESTROVE_BATTERY_NAME,
                                              "LowPower", nullptr, nullptr));
    g_dbus_connection_flush_sync(other, nullptr, nullptr);
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(daemon->has_line("Low power$"));
    EXPECT_EQ(watch.got().size(), 1u);

    // From the battery service: "Battery Low", the state stored and the run-time file gone.
    ASSERT_TRUE(bed.control().emit_signal("/com/norv/bwc/Prandel", KESTROVE_BATTERY_NAME, "LowPower"));
    ASSERT_TRUE(watch.wait(2, 10s)) << daemon->tail(30);
    EXPECT_EQ(watch.texts(), (std::vector<std::string>{"on:Button", "off:Battery Low"}));
    // The stored state is the last step before the emergency sound that stamps the feedback time.
    EXPECT_TRUE(h::wait_until([] { return exists(KESTROVE_OPSTATE_PERSIST_PATH); }, 5s, bwc::Millis(2)));
    const gint64 low = g_get_monotonic_time();
    EXPECT_FALSE(exists(KESTROVE_OPSTATE_RUN_PATH));
    EXPECT_THAT(read_text(KESTROVE_OPSTATE_PERSIST_PATH), HasSubstr("recording_state="));
    EXPECT_TRUE(daemon->has_line("Low power$"));

    // SIGTERM 1 s after it: the rest of its 3 s, about 2 s.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                  std::chrono::microseconds(low + 1000000 - g_get_monotonic_time()));
    const gint64 took = DaemonBed::stop(*daemon, "after low power");
    EXPECT_GE(took, 1500000);
    EXPECT_LE(took, 2800000);
    EXPECT_TRUE(daemon->has_line("Delay (1[5-9]|20)[0-9]{5}us before exiting")) << daemon->tail(5);
}

TEST(KestroveDaemonEvents, BatteryOverTemperatureGivesErrorFeedbackBlocksAboutFourSecondsAndEndsAsTemperatureHigh)
{
    DaemonBed bed;
    TriggerWatch watch;
    auto daemon = bed.start_ready();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(bed.record_by_key(*daemon, watch, 1));
    EXPECT_FALSE(bed.led("LED_STATE_BWC_OPSTATE_OPERATIONAL_ERROR"));

    // Above 65 °C: the service signals the registration, the daemon gives the error feedback and
    // then answers nothing for about 4.6 s.
    ASSERT_TRUE(bed.control().set_value("temperature.Value", g_variant_new_double(70.0)));
    ASSERT_TRUE(daemon->wait_for_line("Battery over-temperature \\(65.0 Celsius\\) detected from: 1", 5s));
    EXPECT_TRUE(h::wait_until([&] { return bed.led("LED_STATE_BWC_OPSTATE_OPERATIONAL_ERROR"); }, 2s));
    EXPECT_TRUE(h::wait_until([&] { return bed.performed("BEEPER_S2_L") == 1; }, 2s)) << "the error sound";
    const gint64 asked = g_get_monotonic_time();
    auto call = h::run({.argv = {"gdbus", "call", "--system", "--dest", KESTROVE_TRIGGERS_NAME, "--object-path",
                                 KESTROVE_TRIGGERS_PATH, "--method",
                                 std::string(KESTROVE_TRIGGERS_INTERFACE) + ".StartRecording", "Holster"},
                        .echo = false},
                       20s);
    const gint64 answered = g_get_monotonic_time() - asked;
    ASSERT_TRUE(call) << call.error().message();
    EXPECT_TRUE(call->status.success()) << call->err();
    EXPECT_GE(answered, 3500000) << "the call waits out the block";
    EXPECT_LE(answered, 6000000);
    EXPECT_EQ(watch.got().size(), 1u) << "still recording";

    // The shutdown ends the recording as "Temperature high".
    DaemonBed::stop(*daemon, "over-temperature");
    ASSERT_TRUE(watch.wait(2, 5s));
    EXPECT_EQ(watch.texts().back(), "off:Temperature high");
}

TEST(KestroveDaemonEvents, ADarkerReadingOfMellraneSetsTheGlobalBrightness)
{
    using bwc::mellrane::testing::SensorMock;
    DaemonBed bed;
    SensorMock sensor(bed.dir.file("datacache"));
    std::map<std::string, std::string> env;
    for (const auto& kv : bwc::devmock::child_env(bwc::devmock::map_value(
             {{bwc::mellrane::dc::kDevicePath, sensor.device().socket_path()}}))) {
        auto eq = kv.find('=');
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    auto mellrane = h::Process::start({.argv = {"/usr/bin/mellrane"}, .env = env});
    ASSERT_TRUE(mellrane) << mellrane.error().message();
    ASSERT_TRUE(h::wait_for_bus_name(bwc::mellrane::kBusName, 10s));
    auto daemon = bed.start_ready();
    ASSERT_TRUE(daemon);
    EXPECT_FALSE(daemon->has_line("Cannot get the LED intensity"));
    ASSERT_TRUE(bed.control().clear_calls());

    // Very dark samples: mellrane lowers the intensity to 80, and the daemon the brightness.
    sensor.push(15000, 10000, 25);
    EXPECT_TRUE(h::wait_until([&] { return !bed.calls("com.norv.LEDController", "SetGlobalBrightness").empty(); }, 12s))
        << (*mellrane)->tail() << daemon->tail();
    auto set = bed.calls("com.norv.LEDController", "SetGlobalBrightness");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].args.print(), "(uint32 80,)");
    DaemonBed::stop(*daemon, "mellrane");
}

} // namespace
