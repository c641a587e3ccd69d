// The activation program's link client: the controller link client offering the V1 subprotocol
// only, whose Write drops send errors and whose Listen starts one task per received message and
// returns to reading at once.
#pragma once

#include "docked/common/websocket/websocket.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bwc::activation::websocket {

namespace asio = boost::asio;
namespace ws = bwc::websocket;

// Runs as a task of its own for one message.
using Handler = std::function<asio::awaitable<void>(std::vector<uint8_t>)>;

class Client {
public:
    // Dials with the link's dialler settings, offering only "bwc1.dockwire".
    // Parameters are references: the caller's values outlive the dial.
    static asio::awaitable<Result<std::shared_ptr<Client>>> New(const std::string& url,
                                                                const std::optional<ws::TLSConfig>& tls,
                                                                const ws::Timing& timing = {});
    explicit Client(std::shared_ptr<ws::Client> c) : c_(std::move(c)) {}

    // One binary message under the write lock; a send error is dropped.
    asio::awaitable<void> Write(std::span<const uint8_t> data);
    // Runs the link until a read fails or times out, then closes it. `handler` must outlive the call.
    asio::awaitable<void> Listen(const Handler& handler);
    void Close() { c_->Close(); }
    const std::string& Protocol() const { return c_->Protocol(); }

private:
    std::shared_ptr<ws::Client> c_;
};

} // namespace bwc::activation::websocket
