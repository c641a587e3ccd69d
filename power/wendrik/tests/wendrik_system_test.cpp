// The power road in the sandbox: the installed wendrik (and prandel) with the power key and the
// power-good key played by devmock, the gauge on umockdev, the real ranfel and sim-shutdown in
// place of the shutdown command.
#include "testbed.h"

#include <gtest/gtest.h>

namespace {

using namespace power_test;

using Requests = std::vector<std::vector<std::string>>;
// The full argument lists expected when shutdown is called exactly once; comparing whole lists
// also catches a second call or a changed argument.
const Requests kOne{{"--poweroff", "now"}};

// Each test gets its own sandbox and at most one wendrik from here. Gauge, supply and key settings
// that wendrik or prandel must find at startup are made on bed_ before the process is started.
class WendrikSystem : public ::testing::Test {
protected:
    // The simulator comes up first because it supplies the state, and the shutdown replacement is
    // in place before wendrik can call it. A fatal assertion inside start_sim only leaves that
    // function, so HasFatalFailure carries the stop over to this one.
    void start(uint32_t state, std::vector<std::string> sim_args = {})
    {
        bed_.start_sim(state, sim_args);
        ASSERT_FALSE(HasFatalFailure());
        bed_.install_shutdown();
        wendrik_ = bed_.start({"/usr/bin/wendrik"});
        ASSERT_TRUE(wendrik_);
    }
    // Tests that send a signal or a key press wait for this line first, so that the event does not
    // arrive before wendrik is listening.
    void wait_running()
    {
        ASSERT_TRUE(wendrik_->wait_for_line("Starting shutdown monitor event loop", 10000ms))
            << wendrik_->tail();
    }
    // Waits for the exit before reading the requests, so the list is final when compared. An exit
    // status of 0 is expected along with the requests.
    void expect_exit_after(const Requests& requests)
    {
        auto st = wendrik_->wait(10000ms);
        ASSERT_TRUE(st) << wendrik_->tail();
        EXPECT_EQ(st->describe(), "exit status 0");
        EXPECT_TRUE(wendrik_->has_line("Shutdown request initiated"));
        EXPECT_EQ(bed_.shutdown_requests(), requests);
    }
    // A type 1 event is a key event and value 1 means pressed; the all-zero event after it is the
    // sync report that closes the packet.
    void press() { bed_.input().send({{0, 0, 1, kPowerKey, 1}, {0, 0, 0, 0, 0}}); }
    void release() { bed_.input().send({{0, 0, 1, kPowerKey, 0}, {0, 0, 0, 0, 0}}); }
    bwc::Status low_power_from_sim()
    {
        // The element type is passed explicitly because an empty array has no child to derive it
        // from.
        return bed_.emit("/com/norv/bwc/Prandel", "com.norv.bwc.Prandel", "LowPower", g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
    }

    // Declared before wendrik_, so it is destroyed after it and the sandbox outlives the process
    // handle.
    Bed bed_;
    std::unique_ptr<h::Process> wendrik_;
};

// State 2 is the one in which wendrik acts on battery signals. prandel is started only once
// wendrik is in its loop, so its low-power signal finds a listener.
TEST_F(WendrikSystem, OnePercentWithoutPowerInOperationPowersOff)
{
    bed_.gauge("capacity", "1");
    bed_.set_power(false);
    start(2);
    wait_running();
    auto prandel = bed_.start({"/usr/bin/prandel", "-n"});
    ASSERT_TRUE(prandel);
    expect_exit_after(kOne);
    EXPECT_TRUE(wendrik_->has_line("Low power detected, shutting down"));
}

// At 7% the boot check only logs a warning; the decision falls with the first voltage sample,
// where 3050 is critical.
TEST_F(WendrikSystem, SevenPercentAt3050mVPowersOffAfterTheFirstSample)
{
    bed_.gauge("capacity", "7");
    bed_.gauge("voltage_now", "3050");
    bed_.set_power(false);
    start(2);
    wait_running();
    auto prandel = bed_.start({"/usr/bin/prandel", "-n"});
    ASSERT_TRUE(prandel);
    ASSERT_TRUE(prandel->wait_for_line("System booting with low battery: 7%", 10000ms));
    auto started = std::chrono::steady_clock::now();
    // Stops 5 s short of the 30 s sample to prove that nothing happens early; the 10 s wait below
    // then reaches to about 35 s and covers the sample.
    pump_for(25000ms);
    EXPECT_FALSE(wendrik_->status()) << "nothing before the first 30 s sample";
    EXPECT_TRUE(bed_.shutdown_requests().empty());
    ASSERT_TRUE(prandel->wait_for_line("Critical low battery: 1000/3050! Shutting down", 10000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 25000ms);
    expect_exit_after(kOne);
}

TEST_F(WendrikSystem, OnlyTheOwnersSignalsAndOurRegistrationPowerOff)
{
    // Fixes the ID that the registration returns at 7, so that the signals below can carry a
    // matching or a foreign one.
    start(2, {"--enable", "prandel", "--value", "temperature.RegistrationId=7"});
    wait_running();
    EXPECT_TRUE(wendrik_->has_line("Registered monitor for temperature sensor Battery\\(0\\) with ID=7. Active: True"));
    auto reg = bed_.sim().control.calls("com.norv.TemperatureController", "RegisterForTemperatureSignal");
    ASSERT_TRUE(reg);
    ASSERT_EQ(reg->size(), 1u);
    // Sensor 0 and the 65.0 degree limit, the same values that wendrik's log lines report.
    EXPECT_EQ((*reg)[0].args.print(), "(0, 65.0, true)");

    // From the test's own connection, which owns neither name.
    GDBusConnection* test = bed_.bus();
    // Broadcast with the right path, interface and member, so the sender is what sets this signal
    // apart from one wendrik must obey.
    ASSERT_TRUE(g_dbus_connection_emit_signal(test, nullptr, "/com/norv/bwc/Prandel",
                                              "com.norv.bwc.Prandel", "LowPower", nullptr, nullptr));
    ASSERT_TRUE(g_dbus_connection_emit_signal(test, nullptr, "/com/norv/TemperatureController",
                                              "com.norv.TemperatureController", "TemperatureSignal",
                                              g_variant_new("(i)", 7), nullptr));
    // From the temperature service, for another registration.
    ASSERT_TRUE(bed_.emit("/com/norv/TemperatureController", "com.norv.TemperatureController",
                          "TemperatureSignal", g_variant_new("(i)", 8)));
    pump_for(1000ms);
    EXPECT_FALSE(wendrik_->status());
    EXPECT_TRUE(bed_.shutdown_requests().empty());

    // The same payload as the ignored signal with ID 7, now sent by the service itself, which
    // shows that the sender made the difference.
    ASSERT_TRUE(bed_.emit("/com/norv/TemperatureController", "com.norv.TemperatureController",
                          "TemperatureSignal", g_variant_new("(i)", 7)));
    expect_exit_after(kOne);
    EXPECT_TRUE(wendrik_->has_line("Battery over-temperature detected \\(65.0 Celsius\\), shutting down!"));
}

TEST_F(WendrikSystem, LowPowerFromTheBatteryServiceName)
{
    // The simulator plays the battery service here; the real prandel is not started, so the signal
    // below is the sole trigger.
    start(2, {"--enable", "prandel"});
    wait_running();
    auto sent = low_power_from_sim();
    ASSERT_TRUE(sent) << sent.error().message();
    expect_exit_after(kOne);
}

TEST_F(WendrikSystem, AFailedShutdownKeepsRunningAndTheNextPressRetries)
{
    // Makes the shutdown replacement report failure. The call is recorded all the same, which is
    // why the retry at the end brings the list to two entries.
    start(1, {"--value", "power.ShutdownStatus=1"});
    wait_running();
    press();
    ASSERT_TRUE(wendrik_->wait_for_line("Failed to shutdown system: ", 10000ms)) << wendrik_->tail();
    // The key has to go up before the second press can count as a new change from up to down.
    release();
    pump_for(300ms);
    EXPECT_FALSE(wendrik_->status()) << "still running";
    EXPECT_EQ(bed_.shutdown_requests(), kOne);
    ASSERT_TRUE(bed_.sim().control.set_value("power.ShutdownStatus", g_variant_new_int32(0)));
    press();
    expect_exit_after(Requests{kOne[0], kOne[0]});
}

TEST_F(WendrikSystem, DockedAndActivationReactOnlyToTheKey)
{
    // Runs the same steps for both states, each with a local Bed, so that requests and logged
    // calls from the first pass cannot count in the second.
    for (uint32_t state : {0u, 1u}) {
        SCOPED_TRACE(state);
        Bed bed;
        bed.start_sim(state, {"--enable", "prandel"});
        ASSERT_FALSE(HasFatalFailure());
        bed.install_shutdown();
        auto w = bed.start({"/usr/bin/wendrik"});
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->wait_for_line("Starting shutdown monitor event loop", 10000ms)) << w->tail();
        // In these states wendrik must not even register with the temperature service, besides
        // ignoring the signals sent next.
        EXPECT_EQ(bwc::sim::count_calls(bed.sim().control, "TemperatureController.RegisterForTemperatureSignal"), 0);
        ASSERT_TRUE(bed.emit("/com/norv/bwc/Prandel", "com.norv.bwc.Prandel", "LowPower", g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0)));
        ASSERT_TRUE(bed.emit("/com/norv/TemperatureController", "com.norv.TemperatureController",
                             "TemperatureSignal", g_variant_new("(i)", 1)));
        bed.input().send({{0, 0, 1, kPowerKey, 2}, {0, 0, 0, 0, 0}}); // auto-repeat does nothing
        pump_for(1000ms);
        EXPECT_FALSE(w->status());
        EXPECT_TRUE(bed.shutdown_requests().empty());
        // A real press after the ignored signals and auto-repeat proves that wendrik was still
        // alive and listening, not merely silent.
        bed.input().send({{0, 0, 1, kPowerKey, 1}, {0, 0, 0, 0, 0}});
        auto st = w->wait(10000ms);
        ASSERT_TRUE(st) << w->tail();
        EXPECT_EQ(st->describe(), "exit status 0");
        EXPECT_EQ(bed.shutdown_requests(), kOne);
        EXPECT_TRUE(w->has_line("Power off is triggered by button"));
    }
}

TEST_F(WendrikSystem, KeyHeldAtStartPowersOffAtOnce)
{
    // The key is down before wendrik starts and no press event follows, so wendrik has to read the
    // key's current state. The test does not wait for the event loop line, since the exit may come
    // before it.
    bed_.input().set_key(kPowerKey, true);
    start(1);
    expect_exit_after(kOne);
}

TEST_F(WendrikSystem, SignalsEndItWithoutPoweringOff)
{
    start(2);
    wait_running();
    // Ending on SIGTERM counts as success, but unlike the other clean exits it must leave the
    // request list empty.
    EXPECT_EQ(wendrik_->terminate().describe(), "exit status 0");
    EXPECT_TRUE(wendrik_->has_line("Caught SIGTERM, shutting down"));
    EXPECT_TRUE(bed_.shutdown_requests().empty());
}

TEST_F(WendrikSystem, AnUndeterminedStateRefusesToStart)
{
    // With state 3 wendrik has to give up during startup, so the test waits for the exit and not
    // for the event loop.
    start(3);
    auto st = wendrik_->wait(15000ms);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->describe(), "exit status 1");
    EXPECT_TRUE(wendrik_->has_line("Failed to retrieve BWC state: failed to read State, "));
}

} // namespace
