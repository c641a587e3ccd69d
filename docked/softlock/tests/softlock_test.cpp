// The soft lock on a manual clock: re-evaluation table, the indication's timing, persisted values and
// their files, and the offload lock. LED, feedback and state requests are recorded with the clock's
// time; blocking work runs on the test's io_context so every step is deterministic.
#include "docked/softlock/softlock.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using bwc::softlock::SoftLock;

// One object plays both the LED and the feedback side, and the fixture notes its state requests
// here too. A single list therefore shows the order across all of them.
struct Recorder : bwc::lightctl::Lights, bwc::feedbackctl::Feedback {
    bwc::task::ManualTaskClock* clock = nullptr;
    bwc::task::Clock::time_point origin{};
    std::vector<std::string> events;
    void note(const std::string& what)
    {
        // The cast truncates, so the cycles due at 1333.3 and 2666.7 ms are recorded as 1333 and
        // 2666.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - origin).count();
        events.push_back(std::to_string(ms) + " " + what);
    }
    // Keeps what follows the last underscore: LED_STATE_BWC_UNASSIGNED_TAKEN becomes TAKEN.
    // Without an underscore, npos + 1 wraps to 0 and the whole text stays.
    static std::string tail(const std::string& s) { return s.substr(s.find_last_of('_') + 1); }
    bwc::Status SetLight(const std::string& s) override { return note("set " + tail(s)), bwc::Status{}; }
    bwc::Status ResetLight(const std::string& s) override { return note("reset " + tail(s)), bwc::Status{}; }
    bwc::Status ReplaceLight(const std::vector<std::string>& set, const std::vector<std::string>& cancel) override
    {
        std::string t = "replace";
        // '+' marks a state being set and '-' one being cancelled.
        for (const auto& s : set) t += " +" + tail(s);
        for (const auto& s : cancel) t += " -" + tail(s);
        note(t);
        return {};
    }
    void PerformFeedback(const std::string& effect) override { note(effect); }
};

class Lock : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/docked-softlock-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
        rec_.clock = &clock_;
    }
    void TearDown() override { (void)system(("rm -rf " + dir_).c_str()); }

    std::shared_ptr<SoftLock> make(bwc::softlock::Options o = {})
    {
        bwc::softlock::Deps d;
        d.ex = io_.get_executor();
        d.pool = io_.get_executor();
        d.lights = &rec_;
        d.feedback = &rec_;
        d.request_operation = [this] {
            rec_.note("ChangeState(2)");
            // Read at each request, so a test can choose the outcome after the lock was made.
            return operation_result_;
        };
        d.on_reboot_failure = [this] { rec_.note("exit"); };
        d.clock = &clock_;
        d.paths = {dir_ + sub_ + "/softlock_session.status", dir_ + sub_ + "/softlock.status"};
        return SoftLock::NewSoftLock(d, o);
    }
    void settle()
    {
        // poll() leaves the io_context stopped once it runs out of work; without the restart, the
        // next poll() would return at once and run nothing.
        io_.restart();
        io_.poll();
    }
    // Advances the clock in small steps up to `total`, running the tasks at each step.
    void run_for(std::chrono::milliseconds total)
    {
        // Timers are noticed at the first 10 ms step at or after they are due, and a total that is
        // no multiple of 10 is rounded up.
        for (auto t = 0ms; t < total; t += 10ms) {
            clock_.advance(10ms);
            settle();
        }
    }
    std::string slurp(const std::string& name) const
    {
        std::ifstream f(dir_ + "/" + name);
        if (!f) return "(missing)";
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    void put(const std::string& name, const std::string& text) const
    {
        ASSERT_TRUE(g_file_set_contents((dir_ + "/" + name).c_str(), text.c_str(), -1, nullptr));
    }
    std::vector<std::string> take()
    {
        auto e = std::move(rec_.events);
        // A moved-from vector has an unspecified content, so it is cleared to make the next take()
        // start empty.
        rec_.events.clear();
        return e;
    }

    std::string dir_;
    std::string sub_;  // a sub-directory for the files ("" for the directory itself)
    asio::io_context io_;
    bwc::task::ManualTaskClock clock_;
    Recorder rec_;
    bwc::Status operation_result_;
};

TEST_F(Lock, UndockedNotReadyIndicatesThreeTimesThenWaitsForTheDock)
{
    auto lock = make();
    EXPECT_TRUE(lock->Locked());
    lock->Undocked();
    settle();
    // Four periods on top of the cycle at 0: the first two advances play the second and third
    // cycle, the last two play nothing.
    for (int i = 0; i < 4; ++i) {
        clock_.advance(std::chrono::duration_cast<bwc::task::Clock::duration>(bwc::softlock::kIndicationPeriod));
        settle();
    }
    EXPECT_EQ(take(), (std::vector<std::string>{"0 replace +TAKEN", "0 VIBRATOR_S2", "0 BEEPER_S2", "1333 VIBRATOR_S2",
                                                "1333 BEEPER_S2", "2666 VIBRATOR_S2", "2666 BEEPER_S2"}));
    // Four periods are 5333 ms, and with these 600 ms the clock stands at 5933, the time of the
    // reset below.
    run_for(600ms);
    EXPECT_TRUE(take().empty());
    // The indication outlasts its sounds and runs until the dock ends it.
    EXPECT_TRUE(lock->indicating());
    lock->Docked();
    settle();
    EXPECT_EQ(take(), (std::vector<std::string>{"5933 reset TAKEN"}));
    EXPECT_FALSE(lock->indicating());
}

TEST_F(Lock, InTheDockTheIndicationBeepsOnlyAndWithoutSoundNothingIsPlayed)
{
    // Undocked then docked again and undocked at once keeps one indication with its LED state set.
    auto lock = make();
    lock->Undocked();
    settle();
    lock->Docked();
    // No settle() between the two calls, so the new task is spawned before the cancelled one has
    // cleaned up. The new one waits for its turn, which is why "reset TAKEN" comes before the
    // second "replace +TAKEN".
    lock->Undocked();
    settle();
    run_for(100ms);
    EXPECT_EQ(take(), (std::vector<std::string>{"0 replace +TAKEN", "0 VIBRATOR_S2", "0 BEEPER_S2", "0 reset TAKEN",
                                                "0 replace +TAKEN", "0 VIBRATOR_S2", "0 BEEPER_S2"}));
    lock->Docked();
    settle();
    // Discards the events of the first lock, so the list below belongs to the quiet one.
    take();

    // With sound off the LED state is shown and nothing is played.
    auto quiet = make({.feature_disabled = false, .sound_disabled = true});
    quiet->Undocked();
    settle();
    // 3000 ms covers the cycles due at 0, 1333 and 2666 ms after undocking. The LED event carries
    // 100 because the clock had already run that far.
    run_for(3000ms);
    EXPECT_EQ(take(), (std::vector<std::string>{"100 replace +TAKEN"}));
}

// Each case writes the readiness to the session file and builds a new lock from it. The clock is
// not advanced here, so the expected events all carry time 0 and the order is what counts.
TEST_F(Lock, ReEvaluationTable)
{
    struct Case {
        const char* name;
        bool ready;
        std::function<void(SoftLock&)> act;
        std::vector<std::string> want;
    } cases[] = {
        {"undock ready", true, [](SoftLock& l) { l.Undocked(); }, {"0 set OFF", "0 ChangeState(2)"}},
        {"dock ready", true, [](SoftLock& l) { l.Docked(); }, {}},
        {"connected while docked", false, [](SoftLock& l) { l.ConnectedToScu("A"); }, {}},
        {"ready while undocked, then connected", false,
         [this](SoftLock& l) {
             l.Undocked();
             // Lets the indication set its LED state and play the first cycle before the readiness
             // changes.
             settle();
             l.SetReadyForUse(true, false);
             l.ConnectedToScu("");  // no re-evaluation for an empty id
             // This call, not SetReadyForUse(), triggers the request. "reset TAKEN" comes last
             // because the cancelled task cleans up in the settle() after the case.
             l.ConnectedToScu("A");
         },
         {"0 replace +TAKEN", "0 VIBRATOR_S2", "0 BEEPER_S2", "0 replace +STANDBY -UNASSIGNED", "0 reset CHECKOUT",
          "0 set OFF", "0 ChangeState(2)", "0 reset TAKEN"}},
        {"ready while undocked, then disconnected", false,
         [this](SoftLock& l) {
             l.Undocked();
             settle();
             // With checkout pending, the checkout light is set instead of reset.
             l.SetReadyForUse(true, true);
             l.DisconnectedFromScu();
         },
         {"0 replace +TAKEN", "0 VIBRATOR_S2", "0 BEEPER_S2", "0 replace +STANDBY -UNASSIGNED", "0 set CHECKOUT",
          "0 set OFF", "0 ChangeState(2)", "0 reset TAKEN"}},
    };
    for (const auto& c : cases) {
        put("softlock_session.status", c.ready ? "{\"ReadyForUse\":true}" : "{\"ReadyForUse\":false}");
        auto lock = make();
        take();
        c.act(*lock);
        settle();
        EXPECT_EQ(take(), c.want) << c.name;
        // Ends an indication the case may have left running; its events are dropped by the take()
        // of the next case.
        lock->Docked();
        settle();
    }

    // A failed ChangeState ends the program.
    put("softlock_session.status", "{\"ReadyForUse\":true}");
    operation_result_ = bwc::fail("no service");
    auto lock = make();
    take();
    lock->Undocked();
    // No settle() is needed: the request and the failure handler run on the calling thread inside
    // Undocked().
    EXPECT_EQ(take(), (std::vector<std::string>{"0 set OFF", "0 ChangeState(2)", "0 exit"}));
}

TEST_F(Lock, PersistedValuesFilesAndReading)
{
    auto lock = make();
    lock->SetReadyForUse(true, false);
    EXPECT_EQ(slurp("softlock_session.status"), "{\"ReadyForUse\":true}");
    // Changing the readiness alone also writes the state file, here with both ids empty.
    EXPECT_EQ(slurp("softlock.status"), "{\"LockedToScu\":\"\",\"OffloadScu\":\"\"}");
    struct stat st{};
    ASSERT_EQ(stat((dir_ + "/softlock.status").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The quote in the id checks that escaping on write and parsing on read match.
    lock->SetScuLock("A\"1");
    lock->SetOffloadScu("B");
    EXPECT_EQ(slurp("softlock.status"), "{\"LockedToScu\":\"A\\\"1\",\"OffloadScu\":\"B\"}");

    auto again = make();
    EXPECT_TRUE(again->ReadyForUse());
    EXPECT_EQ(again->ScuLock(), "A\"1");
    EXPECT_EQ(again->OffloadScu(), "B");

    // One row per pair of file contents. They cover absent files, a key in other letter case with
    // garbage behind the object, a broken session file that does not keep the state file from
    // being read, and a member of the wrong type, which keeps its default and warns.
    struct Case {
        const char* session;  // nullptr: no file
        const char* state;
        bool ready;
        const char *locked, *offload;
        bool warned;
    } cases[] = {
        {"{\"ReadyForUse\":true}", nullptr, true, "", "", false},
        {nullptr, nullptr, false, "", "", false},
        {"{\"readyforuse\":true} {garbage", "{\"LockedToScu\":\"X\"}", true, "X", "", false},
        {"not json", "{\"LockedToScu\":\"X\",\"OffloadScu\":\"Y\"}", false, "X", "Y", true},
        {"{\"ReadyForUse\":true}", "{\"LockedToScu\":5}", true, "", "", true},
    };
    for (const auto& c : cases) {
        for (auto [name, text] : {std::pair{"softlock_session.status", c.session}, {"softlock.status", c.state}}) {
            if (text) put(name, text);
            else (void)unlink((dir_ + "/" + name).c_str());
        }
        ::testing::internal::CaptureStdout();
        // The files are read during construction, so the capture has to surround this call.
        auto l = make();
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(l->ReadyForUse(), c.ready) << c.session;
        EXPECT_EQ(l->ScuLock(), c.locked) << c.state;
        EXPECT_EQ(l->OffloadScu(), c.offload) << c.state;
        EXPECT_EQ(out.find("<4>softlock:failed to read softlock status: ") != std::string::npos, c.warned) << out;
    }

    // A disabled lock is ready, unlocked and never writes.
    put("softlock.status", "{\"LockedToScu\":\"X\",\"OffloadScu\":\"Y\"}");
    auto off = make({.feature_disabled = true});
    EXPECT_TRUE(off->ReadyForUse());
    // The lock in the file is ignored when disabled, while the configured offload controller is
    // still taken from it.
    EXPECT_EQ(off->ScuLock(), "");
    EXPECT_EQ(off->OffloadScu(), "Y");
    take();
    // Readiness stays true and no user-assigned light is touched. The checkout light gets false &&
    // true, hence the single reset.
    off->SetReadyForUse(false, true);
    off->SetScuLock("Z");
    EXPECT_TRUE(off->ReadyForUse());
    EXPECT_EQ(slurp("softlock.status"), "{\"LockedToScu\":\"X\",\"OffloadScu\":\"Y\"}");
    EXPECT_EQ(take(), (std::vector<std::string>{"0 reset CHECKOUT"}));
}

TEST_F(Lock, FailedWritesWarnAndKeepTheValuesInMemory)
{
    // The parent directory does not exist: reading counts as a missing file and gives no warning,
    // but each write fails.
    sub_ = "/no-such-dir";
    auto lock = make();
    ::testing::internal::CaptureStdout();
    lock->SetScuLock("A");
    std::string out = ::testing::internal::GetCapturedStdout();
    // Both writes fail, yet one warning is expected: the first failure, which is that of the state
    // file.
    EXPECT_EQ(out, "<4>softlock:failed to update softlock status: open " + dir_ + sub_ +
                       "/softlock.status.tmp: No such file or directory\n");
    EXPECT_EQ(lock->ScuLock(), "A");
}

TEST_F(Lock, OffloadLock)
{
    auto lock = make();
    // Nothing is locked or configured yet, so any controller may start.
    EXPECT_TRUE(lock->AcceptsOffloadFrom("B"));
    lock->SetOffloadScu("A");
    struct Step {
        const char* what;
        const char* scu;
        bool accepted;
    };
    // Mimics a request handler: an accepted manifests request also takes the lock, a recordings
    // request just asks.
    auto request = [&](const Step& s, bool manifests) {
        bool ok = lock->AcceptsOffloadFrom(s.scu);
        EXPECT_EQ(ok, s.accepted) << s.what;
        if (ok && manifests) lock->SetScuLock(s.scu);
    };
    // Refused because A is configured, so the lock is not taken for B.
    request({"manifests from B", "B", false}, true);
    request({"manifests from A", "A", true}, true);
    EXPECT_EQ(lock->ScuLock(), "A");
    EXPECT_EQ(lock->ScuOffloadLock(), "A");
    request({"recordings from A", "A", true}, false);
    request({"recordings from B", "B", false}, false);
    lock->SetScuLock("");  // both uploads report nothing left
    // With the upload lock cleared, the configured controller counts again.
    EXPECT_EQ(lock->ScuOffloadLock(), "A");
    lock->SetOffloadScu("");
    // Both ids are empty now, so B is accepted and takes the lock.
    request({"anyone once nothing is configured", "B", true}, true);
    EXPECT_EQ(lock->ScuOffloadLock(), "B");
    // Configuring C does not displace the lock held for B; the two requests below show B accepted
    // and C refused.
    lock->SetOffloadScu("C");
    request({"the upload lock wins over the configured controller", "B", true}, false);
    request({"C while locked to B", "C", false}, false);
}

} // namespace
