/*
 * Exercises the session context, the coroutine lock and offload on a real io_context. Each test
 * spawns its tasks first and then calls run(), which returns once all of them have finished, so
 * the results are checked afterwards on the same thread. The offload tests add a thread pool and
 * join it before they look at what the workers left behind.
 */
#include "docked/common/task/task.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bwc::task::SessionContext;

TEST(SessionContext, CancelEndsSleepsAndWaitsOfEveryTask)
{
    asio::io_context io;
    auto ctx = SessionContext::create(io.get_executor());
    std::vector<bool> slept;
    int waited = 0;
    for (int i = 0; i < 3; ++i)
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { slept.push_back(co_await ctx->sleep(1h)); },
                       asio::detached);
    // Covers a bare wait() beside the three sleeps, all of which depend on the context's single
    // timer.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await ctx->wait(); ++waited; }, asio::detached);
    // Cancelled from another thread, as a signal task might.
    std::thread canceller([&] { std::this_thread::sleep_for(20ms); ctx->cancel(); });
    auto start = std::chrono::steady_clock::now();
    io.run();
    canceller.join();
    // The sleeps ask for an hour, so finishing within seconds shows that cancellation ended them.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(slept, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(waited, 1);
    EXPECT_TRUE(ctx->cancelled());

    // After cancellation nothing waits any more.
    io.restart();
    // Starts as true so that false can only have come from sleep().
    bool late = true;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { late = co_await ctx->sleep(1h); }, asio::detached);
    // Returns at once, as sleep() tests the flag before it makes a timer.
    io.run();
    EXPECT_FALSE(late);
}

TEST(AsyncMutex, SerialisesHoldersInArrivalOrder)
{
    asio::io_context io;
    bwc::task::AsyncMutex mu(io.get_executor());
    std::string trace;
    // Each call's coroutine refers back to this lambda object, so it must be a named variable that
    // outlives run(); id is a parameter and is kept in the coroutine itself.
    auto holder = [&](char id) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await mu.lock());
        trace += id;
        asio::steady_timer t(io, 5ms);
        co_await t.async_wait(bwc::task::use_nothrow);  // awaits while holding the lock
        trace += id;
        mu.unlock();
    };
    for (char id : {'a', 'b', 'c', 'd'}) asio::co_spawn(io, holder(id), asio::detached);
    io.run();
    // Without the lock all four tasks would append their first letter before any timer fired,
    // giving a trace that begins with "abcd".
    EXPECT_EQ(trace, "aabbccdd");
}

TEST(Offload, RunsOnThePoolAndResumesOnTheCaller)
{
    asio::io_context io;
    asio::thread_pool pool(2);
    // run() is called on this thread, so this is also the thread on which tasks should resume.
    std::thread::id io_thread = std::this_thread::get_id(), worker, resumed;
    int result = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        result = co_await bwc::task::offload(pool.get_executor(), [&] {
            worker = std::this_thread::get_id();
            return 42;
        });
        resumed = std::this_thread::get_id();
        // A function returning nothing takes the void branch of offload, and raises the 42 from
        // the first call to 43.
        co_await bwc::task::offload(pool.get_executor(), [&] { ++result; });
    }, asio::detached);
    io.run();
    pool.join();
    EXPECT_EQ(result, 43);
    EXPECT_NE(worker, io_thread);
    EXPECT_EQ(resumed, io_thread);
}

// Functions that hold values of their own (a long string, a shared pointer) are destroyed exactly
// once: ASan catches a second destruction as a double free, the shared pointer's count a missing one.
TEST(Offload, FunctionsHoldingValuesAreDestroyedOnce)
{
    asio::io_context io;
    asio::thread_pool pool(1);
    auto token = std::make_shared<int>(7);
    std::string text(200, 'x');  // beyond the short-string buffer: its storage is on the heap
    size_t got = 0;
    bool ran = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto measure = [text, token] { return text.size() + static_cast<size_t>(*token); };
        // Passed as an lvalue, so offload works on a copy while the local keeps its own captures;
        // the second function is moved in instead. The result is 200 + 7 = 207.
        got = co_await bwc::task::offload(pool.get_executor(), measure);
        auto touch = [text, token, &ran] { ran = !text.empty() && *token == 7; };
        co_await bwc::task::offload(pool.get_executor(), std::move(touch));
    }, asio::detached);
    io.run();
    // Waits for the workers to let go of their last references, so that the count below is final.
    pool.join();
    EXPECT_EQ(got, 207u);
    EXPECT_TRUE(ran);
    EXPECT_EQ(token.use_count(), 1);
}

} // namespace
