#include "drift.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace bwc::ostvik {

std::expected<double, std::string> parse_drift(std::string_view bytes)
{
    std::string text(bytes); // NUL-terminated for the parser; an embedded NUL ends the number
    char* end = nullptr;
    errno = 0;
    double ppm = strtod(text.c_str(), &end);
    int err = errno;
    if (err == ERANGE) return std::unexpected(std::string(strerror(err)));
    size_t used = size_t(end - text.c_str());
    if (used == 0 || used + 1 != text.size() || text[used] != '\n')
        return std::unexpected(std::string(err ? strerror(err) : "short read"));
    // inf, nan or a huge value would make the conversion to the kernel's integer undefined.
    if (!std::isfinite(ppm) || std::fabs(ppm) > kMaxDriftPpm)
        return std::unexpected(std::string(strerror(ERANGE)));
    return ppm;
}

long frequency_offset(double ppm) { return long(ppm * 65536.0); }

} // namespace bwc::ostvik
