// Test side of the clock shim (shim.c): its path and the calls it recorded.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bwc::clockshim {

// The built shim (libbwc_clockshim.so).
inline std::string shim_path() { return BWC_CLOCKSHIM_PATH; }

struct Call {
    std::string function;           // "settimeofday", "adjtimex", ...
    std::vector<std::string> args;  // the fields between the name and the monotonic time
    int64_t monotonic_ns = 0;
};

// The calls recorded in `log` (the file given as BWC_CLOCKSHIM_LOG), in order.
inline std::vector<Call> read_calls(const std::string& log)
{
    std::vector<Call> calls;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Call c;
        fields >> c.function;
        std::vector<std::string> rest;
        for (std::string f; fields >> f;) rest.push_back(f);
        if (c.function.empty() || rest.empty()) continue;
        c.monotonic_ns = std::stoll(rest.back());
        rest.pop_back();
        c.args = std::move(rest);
        calls.push_back(std::move(c));
    }
    return calls;
}

} // namespace bwc::clockshim
