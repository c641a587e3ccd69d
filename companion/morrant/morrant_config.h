// Configuration of the DHCPv4 server plug-in: one entry per network interface, read from and
// written to "/etc/tolven.d/morrant.conf", and the two number parsers the file and the bus
// methods share. The functions with C linkage are exported by libmorrant.so.
#pragma once

#include <glib.h>

#include <cstdint>
#include <string>

inline constexpr int kMorrantMaxInterfaces = 8;
inline constexpr unsigned kMorrantNameSize = 8;  // at most 7 characters and the terminator
inline constexpr uint32_t kMorrantLeaseMin = 60;
inline constexpr uint32_t kMorrantLeaseMax = 864000;
inline constexpr uint32_t kMorrantLeaseDefault = 86400;
inline constexpr uint32_t kMorrantRangeStartDefault = 0xC0A80064;  // 192.168.0.100
inline constexpr uint32_t kMorrantRangeEndDefault = 0xC0A800FE;    // 192.168.0.254
inline constexpr const char* kMorrantConfigPath = "/etc/tolven.d/morrant.conf";

enum : uint32_t { kMorrantModeOn = 0, kMorrantModeAuto = 1 };

// One interface's settings. Addresses are numbers with the first octet in the highest byte.
struct MorrantIfConfig {
    char name[kMorrantNameSize];
    uint32_t enabled;      // 0 or 1
    uint32_t mode;         // kMorrantModeOn or kMorrantModeAuto
    uint32_t range_start;
    uint32_t range_end;
    uint32_t lease_time;   // seconds, kMorrantLeaseMin to kMorrantLeaseMax
};
static_assert(sizeof(MorrantIfConfig) == 28, "interface entries are 28 bytes");

struct MorrantConfig {
    int32_t count;
    MorrantIfConfig entries[kMorrantMaxInterfaces];
};

extern "C" {

// The entry named `name`; when there is none, fewer than 8 entries exist and the name has 1 to 7
// characters, a new entry with the defaults is appended. Otherwise nullptr.
MorrantIfConfig* config_get(MorrantConfig* config, const char* name);

// Empties the configuration and reads the file; a missing or unreadable file leaves it empty.
void config_load(MorrantConfig* config);

// Replaces the file with every entry in order.
gboolean config_save(const MorrantConfig* config, GError** error);

// A decimal number of 1 to `max_digits` digits that is the whole text, without leading zeros
// ("0" alone is 0); anything else gives `failure`.
uint32_t parsing_parseuval(const char* text, uint32_t max_digits, uint32_t failure);

// A dotted IPv4 address (four parts of 1 to 3 digits, each at most 255, no leading zeros, nothing
// after the fourth) with the first part in the highest byte; 0 when the text is not one.
uint32_t parsing_parseipv4(const char* text);

}  // extern "C"

namespace morrant {

// The same as config_load()/config_save() on another path.
void config_load_from(MorrantConfig* config, const char* path);
gboolean config_save_to(const MorrantConfig* config, const char* path, GError** error);

// The written form of the whole configuration.
std::string config_format(const MorrantConfig& config);

// A range the file and the bus accept: start set, end not below start, end not the broadcast
// address 255.255.255.255.
bool range_valid(uint32_t start, uint32_t end);

bool lease_valid(uint32_t seconds);

// "%u.%u.%u.%u" of an address.
std::string ipv4_text(uint32_t address);

}  // namespace morrant
