/*
 * Opens a block device through libcryptsetup and keeps what later steps need in one heap record:
 * the crypt context, the mapping name, the passphrase, the cipher settings and the last status
 * read. encryption_init fills that record from its arguments and two key files, and the other
 * calls take it as their first argument. Formatting writes the header and a key slot but opens no
 * mapping, so activation has to follow it. Activation and deactivation first read the status again
 * and then act on what they find, which lets both be called on a mapping already in the wanted
 * state. encryption_free ends the record's life but leaves an open mapping open.
 */
#include "activation/drasmol/encryption.h"

#include <libcryptsetup.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr const char* kStoragesFile = "storages.conf";
constexpr const char* kSettingsFile = "storage_settings.conf";
constexpr const char* kSettingsGroup = "Encryption";

// The quark is the error domain; GLib keeps the pointer instead of copying the string, which a
// literal allows.
GQuark error_quark() { return g_quark_from_static_string("drasmol-encryption"); }

// Declared apart from the definition because GCC does not accept the attribute there; it makes the
// compiler check the arguments against the format.
void set_error(GError** error, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats the text first and hands it over as a literal, so a percent sign in a path or a system
// message is not read as a format again. A null `error` is allowed and drops the message. The code
// is 1 for every failure set here, so callers can tell them apart by text alone.
void set_error(GError** error, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char* text = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    g_set_error_literal(error, error_quark(), 1, text);
    g_free(text);
}

struct KeyFileFree {
    void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

// g_build_filename puts exactly one separator between the parts: "/etc/storage/" and
// "storages.conf" give "/etc/storage/storages.conf", with or without the trailing slash.
std::string build_path(const char* dir, const char* file)
{
    char* p = g_build_filename(dir, file, nullptr);
    std::string s(p);
    g_free(p);
    return s;
}

// libcryptsetup's own messages, at debug level (they never hold a passphrase).
void crypt_log(int level, const char* msg, void*)
{
    if (level != CRYPT_LOG_ERROR && level != CRYPT_LOG_VERBOSE) return;
    // The line ends are cut because GLib's log adds its own.
    std::string text(msg ? msg : "");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    g_debug("libcryptsetup: %s", text.c_str());
}

// The group name in the key file is the mapping name, and its "passphrase" key holds the secret: a
// group [CARD] would open as a mapping called CARD.
bool read_passphrase_file(encryption_t* enc, const char* cfg_dir, GError** error)
{
    KeyFile kf(g_key_file_new());
    std::string path = build_path(cfg_dir, kStoragesFile);
    GError* err = nullptr;
    if (!g_key_file_load_from_file(kf.get(), path.c_str(), G_KEY_FILE_NONE, &err)) {
        set_error(error, "%s: %s", kStoragesFile, err->message);
        g_error_free(err);
        return false;
    }
    gsize n = 0;
    gchar** groups = g_key_file_get_groups(kf.get(), &n);
    if (n == 0) {
        g_strfreev(groups);
        set_error(error, "No valid device names found in cfg file");
        return false;
    }
    // Extra groups are no error; the first one in the file wins, so their order matters.
    if (n > 1) g_warning("Multiple devices (%lu) found in '%s', using '%s'", (unsigned long)n, kStoragesFile, groups[0]);
    enc->name = groups[0];
    // The group name is still needed for this lookup, so the array is freed after it and before
    // the result is tested, which covers both outcomes.
    gchar* pass = g_key_file_get_string(kf.get(), groups[0], "passphrase", &err);
    g_strfreev(groups);
    if (!pass) {
        g_propagate_error(error, err);
        return false;
    }
    enc->passphrase = pass;
    // The record has its own copy by now. The GLib copy is overwritten before g_free, which would
    // hand the memory back with the passphrase still in it.
    explicit_bzero(pass, std::strlen(pass));
    g_free(pass);
    return true;
}

// A file that does not load gives the defaults, but one that loads must hold all four values: a
// missing key fails the whole init instead of falling back for that key alone.
bool read_settings(encryption_t* enc, const char* cfg_dir, GError** error)
{
    KeyFile kf(g_key_file_new());
    std::string path = build_path(cfg_dir, kSettingsFile);
    if (!g_key_file_load_from_file(kf.get(), path.c_str(), G_KEY_FILE_NONE, nullptr)) {
        g_warning("No/invalid settings file found, using defaults!");
        enc->cipher = "aes";
        enc->cipher_mode = "xts-plain64";
        enc->key_hash = "sha256";
        // In bits, like the field; encryption_format_device passes 512 / 8 = 64 bytes to
        // libcryptsetup.
        enc->key_length = 512;
        return true;
    }
    struct Text {
        const char* key;
        std::string* out;
    };
    const Text texts[] = {{"cipher", &enc->cipher}, {"key_hash", &enc->key_hash}, {"cipher_mode", &enc->cipher_mode}};
    GError* err = nullptr;
    // On a failure part way the earlier fields stay filled; encryption_init then releases the
    // whole record, so no caller sees it half read.
    for (const Text& t : texts) {
        gchar* v = g_key_file_get_string(kf.get(), kSettingsGroup, t.key, &err);
        if (!v) {
            g_propagate_error(error, err);
            return false;
        }
        *t.out = v;
        g_free(v);
    }
    gint bits = g_key_file_get_integer(kf.get(), kSettingsGroup, "key_length", &err);
    // g_key_file_get_integer returns 0 on failure, which a file may also contain, so the error
    // pointer decides. It is still null before the call because the loop returns on its first
    // failure.
    if (err) {
        g_propagate_error(error, err);
        return false;
    }
    // The volume key is key_length / 8 bytes: a length that is not a positive whole number of
    // bytes has no volume key; it fails without a reason, as 0 does.
    if (bits <= 0 || bits % 8 != 0) return false;
    enc->key_length = unsigned(bits);
    return true;
}

} // namespace

const char* encryption_status_name(int status)
{
    switch (status) {
    case kStatusInvalid: return "INVALID";
    case kStatusInactive: return "INACTIVE";
    case kStatusActive: return "ACTIVE";
    case kStatusBusy: return "BUSY";
    default: return "UNKNOWN";
    }
}

encryption_t* encryption_init(const char* cfg_dir, const char* device, const char* passphrase,
                              GError** error)
{
    g_return_val_if_fail(cfg_dir != nullptr, nullptr);
    g_return_val_if_fail(device != nullptr, nullptr);
    if (!g_file_test(device, G_FILE_TEST_EXISTS)) {
        set_error(error, "device '%s' does not exist", device);
        return nullptr;
    }
    auto enc = std::make_unique<encryption_t>();
    enc->device = device;
    int r = crypt_init(&enc->cd, device);
    if (r < 0) {
        // Until the guard below exists, the plain unique_ptr deletes the record without calling
        // crypt_free, so no context may be left in it.
        enc->cd = nullptr;
        set_error(error, "unable to initialise crypt device '%s': %s", device, g_strerror(-r));
        return nullptr;
    }
    // The callback belongs to this context, so it covers the calls made on it from here on.
    crypt_set_log_callback(enc->cd, crypt_log, nullptr);
    // From here the record owns a crypt context and soon a passphrase, so an early return has to
    // go through encryption_free and not a plain delete.
    std::unique_ptr<encryption_t, void (*)(encryption_t*)> guard(enc.release(), encryption_free);
    if (passphrase) {
        guard->name = kPassphraseMapping;
        // Copied into the record, so the caller may wipe its own buffer as soon as this function
        // returns.
        guard->passphrase = passphrase;
    } else if (!read_passphrase_file(guard.get(), cfg_dir, error)) {
        return nullptr;
    }
    if (!read_settings(guard.get(), cfg_dir, error)) return nullptr;
    // Ownership passes to the caller, who must release the record with encryption_free.
    return guard.release();
}

bool encryption_refresh_status(encryption_t* enc, GError** error)
{
    g_return_val_if_fail(enc != nullptr, false);
    if (!enc->cd) {
        set_error(error, "Failed to get status %s: %s", enc->name.c_str(), "no crypt device");
        return false;
    }
    // The status is looked up by mapping name, not by device path, so a mapping of the same name
    // opened by another process counts too.
    int now = int(crypt_status(enc->cd, enc->name.c_str()));
    if (now != enc->status)
        g_debug("Crypt device '%s' status updated %s -> %s", enc->name.c_str(),
                encryption_status_name(enc->status), encryption_status_name(now));
    enc->status = now;
    return true;
}

// Destroys access to what the container held before. It does not check for an open mapping; the
// caller must have closed it, as run() in main.cpp does.
bool encryption_format_device(encryption_t* enc, GError** error)
{
    g_return_val_if_fail(enc != nullptr, false);
    g_message("Initiating crypt format on '%s' (%s)", enc->name.c_str(), enc->device.c_str());
    crypt_params_luks1 params{};
    // The struct borrows the string's buffer, which stays valid because the record outlives the
    // call.
    params.hash = enc->key_hash.c_str();
    params.data_alignment = 0;
    params.data_device = nullptr;
    // The two null arguments leave the UUID and the volume key to libcryptsetup, which generates
    // both.
    int r = crypt_format(enc->cd, CRYPT_LUKS1, enc->cipher.c_str(), enc->cipher_mode.c_str(), nullptr,
                         nullptr, enc->key_length / 8, &params);
    if (r < 0) {
        set_error(error, "unable to perform crypt_format(): %s", g_strerror(-r));
        return false;
    }
    g_debug("Adding crypt passphrase");
    // The null volume key means the one crypt_format has just left in this context, so this must
    // follow the format on the same context. On success the result is the slot number, which may
    // be 0, so only negative values are failures.
    r = crypt_keyslot_add_by_volume_key(enc->cd, CRYPT_ANY_SLOT, nullptr, 0, enc->passphrase.data(),
                                        enc->passphrase.size());
    if (r < 0) {
        set_error(error, "unable to add passphrase: %s", g_strerror(-r));
        return false;
    }
    return true;
}

bool encryption_activate_device(encryption_t* enc, char** mapped_out, GError** error)
{
    g_return_val_if_fail(enc != nullptr, false);
    if (!encryption_refresh_status(enc, error)) return false;
    // crypt_get_dir gives the device-mapper directory, so the name "SD_DISK" becomes
    // "/dev/mapper/SD_DISK".
    std::string path = std::string(crypt_get_dir()) + "/" + enc->name;
    if (enc->status == kStatusActive || enc->status == kStatusBusy) {
        // Left open by an earlier run (closing it failed): the callers work on that mapping.
        g_warning("Device '%s' is already active", enc->name.c_str());
        enc->mapped = path;
    } else {
        // A context fresh from crypt_init has no header loaded; without this step a run that does
        // not format could not check the passphrase.
        int r = crypt_load(enc->cd, CRYPT_LUKS1, nullptr);
        if (r < 0) {
            set_error(error, "crypt_load() failed on dev '%s': %s", enc->name.c_str(), g_strerror(-r));
            return false;
        }
        // Tries the passphrase against the key slots and returns the number of the one that
        // matched, so 0 is a success here too.
        r = crypt_activate_by_passphrase(enc->cd, enc->name.c_str(), CRYPT_ANY_SLOT,
                                         enc->passphrase.data(), enc->passphrase.size(), 0);
        if (r < 0) {
            set_error(error, "Device '%s' activation failed: %s", enc->name.c_str(), g_strerror(-r));
            return false;
        }
        enc->mapped = path;
        g_message("LUKS device %s is activated (cipher=%s mode=%s)", enc->name.c_str(),
                  enc->cipher.c_str(), enc->cipher_mode.c_str());
        enc->status = kStatusActive;
    }
    // The caller gets a copy of its own and frees it with g_free.
    if (mapped_out) *mapped_out = g_strdup(enc->mapped->c_str());
    return true;
}

bool encryption_deactive_device(encryption_t* enc, GError** error)
{
    g_return_val_if_fail(enc != nullptr, false);
    if (!encryption_refresh_status(enc, error)) return false;
    // Closing what is not open counts as success, so this can be called at the start of a run as
    // well as at its end.
    if (enc->status != kStatusActive && enc->status != kStatusBusy) {
        g_debug("Device '%s' is already de-activated", enc->name.c_str());
        return true;
    }
    int r = crypt_deactivate(enc->cd, enc->name.c_str());
    if (r < 0) {
        set_error(error, "Failed to deactivate %s: %s", enc->name.c_str(), g_strerror(-r));
        return false;
    }
    g_message("De-activated LUKs device '%s'", enc->name.c_str());
    // The record changes only after the close has worked. After a failure the status still reads
    // active or busy, which run() relies on to refuse a format.
    enc->status = kStatusInactive;
    enc->mapped.reset();
    return true;
}

const char* encryption_get_device_name(const encryption_t* enc)
{
    g_return_val_if_fail(enc != nullptr, nullptr);
    // Points into the record, so it is valid until the name changes or the record is freed.
    return enc->name.c_str();
}

void encryption_print_settings(const encryption_t* enc)
{
    g_return_if_fail(enc != nullptr);
    std::string bits = std::to_string(enc->key_length);
    const std::pair<const char*, std::string> rows[] = {
        {"LUKS Device path", enc->device},
        {"Device name", enc->name},
        {"Decrypted path", enc->mapped ? *enc->mapped : " - "},
        {"LUKS crypt status", encryption_status_name(enc->status)},
        {"Cipher", enc->cipher},
        {"Cipher mode", enc->cipher_mode},
        {"Key hash", enc->key_hash},
        {"Key length", bits},
    };
    int width = 0;
    // The longest label, "LUKS crypt status", has 17 characters, so "Cipher" is printed after 11
    // spaces and the colons line up.
    for (const auto& row : rows) width = std::max(width, int(std::strlen(row.first)));
    std::printf("Encryption settings\n%s\n", std::string(48, '-').c_str());
    for (const auto& [label, value] : rows) std::printf("%*s: %s\n", width, label, value.c_str());
    std::fflush(stdout);
}

void encryption_free(encryption_t* enc)
{
    if (!enc) return;
    if (enc->cd) crypt_free(enc->cd);
    // The string's destructor frees its buffer without clearing it, so the wipe has to come before
    // the delete.
    explicit_bzero(enc->passphrase.data(), enc->passphrase.size());
    delete enc;
}
