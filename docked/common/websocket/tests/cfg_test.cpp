/*
 * Pins the endpoint settings: how addresses are checked, with the exact error texts, and how the
 * environment overrides the built-in defaults. The first test is a table of address pairs run
 * through Validate(), followed by a direct look at SplitHostPort. The second changes process-wide
 * environment variables and must clear them again at its end.
 */
#include "docked/common/websocket/websocket.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace wsk = bwc::websocket;

TEST(Endpoints, Validation)
{
    struct Case {
        const char* insecure;
        const char* secure;
        const char* error;  // "" for valid
    } cases[] = {
        {"192.168.254.1:8600", "192.168.254.1:8610", ""},
        {"scu.local:8600", "[fe80::1%eth0]:8610", ""},
        {"[::1]:8600", "[fe80::1%25lo]:", ""},  // the port is not checked further
        {"host:", "host:1", ""},
        {"host:8600", "", "ScuSecureEndpoint invalid: address : missing port in address"},
        {"", "host:8610", "ScuInsecureEndpoint invalid: address : missing port in address"},
        {"host:8600", "[fe80::1:8610", "ScuSecureEndpoint invalid: address [fe80::1:8610: missing ']' in address"},
        {"host:8600", "fe80::1]:8610", "ScuSecureEndpoint invalid: address fe80::1]:8610: too many colons in address"},
        {"host:8600", "fe80::1:8610", "ScuSecureEndpoint invalid: address fe80::1:8610: too many colons in address"},
        {"host:8600", "[::1]]:8610", "ScuSecureEndpoint invalid: address [::1]]:8610: missing port in address"},
        {"host:8600", "[::1]:86]10", "ScuSecureEndpoint invalid: address [::1]:86]10: unexpected ']' in address"},
        {"host:8600", "[[::1]:8610", "ScuSecureEndpoint invalid: address [[::1]:8610: unexpected '[' in address"},
        {"ho[st:8600", "h:1", "ScuInsecureEndpoint invalid: address ho[st:8600: unexpected '[' in address"},
        {"host", "h:1", "ScuInsecureEndpoint invalid: address host: missing port in address"},
        {"[::1]", "h:1", "ScuInsecureEndpoint invalid: address [::1]: missing port in address"},
        {"[::1]:1:2", "h:1", "ScuInsecureEndpoint invalid: address [::1]:1:2: too many colons in address"},
    };
    for (const auto& c : cases) {
        // Names the address pair in a failure message, as the rows share the same assertions.
        SCOPED_TRACE(std::string(c.insecure) + " / " + c.secure);
        auto st = wsk::Config{c.insecure, c.secure}.Validate();
        // An empty expected text marks a valid pair; otherwise the whole message must match,
        // including which of the two endpoints it names.
        if (!*c.error) EXPECT_TRUE(st) << st.error().message();
        else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), c.error);
        }
    }
    auto hp = wsk::SplitHostPort("[fe80::1%eth0]:8610");
    ASSERT_TRUE(hp);
    // The brackets are dropped and the zone after '%' stays part of the host.
    EXPECT_EQ(hp->host, "fe80::1%eth0");
    EXPECT_EQ(hp->port, "8610");
}

TEST(Endpoints, EnvironmentReplacesDefaultsEvenWhenEmpty)
{
    // Cleared first, so that values from the caller's shell cannot stand in for the defaults.
    unsetenv(wsk::kInsecureEndpointEnv);
    unsetenv(wsk::kSecureEndpointEnv);
    auto d = wsk::getConfig();
    EXPECT_EQ(d.ScuInsecureEndpoint, std::string(wsk::kDefaultScuAddress) + ":8600");
    EXPECT_EQ(d.ScuSecureEndpoint, std::string(wsk::kDefaultScuAddress) + ":8610");
    EXPECT_TRUE(d.Validate());

    setenv(wsk::kInsecureEndpointEnv, "[fe80::2%usb0]:9600", 1);
    // Set but empty is not the same as unset: the default does not come back, and Validate() has
    // to report the gap.
    setenv(wsk::kSecureEndpointEnv, "", 1);
    auto e = wsk::getConfig();
    EXPECT_EQ(e.ScuInsecureEndpoint, "[fe80::2%usb0]:9600");
    EXPECT_EQ(e.ScuSecureEndpoint, "");
    auto st = e.Validate();
    ASSERT_FALSE(st);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(st.error().message().rfind("ScuSecureEndpoint invalid: ", 0), 0u);
    unsetenv(wsk::kInsecureEndpointEnv);
    unsetenv(wsk::kSecureEndpointEnv);
}

} // namespace
