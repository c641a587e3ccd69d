/*
 * Checks the parts of the DHCP server that compute without a running system: the netmask, the text
 * of the udhcpd configuration and the choice of the interface address. Inputs are built in memory,
 * and the configuration is compared as text, since udhcpd reads it line by line.
 */
#include "companion/morrant/morrant.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds an enabled entry. The structure starts zeroed and the copy leaves its last byte alone, so
// a long name is cut but stays terminated.
MorrantIfConfig entry(const char* name, uint32_t mode, uint32_t start, uint32_t end,
                      uint32_t lease = 86400)
{
    MorrantIfConfig c{};
    std::strncpy(c.name, name, sizeof c.name - 1);
    c.enabled = 1;
    c.mode = mode;
    c.range_start = start;
    c.range_end = end;
    c.lease_time = lease;
    return c;
}

// The ends of the range matter most: a prefix of 0 would need a shift by 32, which C++ leaves
// undefined for a 32-bit value.
TEST(Netmask, EveryPrefixLengthWithoutUndefinedShifts)
{
    const std::pair<unsigned, uint32_t> cases[] = {
        {0, 0x00000000}, {1, 0x80000000}, {8, 0xFF000000}, {16, 0xFFFF0000},
        {24, 0xFFFFFF00}, {31, 0xFFFFFFFE}, {32, 0xFFFFFFFF},
    };
    for (const auto& [prefix, mask] : cases)
        EXPECT_EQ(morrant::netmask(prefix), mask) << prefix;
}

// max_leases counts both ends of the range: 254 - 100 + 1 = 155. The interface's own address is
// also announced as the time server.
TEST(UdhcpdConf, DefaultRangeOnA24ServesItsLeasesWithEveryOption)
{
    const char* dns[] = {"192.168.0.1", "8.8.8.8", nullptr};
    EXPECT_EQ(morrant::udhcpd_conf(entry("wlan0", kMorrantModeOn, 0xC0A80064, 0xC0A800FE),
                                   kReasonApplied, {"192.168.0.1", 24, "192.168.0.255"},
                                   "192.168.0.254", dns, "/run/tolvend"),
              "interface wlan0\n"
              "start 192.168.0.100\n"
              "end 192.168.0.254\n"
              "max_leases 155\n"
              "pidfile /run/tolvend/udhcpd-wlan0.pid\n"
              "lease_file /run/tolvend/udhcpd-wlan0.leases\n"
              "opt lease 86400\n"
              "opt subnet 255.255.255.0\n"
              "opt broadcast 192.168.0.255\n"
              "opt ntpsrv 192.168.0.1\n"
              "opt router 192.168.0.254\n"
              "opt dns 192.168.0.1 8.8.8.8\n");
}

TEST(UdhcpdConf, WideRangeIsCappedAndUncheckedTextsStayOut)
{
    // 300 addresses in a /16; no router; name servers and broadcast that are no addresses.
    const char* dns[] = {"bogus", "10.1.0.1\nopt x", "", nullptr};
    EXPECT_EQ(morrant::udhcpd_conf(entry("usb0", kMorrantModeOn, 0x0A010001, 0x0A01012C, 600),
                                   kReasonApplied, {"10.1.200.1", 16, "10.1.255.255\nopt y 1"},
                                   "", dns, "/run/tolvend"),
              "interface usb0\n"
              "start 10.1.0.1\n"
              "end 10.1.1.44\n"
              "max_leases 235\n"
              "pidfile /run/tolvend/udhcpd-usb0.pid\n"
              "lease_file /run/tolvend/udhcpd-usb0.leases\n"
              "opt lease 600\n"
              "opt subnet 255.255.0.0\n"
              "opt ntpsrv 10.1.200.1\n");
}

// The entry asks for 7200 seconds throughout. Auto mode replaces that with 300 until the reason is
// kReasonNoServerAtAll, while the other mode uses 7200 at once.
TEST(UdhcpdConf, AutoModeServesShortLeasesUntilNoServerWasSeenAtAll)
{
    const struct {
        uint32_t mode;
        int reason;
        const char* line;
    } cases[] = {
        {kMorrantModeAuto, kReasonApplied, "opt lease 300\n"},
        {kMorrantModeAuto, kReasonNoServerYet, "opt lease 300\n"},
        {kMorrantModeAuto, kReasonNoServerAtAll, "opt lease 7200\n"},
        {kMorrantModeOn, kReasonApplied, "opt lease 7200\n"},
        {kMorrantModeOn, kReasonNoServerYet, "opt lease 7200\n"},
    };
    for (const auto& c : cases) {
        const std::string text = morrant::udhcpd_conf(
            entry("wlan0", c.mode, 0xC0A80064, 0xC0A80064, 7200), c.reason,
            {"192.168.0.1", 24, ""}, nullptr, nullptr, "/run/tolvend");
        // The line feed in the searched text keeps "300" from matching a longer number such as
        // 3000.
        EXPECT_NE(text.find(c.line), std::string::npos) << c.mode << "/" << c.reason << text;
        EXPECT_NE(text.find("max_leases 1\n"), std::string::npos);
    }
}

TEST(ChooseAddress, FirstAddressWhoseNetworkHoldsTheWholeRange)
{
    const std::vector<morrant::Ipv4Address> addresses = {
        {"10.0.0.1", 8, ""},           // other network
        {"not-an-address", 24, ""},
        {"192.168.0.9", 40, ""},       // prefix above 32 is skipped
        {"192.168.0.200", 25, ""},     // holds the end only
        {"192.168.0.1", 24, ""},       // the first that fits
        {"192.168.0.2", 24, ""},
    };
    EXPECT_EQ(morrant::choose_address(addresses.data(), addresses.size(), 0xC0A80064, 0xC0A800FE),
              4);
    EXPECT_EQ(morrant::choose_address(addresses.data(), 1, 0xC0A80064, 0xC0A800FE), -1);
    const morrant::Ipv4Address any{"172.16.0.1", 0, ""};
    // A prefix of 0 gives an empty mask, so every address lies in the same network.
    EXPECT_EQ(morrant::choose_address(&any, 1, 0x01000000, 0xFFFFFFFE), 0);
}

}  // namespace
