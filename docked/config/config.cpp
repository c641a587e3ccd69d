/*
 * Stores categories, features, an encryption key, the LDX configuration, the assigned user and
 * parts of a policy in files, and gives back hashes that tell which content is in place. Category
 * and feature hashes sit inside their JSON files, key and policy hashes in files of their own. The
 * LDX hash is computed from the content and held in memory under a mutex, so initialize must run
 * before Hash can describe an existing file. LDX file operations return their failures, while the
 * other setters log them and return nothing. policy::Apply uses the LDX manager for the access
 * level and records its own hash last.
 */
#include "docked/config/config.h"

#include "base/dbus.h"
#include "docked/common/logger/logger.h"
#include "docked/common/safeio/safeio.h"
#include "docked/storeutil/storeutil.h"

#include <jansson.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bwc {

namespace {

using bwcprotocol::Bytes;
using storeutil::missing;
using storeutil::read_file;
using storeutil::remove_file;

// The owner argument is the same for every caller; only LDXConfigMgr::SetConfig passes a group.
Status write(const std::string& path, std::string_view data, mode_t mode, int gid = safeio::kUnchanged)
{
    return safeio::WriteFileWithOwner(path, data, mode, true, safeio::kUnchanged, gid);
}

// The view borrows the vector's storage, so the vector must outlive it; as_bytes makes a copy.
std::string_view as_text(const std::vector<uint8_t>& b)
{
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::vector<uint8_t> as_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Also closes the JSON object, so it must be the last thing appended. A null hash is written as
// null and an empty one as a string, which keeps the two apart; the bytes 1, 2, 3 give "hash":
// "AQID".
void append_hash(std::string& out, const Bytes& hash)
{
    out += "\"hash\": ";
    if (hash) bwcprotocol::append_json_string(out, bwcprotocol::base64_encode(*hash));
    else out += "null";
    out += "\n}";
}

// The "hash" of a features or categories file; present but empty on every failure.
Bytes file_hash(const std::string& path)
{
    auto text = read_file(path);
    if (!text) return std::vector<uint8_t>{};
    json_error_t err;
    // With the end-of-file check off, text after the first JSON value is ignored instead of making
    // the file unreadable.
    json_t* root = json_loadb(text->data(), text->size(), JSON_DISABLE_EOF_CHECK, &err);
    if (!root) return std::vector<uint8_t>{};
    // This empty value stands when the member is absent, has another type or is not valid base64.
    // Only an explicit null turns it into nullopt, the counterpart of what append_hash writes.
    Bytes out = std::vector<uint8_t>{};
    json_t* h = storeutil::member(root, "hash");
    if (h && json_is_null(h)) out = std::nullopt;
    else if (h && json_is_string(h)) {
        auto d = bwcprotocol::base64_decode(std::string_view(json_string_value(h), json_string_length(h)));
        if (d) out = std::move(*d);
    }
    // The string passed to the decoder belongs to the JSON tree, so the tree is released only
    // after decoding.
    json_decref(root);
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------

namespace category {

namespace {
// The logger is a function-local static, built on first use, so it does not depend on the
// initialisation order of other globals.
logger::Logger& log()
{
    static logger::Logger l("category:");
    return l;
}
} // namespace

// Lays the JSON out by hand with fixed line breaks; only names, ids and the hash pass through the
// string escaper. An absent list becomes null and an empty one [].
std::string encode(const std::optional<std::vector<bwcprotocol::Category>>& categories, const Bytes& hash)
{
    std::string out = "{\n\"categories\": ";
    if (!categories) out += "null";
    else if (categories->empty()) out += "[]";
    else {
        out += "[\n";
        for (size_t i = 0; i < categories->size(); ++i) {
            const auto& c = (*categories)[i];
            out += "{\n\"category_name\": ";
            bwcprotocol::append_json_string(out, c.Name);
            out += ",\n\"category_id\": ";
            bwcprotocol::append_json_string(out, c.Id);
            // The comma goes after each entry but the last: with two categories, the first closes
            // with "}," and the second with "}".
            out += i + 1 < categories->size() ? "\n},\n" : "\n}\n";
        }
        out += "]";
    }
    out += ",\n";
    append_hash(out, hash);
    return out;
}

// An absent list removes the file, whereas an empty list still writes one holding [] and the hash.
// After a removal GetCategoriesHash returns an empty hash, not a null one, because file_hash
// treats an unreadable file that way.
void CategoryReader::SetCategoriesFile(const std::optional<std::vector<bwcprotocol::Category>>& categories,
                                       const Bytes& hash) const
{
    if (!categories) {
        if (remove_file(FilePath)) log().Info("Removed category file");
        return;
    }
    if (auto w = write(FilePath, encode(categories, hash), 0644); !w)
        log().Error("Failed to write category file: %v", w.error());
    else
        log().Info("Category file saved to flash");
}

Bytes CategoryReader::GetCategoriesHash() const { return file_hash(FilePath); }

} // namespace category

// ---------------------------------------------------------------------------------------------

namespace feature {

namespace {
logger::Logger& log()
{
    static logger::Logger l("feature:");
    return l;
}
} // namespace

std::string encode(const std::optional<std::vector<std::string>>& features, const Bytes& hash)
{
    std::string out = "{\n\"features\": ";
    if (!features) out += "null";
    else if (features->empty()) out += "[]";
    else {
        out += "[\n";
        for (size_t i = 0; i < features->size(); ++i) {
            bwcprotocol::append_json_string(out, (*features)[i]);
            out += i + 1 < features->size() ? ",\n" : "\n";
        }
        out += "]";
    }
    out += ",\n";
    append_hash(out, hash);
    return out;
}

// Unlike SetCategoriesFile, an absent list does not remove the file: it is written as null, and
// the hash is kept beside it.
void FeatureReader::SetFeaturesFile(const std::optional<std::vector<std::string>>& features,
                                    const Bytes& hash) const
{
    if (auto w = write(FilePath, encode(features, hash), 0644); !w)
        log().Error("Failed to write feature file: %v", w.error());
    else
        log().Info("Feature file saved to flash");
}

Bytes FeatureReader::Hash() const { return file_hash(FilePath); }

} // namespace feature

// ---------------------------------------------------------------------------------------------

namespace encryption {

namespace {
logger::Logger& log()
{
    static logger::Logger l("encryption:");
    return l;
}
} // namespace

// The key is written before its hash, and a failed key write returns early, so the hash file is
// not updated for a key that was not stored. Absent content removes both files.
void SetEncryptionKeyFile(const Bytes& content, const Bytes& hash, const Paths& paths)
{
    if (!content) {
        if (remove_file(paths.key)) log().Info("Removed encryption wrapper key file");
        (void)remove_file(paths.hash);
        return;
    }
    if (auto w = write(paths.key, as_text(*content), 0640); !w) {
        log().Error("Failed to write encryption wrapper key: %s", w.error().message());
        return;
    }
    log().Info("Encryption wrapper key saved to flash");
    std::vector<uint8_t> none;
    // A null hash is stored as an empty file, so Hash reads it back as present but empty.
    if (auto w = write(paths.hash, as_text(hash ? *hash : none), 0640); !w)
        log().Error("Failed to write encryption wrapper key hash: %s", w.error().message());
}

// Never returns nullopt: an unreadable file gives an empty value. policy::Hash differs and returns
// nullopt in that case.
Bytes Hash(const Paths& paths)
{
    auto text = read_file(paths.hash);
    if (!text) return std::vector<uint8_t>{};
    return as_bytes(*text);
}

} // namespace encryption

// ---------------------------------------------------------------------------------------------

namespace ldx {

namespace {

std::array<uint8_t, 32> sha256(std::string_view data)
{
    std::array<uint8_t, 32> out{};
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

// Looks the group up with the reentrant call and copies out only the numeric id, since the strings
// in gr point into buf, which ends with this function.
Result<int> group_id(const std::string& name)
{
    struct group gr;
    struct group* found = nullptr;
    std::vector<char> buf(4096);
    int rc;
    // ERANGE means the buffer was too small for the entry, so it is doubled, 4096 to 8192 and so
    // on, until the entry fits or another result comes back.
    while ((rc = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found)) == ERANGE)
        buf.resize(buf.size() * 2);
    if (rc != 0) return fail(errno_error("group " + name, rc));
    // An unknown group is not reported through rc: the call returns 0 and leaves found null.
    if (!found) return failf("group: unknown group %s", name.c_str());
    return int(found->gr_gid);
}

} // namespace

// Fills hash_ from the configuration already on file. A missing file is a normal state and clears
// the hash; any other read failure is returned and leaves hash_ as it was.
Status LDXConfigMgr::initialize()
{
    auto text = read_file(paths_.config);
    std::lock_guard lock(mu_);
    if (!text) {
        if (missing(text.error())) {
            hash_.reset();
            return {};
        }
        return fail(Error::wrap(std::move(text.error()), "failed to read config: %w"));
    }
    hash_ = sha256(*text);
    return {};
}

// Absent and empty content both mean "no configuration" and remove the file. The lock is held
// across the file work as well, so Hash waits for a change in progress. hash_ changes only after
// the file operation has succeeded, so a failure returned from here leaves the previous hash in
// place.
Status LDXConfigMgr::SetConfig(const Bytes& content)
{
    std::lock_guard lock(mu_);
    if (!content || content->empty()) {
        // A file that is already gone counts as removed, so clearing twice succeeds.
        if (auto r = remove_file(paths_.config); !r && !missing(r.error())) return r;
        hash_.reset();
        return {};
    }
    // The group is resolved before anything is written: an unknown group leaves the old file and
    // its hash untouched. With mode 0640 the members of that group may read the file but not
    // change it.
    auto gid = group_id(paths_.group);
    if (!gid) return fail(gid.error());
    if (auto w = write(paths_.config, as_text(*content), 0640, *gid); !w) return w;
    hash_ = sha256(as_text(*content));
    return {};
}

// Returns a copy made under the lock: nullopt when there is no configuration, otherwise the 32 raw
// digest bytes.
Bytes LDXConfigMgr::Hash() const
{
    std::lock_guard lock(mu_);
    if (!hash_) return std::nullopt;
    return std::vector<uint8_t>(hash_->begin(), hash_->end());
}

// Keeps three cases apart: nullopt for a missing file, an empty value for a file without content,
// and an error for any other read failure.
Result<Bytes> LDXConfigMgr::ReadStatus() const
{
    auto text = read_file(paths_.status);
    if (!text) {
        if (missing(text.error())) return Bytes{};
        return fail(text.error());
    }
    return Bytes(as_bytes(*text));
}

Status LDXConfigMgr::DeleteStatus() const
{
    if (auto r = remove_file(paths_.status); !r && !missing(r.error())) return r;
    return {};
}

// Only ENOENT counts as absent; any other lstat failure still gives true. lstat does not follow
// links, so a link whose target is gone counts as present.
bool LDXConfigMgr::HasStatus() const
{
    struct stat st;
    return !(::lstat(paths_.status.c_str(), &st) != 0 && errno == ENOENT);
}

// Builds one quoted assignment, for example LDX_ACCESS_LEVEL="3" and a line feed. Quotes,
// backslashes and control characters are escaped so that the value can neither end the quotes
// early nor spill onto another line.
std::string access_line(const std::string& level)
{
    std::string out = "LDX_ACCESS_LEVEL=\"";
    // Iterating as unsigned char matters: where char is signed, bytes from 0x80 up would be
    // negative and fall into the control-character branch. As it is, they are copied unchanged.
    for (unsigned char c : level) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7f) {
            static const char* named[] = {"\\0", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "\\a",
                                          "\\b", "\\t", "\\n", "\\v", "\\f", "\\r"};
            // The table is indexed by the byte itself and has entries for 0 to 13, hence the
            // bound; 1 to 6 have no short form. So 9 becomes \t, while 1 becomes \x01 and 27
            // becomes \x1b.
            if (c < 14 && named[c]) out += named[c];
            else out += strprintf("\\x%02x", c);
        } else {
            out += char(c);
        }
    }
    out += "\"\n";
    return out;
}

// Does not check the level itself; policy::Apply runs valid_access_level first.
Status LDXConfigMgr::SetAccessLevelPolicy(const std::string& level) const
{
    return write(paths_.access, access_line(level), 0600);
}

} // namespace ldx

// ---------------------------------------------------------------------------------------------

namespace user {

namespace {

logger::Logger& log()
{
    static logger::Logger l("user:");
    return l;
}

// Line feeds separate the fields in the user file, so one inside a field would shift the fields
// after it when get reads them back.
std::string without_line_feeds(const std::string& s)
{
    std::string out;
    for (char c : s)
        if (c != '\n') out += c;
    return out;
}

} // namespace

// Three lines with no line feed after the last: Id "7", ExternalId "ab" and an empty ShownId give
// "7\nab\n".
std::string encode(const bwcprotocol::User& u)
{
    return without_line_feeds(u.Id) + "\n" + without_line_feeds(u.ExternalId) + "\n" + without_line_feeds(u.ShownId);
}

void Set(const std::optional<bwcprotocol::User>& u, const std::string& path)
{
    if (!u) {
        (void)remove_file(path);
        log().Info("Unassigned user");
        return;
    }
    if (auto w = write(path, encode(*u), 0640); !w) {
        log().Error("Failed to assign user: %s", w.error().message());
        return;
    }
    log().Info("Assigned to %s/%s", u->Id, u->ExternalId);
}

// Reads the form encode writes. A missing, unreadable or empty file means no user; fewer than
// three lines leave the remaining fields empty, and anything after a third line feed is ignored.
std::optional<bwcprotocol::User> get(const std::string& path)
{
    auto text = read_file(path);
    if (!text || text->empty()) return std::nullopt;
    bwcprotocol::User u;
    std::string* fields[] = {&u.Id, &u.ExternalId, &u.ShownId};
    size_t start = 0;
    for (std::string* f : fields) {
        if (start > text->size()) break;
        size_t end = text->find('\n', start);
        *f = text->substr(start, end == std::string::npos ? std::string::npos : end - start);
        // One past the size marks that no line is left, which the check at the top of the loop
        // catches before substr could throw. For "7\nab\n", size 5, start runs 0, 2, 5 and then 6,
        // so the third field is read as empty; for "7" it jumps to 2 and the loop stops.
        start = end == std::string::npos ? text->size() + 1 : end + 1;
    }
    return u;
}

// Moves the user from the ".old" file to the current path. Without an old file nothing happens, so
// it can run repeatedly.
void Migrate(const std::string& path)
{
    const std::string old = path + ".old";
    // Separates "not there" from "cannot tell": on any stat failure other than ENOENT the
    // migration stops with both files untouched.
    auto exists = [](const std::string& p) -> Result<bool> {
        struct stat st;
        if (::stat(p.c_str(), &st) == 0) return true;
        if (errno == ENOENT) return false;
        return fail(errno_error("stat " + p, errno));
    };
    auto has_old = exists(old);
    if (!has_old) {
        log().Error("Failed to migrate old user.id: %v", has_old.error());
        return;
    }
    if (!*has_old) return;
    auto has_current = exists(path);
    if (!has_current) {
        log().Error("Failed to migrate old user.id: %v", has_current.error());
        return;
    }
    // The current file wins; the old one is dropped without being read.
    if (*has_current) {
        log().Info("Has both old user.id and current user.id, skipping migration and removing old user.id");
        if (auto r = remove_file(old); !r) log().Warning("Failed to remove old user.id: %v", r.error());
        return;
    }
    log().Info("Migrating user from old firmware version");
    // Going through get and Set rewrites the content in the three-line form, so an old file
    // holding only an id gains two empty fields.
    Set(get(old), path);
    if (auto r = remove_file(old); !r) log().Warning("Failed to remove old user.id after migration: %v", r.error());
}

} // namespace user

// ---------------------------------------------------------------------------------------------

namespace policy {

namespace {

logger::Logger& log()
{
    static logger::Logger l("policy:");
    return l;
}

std::string bracketed(const std::vector<std::string>& keys)
{
    std::string out = "[";
    for (size_t i = 0; i < keys.size(); ++i) out += (i ? " " : "") + keys[i];
    return out + "]";
}

} // namespace

// Letter case is ignored in the comparison only: Apply stores the value as received, so "MP4"
// stays "MP4".
bool valid_container_format(const std::string& v)
{
    return strcasecmp(v.c_str(), "mkv") == 0 || strcasecmp(v.c_str(), "mp4") == 0;
}

bool valid_access_level(const std::string& v)
{
    // Ten digits are enough for the largest 32-bit value and keep n far below the 64-bit limit, so
    // the sum cannot overflow. 4294967295 is accepted and 4294967296 refused; leading zeros count
    // towards the ten.
    if (v.empty() || v.size() > 10) return false;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + uint64_t(c - '0');
    }
    return n <= 0xffffffffu;
}

// Sends the settings as one string-to-string dictionary and expects a list of the keys that were
// refused. An empty list means success; a single refused key makes the whole call a failure that
// names the refused keys.
Status apply_on_bus(const std::map<std::string, std::string>& settings)
{
    auto bus = dbus::system_bus();
    if (!bus) return fail(bus.error());
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [k, v] : settings) g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
    auto reply = dbus::call(bus->get(), kTessorService, kTessorPath, kTessorInterface, "update_conf",
                            g_variant_new("(a{ss})", &b), nullptr, kUpdateConfTimeoutMs);
    if (!reply) return fail(reply.error());
    if (g_variant_n_children(reply->get()) < 1) return fail("Expected one return value");
    Variant first = reply->child(0);
    // The type is checked first because g_variant_get_strv may only be used on a string array.
    if (!first.is_of_type("as")) return fail("Expected []string");
    std::vector<std::string> rejected;
    gsize n = 0;
    // Only the array is allocated here; the strings still belong to the variant. They are
    // therefore copied, and the array alone is freed.
    const gchar** keys = g_variant_get_strv(first.get(), &n);
    for (gsize i = 0; i < n; ++i) rejected.emplace_back(keys[i]);
    g_free(keys);
    if (!rejected.empty()) return failf("Failed to apply config settings: %s", bracketed(rejected).c_str());
    return {};
}

Bytes Hash(const Paths& paths)
{
    auto text = read_file(paths.applied);
    if (!text) return std::nullopt;
    return as_bytes(*text);
}

// Takes the settings by value because it removes the entries handled here before passing the rest
// to apply. The stored hash is compared first and rewritten last, so a run that returns early on a
// failure leaves the old hash and the same policy is tried again on the next call.
void Apply(const Bytes& hash, std::map<std::string, std::string> settings, const ldx::LDXConfigMgr& ldx,
           const ApplyFn& apply, const Paths& paths)
{
    auto applied = read_file(paths.applied);
    std::string current = applied ? *applied : std::string();
    std::string wanted = hash ? std::string(as_text(*hash)) : std::string();
    // A missing hash file and a null hash both count as an empty string, so a null hash with
    // nothing recorded ends here, whatever settings came with it.
    if (current == wanted) {
        log().Info("Requested policy hash already applied");
        return;
    }

    if (auto it = settings.find("container_format"); it != settings.end()) {
        std::string format = it->second;
        settings.erase(it);
        Status w = valid_container_format(format)
                       ? write(paths.container_format, format, 0640)
                       : Status(fail(strprintf("unsupported container format %s", format.c_str())));
        // A refused or unwritable container format ends the whole run, before the access level or
        // the bus settings are touched.
        if (!w) {
            log().Error("Failed to set container format: %s", w.error().message());
            return;
        }
        log().Info("Set video container format to %s", format);
    }

    if (auto it = settings.find("ldx_access_level"); it != settings.end()) {
        std::string level = it->second;
        settings.erase(it);
        log().Debug("setting LDX media access level to %q", level);
        Status w = valid_access_level(level)
                       ? ldx.SetAccessLevelPolicy(level)
                       : Status(fail("access level is not a decimal unsigned 32-bit number"));
        // Unlike the container format, a failure here is only logged, and the remaining settings
        // are still applied.
        if (!w) log().Error("Failed to set LDX Access policy: %v", w.error());
    }

    // Taken out so that this key is not passed on to apply.
    settings.erase("wifi_enabled");

    // Called even when no settings are left, so the hash is recorded only after apply has
    // succeeded.
    if (Status r = apply(settings); !r) {
        log().Warning("Failed to apply policy, %s", r.error().message());
        return;
    }
    // The result of storing the hash is ignored: if that write fails, the next request with this
    // hash applies the policy again.
    log().Info("Policy succesfully updated");
    (void)write(paths.applied, wanted, 0640);
}

} // namespace policy

} // namespace bwc
