#include "activation/websocket/link.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace bwc::activation::websocket {

asio::awaitable<Result<std::shared_ptr<Client>>> Client::New(const std::string& url,
                                                             const std::optional<ws::TLSConfig>& tls,
                                                             const ws::Timing& timing)
{
    ws::DialOptions opts;
    opts.subprotocols = {bwcprotocol::kSubprotocolV1};
    opts.timing = timing;
    auto c = co_await ws::NewClient(url, tls, opts);
    if (!c) co_return fail(c.error());
    co_return std::make_shared<Client>(std::move(*c));
}

asio::awaitable<void> Client::Write(std::span<const uint8_t> data)
{
    (void)co_await c_->Write(data);
}

asio::awaitable<void> Client::Listen(const Handler& handler)
{
    auto ex = co_await asio::this_coro::executor;
    const Handler* h = &handler;
    // Spawns the message's task and returns to reading at once. Only trivially copyable values
    // are captured: g++ 12 mishandles non-trivial captures and parameters of coroutines here.
    ws::Handler spawn = [ex, h](std::span<const uint8_t> msg) -> asio::awaitable<void> {
        asio::co_spawn(ex, (*h)(std::vector<uint8_t>(msg.begin(), msg.end())), asio::detached);
        co_return;
    };
    co_await c_->Listen(spawn);
}

} // namespace bwc::activation::websocket
