// Buttons and feedback: the gestures on a manual clock (key events fed as the input library
// delivers them, the long-press timer on a fake loop), one run through the real input library on a
// mocked device, and the calls each state event makes, with feedback on, partly on and off.
#include "companion/lumbrin/ldx_mmi.h"

#include "fake_loop.h"
#include "input_device.h"
#include "trovel.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace lumbrin;
using bwc::devmock::InputDevice;

constexpr uint16_t kTop = 148, kSide = 149, kRecord = 167;

// Keeps each call as one line of text, so a test can compare the calls and their order as plain
// strings.
struct RecordingOutput : MmiOutput {
    std::vector<std::string> calls;
    std::string fail_on;  // a call text that fails
    static std::string join(const std::vector<std::string>& v)
    {
        std::string s;
        for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
        return s;
    }
    bool replace_state(const std::vector<std::string>& set, const std::vector<std::string>& cancel,
                       GError** error) override
    {
        return record("ReplaceState([" + join(set) + "],[" + join(cancel) + "])", error);
    }
    bool action(const std::string& name, GError** error) override { return record("Action(" + name + ")", error); }
    bool record(const std::string& c, GError** error)
    {
        // The call is kept before it is compared with fail_on, so a refused call shows in the list
        // too. With fail_on empty nothing fails, since no call text is empty.
        calls.push_back(c);
        if (c != fail_on) return true;
        g_set_error(error, g_quark_from_static_string("test"), 1, "refused");
        return false;
    }
};

class Mmi : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/mmi-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        auto d = InputDevice::create(dir_ + "/event2");
        ASSERT_TRUE(d) << d.error().message();
        dev_ = std::move(*d);
        device_ = dir_ + "/device";
        // Pairs the device path given to ldx_mmi_init() with the mock's socket. It has to be set
        // before the start opens the device, and it overwrites the pair left by the test before,
        // whose directory is gone.
        setenv("BWC_DEVMOCK", (device_ + "=" + dev_->socket_path()).c_str(), 1);
    }
    void TearDown() override
    {
        // Frees the module while the mocked device and the members it was given by address still
        // exist. The gesture test has already freed it by now, so freeing twice must do no harm;
        // false leaves out the shutdown event.
        ldx_mmi_free(false);
        dev_.reset();
        std::string cmd = "rm -rf " + dir_;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    void init()
    {
        GError* e = nullptr;
        ASSERT_TRUE(ldx_mmi_init(&e, MmiEnv{device_.c_str(), &out_, &loop_})) << (e ? e->message : "");
        // Ids start at 1 again after a free and a new start, which the gesture test relies on when
        // it starts the module for each case.
        ASSERT_EQ(ldx_mmi_register_key_event_watch(LDX_KEY_EVENT_TOGGLE_WIFI, &on_key_event, this), 1);
        out_.calls.clear();
    }
    // Has to be static, as the watch takes a plain function and a user pointer. It keeps the fake
    // loop's time of each firing; the tests use the number of entries.
    static void on_key_event(int watch, uint32_t event, gpointer self)
    {
        EXPECT_EQ(watch, 1);
        EXPECT_EQ(event, 0u);
        static_cast<Mmi*>(self)->fired.push_back(static_cast<Mmi*>(self)->loop_.now_us);
    }
    // A key record at the fake loop's time, as the input library hands it over.
    void key(uint16_t code, int32_t value)
    {
        // The time is split into seconds and microseconds: 1600000 us becomes 1 and 600000. A
        // press (1) is an activation, while a release (0) and an auto-repeat (2) are changes.
        trovel_event ev{loop_.now_us / 1000000, loop_.now_us % 1000000, TROVEL_TYPE_KEY, code,
                        uint32_t(value == 1 ? TROVEL_KIND_ACTIVATION : TROVEL_KIND_CHANGE), value};
        ldx_mmi_key_event(&ev);
    }

    std::string dir_, device_;
    std::unique_ptr<InputDevice> dev_;
    RecordingOutput out_;
    lumbrin::testing::FakeLoop loop_;
    std::vector<int64_t> fired;
};

// One gesture: key changes (code, value) with the milliseconds to wait before each; the number of
// "toggle WiFi" firings.
struct Gesture {
    const char* name;
    std::vector<std::tuple<int, uint16_t, int32_t>> steps;  // wait ms, code, value
    size_t fires;
};

TEST_F(Mmi, GesturesFireToggleWifiOnlyWhileTopAndSideAreHeldShort)
{
    // A key change fires when it finds top and side both held and both still short: 1499 ms is
    // short, 1700 is not. With record, side at 200 ms, record down at 400 and record up at 500
    // each fire, which makes 3. In the first auto-repeat case top goes down at 0 and side at 1700,
    // so nothing fires; if the repeats at 500, 1000 and 1600 restarted top's time, it would still
    // count as short.
    const Gesture cases[] = {
        {"top then side within 1500 ms", {{0, kTop, 1}, {1000, kSide, 1}, {100, kSide, 0}, {0, kTop, 0}}, 1},
        {"side then top", {{0, kSide, 1}, {1499, kTop, 1}, {10, kTop, 0}, {0, kSide, 0}}, 1},
        {"top held 2 s first", {{0, kTop, 1}, {2000, kSide, 1}, {100, kSide, 0}, {0, kTop, 0}}, 0},
        {"record while both held short", {{0, kTop, 1}, {200, kSide, 1}, {200, kRecord, 1}, {100, kRecord, 0},
                                          {100, kSide, 0}, {0, kTop, 0}}, 3},
        {"auto-repeat of top does not keep it short",
         {{0, kTop, 1}, {500, kTop, 2}, {500, kTop, 2}, {600, kTop, 2}, {100, kSide, 1}, {0, kSide, 0}, {0, kTop, 0}}, 0},
        {"auto-repeat while both held is no key change",
         {{0, kTop, 1}, {100, kSide, 1}, {300, kSide, 2}, {300, kTop, 2}, {0, kSide, 0}, {0, kTop, 0}}, 1},
        {"top pressed twice, side never", {{0, kTop, 1}, {100, kTop, 0}, {100, kTop, 1}, {100, kTop, 0}}, 0},
        {"released top before side", {{0, kTop, 1}, {100, kTop, 0}, {100, kSide, 1}, {100, kSide, 0}}, 0},
    };
    for (const Gesture& g : cases) {
        SCOPED_TRACE(g.name);
        // A new start per case means no key held and no timer left from the case before. init()
        // does not clear fired, so that is done separately.
        init();
        fired.clear();
        for (auto [wait, code, value] : g.steps) {
            loop_.advance_ms(wait);
            key(code, value);
        }
        loop_.advance_ms(5000);
        EXPECT_EQ(fired.size(), g.fires);
        // Every long-press timer is gone once all keys are up.
        EXPECT_TRUE(loop_.sources.empty());
        // Keys never give feedback of their own.
        EXPECT_TRUE(out_.calls.empty());
        ldx_mmi_free(false);
    }
}

TEST_F(Mmi, UnknownKeysAndUnregisteredWatchesDoNothing)
{
    init();
    key(kTop, 1);
    key(30, 1);  // not one of the three buttons
    EXPECT_TRUE(fired.empty());
    // Side completes the gesture that top began, so it is the missing watch alone that keeps fired
    // empty.
    ldx_mmi_unregister_key_event_watch(1);
    key(kSide, 1);
    EXPECT_TRUE(fired.empty());
    // An unknown event and a null callback are refused with -1. The next good call gets 2: the
    // refused ones used up no id, and the id of the removed watch is not given out again.
    EXPECT_EQ(ldx_mmi_register_key_event_watch(1, &on_key_event, this), -1);
    EXPECT_EQ(ldx_mmi_register_key_event_watch(0, nullptr, this), -1);
    EXPECT_EQ(ldx_mmi_register_key_event_watch(0, &on_key_event, this), 2);
}

TEST_F(Mmi, KeysThroughTheInputLibraryOnTheMockedDevice)
{
    GError* e = nullptr;
    // With no loop given the module works on the default main context, which this test turns by
    // hand.
    ASSERT_TRUE(ldx_mmi_init(&e, MmiEnv{device_.c_str(), &out_, nullptr})) << (e ? e->message : "");
    ASSERT_EQ(ldx_mmi_register_key_event_watch(0, &on_key_event, this), 1);
    dev_->send(1, kTop, 1);
    dev_->send(1, kSide, 1);
    const gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (fired.empty() && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
    EXPECT_EQ(fired.size(), 1u);
    dev_->send(1, kSide, 0);
    dev_->send(1, kTop, 0);
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
    EXPECT_EQ(fired.size(), 1u);
}

TEST_F(Mmi, AnInputDeviceThatCannotBeOpenedFailsTheStartWithoutFeedback)
{
    dev_->fail_open(EACCES);
    GError* e = nullptr;
    EXPECT_FALSE(ldx_mmi_init(&e, MmiEnv{device_.c_str(), &out_, &loop_}));
    ASSERT_NE(e, nullptr);
    g_clear_error(&e);
    EXPECT_TRUE(out_.calls.empty());
    // A second start is possible once the device is back.
    dev_->fail_open(0);
    EXPECT_TRUE(ldx_mmi_init(&e, MmiEnv{device_.c_str(), &out_, &loop_}));
}

TEST_F(Mmi, EachStateEventMakesItsLedCallThenItsSounds)
{
    const std::string all = "LED_STATE_LDX_WIFI_PAIR_ACCEPTING,LED_STATE_LDX_WIFI_PAIR_SUCCESS,"
                            "LED_STATE_LDX_WIFI_PAIR_FAILURE,LED_STATE_LDX_WIFI_APP_ERROR";
    // Indexed by event id, so the order of the rows is the order of the events, 0 to 7. Event 3
    // has no LED to set or cancel and still makes its ReplaceState([],[]) call before the sounds.
    const std::vector<std::vector<std::string>> expected = {
        {"ReplaceState([],[" + all + "])"},
        {"ReplaceState([],[" + all + "])"},
        {"ReplaceState([LED_STATE_LDX_WIFI_PAIR_ACCEPTING],[])"},
        {"ReplaceState([],[])", "Action(BEEPER_SHORT)", "Action(VIBRATOR_SHORT)"},
        {"ReplaceState([LED_STATE_LDX_WIFI_PAIR_SUCCESS],[LED_STATE_LDX_WIFI_PAIR_ACCEPTING,"
         "LED_STATE_LDX_WIFI_PAIR_FAILURE])",
         "Action(VIBRATOR_S2)"},
        {"ReplaceState([LED_STATE_LDX_WIFI_PAIR_FAILURE],[LED_STATE_LDX_WIFI_PAIR_ACCEPTING,"
         "LED_STATE_LDX_WIFI_PAIR_SUCCESS])",
         "Action(VIBRATOR_SHORT)"},
        {"ReplaceState([],[LED_STATE_LDX_WIFI_PAIR_ACCEPTING])"},
        {"ReplaceState([LED_STATE_LDX_WIFI_APP_ERROR],[LED_STATE_LDX_WIFI_PAIR_ACCEPTING,"
         "LED_STATE_LDX_WIFI_PAIR_SUCCESS,LED_STATE_LDX_WIFI_PAIR_FAILURE])",
         "Action(BEEPER_S2_L)", "Action(VIBRATOR_S2_L)"},
    };
    init();
    for (uint32_t id = 0; id < kMmiEventCount; ++id) {
        SCOPED_TRACE(ldx_mmi_event_name(id));
        out_.calls.clear();
        EXPECT_TRUE(ldx_mmi_perform_state_event(id));
        EXPECT_EQ(out_.calls, expected[id]);
    }
    out_.calls.clear();
    EXPECT_FALSE(ldx_mmi_perform_state_event(8));
    EXPECT_TRUE(out_.calls.empty());
}

TEST_F(Mmi, FeedbackSwitchesAndFailures)
{
    init();
    // -D: nothing at all, for every event.
    ldx_mmi_set_feedback_enabled(false, false);
    // Feedback that is switched off still counts as success, so a caller sees true and no call is
    // made.
    for (uint32_t id = 0; id < kMmiEventCount; ++id) EXPECT_TRUE(ldx_mmi_perform_state_event(id));
    EXPECT_TRUE(out_.calls.empty());
    // Sounds only, LEDs only.
    ldx_mmi_set_feedback_enabled(true, false);
    // Event 7 has an LED call and two sounds, so it shows which half is dropped; the first switch
    // is for sounds, the second for LEDs.
    EXPECT_TRUE(ldx_mmi_perform_state_event(7));
    EXPECT_EQ(out_.calls, (std::vector<std::string>{"Action(BEEPER_S2_L)", "Action(VIBRATOR_S2_L)"}));
    out_.calls.clear();
    ldx_mmi_set_feedback_enabled(false, true);
    EXPECT_TRUE(ldx_mmi_perform_state_event(3));
    EXPECT_EQ(out_.calls, (std::vector<std::string>{"ReplaceState([],[])"}));
    // A failing call stops the event.
    ldx_mmi_set_feedback_enabled(true, true);
    out_.calls.clear();
    out_.fail_on = "Action(BEEPER_SHORT)";
    // Event 3 would make three calls. The LED call has gone out and is not taken back, the beeper
    // fails, and the vibrator is not tried.
    EXPECT_FALSE(ldx_mmi_perform_state_event(3));
    EXPECT_EQ(out_.calls, (std::vector<std::string>{"ReplaceState([],[])", "Action(BEEPER_SHORT)"}));
    // The teardown's shutdown event.
    out_.fail_on.clear();
    out_.calls.clear();
    ldx_mmi_free(true);
    ASSERT_EQ(out_.calls.size(), 1u);
    EXPECT_EQ(out_.calls[0].rfind("ReplaceState([],[LED_STATE_LDX_WIFI_PAIR_ACCEPTING", 0), 0u);
}

} // namespace
