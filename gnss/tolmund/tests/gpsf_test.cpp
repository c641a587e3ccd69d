// The fix handler, the service's properties and the LED states, with fix signals sent on the
// sandbox's bus and the platform simulator as the LED controller.
#include "bus_peer.h"
#include "fake_gpsd.h"
#include "gpsf.h"
#include "gpslog.h"
#include "sim/platform/control/testing.h"

#include <gtest/gtest.h>

#include <cmath>

#include <sys/resource.h>

using namespace std::chrono_literals;
namespace h = bwc::harness;
using namespace tolmund;
using tolmund::testing::emit_fix;
using tolmund::testing::fix_params;

namespace {

constexpr const char* kFinding = "LED_STATE_GPS_FINDING_FIX";
constexpr const char* kPoor = "LED_STATE_GPS_FIX_WITH_POOR_ACCURACY";
constexpr const char* kGood = "LED_STATE_GPS_FIX_WITH_GOOD_ACCURACY";

class FixStoreOnBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto sim = bwc::sim::start_sim();
        ASSERT_TRUE(sim) << sim.error().message();
        sim_.emplace(std::move(*sim));
        ASSERT_TRUE(gpsd_.ok());
        auto c = GpsClient::create();
        ASSERT_TRUE(c) << c.error().message();
        gpsc_ = std::move(*c);
        // Every fix the store sees, the test's own subscription sees in the same dispatch.
        seen_ = bwc::dbus::SignalSubscription(sim_->bus.get(), nullptr, nullptr, nullptr,
                                              "/org/gpsd",
                                              [this](const char*, const char*, const char*, GVariant*) { signals_++; });
        // Set up before any store exists, so the store's first property change is recorded too.
        changes_.emplace(sim_->bus.get());
    }

    // With leds false, mmi_ is never set up, and the store must then work without LED calls.
    // Recording is started here as well, since the tests count accepted fixes in the queue.
    void start_store(bool leds)
    {
        if (leds) {
            ASSERT_TRUE(mmi_.setup());
        }
        auto s = FixStore::init(temp_.path() + "/gps", 0, 1, *gpsc_, mmi_, clock_, timers_,
                                GpxPaths{temp_.path(), temp_.path() + "/default"});
        ASSERT_TRUE(s) << s.error().message();
        store_ = std::move(*s);
        ASSERT_TRUE(h::wait_for_bus_name(service::kBusName, 5s));
        ASSERT_TRUE(h::wait_until([] { return service::exported(); }, 5s));
        ASSERT_TRUE(gps_fix_start_recording(*store_));
    }

    // The store uses mmi_ when it ends, to turn the LEDs off, so mmi_ is released after it.
    void TearDown() override
    {
        store_.reset();
        mmi_.release();
    }

    // Sends one signal and lets the store handle it.
    void send(GVariant* params, const char* member = "fix", const char* iface = "org.gpsd")
    {
        // The wait relies on the fixture's subscription, which takes signals of any member and
        // interface on the path. It therefore also ends for signals that the store has to ignore.
        int before = signals_;
        emit_fix(sim_->bus.get(), params, member, iface);
        ASSERT_TRUE(h::wait_until([&] { return signals_ > before; }, 2s));
        // Seeing the signal does not mean that its effects are complete: 30 ms more let the
        // property change and the LED call get through.
        h::wait_until([] { return false; }, 30ms);
    }

    bool in_force(const char* state) { return bwc::sim::led_in_force(sim_->control, state); }
    // Counts calls as the simulator received them, including those it answered with an error.
    int led_calls() { return bwc::sim::count_calls(sim_->control, "LEDController.ReplaceState"); }
    // The first queue entry holds no fix and is left out. That entry must exist, or the unsigned
    // subtraction would wrap, so call this after start_store().
    size_t queued()
    {
        std::lock_guard l(store_->mutex);
        return store_->queue.size() - 1;
    }

    // Declared before the members that use its bus, which are thus destroyed before it.
    std::optional<bwc::sim::RunningSim> sim_;
    tolmund::testing::FakeGpsdTcp gpsd_;
    std::unique_ptr<GpsClient> gpsc_;
    Mmi mmi_;
    bwc::SystemClock clock_;
    bwc::GLibTimers timers_;
    h::TempDir temp_;
    std::unique_ptr<FixStore> store_;
    bwc::dbus::SignalSubscription seen_;
    int signals_ = 0;
    std::optional<tolmund::testing::ChangeLog> changes_;
};

constexpr double kT = 1700000000.0;

TEST_F(FixStoreOnBus, FixHandlerTable)
{
    start_store(true);
    EXPECT_TRUE(in_force(kFinding));
    auto initial = tolmund::testing::get_all();
    // Still false although start_store() has begun a recording: the property turns true with the
    // first accepted fix.
    EXPECT_EQ(initial["recording"], "b false");
    EXPECT_EQ(initial["timestamp"], "x 0");
    EXPECT_EQ(initial["latitude"], "d 0.0");

    // One signal and its expected effect. A refused one must leave the queue, time, property
    // signals and LED state as the step before left them, so led then repeats the earlier state.
    struct Step {
        const char* what;
        GVariant* params;
        bool accepted;
        const char* led;  // in force afterwards
    };
    const std::string long_device = "/dev/serial/by-id/usb-abc";  // 25 characters
    // The order matters, as each time is judged against the last accepted fix. The first time is
    // cut from kT + 0.9 to kT, so a fix at exactly kT still passes while kT - 1 is refused. An eph
    // of 100.0 counts as good, 100.000001 and NaN as poor. Most refused steps carry an eph of 500,
    // so taking one by mistake would also show as a change to the poor state.
    Step steps[] = {
        {"fix at x.9", fix_params(kT + 0.9, 3, 48.1, 11.5, 5.0), true, kGood},
        {"mode 1", fix_params(kT + 10, 1, 48.2, 11.6, 5.0), false, kGood},
        {"equal time, eph 100", fix_params(kT, 2, 48.3, 11.7, 100.0), true, kGood},
        {"1 s older", fix_params(kT - 1, 3, 48.4, 11.8, 5.0), false, kGood},
        {"eph 100.000001", fix_params(kT + 1, 3, 48.5, 11.9, 100.000001), true, kPoor},
        {"eph NaN", fix_params(kT + 2, 3, 48.6, 12.0, NAN), true, kPoor},
        {"eph 5 again", fix_params(kT + 3, 3, 48.7, 12.1, 5.0), true, kGood},
        {"time 0", fix_params(0, 3, 1, 1, 500.0), false, kGood},
        {"time NaN", fix_params(NAN, 3, 1, 1, 500.0), false, kGood},
        {"time inf", fix_params(INFINITY, 3, 1, 1, 500.0), false, kGood},
        {"time 1e300", fix_params(1e300, 3, 1, 1, 500.0), false, kGood},
        {"latitude NaN", fix_params(kT + 4, 3, NAN, 1, 500.0), false, kGood},
        {"wrong signature", g_variant_new("(dids)", kT + 5, 3, 1.0, "x"), false, kGood},
        {"25-character device", fix_params(kT + 6, 3, 48.75, 12.25, 7.0, 100.0, long_device.c_str()),
         true, kGood},
    };
    int64_t expect_time = 0;
    size_t expect_queued = 0, expect_signals = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // Read before the params are sent, as sending hands them over. The step with the wrong
        // signature leaves t at 0, which is never used because that step is refused.
        double t = 0;
        if (g_variant_is_of_type(s.params, G_VARIANT_TYPE("(didddddddddddds)")))
            g_variant_get_child(s.params, 0, "d", &t);
        send(s.params);
        if (s.accepted) {
            // The same truncation as in the store: 1700000000.9 is expected as 1700000000.
            expect_time = static_cast<int64_t>(t);
            expect_queued++;
            expect_signals++;
        }
        EXPECT_EQ(queued(), expect_queued);
        EXPECT_EQ(changes_->signals.size(), expect_signals);
        EXPECT_EQ(store_->get_last_time(), expect_time);
        EXPECT_TRUE(in_force(s.led));
        // Exactly one state may be in force, so a new state that failed to replace the old one is
        // caught here.
        for (const char* other : {kFinding, kPoor, kGood})
            if (std::string(other) != s.led) {
                EXPECT_FALSE(in_force(other)) << other;
            }
    }
    auto props = tolmund::testing::get_all();
    EXPECT_EQ(props["recording"], "b true");
    EXPECT_EQ(props["timestamp"], "x " + std::to_string(static_cast<int64_t>(kT + 6)));
    EXPECT_EQ(props["latitude"], "d 48.75");
    EXPECT_EQ(props["longitude"], "d 12.25");
    EXPECT_EQ(props["eph"], "d 7.0");
    EXPECT_EQ(props["enabled"], "b false");

    // One signal per fix, carrying what changed: all five the first time.
    ASSERT_FALSE(changes_->signals.empty());
    EXPECT_EQ(changes_->signals[0],
              (std::vector<std::string>{"recording", "latitude", "longitude", "eph", "timestamp"}));
        // The equal time changed no timestamp.
    EXPECT_EQ(changes_->signals[1], (std::vector<std::string>{"latitude", "longitude", "eph"}));

    // The queued records: times truncated, the device name cut to 20 characters.
    std::lock_guard l(store_->mutex);
    // Six accepted steps and the leading entry without a fix, so the index of a record is its
    // number among the accepted steps: 4 is the one with the NaN eph, 6 the one with the long
    // device name.
    ASSERT_EQ(store_->queue.size(), 7u);
    EXPECT_FALSE(store_->queue[0]);
    EXPECT_EQ(store_->queue[1]->time, static_cast<int64_t>(kT));
    EXPECT_EQ(store_->queue[1]->mode, 3);
    EXPECT_EQ(std::string(store_->queue[6]->device), long_device.substr(0, 20));
    EXPECT_TRUE(std::isnan(store_->queue[4]->eph));
    // 1 -> 3, 3 -> 2, 2 -> 3, and the first state 1: four calls in all, none for a repeated state.
    EXPECT_EQ(led_calls(), 4);
}

TEST_F(FixStoreOnBus, OtherMembersAndInterfacesAreNotFixes)
{
    start_store(true);
    // Both signals carry a fix that would be accepted under the right name, so nothing but the
    // member or the interface can be the reason to ignore them.
    send(fix_params(kT, 3, 48.1, 11.5, 5.0), "fox");
    send(fix_params(kT, 3, 48.1, 11.5, 5.0), "fix", "org.gpsd.other");
    EXPECT_EQ(store_->get_last_time(), -1);
    EXPECT_TRUE(changes_->signals.empty());
}

TEST_F(FixStoreOnBus, WithTheLedsOffNoCallIsMade)
{
    start_store(false);
    send(fix_params(kT, 3, 48.1, 11.5, 5.0));
    // An eph of 500 would change the state from good to poor, so both LED decisions are exercised
    // without any call.
    send(fix_params(kT + 1, 3, 48.1, 11.5, 500.0));
    EXPECT_EQ(store_->get_last_time(), static_cast<int64_t>(kT + 1));
    EXPECT_EQ(queued(), 2u);
    EXPECT_EQ(tolmund::testing::get_all()["eph"], "d 500.0");
    // The count is read after the store has ended, because its end would make one more call if the
    // LEDs were set up.
    store_.reset();
    EXPECT_EQ(led_calls(), 0);
}

TEST_F(FixStoreOnBus, AFailedLedCallIsMadeAgainForTheSameState)
{
    start_store(true);
    // The injected error hits one call: the next ReplaceState below succeeds.
    ASSERT_TRUE(sim_->control.inject_error("com.norv.LEDController", "ReplaceState",
                                           "com.norv.LEDController.Error.Failed", "busy"));
    send(fix_params(kT, 3, 48.1, 11.5, 5.0));
    EXPECT_FALSE(in_force(kGood));
    // A failed call leaves the remembered state unchanged. Had it moved to the good state, the
    // next fix would look like a repeat and the LED would never be corrected.
    EXPECT_EQ(mmi_.current(), kMmiFindingFix);
    send(fix_params(kT + 1, 3, 48.1, 11.5, 5.0));
    EXPECT_TRUE(in_force(kGood));
    EXPECT_FALSE(in_force(kFinding));
    // The state set by setup(), the failed call and its repetition.
    EXPECT_EQ(led_calls(), 3);

    EXPECT_FALSE(mmi_.setup());  // set up once only
    // The valid states are 1 to 3, so 4 is the first value above them.
    auto bad = mmi_.update_state(4);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid GPS MMI state");
    EXPECT_TRUE(bad.error().is(kMmiDomain, -1));
    // The store's end turns the LEDs off.
    store_.reset();
    EXPECT_FALSE(in_force(kGood));
    EXPECT_EQ(led_calls(), 4);
}

// Signals faster than one dispatch takes (several dispatches' worth at once): every one is handled
// and announced, in order; then the idle connection lets the main loop sleep.
TEST_F(FixStoreOnBus, ABurstOfFixesIsHandledWholeAndTheLoopThenSleeps)
{
    start_store(false);
    constexpr int kBurst = 300;
    // Emitted without waiting in between, so the signals pile up instead of being handled one by
    // one as with send(). Each has its own time and latitude, so none is refused as older and each
    // one changes a property.
    for (int i = 0; i < kBurst; ++i)
        g_dbus_connection_emit_signal(sim_->bus.get(), nullptr, "/org/gpsd", "org.gpsd", "fix",
                                      fix_params(kT + i, 3, 48.0 + i * 1e-4, 11.5, 5.0), nullptr);
    g_dbus_connection_flush_sync(sim_->bus.get(), nullptr, nullptr);
    // The last fix carries kT + 299. Reaching it does not prove that none was dropped on the way,
    // which the counts of signals and queue entries check afterwards.
    ASSERT_TRUE(h::wait_until([&] { return store_->get_last_time() == static_cast<int64_t>(kT) + kBurst - 1; }, 10s));
    EXPECT_TRUE(h::wait_until([&] { return changes_->signals.size() == size_t(kBurst); }, 5s))
        << changes_->signals.size();
    EXPECT_EQ(queued(), size_t(kBurst));
    {
        std::lock_guard l(store_->mutex);
        // Index 0 is the entry without a fix, so record i holds the time of the signal sent as
        // number i - 1.
        for (int i = 1; i <= kBurst; ++i) ASSERT_EQ(store_->queue[i]->time, static_cast<int64_t>(kT) + i - 1);
    }

    // Runs a plain main loop and not wait_until, whose repeated checks of a condition would add
    // processor time to the measurement. The timeout ends the loop after one second.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(1000, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop);
    rusage before{}, after{};
    // Counts this thread alone, so work done in the process's other threads does not disturb the
    // result.
    getrusage(RUSAGE_THREAD, &before);
    g_main_loop_run(loop);
    getrusage(RUSAGE_THREAD, &after);
    g_main_loop_unref(loop);
    // User and system time together in microseconds, since a spinning loop spends time in both.
    auto us = [](const rusage& u) {
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000L + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
    };
    // 200000 µs is a fifth of the second the loop ran. A loop that never sleeps would use nearly
    // all of it.
    EXPECT_LT(us(after) - us(before), 200000L) << "the main loop spins";
}

// A client that is neither root nor gpsd cannot move the camera's position.
TEST_F(FixStoreOnBus, AFixForgedByAnotherAccountChangesNothing)
{
    start_store(true);
    auto forger = tolmund::testing::forge_fix_as_www();
    ASSERT_TRUE(forger) << forger.error().message();
    ASSERT_TRUE((*forger)->wait_for_line("sent", 5s));
    // The fixture's subscription accepts any sender, so the count of one shows that the forged
    // signal was really delivered and not lost before it could reach the store.
    ASSERT_TRUE(h::wait_until([&] { return signals_ == 1; }, 2s));
    h::wait_until([] { return false; }, 100ms);
    EXPECT_EQ(store_->get_last_time(), -1);
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(tolmund::testing::get_all()["recording"], "b false");
    // gpsd's own fixes (root's here) still count.
    send(fix_params(kT, 3, 48.1, 11.5, 5.0));
    EXPECT_EQ(store_->get_last_time(), static_cast<int64_t>(kT));
}

} // namespace
