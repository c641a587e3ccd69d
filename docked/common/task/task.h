// The concurrency model of the task programs (see docked/common/README.md): every task is a
// coroutine on one asio::io_context run by the main thread; blocking work is handed to a worker
// pool with offload(); a session's tasks watch one SessionContext and give up when it is cancelled.
#pragma once

#include "base/error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <type_traits>

namespace bwc::task {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Completion token of every await in these programs: errors come back as values, never thrown.
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// A cancellable context shared by the tasks of one session. cancel() may be called from any
// thread; waiting is done on the context's executor.
class SessionContext : public std::enable_shared_from_this<SessionContext> {
public:
    static std::shared_ptr<SessionContext> create(asio::any_io_executor ex)
    {
        return std::shared_ptr<SessionContext>(new SessionContext(std::move(ex)));
    }

    bool cancelled() const { return cancelled_.load(); }

    void cancel()
    {
        cancelled_.store(true);
        asio::dispatch(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
    }

    // Completes when the context is cancelled.
    asio::awaitable<void> wait()
    {
        while (!cancelled()) co_await timer_.async_wait(use_nothrow);
    }

    // Sleeps for `d`; false when the context was cancelled first.
    asio::awaitable<bool> sleep(Clock::duration d)
    {
        using namespace asio::experimental::awaitable_operators;
        if (cancelled()) co_return false;
        asio::steady_timer t(timer_.get_executor(), d);
        auto r = co_await (t.async_wait(use_nothrow) || wait());
        co_return r.index() == 0 && !cancelled();
    }

    asio::any_io_executor get_executor() { return timer_.get_executor(); }

private:
    explicit SessionContext(asio::any_io_executor ex) : timer_(ex, Clock::time_point::max()) {}
    std::atomic<bool> cancelled_{false};
    asio::steady_timer timer_;
};

// A first-in first-out lock for tasks of one executor: a task that holds it may await while
// holding it, others queue. Used to serialise whole-message writes.
class AsyncMutex {
public:
    explicit AsyncMutex(asio::any_io_executor ex) : ex_(std::move(ex)) {}

    // Waits for the lock; false when the waiting task was cancelled before getting it.
    asio::awaitable<bool> lock()
    {
        if (!locked_) {
            locked_ = true;
            co_return true;
        }
        auto w = std::make_shared<Waiter>(ex_);
        waiters_.push_back(w);
        co_await w->timer.async_wait(use_nothrow);
        if (w->granted) co_return true;
        std::erase(waiters_, w);
        co_return false;
    }

    void unlock()
    {
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        auto w = waiters_.front();
        waiters_.pop_front();
        w->granted = true;  // ownership passes straight to the next waiter
        w->timer.cancel();
    }

private:
    struct Waiter {
        explicit Waiter(asio::any_io_executor ex) : timer(ex, Clock::time_point::max()) {}
        asio::steady_timer timer;
        bool granted = false;
    };
    asio::any_io_executor ex_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

namespace detail {
// The pool's side of offload: a coroutine that gets the function's holder as its argument, so no
// lambda capture of a coroutine holds it.
template <class R, class F>
asio::awaitable<R> run_held(std::shared_ptr<F> fn)
{
    if constexpr (std::is_void_v<R>) {
        (*fn)();
        co_return;
    } else {
        co_return (*fn)();
    }
}

template <class R, class Executor, class F>
asio::awaitable<R> offload_held(Executor pool, std::shared_ptr<F> fn)
{
    // Made in a statement of its own, so no temporary lives inside the co_await.
    auto op = asio::co_spawn(pool, run_held<R>(fn), use_nothrow);
    if constexpr (std::is_void_v<R>) {
        auto [ep] = co_await std::move(op);
        if (ep) std::rethrow_exception(ep);  // only a bug in the function gets here
    } else {
        auto [ep, r] = co_await std::move(op);
        if (ep) std::rethrow_exception(ep);  // only a bug in the function gets here
        co_return std::move(r);
    }
}
} // namespace detail

// Runs a blocking function on `pool` (a worker-pool executor) and resumes the calling task on its
// own executor with the result. Bus calls, file flushes and other blocking work go through here so
// the io_context never blocks.
//
// g++ 12 destroys a temporary with a destructor inside a co_await expression twice, a lambda's
// by-value captures included. offload moves `f` into a heap holder before any coroutine starts,
// so a function that holds values of its own is safe here when it is a named variable. Callers:
// - write the function inline only when it captures by reference (`[&] { ... }`); a function
//   that captures by value is a named variable passed to offload;
// - await into a named variable (`Status st = co_await task::offload(...); co_return st;`), and
//   pass named variables, not temporaries with destructors, to anything inside a co_await;
// - never co_await inside an if condition: await into a variable first, then test it.
template <class Executor, class F>
auto offload(Executor pool, F f) -> asio::awaitable<decltype(f())>
{
    using R = decltype(f());
    auto fn = std::make_shared<F>(std::move(f));
    return detail::offload_held<R>(std::move(pool), std::move(fn));
}

} // namespace bwc::task
