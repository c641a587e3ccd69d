/*
 * Sends LED and feedback requests over the system bus and turns records of the input device into
 * events. The LED primitives make one blocking bus call each, and the combined requests are built
 * from them. The reader coroutine parses each record, passes key events to the registered queues
 * and switch events to the callback on the pool; a mutex guards both registrations. The light-up
 * task listens on such a queue and forwards top-key presses to a timer task that toggles the
 * indications. Stopping the dispatcher closes the queues, which ends the light-up task and then
 * its timer.
 */
#include "docked/led/led.h"

#include "base/dbus.h"
#include "docked/common/logger/logger.h"
#include "devsvc/ledclient/ledclient.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace bwc {

namespace lightctl {

namespace {

logger::Logger& log()
{
    static logger::Logger l("light:");
    return l;
}

// Wraps a status for the log's %v; it holds a reference, so it must not outlive the statement that
// logs it.
struct ErrText {
    const Status& s;
};
void log_format(std::string& out, const ErrText& e, bool)
{
    out += e.s ? "<nil>" : e.s.error().message();
}

// Formats names for the log: {"A", "B"} gives "[A B]", an empty vector "[]".
std::string list(const std::vector<std::string>& v)
{
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
    return out + "]";
}

// One call on the LED controller over the shared bus; without a bus the request fails.
Status call(const std::function<Status(const led::Client&)>& f)
{
    auto bus = dbus::system_bus();
    if (!bus) return fail(bus.error());
    led::Client client(std::move(*bus), [](const std::string&) {});
    return f(client);
}

} // namespace

// Sets the four states one by one and stops at the first failure, leaving those already set in
// place. The all-off state is cancelled last, after both masks are set.
Status Lights::InitLights()
{
    for (const char* s : {kMaskBattery, kMaskStorage, kTransferInProgress, kBooted})
        if (Status r = SetLight(s); !r) return fail(Error::wrap(std::move(r.error()), "InitLights: %w"));
    if (Status r = ReplaceLight({}, {kAllLedsOff}); !r) return fail(Error::wrap(std::move(r.error()), "InitLights: %w"));
    return {};
}

// Sets one state and cancels its opposite in a single request, so no separate reset can fail
// halfway.
Status Lights::SetUserAssigned(bool ready)
{
    return ready ? ReplaceLight({kStandby}, {kUnassigned}) : ReplaceLight({kUnassigned}, {kStandby});
}

Status Lights::SetReadyForCheckout(bool on) { return on ? SetLight(kReadyForCheckout) : ResetLight(kReadyForCheckout); }

Status Lights::ResetSoftLocked() { return ResetLight(kUnassignedTaken); }

Status Lights::SetStorageError(bool on) { return on ? SetLight(kStorageError) : ResetLight(kStorageError); }

Status Lights::lightUp(bool on)
{
    if (on) return ReplaceLight({}, {kMaskStorage, kMaskBattery});
    return ReplaceLight({kMaskStorage, kMaskBattery}, {});
}

Status BusLights::SetLight(const std::string& state)
{
    Status r = call([&](const led::Client& c) { return c.set_state(state, {}, kLedTimeoutMs); });
    // Logged before the return below moves the error out of r.
    log().Debug("SetLight %q, err = %v", state, ErrText{r});
    if (!r) return fail(Error::wrap(std::move(r.error()), "SetLight: " + state + " %w"));
    return {};
}

Status BusLights::ResetLight(const std::string& state)
{
    Status r = call([&](const led::Client& c) { return c.cancel_state(state, {}, kLedTimeoutMs); });
    log().Debug("ResetLight %q, err = %v", state, ErrText{r});
    if (!r) return fail(Error::wrap(std::move(r.error()), "ResetLight: " + state + " %w"));
    return {};
}

Status BusLights::ReplaceLight(const std::vector<std::string>& set, const std::vector<std::string>& cancel)
{
    Status r = call([&](const led::Client& c) { return c.replace_state(set, cancel, {}, kLedTimeoutMs); });
    log().Debug("ReplaceLight, set = %v, cancel = %v, err = %v", list(set), list(cancel), ErrText{r});
    if (!r) return fail(Error::wrap(std::move(r.error()), "ReplaceLight: %w"));
    return {};
}

BusLights& BusLights::instance()
{
    static BusLights l;
    return l;
}

} // namespace lightctl

// ---------------------------------------------------------------------------------------------

namespace feedbackctl {

namespace {
logger::Logger& log()
{
    static logger::Logger l("feedbackctl:");
    return l;
}
} // namespace

void BusFeedback::PerformFeedback(const std::string& effect)
{
    auto bus = dbus::system_bus();
    if (!bus) {
        log().Error("Unable to perform feedback '%s': %v", effect, bus.error());
        return;
    }
    auto r = dbus::call(bus->get(), "com.norv.Plimsor", "/com/norv/Plimsor", "com.norv.Plimsor", "Action",
                        g_variant_new("(s)", effect.c_str()), nullptr, kFeedbackTimeoutMs);
    if (!r) log().Error("Unable to perform feedback '%s': %v", effect, r.error());
}

BusFeedback& BusFeedback::instance()
{
    static BusFeedback f;
    return f;
}

} // namespace feedbackctl

// ---------------------------------------------------------------------------------------------

namespace inputs {

namespace {
logger::Logger& log()
{
    static logger::Logger l("inputs:");
    return l;
}
} // namespace

// Reads bytes 16 to 23, so d must hold at least 24. For example 01 00 94 00 01 00 00 00 gives Key
// 1, Code 148, Value 1. The value is put together unsigned, because shifting a high byte into the
// sign bit of an int is best avoided; FF FF FF FF becomes -1.
KeyEvent parse_record(const uint8_t* d)
{
    KeyEvent e;
    e.Key = uint16_t(d[16] | d[17] << 8);
    e.Code = uint16_t(d[18] | d[19] << 8);
    e.Value = int32_t(uint32_t(d[20]) | uint32_t(d[21]) << 8 | uint32_t(d[22]) << 16 | uint32_t(d[23]) << 24);
    return e;
}

std::shared_ptr<EventDispatcher> EventDispatcher::Create(asio::any_io_executor ex, asio::any_io_executor pool,
                                                         Options options)
{
    // The shared_ptr must own the object before the reader runs, since read_loop() calls
    // shared_from_this().
    auto d = std::shared_ptr<EventDispatcher>(new EventDispatcher(ex, std::move(pool), std::move(options)));
    asio::co_spawn(ex, d->read_loop(), asio::detached);
    return d;
}

std::shared_ptr<EventDispatcher> EventDispatcher::Get(asio::any_io_executor ex, asio::any_io_executor pool)
{
    static std::mutex mu;
    static std::shared_ptr<EventDispatcher> d;
    std::lock_guard lock(mu);
    // Later calls return the same dispatcher and ignore their executors.
    if (!d) d = Create(std::move(ex), std::move(pool));
    return d;
}

void EventDispatcher::RegisterForKeyEvents(std::shared_ptr<KeyQueue> q)
{
    std::lock_guard lock(mu_);
    listeners_.push_back(std::move(q));
}

void EventDispatcher::UnregisterForKeyEvents(const std::shared_ptr<KeyQueue>& q)
{
    std::lock_guard lock(mu_);
    std::erase(listeners_, q);
}

void EventDispatcher::RegisterForDockEvents(DockCallback cb)
{
    std::lock_guard lock(mu_);
    on_dock_ = std::move(cb);
}

void EventDispatcher::Stop()
{
    // Set before the queues are closed; the reader checks it after each wait and does not touch a
    // record once it is set.
    stop_.store(true);
    std::vector<std::shared_ptr<KeyQueue>> gone;
    {
        std::lock_guard lock(mu_);
        // Taken out under the lock but closed later on ex_, as a plain channel is not safe for use
        // from several threads at once.
        gone.swap(listeners_);
    }
    // Listeners waiting for an event learn that none will come.
    asio::post(ex_, [gone] {
        for (const auto& q : gone) q->close();
    });
}

asio::awaitable<void> EventDispatcher::read_loop()
{
    // Keeps the dispatcher alive while this coroutine is suspended, even if all other owners let
    // go.
    auto self = shared_from_this();
    int fd = ::open(options_.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        Error e = errno_error("open " + options_.path, errno);
        log().Error("Failed to open input device: %v", e);
        ended_.store(true);
        options_.on_open_failure(e);
        co_return;
    }
    // Owns fd from here on; the raw number is used only for read(2).
    asio::posix::stream_descriptor dev(ex_, fd);
    std::chrono::milliseconds backoff{0};
    uint8_t rec[kRecordSize];
    for (;;) {
        // Wait for the device, then read one record with read(2) on the non-blocking descriptor
        // (no descriptor mode changes through the device's ioctl).
        auto [wec] = co_await dev.async_wait(asio::posix::stream_descriptor::wait_read, task::use_nothrow);
        if (stop_.load()) break;
        ssize_t n = wec ? -1 : ::read(fd, rec, sizeof rec);
        int err = wec ? wec.value() : errno;
        // Nothing to read yet or an interrupted call: wait again without a back-off or a log line.
        if (n < 0 && (err == EAGAIN || err == EINTR)) continue;
        if (stop_.load()) break;
        if (n <= 0) {
            // A vanished device never comes back on this descriptor (a device behind a socket, as in
            // tests, reports a reset peer).
            if (n == 0 || err == ENODEV || err == EBADF || err == ECONNRESET) {
                log().Error("Input device %s is gone: %v", options_.path, n == 0 ? "end of file" : strerror(err));
                break;
            }
            // Successive errors wait 50, 100, 200, 400, 800, 1600 and then 2000 ms each time; a
            // successful read starts the series anew.
            backoff = backoff.count() ? std::min(backoff * 2, kReadBackoffMax) : kReadBackoffFirst;
            log().Warning("Failed to read input device: %v", strerror(err));
            co_await options_.clock->sleep(backoff);
            continue;
        }
        backoff = std::chrono::milliseconds{0};
        if (size_t(n) != kRecordSize) continue;  // a short read delivers nothing
        KeyEvent ev = parse_record(rec);
        if (ev.Key == kTypeKey) {
            std::vector<std::shared_ptr<KeyQueue>> to;
            {
                std::lock_guard lock(mu_);
                // Copied so that the lock is not held across the sends below, which suspend until
                // a listener takes the event.
                to = listeners_;
            }
            // Queues are served in order of registration, and the next record is read only after
            // the last send is done. A closed queue gives an error, which is ignored.
            for (const auto& q : to) (void)co_await q->async_send(boost::system::error_code{}, ev, task::use_nothrow);
        } else if (ev.Key == kTypeSwitch) {
            DockCallback cb;
            {
                std::lock_guard lock(mu_);
                cb = on_dock_;
            }
            // Capturing by reference works because cb and ev live in this coroutine's frame, which
            // waits for the call to finish.
            if (cb) co_await task::offload(pool_, [&] { cb(ev.Key, ev.Code, ev.Value); });
        }
    }
    boost::system::error_code ignored;
    dev.close(ignored);
    ended_.store(true);
}

} // namespace inputs

// ---------------------------------------------------------------------------------------------

namespace lightctl {

namespace {

namespace asio = boost::asio;
using Request = asio::experimental::channel<void(boost::system::error_code)>;

// Toggles the indications on each request and hides them when the deadline passes. With 3900 ms, a
// press at 0 shows them until 3900; a second press at 1000 hides them and drops the deadline, and
// a third at 1500 shows them until 5400. lights and clock are held by reference and must outlive
// the task.
asio::awaitable<void> light_up_timer(std::shared_ptr<Request> requests, Lights& lights, asio::any_io_executor pool,
                                     task::TaskClock& clock, std::chrono::nanoseconds duration)
{
    using namespace asio::experimental::awaitable_operators;
    bool lit = false;
    std::optional<task::Clock::time_point> deadline = clock.now();  // fires once at once
    for (;;) {
        bool request;
        if (deadline) {
            auto r = co_await (requests->async_receive(task::use_nothrow) || clock.sleep_until(*deadline));
            // Index 0 means the channel finished first; an error there means it was closed, so the
            // task ends.
            if (r.index() == 0 && std::get<0>(std::get<0>(r))) co_return;
            request = r.index() == 0;
        } else {
            // With no deadline nothing is lit, so only a request or the closing of the channel can
            // matter.
            auto [ec] = co_await requests->async_receive(task::use_nothrow);
            if (ec) co_return;
            request = true;
        }
        if (request) {
            if (lit) deadline.reset();
            else deadline = clock.now() + duration;
            lit = !lit;
        } else {
            deadline.reset();
            lit = false;
        }
        // Waits for the LED call before taking another request, so calls reach the controller in
        // order. A failed call is ignored, and lit then holds what was asked for.
        co_await task::offload(pool, [&lights, lit] { (void)lights.lightUp(lit); });
    }
}

} // namespace

asio::awaitable<void> MonitorLightUp(std::shared_ptr<inputs::EventDispatcher> dispatcher, Lights& lights,
                                     asio::any_io_executor pool, task::TaskClock& clock,
                                     std::chrono::nanoseconds duration)
{
    auto ex = co_await asio::this_coro::executor;
    // Done before the listener is registered, so that no key press can be handled ahead of the
    // first hiding.
    co_await task::offload(pool, [&lights] { (void)lights.lightUp(false); });
    // Capacity 0 makes each send wait until the timer task takes it.
    auto requests = std::make_shared<Request>(ex, 0);
    asio::co_spawn(ex, light_up_timer(requests, lights, pool, clock, duration), asio::detached);
    auto keys = std::make_shared<inputs::KeyQueue>(ex, 0);
    dispatcher->RegisterForKeyEvents(keys);
    for (;;) {
        auto [ec, ev] = co_await keys->async_receive(task::use_nothrow);
        // Stop() closes the queue, which arrives here as an error.
        if (ec) break;
        // Value 1 is the press; a release (0) or an auto-repeat (2) must not toggle the light.
        if (ev.Key == inputs::kTypeKey && ev.Code == kTopKey && ev.Value == 1)
            (void)co_await requests->async_send(boost::system::error_code{}, task::use_nothrow);
    }
    // Ends the timer task, which would otherwise wait on this channel for good.
    requests->close();
}

} // namespace lightctl

} // namespace bwc
