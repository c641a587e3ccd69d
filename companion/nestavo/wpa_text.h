// The texts of wpa_supplicant's control interface that the daemon reads: the STATUS reply, event
// lines, the LIST_NETWORKS table, and the network blocks of a configuration file written by
// SAVE_CONFIG. Pure functions, no I/O.
#pragma once

#include "companion/nestavo/link_update.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nestavo {

bool is_zero(const Bssid& b);
// "01:80:c2:00:00:03" (six hexadecimal bytes separated by colons, nothing else).
std::optional<Bssid> parse_bssid(std::string_view text);

// The value of the first line "key=value" of a "key=value" reply, without its line end.
std::optional<std::string> reply_value(std::string_view reply, std::string_view key);

// What a STATUS reply says about the supplicant's connection.
struct StatusConnection {
    bool change = false;         // false: the reply says nothing usable, keep what is known
    std::optional<Bssid> bssid;  // with change: the connected BSSID, or none
};
// A failed request is `reply` == nullopt. A failed request or an empty reply means no connection;
// with both "wpa_state=" and "bssid=" lines, the BSSID when the state is "COMPLETED", else none;
// otherwise (a line missing, a malformed BSSID) nothing changes.
StatusConnection status_connection(const std::optional<std::string>& reply);

// An event line "<priority>WORD ..." as the supplicant sends it on an attached connection.
struct Event {
    int priority = 0;
    std::string name; // the first word
};
// Matches "<%8d>%126s " (priority and first word); nullopt when it does not.
std::optional<Event> parse_event(const std::string& text);

// The BSSID of "<N>CTRL-EVENT-CONNECTED - Connection to xx:xx:xx:xx:xx:xx ...".
std::optional<Bssid> connected_bssid(const std::string& text);
// The network id after "[id=" (a decimal number of up to 8 digits) in an event text.
std::optional<int> event_network_id(std::string_view text);

// One line of the LIST_NETWORKS table.
struct Network {
    int id = -1;
    bool current = false;
    bool disabled = false;
};
// The table's lines after its header; lines of another shape are skipped.
std::vector<Network> parse_network_list(std::string_view reply);

// The network in use before a WPS session: the last current one, else the last enabled one, else
// -1. `warnings` receives the texts to log as warnings (and "No current or enabled network").
int previous_network(const std::vector<Network>& networks, std::vector<std::string>* warnings);

// The first network block of a configuration file written by SAVE_CONFIG.
struct SavedNetwork {
    bool found = false;          // a "network={" line was there
    bool extra_networks = false; // another block follows the first
    bool disabled = false;       // its "disabled" key has the value "1"
    bool disabled_unterminated = false; // "disabled=" without a line end after its value
};
SavedNetwork parse_saved_network(std::string_view file);

} // namespace nestavo
