// Frames and events of sim-controller's control socket as text: the hex of `send ID HEX` and
// `recv ID HEX`, and the words of an event line ("recv 3 40ab..": word 1 is the id, 2 the frame).
#pragma once

#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace bwc::simctl {

inline std::string to_hex(std::span<const uint8_t> data)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (uint8_t b : data) out += {d[b >> 4], d[b & 15]};
    return out;
}

// Pairs of hex digits into bytes; a trailing odd digit is ignored, a non-hex pair ends the parse.
inline std::vector<uint8_t> from_hex(const std::string& s)
{
    std::vector<uint8_t> out;
    out.reserve(s.size() / 2);
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        int hi = nibble(s[i]), lo = nibble(s[i + 1]);
        if (hi < 0 || lo < 0) break;
        out.push_back(uint8_t(hi << 4 | lo));
    }
    return out;
}

// The `index`th space-separated word of an event line, "" when there are fewer.
inline std::string event_word(const std::string& event, int index)
{
    std::istringstream ss(event);
    std::string w;
    for (int i = 0; i <= index; ++i)
        if (!(ss >> w)) return "";
    return w;
}

} // namespace bwc::simctl
