/*
 * Checks the command line, the output text and the decisions of tarvish in-process, apart from one
 * test that runs the built program for its usage text. Most tests are tables: parse() turns a
 * row's arguments into options, which then drive format_get, run_get or run_set, while the
 * Listener is fed dock events directly. FakeSystem takes the place of the services and the switch,
 * hands out scripted answers and notes its calls as text, so that a row can fix the order of calls
 * as well as the result. Its queues are used up as it answers, so each row builds a new one.
 */
#include "tarvish.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using namespace bwc::tarvish;

// Calls parse_args as main would: the program name comes first, argc leaves out the closing null
// pointer, and args is a copy whose strings stay in place until the call returns.
Parsed parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "tarvish");
    std::vector<char*> v;
    for (auto& a : args) v.push_back(a.data());
    v.push_back(nullptr);
    return parse_args(int(args.size()), v.data());
}

// Each row gives a command line and either the options or the error it must lead to.
TEST(TarvishOptions, ParseTable)
{
    struct Case {
        std::vector<std::string> args;
        const char* error; // nullptr: parses
        int status;
        Mode mode;
        // The sum of GetFlags: 1 for the docking state, 2 for the operating state, 3 for both.
        unsigned flags;
        Format format;
        uint32_t new_state;
    };
    // Raw output holds a single value, so it narrows the flags: -g alone gives 3, but with raw it
    // gives 1, and -d -m with raw also ends at 1, the docking state winning. With -m alone raw
    // keeps 2. Only states 1 and 2 can be set, so "3" and "activation" are refused although both
    // are known states. The order of options does not matter, as "-o none -m" shows.
    const Case cases[] = {
        {{}, nullptr, 0, Mode::Listen, 0, Format::Default, 0},
        {{"-l"}, nullptr, 0, Mode::Listen, 0, Format::Default, 0},
        {{"-g"}, nullptr, 0, Mode::Get, 3, Format::Default, 0},
        {{"-g", "-o", "raw"}, nullptr, 0, Mode::Get, 1, Format::Raw, 0},
        {{"--get-state", "--output-format=Script"}, nullptr, 0, Mode::Get, 3, Format::Script, 0},
        {{"-m", "-o", "RAW"}, nullptr, 0, Mode::Get, 2, Format::Raw, 0},
        {{"-d"}, nullptr, 0, Mode::Get, 1, Format::Default, 0},
        {{"-d", "-m", "-o", "raw"}, nullptr, 0, Mode::Get, 1, Format::Raw, 0},
        {{"-o", "none", "-m"}, nullptr, 0, Mode::Get, 2, Format::None, 0},
        {{"-s", "docked"}, nullptr, 0, Mode::Set, 0, Format::Default, 1},
        {{"-s", "DOCKED"}, nullptr, 0, Mode::Set, 0, Format::Default, 1},
        {{"--set-state", "1"}, nullptr, 0, Mode::Set, 0, Format::Default, 1},
        {{"-s", "Operation", "-f"}, nullptr, 0, Mode::Set, 0, Format::Default, 2},
        {{"-s", "2"}, nullptr, 0, Mode::Set, 0, Format::Default, 2},
        {{"-s", "3"}, "Invalid BWC state", 1, Mode::Listen, 0, Format::Default, 0},
        {{"-s", "activation"}, "Invalid BWC state", 1, Mode::Listen, 0, Format::Default, 0},
        {{"-g", "-l"}, "Invalid argument combination", 1, Mode::Listen, 0, Format::Default, 0},
        {{"-d", "-s", "1"}, "Invalid argument combination", 1, Mode::Listen, 0, Format::Default, 0},
        {{"-l", "-s", "2"}, "Invalid argument combination", 1, Mode::Listen, 0, Format::Default, 0},
        {{"-g", "-o", "json"}, "Invalid output format", 1, Mode::Listen, 0, Format::Default, 0},
        {{"--bogus"}, "Unknown option --bogus", 1, Mode::Listen, 0, Format::Default, 0},
        {{"-s"}, "Missing argument for -s", 1, Mode::Listen, 0, Format::Default, 0},
        {{"-h"}, "", 0, Mode::Listen, 0, Format::Default, 0},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        Parsed p = parse(c.args);
        // Help is such a row too: its error is an empty string, not a null pointer, so it expects
        // no options, no message and status 0. The mode, flags, format and state of these rows are
        // fillers that are not compared.
        if (c.error) {
            EXPECT_FALSE(p.options);
            EXPECT_EQ(p.message, c.error);
            EXPECT_EQ(p.status, c.status);
            continue;
        }
        ASSERT_TRUE(p.options) << p.message;
        EXPECT_EQ(p.options->mode, c.mode);
        EXPECT_EQ(p.options->get_flags, c.flags);
        EXPECT_EQ(p.options->format, c.format);
        EXPECT_EQ(p.options->new_state, c.new_state);
    }
    // Listen mode can be asked for or fallen back to. The mode is the same in both cases, and this
    // flag alone tells them apart.
    EXPECT_TRUE(parse({}).options->defaulted_to_listen);
    EXPECT_FALSE(parse({"-l"}).options->defaulted_to_listen);
    EXPECT_TRUE(parse({"-s", "1", "-f", "-n"}).options->force);
    EXPECT_TRUE(parse({"-n"}).options->no_feedback);
}

// The program itself for what it answers before it touches the bus: exact output and status.
TEST(TarvishOptions, UsageFromTheProgram)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* error_line; // nullptr: no error line
    } cases[] = {
        {{"--help"}, 0, nullptr},
        {{"-h"}, 0, nullptr},
        {{"-g", "-l"}, 1, "Error: Invalid argument combination\n"},
        {{"-s", "3"}, 1, "Error: Invalid BWC state\n"},
        {{"-o", "xml", "-g"}, 1, "Error: Invalid output format\n"},
        {{"-x"}, 1, "Error: Unknown option -x\n"},
    };
    for (const auto& c : cases) {
        // g_spawn_sync takes non-const pointers, hence the casts. The pointed-to strings belong to
        // a literal and to the case table, which both outlive the call.
        std::vector<char*> argv{const_cast<char*>(TARVISH_BINARY)};
        for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        char* out = nullptr;
        char* err = nullptr;
        int wait = 0;
        GError* e = nullptr;
        ASSERT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                                 &out, &err, &wait, &e));
        // Both streams are copied into strings first, so the buffers from GLib can be freed before
        // any check runs.
        std::string so = out, se = err;
        g_free(out);
        g_free(err);
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(WEXITSTATUS(wait), c.status);
        EXPECT_EQ(so, "") << "usage goes to standard error";
        // The error line, if there is one, stands between the version line and the blank line
        // before "Usage:". For "-x" the text starts with the version, then "Error: Unknown option
        // -x", then the blank line.
        std::string want = "tarvish version " BWC_TEST_VERSION "\n";
        if (c.error_line) want += c.error_line;
        want += "\nUsage:\n  tarvish [OPTION";
        EXPECT_EQ(se.substr(0, want.size()), want);
        // The middle of the text is checked by looking for single phrases, so their order and
        // spacing between them are left open. The start and the end are compared exactly.
        for (const char* line : {"  -l, --listen", "Listen for dock change events (default)",
                                 "  -s, --set-state=<new state>", "Set BWC operating state",
                                 "  -o, --output-format=<output mode>", "This useful help text",
                                 "- Dock event listener"})
            EXPECT_NE(se.find(line), std::string::npos) << line;
        const std::string tail = "Valid operating states:\n  ACTIVATION\n  DOCKED\n  OPERATION\n"
                                 "  UNKNOWN\nValid output formats\n  DEFAULT\n  NONE\n  RAW\n"
                                 "  SCRIPT\n";
        // The sizes are unsigned: with a text shorter than the tail the subtraction below would
        // wrap round and substr would throw.
        ASSERT_GE(se.size(), tail.size());
        EXPECT_EQ(se.substr(se.size() - tail.size()), tail);
    }
}

// The options come from parse() rather than being filled in by hand, so the narrowing of flags for
// raw output is covered as well.
TEST(TarvishOutput, GetFormatsExactBytes)
{
    // State and switch are given independently and may disagree. State 1 with an open switch
    // prints UNDOCKED for "-g -o raw", which shows that the switch is what gets printed. Raw
    // output has no line end, and the default format closes with a blank line even when it shows
    // one value.
    struct Case {
        std::vector<std::string> args;
        uint32_t state;
        bool docked;
        const char* want;
    } cases[] = {
        {{"-g"}, 1, true, "Current BWC state: DOCKED (0x1)\n   Docking status: DOCKED\n\n"},
        {{"-g"}, 2, false, "Current BWC state: OPERATION (0x2)\n   Docking status: UNDOCKED\n\n"},
        {{"-m"}, 0, false, "Current BWC state: ACTIVATION (0x0)\n\n"},
        {{"-d"}, 0, true, "   Docking status: DOCKED\n\n"},
        {{"-g", "-o", "raw"}, 1, true, "DOCKED"},
        {{"-g", "-o", "raw"}, 1, false, "UNDOCKED"},
        {{"-m", "-o", "raw"}, 2, true, "OPERATION"},
        {{"-d", "-o", "raw"}, 2, false, "UNDOCKED"},
        {{"-g", "-o", "script"}, 3, true, "BWC_STATE=UNKNOWN\nDOCKED_STATE=DOCKED\n"},
        {{"-m", "-o", "script"}, 2, true, "BWC_STATE=OPERATION\n"},
        {{"-d", "-o", "script"}, 2, false, "DOCKED_STATE=UNDOCKED\n"},
        {{"-g", "-o", "none"}, 2, false, ""},
    };
    for (const auto& c : cases) {
        Parsed p = parse(c.args);
        ASSERT_TRUE(p.options);
        EXPECT_EQ(format_get(*p.options, c.state, c.docked), c.want) << c.args[0];
    }
    // The first value past UNKNOWN (3) and the largest possible one both take the fallback name.
    EXPECT_STREQ(state_name(4), "<INVALID>");
    EXPECT_STREQ(state_name(0xffffffff), "<INVALID>");
}

// A scripted system: answers in order, records every call.
struct FakeSystem : System {
    // Answers for get_state, in order. The last one stays and is given again: with {failure, 2}
    // the first call fails and each later one returns 2.
    std::deque<bwc::Result<uint32_t>> states;
    // Answers for change_state, each used once. When none is left, a change succeeds.
    std::deque<bwc::Status> changes;
    std::vector<std::string> failing_feedback;
    // The switch position does not change during a case, so docked() gives the same answer however
    // often it is asked.
    bwc::Result<bool> dock = true;
    std::vector<std::string> calls;
    bwc::Result<uint32_t> get_state() override
    {
        calls.push_back("get");
        // A case that scripts no state gets a failure here, since front() on an empty deque is
        // undefined.
        if (states.empty()) return bwc::fail("no state scripted");
        auto s = states.front();
        if (states.size() > 1) states.pop_front();
        return s;
    }
    bwc::Status change_state(uint32_t s) override
    {
        calls.push_back("change " + std::to_string(s));
        if (changes.empty()) return {};
        auto r = changes.front();
        changes.pop_front();
        return r;
    }
    bwc::Status feedback(const std::string& a) override
    {
        // The call is noted before the failure is decided, so a refused action still shows up in
        // the list.
        calls.push_back("feedback " + a);
        for (const auto& f : failing_feedback)
            if (f == a) return bwc::fail("feedback service unknown");
        return {};
    }
    bwc::Result<bool> docked() override
    {
        calls.push_back("docked");
        return dock;
    }
};

// Checks get and set mode by exit status, both texts and the order of calls. The state is read
// before the switch, and a failed state read ends the run before the switch is touched.
TEST(TarvishGetSet, Table)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bwc::Result<uint32_t> state;
        bwc::Result<bool> docked;
        int status;
        const char* out;
        const char* err;
        std::vector<std::string> calls;
    };
    const bwc::Result<uint32_t> no_state = bwc::fail("could not get BWC operating state, timeout");
    const bwc::Result<bool> no_switch = bwc::fail("unable to retrieve EV_SW state, No such device");
    // A scripted failure also proves that something was not asked: "-g -o raw" succeeds with an
    // unreadable state because it never calls get_state. Setting state 1 while in state 1 stops
    // after the report, unless -f is given, when "change 1" is still sent.
    const Case cases[] = {
        {"get both", {"-g"}, 2u, false, 0,
         "Current BWC state: OPERATION (0x2)\n   Docking status: UNDOCKED\n\n", "", {"get", "docked"}},
        {"raw reads only the switch", {"-g", "-o", "raw"}, no_state, true, 0, "DOCKED", "", {"docked"}},
        {"state read fails", {"-m"}, no_state, true, 1, "",
         "Could not get BWC state: fetch BWC state: could not get BWC operating state, timeout\n",
         {"get"}},
        {"switch read fails", {"-d"}, 1u, no_switch, 1, "",
         "Could not get BWC state: fetch docking status: unable to retrieve EV_SW state, No such "
         "device\n",
         {"docked"}},
        {"set to the current state", {"-s", "docked"}, 1u, true, 0,
         "Current BWC state: DOCKED (0x1)\n   Docking status: DOCKED\n\n"
         "Current state matches new state, aborting\n",
         "", {"get", "docked"}},
        {"set to the current state with force", {"-s", "docked", "-f"}, 1u, true, 0,
         "Current BWC state: DOCKED (0x1)\n   Docking status: DOCKED\n\n"
         "Attempting to change state: DOCKED -> DOCKED\n",
         "", {"get", "docked", "change 1"}},
        {"set another state", {"-s", "operation"}, 1u, false, 0,
         "Current BWC state: DOCKED (0x1)\n   Docking status: UNDOCKED\n\n"
         "Attempting to change state: DOCKED -> OPERATION\n",
         "", {"get", "docked", "change 2"}},
        {"set fails to read", {"-s", "1"}, no_state, true, 1, "",
         "Could not set BWC state: fetch BWC state: could not get BWC operating state, timeout\n",
         {"get"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem sys;
        sys.states = {c.state};
        sys.dock = c.docked;
        Parsed p = parse(c.args);
        ASSERT_TRUE(p.options);
        std::string out, err;
        // The rows hold get and set commands only, so what is not Get must be Set.
        int status = p.options->mode == Mode::Get ? run_get(sys, *p.options, out, err)
                                                  : run_set(sys, *p.options, out, err);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(sys.calls, c.calls);
    }

    // The read works here and the change itself is refused. The reason follows the general prefix
    // directly, without the "fetch" part that a failed read adds.
    FakeSystem sys;
    sys.states = {1u};
    sys.changes = {bwc::fail("could not set state, access denied")};
    Parsed p = parse({"-s", "2"});
    std::string out, err;
    EXPECT_EQ(run_set(sys, *p.options, out, err), 1);
    EXPECT_EQ(err, "Could not set BWC state: could not set state, access denied\n");
}

// Feeds the Listener dock events and checks which services it calls and whether it asks to quit.
TEST(TarvishListen, DockSwitchTable)
{
    struct Ev {
        uint16_t type = 5, code = 5;
        // How the event came about, numbered as in the input library's callbacks: 1 for the
        // position at registration, 2 for a change to 1, 4 for a change to another value.
        uint32_t kind;
        int32_t value;
    };
    struct Case {
        const char* name;
        bool no_feedback;
        std::deque<bwc::Result<uint32_t>> states;
        std::deque<bwc::Status> changes;
        std::vector<std::string> failing_feedback;
        std::vector<Ev> events;
        std::vector<std::string> calls;
        bool quits;
    };
    const bwc::Status refused = bwc::fail("could not set state, denied");
    // A value equal to the last one handled is dropped before the state is read, whatever its
    // kind. In the refused case the first 1 sends feedback and fails to change the state, the
    // second 1 is dropped, the 0 reads state 2 and finds nothing to do, and the last 1 is new
    // again, so feedback and change are repeated and now succeed. A failed state read also counts
    // as handled, so the same value does not bring another try.
    const Case cases[] = {
        {"docked at start in operation", false, {2u}, {}, {}, {{5, 5, 1, 1}},
         {"get", "feedback BEEPER_SHORT", "feedback VIBRATOR_SHORT", "change 1"}, true},
        {"docked at start, no feedback", true, {2u}, {}, {}, {{5, 5, 1, 1}}, {"get", "change 1"}, true},
        {"docked at start in docked, then undocked", false, {1u}, {}, {},
         {{5, 5, 1, 1}, {5, 5, 4, 0}}, {"get", "get", "change 2"}, true},
        {"undocked at start in operation: nothing", false, {2u}, {}, {}, {{5, 5, 1, 0}}, {"get"}, false},
        {"activation is never left", false, {0u}, {}, {}, {{5, 5, 1, 1}, {5, 5, 4, 0}, {5, 5, 2, 1}},
         {"get", "get", "get"}, false},
        {"the same value twice is handled once", false, {1u}, {}, {}, {{5, 5, 1, 1}, {5, 5, 4, 1}},
         {"get"}, false},
        {"a refused change is not retried for the same value", false, {2u}, {refused}, {},
         {{5, 5, 1, 1}, {5, 5, 4, 1}, {5, 5, 4, 0}, {5, 5, 2, 1}},
         {"get", "feedback BEEPER_SHORT", "feedback VIBRATOR_SHORT", "change 1", "get", "get",
          "feedback BEEPER_SHORT", "feedback VIBRATOR_SHORT", "change 1"},
         true},
        {"a failed state read is remembered", false, {bwc::fail("no service"), 2u}, {}, {},
         {{5, 5, 1, 1}, {5, 5, 4, 1}, {5, 5, 4, 0}}, {"get", "get"}, false},
        {"failed feedback still tries the next and the change", false, {2u}, {},
         {"BEEPER_SHORT"}, {{5, 5, 1, 1}},
         {"get", "feedback BEEPER_SHORT", "feedback VIBRATOR_SHORT", "change 1"}, true},
        {"spurious events are ignored", false, {2u}, {}, {}, {{1, 30, 2, 1}, {5, 5, 1, 0}}, {"get"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem sys;
        // Copied from the table, because the answers are taken out of the queue as they are used.
        sys.states = c.states;
        sys.changes = c.changes;
        sys.failing_feedback = c.failing_feedback;
        int quits = 0;
        Listener l(sys, c.no_feedback, [&] { ++quits; });
        for (const auto& e : c.events) {
            if (l.changed()) break; // the tool leaves its loop after a change
            l.on_event(100, 5, e.type, e.code, e.kind, e.value);
        }
        EXPECT_EQ(sys.calls, c.calls);
        EXPECT_EQ(l.changed(), c.quits);
        // Quit must be asked for exactly once after a successful change, and not at all after a
        // refused one.
        EXPECT_EQ(quits, c.quits ? 1 : 0);
    }
}

} // namespace
