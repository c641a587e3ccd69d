// Files the controller pushes during a docked session and that other programs read at their next
// start: recording categories, active features, the content-key wrap key, the companion-app
// configuration and access level, the assigned user and the policy. Every file is replaced through
// the atomic writer with its parent directory flushed; "hash" values are the controller's own bytes,
// stored and returned unchanged (only the companion-app configuration hash is computed here).
//
// Paths are members with the fixed paths as defaults, so tests can point a store at a directory.
#pragma once

#include "base/error.h"
#include "docked/protocol/bwcprotocol.h"

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace bwc::category {

inline constexpr const char* kFilePath = "/etc/sarvik/categories.json";

class CategoryReader {
public:
    std::string FilePath = kFilePath;

    // Null list: the file is removed. Otherwise the file is written (an empty list too).
    void SetCategoriesFile(const std::optional<std::vector<bwcprotocol::Category>>& categories,
                           const bwcprotocol::Bytes& hash) const;
    // The "hash" of the file; present but empty when the file is missing or unreadable.
    bwcprotocol::Bytes GetCategoriesHash() const;
};

// The file's text: members and elements one a line, no indentation, no final line break.
std::string encode(const std::optional<std::vector<bwcprotocol::Category>>& categories,
                   const bwcprotocol::Bytes& hash);

} // namespace bwc::category

namespace bwc::feature {

inline constexpr const char* kFilePath = "/etc/bwc/features.json";

class FeatureReader {
public:
    std::string FilePath = kFilePath;

    // Always writes the file; a null list is written as null.
    void SetFeaturesFile(const std::optional<std::vector<std::string>>& features,
                         const bwcprotocol::Bytes& hash) const;
    bwcprotocol::Bytes Hash() const;
};

std::string encode(const std::optional<std::vector<std::string>>& features, const bwcprotocol::Bytes& hash);

} // namespace bwc::feature

namespace bwc::encryption {

struct Paths {
    std::string key = "/etc/bwc/pubwrapkey.json";
    std::string hash = "/etc/bwc/pubwrapkey.json.hash";
};

// Null content removes both files. Otherwise the key is written and, only when that succeeded, the
// hash bytes.
void SetEncryptionKeyFile(const bwcprotocol::Bytes& content, const bwcprotocol::Bytes& hash,
                          const Paths& paths = {});
// The bytes of the hash file; present but empty when there is none.
bwcprotocol::Bytes Hash(const Paths& paths = {});

} // namespace bwc::encryption

namespace bwc::ldx {

struct Paths {
    std::string config = "/etc/ldx/cfg.json";
    std::string status = "/etc/ldx/status.json";
    std::string access = "/etc/ldx/access.env";
    std::string group = "lumbrin";  // group of the configuration file, looked up at every write
};

class LDXConfigMgr {
public:
    explicit LDXConfigMgr(Paths paths = {}) : paths_(std::move(paths)) {}

    // Reads the configuration file (missing: no configuration) and sets the hash.
    Status initialize();
    // Non-empty content is written (mode 0640, group of `Paths::group`); empty or null content
    // removes the file. The hash follows only on success.
    Status SetConfig(const bwcprotocol::Bytes& content);
    // SHA-256 of the stored configuration; null when there is none.
    bwcprotocol::Bytes Hash() const;
    // The status file's bytes; null without error when there is no file.
    Result<bwcprotocol::Bytes> ReadStatus() const;
    Status DeleteStatus() const;
    bool HasStatus() const;
    // Writes `LDX_ACCESS_LEVEL="<level>"` and a line feed (mode 0600).
    Status SetAccessLevelPolicy(const std::string& level) const;

    const Paths& paths() const { return paths_; }

private:
    Paths paths_;
    mutable std::mutex mu_;
    std::optional<std::array<uint8_t, 32>> hash_;
};

// The access level file's line.
std::string access_line(const std::string& level);

} // namespace bwc::ldx

namespace bwc::user {

inline constexpr const char* kFilePath = "/etc/bwc/user.id";

// None removes the file ("Unassigned user"). A user is written as Id, ExternalId and ShownId on
// three lines (line feeds inside removed, no final line feed); "Assigned to %s/%s" follows a
// successful write.
void Set(const std::optional<bwcprotocol::User>& user, const std::string& path = kFilePath);
// The stored user; none for a missing, unreadable or empty file.
std::optional<bwcprotocol::User> get(const std::string& path = kFilePath);
// Moves the file of earlier firmware ("<path>.old") into place, or drops it when both exist.
void Migrate(const std::string& path = kFilePath);

std::string encode(const bwcprotocol::User& u);

} // namespace bwc::user

namespace bwc::policy {

struct Paths {
    std::string applied = "/etc/bwc/applied_policy";
    std::string container_format = "/etc/bwc/containerformat";
};

// Sends the settings the camera does not handle itself to the settings service; the result is a
// failure unless the service accepted every key.
using ApplyFn = std::function<Status(const std::map<std::string, std::string>& settings)>;

inline constexpr const char* kTessorService = "com.norv.bwc.Tessor";
inline constexpr const char* kTessorPath = "/com/norv/bwc/Tessor";
inline constexpr const char* kTessorInterface = "com.norv.bwc.Tessor";
// The settings service stores and applies every key before it answers; its plug-ins' apply actions
// write a few files, so a generous timeout.
inline constexpr int kUpdateConfTimeoutMs = 25000;

// update_conf on the shared system bus.
Status apply_on_bus(const std::map<std::string, std::string>& settings);

// Applies a policy unless its hash is the one already applied: the container format and the
// companion-app access level locally, "wifi_enabled" dropped, the rest through `apply`; the hash is
// stored only when everything was applied.
void Apply(const bwcprotocol::Bytes& hash, std::map<std::string, std::string> settings,
           const ldx::LDXConfigMgr& ldx, const ApplyFn& apply = apply_on_bus, const Paths& paths = {});

// The bytes of the applied-policy file; null when there is none.
bwcprotocol::Bytes Hash(const Paths& paths = {});

// Checks of values that other programs read at their start.
bool valid_container_format(const std::string& v);  // "mkv" or "mp4", any case
bool valid_access_level(const std::string& v);      // a decimal unsigned 32-bit number

} // namespace bwc::policy
