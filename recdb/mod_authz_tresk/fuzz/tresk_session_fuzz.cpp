// libFuzzer target for the session token line: the input, cut at its first NUL as the module's
// line reader would, is split and judged at two clocks. A live token must name a user inside the
// line and must not have been created after the clock.
#include "tresk_session.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    for (long long now : {1700000000LL, 0LL}) {
        std::string line = input;
        const char* user = nullptr;
        if (!tresk_session_live(line.data(), now, &user)) continue;
        if (user < line.data() || user > line.data() + line.size()) abort();
        if (strtoll(line.c_str(), nullptr, 10) > now) abort();
    }
    return 0;
}
