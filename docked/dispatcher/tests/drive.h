// Runs one message through a dispatcher on `io` until it has been handled.
#pragma once

#include "docked/dispatcher/dispatcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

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

} // namespace bwc::dispatcher::testing
