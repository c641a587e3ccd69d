// The installed kestrove in the sandbox: start-up failures and their exit status, and a boot
// against the simulated platform, sarvik and plimsor with the key device mocked: readiness after
// both recorders, the overlay text, and the shutdown on SIGTERM.
#include "tests/bed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <fstream>

namespace {

namespace h = bwc::harness;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The path the daemon opens. Boot::start maps it to the mock's socket, so no real device is
// needed.
constexpr const char* kKeyDevice = "/dev/input/event2";

// Covers a bad command line and a missing rules file. The second gets a longer limit because its
// exit goes through the shutdown, which takes at least 5 s here.
TEST(KestroveDaemon, FatalStartUpFailuresExit1AfterTheShutdown)
{
    {
        auto r = h::run({.argv = {"/usr/bin/kestrove", "--no-such-option"}}, 10s);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->status.code, 1) << r->status.describe();
    }
    unlink(KESTROVE_RULES_PATH);
    const gint64 start = g_get_monotonic_time();
    auto r = h::run({.argv = {"/usr/bin/kestrove", "-n"}}, 30s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status.code, 1) << r->status.describe();
    // Both sides are in microseconds, and the measured time includes starting the process.
    EXPECT_GE(g_get_monotonic_time() - start, 5 * G_USEC_PER_SEC);
    // The output and error streams are joined, so the check holds whichever one the daemon logs
    // to.
    EXPECT_THAT(r->out() + r->err(), HasSubstr("Failed to create tule, kestrove will exit"));
    EXPECT_THAT(r->out() + r->err(), HasSubstr("Kestrove shutting down"));
}

// The peers, the key device and the rules of a boot in operating state 2.
struct Boot {
    // Prepares everything the daemon reads at start, so it has to finish before start(). Failures
    // are reported with ADD_FAILURE because the ASSERT macros return a value-less return, which a
    // constructor does not allow; keys or notify then stay null.
    Boot()
    {
        bed.start("", {"--value", "systemd.DefaultTarget='bwc-running.target'"});
        std::string rules_text;
        {
            // The inner scope closes the file for reading before it is opened again below, which
            // truncates it.
            std::ifstream in(KESTROVE_RULES_PATH);
            rules_text.assign(std::istreambuf_iterator<char>(in), {});
        }
        // The extra rule goes in front of the last closing tag, so the document stays well formed.
        // It ties button 1001 in status 1001 to action 3200.
        const auto end = rules_text.rfind("</kestrove_rules>");
        if (end == std::string::npos) ADD_FAILURE() << "no rules file";
        else rules_text.insert(end, "<input_rule id=\"1001\" status=\"1001\"><action id=\"3200\" method=\"3200\"/></input_rule>\n");
        std::ofstream(KESTROVE_RULES_PATH) << rules_text;
        // The button id matches the rule added above, and ev_code 260 is the code that the key
        // press in the boot test sends.
        std::ofstream("/etc/kestrove/input.xml") << R"(<kestrove_input_def>
          <button id="1001" longpress_threshold="1500" press_state="1" ev_code="260" name="Main"/>
        </kestrove_input_def>)";
        auto k = bwc::devmock::InputDevice::create(dir.file("keys"));
        if (!k) ADD_FAILURE() << k.error().message();
        else keys = std::move(*k);
        auto n = h::NotifySocket::create();
        if (!n) ADD_FAILURE() << n.error().message();
        else notify = std::move(*n);
    }
    std::unique_ptr<h::Process> start()
    {
        std::map<std::string, std::string> env;
        for (const auto& kv : bwc::devmock::child_env(bwc::devmock::map_value({{kKeyDevice, keys->socket_path()}}))) {
            // Split at the first '=' only, so a value that contains '=' itself stays whole:
            // "A=b=c" gives A and "b=c".
            auto eq = kv.find('=');
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        // A map insert keeps existing entries, so a name already set by the device mock would not
        // be replaced.
        env.insert(notify->env());
        auto p = h::Process::start({.argv = {"/usr/bin/kestrove"}, .env = env});
        if (!p) {
            ADD_FAILURE() << p.error().message();
            return nullptr;
        }
        return std::move(*p);
    }
    // Members are destroyed in reverse order, so the socket and the key device go before the
    // peers. A daemon declared after its Boot is gone before all of them.
    kestrove_bed::Bed bed;
    h::TempDir dir;
    std::unique_ptr<bwc::devmock::InputDevice> keys;
    std::unique_ptr<h::NotifySocket> notify;
};

TEST(KestroveDaemon, ACrashRestartEndsTheOldRecordersAndStillNotifiesReadiness)
{
    Boot boot;
    g_mkdir_with_parents("/run/kestrove", 0755);
    // Stands in for the file a killed daemon leaves. It has to exist before the start, and the
    // made-up ids let the test recognise the two destroy calls.
    std::ofstream(KESTROVE_OPSTATE_RUN_PATH) << "[operation]\nstealth_mode_on=false\nmute_enabled=false\n"
                                                 "recording_state=1\n\n[crash]\nmain_recorder=dead-1\n"
                                                 "scrubbing_recorder=dead-2\n";
    auto daemon = boot.start();
    ASSERT_TRUE(daemon);
    auto ready = boot.notify->wait_for("READY=1", 60s);
    ASSERT_TRUE(ready) << ready.error().message() << daemon->tail(30);
    auto destroys = boot.bed.recording_calls("DestroyRecorder");
    ASSERT_GE(destroys.size(), 2u);
    // The order is fixed: main_recorder first, then scrubbing_recorder.
    EXPECT_THAT(destroys[0].args.print(), HasSubstr("dead-1"));
    EXPECT_THAT(destroys[1].args.print(), HasSubstr("dead-2"));
    EXPECT_EQ(boot.bed.recording_calls("CreateRecorder").size(), 2u);
    EXPECT_TRUE(daemon->has_line("Recovered from crash, keep the operation state before crash"));
    ASSERT_TRUE(daemon->signal(SIGTERM));
    auto status = daemon->wait(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->describe();
}

TEST(KestroveDaemon, BootsToReadinessWithTheOverlayAndShutsDownOnSigterm)
{
    Boot boot;
    kestrove_bed::Bed& bed = boot.bed;
    auto daemon = boot.start();
    ASSERT_TRUE(daemon);
    auto& keys = boot.keys;
    auto ready = boot.notify->wait_for("READY=1", 60s);
    ASSERT_TRUE(ready) << ready.error().message() << daemon->tail(30);
    // No wait is needed: readiness is reported only after both recorders exist.
    EXPECT_EQ(bed.recording_calls("CreateRecorder").size(), 2u);
    auto overlays = bed.sim_->control.value("overlay.Overlays");
    ASSERT_TRUE(overlays);
    EXPECT_THAT(overlays->print(), HasSubstr("'Text': '%F %T ACCC8E5D0A17'"));

    // A press of the main key, stamped now as the kernel does, starts both recorders.
    auto press = [&](int32_t value) {
        // The monotonic time in microseconds is split into seconds and the remainder: 12500000
        // becomes 12 and 500000. Type 1 is a key event, with value 1 for down and 0 for up.
        const gint64 now = g_get_monotonic_time();
        keys->send({{now / G_USEC_PER_SEC, now % G_USEC_PER_SEC, 1, 260, value}});
    };
    press(1);
    press(0);
    EXPECT_TRUE(h::wait_until([&] { return bed.recording_calls("StartRecording").size() == 2; }, 10s))
        << daemon->tail(30);

    const gint64 term = g_get_monotonic_time();
    ASSERT_TRUE(daemon->signal(SIGTERM));
    auto status = daemon->wait(20s);
    ASSERT_TRUE(status) << daemon->tail(30);
    EXPECT_TRUE(status->success()) << status->describe();
    // The power-off sound was stamped at shutdown: about 3 s of exit delay, never more.
    const gint64 took = g_get_monotonic_time() - term;
    EXPECT_GE(took, 2500000);
    // The upper bound leaves room for ending the recording that the key press started, on top of
    // the exit delay.
    EXPECT_LT(took, 8000000);
    EXPECT_TRUE(daemon->has_line("Kestrove shutting down"));
    EXPECT_TRUE(daemon->has_line("Delay [0-9]+us before exiting"));
    EXPECT_EQ(bed.recording_calls("DestroyRecorder").size(), 2u);
    overlays = bed.sim_->control.value("overlay.Overlays");
    ASSERT_TRUE(overlays);
    // An empty dictionary prints with its type in front. It shows that the shutdown removed the
    // overlay.
    EXPECT_EQ(overlays->print(), "@a{sa{ss}} {}");
}

} // namespace
