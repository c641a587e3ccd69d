#include "activation/websocket/link.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace bwc::activation::websocket {

asio::awaitable<Result<std::shared_ptr<Client>>> Client::New(std::string url, std::optional<ws::TLSConfig> tls,
                                                             ws::Timing timing)
{
    ws::DialOptions opts;
    opts.subprotocols = {bwcprotocol::kSubprotocolV1};
    opts.timing = timing;
    auto c = co_await ws::NewClient(std::move(url), std::move(tls), opts);
    if (!c) co_return fail(c.error());
    co_return std::make_shared<Client>(std::move(*c));
}

asio::awaitable<void> Client::Write(std::span<const uint8_t> data)
{
    (void)co_await c_->Write(data);
}

asio::awaitable<void> Client::Listen(Handler handler)
{
    auto ex = co_await asio::this_coro::executor;
    co_await c_->Listen([ex, handler](std::span<const uint8_t> msg) -> asio::awaitable<void> {
        asio::co_spawn(ex, handler(std::vector<uint8_t>(msg.begin(), msg.end())), asio::detached);
        co_return;
    });
}

} // namespace bwc::activation::websocket
