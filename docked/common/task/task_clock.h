// Time for tasks, as a seam: production tasks sleep on the steady clock; tests drive a manual clock
// by hand and run the io_context until the tasks wait again. Every sleep may be cancelled through
// asio's per-operation cancellation (for example as the losing side of `||`).
#pragma once

#include "docked/common/task/task.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace bwc::task {

class TaskClock {
public:
    virtual ~TaskClock() = default;
    virtual Clock::time_point now() const = 0;
    virtual asio::awaitable<void> sleep_until(Clock::time_point t) = 0;
    asio::awaitable<void> sleep(Clock::duration d) { return sleep_until(now() + d); }
};

class SteadyTaskClock final : public TaskClock {
public:
    Clock::time_point now() const override { return Clock::now(); }
    asio::awaitable<void> sleep_until(Clock::time_point t) override
    {
        asio::steady_timer timer(co_await asio::this_coro::executor, t);
        co_await timer.async_wait(use_nothrow);
    }
    static SteadyTaskClock& instance()
    {
        static SteadyTaskClock c;
        return c;
    }
};

// Stands still until advance(); then every sleeper that has fallen due is woken (its task resumes
// when the io_context next runs). Used from the thread that runs the io_context.
class ManualTaskClock final : public TaskClock {
public:
    Clock::time_point now() const override { return now_; }
    asio::awaitable<void> sleep_until(Clock::time_point t) override
    {
        if (t <= now_) co_return;
        auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor, t);
        waiters_.push_back(w);
        co_await w->timer.async_wait(use_nothrow);
        std::erase(waiters_, w);
    }
    void advance(Clock::duration d)
    {
        now_ += d;
        for (auto& w : waiters_)
            if (w->due <= now_) w->timer.cancel();
    }
    size_t sleepers() const { return waiters_.size(); }

private:
    struct Waiter {
        Waiter(asio::any_io_executor ex, Clock::time_point d) : timer(ex, Clock::time_point::max()), due(d) {}
        asio::steady_timer timer;
        Clock::time_point due;
    };
    Clock::time_point now_{};
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

} // namespace bwc::task
