// The daemon: its command line (the installed program's exit status and standard error, and the
// values parsed), and the key and inactivity handlers on recording switches with the inactivity
// timer on a fake loop.
#include "companion/lumbrin/lumbrin_daemon.h"

#include "companion/lumbrin/ldx_wifi.h"
#include "fake_loop.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace lumbrin;

// Builds the complete text expected on standard error: the version line, an error paragraph if
// `error` is not empty, then the help. An empty `error` gives the form expected for -h and --help.
// The option test compares the whole text for equality, so a change of wording or spacing in the
// program's help has to be made here too.
std::string usage(const std::string& error)
{
    std::string s = "Ledrix Manager R0.3.1\n";
    if (!error.empty()) s += "\nError: " + error + "\n";
    // LUMBRIN_BIN is joined to its neighbours as a string literal, so the macro must expand to
    // one. run() starts the program by the same path, which is how the expected usage line comes
    // to name it.
    return s + "\nUsage: " LUMBRIN_BIN " [options] -c <cfg_file>\n\n Options:\n"
               "    --cfg-file         -c      Configuration file\n"
               "    --pairing-timeout  -p      Pair time (secs) after undock (default 300s)\n"
               "    --status-file      -s      File to store LDX status (e.g. pairing)\n"
               "    --disable-mmi      -D      Disable LED/plimsor feedback\n"
               "    --access-level     -a      LDX media access level (default 0)\n"
               "    --help             -h      Show help options\n\n"
               " LDX media access levels\n"
               "   0 ... none/no access\n"
               "   1 ... live view only\n"
               "   2 ... live + recorded content\n\n";
}

// Runs the program; its exit status and standard error.
std::pair<int, std::string> run(const std::vector<std::string>& args)
{
    std::string cmd = LUMBRIN_BIN;
    // Single quotes make the shell pass each argument on unchanged; an argument that itself holds
    // a single quote would break the command.
    for (const auto& a : args) cmd += " '" + a + "'";
    // The order of the redirections matters: standard error first takes over the pipe, then
    // standard output goes to /dev/null. The other way round both would be discarded and `out`
    // would stay empty.
    cmd += " 2>&1 >/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    // The pipe is read to its end before pclose, so a long output cannot block the child while the
    // parent waits for it.
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    // -1 stands for an abnormal end and equals no status in the table, so such a run fails the
    // comparison.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(LumbrinOptions, RefusedArgumentsExitWithTheirTextAndTheUsage)
{
    // 59 and 86401 lie just outside the accepted range of 60 to 86400; 0 is accepted as well, so
    // "-p 0" gets as far as the missing configuration file. In the last case the help wins
    // although "-a 7" would be refused on its own.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* error;  // "" for the help text
    } cases[] = {
        {{"-c", "/x", "-p", "59"}, 1, "Invalid pairing timeout"},
        {{"-c", "/x", "-p", "86401"}, 1, "Invalid pairing timeout"},
        {{"-c", "/x", "-p", "100x"}, 1, "Invalid pairing timeout"},
        {{"-c", "/x", "--pairing-timeout=-1"}, 1, "Invalid pairing timeout"},
        {{"-c", "/x", "-a", "3"}, 1, "Invalid LDX media access level"},
        {{"-c", "/x", "-a", "-1"}, 1, "Invalid LDX media access level"},
        {{"-c", "/x", "--access-level", "2x"}, 1, "Invalid LDX media access level"},
        {{"-p", "0"}, 1, "Missing configuration file"},
        {{"-c", "/x", "-q"}, 1, "Illegal argument"},
        {{"-c", "/x", "--no-such"}, 1, "Illegal argument"},
        {{"-c"}, 1, "Illegal argument"},
        {{"-h"}, 0, ""},
        {{"--help", "-a", "7"}, 0, ""},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const auto& a : c.args) what += a + " ";
        SCOPED_TRACE(what);
        auto [status, err] = run(c.args);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(err, usage(c.error));
    }
}

// Calls the parser in this process to see the values themselves. A leading 0x or 0 selects the
// base: "0x3c" is 3*16+12 = 60, and "0250" is 2*64+5*8 = 168. "0abc" counts as 0 and is accepted,
// unlike "100x" in the table of refused arguments.
TEST(LumbrinOptions, AcceptedValuesWithBaseDetection)
{
    struct Case {
        std::vector<std::string> args;
        uint32_t timeout;
        uint32_t level;
    } cases[] = {
        {{}, 300, 0},
        {{"-p", "0"}, 0, 0},
        {{"-p", "0abc"}, 0, 0},
        {{"-p", "08"}, 0, 0},  // octal: reads as 0, which switches the limit off
        {{"-p", "0x3c"}, 60, 0},
        {{"-p", "60"}, 60, 0},
        {{"-p", "86400"}, 86400, 0},
        {{"-p", "0250"}, 168, 0},
        {{"-a", "0x2"}, 300, 2},
        {{"--access-level", "1"}, 300, 1},
        {{"-a", "00"}, 300, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"lumbrin", "-c", "/etc/ldx/cfg.json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The pointers lead into the strings of `args`, so `args` must be complete before this
        // loop and stay unchanged until the parser has returned.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        // Ends the array with a null pointer as main() receives it; the count passed on is
        // args.size(), which leaves it out.
        argv.push_back(nullptr);
        lumbrin_options o;
        std::string err;
        // The parser runs once per case in the same process, so each call has to start again at
        // the first argument, whatever the call before it left behind.
        auto status = lumbrin_parse_options(int(args.size()), argv.data(), &o, &err);
        // Three arguments are fixed, so index 3 and 4 are the option and value of the case; the
        // first case adds none and must not index them.
        SCOPED_TRACE(args.size() > 3 ? args[3] + " " + args[4] : "defaults");
        ASSERT_FALSE(status) << err;
        EXPECT_EQ(o.pairing_timeout_s, c.timeout);
        EXPECT_EQ(o.access_level, c.level);
        EXPECT_EQ(o.cfg_file, "/etc/ldx/cfg.json");
        EXPECT_FALSE(o.status_file);
    }
    // Covers the long options with the value joined by "=" and as a separate argument, and the
    // flag that takes no value.
    std::vector<std::string> args = {"lumbrin", "--cfg-file=/c", "--status-file", "/s", "-D"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    lumbrin_options o;
    std::string err;
    ASSERT_FALSE(lumbrin_parse_options(int(args.size()), argv.data(), &o, &err));
    EXPECT_EQ(o.cfg_file, "/c");
    EXPECT_EQ(o.status_file, "/s");
    EXPECT_TRUE(o.disable_mmi);
}

// ---- handlers ------------------------------------------------------------------------------

struct RecordingSwitch : ApSwitch {
    // The defaults describe a unit ready to be switched on: one request, which is valid, the
    // window open and the access point off. `requests` and `valid_requests` are separate so that a
    // test can have requests of which none is valid.
    int requests = 1, valid_requests = 1, clients = 0;
    bool window = true;
    uint32_t state = LDX_WIFI_STATE_INACTIVE;
    std::string fail;  // a call that fails: "ap on", "ap off", "web on", "web off", "tokens"
    std::vector<std::string> calls;

    int scu_requests(bool only_valid) override { return only_valid ? valid_requests : requests; }
    int registered_clients() override { return clients; }
    bool window_open() override { return window; }
    uint32_t ap_state() override { return state; }
    bool set_ap_enabled(bool on, GError** error) override
    {
        // The state changes only after the step succeeded. A refused "ap off" therefore leaves
        // ap_state() at active, as a radio that stays on would.
        if (!step(on ? "ap on" : "ap off", error)) return false;
        state = on ? LDX_WIFI_STATE_ACTIVE : LDX_WIFI_STATE_INACTIVE;
        return true;
    }
    bool webserver_enable(GError** error) override { return step("web on", error); }
    bool webserver_disable(GError** error) override { return step("web off", error); }
    void collectors(bool run) override { calls.push_back(run ? "collectors on" : "collectors off"); }
    void reset_call_counters() override { calls.push_back("reset counters"); }
    bool clear_session_tokens(GError** error) override { return step("tokens", error); }
    bool state_event(uint32_t event) override
    {
        calls.push_back("event " + std::to_string(event));
        return true;
    }
    // Records the call before deciding its result, so a refused call shows up in `calls` too. With
    // `fail` empty no name matches and every step succeeds; otherwise the named step returns false
    // with `error` set.
    bool step(const std::string& what, GError** error)
    {
        calls.push_back(what);
        if (what != fail) return true;
        g_set_error(error, g_quark_from_static_string("test"), 1, "%s refused", what.c_str());
        return false;
    }
};

// Connects the real handlers and the real named timer to the recording switch and the fake loop.
// The timer is created ready, not running, so a test that finds it running knows that a handler
// started it.
struct Handlers : ::testing::Test {
    void SetUp() override
    {
        d.ap = &sw;
        d.loop = &loop;
        d.inactivity = ldx_util_timer_new(kInactivityTimerName, LDX_TIMER_READY, kWifiInactivityS * 1000, false,
                                          &lumbrin_wifi_inactivity, &d, loop);
        ASSERT_NE(d.inactivity, nullptr);
    }
    // Runs before the fixture's members are destroyed, so the loop the timer was created on still
    // exists.
    void TearDown() override { ldx_util_timer_destroy(d.inactivity); }
    uint32_t timer_state() { return ldx_util_timer_get_status(d.inactivity, nullptr); }
    lumbrin_daemon d;
    RecordingSwitch sw;
    lumbrin::testing::FakeLoop loop;
};

TEST_F(Handlers, ToggleWifi)
{
    using V = std::vector<std::string>;
    // The full switch-on. "event 2" is the pairing indication: by then the access point is active,
    // a request is valid and the window is open. With paired devices only and the window closed,
    // "event 6" takes its place.
    const V on = {"web on", "ap on", "collectors on", "reset counters", "event 2", "event 3"};
    struct Case {
        const char* name;
        int requests, clients;
        uint32_t state;
        bool window;
        std::string fail;
        V calls;
        uint32_t timer;  // the inactivity timer's state afterwards
    } cases[] = {
        {"no requests and no devices: nothing at all", 0, 0, LDX_WIFI_STATE_INACTIVE, true, "", {}, LDX_TIMER_READY},
        {"access point off: web server, AP, collectors, event 3", 1, 0, LDX_WIFI_STATE_INACTIVE, true, "", on,
         LDX_TIMER_RUNNING},
        {"paired devices only, window closed", 0, 2, LDX_WIFI_STATE_INACTIVE, false, "",
         {"web on", "ap on", "collectors on", "reset counters", "event 6", "event 3"}, LDX_TIMER_RUNNING},
        {"already on: event 3 only, timer not restarted", 1, 0, LDX_WIFI_STATE_ACTIVE, true, "", {"event 3"},
         LDX_TIMER_READY},
        {"web server fails: AP left off", 1, 0, LDX_WIFI_STATE_INACTIVE, true, "web on", {"web on", "event 7"},
         LDX_TIMER_READY},
        {"AP or DHCP fails: AP and web server off again", 1, 0, LDX_WIFI_STATE_INACTIVE, true, "ap on",
         {"web on", "ap on", "ap off", "web off", "event 7"}, LDX_TIMER_READY},
        {"state error", 1, 0, LDX_WIFI_STATE_ERROR, true, "", {"event 7"}, LDX_TIMER_READY},
        {"no back end", 1, 0, LDX_WIFI_STATE_UNKNOWN, true, "", {"event 7"}, LDX_TIMER_READY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigned in place, so d.ap stays valid while the calls and the state of the previous
        // case are dropped.
        sw = RecordingSwitch{};
        sw.requests = sw.valid_requests = c.requests;
        sw.clients = c.clients;
        sw.state = c.state;
        sw.window = c.window;
        sw.fail = c.fail;
        // An earlier case may have left the timer running. It is stopped and then put back to
        // ready by hand, so that ready after the toggle proves the handler did not start it.
        ldx_util_timer_disable(d.inactivity);
        d.inactivity->state = LDX_TIMER_READY;
        lumbrin_toggle_wifi(1, 0, &d);
        EXPECT_EQ(sw.calls, c.calls);
        EXPECT_EQ(timer_state(), c.timer);
    }
}

TEST_F(Handlers, AnUnknownKeyEventIsHandledAllTheSame)
{
    lumbrin_toggle_wifi(1, 5, &d);
    // The switch starts inactive, so a final "event 3" means the key event was not turned away.
    EXPECT_EQ(sw.calls.back(), "event 3");
}

// The expiry handler goes through all four steps even when one is refused, and reports event 7
// instead of event 1. Only a refused "ap off" arms the timer again, since the access point is then
// still active.
TEST_F(Handlers, InactivitySwitchesOffAndRearmsWhileTheRadioStaysOn)
{
    using V = std::vector<std::string>;
    struct Case {
        std::string fail;
        V calls;
        bool rearmed;
    } cases[] = {
        {"", {"ap off", "web off", "collectors off", "tokens", "event 1"}, false},
        {"ap off", {"ap off", "web off", "collectors off", "tokens", "event 7"}, true},
        {"web off", {"ap off", "web off", "collectors off", "tokens", "event 7"}, false},
        {"tokens", {"ap off", "web off", "collectors off", "tokens", "event 7"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("failing: " + c.fail);
        // The fresh switch is inactive again. Left active, the toggle would only send event 3 and
        // not start the timer.
        sw = RecordingSwitch{};
        lumbrin_toggle_wifi(1, 0, &d);
        ASSERT_EQ(timer_state(), LDX_TIMER_RUNNING);
        sw.calls.clear();
        sw.fail = c.fail;
        // An API call restarts the time: nothing happens 300 s after the switch-on.
        loop.advance_ms(200 * 1000);
        // Traced from the switch-on: the keepalive comes at 200 s, at 400 s only 200 s have passed
        // since then and nothing happens, and at 500 s the 300 s are full and the handler runs.
        lumbrin_connection_keepalive(&d);
        loop.advance_ms(200 * 1000);
        EXPECT_TRUE(sw.calls.empty());
        loop.advance_ms(100 * 1000);
        EXPECT_EQ(sw.calls, c.calls);
        EXPECT_EQ(timer_state(), c.rearmed ? LDX_TIMER_RUNNING : LDX_TIMER_EXPIRED);
        if (c.rearmed) {
            // The next try, 300 s later, switches it off.
            sw.fail.clear();
            sw.calls.clear();
            loop.advance_ms(300 * 1000);
            // The parentheses keep the macro from splitting the braced list at its commas.
            EXPECT_EQ(sw.calls, (V{"ap off", "web off", "collectors off", "tokens", "event 1"}));
            EXPECT_EQ(timer_state(), LDX_TIMER_EXPIRED);
        }
        // Expired stays expired until the next switch-on.
        sw.calls.clear();
        // 600 s is twice the timer's period, so a timer still armed would have fired and left
        // calls behind.
        loop.advance_ms(600 * 1000);
        EXPECT_TRUE(sw.calls.empty());
    }
}

// Event 2 needs all three: a valid request, the access point active and the window open. If one is
// missing the result is event 6. `requests` stays at 1 throughout, so the case with no valid
// request shows that only valid ones count.
TEST_F(Handlers, PairingIndication)
{
    struct Case {
        int valid;
        uint32_t state;
        bool window;
        const char* event;
    } cases[] = {
        {1, LDX_WIFI_STATE_ACTIVE, true, "event 2"},   {0, LDX_WIFI_STATE_ACTIVE, true, "event 6"},
        {1, LDX_WIFI_STATE_INACTIVE, true, "event 6"}, {1, LDX_WIFI_STATE_ACTIVE, false, "event 6"},
        {3, LDX_WIFI_STATE_ERROR, true, "event 6"},
    };
    for (const Case& c : cases) {
        sw = RecordingSwitch{};
        sw.valid_requests = c.valid;
        sw.state = c.state;
        sw.window = c.window;
        lumbrin_pairing_indication(&d);
        EXPECT_EQ(sw.calls, std::vector<std::string>{c.event});
    }
}

} // namespace
