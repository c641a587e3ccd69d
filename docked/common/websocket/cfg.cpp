/*
 * Chooses the two endpoint addresses, checks that they have the form host:port and joins the parts
 * of a URL. getConfig reads the environment without checking it, so a bad value shows up only when
 * Validate runs SplitHostPort on both endpoints.
 */
#include "docked/common/websocket/websocket.h"

#include <cstdlib>

namespace bwc::websocket {

namespace {

// A variable that is set but empty counts as set: it yields an empty string, which Validate then
// rejects for its missing port.
std::string env_or(const char* name, std::string fallback)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : fallback;
}

Error addr_error(std::string_view endpoint, const char* why)
{
    // A string_view need not end in a zero byte, so its length is passed along.
    return Error(strprintf("address %.*s: %s", static_cast<int>(endpoint.size()), endpoint.data(), why));
}

} // namespace

Config getConfig()
{
    return Config{
        env_or(kInsecureEndpointEnv, std::string(kDefaultScuAddress) + ":" + kDefaultInsecurePort),
        env_or(kSecureEndpointEnv, std::string(kDefaultScuAddress) + ":" + kDefaultSecurePort),
    };
}

// Splits at the last colon; a host with colons of its own needs brackets. "[::1]:80" gives host
// "::1" and port "80", while "::1:80" has too many colons. The port text is taken as it stands.
Result<HostPort> SplitHostPort(std::string_view hp)
{
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return fail(addr_error(hp, "missing port in address"));
    HostPort out;
    size_t rest;  // where to look for stray brackets: after the host
    if (!hp.empty() && hp[0] == '[') {
        auto end = hp.find(']');
        if (end == std::string_view::npos) return fail(addr_error(hp, "missing ']' in address"));
        if (end + 1 == hp.size()) return fail(addr_error(hp, "missing port in address"));
        // The last colon must directly follow the bracket: "[::1]:80:90" has too many colons, and
        // "[::1]80" has no port.
        if (end + 1 != colon) {
            if (hp[end + 1] == ':') return fail(addr_error(hp, "too many colons in address"));
            return fail(addr_error(hp, "missing port in address"));
        }
        out.host = std::string(hp.substr(1, end - 1));
        if (hp.substr(1).find('[') != std::string_view::npos)
            return fail(addr_error(hp, "unexpected '[' in address"));
        rest = end + 1;
    } else {
        out.host = std::string(hp.substr(0, colon));
        if (out.host.find(':') != std::string::npos) return fail(addr_error(hp, "too many colons in address"));
        if (hp.find('[') != std::string_view::npos) return fail(addr_error(hp, "unexpected '[' in address"));
        rest = 0;
    }
    if (hp.substr(rest).find(']') != std::string_view::npos)
        return fail(addr_error(hp, "unexpected ']' in address"));
    out.port = std::string(hp.substr(colon + 1));
    return out;
}

// Stops at the first bad endpoint, and the wrapped error names the field.
Status Config::Validate() const
{
    if (auto r = SplitHostPort(ScuInsecureEndpoint); !r)
        return fail(Error::wrap(r.error(), "ScuInsecureEndpoint invalid: %w"));
    if (auto r = SplitHostPort(ScuSecureEndpoint); !r)
        return fail(Error::wrap(r.error(), "ScuSecureEndpoint invalid: %w"));
    return {};
}

std::string url(std::string_view scheme, std::string_view endpoint, std::string_view path)
{
    std::string u(scheme);
    u += "://";
    u += endpoint;
    u += path;
    return u;
}

} // namespace bwc::websocket
