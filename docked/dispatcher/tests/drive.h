// Runs one message through a dispatcher on `io` until it has been handled, and runs adapter calls
// with the worker pool held, to see that their blocking part waits for the pool.
#pragma once

#include "docked/dispatcher/dispatcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace bwc::dispatcher::testing {

inline void drive(boost::asio::io_context& io, const Modules& m, Link& link, logger::Logger& log,
                  const proto::Message& msg)
{
    auto ctx = task::SessionContext::create(io.get_executor());
    Dispatcher d(m, link, ctx, log);
    auto frame = *proto::WsEncodeMsg(msg);
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { co_await d.Handle(frame); },
                          boost::asio::detached);
    io.restart();
    io.run();
}

// Runs `task` on `io` for at most `limit`; false when it did not end by then.
inline bool run_task(boost::asio::io_context& io, const std::function<boost::asio::awaitable<void>()>& task,
                     std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    bool done = false;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        co_await task();
        done = true;
    }, boost::asio::detached);
    io.restart();
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < end) io.run_one_for(std::chrono::milliseconds(20));
    return done;
}

// What became of a call made while the pool's only worker was held.
struct Gated {
    bool ended_while_held = false;  // the call did not need the pool
    int ticks_while_held = 0;       // 5 ms timer ticks the io_context ran meanwhile
    bool ended = false;             // after the worker was let go
    std::thread::id resumed;        // the thread the call resumed on
};

// Holds the only worker of `pool` (a pool of one thread), starts `call` on `io` and runs `io` for
// 100 ms, then lets the worker go and runs `io` until the call has ended. A call whose blocking
// part runs on the pool cannot end while the worker is held, and the io_context goes on running
// other handlers in the meantime.
inline Gated run_gated(boost::asio::io_context& io, boost::asio::thread_pool& pool,
                       const std::function<boost::asio::awaitable<void>()>& call)
{
    namespace asio = boost::asio;
    // Shared with the two tasks, so a call that never ends does not outlive what it writes to.
    struct State {
        Gated g;
        bool done = false, holding = true;
    };
    auto st = std::make_shared<State>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    asio::post(pool, [released] { released.wait(); });

    auto watched = [](std::shared_ptr<State> st, asio::awaitable<void> a) -> asio::awaitable<void> {
        co_await std::move(a);
        st->g.resumed = std::this_thread::get_id();
        st->done = true;
    };
    auto ticker = [](std::shared_ptr<State> st) -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (st->holding) {
            t.expires_after(std::chrono::milliseconds(5));
            co_await t.async_wait(task::use_nothrow);
            if (st->holding) ++st->g.ticks_while_held;
        }
    };
    asio::co_spawn(io, watched(st, call()), asio::detached);
    asio::co_spawn(io, ticker(st), asio::detached);
    io.restart();
    auto held_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < held_until) io.run_one_for(std::chrono::milliseconds(5));
    st->g.ended_while_held = st->done;
    st->holding = false;
    release.set_value();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!st->done && std::chrono::steady_clock::now() < end) io.run_one_for(std::chrono::milliseconds(20));
    st->g.ended = st->done;
    return st->g;
}

} // namespace bwc::dispatcher::testing
