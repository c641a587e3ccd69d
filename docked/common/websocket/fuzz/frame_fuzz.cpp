// libFuzzer target for the link's WebSocket frame reader: a client stream set up as the link sets
// it up (client role, binary, no automatic fragmentation, messages up to the frame limit) completes
// its handshake with a server stream over an in-memory pipe, then reads whole messages from the
// input, handed to it as the bytes the controller sent after the handshake, until the reader fails.
#include "docked/protocol/bwcprotocol.h"

#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <cstdlib>

namespace beast = boost::beast;
namespace ws = beast::websocket;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    boost::asio::io_context ioc;
    beast::test::stream client_end(ioc), server_end(ioc);
    client_end.connect(server_end);
    ws::stream<beast::test::stream&> client(client_end);
    ws::stream<beast::test::stream&> server(server_end);
    client.read_message_max(bwc::bwcprotocol::kMaxFrameBytes);
    client.auto_fragment(false);
    client.binary(true);

    beast::error_code client_ec, server_ec;
    server.async_accept([&](beast::error_code ec) { server_ec = ec; });
    client.async_handshake("scu", "/", [&](beast::error_code ec) { client_ec = ec; });
    ioc.run();
    if (client_ec || server_ec) abort();

    // The controller's bytes after the handshake, then the end of the connection.
    server_end.write_some(boost::asio::buffer(data, size));
    server_end.close();
    for (int messages = 0; messages < 64; ++messages) {
        beast::flat_buffer buffer;
        beast::error_code ec;
        client.read(buffer, ec);
        if (ec) break;
        if (buffer.size() > bwc::bwcprotocol::kMaxFrameBytes) abort();
    }
    return 0;
}
