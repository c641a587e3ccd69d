// libFuzzer target for wpa_supplicant's control-interface texts as the daemon reads them. Each input
// is given, as the daemon would receive it, to every reader: as a STATUS reply (cut at 511 bytes),
// as an event (cut at 255 bytes, as the event connection reads it), as a LIST_NETWORKS reply and as
// a configuration file written by SAVE_CONFIG; each line is also read as a BSSID. Then its lines
// drive the link state as a sequence of updates ("kernel_bssid 01:80:c2:00:00:03",
// "interface_type 2", "bitrate 54000000", "supplicant none", "wps_session 1", an event line
// "<3>CTRL-EVENT-CONNECTED ...", or "report" for the report job), checking the verdict and the report
// rule after each. Any result that contradicts its text aborts.
#include "companion/nestavo/link_state.h"
#include "companion/nestavo/supplicant_monitor.h"
#include "companion/nestavo/wpa_text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

using namespace nestavo;

namespace {

void check(bool ok)
{
    if (!ok) abort();
}

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::vector<std::string_view> lines_of(std::string_view s)
{
    std::vector<std::string_view> out;
    while (!s.empty()) {
        size_t nl = s.find('\n');
        out.push_back(s.substr(0, nl));
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return out;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Accepted BSSIDs are 17 characters and print back as the same text (in lower case).
void check_bssid(std::string_view line)
{
    auto b = parse_bssid(line);
    if (!b) return;
    check(line.size() == 17);
    check(format_bssid(*b) == lower(line));
}

void check_status(std::string_view input)
{
    // The daemon asks for at most this many bytes.
    const std::string reply(input.substr(0, SupplicantMonitor::kStatusReplyMax));
    for (const char* key : {"wpa_state", "bssid", "id"}) {
        auto v = reply_value(reply, key);
        if (!v) continue;
        check(v->find('\n') == std::string::npos);
        check(reply.find(std::string(key) + "=" + *v) != std::string::npos);
    }
    StatusConnection sc = status_connection(reply);
    if (reply.empty()) check(sc.change && !sc.bssid);
    if (sc.bssid) {
        check(sc.change);
        check(reply_value(reply, "wpa_state") == "COMPLETED");
        auto text = reply_value(reply, "bssid");
        check(text && format_bssid(*sc.bssid) == lower(*text));
    }
    StatusConnection failed = status_connection(std::nullopt);
    check(failed.change && !failed.bssid);
}

// The event as the monitor reads it: at most kEventMax bytes, then a string of that length.
void check_event(std::string_view input)
{
    const std::string text(input.substr(0, SupplicantMonitor::kEventMax));
    auto ev = parse_event(text);
    if (ev) {
        check(!text.empty() && text[0] == '<');
        check(!ev->name.empty() && ev->name.size() <= 126);
        for (char c : ev->name) check(c != '\0' && !is_space(c));
        size_t close = text.find('>');
        check(close != std::string::npos && text.find(ev->name, close) != std::string::npos);
        check(ev->priority > -10000000 && ev->priority < 100000000); // eight characters at most
    }
    auto bssid = connected_bssid(text);
    // The daemon reads the connection's BSSID only from a CONNECTED event; whatever the pattern
    // tolerates, a well-formed BSSID after the real supplicant's prefix must be the one read.
    constexpr std::string_view kPrefix = ">CTRL-EVENT-CONNECTED - Connection to ";
    size_t at = text.find(kPrefix);
    if (ev && at != std::string::npos && text.find('>') == at) {
        auto exact = parse_bssid(std::string_view(text).substr(at + kPrefix.size(), 17));
        if (exact) check(bssid == exact);
    }
    if (bssid) check(text.find("CTRL-EVENT-CONNECTED") != std::string::npos);

    auto id = event_network_id(text);
    if (id) {
        size_t key = text.find("[id=");
        check(key != std::string::npos);
        std::string_view digits = std::string_view(text).substr(key + 4, 8);
        int expected = -1;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), expected);
        check(ec == std::errc() && *id == expected && *id >= 0 && *id <= 99999999);
        (void)end;
    }
}

void check_network_list(std::string_view input)
{
    auto networks = parse_network_list(input);
    check(networks.size() <= static_cast<size_t>(std::count(input.begin(), input.end(), '\n')));
    int last_current = -1;
    bool any_enabled = false;
    for (const Network& n : networks) {
        check(n.id >= 0 && n.id <= 999999999);
        check(std::string_view(input).find(std::to_string(n.id)) != std::string_view::npos);
        if (n.current) last_current = n.id;
        if (!n.disabled) any_enabled = true;
    }
    std::vector<std::string> warnings;
    int previous = previous_network(networks, &warnings);
    if (last_current >= 0) check(previous == last_current);
    if (previous < 0) {
        check(last_current < 0 && !any_enabled);
        check(!warnings.empty() && warnings.back() == "No current or enabled network");
    } else {
        check(std::any_of(networks.begin(), networks.end(), [&](const Network& n) { return n.id == previous; }));
    }
}

void check_saved(std::string_view input)
{
    SavedNetwork s = parse_saved_network(input);
    if (s.extra_networks || s.disabled || s.disabled_unterminated) check(s.found);
    if (s.found) check(input.find("network={") != std::string_view::npos);
    if (s.disabled) check(!s.disabled_unterminated && input.find("disabled=1") != std::string_view::npos);
    if (s.disabled_unterminated) check(input.back() != '\n');
}

// One line of the update sequence, as the daemon's monitors would turn it into updates.
std::optional<LinkUpdate> update_of(std::string_view line)
{
    if (!line.empty() && line[0] == '<') {
        std::string text(line.substr(0, SupplicantMonitor::kEventMax));
        auto ev = parse_event(text);
        if (!ev) return std::nullopt;
        if (ev->name == "CTRL-EVENT-DISCONNECTED") return LinkUpdate::supplicant(std::nullopt);
        if (ev->name == "CTRL-EVENT-CONNECTED")
            if (auto b = connected_bssid(text)) return LinkUpdate::supplicant(b);
        return std::nullopt;
    }
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    std::string_view word = line.substr(0, sp), arg = line.substr(sp + 1);
    if (word == "kernel_bssid" || word == "supplicant") {
        std::optional<Bssid> b;
        if (arg != "none") {
            b = parse_bssid(arg);
            if (!b) return std::nullopt;
        }
        return word == "supplicant" ? LinkUpdate::supplicant(b) : LinkUpdate::kernel_bssid(b);
    }
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), value);
    if (ec != std::errc() || end != arg.data() + arg.size()) return std::nullopt;
    if (word == "interface_type") return LinkUpdate::interface_type(static_cast<uint32_t>(value));
    if (word == "bitrate") return LinkUpdate::bitrate(value);
    if (word == "wps_session") return LinkUpdate::wps_session(value != 0);
    return std::nullopt;
}

bool same(const LinkValues& a, const LinkValues& b)
{
    return a.kernel_bssid == b.kernel_bssid && a.interface_type == b.interface_type &&
           a.bitrate == b.bitrate && a.supplicant_connected == b.supplicant_connected &&
           a.supplicant_bssid == b.supplicant_bssid && a.link == b.link;
}

void check_link_rule(std::string_view input)
{
    LinkState state;
    bool pending = false; // a report job is queued
    int steps = 0;
    for (std::string_view line : lines_of(input)) {
        if (++steps > 64) break;
        if (line == "report") {
            const LinkValues now = state.current();
            auto link = state.take_report();
            pending = false;
            check(link.has_value() == !state.wps_session());
            if (link) {
                check(*link == now.link);
                auto reported = state.reported();
                check(reported && same(*reported, now));
            }
            continue;
        }
        auto u = update_of(line);
        if (!u) continue;
        // The printed form reads back as the same update.
        check(update_of(to_string(*u)) == u);
        const bool before = state.link();
        const bool due = state.apply(*u);
        const LinkValues now = state.current();
        check(now.link == state.link());
        // While the interface type is unknown (0) the verdict keeps its value, whatever else changes.
        if (now.interface_type == 0)
            check(now.link == before);
        else
            check(now.link == (now.supplicant_connected && now.supplicant_bssid == now.kernel_bssid &&
                               !is_zero(now.kernel_bssid)));
        if (state.wps_session()) {
            check(!due && !state.reported());
            continue;
        }
        // At most one report job queued at a time.
        check(!(due && pending));
        if (due) pending = true;
        auto reported = state.reported();
        const bool differs = !reported || now.link != reported->link ||
                             (now.link && (now.kernel_bssid != reported->kernel_bssid ||
                                           now.interface_type != reported->interface_type));
        // Queued exactly when the state differs from the last report (unless one is already queued).
        if (!pending) check(!differs);
        if (due) check(differs);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_bssid(input);
    for (std::string_view line : lines_of(input)) check_bssid(line);
    check_status(input);
    check_event(input);
    check_network_list(input);
    check_saved(input);
    check_link_rule(input);
    return 0;
}
