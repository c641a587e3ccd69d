/*
 * Turns the supplicant's texts into small values and keeps no state between calls. The line-based
 * parsers cut the text with split, drop a carriage return with chomp and judge each line; the
 * event parsers use sscanf patterns or a plain search. Text that does not fit gives nullopt, a
 * skipped line or an unset flag, not an error. The list from parse_network_list is what
 * previous_network works on, and status_connection builds on reply_value and parse_bssid.
 */
#include "companion/nestavo/wpa_text.h"

#include <cstdio>
#include <cstring>

namespace nestavo {
namespace {

// Empty pieces are kept, so n separators give n + 1 pieces. The pieces are views into s, whose
// text must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep)
{
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

std::string_view chomp(std::string_view line)
{
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool all_digits(std::string_view s)
{
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

int hexval(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "[WORD][WORD]..." (possibly empty); sets the flags this daemon counts.
bool parse_flags(std::string_view s, Network* n)
{
    // "[DISABLED][CURRENT]" takes two turns: the first "]" is at 9, the word is the 8 characters
    // before it, and 10 characters are dropped. A failure may leave flags already set in n, so the
    // caller discards n.
    while (!s.empty()) {
        if (s.front() != '[') return false;
        size_t close = s.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view word = s.substr(1, close - 1);
        if (word.find('[') != std::string_view::npos) return false;
        if (word == "CURRENT") n->current = true;
        if (word == "DISABLED") n->disabled = true;
        s.remove_prefix(close + 1);
    }
    return true;
}

} // namespace

bool is_zero(const Bssid& b)
{
    for (uint8_t x : b)
        if (x) return false;
    return true;
}

std::optional<Bssid> parse_bssid(std::string_view text)
{
    // Six pairs of digits and five colons make 17, and the fixed length keeps each index below in
    // range.
    if (text.size() != 17) return std::nullopt;
    Bssid b{};
    for (size_t i = 0; i < 6; ++i) {
        // Byte i starts at i * 3: for i = 2, "c2" is at 6 and 7 and gives 12 * 16 + 2 = 194.
        int hi = hexval(text[i * 3]), lo = hexval(text[i * 3 + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // No colon follows the last pair; index 17 would be past the end.
        if (i < 5 && text[i * 3 + 2] != ':') return std::nullopt;
        b[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return b;
}

std::optional<std::string> reply_value(std::string_view reply, std::string_view key)
{
    for (std::string_view line : split(reply, '\n')) {
        line = chomp(line);
        // The "=" must follow the key directly, so "id" does not match "id_str=". The size test
        // comes first because it ensures that line[key.size()] exists.
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            line[key.size()] == '=')
            return std::string(line.substr(key.size() + 1));
    }
    return std::nullopt;
}

StatusConnection status_connection(const std::optional<std::string>& reply)
{
    if (!reply || reply->empty()) return {true, std::nullopt};
    auto state = reply_value(*reply, "wpa_state");
    auto bssid_text = reply_value(*reply, "bssid");
    if (!state || !bssid_text) return {};
    // The address is checked before the state, so a malformed one changes nothing even when the
    // state is not COMPLETED.
    auto bssid = parse_bssid(*bssid_text);
    if (!bssid) return {};
    if (*state != "COMPLETED") return {true, std::nullopt};
    return {true, bssid};
}

std::optional<Event> parse_event(const std::string& text)
{
    int priority = 0;
    // Room for 126 characters and the terminating null.
    char word[127];
    if (std::sscanf(text.c_str(), "<%8d>%126s ", &priority, word) != 2) return std::nullopt;
    return Event{priority, word};
}

std::optional<Bssid> connected_bssid(const std::string& text)
{
    Bssid b{};
    // The skipped priority (%*d) is not counted, so a full match returns 6.
    if (std::sscanf(text.c_str(),
                    "<%*d>CTRL-EVENT-CONNECTED  - Connection to "
                    "%2hhx:%2hhx:%2hhx:%2hhx:%2hhx:%2hhx",
                    &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
        return std::nullopt;
    return b;
}

std::optional<int> event_network_id(std::string_view text)
{
    size_t pos = text.find("[id=");
    if (pos == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(pos + 4);
    // The scan stops after eight digits: at most 99999999, which fits an int.
    size_t n = 0;
    while (n < rest.size() && n < 8 && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    int id = 0;
    for (size_t i = 0; i < n; ++i) id = id * 10 + (rest[i] - '0');
    return id;
}

std::vector<Network> parse_network_list(std::string_view reply)
{
    std::vector<Network> out;
    auto lines = split(reply, '\n');
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = chomp(lines[i]);
        auto fields = split(line, '\t');
        // Only the first and last fields are used, so a tab inside an SSID would not shift the id
        // or the flags.
        if (fields.size() < 2) continue;
        // Ids are small; nine digits keep the number within an int.
        if (!all_digits(fields.front()) || fields.front().size() > 9) continue;
        Network n;
        // The id starts at -1 and the first digit replaces it: "12" goes from -1 to 1 and then to
        // 12.
        for (char c : fields.front()) n.id = (n.id < 0 ? 0 : n.id * 10) + (c - '0');
        if (!parse_flags(fields.back(), &n)) continue;
        out.push_back(n);
    }
    return out;
}

int previous_network(const std::vector<Network>& networks, std::vector<std::string>* warnings)
{
    auto warn = [warnings](std::string s) {
        if (warnings) warnings->push_back(std::move(s));
    };
    int current = -1, enabled = -1;
    for (const Network& n : networks) {
        if (n.current) {
            if (current >= 0)
                warn("Multiple active networks, " + std::to_string(current) + " and " +
                     std::to_string(n.id));
            if (n.disabled) warn("Active network " + std::to_string(n.id) + " is disabled");
            current = n.id;
        }
        if (!n.disabled) {
            if (enabled >= 0)
                warn("Multiple enabled networks, " + std::to_string(enabled) + " and " +
                     std::to_string(n.id));
            enabled = n.id;
        }
    }
    if (current >= 0) return current;
    if (enabled >= 0) return enabled;
    warn("No current or enabled network");
    return -1;
}

SavedNetwork parse_saved_network(std::string_view file)
{
    SavedNetwork out;
    auto lines = split(file, '\n');
    // A file's last element after its final line end is empty and not a line.
    bool last_terminated = !file.empty() && file.back() == '\n';
    size_t i = 0;
    for (; i < lines.size(); ++i)
        if (chomp(lines[i]) == "network={") break;
    if (i == lines.size()) return out;
    out.found = true;
    bool key_seen = false;
    for (size_t j = i + 1; j < lines.size(); ++j) {
        std::string_view line = chomp(lines[j]);
        if (line == "network={") {
            out.extra_networks = true;
            break;
        }
        if (line == "}") {
            // Only the first block counts, but a second one is worth a warning.
            for (size_t k = j + 1; k < lines.size(); ++k)
                if (chomp(lines[k]) == "network={") out.extra_networks = true;
            break;
        }
        // The scan goes on after the key to find the end of the block and any further block.
        if (key_seen) continue;
        std::string_view body = line;
        while (!body.empty() && (body.front() == ' ' || body.front() == '\t'))
            body.remove_prefix(1);
        constexpr std::string_view kKey = "disabled=";
        if (body.substr(0, kKey.size()) != kKey) continue;
        key_seen = true;
        // Only a key on a last line without a line end is unterminated; disabled then stays false.
        bool terminated = j + 1 < lines.size() || last_terminated;
        if (!terminated) {
            out.disabled_unterminated = true;
            continue;
        }
        out.disabled = body.substr(kKey.size()) == "1";
    }
    return out;
}

} // namespace nestavo
