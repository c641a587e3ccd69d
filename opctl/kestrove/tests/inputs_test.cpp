// Input sources: the definition file's faults and long-press limits, gesture scripts on a manual
// clock (double presses inside and outside the interval, long presses, chords released in any
// order, a key disabled mid-chord), device events with auto-repeat and the stale filter, the
// charger and the dock, names, and the daemon's input handler.
#include "inputs.h"

#include "feedback.h"
#include "recorder.h"
#include "stdout_capture.h"
#include "tests/fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A file in a scratch directory.
class ScratchFile {
public:
    // A fresh directory for each object keeps tests from sharing a file. The stream is a
    // temporary, so the text is flushed and the file closed before the constructor returns and a
    // loader can open it.
    explicit ScratchFile(const std::string& text)
    {
        dir_ = bwc::GCharPtr(g_dir_make_tmp("kestrove-input-XXXXXX", nullptr)).get();
        path_ = dir_ + "/input.xml";
        std::ofstream(path_) << text;
    }
    // The file goes first, because g_rmdir removes only an empty directory.
    ~ScratchFile()
    {
        g_unlink(path_.c_str());
        g_rmdir(dir_.c_str());
    }
    // The pointer belongs to this object and is valid only while it lives.
    const char* path() const { return path_.c_str(); }

private:
    std::string dir_, path_;
};

TEST(InputFile, LongPressLimits)
{
    // Numbers are held to 800..20000: 500 becomes 800 and 30000 becomes 20000. Text that is not
    // wholly a non-negative number gives 0, which is not raised to 800.
    struct Case {
        const char* text;
        guint32 ms;
    } cases[] = {{"500", 800}, {"800", 800}, {"1500", 1500}, {"20000", 20000}, {"30000", 20000},
                 {nullptr, 0}, {"", 0}, {"abc", 0}, {"12x", 0}, {"-5", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(absent)");
        EXPECT_EQ(kestrove_input_longpress(c.text), c.ms);
    }
}

TEST(InputFile, FaultyElementsAreDroppedAndTheRestKept)
{
    // Five of the eight elements survive, three of them as keys: codes 116, 117 and 236. The
    // others lack an id, a code or an attach state, or have a press state that is no number. The
    // prefix on the root and the first button shows that elements are matched without regard to
    // it.
    ScratchFile f(R"(<k:kestrove_input_def xmlns:k="urn:x">
      <k:button id="1001" longpress_threshold="500" press_state="1" ev_code="116" name="Main"/>
      <button id="1002" longpress_threshold="30000" press_state="1" ev_code="117"/>
      <button longpress_threshold="1000" press_state="1" ev_code="118" name="NoId"/>
      <button id="1004" press_state="x" ev_code="119" name="BadState"/>
      <button id="1008" press_state="1" name="NoCode"/>
      <input id="1200" attach_state="1" ev_code="236" name="Charger"/>
      <input id="1100" ev_code="237" name="NoAttach"/>
      <ext_button id="1010" longpress_threshold="1200" press_state="0" ev_code="2" name="Helmet"/>
    </k:kestrove_input_def>)");
    kestrove_input_defs defs;
    bwc::GErrorSlot err;
    ASSERT_TRUE(kestrove_input_load(f.path(), &defs, err.out())) << err.message();
    // Must come before the lookups below: indexing a map adds an entry for a missing code, which
    // would change the size.
    ASSERT_EQ(defs.keys.size(), 3u);
    EXPECT_EQ(defs.keys[116].id, 0x1001u);
    EXPECT_EQ(defs.keys[116].longpress_ms, 800u);
    EXPECT_EQ(defs.keys[117].longpress_ms, 20000u);
    EXPECT_TRUE(defs.keys[117].is_button);
    EXPECT_EQ(defs.keys[236].id, 0x1200u);
    EXPECT_FALSE(defs.keys[236].is_button);
    // Helmet keys are kept in a map of their own, by their event code, and are not counted among
    // the three keys above.
    ASSERT_EQ(defs.helmet.size(), 1u);
    EXPECT_EQ(defs.helmet[2].value, 0);
    EXPECT_EQ(defs.names[0x1002], "1002");  // the id when unnamed
    EXPECT_EQ(defs.names[0x1001], "Main");
    // Uses count, not an index, as indexing would create the very entry whose absence is checked.
    EXPECT_EQ(defs.names.count(0x1004), 0u);

    struct Case {
        const char* text;
        const char* error;  // "" loads
    } cases[] = {
        {"<other/>", "no tag kestrove_input_def in file "},
        {"<kestrove_input_def>", "failed to load "},
        {"<kestrove_input_def/>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ScratchFile bad(c.text);
        kestrove_input_defs d;
        bwc::GErrorSlot e;
        // An empty expected error means that loading succeeds. Only the start of a message is
        // compared, since the path of the scratch file is different each time.
        EXPECT_EQ(kestrove_input_load(bad.path(), &d, e.out()), *c.error == '\0');
        EXPECT_THAT(e.message(), ::testing::StartsWith(c.error));
    }
}

// Runs a script of key steps on a manual clock: "+A" press, "-A" release, "xA" disable, "oA" enable,
// a number advances the clock by that many ms. A and B have 1000 ms long presses.
std::vector<std::string> run_script(const std::string& script, guint double_ms = 400)
{
    bwc::ManualClock clock;
    std::vector<std::string> out;
    // Reports are kept as "id/status" in hexadecimal, in the order they are made, so a script
    // checks both what is reported and when relative to the rest.
    kestrove_gestures g(clock, [&](guint32 id, guint32 status) { out.push_back(bwc::strprintf("%x/%x", id, status)); });
    g.set_double_interval(double_ms);
    std::istringstream in(script);
    for (std::string step; in >> step;) {
        const bool is_key = std::string("+-xo").find(step[0]) != std::string::npos;
        // Each letter is one bit above 0x1000: A is 0x1001 and B is 0x1002. A chord is reported
        // with the bits of its keys joined, so A with B is 0x1003.
        const guint32 key = is_key ? 0x1000u | (1u << (step[1] - 'A')) : 0;
        switch (step[0]) {
        case '+': g.key(key, 1000, true); break;
        case '-': g.key(key, 1000, false); break;
        case 'x': EXPECT_TRUE(g.set_disabled(key, TRUE, nullptr)); break;
        case 'o': EXPECT_TRUE(g.set_disabled(key, FALSE, nullptr)); break;
        default: clock.advance(bwc::Millis(std::stoi(step)));
        }
    }
    // Lets any long-press timer still running expire, so a timer not cancelled at release shows up
    // as an extra report. After "+A 999 -A" it would add "1001/1002".
    clock.advance(bwc::Millis(5000));
    return out;
}

TEST(Gestures, Scripts)
{
    // The statuses are 1001 for a single press, 1002 for a long one and 1003 for a double. A
    // double follows the single of its first press and does not replace it, because the first
    // press is reported without waiting for the interval to pass. Disabling the first key of a
    // chord drops the whole chord, while disabling the second leaves the first key's press.
    struct Case {
        const char* what;
        const char* script;
        std::vector<std::string> reports;
    } cases[] = {
        {"single", "+A 100 -A", {"1001/1001"}},
        {"double inside the interval", "+A 50 -A 300 +A 50 -A", {"1001/1001", "1001/1003"}},
        {"double outside the interval", "+A 50 -A 450 +A 50 -A", {"1001/1001", "1001/1001"}},
        {"third press after a double is a single", "+A -A +A -A +A -A", {"1001/1001", "1001/1003", "1001/1001"}},
        {"long, nothing at release", "+A 999 1 -A", {"1001/1002"}},
        {"release just before the long press", "+A 999 -A", {"1001/1001"}},
        {"long clears the previous chord", "+A -A 100 +A 1000 -A 100 +A -A", {"1001/1001", "1001/1002", "1001/1001"}},
        {"chord released first key first", "+A +B 50 -A -B", {"1003/1001"}},
        {"chord released last key first", "+A +B 50 -B 50 -A", {"1003/1001"}},
        {"chord double, other first key", "+A +B -B -A 100 +B +A -A -B", {"1003/1001", "1003/1003"}},
        {"chord double, same first key", "+A +B -B -A 100 +A +B -A -B", {"1003/1001", "1003/1003"}},
        {"chord held long: the first key", "+A +B 1000 -A -B", {"1001/1002"}},
        {"different key is no double", "+A -A 100 +B -B", {"1001/1001", "1002/1001"}},
        {"disabled key gives nothing", "xA +A 2000 -A", {}},
        {"disabled mid-chord", "+A +B 100 xA -A -B 100 +B -B", {"1002/1001"}},
        {"disabled second key leaves the chord", "+A +B xB -B -A", {"1001/1001"}},
        {"enabled again", "xA +A -A oA +A -A", {"1001/1001"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run_script(c.script), c.reports);
    }
    bwc::ManualClock clock;
    kestrove_gestures g(clock, [](guint32, guint32) {});
    // A button id needs a key bit above 0x1000. The first value has none, and the other two lie
    // outside the button range.
    for (guint32 bad : {0x1000u, 0x1100u, 0x2u}) {
        bwc::GErrorSlot err;
        EXPECT_FALSE(g.set_disabled(bad, TRUE, err.out()));
        EXPECT_EQ(err.message(), bwc::strprintf("%x is not a valid button ID", bad));
    }
}

// Monitoring without a device: events go in through kestrove_input_on_event.
class Monitoring : public ::testing::Test {
protected:
    // The clock is moved on first, so that an event stamped some time before now still lies after
    // the clock's start. The seams go in before monitoring starts, so that it runs on the manual
    // clock from the beginning.
    void SetUp() override
    {
        clock_.advance(bwc::Millis(10000));
        kestrove_input_seams s;
        s.key_device = "";
        s.clock = &clock_;
        s.timers = &clock_;
        // Reads dock_ at each call, so a test can change the switch between events; a negative
        // value makes the read fail.
        s.dock_switch = [this](gint32* v, GError** error) -> gboolean {
            if (dock_ < 0) {
                g_set_error(error, KESTROVE_INPUT_ERROR, -1, "no switch");
                return FALSE;
            }
            *v = dock_;
            return TRUE;
        };
        kestrove_input_set_seams(s);
        ASSERT_TRUE(kestrove_input_start_monitoring(file_.path(), &Monitoring::handler, 400, this, nullptr));
    }
    // Monitoring stops before the seams are reset, because they point at this fixture's clock and
    // dock value.
    void TearDown() override
    {
        kestrove_input_stop_monitoring();
        kestrove_input_set_seams({});
    }
    // Keeps the third value, the initial flag, in the report: 1 marks a state found at the start,
    // 0 a live change.
    static void handler(guint32 id, guint32 status, gint32 initial, gpointer self)
    {
        static_cast<Monitoring*>(self)->reports.push_back(bwc::strprintf("%x/%x/%d", id, status, initial));
    }
    // An event of key `code` with `value`, stamped `age_ms` before now.
    void event(guint16 code, gint32 value, int age_ms = 0, guint32 kind = TROVEL_KIND_CHANGE)
    {
        // The stamp is computed in microseconds and then split into seconds and a remainder. With
        // the clock at 10 s, an age of 201 ms gives 9799000, which is 9 s and 799000 microseconds.
        const gint64 at =
            std::chrono::duration_cast<std::chrono::microseconds>(clock_.monotonic().time_since_epoch()).count() -
            age_ms * 1000;
        trovel_event ev{at / G_USEC_PER_SEC, at % G_USEC_PER_SEC, TROVEL_TYPE_KEY, code, kind, value};
        kestrove_input_on_event(&ev);
    }

    ScratchFile file_{R"(<kestrove_input_def>
      <button id="1001" longpress_threshold="1000" press_state="1" ev_code="116" name="Main"/>
      <button id="1002" longpress_threshold="1000" press_state="1" ev_code="117" name="Side"/>
      <input id="1200" attach_state="1" ev_code="236" name="Charger"/>
      <input id="1100" attach_state="1" ev_code="237" name="Ext"/>
      <ext_button id="1004" longpress_threshold="1000" press_state="1" ev_code="2" name="Helmet"/>
    </kestrove_input_def>)"};
    bwc::ManualClock clock_;
    gint32 dock_ = 0;
    std::vector<std::string> reports;
};

// The five repeats span 1250 ms, past the 1000 ms threshold. Taken as presses they would restart
// the timer every 250 ms and no long press would come; taken as releases they would give a single
// press.
TEST_F(Monitoring, AutoRepeatIsNeitherPressNorRelease)
{
    event(116, 1);
    for (int i = 0; i < 5; ++i) {
        clock_.advance(bwc::Millis(250));
        event(116, 2);
    }
    event(116, 0);
    EXPECT_THAT(reports, ElementsAre("1001/1002/0"));
}

TEST_F(Monitoring, EventsOlderThanTheReferenceBy200MsAreDropped)
{
    // The limit is inclusive: 201 ms is dropped and 200 ms is kept. Both halves of the first press
    // are stale, so no key is left held for the second press.
    event(116, 1, 201);
    event(116, 0, 201);
    EXPECT_THAT(reports, IsEmpty());
    event(116, 1, 200);
    event(116, 0, 150);
    EXPECT_THAT(reports, ElementsAre("1001/1001/0"));
    // Helmet keys too; the extension camera's own line is ignored.
    clock_.advance(bwc::Millis(1000));
    event(2, 1);
    event(2, 0);
    event(237, 1);
    EXPECT_THAT(reports, ElementsAre("1001/1001/0", "1004/1001/0"));
}

TEST_F(Monitoring, ChargerOrDockByTheDockSwitch)
{
    // The switch decides which input the charger line stands for: 1 reports docking (1400), while
    // 0 or a failed read reports the charger (1200). Value 1 gives connect (1004) and 0 gives
    // disconnect (1005). Just the initial kind sets the last field to 1, and a value of 2 reports
    // nothing.
    struct Case {
        gint32 dock;  // -1: the read fails
        std::vector<std::tuple<gint32, guint32>> events;  // value, kind
        std::vector<std::string> reports;
    } cases[] = {
        {1, {{1, TROVEL_KIND_INITIAL}, {0, TROVEL_KIND_CHANGE}}, {"1400/1004/1", "1400/1005/0"}},
        {0, {{1, TROVEL_KIND_ACTIVATION}, {0, TROVEL_KIND_CHANGE}}, {"1200/1004/0", "1200/1005/0"}},
        {0, {{0, TROVEL_KIND_INITIAL}}, {"1200/1005/1"}},
        {-1, {{1, TROVEL_KIND_ACTIVATION}}, {"1200/1004/0"}},
        {1, {{1, TROVEL_KIND_ACTIVATION}, {2, TROVEL_KIND_CHANGE}}, {"1400/1004/0"}},
    };
    for (const auto& c : cases) {
        reports.clear();
        dock_ = c.dock;
        for (const auto& [value, kind] : c.events) event(236, value, 0, kind);
        EXPECT_EQ(reports, c.reports);
        // Ends a connection that the case left open, as the next case must start disconnected. The
        // report this makes is discarded by the clear at the top of the loop.
        if (c.events.size() == 1 || std::get<0>(c.events.back()) == 2) event(236, 0);  // leave undocked
    }
}

TEST_F(Monitoring, NamesForLogLines)
{
    // A chord's name joins the names of its bits, so 0x1007 is Main, Side and Helmet. These come
    // from the fixture's definition file, which has no 0x1008. The ids outside the button range
    // have fixed names.
    struct Case {
        guint32 id;
        const char* name;
    } cases[] = {{0x1001, "Main"}, {0x1003, "Main+Side"}, {0x1007, "Main+Side+Helmet"}, {0x1008, "Unknown"},
                 {0x100, "DBus"}, {0x1ff, "DBus"}, {0x1400, "Docking"}, {2, "Shutdown"}, {7, "Auto"},
                 {0x9999, "Unknown"}};
    for (const auto& c : cases) EXPECT_EQ(kestrove_input_name(c.id), c.name) << std::hex << c.id;
    // Two long-press codes share one name. 0x3200, the status a single press gets while recording,
    // has no name of its own.
    struct Status {
        guint32 status;
        const char* name;
    } statuses[] = {{0x1001, "SinglePress"}, {0x1002, "LongPress"}, {0x3201, "LongPress"}, {0x3202, "DoublePress"},
                    {0x1004, "Connect"},     {0x1005, "Disconnect"}, {0x1000, "NOP"},     {1, "InternalAction"},
                    {0x3200, "Unknown"}};
    for (const auto& s : statuses) EXPECT_STREQ(kestrove_status_name(s.status), s.name) << std::hex << s.status;
}

// The daemon's input handler on a rule set whose one action takes a second of the clock.
class Handler : public Monitoring {
protected:
    // The base fixture comes first, since the action handler below moves its clock. Each rule has
    // its own mix of input, status and action, so the recorded action id tells which rule ran.
    void SetUp() override
    {
        Monitoring::SetUp();
        std::ofstream(rules_path_) << R"(<kestrove_rules>
          <input_rule id="1001" status="1001"><action id="5002" method="5000"/></input_rule>
          <input_rule id="1001" status="3200"><action id="5003" method="5000"/></input_rule>
          <input_rule id="1400" status="1004"><action id="5003" method="5000"/></input_rule>
        </kestrove_rules>)";
        set_ = kestrove_create_rules(rules_path_.c_str(), nullptr, nullptr);
        ASSERT_NE(set_, nullptr);
        // Replaces the real actions with a recorder, so running a rule has no effect beyond the
        // list and the clock.
        kestrove_set_rules_action_handler(set_, &Handler::action, this);
        ctx_.rule_sets[0] = set_;
        ctx_.rule_set_count = 1;
        ctx_.clock = &clock_;
        // Needed for the live docking, which writes an LED row; the log is then cleared of
        // whatever the setup sent.
        ASSERT_TRUE(kestrove_setup_led_controller(nullptr));
        ASSERT_TRUE(kestrove_test::control().clear_calls());
    }
    // Undoes the setup in reverse and leaves the base fixture for last.
    void TearDown() override
    {
        kestrove_destroy_led_controller();
        kestrove_destroy_rules(set_);
        g_unlink(rules_path_.c_str());
        Monitoring::TearDown();
    }
    static int action(guint32 id, guint32, const kestrove_trigger* t, gpointer data)
    {
        auto* self = static_cast<Handler*>(data);
        self->actions.push_back(bwc::strprintf("%x by %x/%x", id, t ? t->input_id : 0, t ? t->status : 0));
        // Moves time while the rule is still running, as a slow action would, so that the handler
        // returns a second later than it was called.
        self->clock_.advance(bwc::Millis(1000));
        return KESTROVE_RESULT_DONE;
    }
    kestrove_test::Sim sim_;
    // The process id keeps test programs running at the same time from overwriting each other's
    // rules.
    std::string rules_path_ = std::string(g_get_tmp_dir()) + "/kestrove-input-rules-" + std::to_string(getpid());
    kestrove_rule_set* set_ = nullptr;
    kestrove_ctx ctx_;
    std::vector<std::string> actions;
};

TEST_F(Handler, RunsTheRuleDropsPressesQueuedMeanwhileAndMapsPressesWhileRecording)
{
    // Called directly, so only the action list grows; the reports list fills from events alone.
    // The action has moved the clock by 1000 ms when this returns.
    kestrove_input_handler(0x1001, KESTROVE_STATUS_SINGLE_PRESS, 0, &ctx_);
    EXPECT_THAT(actions, ElementsAre("5002 by 1001/1001"));
    // A press made during the second the action took is stale now; one made at its end is not.
    event(116, 1, 900);
    event(116, 0, 850);
    EXPECT_THAT(reports, IsEmpty());
    event(116, 1, 100);
    event(116, 0, 50);
    EXPECT_THAT(reports, ElementsAre("1001/1001/0"));

    kestrove_recorder recording{};
    recording.state = KESTROVE_RECORDER_RECORDING;
    ctx_.main_recorder = &recording;
    actions.clear();
    // The same press as before now reaches the rules as status 3200 and so selects the other rule.
    kestrove_input_handler(0x1001, KESTROVE_STATUS_SINGLE_PRESS, 0, &ctx_);
    EXPECT_THAT(actions, ElementsAre("5003 by 1001/3200"));
    // The recorder is a local, so the context must not keep its address into the teardown; it
    // would also go on changing the status of presses.
    ctx_.main_recorder = nullptr;

    // Docking reported at start runs its rule; a live docking only sets the exit trigger, the
    // feedback time and the docking LED row.
    actions.clear();
    kestrove_input_handler(KESTROVE_INPUT_DOCKING, KESTROVE_STATUS_CONNECT, 1, &ctx_);
    EXPECT_THAT(actions, ElementsAre("5003 by 1400/1004"));
    // The docking found at start leaves the exit trigger at its shutdown value, which makes the
    // change after the live docking below visible.
    EXPECT_EQ(ctx_.exit_trigger.input_id, guint32(KESTROVE_INPUT_SHUTDOWN));
    actions.clear();
    ASSERT_TRUE(kestrove_test::control().clear_calls());
    kestrove_input_handler(KESTROVE_INPUT_DOCKING, KESTROVE_STATUS_CONNECT, 0, &ctx_);
    EXPECT_THAT(actions, IsEmpty());
    EXPECT_EQ(ctx_.exit_trigger.input_id, guint32(KESTROVE_INPUT_DOCKING));
    EXPECT_EQ(ctx_.exit_trigger.status, guint32(KESTROVE_STATUS_CONNECT));
    // No action runs on a live docking, so the clock has not moved since the call and the times
    // must match exactly.
    EXPECT_EQ(ctx_.last_feedback_time,
              std::chrono::duration_cast<std::chrono::microseconds>(clock_.monotonic().time_since_epoch()).count());
    auto led = kestrove_test::calls("com.norv.LEDController", "ReplaceState");
    // Checked before the first element is read, and it also shows that docking sends a single LED
    // call.
    ASSERT_EQ(led.size(), 1u);
    EXPECT_THAT(led[0].args.print(), ::testing::HasSubstr("OPSTATE_DOCKING_OK"));
}

} // namespace

namespace {

// The sample files installed in "/etc/kestrove" load without a faulty element or rule.
TEST(SampleFiles, LoadWithoutWarnings)
{
    debug_set_mode(0);
    {
        // The inner scope ends this capture before the next one begins. Loading the definitions
        // must print nothing at all, whereas the rules may print other lines as long as none is a
        // warning or an error.
        settings_test::StdoutCapture out;
        kestrove_input_defs defs;
        ASSERT_TRUE(kestrove_input_load(KESTROVE_SAMPLE_DIR "/input.xml", &defs, nullptr));
        EXPECT_EQ(defs.keys.size(), 3u);
        EXPECT_EQ(defs.helmet.size(), 1u);
        // An event is looked up by its code, so a code used for both a device key and a helmet key
        // would be ambiguous.
        for (const auto& [code, def] : defs.helmet) EXPECT_EQ(defs.keys.count(code), 0u) << "helmet code " << code;
        EXPECT_EQ(out.text(), "");
    }
    settings_test::StdoutCapture out;
    bwc::GErrorSlot err;
    kestrove_rule_set* set = kestrove_create_rules(KESTROVE_SAMPLE_DIR "/rules.xml", nullptr, err.out());
    // Stops the test if no set was made, so that the call after it gets a real one to destroy.
    ASSERT_NE(set, nullptr) << err.message();
    kestrove_destroy_rules(set);
    EXPECT_THAT(out.text(), ::testing::Not(::testing::HasSubstr("WARNING")));
    EXPECT_THAT(out.text(), ::testing::Not(::testing::HasSubstr("ERROR")));
}

} // namespace
