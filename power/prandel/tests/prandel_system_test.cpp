// The installed prandel in the sandbox: the gauge on a umockdev testbed, the power-good key played
// by devmock, the real ranfel for the operating state and the simulated LED controller. Each state
// runs a table of steps (capacity, power, battery present) and checks the signals and property
// changes announced and the LED rows asked for.
#include "testbed.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace power_test;

// Starts prandel against a prepared gauge, key and simulator, changes those inputs step by step
// and compares the announcements with expected text. The tests call start() first, which needs the
// inputs in place before the process runs, and most then hand a table to run(). Bus signals come
// through the recorder, while LED requests are read back from the simulator's call log. Gauge,
// power and prandel's own state carry over from row to row, so a row's expectation depends on the
// rows above it.
constexpr const char* kName = "com.norv.bwc.Prandel";
constexpr const char* kPath = "/com/norv/bwc/Prandel";

struct Step {
    const char* what;
    const char* capacity; // gauge text
    bool power;
    const char* present;  // gauge text; null removes the attribute
    // The text is what g_variant_print gives, so a signal with one argument has a trailing comma,
    // as in "LowPowerWarning(8,)", and one without arguments is just its name.
    std::vector<std::string> signals; // in order: "capacity=7", "LowPowerWarning(8)", ...
    std::vector<std::string> leds;    // ReplaceState calls, shortened (see led_calls)
};

std::vector<std::string> strings(GVariant* as)
{
    std::vector<std::string> out;
    gsize n = 0;
    const gchar** v = g_variant_get_strv(as, &n);
    for (gsize i = 0; i < n; ++i) out.push_back(v[i]);
    // g_variant_get_strv allocates only the array; the strings belong to the variant and were
    // copied above.
    g_free(v);
    return out;
}

// Each ReplaceState call as "+NAME" for its set list, or "-NAME" when it only cancels, with the
// common "LED_STATE_BWC_" prefix left out.
std::vector<std::string> led_calls(const bwc::sim::Control& control)
{
    std::vector<std::string> out;
    auto calls = control.calls("com.norv.LEDController", "ReplaceState");
    if (!calls) return out;
    for (const auto& c : *calls) {
        bwc::Variant set(g_variant_get_child_value(c.args.get(), 0));
        bwc::Variant cancel(g_variant_get_child_value(c.args.get(), 1));
        auto names = strings(set.get());
        std::string sign = "+";
        // A call that both sets and cancels shows only its set list; the cancel list is looked at
        // when nothing is set.
        if (names.empty()) {
            names = strings(cancel.get());
            sign = "-";
        }
        std::string e = sign;
        // The prefix is 14 characters long and is cut only where the name starts with it:
        // "LED_STATE_BWC_OPSTATE_USB_CHARGING" becomes "+OPSTATE_USB_CHARGING". Several names run
        // together without a separator.
        for (auto n : names) e += n.substr(n.rfind("LED_STATE_BWC_", 0) == 0 ? 14 : 0);
        out.push_back(e);
    }
    return out;
}

class PrandelSystem : public ::testing::Test {
protected:
    // Lays out the first reading, starts the simulator in `state` and prandel.
    void start(uint32_t state, const char* capacity, bool power)
    {
        set_gauge(capacity, "1");
        bed_.set_power(power);
        bed_.start_sim(state);
        // An ASSERT inside start_sim() leaves only that function; without this check bus() below
        // would use a simulator that never came up.
        ASSERT_FALSE(HasFatalFailure());
        // Subscribed before the process exists, so the announcements made during its start are
        // recorded too.
        recorder_ = std::make_unique<Recorder>(bed_.bus(), kName, kPath);
        prandel_ = bed_.start({"/usr/bin/prandel", "-n"});
        ASSERT_TRUE(prandel_);
        ASSERT_TRUE(prandel_->wait_for_line("Initial battery capacity", 10000ms)) << prandel_->tail();
        ASSERT_TRUE(h::wait_for_bus_name(kName, 10000ms));
    }

    void set_gauge(const char* capacity, const char* present)
    {
        bed_.gauge("capacity", capacity);
        int c = atoi(capacity);
        // atoi keeps this attribute numeric when the capacity text is not: "12x" counts as 12 and
        // "abc" as 0. At 7 % the file holds 1070000, which is expected back as
        // RemainingCapacity=1070.
        bed_.gauge("charge_now", std::to_string((1000 + c * 10) * 1000)); // mAh 1000 + 10 per %
        if (present)
            bed_.gauge("present", present);
        else
            bed_.gauge("present", std::nullopt);
    }

    // Checks what the start announced, then runs the steps.
    void run(const std::vector<std::string>& start_signals, const std::vector<std::string>& start_leds,
             const std::vector<Step>& steps)
    {
        EXPECT_EQ(recorder_->take(start_signals.size()), start_signals) << "start";
        EXPECT_EQ(led_calls(bed_.sim().control), start_leds) << "start";
        // Must equal the power given to start(), because the first row is compared with it to
        // choose its trigger.
        bool power = power_;
        for (const auto& s : steps) {
            SCOPED_TRACE(s.what);
            // Emptied before the trigger, so that led_calls() sees this step's requests alone.
            ASSERT_TRUE(bed_.sim().control.clear_calls());
            set_gauge(s.capacity, s.present);
            // Each step gives one trigger, after the gauge is written so that the new values are
            // there to read. A power change is sent as a key event; with power unchanged, the
            // write to capacity_changed takes its place.
            if (s.power != power) {
                bed_.send_power(s.power);
                power = s.power;
            } else {
                std::ofstream("/run/prandel/capacity_changed", std::ios::trunc) << "1\n";
            }
            size_t expected = s.signals.size();
            // With signals expected, this waits for that many and 300 ms more for surplus ones.
            // With none expected it waits for one that must not come, so a passing step takes the
            // full 3 s of take().
            EXPECT_EQ(recorder_->take(expected ? expected : 1, expected ? 300ms : 0ms), s.signals);
            EXPECT_TRUE(pump_until([&] { return led_calls(bed_.sim().control).size() >= s.leds.size(); },
                                   3000ms));
            // The wait above ends as soon as enough calls are there, at once if none are expected;
            // this pause lets a surplus call show up before the exact comparison.
            pump_for(100ms);
            EXPECT_EQ(led_calls(bed_.sim().control), s.leds);
        }
        EXPECT_FALSE(prandel_->status()) << "prandel keeps running";
        auto st = prandel_->terminate();
        EXPECT_EQ(st.describe(), "exit status 0");
        EXPECT_TRUE(prandel_->has_line("Shutdown battery capacity"));
    }

    // Declared first and so destroyed last: the process and the recorder, which listens on the
    // bed's connection, go before it.
    Bed bed_;
    bool power_ = false;
    std::unique_ptr<Recorder> recorder_;
    std::unique_ptr<h::Process> prandel_;
};

// Uses the same formula as set_gauge(): kCap(7) is "capacity=7", "RemainingCapacity=1070".
const std::vector<std::string> kCap(int c)
{
    return {"capacity=" + std::to_string(c), "RemainingCapacity=" + std::to_string(1000 + c * 10)};
}
// Appends in order, since the recorded order is compared. A bare brace list cannot be an operand,
// so the tables spell out the vector type on the right.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(PrandelSystem, OperationWarningsLowPowerAnalysisAndCharging)
{
    start(2, "50", false);
    // The warning's argument is not the reading: falling from 9 to 2 % gives 4, just as 4 to 3 %
    // does, and skips the warning with 8. FullChargeCapacity comes from the bed's charge_full of
    // 2000000.
    run(kCap(50) + std::vector<std::string>{"FullChargeCapacity=2000"}, {"+OPSTATE_BATTERY_GOOD"},
        {
            {"8 %", "8", false, "1", kCap(8), {"+OPSTATE_BATTERY_GOOD"}},
            {"8 to 7 %: the first warning", "7", false, "1", kCap(7) + std::vector<std::string>{"LowPowerWarning(8,)"},
             {"+OPSTATE_BATTERY_WARNING_1"}},
            {"7 to 6 %: no second warning", "6", false, "1", kCap(6), {"+OPSTATE_BATTERY_WARNING_1"}},
            {"4 %", "4", false, "1", kCap(4), {"+OPSTATE_BATTERY_WARNING_1"}},
            {"4 to 3 %: the critical warning", "3", false, "1", kCap(3) + std::vector<std::string>{"LowPowerWarning(4,)"},
             {"+OPSTATE_BATTERY_WARNING_2"}},
            {"power at 3 %: charging LED only", "3", true, "1", {"is_charging=true"},
             {"+OPSTATE_USB_CHARGING"}},
            {"full on power", "96", true, "1", kCap(96) + std::vector<std::string>{"FullyCharged", "is_charging=false"},
             {"+OPSTATE_BATTERY_GOOD"}},
            {"still full: FullyCharged again", "96", true, "1", {"FullyCharged"}, {"+OPSTATE_BATTERY_GOOD"}},
            {"no battery on power", "96", true, "0", {}, {"+DKSTATE_BATTERY_ERROR"}},
            {"battery unreadable on power", "96", true, nullptr, {}, {"+DKSTATE_BATTERY_ERROR"}},
            {"unplugged", "96", false, "1", {}, {"+OPSTATE_BATTERY_GOOD"}},
            {"a failed capacity read changes nothing", "12x", false, "1", {}, {}},
            {"9 %", "9", false, "1", kCap(9), {"+OPSTATE_BATTERY_GOOD"}},
            {"9 to 2 %: only the critical warning", "2", false, "1",
             kCap(2) + std::vector<std::string>{"LowPowerWarning(4,)"}, {"+OPSTATE_BATTERY_WARNING_2"}},
        });
    EXPECT_TRUE(prandel_->has_line("System booting with low battery: 7%"));
    // 4294967295 is 2^32 - 1, the text of -1 printed as an unsigned 32-bit number; the failed
    // "12x" reading must not be logged like that.
    EXPECT_FALSE(prandel_->has_line("4294967295"));
}

TEST_F(PrandelSystem, StartAtFivePercentStartsTheAnalysisWithoutWarning)
{
    start(2, "5", false);
    run(kCap(5) + std::vector<std::string>{"FullChargeCapacity=2000"}, {"+OPSTATE_BATTERY_WARNING_1"}, {});
    // 1050 is 1000 + 5 * 10 from set_gauge() and 3800 is the bed's voltage_now. The parentheses
    // are escaped because has_line() takes a pattern.
    EXPECT_TRUE(prandel_->has_line("System booting with low battery: 5%\\(1050\\) at 3800 mV"));
}

TEST_F(PrandelSystem, DockedChargingFullAndUnplugged)
{
    // Power is on from the start, so the "94 %" row must use the file trigger and not send a key
    // event.
    power_ = true;
    start(1, "50", true);
    // is_charging goes false when unplugged and stays so through the full, missing and unreadable
    // battery rows; that is why the 60 % row announces true again.
    run(kCap(50) + std::vector<std::string>{"FullChargeCapacity=2000", "is_charging=true"},
        {"+DKSTATE_BATTERY_CHARGING"},
        {
            {"94 %: charging", "94", true, "1", kCap(94), {"+DKSTATE_BATTERY_CHARGING"}},
            {"unplugged: is_charging only", "94", false, "1", {"is_charging=false"}, {}},
            {"plugged in at 96 %: full", "96", true, "1", kCap(96) + std::vector<std::string>{"FullyCharged"},
             {"+DKSTATE_BATTERY_GOOD"}},
            {"no battery", "96", true, "0", {}, {"+DKSTATE_BATTERY_ERROR"}},
            {"capacity unreadable: error row, nothing published", "abc", true, "1", {},
             {"+DKSTATE_BATTERY_ERROR"}},
            {"readable again, not full", "60", true, "1", kCap(60) + std::vector<std::string>{"is_charging=true"},
             {"+DKSTATE_BATTERY_CHARGING"}},
        });
}

TEST_F(PrandelSystem, ActivationRowsAndTheCancelStateRefusal)
{
    start(0, "50", false);
    // The row is set only with power on and enough charge: 50 % on power still cancels it, 56 %
    // sets it, and unplugging at 56 % cancels it again.
    run(kCap(50) + std::vector<std::string>{"FullChargeCapacity=2000"}, {"-ACSTATE_BATTERY_GOOD"},
        {
            {"power at 50 %", "50", true, "1", {"is_charging=true"}, {"-ACSTATE_BATTERY_GOOD"}},
            {"56 % on power", "56", true, "1", kCap(56), {"+ACSTATE_BATTERY_GOOD"}},
            {"unplugged", "56", false, "1", {"is_charging=false"}, {"-ACSTATE_BATTERY_GOOD"}},
        });
}

TEST_F(PrandelSystem, LedRefusalsAreLoggedExceptACancelOfAStateNotInForce)
{
    start(0, "50", false);
    // Capacity, RemainingCapacity and FullChargeCapacity: the start is over once these have
    // arrived.
    EXPECT_EQ(recorder_->take(3).size(), 3u);
    struct Case {
        const char* message;
        bool logged;
    };
    // In activation at 50 % prandel asks to cancel exactly this state, so the first message is a
    // refusal that fits its request and must stay out of the log.
    for (const Case& c : {Case{"can not cancel state LED_STATE_BWC_ACSTATE_BATTERY_GOOD", false},
                          Case{"driver busy", true}}) {
        SCOPED_TRACE(c.message);
        ASSERT_TRUE(bed_.sim().control.inject_error("com.norv.LEDController", "ReplaceState",
                                                    "com.norv.LEDController.Error.Failed", c.message));
        std::ofstream("/run/prandel/capacity_changed", std::ios::trunc) << "1\n";
        ASSERT_TRUE(pump_until([&] { return bwc::sim::count_calls(bed_.sim().control, "LEDController.ReplaceState") >= 1; },
                               3000ms));
        // Seeing the call does not mean prandel has handled the answer; this gives it time to
        // write the line.
        pump_for(200ms);
        EXPECT_EQ(prandel_->has_line("handle led failed: .*" + std::string(c.message)), c.logged);
        ASSERT_TRUE(bed_.sim().control.clear_calls());
    }
}

TEST_F(PrandelSystem, UndeterminedStateChoosesActivationRowsOnPowerOnly)
{
    // State 3 makes start_sim() choose a default target that belongs to none of the three states.
    // Without power no LED row is requested, neither at the start nor after unplugging.
    start(3, "60", false);
    EXPECT_TRUE(prandel_->has_line("Cannot identify the state,"));
    run(kCap(60) + std::vector<std::string>{"FullChargeCapacity=2000"}, {},
        {
            {"power at 60 %", "60", true, "1", {"is_charging=true"}, {"+ACSTATE_BATTERY_GOOD"}},
            {"50 % on power", "50", true, "1", kCap(50), {"-ACSTATE_BATTERY_GOOD"}},
            {"unplugged", "50", false, "1", {"is_charging=false"}, {}},
        });
}

} // namespace
