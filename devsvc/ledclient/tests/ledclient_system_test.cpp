// The LED client against the running platform simulator, inside the sandbox.
#include "devsvc/ledclient/ledclient.h"
#include "sim/platform/control/testing.h"

#include <gtest/gtest.h>

namespace {

using bwc::harness::Millis;

// Starts a simulator for each test and connects a client to its bus; the client's log lines are
// collected for checking.
class LedClientOnSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto sim = bwc::sim::start_sim();
        ASSERT_TRUE(sim) << sim.error().message();
        sim_.emplace(std::move(*sim));
        control_ = &sim_->control;
        // The client gets a reference of its own to the simulator's connection. Its log callback
        // captures this, so it must not be called after the fixture is gone.
        client_.emplace(bwc::ref_object(sim_->bus.get()),
                        [this](const std::string& line) { log_.push_back(line); });
    }

    std::vector<std::string> states()
    {
        auto v = control_->value("led.States");
        EXPECT_TRUE(v) << v.error().message();
        std::vector<std::string> out;
        if (!v) return out;
        gsize n = 0;
        // The returned array is a new container, but its strings belong to the variant. They are
        // copied while v is alive, then only the array is freed.
        const gchar** s = g_variant_get_strv(v->get(), &n);
        out.assign(s, s + n);
        g_free(s);
        return out;
    }
    std::vector<bwc::sim::Call> calls(const char* method)
    {
        auto c = control_->calls(bwc::led::kInterface, method);
        EXPECT_TRUE(c) << c.error().message();
        return c ? *c : std::vector<bwc::sim::Call>{};
    }

    // control_ points into sim_, so it is valid only while sim_ holds a value.
    std::optional<bwc::sim::RunningSim> sim_;
    bwc::sim::Control* control_ = nullptr;
    std::optional<bwc::led::Client> client_;
    std::vector<std::string> log_;
};

TEST_F(LedClientOnSim, ReplaceStateCarriesBothLists)
{
    ASSERT_TRUE(client_->replace_state({"LED_STATE_WIFI_OFF", "LED_STATE_BT_OFF"}, {}));
    // Cancelling LED_STATE_WIFI_PAIRING, which was not set, does not make the call fail. Of the
    // two states set before, only LED_STATE_BT_OFF stays, joined by LED_STATE_WIFI_ON.
    ASSERT_TRUE(client_->replace_state({"LED_STATE_WIFI_ON"},
                                       {"LED_STATE_WIFI_OFF", "LED_STATE_WIFI_PAIRING"},
                                       "update wifi LED", 5000));
    EXPECT_EQ(states(), (std::vector<std::string>{"LED_STATE_BT_OFF", "LED_STATE_WIFI_ON"}));
    auto c = calls("ReplaceState");
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1].args.print(),
              "(['LED_STATE_WIFI_ON'], ['LED_STATE_WIFI_OFF', 'LED_STATE_WIFI_PAIRING'])");
    // Cancel only.
    ASSERT_TRUE(client_->replace_state({}, {"LED_STATE_BT_OFF", "LED_STATE_WIFI_ON"}));
    EXPECT_TRUE(states().empty());
    EXPECT_TRUE(log_.empty());
}

TEST_F(LedClientOnSim, SetCancelBrightnessAndPulse)
{
    ASSERT_TRUE(client_->set_state("LED_STATE_BOOTED"));
    // Setting a state twice is not counted: the single cancel further down removes it.
    ASSERT_TRUE(client_->set_state("LED_STATE_BOOTED"));
    // Cancelling a state that is not set succeeds.
    ASSERT_TRUE(client_->cancel_state("LED_STATE_NEVER_SET"));
    EXPECT_EQ(states(), std::vector<std::string>{"LED_STATE_BOOTED"});
    ASSERT_TRUE(client_->cancel_state("LED_STATE_BOOTED"));
    EXPECT_TRUE(states().empty());

    ASSERT_TRUE(client_->set_global_brightness(180));
    EXPECT_EQ(control_->value("led.Brightness")->print(), "uint32 180");
    ASSERT_TRUE(client_->pulse_global_brightness(255));
    // The 500 is kPulseMs, added by the client. GVariant prints the type only on the first array
    // element.
    EXPECT_EQ(control_->value("led.LastPulse")->print(), "[uint32 255, 500]");
}

TEST_F(LedClientOnSim, FailureIsLoggedAndTheCallerGoesOn)
{
    ASSERT_TRUE(control_->inject_error(bwc::led::kInterface, "ReplaceState",
                                       "com.norv.LEDController.Error.Failed", "LED driver busy"));
    auto r = client_->replace_state({"LED_STATE_BWC_FORMAT_IN_PROGRESS"},
                                    {"LED_STATE_BWC_NOT_REGISTERED"},
                                    "Failed to replace LED states", 5000);
    ASSERT_FALSE(r);
    EXPECT_EQ(bwc::dbus::remote_error_name(r.error()), "com.norv.LEDController.Error.Failed");
    ASSERT_EQ(log_.size(), 1u);
    // rfind with position 0 finds a match only at the start, so this checks the prefix.
    EXPECT_EQ(log_[0].rfind("Failed to replace LED states: ", 0), 0u) << log_[0];
    EXPECT_NE(log_[0].find("LED driver busy"), std::string::npos) << log_[0];
    // One call only: no retry, and nothing changed.
    EXPECT_EQ(calls("ReplaceState").size(), 1u);
    EXPECT_TRUE(states().empty());

    // The next call goes through.
    ASSERT_TRUE(client_->set_state("LED_STATE_BWC_FORMAT_FAILED"));
    EXPECT_EQ(states(), std::vector<std::string>{"LED_STATE_BWC_FORMAT_FAILED"});
    // Still the one line from the failure: a successful call logs nothing.
    EXPECT_EQ(log_.size(), 1u);
}

TEST_F(LedClientOnSim, TimeoutIsTheCallersAndIsNotRetried)
{
    // The reply is held back for 3000 ms and the call allows 300 ms. The 2000 ms limit below lies
    // between them, so passing shows that the client gave up by its own timeout, with room for a
    // slow machine.
    ASSERT_TRUE(control_->inject_delay(bwc::led::kInterface, "SetGlobalBrightness", 3000));
    gint64 start = g_get_monotonic_time();
    auto r = client_->set_global_brightness(80, "set brightness", 300);
    gint64 elapsed_ms = (g_get_monotonic_time() - start) / 1000;
    ASSERT_FALSE(r);
    EXPECT_LT(elapsed_ms, 2000);
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0].rfind("set brightness: ", 0), 0u) << log_[0];
    EXPECT_EQ(calls("SetGlobalBrightness").size(), 1u);
}

} // namespace
