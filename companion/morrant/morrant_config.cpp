/*
 * Turns the settings file into a fixed table of interface entries and back into text. Loading
 * empties the table, then walks the lines: a bracketed name selects an entry through config_get(),
 * and the key lines after it change that entry. A value that fails its check leaves the field as
 * it was, so an entry keeps its defaults or an earlier good value. Saving formats the whole table
 * again, so text that the loader skipped does not survive a load and a save.
 */
#include "companion/morrant/morrant_config.h"

#include "platform/libwesmer/wesmer.h"

#include <cstring>
#include <string_view>

namespace {

// Digits of `text` as a number when they are a whole, canonical decimal of at most `max_digits`.
bool parse_decimal(std::string_view text, uint32_t max_digits, uint64_t& value)
{
    if (text.empty() || text.size() > max_digits)
        return false;
    // "0" is accepted here, while "007" is refused because each number has one accepted spelling.
    if (text[0] == '0')
        return text.size() == 1 ? (value = 0, true) : false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + uint64_t(c - '0');
        // Checking after each digit also keeps the 64-bit sum from overflowing when `max_digits`
        // is large: "4294967296" is refused at its tenth digit.
        if (v > UINT32_MAX)
            return false;
    }
    value = v;
    return true;
}

uint32_t parse_ipv4(std::string_view text)
{
    uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        // The fourth part takes all that remains. In "1.2.3.4.5" it is "4.5", which
        // parse_decimal() refuses because of the dot.
        size_t end = part < 3 ? text.find('.') : text.size();
        if (end == std::string_view::npos)
            return 0;
        uint64_t v = 0;
        if (!parse_decimal(text.substr(0, end), 3, v) || v > 255)
            return 0;
        address = (address << 8) | uint32_t(v);
        // After the fourth part there is no dot to skip, and removing one more character would run
        // past the view.
        text.remove_prefix(part < 3 ? end + 1 : end);
    }
    return address;
}

// Matching is exact and nothing is trimmed: "enabled = yes" has the key "enabled " with a space
// and is ignored.
void apply_key(MorrantIfConfig& entry, std::string_view key, std::string_view value)
{
    if (key == "enabled") {
        if (value == "yes")
            entry.enabled = 1;
        else if (value == "no")
            entry.enabled = 0;
    } else if (key == "mode") {
        if (value == "on")
            entry.mode = kMorrantModeOn;
        else if (value == "auto")
            entry.mode = kMorrantModeAuto;
    } else if (key == "range") {
        size_t comma = value.find(',');
        if (comma == std::string_view::npos)
            return;
        uint32_t start = parse_ipv4(value.substr(0, comma));
        uint32_t end = parse_ipv4(value.substr(comma + 1));
        // Both ends are stored together or not at all, so a bad end cannot pair a new start with
        // an old end.
        if (morrant::range_valid(start, end)) {
            entry.range_start = start;
            entry.range_end = end;
        }
    } else if (key == "lease") {
        uint64_t seconds = 0;
        if (parse_decimal(value, 6, seconds) && morrant::lease_valid(uint32_t(seconds)))
            entry.lease_time = uint32_t(seconds);
    }
}

}  // namespace

namespace morrant {

// Because start is at least 1 and end is not below it, an address that failed to parse as 0 is
// refused at either end.
bool range_valid(uint32_t start, uint32_t end)
{
    return start != 0 && end >= start && end != 0xFFFFFFFFu;
}

bool lease_valid(uint32_t seconds)
{
    return seconds >= kMorrantLeaseMin && seconds <= kMorrantLeaseMax;
}

std::string ipv4_text(uint32_t a)
{
    char text[16];
    g_snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
               a & 0xFF);
    return text;
}

void config_load_from(MorrantConfig* config, const char* path)
{
    // The table is cleared before the file is opened, so a failed read still discards what the
    // caller had in it.
    std::memset(config, 0, sizeof *config);
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path, &contents, &length, nullptr))
        return;
    std::string_view rest(contents, length);
    MorrantIfConfig* group = nullptr;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        // Without a final newline `nl` is npos, and substr() then takes the whole rest as the last
        // line.
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (!line.empty() && line[0] == '[') {
            // A group that does not fit ends the previous one, so its keys land nowhere.
            group = nullptr;
            size_t close = line.find(']');
            if (close == std::string_view::npos)
                continue;
            std::string_view name = line.substr(1, close - 1);
            // A zero byte inside the name would cut it short at c_str() below and could select a
            // different interface.
            if (name.empty() || name.size() >= kMorrantNameSize ||
                name.find('\0') != std::string_view::npos)
                continue;
            // A repeated group returns the existing entry, so its second block overrides just the
            // keys it lists. With a full table the result is null and the keys are skipped.
            group = config_get(config, std::string(name).c_str());
            continue;
        }
        size_t eq = line.find('=');
        if (group == nullptr || eq == std::string_view::npos)
            continue;
        apply_key(*group, line.substr(0, eq), line.substr(eq + 1));
    }
    g_free(contents);
}

std::string config_format(const MorrantConfig& config)
{
    std::string text;
    for (int i = 0; i < config.count && i < kMorrantMaxInterfaces; ++i) {
        const MorrantIfConfig& e = config.entries[i];
        // One byte more than the field guarantees a terminator even when all 8 bytes of the name
        // are in use.
        char name[kMorrantNameSize + 1] = {};
        std::memcpy(name, e.name, kMorrantNameSize);
        gchar* group = g_strdup_printf("[%s]\nenabled=%s\nmode=%s\nrange=%s,%s\nlease=%u\n", name,
                                       e.enabled ? "yes" : "no",
                                       e.mode == kMorrantModeOn ? "on" : "auto",
                                       ipv4_text(e.range_start).c_str(),
                                       ipv4_text(e.range_end).c_str(), e.lease_time);
        text += group;
        g_free(group);
    }
    return text;
}

gboolean config_save_to(const MorrantConfig* config, const char* path, GError** error)
{
    const std::string text = config_format(*config);
    return wesmer_set_file_contents_with_sync(path, text.c_str(), gssize(text.size()), error);
}

}  // namespace morrant

extern "C" {

MorrantIfConfig* config_get(MorrantConfig* config, const char* name)
{
    if (config == nullptr || name == nullptr)
        return nullptr;
    // Entries stay at their index, so the returned pointer keeps naming the same interface until
    // the table is loaded anew.
    for (int i = 0; i < config->count && i < kMorrantMaxInterfaces; ++i)
        if (std::strncmp(config->entries[i].name, name, kMorrantNameSize) == 0)
            return &config->entries[i];
    const size_t length = std::strlen(name);
    if (config->count < 0 || config->count >= kMorrantMaxInterfaces || length == 0 ||
        length >= kMorrantNameSize)
        return nullptr;
    MorrantIfConfig& entry = config->entries[config->count++];
    // The cleared bytes also supply the name's terminator, since the copy below leaves it out.
    std::memset(&entry, 0, sizeof entry);
    std::memcpy(entry.name, name, length);
    entry.enabled = 0;
    entry.mode = kMorrantModeAuto;
    entry.range_start = kMorrantRangeStartDefault;
    entry.range_end = kMorrantRangeEndDefault;
    entry.lease_time = kMorrantLeaseDefault;
    return &entry;
}

void config_load(MorrantConfig* config)
{
    morrant::config_load_from(config, kMorrantConfigPath);
}

gboolean config_save(const MorrantConfig* config, GError** error)
{
    return morrant::config_save_to(config, kMorrantConfigPath, error);
}

uint32_t parsing_parseuval(const char* text, uint32_t max_digits, uint32_t failure)
{
    uint64_t value = 0;
    // Null has to be tested first, because building a string_view from a null pointer is
    // undefined.
    if (text == nullptr || !parse_decimal(text, max_digits, value))
        return failure;
    return uint32_t(value);
}

uint32_t parsing_parseipv4(const char* text)
{
    return text == nullptr ? 0 : parse_ipv4(text);
}

}  // extern "C"
