// Charge control against a recording charger and a manual clock: bands and averages, the
// out-of-range and error stops, the caps of each operating state, the revert and the restart
// rules, the power-good key; and the configuration's defaults.
#include "belvoro.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <fstream>
#include <unistd.h>

namespace {

using namespace bwc::belvoro;
using namespace std::chrono_literals;

// Records successful writes in order as short texts, such as "V4208" for a voltage and "I704" for
// a current, so a test can compare the whole sequence. temps must hold a value before a sample is
// taken, as temperature reads its front unchecked.
struct FakeHardware : Hardware {
    std::vector<std::string> writes;
    uint32_t state = 1;
    bwc::Result<int32_t> gauge = 3800;
    std::deque<double> temps; // NaN: a failed read; the last one repeats
    bool fail_current = false;

    bwc::Status set_switch(bool on) override
    {
        writes.push_back(on ? "on" : "off");
        return {};
    }
    bwc::Status set_voltage(uint32_t mv) override
    {
        writes.push_back("V" + std::to_string(mv));
        return {};
    }
    bwc::Status set_current(uint32_t ma) override
    {
        // Returns before recording, so a refused current leaves no entry in the list.
        if (fail_current) return bwc::fail("current refused");
        writes.push_back("I" + std::to_string(ma));
        return {};
    }
    bwc::Result<int32_t> gauge_voltage() override { return gauge; }
    bwc::Result<uint32_t> operating_state() override { return state; }
    bwc::Result<double> temperature(int32_t) override
    {
        double t = temps.front();
        // The last value stays in the queue, so timer ticks can go on reading it.
        if (temps.size() > 1) temps.pop_front();
        if (std::isnan(t)) return bwc::fail("sensor failed");
        return t;
    }
    // Empties the record, so that each check sees only the writes made since the one before.
    std::vector<std::string> take()
    {
        std::vector<std::string> w;
        w.swap(writes);
        return w;
    }
};

// A Control for battery type 1 on fake hardware and a clock moved by hand. By default the ring
// holds one reading, so each sample decides alone.
struct Bed {
    explicit Bed(Config c = one_sample()) : config(c) {}
    static Config one_sample()
    {
        Config c;
        c.average_num = 1;
        c.sample_interval = 1;
        return c;
    }
    Config config;
    FakeHardware hw;
    bwc::ManualClock clock;
    std::vector<std::string> lines;
    // Declared last: its construction uses the members above, and it is destroyed before the clock
    // on which its destructor may cancel a timer.
    Control control{config, *profile_of(1), hw, clock,
                    [this](int, const std::string& l) { lines.push_back(l); }};

    // One sample of `t` °C.
    void at(double t)
    {
        // Calls sample directly, so neither the power key, the sensor id nor the clock is
        // involved.
        hw.temps = {t};
        control.sample();
    }
    bool logged(const std::string& part) const
    {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

using Writes = std::vector<std::string>;

TEST(BelvoroBands, EdgesChangesAndWrites)
{
    // The steps build on each other, since the writes depend on the state before. At 45.0 the band
    // stays 1 and nothing is written; at 61.0 the stop is already in force, so the switch is not
    // written again.
    struct Step {
        double t;
        uint32_t state;
        Writes writes;
    };
    // Docked: the band's own current and voltage.
    const Step steps[] = {
        {15.0, 0, {"on", "V4208", "I704", "off", "on"}}, // leaving the stop restarts charging
        {15.1, 1, {"V4208", "I1472"}},                   // same voltage: no restart
        {45.0, 1, {}},
        {45.1, 2, {"V4000", "I704"}},
        {44.0, 1, {"V4208", "I1472", "off", "on"}}, // a higher voltage restarts
        {60.5, kOutOfRange, {"off"}},
        {61.0, kOutOfRange, {}},
        {30.0, 1, {"on", "V4208", "I1472", "off", "on"}}, // charging on again
        {0.0, kOutOfRange, {"off"}},
        {0.1, 0, {"on", "V4208", "I704", "off", "on"}},
    };
    Bed bed;
    for (const auto& s : steps) {
        bed.at(s.t);
        EXPECT_EQ(bed.control.state(), s.state) << s.t;
        EXPECT_EQ(bed.hw.take(), s.writes) << s.t;
    }
}

TEST(BelvoroBands, AverageOverTheRingAndAnOutOfRangeAverage)
{
    Config c = Bed::one_sample();
    c.average_num = 3;
    Bed bed(c);
    struct Step {
        double t;
        uint32_t state;
    };
    // 10 -> 10 (band 0); 10, 22 -> 16 (1); 10, 22, 60 -> 30.67 (1); 22, 60, 60 -> 47.3 (2);
    // 60, 60, 60.0 -> 60 (2); then a 0.0 sample stops at once whatever the average.
    for (const Step& s : {Step{10, 0}, Step{22, 1}, Step{60, 1}, Step{60, 2}, Step{60, 2},
                          Step{0.0, kOutOfRange}}) {
        bed.at(s.t);
        EXPECT_EQ(bed.control.state(), s.state) << s.t;
    }
    EXPECT_TRUE(bed.logged("Change from state '1' to '2'"));
}

TEST(BelvoroErrors, SixFailedReadsAmongGoodOnesStopAndChargingResumes)
{
    Bed bed;
    bed.at(20);
    // Drops the writes of the first band change, so the later check sees only those of the stop.
    bed.hw.take();
    const double nan = std::nan("");
    // Five failures with good readings between them, one short of the limit. The good ones stay in
    // band 1 and cause no writes.
    for (double t : {nan, 20.0, nan, nan, 20.0, nan, 20.0, nan}) bed.at(t);
    EXPECT_EQ(bed.control.state(), 1u) << "five errors";
    bed.at(nan);
    EXPECT_EQ(bed.control.state(), uint32_t(kStoppedOnErrors));
    EXPECT_EQ(bed.hw.take(), (Writes{"off"}));
    EXPECT_TRUE(bed.logged("Temperature samples error occurred 6 times, charging is stopped"));
    bed.at(20);
    EXPECT_EQ(bed.control.state(), 1u);
    // The full sequence appears again: the switch was off, so it goes on first, and leaving a stop
    // counts as a rise from 0 mV, which adds the restart.
    EXPECT_EQ(bed.hw.take(), (Writes{"on", "V4208", "I1472", "off", "on"}));
    // Five more failures do not stop charging, because the count went back to zero with the stop.
    for (int i = 0; i < 5; ++i) bed.at(nan);
    EXPECT_EQ(bed.control.state(), 1u) << "the count starts again after a stop";
}

TEST(BelvoroStates, CapsOfTheOperatingState)
{
    struct Case {
        const char* what;
        uint32_t state;
        bwc::Result<int32_t> gauge;
        double t;
        Writes writes;
    };
    // The expected voltages follow from the default caps. In activation the gauge counts only
    // above 3904 and up to the band: 3700 gives 3904, 4050 stays, 4300 becomes 4208. An unreadable
    // gauge leaves 3904. In operation band 1's current drops to 1024 mA, while band 2's 704 is
    // below the cap.
    const Case cases[] = {
        {"operation, band 1", 2, 3800, 30, {"on", "V4208", "I1024", "off", "on"}},
        {"operation, band 2", 2, 3800, 50, {"on", "V4000", "I704", "off", "on"}},
        {"activation at 4050 mV", 0, 4050, 30, {"on", "V4050", "I1472", "off", "on"}},
        {"activation at 3700 mV", 0, 3700, 30, {"on", "V3904", "I1472", "off", "on"}},
        {"activation at 4300 mV: the band's voltage", 0, 4300, 30, {"on", "V4208", "I1472", "off", "on"}},
        {"activation, band 2 at 4050 mV", 0, 4050, 50, {"on", "V4000", "I704", "off", "on"}},
        {"activation, gauge unreadable", 0, bwc::fail("no gauge"), 30,
         {"on", "V3904", "I1472", "off", "on"}},
        {"undetermined state", 3, 3800, 30, {"on"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new Bed for each case starts in the stopped state, which is why the sequences for
        // known operating states open with "on" and close with a restart.
        Bed bed;
        bed.hw.state = c.state;
        bed.hw.gauge = c.gauge;
        bed.at(c.t);
        EXPECT_EQ(bed.hw.take(), c.writes);
    }
}

TEST(BelvoroStates, AFailedCurrentWriteRevertsTheVoltageAndKeepsTheState)
{
    struct Case {
        const char* what;
        double before; // the state it comes from
        double t;
        Writes writes;
        uint32_t state;
    };
    // The second voltage in each list is the revert: the old band's own, or band 0's 4208 when
    // there was no old band. There is no "off", "on" pair, since apply gives up before the
    // restart.
    const Case cases[] = {
        {"from band 1", 30, 50, {"V4000", "V4208"}, 1},
        {"from band 2", 50, 30, {"V4208", "V4000"}, 2},
        {"from out of range: band 0's voltage", 60.5, 50, {"on", "V4000", "V4208"}, kOutOfRange},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bed bed;
        bed.at(c.before);
        bed.hw.take();
        bed.hw.fail_current = true;
        bed.at(c.t);
        EXPECT_EQ(bed.hw.take(), c.writes);
        EXPECT_EQ(bed.control.state(), c.state);
        EXPECT_TRUE(bed.logged("revert charge voltage"));
        bed.hw.fail_current = false;
        // The state was left as it was, so the same temperature still asks for a change and apply
        // runs again, this time with success.
        bed.at(c.t);
        EXPECT_NE(bed.control.state(), c.state) << "the next sample tries again";
    }
}

TEST(BelvoroPower, KeyStartsAndStopsSamplingAndTheFirstSampleWaitsForTheSensor)
{
    Bed bed;
    bed.hw.temps = {30};
    bed.control.power_good(1); // before the sensor id is known
    EXPECT_TRUE(bed.control.sampling());
    // The timer is running, but no sample has been taken: the id is still -1.
    EXPECT_TRUE(bed.hw.take().empty());
    // 0 is a valid id; only negative values mean that it is not known.
    bed.control.set_sensor(0);
    EXPECT_EQ(bed.control.state(), 1u) << "sampled once the id is known";
    bed.hw.take();
    bed.hw.temps = {50};
    // Exactly one interval of the one-second configuration, so the timer brings the change to band
    // 2.
    bed.clock.advance(1000ms);
    EXPECT_EQ(bed.control.state(), 2u);
    bed.hw.take();
    bed.control.power_good(0);
    EXPECT_FALSE(bed.control.sampling());
    bed.hw.temps = {30};
    // Five intervals pass at a temperature that would change the band, so a timer still running
    // would show up in the state and in the writes.
    bed.clock.advance(5000ms);
    EXPECT_EQ(bed.control.state(), 2u);
    EXPECT_TRUE(bed.hw.take().empty()) << "unplugging leaves the charger alone";
    bed.control.power_good(1);
    // The clock has not moved since the key came back, so this sample comes from power_good
    // itself.
    EXPECT_EQ(bed.control.state(), 1u) << "one sample at once";
}

TEST(BelvoroConfig, BadValuesKeepTheirDefaults)
{
    char path[] = "/tmp/belvoro-conf-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed; each case rewrites the file through its path.
    close(fd);
    struct Case {
        const char* text;
        Config expected;
        int warnings;
    };
    // An empty expected Config stands for the defaults. The third case puts values below the lower
    // limits, and 4401 just above the upper one. In the fourth, 1001 and 3601 are one too high and
    // x is no number, which makes three warnings, while 4400 and 3504 lie on the limits and are
    // accepted.
    const Case cases[] = {
        {"[CONTROL_CONF]\naverage_num=3\nsample_interval=2\ntypec_max_current=900\n"
         "typec_max_voltage=4100\nactivation_max_voltage=3800\n",
         {3, 2, 900, 4100, 3800}, 0},
        {"[CONTROL_CONF]\n", {}, 5},
        {"[CONTROL_CONF]\naverage_num=0\nsample_interval=0\ntypec_max_current=511\n"
         "typec_max_voltage=4401\nactivation_max_voltage=-1\n",
         {}, 5},
        {"[CONTROL_CONF]\naverage_num=1001\nsample_interval=3601\ntypec_max_current=x\n"
         "typec_max_voltage=4400\nactivation_max_voltage=3504\n",
         {12, 10, 1024, 4400, 3504}, 3},
    };
    for (const auto& c : cases) {
        std::ofstream(path, std::ios::trunc) << c.text;
        std::vector<std::string> lines;
        auto cfg = load_config(path, [&](int, const std::string& l) { lines.push_back(l); });
        ASSERT_TRUE(cfg) << cfg.error().message();
        EXPECT_EQ(cfg->average_num, c.expected.average_num) << c.text;
        EXPECT_EQ(cfg->sample_interval, c.expected.sample_interval) << c.text;
        EXPECT_EQ(cfg->typec_max_current, c.expected.typec_max_current) << c.text;
        EXPECT_EQ(cfg->typec_max_voltage, c.expected.typec_max_voltage) << c.text;
        EXPECT_EQ(cfg->activation_max_voltage, c.expected.activation_max_voltage) << c.text;
        // One warning for each key that kept its default, so no bad value is dropped silently.
        EXPECT_EQ(int(lines.size()), c.warnings) << c.text;
    }
    unlink(path);
    // The file has just been removed, so loading itself fails, the one case that gives an error
    // instead of defaults.
    auto missing = load_config(path, [](int, const std::string&) {});
    ASSERT_FALSE(missing);
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves
    // GLib's own text open.
    EXPECT_EQ(missing.error().message().rfind("Failed to load configuration file: ", 0), 0u);
}

} // namespace
