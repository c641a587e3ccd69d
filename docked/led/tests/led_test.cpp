// LED request composition, the input reader on a mocked "/dev/input/event2" and the light-up
// timing on a manual clock. Everything runs on one io_context; blocking work is "offloaded" to the
// same executor so the order of events is deterministic.
#include "docked/led/led.h"

#include "input_device.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <linux/input.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using bwc::devmock::InputDevice;

// Implements just the three basic requests and logs them as text, so the composite operations
// inherited from Lights run their real code and leave a readable trace.
struct FakeLights : bwc::lightctl::Lights {
    std::vector<std::string> calls;
    std::string fail_on;
    // Logs the request before deciding whether to refuse it, so a refused request still counts in
    // calls. An empty fail_on refuses nothing.
    bwc::Status record(std::string c)
    {
        calls.push_back(c);
        if (!fail_on.empty() && c.find(fail_on) != std::string::npos) return bwc::fail("refused");
        return {};
    }
    // Shortens each state to the part after its last underscore and joins them with commas:
    // LED_STATE_BWC_MASK_STORAGE and LED_STATE_BWC_MASK_BATTERY give "STORAGE,BATTERY". A name
    // without an underscore is kept whole, because npos + 1 wraps to 0.
    static std::string join(const std::vector<std::string>& v)
    {
        std::string s;
        for (const auto& x : v) s += (s.empty() ? "" : ",") + x.substr(x.find_last_of('_') + 1);
        return s;
    }
    bwc::Status SetLight(const std::string& s) override { return record("set " + join({s})); }
    bwc::Status ResetLight(const std::string& s) override { return record("reset " + join({s})); }
    bwc::Status ReplaceLight(const std::vector<std::string>& set, const std::vector<std::string>& cancel) override
    {
        return record("replace [" + join(set) + "] [" + join(cancel) + "]");
    }
};

TEST(Lights, CompositeRequests)
{
    FakeLights l;
    ASSERT_TRUE(l.InitLights());
    EXPECT_EQ(l.calls, (std::vector<std::string>{"set BATTERY", "set STORAGE", "set PROGRESS", "set BOOTED",
                                                 "replace [] [OFF]"}));
    l.calls.clear();
    (void)l.SetUserAssigned(true);
    (void)l.SetUserAssigned(false);
    (void)l.SetReadyForCheckout(true);
    (void)l.SetReadyForCheckout(false);
    (void)l.ResetSoftLocked();
    (void)l.SetStorageError(true);
    (void)l.lightUp(true);
    (void)l.lightUp(false);
    // The last two entries look inverted because the states are masks: lighting up cancels them,
    // and going dark sets them again.
    EXPECT_EQ(l.calls, (std::vector<std::string>{"replace [STANDBY] [UNASSIGNED]", "replace [UNASSIGNED] [STANDBY]",
                                                 "set CHECKOUT", "reset CHECKOUT", "reset TAKEN", "set ERROR",
                                                 "replace [] [STORAGE,BATTERY]", "replace [STORAGE,BATTERY] []"}));

    // InitLights stops at its first failure and says so.
    FakeLights f;
    // Matches the third request of InitLights, after BATTERY and STORAGE. Three logged calls
    // therefore mean that BOOTED and the final replace were never attempted.
    f.fail_on = "PROGRESS";
    auto r = f.InitLights();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "InitLights: refused");
    EXPECT_EQ(f.calls.size(), 3u);
}

TEST(Inputs, RecordLayout)
{
    // A 64-bit input_event: 16 bytes of timestamp, then type at 16, code at 18 and a signed 32-bit
    // value at 20, all little-endian here. Bytes fe ff ff ff are 0xfffffffe, which reads as -2.
    uint8_t rec[24] = {};
    rec[16] = 5;
    rec[18] = 0x94;
    rec[20] = 0xfe;
    rec[21] = 0xff;
    rec[22] = 0xff;
    rec[23] = 0xff;
    auto e = bwc::inputs::parse_record(rec);
    EXPECT_EQ(e.Key, 5);
    EXPECT_EQ(e.Code, 0x94);
    EXPECT_EQ(e.Value, -2);
}

// Gives each test its own mock device, reached through a socket in a fresh temporary directory,
// plus one io_context and a manual clock shared by everything the test starts.
class Device : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so this must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/docked-led-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
        auto d = InputDevice::create(dir_ + "/event2.sock");
        ASSERT_TRUE(d) << d.error().message();
        dev_ = std::move(*d);
        // Maps the real device path to the mock's socket. It is set before the test body runs, and
        // so before any dispatcher opens that path.
        setenv("BWC_DEVMOCK", bwc::devmock::map_value({{path_, dev_->socket_path()}}).c_str(), 1);
    }
    void TearDown() override
    {
        // The mock goes first, since its socket lives in the directory removed next.
        dev_.reset();
        (void)system(("rm -rf " + dir_).c_str());
    }
    // Runs the io_context until `pred` holds (bounded).
    template <class P>
    bool run_until(P pred, std::chrono::milliseconds limit = 3000ms)
    {
        // The limit is measured in real time and is unaffected by the manual clock.
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            io_.run_for(5ms);
            // run_for leaves the context stopped when it runs out of work, and a stopped context
            // returns at once without running later handlers. restart makes the next pass
            // effective.
            io_.restart();
        }
        return true;
    }
    // The predicate never holds, so this keeps handling events for the whole of d. Use it before
    // checking that something did not happen.
    void settle(std::chrono::milliseconds d = 30ms) { (void)run_until([] { return false; }, d); }
    std::shared_ptr<bwc::inputs::EventDispatcher> dispatcher()
    {
        bwc::inputs::Options o;
        o.path = path_;
        // Captures the fixture, which must outlive the dispatcher's use of this callback.
        o.on_open_failure = [this](const bwc::Error&) { open_failed_ = true; };
        o.clock = &clock_;
        return bwc::inputs::EventDispatcher::Create(io_.get_executor(), io_.get_executor(), o);
    }

    const std::string path_ = "/dev/input/event2";
    std::string dir_;
    std::unique_ptr<InputDevice> dev_;
    asio::io_context io_;
    // Moves only when a test calls advance, so long waits cost no real time.
    bwc::task::ManualTaskClock clock_;
    bool open_failed_ = false;
};

TEST_F(Device, SwitchRecordsOfAnyCodeReachTheCallbackAndKeysReachListenersInOrder)
{
    auto d = dispatcher();
    std::vector<std::string> seen;
    d->RegisterForDockEvents([&](uint16_t t, uint16_t c, int32_t v) {
        seen.push_back("sw " + std::to_string(t) + "/" + std::to_string(c) + "=" + std::to_string(v));
    });
    auto q1 = std::make_shared<bwc::inputs::KeyQueue>(io_.get_executor(), 0);
    auto q2 = std::make_shared<bwc::inputs::KeyQueue>(io_.get_executor(), 0);
    d->RegisterForKeyEvents(q1);
    d->RegisterForKeyEvents(q2);
    // The queue and name are passed by value so that they live in the coroutine frame across
    // suspensions. The closure itself is not copied there, so it has to stay a named local for as
    // long as the coroutines run.
    auto take = [&](std::shared_ptr<bwc::inputs::KeyQueue> q, std::string name) -> asio::awaitable<void> {
        for (;;) {
            auto [ec, ev] = co_await q->async_receive(bwc::task::use_nothrow);
            if (ec) co_return;
            seen.push_back(name + " " + std::to_string(ev.Code) + "=" + std::to_string(ev.Value));
        }
    };
    asio::co_spawn(io_, take(q1, "k1"), asio::detached);
    asio::co_spawn(io_, take(q2, "k2"), asio::detached);
    // Records are sent only once the reader has opened the device.
    ASSERT_TRUE(run_until([&] { return dev_->open_count() >= 1; }));

    dev_->send({{0, 0, EV_SW, SW_DOCK, 0}, {0, 0, EV_KEY, 148, 1}, {0, 0, EV_SW, 9, 1}, {0, 0, EV_SYN, 0, 0},
                {0, 0, EV_KEY, 148, 0}});
    // Five records give six entries: two switch records go to the one callback, two key records go
    // to both queues, and the EV_SYN record adds nothing.
    ASSERT_TRUE(run_until([&] { return seen.size() == 6; })) << seen.size();
    EXPECT_EQ(seen, (std::vector<std::string>{"sw 5/5=0", "k1 148=1", "k2 148=1", "sw 5/9=1", "k1 148=0",
                                              "k2 148=0"}));

    // A short record delivers nothing; the next whole one is read.
    seen.clear();
    // Three bytes, where a whole record takes 24.
    dev_->send_raw({1, 2, 3});
    settle(50ms);
    d->UnregisterForKeyEvents(q2);
    dev_->send(EV_KEY, 30, 1);
    ASSERT_TRUE(run_until([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen[0], "k1 30=1");

    d->Stop();
    // Sent after Stop, so it must not reach k1: seen still holds just the earlier entry.
    dev_->send(EV_KEY, 31, 1);
    EXPECT_TRUE(run_until([&] { return d->ended(); }));
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(Device, UnpluggedDeviceEndsTheReaderAndAMissingOneIsFatal)
{
    auto d = dispatcher();
    ASSERT_TRUE(run_until([&] { return dev_->open_count() >= 1; }));
    settle();
    dev_->unplug();
    EXPECT_TRUE(run_until([&] { return d->ended(); }));
    // A reader waiting to retry would show up as a sleeper on the manual clock.
    EXPECT_EQ(clock_.sleepers(), 0u);  // no back-off loop: it ended

    // Hang-up without an error condition: end of file, the same end.
    dev_->plug();
    auto again = dispatcher();
    ASSERT_TRUE(run_until([&] { return dev_->open_count() >= 1; }));
    settle();
    dev_->unplug(false);
    EXPECT_TRUE(run_until([&] { return again->ended(); }));
    EXPECT_EQ(clock_.sleepers(), 0u);

    auto missing = dispatcher();  // the device refuses opens while unplugged
    EXPECT_TRUE(run_until([&] { return missing->ended(); }));
    EXPECT_TRUE(open_failed_);
}

TEST_F(Device, OtherReadErrorsBackOffInsteadOfSpinning)
{
    // A directory opens but can be neither waited on nor read: the reader waits 50 ms, then 100 ms, ...
    bwc::inputs::Options o;
    // Only the event path is mapped to the mock, so this directory is opened for real.
    o.path = dir_;
    o.clock = &clock_;
    ::testing::internal::CaptureStdout();
    auto d = bwc::inputs::EventDispatcher::Create(io_.get_executor(), io_.get_executor(), o);
    // One sleeper means that the first read has failed and the reader is in its first wait.
    ASSERT_TRUE(run_until([&] { return clock_.sleepers() == 1; }));
    settle();
    for (auto wait : {50ms, 100ms, 200ms, 400ms}) {
        // Stops 1 ms short to pin the exact length: after 49 ms the first wait still holds, and
        // the last millisecond ends it. The next failure then starts a wait twice as long.
        clock_.advance(wait - 1ms);
        settle();
        EXPECT_EQ(clock_.sleepers(), 1u);
        clock_.advance(1ms);
        ASSERT_TRUE(run_until([&] { return clock_.sleepers() == 1; }));
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("<4>inputs:Failed to read input device: "), std::string::npos) << out;
    d->Stop();
    // Ten seconds is far beyond the waits seen so far, so the pending one expires and the reader
    // can notice the stop.
    clock_.advance(10s);
    EXPECT_TRUE(run_until([&] { return d->ended(); }));
}

TEST_F(Device, TopKeyShowsTheIndicationsForTheLightUpTime)
{
    FakeLights lights;
    auto d = dispatcher();
    asio::co_spawn(io_, bwc::lightctl::MonitorLightUp(d, lights, io_.get_executor(), clock_), asio::detached);
    ASSERT_TRUE(run_until([&] { return dev_->open_count() >= 1; }));
    // The names describe what the user sees: off puts the two masks in place, on cancels them.
    const std::string off = "replace [STORAGE,BATTERY] []", on = "replace [] [STORAGE,BATTERY]";
    // Hidden at start, and once more when the initial timer fires.
    ASSERT_TRUE(run_until([&] { return lights.calls.size() == 2; }));
    EXPECT_EQ(lights.calls, (std::vector<std::string>{off, off}));
    lights.calls.clear();

    // Runs an action, then waits for the total number of calls since the last clear, not for the
    // number this action adds. Overshooting the count also fails, as the comparison is exact.
    auto step = [&](auto action, size_t calls) {
        action();
        return run_until([&] { return lights.calls.size() == calls; });
    };
    // One press: shown, hidden 3.9 s later (not at 3.8 s).
    ASSERT_TRUE(step([&] { dev_->send(EV_KEY, 148, 1); }, 1));
    EXPECT_EQ(lights.calls.back(), on);
    // 3800 ms leaves the indications shown; the further 100 ms below reaches 3.9 s and hides them.
    clock_.advance(3800ms);
    settle();
    EXPECT_EQ(lights.calls.size(), 1u);
    ASSERT_TRUE(step([&] { clock_.advance(100ms); }, 2));
    EXPECT_EQ(lights.calls.back(), off);

    // Held key (repeat 2), release, other keys: nothing.
    dev_->send({{0, 0, EV_KEY, 148, 2}, {0, 0, EV_KEY, 148, 0}, {0, 0, EV_KEY, 149, 1}});
    settle(50ms);
    EXPECT_EQ(lights.calls.size(), 2u);

    // Two presses 1 s apart: hidden at the second, and the old timer does nothing later.
    ASSERT_TRUE(step([&] { dev_->send(EV_KEY, 148, 1); }, 3));
    clock_.advance(1000ms);
    ASSERT_TRUE(step([&] { dev_->send(EV_KEY, 148, 1); }, 4));
    EXPECT_EQ(lights.calls[2], on);
    EXPECT_EQ(lights.calls[3], off);
    // The first press's timer had 2.9 s left at the second press. Moving 5 s passes that point, so
    // a timer still armed would have added a fifth call.
    clock_.advance(5000ms);
    settle();
    EXPECT_EQ(lights.calls.size(), 4u);

    d->Stop();
    dev_->send(EV_KEY, 1, 1);
    EXPECT_TRUE(run_until([&] { return d->ended(); }));
}

} // namespace
