// The installed belvoro in the sandbox with a sample every second: the charger's attributes on
// umockdev, the power-good key on devmock, the temperature from the simulated temperature service
// and the operating state from the real ranfel.
#include "testbed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace {

using namespace power_test;

struct Expect {
    const char* current; // µA text written; null: not checked
    const char* voltage; // µV
    const char* on;      // "1" or "0"
};

class BelvoroSystem : public ::testing::Test {
protected:
    // Runs with a ring of one reading, so each temperature decides by itself and a band change
    // shows within about a second. Power is set before the daemon starts, which makes the first
    // sample part of its setup. The awaited line is logged after setup, so tests can look for the
    // first state change without waiting.
    void start(uint32_t state, double first = 25.0)
    {
        std::ofstream("/etc/belvoro/belvoro.conf", std::ios::trunc)
            << "[CONTROL_CONF]\naverage_num=1\nsample_interval=1\n";
        bed_.start_sim(state, {"--value", "temperature.Value=" + std::to_string(first)});
        // A failed ASSERT inside a helper only leaves that helper, so the failure has to be
        // checked here as well.
        ASSERT_FALSE(HasFatalFailure());
        bed_.set_power(true);
        belvoro_ = bed_.start({"/usr/bin/belvoro"});
        ASSERT_TRUE(belvoro_);
        ASSERT_TRUE(belvoro_->wait_for_line("Starting belvoro loop", 10000ms)) << belvoro_->tail();
    }
    void temperature(double t)
    {
        ASSERT_TRUE(bed_.sim().control.set_value("temperature.Value", g_variant_new_double(t)));
    }
    void sequence(const std::vector<double>& v)
    {
        ASSERT_TRUE(bed_.sim().control.set_value(
            "temperature.Sequence",
            g_variant_new_fixed_array(G_VARIANT_TYPE_DOUBLE, v.data(), v.size(), sizeof(double))));
    }
    void expect_line(const std::string& regex, h::Millis timeout = 5000ms)
    {
        ASSERT_TRUE(belvoro_->wait_for_line(regex, timeout)) << regex << "\n" << belvoro_->tail();
    }
    // A null field is compared with a second read of the same attribute and so passes whatever its
    // value is.
    void expect(const Expect& e)
    {
        EXPECT_EQ(bed_.charger("constant_charge_current"), e.current ? e.current : bed_.charger("constant_charge_current"));
        EXPECT_EQ(bed_.charger("constant_charge_voltage"), e.voltage ? e.voltage : bed_.charger("constant_charge_voltage"));
        EXPECT_EQ(bed_.charger("f_chg_config"), e.on ? e.on : bed_.charger("f_chg_config"));
    }

    Bed bed_;
    std::unique_ptr<h::Process> belvoro_;
};

TEST_F(BelvoroSystem, DockedBandsStopsErrorsAndAFailedCurrentWrite)
{
    start(1, 15.0);
    // Power present at start: the first sample waits for the battery sensor's id.
    EXPECT_TRUE(belvoro_->has_line("Begin charging"));
    EXPECT_TRUE(belvoro_->has_line("Change from state '3' to '0'"));
    EXPECT_FALSE(belvoro_->has_line("Obtain current temperature failed"));
    // Band 0 of battery type 1, 704 mA and 4208 mV, in the charger's micro units. With type 0,
    // 15.0 °C would already be band 1, as its first limit is 10.
    expect({"704000", "4208000", "1"});

    struct Step {
        double t;
        const char* line;
        Expect after;
    };
    // Each limit is tried from both sides: 45.0 still belongs to band 1 and 45.1 to band 2. The
    // stops check only the switch, as apply writes neither current nor voltage for them.
    const Step steps[] = {
        {15.1, "Change from state '0' to '1'", {"1472000", "4208000", "1"}},
        {45.1, "Change from state '1' to '2'", {"704000", "4000000", "1"}},
        {45.0, "Change from state '2' to '1'", {"1472000", "4208000", "1"}},
        {60.5, "Temperature is out of range, charging is disabled", {nullptr, nullptr, "0"}},
        {30.0, "Change from state '4' to '1'", {"1472000", "4208000", "1"}},
        {0.0, "Temperature is out of range, charging is disabled", {nullptr, nullptr, "0"}},
        {30.0, "Change from state '4' to '1'", {"1472000", "4208000", "1"}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.t);
        temperature(s.t);
        expect_line(s.line);
        expect(s.after);
    }

    const double nan = std::nan("");
    // Six failures spread among four good readings, so the stop comes with the tenth. At one
    // sample per second that takes about ten seconds, hence the longer timeout.
    sequence({nan, 30, nan, nan, 30, nan, 30, nan, 30, nan});
    expect_line("Temperature samples error occurred 6 times, charging is stopped", 15000ms);
    expect({nullptr, nullptr, "0"});
    expect_line("Change from state '3' to '1'");
    expect({"1472000", "4208000", "1"});

    // Without the attribute the current write fails after 4000 mV has been written, and the
    // voltage returns to band 1's 4208. Once the attribute is back, the next sample completes the
    // same change.
    bed_.attr("bq24296-charger", "constant_charge_current", std::nullopt);
    temperature(50);
    expect_line("Set charge current parameter error .*, revert charge voltage");
    expect({nullptr, "4208000", "1"});
    bed_.attr("bq24296-charger", "constant_charge_current", "0");
    expect_line("Change from state '1' to '2'");
    expect({"704000", "4000000", "1"});

    bed_.send_power(false);
    expect_line("Stop charging");
    temperature(60.5);
    // Spans two sample intervals. A sample at 60.5 °C would have switched charging off, so
    // unchanged values show that none was applied.
    pump_for(2500ms);
    expect({"704000", "4000000", "1"});
    EXPECT_EQ(belvoro_->terminate().describe(), "exit status 0");
    // Ending the daemon leaves the charger's settings in place as well.
    expect({"704000", "4000000", "1"});
}

TEST_F(BelvoroSystem, OperationCapsTheCurrent)
{
    start(2, 30);
    EXPECT_TRUE(belvoro_->has_line("Change from state '3' to '1'"));
    // The configuration written by start names no cap, so the default of 1024 mA applies and cuts
    // band 1's 1472. Band 2's 704 lies below it and passes unchanged.
    expect({"1024000", "4208000", "1"});
    temperature(50);
    expect_line("Change from state '1' to '2'");
    expect({"704000", "4000000", "1"});
}

TEST_F(BelvoroSystem, ActivationFollowsTheBatteryVoltageUpToTheBand)
{
    // The gauge is set in millivolts here, while the charger is read back in microvolts. 4300 is
    // above the 3904 default but is cut to the band's 4208.
    bed_.gauge("voltage_now", "4300");
    start(0, 30);
    EXPECT_TRUE(belvoro_->has_line("Change from state '3' to '1'"));
    expect({"1472000", "4208000", "1"});
    struct Step {
        const char* gauge;
        double t;
        const char* line;
        const char* voltage;
    };
    // The higher of gauge and 3904 is taken, then limited by the band: 4050 gives 4000 in band 2
    // and 4050 in band 1, while 3700 gives 3904 in both.
    const Step steps[] = {
        {"4050", 50, "Change from state '1' to '2'", "4000000"},
        {"4050", 30, "Change from state '2' to '1'", "4050000"},
        {"3700", 50, "Change from state '1' to '2'", "3904000"},
        {"3700", 30, "Change from state '2' to '1'", "3904000"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.line);
        // Set before the temperature, since the gauge is read only when a band is applied. The
        // other way round, a sample could apply the band with the old gauge value and later ones
        // would not correct it.
        bed_.gauge("voltage_now", s.gauge);
        temperature(s.t);
        expect_line(s.line);
        expect({nullptr, s.voltage, "1"});
    }
}

} // namespace
