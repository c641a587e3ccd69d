// The encryption module of drasmol: a LUKS1 container on a block device, through libcryptsetup.
// Every failing operation sets `error` (domain drasmol-encryption); null arguments are refused
// with a critical log line and a failure result. The passphrase is kept only in the record and
// wiped when the record is released; nothing here logs or prints it.
#pragma once

#include <glib.h>

#include <optional>
#include <string>

struct crypt_device;

// Crypt status as libcryptsetup reports it; kStatusUnknown until the first refresh.
enum : int {
    kStatusUnknown = -1,
    kStatusInvalid = 0,
    kStatusInactive = 1,
    kStatusActive = 2,
    kStatusBusy = 3,
};

struct encryption_t {
    crypt_device* cd = nullptr;
    std::string passphrase;
    std::string cipher_mode;
    std::string cipher;
    std::string key_hash;
    unsigned key_length = 0; // bits
    std::string name;        // mapping name
    std::string device;      // device path
    int status = kStatusUnknown;
    std::optional<std::string> mapped; // the open mapping's device path
};

inline constexpr const char* kDefaultCfgDir = "/etc/storage/";
inline constexpr const char* kPassphraseMapping = "SD_DISK";

// "INVALID", "INACTIVE", "ACTIVE", "BUSY"; "UNKNOWN" for any other value.
const char* encryption_status_name(int status);

// Opens the device and reads the passphrase ("storages.conf" in `cfg_dir`, or `passphrase` with
// the mapping name "SD_DISK") and the cipher settings ("storage_settings.conf", defaults when it
// does not load). Null on failure; a failure without a reason leaves `error` unset.
encryption_t* encryption_init(const char* cfg_dir, const char* device, const char* passphrase,
                              GError** error);
// Writes a new LUKS1 header with a fresh volume key and puts the passphrase in the first slot.
bool encryption_format_device(encryption_t* enc, GError** error);
// Opens the mapping (or finds it already open); `mapped_out`, when given, gets its device path.
bool encryption_activate_device(encryption_t* enc, char** mapped_out, GError** error);
// Closes the mapping when it is open.
bool encryption_deactive_device(encryption_t* enc, GError** error);
const char* encryption_get_device_name(const encryption_t* enc);
// Reads the mapping's status again, logging a change at debug level.
bool encryption_refresh_status(encryption_t* enc, GError** error);
// Prints the settings (never the passphrase) on standard output.
void encryption_print_settings(const encryption_t* enc);
void encryption_free(encryption_t* enc);
