// libFuzzer target for the message codec: each input is one whole frame as the link hands it over
// (type byte and JSON text; the frame is the same in both subprotocols). A frame that decodes must
// encode, and its encoding must decode to a message that encodes to the same bytes again. The input
// read as text also goes through the Base64 reader, whose output must encode back to a text that
// decodes to the same bytes.
#include "docked/protocol/bwcprotocol.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

using namespace bwc::bwcprotocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxFrameBytes) return 0; // the link refuses these before decoding
    auto msg = WsDecodeMsg(std::span<const uint8_t>(data, size));
    if (msg) {
        auto frame = WsEncodeMsg(*msg);
        if (!frame) abort();
        auto again = WsDecodeMsg(*frame);
        if (!again || again->index() != msg->index()) abort();
        auto frame2 = WsEncodeMsg(*again);
        if (!frame2 || *frame2 != *frame) abort();
        if (type_code(*msg) != (*frame)[0]) abort();
    }

    auto bytes = base64_decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (bytes) {
        auto back = base64_decode(base64_encode(*bytes));
        if (!back || *back != *bytes) abort();
    }
    return 0;
}
