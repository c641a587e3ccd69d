// The input event library against a mocked evdev device (tests/harness/devmock), run under ASan with
// a check that every descriptor it opened is closed again.
#include "trovel.h"

#include "input_device.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using bwc::devmock::InputDevice;
using namespace std::chrono_literals;

// The library is given this path as on a real system. The BWC_DEVMOCK variable leads the open to
// the mock's socket instead.
constexpr const char* kPath = "/dev/input/event2";

// One callback without its time stamp, so that expected events can be written as plain values.
// Times have a test of their own.
struct Seen {
    uint16_t type;
    uint16_t code;
    uint32_t kind;
    int32_t value;
    bool operator==(const Seen&) const = default;
};

// Lets a failed comparison print the events in readable form.
std::ostream& operator<<(std::ostream& os, const Seen& s)
{
    return os << "{type " << s.type << " code " << s.code << " kind " << s.kind << " value "
              << s.value << "}";
}

// Collects callbacks; `then` runs inside the callback (re-entrancy cases).
struct Sink {
    std::vector<Seen> seen;
    std::function<void(const trovel_event&)> then;
    // The library takes a plain function and a user pointer, so the Sink travels through the
    // pointer.
    static void cb(const trovel_event* ev, void* self)
    {
        auto* s = static_cast<Sink*>(self);
        // The event is recorded before `then` runs, so it is counted even when `then` releases the
        // context.
        s->seen.push_back({ev->type, ev->code, ev->kind, ev->value});
        if (s->then) s->then(*ev);
    }
};

// Holds one mocked device and at most one open context per test. TearDown releases whatever ctx_
// holds, so a test that releases the context itself must set ctx_ to null afterwards.
class Trovel : public ::testing::Test {
protected:
    // The default main context opens its wake-up descriptor once, on first use.
    static void SetUpTestSuite() { g_main_context_iteration(nullptr, FALSE); }
    void SetUp() override
    {
        // Counted before the device is created, so that the comparison in TearDown covers the
        // mock's descriptors as well as the library's.
        fds_before_ = bwc::devmock::count_open_descriptors();
        char tmpl[] = "/tmp/trovel-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        auto d = InputDevice::create(dir_ + "/event2");
        ASSERT_TRUE(d) << d.error().message();
        dev_ = std::move(*d);
        // Must be set before trovel_init, which opens the device.
        setenv("BWC_DEVMOCK", bwc::devmock::map_value({{kPath, dev_->socket_path()}}).c_str(), 1);
        // Takes over the library's log domain, so that warnings can be checked by a test. The
        // fatal flag is part of the mask because messages marked fatal would not reach the handler
        // otherwise.
        handler_ = g_log_set_handler("trovel", GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL),
                                     &Trovel::on_log, this);
    }
    void TearDown() override
    {
        // The order matters: the context lets go of the device first, the loop gets a moment to
        // finish pending work, and the mock is removed before rmdir, which needs an empty
        // directory. The descriptors are counted last.
        trovel_release(ctx_);
        ctx_ = nullptr;
        spin(20ms);
        dev_.reset();
        rmdir(dir_.c_str());
        unsetenv("BWC_DEVMOCK");
        g_log_remove_handler("trovel", handler_);
        EXPECT_EQ(bwc::devmock::count_open_descriptors(), fds_before_) << "descriptors leaked";
    }
    static void on_log(const gchar*, GLogLevelFlags level, const gchar* msg, gpointer self)
    {
        if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL))
            static_cast<Trovel*>(self)->warnings_.push_back(msg);
    }
    // Runs the default main context for `d`, or until `done` holds.
    static void spin(std::chrono::milliseconds d, const std::function<bool()>& done = {})
    {
        // The monotonic clock counts in microseconds: 300 ms become 300000. Running out of time is
        // not a failure here, so callers check the result themselves.
        gint64 end = g_get_monotonic_time() + d.count() * 1000;
        while (g_get_monotonic_time() < end) {
            if (done && done()) return;
            // The iteration does not block, so the deadline and `done` are looked at about once a
            // millisecond even when no event arrives.
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(1000);
        }
    }
    void open_with(std::vector<trovel_reg> regs)
    {
        // The list below points at the elements of regs_, so the vector is filled before the first
        // pointer is taken and not changed while the list is in use.
        regs_ = std::move(regs);
        GList* list = nullptr;
        for (auto& r : regs_) list = g_list_append(list, &r);
        GError* err = nullptr;
        ctx_ = trovel_init(kPath, list, &err);
        // Frees the list nodes only. The registrations belong to regs_.
        g_list_free(list);
        ASSERT_NE(ctx_, nullptr) << err->message;
        ASSERT_TRUE(dev_->wait_open(1, 2s));
    }
    // Builds a batch from type, code and value, with all times zero.
    static std::vector<InputDevice::Record> records(
        std::initializer_list<std::tuple<uint16_t, uint16_t, int32_t>> l)
    {
        std::vector<InputDevice::Record> out;
        for (auto [t, c, v] : l) out.push_back({0, 0, t, c, v});
        return out;
    }

    int fds_before_ = 0;
    std::string dir_;
    std::unique_ptr<InputDevice> dev_;
    trovel_ctx* ctx_ = nullptr;
    std::vector<trovel_reg> regs_;
    std::vector<std::string> warnings_;
    guint handler_ = 0;
};

// Each row opens the device with one registration, sends one batch and compares the callbacks.
TEST_F(Trovel, EventSequencesGiveTheWantedCallbacks)
{
    using R = std::tuple<uint16_t, uint16_t, int32_t>;
    struct Case {
        const char* name;
        uint16_t type, code;
        // Bits for the wanted kinds of callback: 1 for the state at registration, 2 for a change
        // to 1, 4 for other values such as release and key repeat. The kind in a callback is the
        // bit that let it through.
        uint32_t flags;
        bool down_at_start;
        std::vector<R> events;
        std::vector<Seen> want;
    };
    // With flags 7 on a closed dock switch, registration reports kind 1 with value 1, opening
    // gives kind 4 with 0, and closing gives kind 2 with 1. A key with flags 3 does not report its
    // release, because bit 4 is missing. A switch other than the dock switch answers at
    // registration, but its later events are dropped whatever the flags are.
    const Case cases[] = {
        {"press, repeat, release with activation only", EV_KEY, KEY_CAMERA, 2, false,
         {{EV_KEY, KEY_CAMERA, 1}, {EV_SYN, 0, 0}, {EV_KEY, KEY_CAMERA, 2}, {EV_KEY, KEY_CAMERA, 0}},
         {{1, KEY_CAMERA, 2, 1}}},
        {"press, repeat, release with activation and change", EV_KEY, KEY_CAMERA, 6, false,
         {{EV_KEY, KEY_CAMERA, 1}, {EV_KEY, KEY_CAMERA, 2}, {EV_KEY, KEY_CAMERA, 0}},
         {{1, KEY_CAMERA, 2, 1}, {1, KEY_CAMERA, 4, 2}, {1, KEY_CAMERA, 4, 0}}},
        {"key held while registering", EV_KEY, KEY_CAMERA, 3, true,
         {{EV_KEY, KEY_CAMERA, 0}, {EV_KEY, KEY_CAMERA, 1}},
         {{1, KEY_CAMERA, 1, 1}, {1, KEY_CAMERA, 2, 1}}},
        {"dock switch on a docked camera", EV_SW, SW_DOCK, 7, true,
         {{EV_SW, SW_DOCK, 0}, {EV_SW, SW_DOCK, 1}},
         {{5, SW_DOCK, 1, 1}, {5, SW_DOCK, 4, 0}, {5, SW_DOCK, 2, 1}}},
        {"other switch codes answer the initial state only", EV_SW, SW_LID, 7, true,
         {{EV_SW, SW_LID, 0}, {EV_SW, SW_LID, 1}},
         {{5, SW_LID, 1, 1}}},
        {"unregistered codes are ignored", EV_KEY, KEY_CAMERA, 7, false,
         {{EV_KEY, KEY_POWER, 1}, {EV_SW, SW_DOCK, 1}, {EV_KEY, KEY_CAMERA, 1}},
         {{1, KEY_CAMERA, 1, 0}, {1, KEY_CAMERA, 2, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before opening, because registration reads the current position for the kind 1
        // callback.
        if (c.type == EV_KEY) dev_->set_key(c.code, c.down_at_start);
        else dev_->set_switch(c.code, c.down_at_start);
        Sink sink;
        open_with({{c.code, c.type, c.flags, &Sink::cb, &sink}});
        std::vector<InputDevice::Record> recs;
        for (auto [t, code, v] : c.events) recs.push_back({0, 0, t, code, v});
        dev_->send(recs);
        spin(300ms, [&] { return sink.seen.size() >= c.want.size() && dev_->grab_releases() > 0; });
        // The wait above ends as soon as enough callbacks have come. This extra time lets surplus
        // ones arrive, so the comparison can catch them.
        spin(30ms);
        EXPECT_EQ(sink.seen, c.want);
        // Clock 1 is CLOCK_MONOTONIC on Linux.
        EXPECT_EQ(dev_->clock_id(), 1);
        EXPECT_GE(dev_->grab_releases(), 1) << "grab released after each batch";
        trovel_release(ctx_);
        ctx_ = nullptr;
        // The mock must see the device closed before the next row opens it, or that row could take
        // the old connection for its own.
        ASSERT_TRUE(dev_->wait_open(0, 2s));
        // A key held down for one row must not be seen as held by the next.
        dev_->set_key(KEY_CAMERA, false);
    }
}

TEST_F(Trovel, EventTimesAndValuesArePassedThrough)
{
    Sink sink;
    open_with({{KEY_CAMERA, EV_KEY, 6, &Sink::cb, &sink}});
    int64_t sec = -1, usec = -1;
    // Set after opening, which is early enough: flags 6 ask for no callback at registration.
    sink.then = [&](const trovel_event& ev) { sec = ev.tv_sec; usec = ev.tv_usec; };
    dev_->send({{1234, 567890, EV_KEY, KEY_CAMERA, 1}});
    spin(1s, [&] { return !sink.seen.empty(); });
    EXPECT_EQ(sec, 1234);
    EXPECT_EQ(usec, 567890);
}

TEST_F(Trovel, PartialRecordsAndBatchesLargerThanOneRead)
{
    Sink sink;
    open_with({{KEY_CAMERA, EV_KEY, 6, &Sink::cb, &sink}});

    // 100 bytes: four records, then 4 bytes of a fifth that are dropped.
    std::vector<uint8_t> raw;
    for (int i = 0; i < 4; ++i) {
        input_event ev{};
        ev.type = EV_KEY;
        ev.code = KEY_CAMERA;
        // The values run 0, 1, 0, 1, so the kinds alternate between 4 and 2.
        ev.value = i % 2;
        auto* p = reinterpret_cast<uint8_t*>(&ev);
        raw.insert(raw.end(), p, p + sizeof ev);
    }
    raw.insert(raw.end(), {0xde, 0xad, 0xbe, 0xef});
    // Holds where input_event is 24 bytes long: four times 24 plus the 4 odd bytes make 100.
    ASSERT_EQ(raw.size(), 100u);
    dev_->send_raw(raw);
    spin(1s, [&] { return sink.seen.size() >= 4; });
    spin(30ms);
    EXPECT_EQ(sink.seen, (std::vector<Seen>{{1, KEY_CAMERA, 4, 0}, {1, KEY_CAMERA, 2, 1},
                                            {1, KEY_CAMERA, 4, 0}, {1, KEY_CAMERA, 2, 1}}));

    // 70 records arrive in two reads (64, then 6); none is lost or reordered.
    sink.seen.clear();
    std::vector<InputDevice::Record> batch;
    // The values run from 2 to 71. None is 0 or 1, each is delivered as kind 4, and being all
    // different they show a lost or swapped record at once.
    for (int i = 0; i < 70; ++i) batch.push_back({0, 0, EV_KEY, KEY_CAMERA, 2 + i});
    dev_->send(batch);
    spin(2s, [&] { return sink.seen.size() >= 70; });
    ASSERT_EQ(sink.seen.size(), 70u);
    for (int i = 0; i < 70; ++i) EXPECT_EQ(sink.seen[size_t(i)].value, 2 + i);
}

// After a hang-up the context still exists but is of no more use: it keeps the error and answers
// later registrations with it.
TEST_F(Trovel, HangUpStoresTheDeviceErrorAndBlocksRegistration)
{
    struct Case {
        bool with_error;
        const char* message;
    } cases[] = {
        // A real unplugged evdev device reports hang-up and error together.
        {true, "event fd returned status error"},
        {false, "event fd returned status connection closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The round before left the device unplugged.
        dev_->plug();
        warnings_.clear();
        Sink sink;
        open_with({{SW_DOCK, EV_SW, 6, &Sink::cb, &sink}});
        dev_->unplug(c.with_error);
        spin(1s, [&] { return !warnings_.empty(); });
        ASSERT_EQ(warnings_.size(), 1u);
        // Only the start is compared, since the condition bits printed after it depend on how the
        // device went away.
        EXPECT_EQ(warnings_[0].rfind("Event socket returned error condition 0x", 0), 0u)
            << warnings_[0];

        trovel_reg reg{KEY_CAMERA, EV_KEY, 2, &Sink::cb, &sink};
        GError* err = nullptr;
        // The arguments are valid, so the refusal can come from the stored error alone.
        EXPECT_FALSE(trovel_register(ctx_, &reg, &err));
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(err->message, c.message);
        EXPECT_EQ(err->code, -1);
        EXPECT_EQ(err->domain, g_quark_from_string("trovel"));
        g_error_free(err);
        // Neither the hang-up nor the refused registration may reach a callback. Flags 6 rule out
        // one from opening.
        EXPECT_TRUE(sink.seen.empty());
        trovel_release(ctx_);
        ctx_ = nullptr;
        ASSERT_TRUE(dev_->wait_open(0, 2s));
    }
}

// A failed trovel_init must return null, fill in the error and leave the device closed, whichever
// step went wrong.
TEST_F(Trovel, OpeningAndRegistrationErrors)
{
    trovel_reg good{SW_DOCK, EV_SW, 7, nullptr, nullptr};
    trovel_reg bad{KEY_CAMERA, EV_ABS, 7, nullptr, nullptr};
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<trovel_reg*> regs;
        std::string message;
    };
    const Case cases[] = {
        {"no device", [&] { dev_->fail_open(ENOENT); }, {},
         "could not open event device '/dev/input/event2', No such file or directory"},
        {"no monotonic clock", [&] { dev_->fail_ioctl(EVIOCSCLOCKID, EINVAL); }, {},
         "could not apply monotonic clock, Invalid argument"},
        {"unsupported type in the list", [] {}, {&good, &bad},
         "unable to register #1: unsupported event type 0x3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        GList* list = nullptr;
        for (auto* r : c.regs) list = g_list_append(list, r);
        GError* err = nullptr;
        trovel_ctx* ctx = trovel_init(kPath, list, &err);
        g_list_free(list);
        EXPECT_EQ(ctx, nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->message, c.message);
        EXPECT_EQ(err->code, -1);
        g_error_free(err);
        // Zero takes the injected failures away, so the next row meets its own failure and not
        // this one's.
        dev_->fail_open(0);
        dev_->fail_ioctl(EVIOCSCLOCKID, 0);
        ASSERT_TRUE(dev_->wait_open(0, 2s)) << "a failed open leaves nothing open";
    }

    open_with({});
    GError* err = nullptr;
    // A direct registration words the error differently from trovel_init, which puts the list
    // position in front.
    trovel_reg two{KEY_CAMERA, 2, 7, nullptr, nullptr};
    EXPECT_FALSE(trovel_register(ctx_, &two, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err->message, "unable to register event, unsupported event type 0x2");
    g_error_free(err);

    // Null arguments are refused with a critical warning.
    EXPECT_EQ(trovel_init(nullptr, nullptr, nullptr), nullptr);
    EXPECT_FALSE(trovel_register(ctx_, nullptr, nullptr));
    EXPECT_FALSE(trovel_register(nullptr, &good, nullptr));
    EXPECT_FALSE(trovel_get_state(nullptr, nullptr, nullptr));
    // One for each of the four calls above.
    EXPECT_EQ(warnings_.size(), 4u);
    trovel_release(nullptr);
}

TEST_F(Trovel, StateQueriesAndBounds)
{
    // These are the highest key and switch codes that can be queried. The next ones, 767 and 15,
    // are out of range, and the clear neighbour 0x2fd shows that the right bit is picked.
    dev_->set_key(0x2fe, true);
    dev_->set_switch(14, true);
    dev_->set_switch(SW_DOCK, true);
    open_with({});
    struct Case {
        uint16_t type, code;
        int32_t value;     // when the query succeeds
        const char* error; // otherwise
    } cases[] = {
        {EV_KEY, 0x2fe, 1, nullptr},
        {EV_KEY, 0x2fd, 0, nullptr},
        {EV_KEY, 0x2ff, 0, "EV_KEY 767 out of range"},
        {EV_SW, 14, 1, nullptr},
        {EV_SW, SW_DOCK, 1, nullptr},
        {EV_SW, 0, 0, nullptr},
        {EV_SW, 15, 0, "EV_SW 15 out of range"},
        {EV_ABS, 0, 0, "only switch status (0x5) and key status (0x1) are supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << "/" << c.code);
        trovel_event ev{};
        ev.type = c.type;
        ev.code = c.code;
        // Marker values: kind must still be 77 afterwards, while -5 must have been replaced by 0
        // or 1.
        ev.kind = 77;
        ev.value = -5;
        GError* err = nullptr;
        gint64 before = g_get_monotonic_time();
        gboolean ok = trovel_get_state(ctx_, &ev, &err);
        if (c.error) {
            EXPECT_FALSE(ok);
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(err->message, c.error);
            g_error_free(err);
            continue;
        }
        ASSERT_TRUE(ok) << err->message;
        EXPECT_EQ(ev.value, c.value);
        EXPECT_EQ(ev.kind, 77u) << "kind is left as it was";
        // Brings the event time to microseconds, the unit of g_get_monotonic_time: 12 s and 345678
        // us make 12345678. The query stamps the event with the current time, so it can't lie
        // before the call.
        gint64 t = ev.tv_sec * G_USEC_PER_SEC + ev.tv_usec;
        EXPECT_GE(t, before);
        EXPECT_LT(ev.tv_usec, G_USEC_PER_SEC);
    }

    dev_->fail_ioctl(EVIOCGSW(2), EIO);
    trovel_event ev{};
    ev.type = EV_SW;
    ev.code = SW_DOCK;
    GError* err = nullptr;
    EXPECT_FALSE(trovel_get_state(ctx_, &ev, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err->message, "unable to retrieve EV_SW state, Input/output error");
    g_error_free(err);

    // A registration whose initial state cannot be read warns and calls nothing.
    Sink sink;
    // The switch read is still set to fail. Registration succeeds all the same, because just the
    // kind 1 callback depends on that read.
    trovel_reg reg{SW_DOCK, EV_SW, 7, &Sink::cb, &sink};
    warnings_.clear();
    EXPECT_TRUE(trovel_register(ctx_, &reg, nullptr));
    EXPECT_TRUE(sink.seen.empty());
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_EQ(warnings_[0], "Unable to get initial state for type=0x5 code=0x5");
}

// A registration is identified by type and code together, so registering the same pair again
// replaces the earlier callback instead of adding one.
TEST_F(Trovel, ReplacingAndRemovingRegistrations)
{
    Sink first, second;
    open_with({{KEY_CAMERA, EV_KEY, 2, &Sink::cb, &first}});
    trovel_reg again{KEY_CAMERA, EV_KEY, 2, &Sink::cb, &second};
    ASSERT_TRUE(trovel_register(ctx_, &again, nullptr));
    dev_->send(EV_KEY, KEY_CAMERA, 1);
    spin(1s, [&] { return !second.seen.empty(); });
    EXPECT_TRUE(first.seen.empty());
    EXPECT_EQ(second.seen.size(), 1u);

    EXPECT_TRUE(trovel_unregister(ctx_, EV_KEY, KEY_CAMERA));
    // The pair is already gone, which the return value reports.
    EXPECT_FALSE(trovel_unregister(ctx_, EV_KEY, KEY_CAMERA));
    dev_->send(EV_KEY, KEY_CAMERA, 0);
    dev_->send(EV_KEY, KEY_CAMERA, 1);
    // Runs the full time, because there is no callback to wait for.
    spin(100ms);
    EXPECT_EQ(second.seen.size(), 1u);
}

// A callback may change the set of registrations or end the context while the library is still
// working through a batch. The blocks share the fixture: the second and third go on with the
// context opened in the first, and the last opens a new one.
TEST_F(Trovel, CallbacksMayUnregisterRegisterOrReleaseMidBatch)
{
    // Unregistering itself: the rest of the batch is not delivered to it.
    {
        Sink sink;
        open_with({{KEY_CAMERA, EV_KEY, 6, &Sink::cb, &sink}});
        sink.then = [&](const trovel_event&) {
            EXPECT_TRUE(trovel_unregister(ctx_, EV_KEY, KEY_CAMERA));
        };
        // Flags 6 would let all three records through, so a count of one shows that the removal
        // takes effect within the batch.
        dev_->send(records({{EV_KEY, KEY_CAMERA, 1}, {EV_KEY, KEY_CAMERA, 0},
                            {EV_KEY, KEY_CAMERA, 1}}));
        spin(200ms);
        EXPECT_EQ(sink.seen.size(), 1u);
    }
    // Registering another key from a callback: later records of the batch reach it.
    {
        Sink sink, other;
        sink.then = [&](const trovel_event&) {
            trovel_reg r{KEY_POWER, EV_KEY, 2, &Sink::cb, &other};
            EXPECT_TRUE(trovel_register(ctx_, &r, nullptr));
            // Makes the callback act once.
            sink.then = nullptr;
        };
        trovel_reg r{KEY_VOLUMEUP, EV_KEY, 2, &Sink::cb, &sink};
        ASSERT_TRUE(trovel_register(ctx_, &r, nullptr));
        // KEY_POWER has no registration when the batch is sent. It gets one while the first record
        // is handled, in time for the second.
        dev_->send(records({{EV_KEY, KEY_VOLUMEUP, 1}, {EV_KEY, KEY_POWER, 1}}));
        spin(1s, [&] { return !other.seen.empty(); });
        EXPECT_EQ(other.seen.size(), 1u);
    }
    // Releasing the whole context from a callback: nothing more is delivered, nothing leaks.
    {
        Sink sink;
        sink.then = [&](const trovel_event&) {
            trovel_release(ctx_);
            // Tells the wait below that the release has happened, and keeps TearDown from
            // releasing the context again.
            ctx_ = nullptr;
        };
        trovel_reg r{KEY_CAMERA, EV_KEY, 6, &Sink::cb, &sink};
        ASSERT_TRUE(trovel_register(ctx_, &r, nullptr));
        dev_->send(records({{EV_KEY, KEY_CAMERA, 1}, {EV_KEY, KEY_CAMERA, 0}}));
        spin(1s, [&] { return ctx_ == nullptr; });
        // Gives the second record a chance to arrive wrongly before the count is checked.
        spin(50ms);
        EXPECT_EQ(sink.seen.size(), 1u);
        EXPECT_TRUE(dev_->wait_open(0, 2s));
    }
    // Releasing from the initial-state callback of trovel_register.
    {
        Sink sink;
        open_with({});
        sink.then = [&](const trovel_event&) {
            trovel_release(ctx_);
            ctx_ = nullptr;
        };
        // Flags 7 include the state at registration, so the callback runs, and releases the
        // context, while trovel_register is still on the stack. The call must return TRUE without
        // needing the context again.
        trovel_reg r{SW_DOCK, EV_SW, 7, &Sink::cb, &sink};
        EXPECT_TRUE(trovel_register(ctx_, &r, nullptr));
        EXPECT_EQ(ctx_, nullptr);
        EXPECT_EQ(sink.seen.size(), 1u);
        EXPECT_TRUE(dev_->wait_open(0, 2s));
    }
}

} // namespace
