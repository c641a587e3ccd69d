// Running rules: by input, by an action they contain, and by signal, with handlers that record
// every call.
#include "rules_harness.h"

using namespace rules_test;

namespace {

// Loads run.xml afresh for each test and attaches a recorder to its rule set, so no calls or
// handler results carry over between tests.
class Run : public testing::Test {
protected:
    void SetUp() override
    {
        loaded_ = load(fixture("run.xml"));
        // A fatal assertion: without a set the test body is skipped, so set() is not dereferenced
        // by the recorder below.
        ASSERT_TRUE(loaded_.set) << loaded_.error;
        rec_ = std::make_unique<Recorder>(set());
    }
    kestrove_rule_set* set() { return loaded_.set.get(); }
    std::string run(const std::string& what) { return probe(set(), *rec_, what); }

    // Declared before rec_, so it is destroyed after it: the recorder goes away while its rule set
    // still exists.
    Loaded loaded_;
    std::unique_ptr<Recorder> rec_;
};

struct Outcome {
    const char* name;
    // Handler results are 1 for done, 0 for failed and 2 for not applicable. An action missing
    // here keeps the recorder's default, which the first case shows to be 1.
    std::vector<std::pair<guint32, int>> results;  // light-up family action -> handler result
    const char* gives;
};

TEST_F(Run, ActionResultsDecideSignals)
{
    // The rule runs 5003, 5002, 5001 in that order, so a 0 from 5003 stops it at once, while a 0
    // from 5001 comes after two successes and still turns the total to 0. A 2 neither stops the
    // rule nor counts as success: 2, 1, 2 gives 1, and 2, 2, 2 gives 2 with no signal.
    const std::vector<Outcome> cases = {
        {"all done", {}, "=1 A5003/5000 A5002/5000 A5001/5000 F3100/3100@101/100 F3000/3001@101/100"},
        {"first fails: nothing more runs, failure signals only",
         {{0x5003, 0}},
         "=0 A5003/5000 F200a/2045@201/212 F3100/3101@101/115"},
        {"a failure after a success still fails",
         {{0x5001, 0}},
         "=0 A5003/5000 A5002/5000 A5001/5000 F200a/2045@201/212 F3100/3101@101/115"},
        {"none applies: no signal", {{0x5003, 2}, {0x5002, 2}, {0x5001, 2}},
         "=2 A5003/5000 A5002/5000 A5001/5000"},
        {"one done among not applicable", {{0x5003, 2}, {0x5002, 1}, {0x5001, 2}},
         "=1 A5003/5000 A5002/5000 A5001/5000 F3100/3100@101/100 F3000/3001@101/100"},
    };
    for (const Outcome& c : cases) {
        // A new recorder per case keeps results given to one case out of the next.
        Recorder rec(set());
        for (auto [action, result] : c.results) rec.give(action, 0x5000, result);
        EXPECT_EQ(probe(set(), rec, "in 1001 1001"), c.gives) << c.name;
    }
    // An existing rule with nothing to do answers 2, while a missing rule answers 0, the same as a
    // failure.
    EXPECT_EQ(run("in 1002 1001"), "=2") << "a rule without actions";
    EXPECT_EQ(run("in 1003 1001"), "=0") << "no rule";
}

TEST_F(Run, InputsPassTheirTriggerAndMapDbusIds)
{
    kestrove_trigger t{0x1001, 0x1001, 1};
    EXPECT_EQ(kestrove_run_action_by_input(set(), &t), 1);
    ASSERT_EQ(rec_->triggers().size(), 3u);
    // Compares addresses, not contents: handlers get the caller's own trigger.
    for (const kestrove_trigger* seen : rec_->triggers()) EXPECT_EQ(seen, &t);
    // Empties the recorded calls so that the next take() shows the D-Bus run alone.
    rec_->take();

    // Every D-Bus trigger id runs the rule of 0x100, and the handler sees the id it came with.
    kestrove_trigger dbus{0x1a7, 0x1005, 0};
    EXPECT_EQ(kestrove_run_action_by_input(set(), &dbus), 1);
    EXPECT_EQ(rec_->take(), "A3200/3201");
    EXPECT_EQ(rec_->triggers().back()->input_id, 0x1a7u);

    kestrove_trigger beyond{0x200, 0x1005, 0};
    EXPECT_EQ(kestrove_run_action_by_input(set(), &beyond), 0);

    // Too wide for a key: not folded onto the rule of (0x1001, 0x1001).
    for (kestrove_trigger wide : {kestrove_trigger{0x11001, 0x1001, 0}, kestrove_trigger{0x1001, 0x11001, 0}})
        EXPECT_EQ(kestrove_run_action_by_input(set(), &wide), 0);
    // Covers the id past the D-Bus range and both wide triggers: none of them reached a handler.
    EXPECT_EQ(rec_->take(), "");
}

TEST_F(Run, ActionRunsTheWholeRuleWithTheLowestKey)
{
    // Rules with light-up: (1001,1001), (10ff,1001), (1400,1001), (1001,1002); the lowest packed
    // key, status above input id, is (1001,1001) whatever the file order.
    EXPECT_EQ(run("act 5001 5000"), "=1 A5003/5000 A5002/5000 A5001/5000 F3100/3100@101/100 F3000/3001@101/100");
    EXPECT_EQ(run("act 4003 4000"), "=1 A4003/4000 A5001/5000");
    EXPECT_EQ(run("act 4001 4000"), "=1 A5001/5000 A4001/4000");
    EXPECT_EQ(run("act 5004 5000"), "=0");
    // Cut to 16 bits, 0x15001 would become 0x5001 and match; it has to find nothing.
    EXPECT_EQ(run("act 15001 5000"), "=0");

    kestrove_trigger t{0x1001, 0x1002, 0};
    EXPECT_EQ(kestrove_run_action(set(), 0x4001, 0x4000, &t), 1);
    EXPECT_EQ(rec_->triggers().back(), &t);
    EXPECT_EQ(kestrove_run_action(set(), 0x4001, 0x4000, nullptr), 1);
    EXPECT_EQ(rec_->triggers().back(), nullptr);
}

TEST_F(Run, SignalsCallFeedbacksInOrder)
{
    EXPECT_EQ(run("sig 101 100"), "F3100/3100@101/100 F3000/3001@101/100");
    EXPECT_EQ(run("sig 201 205"), "") << "a rule without feedbacks";

    debug_set_mode(0);
    std::vector<std::string> logs;
    {
        settings_test::StdoutCapture capture;
        // The first signal has an unknown type. The second would be the registered (0x101, 0x100)
        // if its id were cut to 16 bits, and its warning must show the full 10101.
        for (kestrove_signal s : {kestrove_signal{0x101, 0x199}, kestrove_signal{0x10101, 0x100}})
            kestrove_do_feedback_by_signal(set(), &s);
        logs = log_lines(capture.text());
    }
    EXPECT_EQ(rec_->take(), "");
    EXPECT_EQ(logs, (std::vector<std::string>{
                        "[WARNING]No feedback is registered for input(ID=101 type=199)",
                        "[WARNING]No feedback is registered for input(ID=10101 type=100)"}));
}

// Actions raise signals and run further rules of the same set while their own rule runs.
TEST_F(Run, HandlersRunRulesOfTheSameSetFromInside)
{
    // Fires inside 5002 of the outer rule. The nested rule holds 5001 and 4001 but not 5002, so
    // the hook does not recurse. The nested signal and both nested actions are recorded before the
    // outer rule goes on to its own 5001 and its success signals.
    rec_->during_action = [this](guint32 action, guint32) {
        if (action == 0x5002) {
            kestrove_signal s{0x201, 0x212};
            kestrove_do_feedback_by_signal(set(), &s);
            kestrove_trigger t{0x1001, 0x1002, 0};
            EXPECT_EQ(kestrove_run_action_by_input(set(), &t), 1);
        }
    };
    EXPECT_EQ(run("in 1001 1001"),
              "=1 A5003/5000 A5002/5000 F200a/2045@201/212 A5001/5000 A4001/4000 A5001/5000 "
              "F3100/3100@101/100 F3000/3001@101/100");
}

TEST(RunPreconditions, MissingSetOrHandlerIsCriticalAndFails)
{
    Loaded loaded = load(fixture("run.xml"));
    ASSERT_TRUE(loaded.set);
    settings_test::LogCapture log("kestrove");
    kestrove_trigger t{0x1001, 0x1001, 0};
    kestrove_signal s{0x101, 0x100};

    EXPECT_EQ(kestrove_run_action_by_input(nullptr, &t), 0);
    EXPECT_EQ(kestrove_run_action(nullptr, 0x5001, 0x5000, nullptr), 0);
    kestrove_do_feedback_by_signal(nullptr, &s);
    // No handlers attached yet.
    EXPECT_EQ(kestrove_run_action_by_input(loaded.set.get(), &t), 0);
    EXPECT_EQ(kestrove_run_action(loaded.set.get(), 0x5001, 0x5000, nullptr), 0);
    kestrove_do_feedback_by_signal(loaded.set.get(), &s);
    // This set has no handlers either, yet the call must add just one critical.
    EXPECT_EQ(kestrove_run_action_by_input(loaded.set.get(), nullptr), 0);
    EXPECT_EQ(kestrove_create_rules(nullptr, nullptr, nullptr), nullptr);
    // Eight calls, one critical each: three with a null set, three without handlers, one with a
    // null trigger and one creation from nulls. Destroying null comes after the count.
    EXPECT_EQ(log.at(G_LOG_LEVEL_CRITICAL).size(), 8u);
    kestrove_destroy_rules(nullptr);
}

} // namespace
