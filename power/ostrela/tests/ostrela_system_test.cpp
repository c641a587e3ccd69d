// The installed ostrela in the sandbox with the real prandel (gauge on umockdev) and the simulated
// temperature service and event bus: the statistics file point by point, bad files, and the
// events that print a report.
#include "testbed.h"

#include <gtest/gtest.h>

#include <fstream>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace {

using namespace power_test;

constexpr const char* kDir = "/run/ostrela-test";
// The tests share this path, so each one removes or rewrites the file before it starts the tool.
const std::string kFile = std::string(kDir) + "/battery_statistics";

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Fields 3 and 4 of the file.
std::string counters(const std::string& text)
{
    gchar** f = g_strsplit(text.c_str(), "\t", -1);
    // Text without exactly four fields comes back whole in angle brackets, so a failed comparison
    // shows what the file held.
    std::string out = g_strv_length(f) == 4 ? std::string(f[2]) + " " + g_strchomp(f[3]) : "<" + text + ">";
    g_strfreev(f);
    return out;
}

// The file's counters once they read `expected` (the write follows the printed line).
std::string counters_when(const std::string& expected)
{
    // The result of the wait is ignored on purpose: after a timeout the file is read once more,
    // and the caller's comparison reports the counters actually found.
    pump_until([&] { return counters(slurp(kFile)) == expected; }, 3000ms);
    return counters(slurp(kFile));
}

// Fixture for the whole chain from gauge to file. A test calls start_prandel() before
// start_ostrela(), because the tool reads the battery properties once at start-up, and then
// wait_ready() before it relies on events.
class OstrelaSystem : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The result is not checked, since the directory may remain from an earlier test. The
        // chown() below does fail the test if there is no directory.
        mkdir(kDir, 0755);
        struct passwd* pw = getpwnam("ranfel");
        ASSERT_NE(pw, nullptr);
        // The tool drops to this account before it creates the file, and replacing a file
        // atomically needs write access to its directory.
        ASSERT_EQ(chown(kDir, pw->pw_uid, pw->pw_gid), 0);
    }
    // Sets the gauge before the daemon starts, so its first reading already has these values. The
    // charge_now of 1000000 appears as 1000 in the lines the tool prints.
    void start_prandel(const char* capacity)
    {
        bed_.gauge("capacity", capacity);
        bed_.gauge("charge_now", "1000000");
        bed_.set_power(false);
        bed_.start_sim(1);
        // A fatal assertion inside a called helper returns only from that helper, so this check is
        // what stops the set-up here.
        ASSERT_FALSE(HasFatalFailure());
        prandel_ = bed_.start({"/usr/bin/prandel", "-n"});
        ASSERT_TRUE(prandel_);
        ASSERT_TRUE(h::wait_for_bus_name("com.norv.bwc.Prandel", 10000ms));
    }
    std::unique_ptr<h::Process> start_ostrela()
    {
        auto p = bed_.start({"/usr/bin/ostrela", "-d", kFile});
        EXPECT_TRUE(p);
        return p;
    }
    bwc::Status recording(const char* value)
    {
        return bed_.sim().control.emit_event(
            {{"topic0", "Storage"}, {"topic1", "Recording"}, {"recording", value}},
            {{"topic0", "tnsnorv"}, {"topic1", "tnsnorv"}});
    }
    // Waits until the tool's event subscriptions are in place (a recording event is reported).
    void wait_ready(h::Process& p)
    {
        // An event sent before the tool has subscribed would go unseen, so it is sent again on
        // each attempt, with 200 ms for the line to appear. Several "REC ON" lines may therefore
        // be printed before a test proper begins.
        ASSERT_TRUE(pump_until(
            [&] {
                (void)recording("1");
                return bool(p.wait_for_line("REC ON$", 200ms));
            },
            10000ms))
            << p.tail();
    }
    // The gauge gets its new value before the file is written, so whoever reacts to the file reads
    // the new charge. The temporary stream closes at the end of its statement, which flushes the
    // text.
    void set_capacity(const std::string& c)
    {
        bed_.gauge("capacity", c);
        std::ofstream("/run/prandel/capacity_changed", std::ios::trunc) << "1\n";
    }

    Bed bed_;
    std::unique_ptr<h::Process> prandel_;
};

// Follows one discharge from 100 to 6, then a partial recharge, a failed gauge read and a restart,
// comparing the file after each step.
TEST_F(OstrelaSystem, FallingChargeRewritesTheFilePointByPoint)
{
    unlink(kFile.c_str());
    start_prandel("100");
    auto o = start_ostrela();
    ASSERT_TRUE(o);
    wait_ready(*o);
    EXPECT_TRUE(o->has_line("No battery statistics file, will create it ..."));
    std::string text = slurp(kFile);
    // The report from wait_ready() has already raised the recorded capacity to 100, but only in
    // memory, so the file still holds its initial zeros.
    EXPECT_EQ(counters(text), "0 0");
    // Field 1 in whole seconds, field 2 the writing time; both UTC.
    EXPECT_TRUE(g_regex_match_simple("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\t"
                                     "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?Z\\t0\\t0\\n$",
                                     text.c_str(), GRegexCompileFlags(0), GRegexMatchFlags(0)))
        << text;

    // The points where the file is rewritten, with its counters then.
    const std::map<int, std::string> rewrites = {
        {91, "91 9"},  {82, "82 18"}, {73, "73 27"}, {64, "64 36"}, {55, "55 45"}, {46, "46 54"},
        {37, "37 63"}, {28, "28 72"}, {19, "19 81"}, {10, "10 90"}, {7, "7 93"},   {6, "6 94"},
    };
    // Each charge is awaited before the next is set, so no point is skipped. From 100 a rewrite
    // comes every 9 points down to 10; 9 and 8 then wait, 7 adds 3 (90 to 93) and 6 adds 1.
    for (int c = 99; c >= 6; --c) {
        SCOPED_TRACE(c);
        set_capacity(std::to_string(c));
        // The pattern ends right after the comma and space because a report caused by a charge
        // change has an empty tag; a recording or Wi-Fi line does not match.
        ASSERT_TRUE(o->wait_for_line(bwc::strprintf("^capacity: %3d 1000 2000, temperature: 25.00, $", c), 5000ms))
            << o->tail();
        auto it = rewrites.find(c);
        if (it == rewrites.end()) {
            EXPECT_EQ(slurp(kFile), text) << "not rewritten";
        } else {
            EXPECT_EQ(counters_when(it->second), it->second);
        }
        // The whole text is kept, writing time included, so even a rewrite with equal counters
        // would show up at the next step.
        text = slurp(kFile);
    }

    // Charging back up only raises the recorded capacity in memory.
    for (int c : {20, 50}) {
        set_capacity(std::to_string(c));
        ASSERT_TRUE(o->wait_for_line(bwc::strprintf("^capacity: %3d ", c), 5000ms));
        EXPECT_EQ(slurp(kFile), text);
    }
    set_capacity("45");
    ASSERT_TRUE(o->wait_for_line("^capacity:  45 ", 5000ms));
    EXPECT_EQ(slurp(kFile), text) << "a fall of 5 from the 50 in memory";
    // The fall is measured from the 50 held in memory: 41 + 8 is below 50, so 9 points join the 94
    // and make 103.
    set_capacity("41");
    ASSERT_TRUE(o->wait_for_line("^capacity:  41 ", 5000ms));
    EXPECT_EQ(counters_when("41 103"), "41 103");
    text = slurp(kFile);

    // A failed gauge read is never published, so nothing is reported or written.
    set_capacity("x");
    // There is no line to wait for when nothing should happen, so the test lets a fixed time pass.
    pump_for(800ms);
    EXPECT_FALSE(o->has_line("^capacity:   0 "));
    EXPECT_EQ(slurp(kFile), text);
    EXPECT_FALSE(o->status());

    // The next start reads the file back.
    o->terminate();
    auto again = start_ostrela();
    ASSERT_TRUE(again);
    wait_ready(*again);
    EXPECT_TRUE(again->has_line("Read initial data: "));
    // Exactly 8 points below the 41 read back, so it still waits; 32 then adds 9 to 103, giving
    // 112.
    set_capacity("33");
    ASSERT_TRUE(again->wait_for_line("^capacity:  33 ", 5000ms));
    set_capacity("32");
    ASSERT_TRUE(again->wait_for_line("^capacity:  32 ", 5000ms));
    EXPECT_EQ(counters_when("32 112"), "32 112") << "counted from the 41 read back";
}

// Each bad file must end the tool with status 1 and stay byte for byte as it was, since the tool
// exits before any write.
TEST_F(OstrelaSystem, BadFilesAndAMissingPathStopTheTool)
{
    start_prandel("80");
    const std::string t = "2024-05-01T10:00:00Z";
    struct Case {
        const char* what;
        std::string text;
    };
    // Each case breaks one thing: the number of fields, a digit string with a letter after it, a
    // day that does not exist, and a count one above the 32-bit maximum.
    const Case cases[] = {
        {"three fields", t + "\t" + t + "\t80\n"},
        {"12a", t + "\t" + t + "\t12a\t0\n"},
        {"bad date", "2024-05-32T10:00:00Z\t" + t + "\t80\t0\n"},
        {"2^32", t + "\t" + t + "\t80\t4294967296\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(kFile, std::ios::trunc) << c.text;
        auto o = start_ostrela();
        ASSERT_TRUE(o);
        auto st = o->wait(10000ms);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->describe(), "exit status 1");
        EXPECT_TRUE(o->has_line("Init battery statistics file failed: "));
        EXPECT_EQ(slurp(kFile), c.text) << "left as it was";
    }
    // Without the option the tool stops before it looks up its account or opens the bus.
    auto r = h::run({.argv = {"/usr/bin/ostrela"}}, 10000ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.describe(), "exit status 1");
    EXPECT_EQ(r->err(), "Missing parameter\nTry -? or --help for more information.\n");
}

// Checks which events lead to a line and with what tag. The gauge stays at 80, the value already
// in the file, so no report has a fall to count.
TEST_F(OstrelaSystem, EventsThatPrintAReport)
{
    // The discharge of 7 marks this entry: a file created anew would show 0 instead.
    std::ofstream(kFile, std::ios::trunc) << "2024-05-01T10:00:00Z\t2024-05-01T10:00:00.5Z\t80\t7\n";
    start_prandel("80");
    auto o = start_ostrela();
    ASSERT_TRUE(o);
    wait_ready(*o);
    using Map = std::map<std::string, std::string>;
    const Map device_ns{{"topic0", "tns1"}, {"topic1", "tnsnorv"}};
    auto net = [&](const char* what, const char* iface, const char* address) {
        return bed_.sim().control.emit_event(
            {{"topic0", "Device"}, {"topic1", "Network"}, {"topic2", what}, {"interface", iface},
             {"address", address}},
            device_ns);
    };
    ASSERT_TRUE(net("AddressAdded", "wlan0", "192.168.0.90"));
    ASSERT_TRUE(net("AddressAdded", "eth0", "192.168.0.90"));
    ASSERT_TRUE(net("AddressAdded", "wlan0", "192.168.0.91"));
    ASSERT_TRUE(net("AddressRemoved", "wlan0", "192.168.0.90"));
    ASSERT_TRUE(recording("2"));
    ASSERT_TRUE(recording("0"));
    ASSERT_TRUE(recording("1"));
    ASSERT_TRUE(o->wait_for_line("REC ON$", 5000ms));
    std::vector<std::string> tags;
    // Warnings and debug output may be mixed in, so only standard output is examined. The tag is
    // whatever follows the last comma and space.
    for (const auto& l : o->lines()) {
        if (l.stream != h::Stream::Out) continue;
        EXPECT_EQ(l.text.rfind("capacity:  80 1000 2000, temperature: 25.00, ", 0), 0u) << l.text;
        tags.push_back(l.text.substr(l.text.rfind(", ") + 2));
    }
    ASSERT_GE(tags.size(), 4u);
    // Only the last four tags are compared, because wait_ready() may have caused any number of
    // "REC ON" lines before them.
    EXPECT_EQ(std::vector<std::string>(tags.end() - 4, tags.end()),
              (std::vector<std::string>{"WiFi ON", "WiFi OFF", "REC OFF", "REC ON"}));
    EXPECT_EQ(counters(slurp(kFile)), "80 7") << "reports at an unchanged charge write nothing";
}

} // namespace
