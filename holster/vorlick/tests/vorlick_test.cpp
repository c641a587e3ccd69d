// The holster daemon's pure parts: options, addresses, the status file text, the hourly battery
// read on a manual clock and the pairing feedback tables against a recording fake.
#include "holster/vorlick/adapter.h"
#include "holster/vorlick/daemon.h"
#include "holster/vorlick/mmi.h"

#include "docked/holster/holster.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

using namespace bwc::vorlick;
using namespace std::chrono_literals;

// getopt needs writable strings and may reorder the pointers, so argv points into this function's
// own copy of the arguments. The closing null is not part of argc.
bwc::vorlick::Parsed parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "vorlick");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return parse_options(int(args.size()), argv.data());
}

// Rows that run compare the resulting options; rows that are refused or ask for help compare the
// exit status and the start of the text.
TEST(VorlickOptions, TableOfCommandLines)
{
    struct Case {
        std::vector<std::string> args;
        int exit_status;         // when the run does not start
        bool runs;
        int discover_time;
        std::string adapter;
        std::string error;       // start of the text, for refusals
    } cases[] = {
        {{"-d", "H42"}, 0, true, 20, "hci0", ""},
        {{"--device", "H42", "-t", "5"}, 0, true, 5, "hci0", ""},
        {{"-d", "H42", "-t", "0"}, 0, true, 20, "hci0", ""},
        {{"-d", "H42", "-t", "abc"}, 0, true, 20, "hci0", ""},
        {{"-d", "H42", "-t", "08"}, 0, true, 20, "hci0", ""},
        {{"-d", "H42", "-t", "010"}, 0, true, 8, "hci0", ""},
        {{"-d", "H42", "-t", "0x10"}, 0, true, 16, "hci0", ""},
        {{"-d", "H42", "-t", "-5"}, 0, true, 20, "hci0", ""},
        {{"-d", "H42", "--timeout=7"}, 0, true, 7, "hci0", ""},
        {{"-d", "H42", "--adapter=hci1"}, 0, true, 20, "hci1", ""},
        {{"-d", "H42", "--adapter"}, 0, true, 20, "hci0", ""},
        {{"-d", "H42", "--adapter", "hci1"}, 1, false, 0, "", "Error: Unexpected argument\n\nUsage: vorlick"},
        {{}, 1, false, 0, "", "Error: Missing device name\n\nUsage: vorlick [OPTIONS...] -d <device name>\nOptions:\n"},
        {{"-d", ""}, 1, false, 0, "", "Error: Missing device name\n"},
        {{"-h"}, 0, false, 0, "", "\nUsage: vorlick [OPTIONS...] -d <device name>\nOptions:\n"},
        {{"-d", "H42", "-x"}, 1, false, 0, "", "\nUsage: vorlick"},
        {{"-d", "H42", "--bogus"}, 1, false, 0, "", "\nUsage: vorlick"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += "[" + a + "]";
        auto p = parse(c.args);
        ASSERT_EQ(bool(p.options), c.runs) << label;
        if (c.runs) {
            EXPECT_EQ(p.options->discover_time, c.discover_time) << label;
            EXPECT_EQ(p.options->adapter, c.adapter) << label;
            // Holds because the rows that run have the device name as their second argument.
            EXPECT_EQ(p.options->device_name, c.args[1]) << label;
        } else {
            EXPECT_EQ(p.exit_status, c.exit_status) << label;
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test and the rest of the usage text stays free to change.
            EXPECT_EQ(p.text.rfind(c.error, 0), 0u) << label << ": " << p.text;
        }
    }
    // The short -r takes its address as a separate argument, unlike "--remove-device", which needs
    // "=".
    auto full = parse({"-d", "H42", "-p", "-r", "AA:BB:CC:DD:EE:FF"});
    ASSERT_TRUE(full.options);
    EXPECT_TRUE(full.options->power_off);
    EXPECT_EQ(full.options->remove_address, "AA:BB:CC:DD:EE:FF");
    EXPECT_NE(parse({"-h"}).text.find("(default: 20)"), std::string::npos);
}

// Covers three text checks that need no bus: addresses from the command line, adapter names, and
// addresses recovered from object paths.
TEST(VorlickAddresses, MacCheckAdapterNamesAndDevicePaths)
{
    struct Mac {
        const char* text;
        bool ok;
    } macs[] = {
        {"AA:BB:CC:DD:EE:FF", true}, {"aa:bb:cc:dd:ee:0f", true}, {"0FF:A:BB:CC:DD:EE", true},
        {"AA:BB:CC:DD:EE", false},           // five parts
        {"AA:BB:CC:DD:EE:FF:", false},       // 18 characters
        {"100:A:BB:CC:DD:EE", false},        // 256
        {"0x1:A:BB:CC:DD:EE", false},        // prefix
        {"+1:AA:BB:CC:DD:EE", false},        // sign
        {"AA:BB:CC:DD::EEFF", false},        // empty part
        {"AA:BB:CC:DD:EE:FG", false},
        {"AA-BB-CC-DD-EE-FF", false},
        {"", false},
    };
    // The total length and the value of a part count, not its digits: "0FF:A:BB:CC:DD:EE" has 17
    // characters, and 0FF is 255, so it passes. "100:A:BB:CC:DD:EE" is as long, but 100 is 256 and
    // does not fit in a byte.
    for (const auto& m : macs) EXPECT_EQ(valid_mac(m.text), m.ok) << m.text;

    // D-Bus allows only letters, digits and underscores in a path element, so "hci_10" passes and
    // "hci-0" does not.
    for (const char* ok : {"hci0", "hci1", "hci_10"}) EXPECT_TRUE(valid_adapter_name(ok)) << ok;
    for (const char* bad : {"", "hci-0", "hci0/dev", "hci 0", "hci.0", "/"}) EXPECT_FALSE(valid_adapter_name(bad)) << bad;

    // Only the path of the device itself gives an address. A service below it, or the adapter
    // above it, gives an empty string.
    EXPECT_EQ(address_of_path("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF"), "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(address_of_path("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/service000a"), "");
    EXPECT_EQ(address_of_path("/org/bluez/hci0"), "");
}

// Compares the whole text, which fixes the order of the keys, and then reads it back with the
// parser of the docked session.
TEST(VorlickStatusFile, KeysInOrderEscapedAndReadByTheDockedReader)
{
    StatusValues v;
    v.adapter = "00:1A:7D:DA:71:13";
    v.cached = true;
    v.connected = false;
    v.paired = true;
    v.scan_result = std::nullopt;
    // A leading space would be lost to a key-file reader and a raw newline would break the line,
    // so they are written as \s and \n. The semicolon stays as it is.
    v.name = " H42;x\n";
    v.address = "C0:FF:EE:00:00:01";
    v.active_connection = true;
    // The status text keeps an impossible level as it was read; only battery_text, checked further
    // down, turns it into "error".
    v.battery = 150;
    v.exit_status = 0;
    EXPECT_EQ(status_text(v), "[Vodadiz]\nAdapter=00:1A:7D:DA:71:13\nCached=true\nConnected=false\nPaired=true\n"
                              "ScanResult=\nName=\\sH42;x\\n\nAddress=C0:FF:EE:00:00:01\nActiveConnection=true\n"
                              "Disconnected=false\nBattery=150\nExitStatus=0\n");
    auto read = bwc::holster::parse_status(status_text(v));
    EXPECT_EQ(read["Vodadiz/Battery"], "150");
    EXPECT_EQ(read["Vodadiz/ScanResult"], "");

    StatusValues none; // no adapter record: the four adapter keys empty
    auto empty = bwc::holster::parse_status(status_text(none));
    for (const char* k : {"Adapter", "Cached", "Connected", "Paired", "ScanResult", "Battery"})
        EXPECT_EQ(empty[std::string("Vodadiz/") + k], "") << k;
    EXPECT_EQ(empty["Vodadiz/ExitStatus"], "1");

    // The accepted range includes both ends, 0 and 100. The value -1 stands for no level and gives
    // "error" as well.
    EXPECT_EQ(battery_text(0), "0");
    EXPECT_EQ(battery_text(100), "100");
    for (int bad : {-1, 101, 150, 255}) EXPECT_EQ(battery_text(bad), "error") << bad;
}

// Surrounds a BatteryMonitor with a clock moved by hand, a queue of scripted reads and a list of
// written texts. A queued nullopt stands for no connected sensor, and an empty queue makes the
// read fail. The lambdas hold this, so the bed must stay where it was built.
struct BatteryBed {
    bwc::ManualClock clock;
    std::deque<std::optional<bwc::Result<int>>> reads;
    std::vector<std::string> written;
    int read_count = 0;
    // Declared last, so the clock and the containers it uses exist before it and outlive it.
    BatteryMonitor monitor{clock,
                           [this]() -> std::optional<bwc::Result<int>> {
                               ++read_count;
                               if (reads.empty()) return bwc::Result<int>(bwc::fail("Failed to read level: Bluez error"));
                               auto r = reads.front();
                               reads.pop_front();
                               return r;
                           },
                           [this](const std::string& t) { written.push_back(t); }, "C0:FF:EE:00:00:01"};
    void hours(int n) { clock.advance(std::chrono::hours(n)); }
};

// One read at the start and three hourly ones make four failures, after which polling stops and
// five more hours bring no further read.
TEST(VorlickBattery, FourthFailedReadEndsPolling)
{
    BatteryBed b; // every read fails
    b.monitor.start();
    EXPECT_EQ(b.read_count, 1);
    b.hours(3);
    EXPECT_EQ(b.read_count, 4);
    EXPECT_FALSE(b.monitor.polling());
    b.hours(5);
    EXPECT_EQ(b.read_count, 4);
    // Repeated errors are written each time, unlike a repeated level, which the next test shows is
    // written once.
    EXPECT_EQ(b.written, std::vector<std::string>(4, "error"));
    EXPECT_EQ(b.monitor.level(), -1);
}

// The reads arrive one per hour: 87 is written at the start, the second 87 is skipped, 150 becomes
// "error", the absent sensor gives "error", and 40 is written again as a number.
TEST(VorlickBattery, UnchangedLevelWrittenOnceOutOfRangeWrittenAsError)
{
    BatteryBed b;
    b.reads = {bwc::Result<int>(87), bwc::Result<int>(87), bwc::Result<int>(150), std::nullopt, bwc::Result<int>(40)};
    b.monitor.start();
    b.hours(1);
    EXPECT_EQ(b.written, std::vector<std::string>{"87"});
    b.hours(1);
    EXPECT_EQ(b.written, (std::vector<std::string>{"87", "error"}));
    EXPECT_EQ(b.monitor.level(), 150) << "the status file keeps the level read";
    b.hours(1); // no connected sensor
    EXPECT_EQ(b.written.back(), "error");
    // An absent sensor does not count towards the four failures that end polling, so a sensor that
    // is away for long can still be read later.
    EXPECT_EQ(b.monitor.failures(), 0);
    b.hours(1);
    EXPECT_EQ(b.written.back(), "40");
    EXPECT_TRUE(b.monitor.polling());
    b.monitor.stop();
    // stop must also take back the timer for the next hourly read; none may be left on the clock.
    EXPECT_EQ(b.clock.pending(), 0u);
}

// Records the calls; a scripted number of the next calls of each kind fail.
class FakeMmi final : public MmiBus {
public:
    // Adds the call to the list before deciding whether it fails, so failed calls show up as well.
    // The set names are joined without a separator, which is enough because a row sets at most
    // one.
    bwc::Status replace_state(const std::vector<std::string>& set, const std::vector<std::string>& cancel) override
    {
        std::string c = "ReplaceState [";
        for (const auto& s : set) c += s;
        c += "] [";
        for (size_t i = 0; i < cancel.size(); ++i) c += (i ? "," : "") + cancel[i];
        calls.push_back(c + "]");
        // The decrement yields the old, positive value, so the call fails and the counter stops at
        // zero: a value of 1 fails exactly one call.
        if (fail_replace > 0 && fail_replace--) return bwc::fail("LED controller refused");
        return {};
    }
    bwc::Status action(const std::string& effect) override
    {
        calls.push_back("Action " + effect);
        if (fail_action > 0 && fail_action--) return bwc::fail("feedback refused");
        return {};
    }
    std::vector<std::string> calls;
    int fail_replace = 0, fail_action = 0;
};

// Checks the real tables through run_events: which LED is set, which are cancelled, and which
// sounds follow. The state being set is missing from its own cancel list, and a type of none
// leaves no Action behind.
TEST(VorlickMmi, EventTables)
{
    struct Case {
        MmiEvent event;
        std::vector<std::string> calls;
    } cases[] = {
        {MMI_INITIALIZE,
         {"ReplaceState [] [LED_STATE_BWC_HOLSTER_PAIR_START,LED_STATE_BWC_HOLSTER_PAIR_SUCCESS,"
          "LED_STATE_BWC_HOLSTER_PAIR_FAILURE]"}},
        {MMI_START_SCANNING,
         {"ReplaceState [LED_STATE_BWC_HOLSTER_PAIR_START] []", "Action BEEPER_SHORT", "Action VIBRATOR_SHORT"}},
        {MMI_PAIRING_SUCCESS,
         {"ReplaceState [LED_STATE_BWC_HOLSTER_PAIR_SUCCESS] [LED_STATE_BWC_HOLSTER_PAIR_START,"
          "LED_STATE_BWC_HOLSTER_PAIR_FAILURE]",
          "Action VIBRATOR_S2"}},
        {MMI_PAIRING_FAILURE,
         {"ReplaceState [LED_STATE_BWC_HOLSTER_PAIR_FAILURE] [LED_STATE_BWC_HOLSTER_PAIR_START,"
          "LED_STATE_BWC_HOLSTER_PAIR_SUCCESS]",
          "Action VIBRATOR_SHORT"}},
    };
    for (const auto& c : cases) {
        FakeMmi bus;
        run_events(bus, c.event);
        EXPECT_EQ(bus.calls, c.calls) << mmi_event_name(c.event);
    }
    // The first and last names after none would shift if kTypeNames and the enum went out of step;
    // S2_L is the last entry.
    EXPECT_EQ(mmi_effect_name(MMI_BEEPER, MMI_SFB_S2_L), "BEEPER_S2_L");
    EXPECT_EQ(mmi_effect_name(MMI_VIBRATOR, MMI_SFB_LONG), "VIBRATOR_LONG");
}

// Uses its own rows, with repeat counts and a beeper and vibrator together, which the four real
// events do not combine.
TEST(VorlickMmi, FailedLedCallKeepsTheRowFailedSoundEndsTheRepeats)
{
    static const char* const leds[] = {"A", "B", nullptr};
    const MmiRow rows[] = {{"A", leds, MMI_SFB_S3, MMI_SFB_LONG, 3},
                           {nullptr, nullptr, MMI_SFB_NONE, MMI_SFB_SHORT, 2},
                           {nullptr, nullptr, MMI_SFB_NONE, MMI_SFB_NONE, -1}};
    FakeMmi bus;
    bus.fail_replace = 1;
    bus.fail_action = 0;
    // The first LED call fails, yet the row plays its three rounds, beeper before vibrator in
    // each. The second row has no beeper and vibrates twice.
    run_rows(bus, "test", rows);
    EXPECT_EQ(bus.calls, (std::vector<std::string>{
                             "ReplaceState [A] [B]", "Action BEEPER_S3", "Action VIBRATOR_LONG", "Action BEEPER_S3",
                             "Action VIBRATOR_LONG", "Action BEEPER_S3", "Action VIBRATOR_LONG", "ReplaceState [] []",
                             "Action VIBRATOR_SHORT", "Action VIBRATOR_SHORT"}));

    FakeMmi failing;
    // The first beep fails, so the vibrator of that round and the two remaining rounds are
    // skipped. The second row is not affected.
    failing.fail_action = 1;
    run_rows(failing, "test", rows);
    EXPECT_EQ(failing.calls, (std::vector<std::string>{"ReplaceState [A] [B]", "Action BEEPER_S3",
                                                       "ReplaceState [] []", "Action VIBRATOR_SHORT",
                                                       "Action VIBRATOR_SHORT"}));

    // At most 15 names are cancelled.
    static const char* many[21];
    static std::vector<std::string> names;
    names.clear();
    for (int i = 0; i < 20; ++i) names.push_back("L" + std::to_string(i));
    // The pointers are taken only after the vector has its 20 names, because a growing vector
    // moves its strings and would leave earlier pointers dangling.
    for (int i = 0; i < 20; ++i) many[i] = names[i].c_str();
    many[20] = nullptr;
    const MmiRow big[] = {{nullptr, many, MMI_SFB_NONE, MMI_SFB_NONE, 0}, {nullptr, nullptr, MMI_SFB_NONE, MMI_SFB_NONE, -1}};
    FakeMmi capped;
    run_rows(capped, "test", big);
    ASSERT_EQ(capped.calls.size(), 1u);
    // Counting from L0, the fifteenth name is L14. The closing bracket right after it shows that
    // L15 to L19 were left out.
    EXPECT_NE(capped.calls[0].find(",L14]"), std::string::npos) << capped.calls[0];
}

} // namespace
