// The feedback service against mocked force-feedback devices: the effects and actions it plays,
// the timing of a device's queue, disabling and re-enabling, failures of the devices, the bus
// object and the one-shot player.
#include "plimsor.h"

#include "input_device.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using namespace bwc::plimsor;
using bwc::devmock::InputDevice;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the default main context until `done` holds or `timeout` passes.
bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    // Each round dispatches what is ready, then tests the condition, then the time. The condition
    // is therefore tested at least once even with a zero timeout, and once more after the last
    // dispatch. The 1 ms sleep keeps the loop from spinning, but it still wakes often, so CPU
    // measurements must not use this function.
    auto end = Clock::now() + timeout;
    for (;;) {
        while (g_main_context_iteration(nullptr, FALSE)) {}
        if (done()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(1ms);
    }
}

// Keeps the loop running for the full time; used to show that something does not happen.
void pump_for(std::chrono::milliseconds d)
{
    pump([] { return false; }, d);
}

// Two mocked devices in a temporary directory of their own. The constructor publishes their
// sockets in the environment of this process, so it must run before a device is opened. Child
// processes that inherit the environment see the same devices.
struct Devices {
    std::string dir;
    std::unique_ptr<InputDevice> vibrator, beeper;

    Devices()
    {
        // mkdtemp() writes the final name into its argument, so this has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/plimsor-XXXXXX";
        dir = mkdtemp(tmpl);
        vibrator = std::move(*InputDevice::create(dir + "/vibrator"));
        beeper = std::move(*InputDevice::create(dir + "/beeper"));
        setenv("BWC_DEVMOCK",
               bwc::devmock::map_value({{kVibratorPath, vibrator->socket_path()},
                                        {kBeeperPath, beeper->socket_path()}})
                   .c_str(),
               1);
    }
    ~Devices()
    {
        // The mocks go before the directory, because rmdir() removes an empty directory and fails
        // on one that still has entries.
        vibrator.reset();
        beeper.reset();
        rmdir(dir.c_str());
    }
    InputDevice& of(Device d) { return d == Device::kVibrator ? *vibrator : *beeper; }
};

// A started service core with both devices open; each action's start time is recorded.
struct Bed {
    // Declared before the service core so that the device map is in the environment when the core
    // opens its devices, and so that the mocks outlive the core on destruction.
    Devices devs;
    Feedback fb;
    // One entry for each attempt to play, failed attempts included, so it can be longer than the
    // list of events that reached the devices.
    std::vector<std::pair<std::string, Clock::time_point>> performed;

    explicit Bed(DeviceIo& io = system_io()) : fb(io)
    {
        // The hook keeps a pointer to this object, so a Bed must stay where it was built; that is
        // why the bus fixture holds it through a unique_ptr.
        fb.set_perform_hook([this](const char* n) { performed.emplace_back(n, Clock::now()); });
        EXPECT_TRUE(fb.create_timers());
        EXPECT_EQ(fb.enable(Device::kVibrator), 0);
        EXPECT_EQ(fb.enable(Device::kBeeper), 0);
    }
    // The effect index that a played identifier stands for on a device (by its uploaded data).
    int effect_of(Device d, int id)
    {
        // Identifiers are given out at upload and say nothing about the effect's place in the
        // table. The effect is recognised by its data pointer instead, which works because the
        // mock runs in this process and keeps the pointer unchanged. An unknown identifier or
        // pointer gives -1.
        auto effects = devs.of(d).effects();
        auto it = effects.find(id);
        if (it == effects.end()) return -1;
        const ff_effect& e = it->second;
        for (int i = 0; i < kEffectCount; ++i)
            if (e.u.periodic.custom_data == effect(i).data.data()) return i;
        return -1;
    }
};

double ms_between(Clock::time_point a, Clock::time_point b)
{
    // The result is signed: it is negative when b is earlier than a.
    return std::chrono::duration<double, std::milli>(b - a).count();
}

TEST(PlimsorEffects, FourCustomPeriodicEffectsAreUploadedOnOpen)
{
    // In these rows the length equals the sum of the first, third, fifth and further odd-placed
    // data entries: 800 + 150 = 950 for index 0, and 250 + 250 + 150 = 650 for index 3. A change
    // to the data therefore needs a matching change to the length.
    struct Row {
        int index;
        int length;
        std::vector<int16_t> data;
    };
    const Row rows[] = {
        {0, 950, {800, 125, 150, 0}},
        {1, 400, {250, 125, 150, 0}},
        {2, 1750, {250, 125, 150, 0, 250, 125, 150, 0, 800, 125, 150, 0}},
        {3, 650, {250, 119, 250, 108, 150, 0}},
    };
    Bed bed;
    for (Device d : {Device::kVibrator, Device::kBeeper}) {
        // A local copy of the map; the pointer `found` below points into it, so it has to live
        // until the checks of this device are done.
        auto effects = bed.devs.of(d).effects();
        ASSERT_EQ(effects.size(), 4u) << device_name(d);
        for (const auto& row : rows) {
            SCOPED_TRACE(row.index);
            // Searched by data pointer, since the order of the identifiers is not part of what is
            // tested.
            const ff_effect* found = nullptr;
            for (const auto& [id, e] : effects)
                if (e.u.periodic.custom_data == effect(row.index).data.data()) found = &e;
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->type, FF_PERIODIC);
            EXPECT_EQ(found->u.periodic.waveform, FF_CUSTOM);
            EXPECT_EQ(found->replay.length, row.length);
            EXPECT_EQ(found->replay.delay, 0);
            EXPECT_EQ(found->direction, 0);
            EXPECT_EQ(found->u.periodic.magnitude, 0);
            EXPECT_EQ(found->u.periodic.period, 0);
            EXPECT_EQ(found->u.periodic.envelope.attack_length, 0);
            // The data pointer is this process's own (the device is mocked in-process).
            std::vector<int16_t> data(found->u.periodic.custom_data,
                                      found->u.periodic.custom_data + found->u.periodic.custom_len);
            EXPECT_EQ(data, row.data);
        }
    }
}

TEST(PlimsorActions, EachNamePlaysItsEffectOnItsDevice)
{
    // The count is the number of repeats that the device makes by itself from a single event.
    // VIBRATOR_S3 is thus one write with value 3 of effect 1, while VIBRATOR_S2_L is one write
    // with value 1 of effect 2, whose data already holds the whole pattern.
    struct Row {
        const char* name;
        Device device;
        int count;
        int effect;
    };
    const Row rows[] = {
        {"VIBRATOR_LONG", Device::kVibrator, 1, 0}, {"VIBRATOR_SHORT", Device::kVibrator, 1, 1},
        {"VIBRATOR_S2", Device::kVibrator, 2, 1},   {"VIBRATOR_S3", Device::kVibrator, 3, 1},
        {"VIBRATOR_S2_L", Device::kVibrator, 1, 2}, {"BEEPER_LONG", Device::kBeeper, 1, 0},
        {"BEEPER_SHORT", Device::kBeeper, 1, 1},    {"BEEPER_S2", Device::kBeeper, 2, 1},
        {"BEEPER_S3", Device::kBeeper, 3, 1},       {"BEEPER_S2_L", Device::kBeeper, 1, 2},
        {"BEEPER_S5", Device::kBeeper, 5, 1},       {"BEEPER_DUAL", Device::kBeeper, 1, 3},
    };
    // Makes the test fail when an action is added to the service's table without a row here.
    ASSERT_EQ(actions().size(), std::size(rows));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new Bed for each row, so that no action has to wait for the one before it to end.
        Bed bed;
        ASSERT_EQ(bed.fb.action(row.name), 0);
        InputDevice& dev = bed.devs.of(row.device);
        Device other = row.device == Device::kVibrator ? Device::kBeeper : Device::kVibrator;
        ASSERT_TRUE(pump([&] { return !dev.written().empty(); }, 2s));
        auto w = dev.written();
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].type, EV_FF);
        EXPECT_EQ(w[0].sec, 0);
        EXPECT_EQ(w[0].usec, 0);
        // The event's value carries the repeat count and its code the uploaded identifier.
        EXPECT_EQ(w[0].value, row.count);
        EXPECT_EQ(bed.effect_of(row.device, w[0].code), row.effect);
        EXPECT_TRUE(bed.devs.of(other).written().empty());
        // Still busy, because the shortest effect lasts 400 ms and the loop above ends soon after
        // the write.
        EXPECT_TRUE(bed.fb.busy(row.device));
    }
}

TEST(PlimsorActions, NamesOutsideTheTableAreInvalid)
{
    Bed bed;
    // The names differ from valid ones by case, by a trailing space, by being empty or by being a
    // mere prefix. VIBRATOR_DUAL is here because the dual effect has an action for the beeper
    // alone.
    for (const char* name : {"beeper_short", "BEEPER_SHORT ", "", "BEEPER", "VIBRATOR_DUAL"})
        EXPECT_EQ(bed.fb.action(name), EINVAL) << name;
    // Gives the loop time to play an action that was queued by mistake, which would otherwise go
    // unnoticed.
    pump_for(50ms);
    EXPECT_TRUE(bed.devs.beeper->written().empty());
    EXPECT_TRUE(bed.devs.vibrator->written().empty());
}

TEST(PlimsorQueue, ActionsOfOneDeviceFollowEachOtherWithThePause)
{
    Bed bed;
    ASSERT_EQ(bed.fb.action("BEEPER_S3"), 0);
    ASSERT_EQ(bed.fb.action("BEEPER_SHORT"), 0);
    ASSERT_EQ(bed.fb.action("VIBRATOR_LONG"), 0);
    // The wait has to cover the first action and the pause, 1700 ms in all, before the second
    // beeper write can appear.
    ASSERT_TRUE(pump([&] { return bed.devs.beeper->written().size() == 2; }, 4s));
    ASSERT_EQ(bed.performed.size(), 3u);
    EXPECT_EQ(bed.performed[0].first, "BEEPER_S3");
    // Requested last but started second: order is kept within a device, not between devices.
    EXPECT_EQ(bed.performed[1].first, "VIBRATOR_LONG");
    EXPECT_EQ(bed.performed[2].first, "BEEPER_SHORT");
    // The other device does not wait for the beeper.
    EXPECT_NEAR(ms_between(bed.performed[0].second, bed.performed[1].second), 0, 75);
    // 3 x 400 ms, then the 500 ms pause.
    EXPECT_NEAR(ms_between(bed.performed[0].second, bed.performed[2].second), 1700, 75);
    auto w = bed.devs.beeper->written();
    EXPECT_EQ(w[0].value, 3);
    EXPECT_EQ(w[1].value, 1);
    EXPECT_EQ(bed.devs.vibrator->written().size(), 1u);
}

TEST(PlimsorQueue, TheQueueIsBoundedAndRefusesBeyondIt)
{
    Bed bed;
    ASSERT_EQ(bed.fb.action("VIBRATOR_LONG"), 0); // plays at once, leaves the queue
    // The main loop is not run between these calls, so nothing leaves the queue while it fills.
    // The limit counts waiting actions and not the one being played, so the device accepts
    // kMaxQueued + 1 actions in total.
    for (size_t i = 0; i < kMaxQueued; ++i) ASSERT_EQ(bed.fb.action("VIBRATOR_SHORT"), 0) << i;
    EXPECT_EQ(bed.fb.action("VIBRATOR_SHORT"), ENOBUFS);
    EXPECT_EQ(bed.fb.queued(Device::kVibrator), kMaxQueued);
    // The other device has a queue of its own.
    EXPECT_EQ(bed.fb.action("BEEPER_SHORT"), 0);
}

TEST(PlimsorEnable, DisabledDeviceDropsActionsAndKeepsNoTimerRunning)
{
    Bed bed;
    ASSERT_EQ(bed.fb.action("BEEPER_LONG"), 0);
    ASSERT_TRUE(pump([&] { return bed.devs.beeper->written().size() == 1; }, 2s));
    // Disabled in the middle of an effect of 950 ms, which is the case where a timer for the end
    // of the action is still pending.
    bed.fb.disable(Device::kBeeper);
    ASSERT_TRUE(bed.devs.beeper->wait_open(0, 2s)) << "the device is closed";
    // Dropping is not an error for the caller: the result is 0, and the empty queue shows that
    // nothing was kept.
    EXPECT_EQ(bed.fb.action("BEEPER_SHORT"), 0);
    EXPECT_EQ(bed.fb.queued(Device::kBeeper), 0u);

    // The loop sleeps while the disabled device's action would still be playing and after.
    timespec a{}, b{};
    // CPU time of the whole process, not elapsed time: a sleeping loop adds almost nothing to it,
    // while one that keeps waking does.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // A real main loop with a single 3 s timer is used here instead of pump_for(), whose polling
    // each millisecond would itself use CPU time and blur the result.
    g_timeout_add(3000, [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
    }, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
    // The nanosecond difference can be negative, and the sum still comes out right: from 1.9 s to
    // 2.1 s gives 1000 - 800 = 200 ms.
    double cpu_ms = (double(b.tv_sec - a.tv_sec) * 1e3) + double(b.tv_nsec - a.tv_nsec) / 1e6;
    EXPECT_LT(cpu_ms, 50.0);

    ASSERT_EQ(bed.fb.enable(Device::kBeeper), 0);
    pump_for(200ms);
    // The single write is the BEEPER_LONG played before the device was disabled.
    EXPECT_EQ(bed.devs.beeper->written().size(), 1u) << "the dropped action never plays";
}

TEST(PlimsorEnable, QueuedActionsSurviveDisableAndEnable)
{
    Bed bed;
    // The first action starts at once and leaves the queue, so two are waiting when the device is
    // disabled.
    for (const char* n : {"VIBRATOR_SHORT", "VIBRATOR_S2", "VIBRATOR_S3"})
        ASSERT_EQ(bed.fb.action(n), 0);
    ASSERT_TRUE(pump([&] { return bed.devs.vibrator->written().size() == 1; }, 2s));
    bed.fb.disable(Device::kVibrator);
    EXPECT_EQ(bed.fb.queued(Device::kVibrator), 2u);
    // Taken before enable(), so the time that the uploads need counts towards the 75 ms allowed
    // below.
    auto enabled_at = Clock::now();
    ASSERT_EQ(bed.fb.enable(Device::kVibrator), 0);
    ASSERT_TRUE(pump([&] { return bed.devs.vibrator->written().size() == 3; }, 4s));
    auto w = bed.devs.vibrator->written();
    // The counts 2 and 3 show that the waiting actions kept their order over the closing and
    // reopening.
    EXPECT_EQ(w[1].value, 2);
    EXPECT_EQ(w[2].value, 3);
    ASSERT_EQ(bed.performed.size(), 3u);
    // The next action starts right after enabling. It does not wait for the rest of the 400 ms
    // effect and the 500 ms pause that were running when the device was closed.
    EXPECT_NEAR(ms_between(enabled_at, bed.performed[1].second), 0, 75);
    // Two repeats of 400 ms and the pause of 500 ms make 1300 ms.
    EXPECT_NEAR(ms_between(bed.performed[1].second, bed.performed[2].second), 1300, 75);
    // The identifiers are those of the new upload.
    EXPECT_EQ(bed.effect_of(Device::kVibrator, w[2].code), 1);
}

TEST(PlimsorEnable, FailedOpenOrUploadLeavesTheDeviceClosedAndDisabled)
{
    // Each row arms one fault on the beeper and names the error number that enable() must return.
    struct Row {
        const char* what;
        std::function<void(InputDevice&)> arm;
        int err;
    };
    // With room for two effects, the third of the four uploads fails with ENOSPC. This is the case
    // where the device is already open and partly filled when enabling goes wrong.
    const Row rows[] = {
        {"open", [](InputDevice& d) { d.fail_open(EACCES); }, EACCES},
        {"first upload", [](InputDevice& d) { d.fail_ioctl(EVIOCSFF, EIO); }, EIO},
        {"third upload", [](InputDevice& d) { d.set_max_effects(2); }, ENOSPC},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Devices devs;
        // Built without a Bed, whose constructor expects both devices to enable without error.
        Feedback fb;
        ASSERT_TRUE(fb.create_timers());
        row.arm(*devs.beeper);
        // Counted after the mocks are set up, so that the comparison below covers just what
        // enable() opens. A descriptor left open on a failure path makes the two counts differ.
        int before = bwc::devmock::count_open_descriptors();
        EXPECT_EQ(fb.enable(Device::kBeeper), row.err);
        EXPECT_FALSE(fb.enabled(Device::kBeeper));
        EXPECT_TRUE(devs.beeper->wait_open(0, 2s));
        EXPECT_EQ(bwc::devmock::count_open_descriptors(), before);
        // A device that failed to enable behaves like one that was disabled: the action is
        // accepted and dropped.
        EXPECT_EQ(fb.action("BEEPER_SHORT"), 0);
        EXPECT_EQ(fb.queued(Device::kBeeper), 0u);
    }
}

// Device calls of which the first `fail_writes` plays fail.
struct FlakyIo : DeviceIo {
    int fail_writes = 0;
    // Fails the way the system call does, with -1 and errno set, until the counter reaches zero.
    // Later calls go through to the real write.
    ssize_t write(int fd, const void* buf, size_t n) override
    {
        if (fail_writes > 0) {
            --fail_writes;
            errno = EIO;
            return -1;
        }
        return DeviceIo::write(fd, buf, n);
    }
};

TEST(PlimsorPlay, AFailedPlayIsTriedAgainAndKeepsItsPlace)
{
    FlakyIo io;
    // Set before the Bed is built, yet still unspent when the first action plays: effects are
    // uploaded by ioctl, and the write is used for playing.
    io.fail_writes = 2;
    Bed bed(io);
    ASSERT_EQ(bed.fb.action("BEEPER_S2"), 0);
    ASSERT_EQ(bed.fb.action("BEEPER_SHORT"), 0);
    ASSERT_TRUE(pump([&] { return bed.devs.beeper->written().size() == 2; }, 5s));
    // Two failed attempts and one good one for BEEPER_S2, then BEEPER_SHORT, make four. The device
    // itself saw the two that succeeded.
    ASSERT_EQ(bed.performed.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bed.performed[size_t(i)].first, "BEEPER_S2");
    EXPECT_EQ(bed.performed[3].first, "BEEPER_SHORT");
    // Three attempts have two gaps between them, each as long as the retry delay.
    EXPECT_NEAR(ms_between(bed.performed[0].second, bed.performed[2].second), 2 * kRetry.count(),
                75);
    auto w = bed.devs.beeper->written();
    EXPECT_EQ(w[0].value, 2);
    EXPECT_EQ(w[1].value, 1);
}

TEST(PlimsorErrors, SystemErrorNumbersGiveTheBusErrorNames)
{
    // The first five numbers map to standard D-Bus error names. The last two show the form used
    // for others: "System.Error." followed by the symbolic name of the number.
    const std::pair<int, const char*> rows[] = {
        {EINVAL, "org.freedesktop.DBus.Error.InvalidArgs"},
        {ENOMEM, "org.freedesktop.DBus.Error.NoMemory"},
        {ENOENT, "org.freedesktop.DBus.Error.FileNotFound"},
        {EACCES, "org.freedesktop.DBus.Error.AccessDenied"},
        {ENOBUFS, "org.freedesktop.DBus.Error.LimitsExceeded"},
        {ENOSPC, "System.Error.ENOSPC"},
        {ENODEV, "System.Error.ENODEV"},
    };
    for (const auto& [err, name] : rows) EXPECT_EQ(errno_error_name(err), name);
}

// The bus object on a private bus, with an access check the test decides.
struct FakeAuth : Authorizer {
    // Refuses by default; a test can change it between calls, as it is read anew on each check.
    Verdict verdict = Verdict::kDenied;
    std::vector<std::string> asked;
    // Notes the action before answering, so refused and failed checks appear in the list too. The
    // message is set whatever the verdict is.
    Verdict check(const char*, const char* action_id, std::string& message) override
    {
        asked.emplace_back(action_id);
        message = "not for you";
        return verdict;
    }
};

class PlimsorBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The bus daemon runs without the device shim.
        if (const char* pre = getenv("LD_PRELOAD")) preload_ = pre;
        // Must happen before the daemon is started, since a child takes its environment at that
        // moment. This process keeps the library it has already loaded. The old value is saved
        // because later tests start the player, which needs it again.
        unsetenv("LD_PRELOAD");
        tdbus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(tdbus_);
        // g_test_dbus_up() has put the private bus's address into the environment, so the session
        // bus meant here is the private one.
        service_conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // g_bus_get_sync() would return the same shared connection again, so the client opens one
        // of its own to be a separate peer. The message bus flag makes it register with the
        // daemon, without which it could not address the service.
        client_ = g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(tdbus_),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        ASSERT_TRUE(service_conn_ && client_);
        bed_ = std::make_unique<Bed>();
        service_ = std::make_unique<Service>(service_conn_, bed_->fb, auth_);
        ASSERT_TRUE(service_->start());
    }
    void TearDown() override
    {
        // Undone in reverse order of use: the service refers to the core and the connection, so it
        // goes first. The connections are released before the daemon is stopped, because
        // g_test_dbus_down() waits for the shared session connection to disappear.
        service_.reset();
        bed_.reset();
        // Can be null: TearDown() also runs when SetUp() stopped at its first assertion.
        if (client_) g_object_unref(client_);
        if (service_conn_) g_object_unref(service_conn_);
        g_test_dbus_down(tdbus_);
        g_object_unref(tdbus_);
        if (!preload_.empty()) setenv("LD_PRELOAD", preload_.c_str(), 1);
    }
    // Calls the service (served on this thread) and returns "" or the D-Bus error name.
    std::string call(const char* method, GVariant* args = nullptr)
    {
        // Filled in by the callback, which runs from the loop that pump() drives further down.
        struct Out {
            bool done = false;
            std::string error;
        } out;
        const char* unique = g_dbus_connection_get_unique_name(service_conn_);
        // The call has to be asynchronous. Service and client share this thread, and a blocking
        // call would keep the loop from serving the very request it waits for.
        g_dbus_connection_call(
            client_, unique, kObjectPath, kInterface, method, args, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer p) {
                auto* o = static_cast<Out*>(p);
                GError* e = nullptr;
                GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &e);
                if (v) g_variant_unref(v);
                if (e) {
                    // There is no remote name when the error arose locally, for instance on a
                    // timeout; the message text is returned then, so the result is not mistaken
                    // for success.
                    char* name = g_dbus_error_get_remote_error(e);
                    o->error = name ? name : e->message;
                    g_free(name);
                    g_error_free(e);
                }
                o->done = true;
            },
            &out);
        EXPECT_TRUE(pump([&] { return out.done; }, 5s));
        return out.error;
    }

    std::string preload_;
    GTestDBus* tdbus_ = nullptr;
    GDBusConnection* service_conn_ = nullptr;
    GDBusConnection* client_ = nullptr;
    FakeAuth auth_;
    std::unique_ptr<Bed> bed_;
    std::unique_ptr<Service> service_;
};

TEST_F(PlimsorBus, ActionsAreQueuedAndBadOnesRefused)
{
    EXPECT_EQ(call("Action", g_variant_new("(s)", "BEEPER_SHORT")), "");
    EXPECT_TRUE(pump([&] { return bed_->devs.beeper->written().size() == 1; }, 2s));
    EXPECT_EQ(call("Action", g_variant_new("(s)", "beeper_short")),
              "org.freedesktop.DBus.Error.InvalidArgs");
    // The first action is still playing or in its pause, 400 + 500 = 900 ms together, so these
    // stay in the queue. The filling has to be finished within that time for the next call to find
    // the queue full.
    for (size_t i = 0; i < kMaxQueued; ++i)
        ASSERT_EQ(call("Action", g_variant_new("(s)", "BEEPER_SHORT")), "");
    EXPECT_EQ(call("Action", g_variant_new("(s)", "BEEPER_SHORT")),
              "org.freedesktop.DBus.Error.LimitsExceeded");
}

TEST_F(PlimsorBus, DisablingIsCheckedAndEnablingReportsTheSystemError)
{
    // The fake refuses by default. A refusal and a check that could not be carried out give
    // different error names, and in both cases the device stays enabled.
    EXPECT_EQ(call("DisableBeeper"), "com.norv.bwc.Status.Error.Unauthorized");
    EXPECT_TRUE(bed_->fb.enabled(Device::kBeeper));
    auth_.verdict = Authorizer::Verdict::kFailed;
    EXPECT_EQ(call("DisableVibrator"), "com.norv.bwc.Status.Error.Internal");
    EXPECT_TRUE(bed_->fb.enabled(Device::kVibrator));
    auth_.verdict = Authorizer::Verdict::kAllowed;
    EXPECT_EQ(call("DisableBeeper"), "");
    EXPECT_FALSE(bed_->fb.enabled(Device::kBeeper));
    // One action identifier for each device, asked again on each call: the earlier refusal for the
    // beeper is not remembered.
    EXPECT_EQ(auth_.asked,
              (std::vector<std::string>{"com.norv.plimsor.disablebeeper",
                                        "com.norv.plimsor.disablevibrator",
                                        "com.norv.plimsor.disablebeeper"}));

    bed_->devs.beeper->fail_open(ENOENT);
    EXPECT_EQ(call("EnableBeeper"), "org.freedesktop.DBus.Error.FileNotFound");
    // Zero clears the fault, so the next attempt gets past the open and fails at the upload
    // instead.
    bed_->devs.beeper->fail_open(0);
    bed_->devs.beeper->fail_ioctl(EVIOCSFF, ENOSPC);
    EXPECT_EQ(call("EnableBeeper"), "System.Error.ENOSPC");
    // The device was opened before the upload failed and must be closed again.
    EXPECT_TRUE(bed_->devs.beeper->wait_open(0, 2s));
    bed_->devs.beeper->fail_ioctl(EVIOCSFF, 0);
    EXPECT_EQ(call("EnableBeeper"), "");
    EXPECT_TRUE(bed_->fb.enabled(Device::kBeeper));
    EXPECT_EQ(call("EnableVibrator"), "") << "enabling an enabled device does nothing";
    // The one open is that of the Bed's constructor.
    EXPECT_EQ(bed_->devs.vibrator->open_count(), 1);
}

// The one-shot player, run as a program with the test's mocked devices.
struct PlayerRun {
    // Stays -1 when the program could not be started, which no real exit status equals.
    int status = -1;
    std::string out, err;
};
PlayerRun run_player(std::vector<std::string> args)
{
    args.insert(args.begin(), PLIMSOR_BINARY);
    std::vector<char*> argv;
    // The pointers refer to the strings inside `args`, so the vector must not change after this
    // point; the program's path is therefore inserted first.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char *out = nullptr, *err = nullptr;
    int wait = 0;
    PlayerRun r;
    // A null environment means that the child inherits this one, including the device map set by
    // Devices.
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                      &wait, nullptr))
        return r;
    // A death by signal is reported as the shell does it: signal 11 gives 139, which cannot be
    // taken for the expected 0 or 1.
    r.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
    r.out = out;
    r.err = err;
    g_free(out);
    g_free(err);
    return r;
}

TEST(PlimsorPlayer, PlaysOneEffectAndWaitsForIt)
{
    Devices devs;
    auto start = Clock::now();
    PlayerRun r = run_player({"beeper", "short", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Two repeats of 400 ms: the player must not exit before the effect has ended.
    EXPECT_GE(ms_between(start, Clock::now()), 800);
    auto w = devs.beeper->written();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].type, EV_FF);
    EXPECT_EQ(w[0].value, 2);
    // The player uploads the full set of four effects although it plays one of them.
    EXPECT_EQ(devs.beeper->effects().size(), 4u);
    EXPECT_TRUE(devs.vibrator->written().empty());
}

TEST(PlimsorPlayer, BadArgumentsAndDevicesEndWithStatusOne)
{
    Devices devs;
    // Each row has one thing wrong, so the message shows which check caught it. "dual" is an
    // effect of the service, but the player takes just long, short and s2l.
    struct Row {
        std::vector<std::string> args;
        std::string err;
    };
    const Row rows[] = {
        {{"beeper", "short"}, "usage: " + std::string(PLIMSOR_BINARY) +
                                  " vibrator/beeper long/short/s2l COUNT\n"},
        {{"buzzer", "short", "1"}, "invalid device buzzer\n"},
        {{"beeper", "dual", "1"}, "invalid effect dual\n"},
        {{"beeper", "short", "two"}, "invalid count two\n"},
    };
    for (const auto& row : rows) {
        PlayerRun r = run_player(row.args);
        EXPECT_EQ(r.status, 1) << row.err;
        EXPECT_EQ(r.err, row.err);
    }
    devs.vibrator->fail_open(ENODEV);
    PlayerRun r = run_player({"vibrator", "long", "1"});
    EXPECT_EQ(r.status, 1);
    // The text after the colon is the system's message for ENODEV.
    EXPECT_EQ(r.err, "ff_init: No such device\n");
    EXPECT_TRUE(devs.beeper->written().empty());
    EXPECT_TRUE(devs.vibrator->written().empty());
}

} // namespace
