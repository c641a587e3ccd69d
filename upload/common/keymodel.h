// Key model of the controller (an RSA public key carried in a JSON object), the registry of key
// models by key id, content-key generation and the JSON content-key files that travel next to
// every encrypted upload.
#pragma once

#include "base/error.h"

#include <jansson.h>
#include <openssl/evp.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace upload {

inline constexpr const char* kKeyModelDomain = "key_model";
inline constexpr const char* kXferDomain = "xfer_module";
inline constexpr int DEFAULT_KEY_ID = 0;
inline constexpr size_t kContentIvLength = 16;

enum class KeyState { None = 0, Enabled = 1, Disabled = 2 };

struct key_model {
    int64_t created = 0;   // seconds since the epoch
    int64_t updated = 0;
    std::string identifier, kid, name, version, created_text, updated_text, state_text;
    KeyState state = KeyState::None;
    EVP_PKEY* rsa = nullptr;  // public key
    json_t* obj = nullptr;    // the object exactly as read (owned)

    key_model() = default;
    key_model(const key_model&) = delete;
    key_model& operator=(const key_model&) = delete;
    ~key_model();
    // Modulus size in bytes.
    int modulus_size() const;
};

using KeyModelPtr = std::unique_ptr<key_model>;

bwc::Result<KeyModelPtr> key_model_from_json_file(const std::string& path);
bwc::Result<KeyModelPtr> key_model_from_json_str(const std::string& text);
// Builds from a deep copy of `obj`.
bwc::Result<KeyModelPtr> key_model_from_json_obj(const json_t* obj);
bwc::Result<KeyModelPtr> key_model_dup(const key_model& km);
bool key_model_equal(const key_model& a, const key_model& b);
// The object, still owned by the key model.
const json_t* key_model_to_json(const key_model& km);
bwc::Result<std::string> key_model_to_json_str(const key_model& km);
// Zeroes the record and releases the key and the object (also done by the destructor).
void key_model_free(key_model& km);

// Writes the content-key file for `content_key` (16 or 32 bytes) and the 16-byte IV atomically.
bwc::Status key_model_generate_keyfile(const key_model& km, const std::string& path,
                                       std::span<const uint8_t> content_key,
                                       std::span<const uint8_t, kContentIvLength> iv);

// Reads exactly `len` bytes from the random source; a short read is an error.
bwc::Result<std::vector<uint8_t>> read_random(int fd, size_t len, const char* what);

// Key models by key id with the transfer library's algorithm type and key sizes. Not locked: the
// owner (the transfer back end) calls it under its own lock.
class KeyRegistry {
public:
    struct Entry {
        int key_id = -1;
        std::string algorithm;
        int algorithm_type = 0;
        uint32_t key_length = 0;
        uint32_t iv_length = 0;
        KeyModelPtr model;
    };

    // `first_id` 0 when a default key model is registered first, otherwise 1.
    explicit KeyRegistry(int first_id = 1) : next_id_(first_id) {}
    // Returns the id of an equal model with the same algorithm type, or registers a copy under the
    // next free id.
    bwc::Result<int> register_model(const std::string& algorithm, const key_model& km);
    const Entry* lookup(int key_id) const;
    size_t size() const { return entries_.size(); }

private:
    std::vector<Entry> entries_;
    int next_id_;
};

// Writes `data` to `path` through a temporary file in the same directory and a rename.
bwc::Status atomic_write_file(const std::string& path, std::string_view data, mode_t mode = 0644);

// ISO 8601 parse (a text without zone is local time) to seconds since the epoch.
std::optional<int64_t> parse_iso8601(const std::string& text);

} // namespace upload
