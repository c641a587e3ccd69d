// The supplicant's texts as the daemon reads them: STATUS, events, LIST_NETWORKS and saved
// configuration blocks.
#include "companion/nestavo/wpa_text.h"

#include <gtest/gtest.h>

namespace nestavo {
namespace {

// Every case below that yields a BSSID expects these six bytes. Some texts write c2 and some C2,
// so both letter cases must parse alike.
const Bssid kAp = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x03};

// A reply of nullopt stands for a failed request, an empty string for a reply without text. Both
// must report a change to no connection.
struct StatusCase {
    const char* name;
    std::optional<std::string> reply;
    bool change;
    std::optional<Bssid> bssid;
};

TEST(StatusReply, SaysConnectionOnlyWithStateAndBssid)
{
    // Both line orders occur, since each key is looked up on its own. The malformed address has 14
    // characters where 17 are needed. In the p2p_bssid row the key does not begin the line, so no
    // bssid is found although the state is COMPLETED.
    const StatusCase cases[] = {
        {"completed", "bssid=01:80:c2:00:00:03\nssid=\nid=0\nmode=station\nwpa_state=COMPLETED\n", true, kAp},
        {"completed, CRLF lines", "wpa_state=COMPLETED\r\nbssid=01:80:C2:00:00:03\r\n", true, kAp},
        {"associating", "bssid=01:80:c2:00:00:03\nwpa_state=ASSOCIATING\n", true, std::nullopt},
        {"no bssid line: no change", "wpa_state=DISCONNECTED\naddress=02:00:00:00:00:01\n", false, std::nullopt},
        {"no state line: no change", "bssid=01:80:c2:00:00:03\n", false, std::nullopt},
        {"malformed bssid: no change", "wpa_state=COMPLETED\nbssid=01:80:c2:00:00\n", false, std::nullopt},
        {"key only as a suffix", "wpa_state=COMPLETED\np2p_bssid=01:80:c2:00:00:03\n", false, std::nullopt},
        {"empty reply", std::string(), true, std::nullopt},
        {"failed request", std::nullopt, true, std::nullopt},
    };
    for (const auto& c : cases) {
        StatusConnection sc = status_connection(c.reply);
        EXPECT_EQ(sc.change, c.change) << c.name;
        EXPECT_EQ(sc.bssid, c.bssid) << c.name;
    }
}

TEST(Events, PriorityAndFirstWord)
{
    // Eight digits are the widest priority that matches: a ninth would stand where the pattern
    // wants ">". In "<3>" the number is read but no word follows, and one conversion instead of
    // two means no event.
    struct {
        std::string text;
        std::optional<std::string> name;
    } cases[] = {
        {"<3>CTRL-EVENT-CONNECTED - Connection to 01:80:c2:00:00:03 completed [id=0 id_str=]",
         "CTRL-EVENT-CONNECTED"},
        {"<2>WPS-SUCCESS ", "WPS-SUCCESS"},
        {"<2>WPS-SUCCESS", "WPS-SUCCESS"},
        {"<12345678>X", "X"},
        {"no priority", std::nullopt},
        {"<3>", std::nullopt},
        {"<x>WORD", std::nullopt},
        // A first word longer than 126 characters is cut there.
        {"<2>" + std::string(200, 'A'), std::string(126, 'A')},
    };
    for (const auto& c : cases) {
        auto ev = parse_event(c.text);
        // ASSERT leaves the test on a mismatch, so c.name is dereferenced below only when both
        // sides hold a value.
        ASSERT_EQ(ev.has_value(), c.name.has_value()) << c.text;
        if (ev) {
            EXPECT_EQ(ev->name, *c.name) << c.text;
        }
    }
    EXPECT_EQ(parse_event("<3>A")->priority, 3);
}

TEST(Events, ConnectedBssid)
{
    // The rejected rows fail at different points: the short address gives five of six bytes,
    // "Connected to" departs from the pattern before the address, and the DISCONNECTED event
    // departs in its first word.
    struct {
        const char* text;
        std::optional<Bssid> bssid;
    } cases[] = {
        // What the real supplicant sends: one space before "-".
        {"<3>CTRL-EVENT-CONNECTED - Connection to 01:80:c2:00:00:03 completed [id=0 id_str=]", kAp},
        // The matched pattern has two spaces there; any run of white space matches it.
        {"<3>CTRL-EVENT-CONNECTED  - Connection to 01:80:c2:00:00:03 completed", kAp},
        {"<3>CTRL-EVENT-CONNECTED\t- Connection to 01:80:C2:00:00:03", kAp},
        {"<3>CTRL-EVENT-CONNECTED - Connection to 01:80:c2:00:00", std::nullopt},
        {"<3>CTRL-EVENT-CONNECTED - Connected to 01:80:c2:00:00:03", std::nullopt},
        {"<3>CTRL-EVENT-DISCONNECTED bssid=01:80:c2:00:00:03 reason=3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(connected_bssid(c.text), c.bssid) << c.text;
}

TEST(Events, NetworkIdAfterIdKey)
{
    // Only "[id=" is searched for, so a priority or event name is not needed. The bracket belongs
    // to the key, which keeps id_str= from matching. Nine digits are cut to eight, not refused.
    struct {
        const char* text;
        std::optional<int> id;
    } cases[] = {
        {"<3>CTRL-EVENT-CONNECTED - Connection to 01:80:c2:00:00:03 completed [id=7 id_str=]", 7},
        {"[id=0 id_str=]", 0},
        {"[id=123456789]", 12345678}, // at most 8 digits
        {"[id=]", std::nullopt},
        {"no id", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(event_network_id(c.text), c.id) << c.text;
}

TEST(NetworkList, LinesAndFlags)
{
    // Rows 0 to 4 are kept, including cafe with its empty flags field. The others fail one check
    // each: an id that is not all digits (x, -1), flags without an opening or closing bracket (5,
    // 6), or a line with no tab (7 and the blank ones).
    std::string reply = "network id / ssid / bssid / flags\n"
                        "0\thome\tany\t[CURRENT]\n"
                        "1\toffice\tany\t[DISABLED]\n"
                        "2\tcafe\t02:00:00:00:00:01\t\n"
                        "3\tboth\tany\t[DISABLED][CURRENT]\n"
                        "4\tother\tany\t[TEMP-DISABLED]\n"
                        "x\tbad id\tany\t\n"
                        "-1\tnegative\tany\t\n"
                        "5\tbad flags\tany\tCURRENT\n"
                        "6\tunclosed\tany\t[CURRENT\n"
                        "7\n"
                        "\n";
    auto list = parse_network_list(reply);
    // The loop below indexes expected by the list's size, so a longer list has to stop the test
    // here.
    ASSERT_EQ(list.size(), 5u);
    struct {
        int id;
        bool current, disabled;
    } expected[] = {{0, true, false}, {1, false, true}, {2, false, false}, {3, true, true}, {4, false, false}};
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].id, expected[i].id);
        EXPECT_EQ(list[i].current, expected[i].current) << list[i].id;
        EXPECT_EQ(list[i].disabled, expected[i].disabled) << list[i].id;
    }
    // The header is dropped by position, and an empty text splits into one empty line that is
    // dropped the same way.
    EXPECT_TRUE(parse_network_list("network id / ssid / bssid / flags\n").empty());
    EXPECT_TRUE(parse_network_list("").empty());
}

TEST(NetworkList, PreviousNetworkAndWarnings)
{
    struct Case {
        const char* name;
        std::vector<Network> networks;
        int previous;
        std::vector<std::string> warnings;
    };
    // Each network is written as id, current, disabled. The order of the warnings counts too: in
    // "last current of two", network 1 clashes with 0 first as active, then as enabled. A disabled
    // network takes no part in the enabled pairs, hence "0 and 2".
    const Case cases[] = {
        {"one current", {{0, true, false}}, 0, {}},
        {"current wins over a later enabled one", {{0, true, false}, {1, false, true}, {2, false, false}}, 0,
         {"Multiple enabled networks, 0 and 2"}},
        {"last current of two", {{0, true, false}, {1, true, false}}, 1,
         {"Multiple active networks, 0 and 1", "Multiple enabled networks, 0 and 1"}},
        {"current but disabled", {{3, true, true}}, 3, {"Active network 3 is disabled"}},
        {"no current: last enabled", {{0, false, false}, {1, false, true}, {2, false, false}}, 2,
         {"Multiple enabled networks, 0 and 2"}},
        {"all disabled", {{0, false, true}, {1, false, true}}, -1, {"No current or enabled network"}},
        {"empty list", {}, -1, {"No current or enabled network"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> warnings;
        EXPECT_EQ(previous_network(c.networks, &warnings), c.previous) << c.name;
        EXPECT_EQ(warnings, c.warnings) << c.name;
    }
}

TEST(SavedNetwork, FirstBlockAndItsDisabledKey)
{
    struct Case {
        const char* name;
        std::string file;
        bool found, extra, disabled, unterminated;
    };
    const std::string head = "ctrl_interface=/var/run/wpa_supplicant\nupdate_config=1\n\n";
    // The value must be exactly 1, so 0 and 10 leave the network enabled. The key counts only at
    // the start of a line, after indentation, and inside the first block. Without a line end after
    // it, the value is reported as unterminated and not used. In "second block right after", the
    // second header itself ends the first block.
    const Case cases[] = {
        {"enabled", head + "network={\n\tssid=\"home\"\n\tpsk=\"secret\"\n}\n", true, false, false, false},
        {"disabled=1", head + "network={\n\tssid=\"home\"\n\tdisabled=1\n}\n", true, false, true, false},
        {"disabled=0", head + "network={\n\tdisabled=0\n}\n", true, false, false, false},
        {"disabled=10", head + "network={\n\tdisabled=10\n}\n", true, false, false, false},
        {"key inside another value", head + "network={\n\tssid=\"x disabled=1\"\n\tid_str=\"disabled=1\"\n}\n",
         true, false, false, false},
        {"key with a longer name", head + "network={\n\tdisabled_x=1\n}\n", true, false, false, false},
        {"no line end after the value", head + "network={\n\tdisabled=1", true, false, false, true},
        {"second block: only the first counts", head + "network={\n\tssid=\"a\"\n}\nnetwork={\n\tdisabled=1\n}\n",
         true, true, false, false},
        {"second block right after", head + "network={\n\tssid=\"a\"\nnetwork={\n}\n", true, true, false, false},
        {"disabled only outside the block", head + "disabled=1\nnetwork={\n\tssid=\"a\"\n}\n", true, false, false,
         false},
        {"no block", head, false, false, false, false},
        {"indented header is not a block", head + "  network={\n}\n", false, false, false, false},
        {"empty file", "", false, false, false, false},
    };
    for (const auto& c : cases) {
        SavedNetwork s = parse_saved_network(c.file);
        EXPECT_EQ(s.found, c.found) << c.name;
        EXPECT_EQ(s.extra_networks, c.extra) << c.name;
        EXPECT_EQ(s.disabled, c.disabled) << c.name;
        EXPECT_EQ(s.disabled_unterminated, c.unterminated) << c.name;
    }
}

} // namespace
} // namespace nestavo
