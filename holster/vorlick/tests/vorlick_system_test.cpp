// The installed holster daemon in the sandbox: the scan path, the known-device path, stop
// signals, failures and bad input.
#include "bed.h"

namespace {

using namespace vorlick_bed;

// Written out again instead of taken from the tables in mmi.cpp, so a changed LED name there fails
// these tests.
const std::string kStart = "LED_STATE_BWC_HOLSTER_PAIR_START";
const std::string kSuccess = "LED_STATE_BWC_HOLSTER_PAIR_SUCCESS";
const std::string kFailure = "LED_STATE_BWC_HOLSTER_PAIR_FAILURE";

// Follows a sensor that BlueZ does not know yet through a whole run: found by scanning, paired
// with feedback, sending good and bad notifications, then losing its connection.
TEST_F(VorlickSystem, ScanPathPairsNotifiesAndEndsOnDisconnection)
{
    std::string path = advertised();
    auto v = start({"-d", "H42", "-t", "10"});
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->wait_for_line("Connected to device 'H42'", 15s)) << v->tail(20);
    // The log line and the file are separate outputs, so the file is polled and not read once.
    ASSERT_TRUE(eventually([&] { return slurp(kConn) == "connected"; }));
    EXPECT_EQ(slurp(kBattery), "87");
    // The sounds pass through a second process and arrive later, so the test waits for three
    // before comparing the exact list.
    ASSERT_TRUE(eventually([&] { return actions().size() >= 3; }));
    // The first two calls come from the start of scanning, which clears the three states and then
    // sets START with nothing to cancel. The third sets SUCCESS and cancels the other two. An
    // empty array prints as "@as []".
    EXPECT_EQ(led_calls(), (std::vector<std::string>{
                               "(@as [], ['" + kStart + "', '" + kSuccess + "', '" + kFailure + "'])",
                               "(['" + kStart + "'], @as [])",
                               "(['" + kSuccess + "'], ['" + kStart + "', '" + kFailure + "'])"}));
    EXPECT_EQ(actions(), (std::vector<std::string>{"BEEPER_SHORT", "VIBRATOR_SHORT", "VIBRATOR_S2"}));
    EXPECT_TRUE(v->has_line("'C0:FF:EE:00:00:01' device information:"));
    EXPECT_TRUE(v->has_line("^Manufacturer name: Norv$"));
    EXPECT_FALSE(v->has_line("^Hardware revision:")) << "an empty value is left out";

    // State 1 means holstered and only gets logged, while each 2 asks for a recording. Two
    // recordings from 1, 2, 2 show that a repeated 2 is not dropped as unchanged.
    for (uint8_t s : {1, 2, 2}) ASSERT_TRUE(bluez_->notify(path, bwc::sim::kHolsterState, {s}));
    ASSERT_TRUE(eventually([&] { return recordings() == 2; })) << v->tail(10);
    auto calls = sim_->control.calls(kTriggers, "StartRecording");
    ASSERT_TRUE(calls);
    for (const auto& c : *calls) EXPECT_EQ(c.args.print(), "('Holster',)");
    EXPECT_TRUE(v->has_line("Holster state is 'holstered'"));

    // None of the next three notifications may start a recording: a state out of range, a value
    // two bytes long, and a value from another characteristic.
    ASSERT_TRUE(bluez_->notify(path, bwc::sim::kHolsterState, {5}));
    ASSERT_TRUE(bluez_->notify(path, bwc::sim::kHolsterState, {2, 2}));
    ASSERT_TRUE(bluez_->start_foreign_notify(path, bwc::sim::kBatteryLevel));
    // The byte 2 would count as unholstered on the holster characteristic, so this shows that the
    // source is checked and not just the value.
    ASSERT_TRUE(bluez_->notify(path, bwc::sim::kBatteryLevel, {2}));
    EXPECT_TRUE(v->wait_for_line("Holster state '5' is invalid", 5s));
    EXPECT_TRUE(v->wait_for_line("Invalid holster value length: 2", 5s));
    EXPECT_TRUE(v->wait_for_line("Not a valid notify holster UUID", 5s));
    // Checked after the three messages were awaited, so the bad notifications have been handled by
    // now and the count still stands at 2.
    EXPECT_EQ(recordings(), 2);

    // A lost connection ends the run with exit status 1, since the daemon does not reconnect by
    // itself.
    ASSERT_TRUE(bluez_->drop_connection(path));
    auto st = v->wait(10s);
    ASSERT_TRUE(st) << v->tail(10);
    EXPECT_EQ(st->code, 1);
    EXPECT_TRUE(v->has_line("The device 'C0:FF:EE:00:00:01' was disconnected, restart to reconnect"));
    auto s = status();
    // ScanResult "true" with Cached "false" marks the scan path. The status file keeps the battery
    // level and address after the run, although the separate battery file is removed.
    EXPECT_EQ(s["Vodadiz/Disconnected"], "true");
    EXPECT_EQ(s["Vodadiz/ExitStatus"], "1");
    EXPECT_EQ(s["Vodadiz/ScanResult"], "true");
    EXPECT_EQ(s["Vodadiz/Cached"], "false");
    EXPECT_EQ(s["Vodadiz/Adapter"], "00:1A:7D:DA:71:13");
    EXPECT_EQ(s["Vodadiz/Address"], kAddr);
    EXPECT_EQ(s["Vodadiz/ActiveConnection"], "true");
    EXPECT_EQ(s["Vodadiz/Battery"], "87");
    EXPECT_EQ(s["Vodadiz/Name"], "H42");
    EXPECT_EQ(slurp(kConn), "disconnected") << "a run that wrote connected ends with disconnected";
    EXPECT_FALSE(slurp(kBattery));
}

// A paired sensor that BlueZ lists is connected without a scan, so the run gives no pairing
// feedback. SIGTERM then counts as a regular stop.
TEST_F(VorlickSystem, KnownPathConnectsWithoutFeedbackAndStopsOnSigterm)
{
    std::string path = sensor(true);
    // Holds the connection in its unresolved phase for 1.5 s, which leaves time to see
    // "disconnected" in the file within the 1 s allowed below.
    ASSERT_TRUE(bluez_->set_resolve_delay(path, 1500));
    auto v = start({"-d", "H42"});
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->wait_for_line("Connecting to 'C0:FF:EE:00:00:01'\\.\\.\\.", 10s)) << v->tail(10);
    EXPECT_TRUE(eventually([&] { return slurp(kConn) == "disconnected"; }, 1s)) << "before the connection";
    ASSERT_TRUE(v->wait_for_line("Connected to device 'H42'", 10s)) << v->tail(10);
    EXPECT_TRUE(eventually([&] { return slurp(kConn) == "connected"; }));
    // Setup cleared the simulator's recorded calls, so an LED request found here could only come
    // from this run.
    EXPECT_TRUE(led_calls().empty());
    EXPECT_TRUE(actions().empty());

    ASSERT_TRUE(v->signal(SIGTERM));
    auto st = v->wait(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
    // A stop by signal differs from a lost connection in two keys: ExitStatus is 0 and
    // Disconnected is false.
    auto s = status();
    EXPECT_EQ(s["Vodadiz/ExitStatus"], "0");
    EXPECT_EQ(s["Vodadiz/Disconnected"], "false");
    EXPECT_EQ(s["Vodadiz/Cached"], "true");
    EXPECT_EQ(s["Vodadiz/Paired"], "true");
    // Empty means that no scan took place, as opposed to "false" for a scan that failed.
    EXPECT_EQ(s["Vodadiz/ScanResult"], "");
    EXPECT_FALSE(slurp(kBattery)) << "the battery file is gone";
    EXPECT_EQ(slurp(kConn), "disconnected");
    EXPECT_GE(bluez_->count("StopNotify"), 1);
    EXPECT_EQ(bluez_->count("UnregisterAgent"), 1);
}

// One daemon run against its own fresh fake. setup prepares the fake before the daemon starts, and
// check looks at the calls the fake received after the run has ended. The keys leave out the
// "Vodadiz/" prefix, which the loop adds.
struct FailCase {
    const char* label;
    std::function<void(VorlickSystem&, FakeBluez&)> setup;
    std::vector<std::string> args;
    int exit_status;                 // -1: still running, ended with SIGTERM (exit 0)
    std::vector<std::string> lines;  // regular expressions, in order
    std::map<std::string, std::string> keys; // status keys; "-" for no status file
    std::function<void(FakeBluez&)> check;
    std::chrono::milliseconds at_least{0}; // the run's shortest length (retries 1 s apart)
};

// Runs the daemon once per table row and compares exit status, log lines, status file and bus
// calls. Most rows break one thing; a few show problems that the daemon survives.
TEST_F(VorlickSystem, FailuresAndBadInput)
{
    auto none = [](VorlickSystem&, FakeBluez&) {};
    // Makes a setup that lets the next n calls of the given kind fail with the given D-Bus error.
    // The inner lambda captures by value because it outlives the arguments of the outer one.
    auto fails = [](const char* what, unsigned n, const char* name) {
        return [=](VorlickSystem&, FakeBluez& b) { ASSERT_TRUE(b.fail_next(what, n, name)); };
    };
    // A malformed address must be refused before a bus call is made for it.
    auto removal_refused = [](FakeBluez& b) { EXPECT_EQ(b.count("RemoveDevice"), 0); };
    using Layout = std::vector<bwc::sim::Service>;
    // The layout lists the holster service first and the battery service second, so erasing index
    // 0 or 1 takes out just that one.
    Layout no_holster = FakeBluez::sensor_layout();
    no_holster.erase(no_holster.begin());
    Layout no_battery = FakeBluez::sensor_layout();
    no_battery.erase(no_battery.begin() + 1);

    // A count of 6 uses up the daemon's tries: six attempts have five waits of 1 s between them,
    // which gives the 5000 ms in the powered and removal rows. With "nothing found" and the
    // address rows the run goes on to a scan that finds no sensor, hence exit status 1.
    const FailCase cases[] = {
        {"adapter missing", none, {"-d", "H42", "--adapter=hci1"}, 1,
         {"^Failed to initialize context: Failed to open adapter 'hci1': Not found$"},
         {{"Adapter", ""}, {"Cached", ""}, {"Connected", ""}, {"Paired", ""}, {"ExitStatus", "1"}}, nullptr},
        {"powered failing six times", fails("Powered", 6, "org.bluez.Error.Busy"), {"-d", "H42"}, 1,
         {"^Failed to power on the adapter: The device was not ready$"},
         {{"Adapter", ""}, {"Cached", "false"}, {"Connected", "false"}, {"Paired", "false"}, {"ScanResult", ""}},
         [](FakeBluez& b) { EXPECT_EQ(b.count("Set /org/bluez/hci0 Powered"), 6); }, 5000ms},
        {"default agent refused", fails("RequestDefaultAgent", 1, "org.bluez.Error.Failed"), {"-d", "H42"}, 1,
         {"^Failed to initialize context: .*RequestDefaultAgent failed \\(simulated\\)$"},
         {{"Cached", ""}, {"ExitStatus", "1"}},
         [](FakeBluez& b) { EXPECT_EQ(b.count("UnregisterAgent"), 1); }},
        {"removal not ready six times", fails("RemoveDevice", 6, "org.bluez.Error.NotReady"),
         {"-d", "H42", "-t", "1", "--remove-device=AA:BB:CC:DD:EE:FF"}, 1,
         {"Try to remove 'AA:BB:CC:DD:EE:FF' again",
          "Failed to remove device with address 'AA:BB:CC:DD:EE:FF': The device was not ready"},
         {{"ScanResult", "false"}}, [](FakeBluez& b) { EXPECT_EQ(b.count("RemoveDevice"), 6); }, 5000ms},
        {"five-part address", none, {"-d", "H42", "-t", "1", "--remove-device=AA:BB:CC:DD:EEE"}, 1,
         {"Failed to remove device with address 'AA:BB:CC:DD:EEE': Invalid MAC address 'AA:BB:CC:DD:EEE'"}, {},
         removal_refused},
        {"hex prefix in an address", none, {"-d", "H42", "-t", "1", "-r", "0x1:A:BB:CC:DD:EE"}, 1,
         {"Invalid MAC address '0x1:A:BB:CC:DD:EE'"}, {}, removal_refused},
        {"sign in an address", none, {"-d", "H42", "-t", "1", "-r", "+1:AA:BB:CC:DD:EE"}, 1,
         {"Invalid MAC address '\\+1:AA:BB:CC:DD:EE'"}, {}, removal_refused},
        {"nothing found", none, {"-d", "H42", "-t", "1"}, 1,
         {"The device scan failed: Failed to find device 'YA \\*\\*\\*\\*\\*\\*'"},
         {{"ScanResult", "false"}, {"Address", ""}, {"ActiveConnection", "false"}},
         nullptr},
        {"listing exact, scan case-blind",
         [](VorlickSystem& t, FakeBluez&) {
             // The listed name "ya h42" differs from "YA H42" in case, so the lookup of known
             // devices passes over it and Cached stays false. The scan ignores case and finds the
             // same device.
             t.sensor(true, FakeBluez::sensor_layout(), "ya h42");
             ASSERT_TRUE(t.bluez_->advertise("hci0", kAddr, "ya h42"));
         },
         {"-d", "H42", "-t", "5"}, -1, {"Found our device 'ya h42' - 'C0:FF:EE:00:00:01'", "Connected to device 'H42'"},
         {{"Cached", "false"}, {"ScanResult", "true"}, {"ExitStatus", "0"}}, nullptr},
        {"connection failing", fails("Connect", 6, "org.bluez.Error.Failed"), {"-d", "H42", "-t", "5"}, 1,
         {"Could not connect to device 'H42': Connection to 'C0:FF:EE:00:00:01' failed"},
         {{"ScanResult", "true"}, {"Address", ""}}, nullptr},
        {"discovery failing", fails("StartDiscovery", 6, "org.bluez.Error.InProgress"), {"-d", "H42", "-t", "1"}, 1,
         {"The device scan failed: Failed to start scan: Bluez error"}, {{"ScanResult", "false"}}, nullptr},
        {"no holster service", [&](VorlickSystem& t, FakeBluez&) { t.sensor(true, no_holster); }, {"-d", "H42"}, 1,
         {"Device 'H42' does not support the holster service"},
         {{"ActiveConnection", "false"}, {"Address", kAddr}}, nullptr},
        {"no battery service", [&](VorlickSystem& t, FakeBluez&) { t.sensor(true, no_battery); }, {"-d", "H42"}, -1,
         {"The battery service is not supported on device 'H42'", "Connected to device 'H42'|device information"},
         {{"Battery", ""}}, [](FakeBluez& b) { EXPECT_EQ(b.count("ReadValue 00002a19"), 0); }},
        {"device information read failing",
         [](VorlickSystem& t, FakeBluez& b) {
             // The two failures go to the battery read and then to the manufacturer name, matching
             // the two lines expected. Neither ends the run, so the row uses exit status -1.
             t.sensor(true);
             ASSERT_TRUE(b.fail_next("ReadValue", 2, "org.bluez.Error.Failed"));
         },
         {"-d", "H42"}, -1,
         {"Failed to read the battery level: Failed to read level: Bluez error",
          "Failed to get device information for 'Manufacturer name': Failed to read characteristics: Bluez error"},
         {{"Battery", ""}}, nullptr},
        {"bad adapter name", none, {"-d", "H42", "--adapter=hci-0"}, 1, {"^Error: Invalid adapter name$"}, {{"-", ""}},
         [](FakeBluez& b) { EXPECT_TRUE(b.calls().empty()); }},
        {"no device name", none, {"-t", "5"}, 1, {"^Error: Missing device name$", "^Usage: "}, {{"-", ""}}, nullptr},
        {"empty device name", none, {"-d", ""}, 1, {"^Error: Missing device name$"}, {{"-", ""}}, nullptr},
        {"adapter not joined", none, {"-d", "H42", "--adapter", "hci1"}, 1, {"^Usage: "}, {{"-", ""}}, nullptr},
        {"help", none, {"-h"}, 0, {"^Usage: .*vorlick \\[OPTIONS\\.\\.\\.\\] -d <device name>$"}, {{"-", ""}}, nullptr},
        {"unknown option", none, {"-d", "H42", "--colour"}, 1, {"^Usage: "}, {{"-", ""}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Injected failures, recorded calls and the status file of one row would otherwise reach
        // the next.
        restart_bluez();
        // The label takes part in the logic here, so renaming a row can change what it tests. Rows
        // with "address" or "removal" in the label need a scan that finds nothing, and the listing
        // row advertises its own differently spelled sensor.
        bool scan_finds = std::string(c.label) != "nothing found" && std::string(c.label) != "discovery failing" &&
                          std::string(c.label).find("address") == std::string::npos &&
                          std::string(c.label).find("listing") == std::string::npos &&
                          std::string(c.label).find("removal") == std::string::npos;
        // Comes before setup, so when a row gives the same address another layout, that layout is
        // the later one.
        if (scan_finds) advertised();
        c.setup(*this, *bluez_);
        auto began = std::chrono::steady_clock::now();
        auto v = start(c.args);
        ASSERT_TRUE(v);
        for (const auto& l : c.lines) EXPECT_TRUE(v->wait_for_line(l, 15s)) << l << "\n" << v->tail(15);
        // Such a run has to survive its failure and then stop on request with status 0, without
        // having to be killed.
        if (c.exit_status < 0) {
            auto ended = v->terminate(10s);
            EXPECT_EQ(ended.code, 0);
            EXPECT_FALSE(v->killed());
        } else {
            auto st = v->wait(20s);
            ASSERT_TRUE(st) << v->tail(10);
            EXPECT_EQ(st->code, c.exit_status) << v->tail(10);
            // Measured from before the start, so startup time counts as well. Only a lower bound
            // is checked; rows without one compare with zero.
            EXPECT_GE(std::chrono::steady_clock::now() - began, c.at_least);
        }
        // The "-" key marks runs that end while options are still being checked, before a status
        // file is written.
        if (c.keys.count("-")) {
            EXPECT_FALSE(slurp(kStatus)) << "no run, no status file";
        } else {
            auto s = status();
            // Without this check a missing file would satisfy the keys expected to be empty, since
            // status() returns an empty map for it.
            EXPECT_FALSE(s.empty());
            for (const auto& [k, want] : c.keys) EXPECT_EQ(s["Vodadiz/" + k], want) << k;
        }
        if (c.check) c.check(*bluez_);
    }
}

} // namespace
