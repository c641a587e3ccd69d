// Feedback: every LED row as one ReplaceState, masking with the lists swapped, the light-up's
// timing, the feedback handler's routing (stealth, helmet camera, disabled effects) and its errors.
#include "feedback.h"

#include "tests/fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;
using kestrove_test::calls;

// Gives the text that printing a variant of two string arrays produces. A GVariant array with no
// elements has nothing to infer its type from, so it prints as "@as []"; {"A", "B"} with {}
// becomes "(['A', 'B'], @as [])".
std::string lists(const std::vector<const char*>& set, const std::vector<const char*>& cancel)
{
    auto one = [](const std::vector<const char*>& v) {
        if (v.empty()) return std::string("@as []");
        std::string s = "[";
        for (size_t i = 0; i < v.size(); ++i) s += (i ? ", '" : "'") + std::string(v[i]) + "'";
        return s + "]";
    };
    return "(" + one(set) + ", " + one(cancel) + ")";
}

// Reads the simulator's log, not the one in Peers, so a test can check the LED traffic and the
// traffic to the other services apart.
std::vector<std::string> led_calls()
{
    std::vector<std::string> out;
    for (const auto& c : calls("com.norv.LEDController")) out.push_back(kestrove_test::call_text(c.method, c.args));
    return out;
}

class Feedback : public ::testing::Test {
protected:
    // The simulator and the peers are members, so they are already running when the controllers
    // are set up. The log is cleared last, so that a test sees no call made by the setup itself.
    void SetUp() override
    {
        ASSERT_TRUE(kestrove_setup_led_controller(nullptr));
        ASSERT_TRUE(kestrove_setup_vibration_controller(nullptr));
        ASSERT_TRUE(kestrove_setup_beeper_controller(nullptr));
        ctx_.timers = &clock_;
        ASSERT_TRUE(kestrove_test::control().clear_calls());
    }
    // The helmet LED is unregistered first and in every test: a test that stops at a failed ASSERT
    // after registering it would otherwise hand the registration on to the next one.
    void TearDown() override
    {
        kestrove_unregister_extend_led();
        kestrove_destroy_beeper_controller();
        kestrove_destroy_vibration_controller();
        kestrove_destroy_led_controller();
    }
    // Empties both logs, as the simulator and the peers each keep their own. A failed ASSERT here
    // leaves only this function, not the test that called it.
    void clear()
    {
        ASSERT_TRUE(kestrove_test::control().clear_calls());
        peers_.clear();
    }
    kestrove_test::Sim sim_;
    kestrove_test::Peers peers_;
    // Declared before the context, which keeps a pointer to it, so the clock is destroyed after
    // the context.
    bwc::ManualClock clock_;
    kestrove_ctx ctx_;
};

TEST_F(Feedback, EveryLedRowIsOneReplaceStateWithItsLists)
{
    // The expected lists come from the row table itself, so this shows that each row goes out
    // unchanged and in a single call; tests with literal names check the contents.
    for (const auto& row : kestrove_led_rows()) {
        SCOPED_TRACE(bwc::strprintf("%x/%x", row.id, row.pattern));
        clear();
        bwc::GErrorSlot err;
        ASSERT_TRUE(kestrove_handle_led(row.id, row.pattern, nullptr, err.out())) << err.message();
        EXPECT_THAT(led_calls(), ElementsAre("ReplaceState" + lists(row.set, row.cancel)));
    }
}

TEST_F(Feedback, OperationStatusLedTakesItsPatternFromTheSignal)
{
    // Pattern 0x2045 is no row of its own: the type of the signal takes its place in the lookup,
    // here picking the storage-full row, which cancels the other operation states.
    const kestrove_signal full{KESTROVE_SIGNAL_LED, KESTROVE_LED_STORAGE_FULL};
    ASSERT_TRUE(kestrove_handle_led(0x200a, 0x2045, &full, nullptr));
    EXPECT_THAT(led_calls(),
                ElementsAre("ReplaceState(['LED_STATE_BWC_OPSTATE_STORAGE_FULL'], ['LED_STATE_BWC_OPSTATE_STORAGE_GOOD', "
                            "'LED_STATE_BWC_OPSTATE_STORAGE_WARNING_1', 'LED_STATE_BWC_OPSTATE_STORAGE_WARNING_2', "
                            "'LED_STATE_BWC_OPSTATE_RECORDING', 'LED_STATE_BWC_OPSTATE_BOOTING', "
                            "'LED_STATE_BWC_OPSTATE_OPERATIONAL_ERROR'])"));
}

// Hiding puts the mask states in the set list and showing puts the same states in the cancel list,
// so a mask counts as an LED state that is on while its group is hidden.
TEST_F(Feedback, MaskingHidesAndShowingSwapsTheLists)
{
    ASSERT_TRUE(kestrove_mask_led(0x200b, TRUE, nullptr));
    ASSERT_TRUE(kestrove_mask_led(0x200b, FALSE, nullptr));
    EXPECT_THAT(led_calls(),
                ElementsAre("ReplaceState(['LED_STATE_BWC_MASK_STORAGE', 'LED_STATE_BWC_MASK_BATTERY'], @as [])",
                            "ReplaceState(@as [], ['LED_STATE_BWC_MASK_STORAGE', 'LED_STATE_BWC_MASK_BATTERY'])"));
}

TEST_F(Feedback, LedErrorsNameTheirCause)
{
    // The invalid ids are reported in decimal (0x1fff is 8191, 0x2020 is 8224), the unregistered
    // pairs in hexadecimal. The last case shows the signal's type, 299, in the message instead of
    // the pattern 2045 that was passed.
    struct Case {
        guint32 id, pattern;
        bool with_signal;
        const char* error;
    } cases[] = {
        {0x1fff, 0x2001, false, "invalid LED id 8191"},
        {0x2020, 0x2001, false, "invalid LED id 8224"},
        {0x200a, 0x2045, false, "can't handle blinkenlights state without trigger"},
        {0x200a, 0x2001, false, "LED ID 200a with pattern 2001 is not registered"},
        {0x200a, 0x2045, true, "LED ID 200a with pattern 299 is not registered"},
    };
    const kestrove_signal unknown{KESTROVE_SIGNAL_LED, 0x299};
    for (const auto& c : cases) {
        bwc::GErrorSlot err;
        EXPECT_FALSE(kestrove_handle_led(c.id, c.pattern, c.with_signal ? &unknown : nullptr, err.out()));
        EXPECT_STREQ(err.message(), c.error);
    }
    bwc::GErrorSlot err;
    // Gives 0x200a, which has LED rows but no mask, so the id is accepted for patterns and still
    // refused here.
    EXPECT_FALSE(kestrove_mask_led(0x2009 + 1, TRUE, err.out()));
    EXPECT_STREQ(err.message(), "LED ID 200a is not registered for masking");
    // Each failure above must come before any bus call, so the log is still empty.
    EXPECT_TRUE(led_calls().empty());

    // The range messages give the pattern's offset from the base of its kind: 0x3005 is 5 from
    // 0x3000, and 0x3106 is 6 from 0x3100.
    struct Effect {
        gboolean (*handle)(guint32, guint32, GError**);
        guint32 id, pattern;
        const char* error;
    } effects[] = {
        {kestrove_handle_vibration, 0x3001, 0x3000, "invalid vibration ID 12289"},
        {kestrove_handle_vibration, 0x3000, 0x3005, "feedback pattern 5 is out of range"},
        {kestrove_handle_beeper, 0x3000, 0x3100, "invalid beeper(ID=12288)"},
        {kestrove_handle_beeper, 0x3100, 0x3106, "feedback(pattern=6) is out of range"},
    };
    for (const auto& e : effects) {
        bwc::GErrorSlot err2;
        EXPECT_FALSE(e.handle(e.id, e.pattern, err2.out()));
        EXPECT_STREQ(err2.message(), e.error);
    }
    bwc::GErrorSlot err3;
    EXPECT_FALSE(kestrove_register_extend_led(0x200D, err3.out()));
    EXPECT_STREQ(err3.message(), "extedn type not supported");
    // No extended LED is registered at this point, since the call before failed, and setting a
    // pattern then gives the same message as an unsupported id.
    EXPECT_FALSE(kestrove_set_extend_led_pattern(0x2001, err3.out()));
    EXPECT_STREQ(err3.message(), "extedn type not supported");
    EXPECT_TRUE(peers_.calls().empty());
}

TEST_F(Feedback, LightUpShowsTheGroupsFor3900MsAndATogglesEndsIt)
{
    const std::string show = "ReplaceState(@as [], ['LED_STATE_BWC_MASK_STORAGE', 'LED_STATE_BWC_MASK_BATTERY'])";
    const std::string hide = "ReplaceState(['LED_STATE_BWC_MASK_STORAGE', 'LED_STATE_BWC_MASK_BATTERY'], @as [])";
    // With the third argument FALSE the call is a toggle. The 3 covers the storage and battery
    // groups, whose masks share one call.
    kestrove_handle_lightup(&ctx_, FALSE, FALSE, 3, 255);
    EXPECT_FALSE(ctx_.lightup.idle);
    clock_.advance(bwc::Millis(3899));
    EXPECT_THAT(led_calls(), ElementsAre(show));
    clock_.advance(bwc::Millis(1));
    EXPECT_THAT(led_calls(), ElementsAre(show, hide));
    EXPECT_TRUE(ctx_.lightup.idle);

    // Toggled twice within the time: the second toggle ends it, and no timer is left.
    clear();
    kestrove_handle_lightup(&ctx_, FALSE, FALSE, 3, 255);
    clock_.advance(bwc::Millis(2000));
    kestrove_handle_lightup(&ctx_, FALSE, FALSE, 3, 255);
    // A timer left over from the first toggle would fire 1900 ms later and cut short the next
    // light-up.
    EXPECT_EQ(clock_.pending(), 0u);
    EXPECT_THAT(led_calls(), ElementsAre(show, hide));
    // A third toggle lights up again; an explicit request while lit keeps it lit for a new 3900 ms.
    kestrove_handle_lightup(&ctx_, FALSE, FALSE, 3, 255);
    clock_.advance(bwc::Millis(3000));
    // Comes 3000 ms into the light-up. If the first timer survived, it would end the light 900 ms
    // from here, well before the 3899 ms checked next.
    kestrove_handle_lightup(&ctx_, FALSE, TRUE, 3, 255);
    clock_.advance(bwc::Millis(3899));
    EXPECT_FALSE(ctx_.lightup.idle);
    clock_.advance(bwc::Millis(1));
    EXPECT_TRUE(ctx_.lightup.idle);

    // Groups one by one: the charger's light-up shows only the battery group.
    clear();
    // The helmet group has a mask of its own, so the two groups asked for here give two calls.
    kestrove_handle_lightup(&ctx_, FALSE, TRUE, KESTROVE_MASK_BATTERY | KESTROVE_MASK_HELMET, 255);
    EXPECT_THAT(led_calls(), ElementsAre("ReplaceState(@as [], ['LED_STATE_BWC_MASK_BATTERY'])",
                                         "ReplaceState(@as [], ['LED_STATE_BWC_MASK_HELMET'])"));
}

TEST_F(Feedback, StealthLightUpPulsesTheBrightness)
{
    // In stealth mode the last argument is used as the brightness of the pulse, and the light-up
    // lasts the 500 ms of that pulse instead of 3900 ms.
    kestrove_handle_lightup(&ctx_, TRUE, FALSE, 3, 180);
    auto log = led_calls();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "PulseGlobalBrightness(uint32 180, uint32 500)");
    clock_.advance(bwc::Millis(499));
    EXPECT_FALSE(ctx_.lightup.idle);
    clock_.advance(bwc::Millis(1));
    EXPECT_TRUE(ctx_.lightup.idle);
    // Ending it by a toggle sets the brightness back to 0.
    kestrove_handle_lightup(&ctx_, TRUE, FALSE, 3, 180);
    // Drops the calls of the light-up just started, so that the first call left belongs to the
    // toggle that ends it.
    clear();
    kestrove_handle_lightup(&ctx_, TRUE, FALSE, 3, 180);
    EXPECT_EQ(led_calls().front(), "SetGlobalBrightness(uint32 0)");
}

TEST_F(Feedback, HandlerRoutesEachFeedback)
{
    // A feedback with a signal counts as coming from a rule, one without as the daemon's own. That
    // alone separates the dropped vibration from the passed one in the two stealth cases.
    const kestrove_signal rule_signal{KESTROVE_SIGNAL_EVENT, KESTROVE_EVENT_READY};
    // Both logs are compared in each case, so a feedback sent to the wrong service fails too. With
    // the helmet attached the front indicator appears in both: the helmet flashes and the two
    // front states are cancelled.
    struct Case {
        const char* what;
        gboolean stealth, vibration, beeper, helmet;
        guint32 id, pattern;
        bool with_signal;
        std::vector<std::string> peer_calls;
        std::vector<std::string> leds;
    } cases[] = {
        {"vibration", FALSE, TRUE, TRUE, FALSE, 0x3000, 0x3001, true, {"Action('VIBRATOR_LONG')"}, {}},
        {"beeper", FALSE, TRUE, TRUE, FALSE, 0x3100, 0x3105, true, {"Action('BEEPER_S5')"}, {}},
        {"stealth drops a rule's vibration", TRUE, TRUE, TRUE, FALSE, 0x3000, 0x3000, true, {}, {}},
        {"stealth passes the daemon's own", TRUE, TRUE, TRUE, FALSE, 0x3000, 0x3002, false, {"Action('VIBRATOR_S2')"}, {}},
        {"stealth passes LEDs", TRUE, TRUE, TRUE, FALSE, 0x2009, 0x2001, true, {},
         {"ReplaceState(['LED_STATE_BWC_FRONT_INDICATOR_ON'], ['LED_STATE_BWC_FRONT_INDICATOR_FLASH'])"}},
        {"disabled beeper", FALSE, TRUE, FALSE, FALSE, 0x3100, 0x3100, true, {}, {}},
        {"disabled vibration", FALSE, FALSE, TRUE, FALSE, 0x3000, 0x3000, true, {}, {}},
        {"front indicator to the helmet", FALSE, TRUE, TRUE, TRUE, 0x2009, 0x2002, true, {"SetRQ5804LED('flash')"},
         {"ReplaceState(@as [], ['LED_STATE_BWC_FRONT_INDICATOR_ON', 'LED_STATE_BWC_FRONT_INDICATOR_FLASH'])"}},
        {"unknown feedback", FALSE, TRUE, TRUE, FALSE, 0x4000, 1, true, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear();
        ctx_.opstate.stealth_on = c.stealth;
        ctx_.vibration_enabled = c.vibration;
        ctx_.beeper_enabled = c.beeper;
        ctx_.helmet_attached = c.helmet;
        if (c.helmet) {
            // Done after the logs are cleared, so the expected single 'flash' also proves that
            // registering sends nothing.
            ASSERT_TRUE(kestrove_register_extend_led(KESTROVE_LED_HELMET, nullptr));
        }
        kestrove_feedback_handler(c.id, c.pattern, c.with_signal ? &rule_signal : nullptr, &ctx_);
        EXPECT_EQ(peers_.calls(), c.peer_calls);
        EXPECT_EQ(led_calls(), c.leds);
        // Runs after the comparison and for each case, registered or not, so that the helmet LED
        // never reaches the next case.
        kestrove_unregister_extend_led();
    }
}

TEST_F(Feedback, MaskedHelmetLedRemembersItsPatternUntilShown)
{
    ASSERT_TRUE(kestrove_register_extend_led(KESTROVE_LED_HELMET, nullptr));
    ASSERT_TRUE(kestrove_mask_extend_led(nullptr));
    // Succeeds while masked but sends nothing; the pattern is only kept, and showing the LED sends
    // it as 'on'.
    ASSERT_TRUE(kestrove_set_extend_led_pattern(KESTROVE_LED_PATTERN_ON, nullptr));
    EXPECT_THAT(peers_.calls(), ElementsAre("SetRQ5804LED('off')"));
    ASSERT_TRUE(kestrove_show_extend_led(nullptr));
    ASSERT_TRUE(kestrove_set_extend_led_pattern(0x2044, nullptr));
    EXPECT_THAT(peers_.calls(), ElementsAre("SetRQ5804LED('off')", "SetRQ5804LED('on')", "SetRQ5804LED('off')"));
}

TEST_F(Feedback, MutingCallsTheFeedbackService)
{
    // TRUE mutes, so it maps to the Disable methods and FALSE to the Enable ones. The peers answer
    // on their own thread, which lets these calls wait for a reply.
    ASSERT_TRUE(kestrove_mute_vibration(TRUE, nullptr));
    ASSERT_TRUE(kestrove_mute_beeper(TRUE, nullptr));
    ASSERT_TRUE(kestrove_mute_vibration(FALSE, nullptr));
    ASSERT_TRUE(kestrove_mute_beeper(FALSE, nullptr));
    EXPECT_THAT(peers_.calls(), ElementsAre("DisableVibrator()", "DisableBeeper()", "EnableVibrator()", "EnableBeeper()"));
}

} // namespace
