// A caller's context for one operation: the session it belongs to (cancelled when the session
// ends) and an optional deadline. Operations check it before they start and race their waits
// against it, so a session end or a time limit makes them give up.
#pragma once

#include "base/error.h"
#include "docked/common/task/task.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace bwc::transfer {

namespace asio = boost::asio;
using task::Clock;

inline constexpr const char* kContextDomain = "context";
enum ContextFailure { kCanceled = 1, kDeadlineExceeded = 2 };

struct Ctx {
    std::shared_ptr<task::SessionContext> session;  // may be empty: no session to watch
    Clock::time_point deadline = Clock::time_point::max();

    // The same context with a deadline no later than now + d.
    Ctx with_timeout(Clock::duration d) const
    {
        Ctx c = *this;
        auto t = Clock::now() + d;
        if (t < c.deadline) c.deadline = t;
        return c;
    }

    // The context's failure once it has ended, success while it runs.
    Status err() const
    {
        if (session && session->cancelled()) return fail("context canceled", kContextDomain, kCanceled);
        if (Clock::now() >= deadline) return fail("context deadline exceeded", kContextDomain, kDeadlineExceeded);
        return {};
    }

    // Completes when the session is cancelled or the deadline passes.
    asio::awaitable<void> done() const
    {
        using namespace asio::experimental::awaitable_operators;
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex, deadline);
        if (session) co_await (session->wait() || t.async_wait(task::use_nothrow));
        else co_await t.async_wait(task::use_nothrow);
    }

    // Sleeps for d; false when the context ended first.
    asio::awaitable<bool> sleep(Clock::duration d) const
    {
        using namespace asio::experimental::awaitable_operators;
        if (!err()) co_return false;
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex, d);
        co_await (t.async_wait(task::use_nothrow) || done());
        co_return err().has_value();
    }
};

// A one-shot signal for the tasks of one executor; waiting on a fired signal returns at once.
class Signal {
public:
    explicit Signal(asio::any_io_executor ex) : timer_(std::move(ex), Clock::time_point::max()) {}
    void fire()
    {
        fired_ = true;
        timer_.cancel();
    }
    bool fired() const { return fired_; }
    asio::awaitable<void> wait()
    {
        while (!fired_) co_await timer_.async_wait(task::use_nothrow);
    }

private:
    asio::steady_timer timer_;
    bool fired_ = false;
};

namespace detail {
template <class R>
asio::awaitable<std::optional<R>> race_job(asio::any_io_executor pool, Ctx ctx, std::shared_ptr<std::function<R()>> job)
{
    using namespace asio::experimental::awaitable_operators;
    struct State {
        explicit State(asio::any_io_executor ex) : timer(std::move(ex), Clock::time_point::max()) {}
        std::optional<R> result;
        asio::steady_timer timer;
    };
    auto st = std::make_shared<State>(co_await asio::this_coro::executor);
    asio::post(pool, [st, job] {
        auto r = std::make_shared<R>((*job)());
        asio::post(st->timer.get_executor(), [st, r] {
            st->result.emplace(std::move(*r));
            st->timer.cancel();
        });
    });
    while (!st->result) {
        if (!ctx.err()) co_return std::nullopt;
        co_await (st->timer.async_wait(task::use_nothrow) || ctx.done());
    }
    co_return std::move(st->result);
}
} // namespace detail

// Runs a blocking function on `pool` and waits for its result or for the end of `ctx`, whichever
// comes first; none when the context ended (the function still runs to its end on the pool). The
// function is type-erased before any coroutine sees it.
template <class F>
auto race_offload(asio::any_io_executor pool, const Ctx& ctx, F&& f)
{
    using R = decltype(f());
    return detail::race_job<R>(std::move(pool), ctx, std::make_shared<std::function<R()>>(std::forward<F>(f)));
}

// Runs a blocking function on `pool` and resumes with its result. Callers pass a named function
// object: a temporary with a destructor inside a co_await expression is destroyed twice by g++ 12.
template <class F>
auto blocking(asio::any_io_executor pool, F&& f) -> asio::awaitable<decltype(f())>
{
    using R = decltype(f());
    return [](asio::any_io_executor pool, std::shared_ptr<std::function<R()>> job) -> asio::awaitable<R> {
        auto r = co_await detail::race_job<R>(std::move(pool), Ctx{}, std::move(job));
        co_return std::move(*r);
    }(std::move(pool), std::make_shared<std::function<R()>>(std::forward<F>(f)));
}

} // namespace bwc::transfer
