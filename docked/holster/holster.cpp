/*
 * Keeps a user's holster assignment in two places, a one-line file and a JSON state sent over
 * D-Bus, and reads both back along with a status file. Service is the entry point: its public
 * methods take mut_ around stored state and call private helpers that expect it to be held. Reads
 * go through caches that are filled only on success, and the setters drop the matching cache
 * before they write. The id is stored first, since the pairing entry is later looked up under it.
 * Files pass through emptyStore, which turns a missing file into empty text.
 */
#include "docked/holster/holster.h"

#include "base/dbus.h"
#include "docked/common/logger/logger.h"
#include "docked/common/safeio/safeio.h"
#include "docked/storeutil/storeutil.h"

#include <jansson.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace bwc {

namespace dbusclient {

// The map's sorted order together with JSON_PRESERVE_ORDER fixes the order of the keys, so equal
// states give equal text.
std::string encode(const State& state)
{
    json_t* root = json_object();
    for (const auto& [name, info] : state) {
        json_t* e = json_object();
        json_object_set_new(e, "MAC", json_stringn(info.MAC.data(), info.MAC.size()));
        json_object_set_new(e, "Content", json_stringn(info.Content.data(), info.Content.size()));
        // The _new setters take over the reference they are given, so root owns the whole tree and
        // one json_decref frees it.
        json_object_setn_new(root, name.data(), name.size(), e);
    }
    char* text = json_dumps(root, JSON_COMPACT | JSON_PRESERVE_ORDER);
    std::string out = text ? text : "{}";
    free(text);
    json_decref(root);
    return out;
}

// Errors are gathered in r and leave the loops by break, not by return, so that the parsed tree is
// released on every path.
Result<State> decode(std::string_view text)
{
    json_error_t err;
    json_t* root = json_loadb(text.data(), text.size(), 0, &err);
    if (!root) return failf("invalid pairing state: %s", err.text);
    State out;
    Status r;
    if (json_is_object(root)) {
        const char* name;
        json_t* e;
        json_object_foreach(root, name, e) {
            if (!json_is_object(e)) {
                r = failf("invalid pairing state: entry %s is not an object", name);
                break;
            }
            Info info;
            // An absent or null member leaves its field empty, while any other non-string fails
            // the whole text. The entry is added to out only after both members have been checked.
            for (auto [key, dst] : {std::pair{"MAC", &info.MAC}, {"Content", &info.Content}}) {
                json_t* v = storeutil::member(e, key);
                if (!v || json_is_null(v)) continue;
                if (!json_is_string(v)) r = failf("invalid pairing state: %s of %s is not a string", key, name);
                else dst->assign(json_string_value(v), json_string_length(v));
            }
            if (!r) break;
            out[name] = info;
        }
    } else if (!json_is_null(root)) {
        r = fail("invalid pairing state: not an object");
    }
    json_decref(root);
    if (!r) return fail(r.error());
    return out;
}

Result<State> DbusClient::GetState()
{
    auto bus = dbus::system_bus();
    if (!bus) return fail(bus.error());
    auto reply = dbus::call(bus->get(), kService, kPath, kInterface, "GetState", nullptr, "(s)", kCallTimeoutMs);
    if (!reply) return fail(reply.error());
    // The pointer refers to data held by the reply, so it is decoded while reply is still in
    // scope.
    const char* text = g_variant_get_string(reply->child(0).get(), nullptr);
    return decode(text);
}

Status DbusClient::SetState(const State& state)
{
    auto bus = dbus::system_bus();
    if (!bus) return fail(bus.error());
    // The temporary string lives until the end of this statement and g_variant_new copies it. The
    // content of the answer is not read: a completed call counts as success.
    auto reply = dbus::call(bus->get(), kService, kPath, kInterface, "SetState",
                            g_variant_new("(s)", encode(state).c_str()), nullptr, kCallTimeoutMs);
    if (!reply) return fail(reply.error());
    return {};
}

} // namespace dbusclient

// ---------------------------------------------------------------------------------------------

namespace holster {

namespace {

logger::Logger& log()
{
    static logger::Logger l("holster:");
    return l;
}

std::string trim(std::string_view s)
{
    // The range [b, e) shrinks from both ends; text of spaces only ends with b equal to e and
    // gives an empty string. The casts matter because isspace is undefined for negative char
    // values.
    size_t b = 0, e = s.size();
    while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

bool has_control(const std::string& s)
{
    // Reading the bytes as unsigned keeps UTF-8 bytes from 0x80 up from turning negative and
    // passing for control characters.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

} // namespace

Result<std::string> fsStore::read() { return storeutil::read_file(Path); }

Status fsStore::write(const std::string& data)
{
    return safeio::WriteFileWithOwner(Path, std::string_view(data), Mode, SyncDir, Uid, Gid);
}

Status fsStore::remove() { return storeutil::remove_file(Path); }

Result<std::string> emptyStore::read()
{
    // Only the missing-file error becomes an empty string; other read errors reach the caller,
    // which can then tell no file from an unreadable one.
    auto r = inner_->read();
    if (!r && storeutil::missing(r.error())) return std::string();
    return r;
}

Status emptyStore::remove()
{
    auto r = inner_->remove();
    if (!r && storeutil::missing(r.error())) return {};
    return r;
}

std::unique_ptr<dataStore> conf_store(int gid, const std::string& path)
{
    return std::make_unique<emptyStore>(std::make_unique<fsStore>(path, 0640, safeio::kUnchanged, gid, true));
}

std::unique_ptr<dataStore> status_store(const std::string& path)
{
    return std::make_unique<emptyStore>(
        std::make_unique<fsStore>(path, 0640, safeio::kUnchanged, safeio::kUnchanged, true));
}

// Lines that are neither a section nor key=value are skipped, and a repeated key keeps its last
// value. Keys before the first section get an empty section name, so A=1 becomes /A.
StatusMap parse_status(std::string_view text)
{
    StatusMap out;
    std::string section;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Without a final newline, start moves past size() and ends the loop. With one, as in the
        // four characters of "A=1\n", start becomes 4 and a last pass sees an empty line.
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;
        // A section needs at least one character inside the brackets and no inner ']', so [] and
        // [bad]x] are not taken as sections and the current one stays.
        if (line.size() >= 3 && line.front() == '[' && line.back() == ']' &&
            line.substr(1, line.size() - 2).find(']') == std::string_view::npos) {
            section = std::string(line.substr(1, line.size() - 2));
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        out[section + "/" + trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return out;
}

Status Service::setID(const std::string& id)
{
    // A newline in the id would add a second line to the file, so the check comes before the cache
    // or the file is touched.
    if (has_control(id)) return fail("holster id holds control characters");
    // Dropped before the write, so that after a failure getID reads what the file really holds.
    confCache_.reset();
    if (id.empty()) return conf_->remove();
    return conf_->write("HOLSTER_ID=" + id + "\n");
}

std::string Service::getID()
{
    if (confCache_) return *confCache_;
    auto text = conf_->read();
    if (!text) {
        log().Error("failed to read holster.conf: %v", text.error());
        return {};
    }
    if (text->empty()) return {};
    size_t eq = text->find('=');
    if (eq == std::string::npos) {
        log().Error("wrong holster.conf format");
        return {};
    }
    // The value is what follows the first '=', and the name before it is not compared:
    // "HOLSTER_ID= a=b \n" gives "a=b".
    confCache_ = trim(std::string_view(*text).substr(eq + 1));
    return *confCache_;
}

dbusclient::Info Service::infoFile()
{
    std::string id = getID();
    // The id is part of the cache key, so an entry cached for an earlier id is not returned for
    // the present one.
    if (btInfoCache_ && btInfoCache_->id == id) return btInfoCache_->info;
    auto state = corvell_->GetState();
    if (!state) {
        log().Error("failed to return info: %v", state.error());
        return {};
    }
    dbusclient::Info info;
    if (auto it = state->find(id); it != state->end()) info = it->second;
    // An id without an entry is cached as an empty Info, which saves a further call; a failed call
    // returns earlier and is tried again next time.
    btInfoCache_ = Cached{id, info};
    return info;
}

Status Service::setInfofile(const std::string& id, const std::string& mac, const std::string& content)
{
    if (btInfoCache_ && btInfoCache_->id == id && btInfoCache_->info == dbusclient::Info{mac, content}) return {};
    // Cleared before the call, so a failed SetState leaves no cached match and the same assignment
    // is sent again.
    btInfoCache_.reset();
    // The new state replaces the old one as a whole and holds at most one entry, so assigning H2
    // also drops H1.
    dbusclient::State state;
    if (!mac.empty() && !content.empty()) {
        log().Info("Updating bluetooth state for %s (MAC %s)", id, mac);
        state[id] = {mac, content};
    } else {
        log().Info("Clearing bluetooth state");
    }
    if (Status r = corvell_->SetState(state); !r) return r;
    btInfoCache_ = Cached{id, state.empty() ? dbusclient::Info{} : state[id]};
    return {};
}

void Service::SetUserHolster(const std::optional<bwcprotocol::User>& user)
{
    std::lock_guard lock(mut_);
    std::string id = user ? user->HolsterID : std::string();
    std::string mac = user && user->HolsterInfo ? user->HolsterInfo->MAC : std::string();
    std::string content = user && user->HolsterInfo ? user->HolsterInfo->Content : std::string();
    // A failed file write or delete is logged and the pairing state is still sent; only a refused
    // id stops here.
    if (Status r = setID(id); !r) {
        const char* what = id.empty() ? "failed to delete holster.conf: %v" : "failed to write holster.conf: %v";
        log().Error(what, r.error());
        if (has_control(id)) return;  // a refused id changes nothing
    }
    if (Status r = setInfofile(id, mac, content); !r)
        log().Error("failed to set bluetooth info for %s (%s): %v", id, mac, r.error());
}

std::optional<bwcprotocol::User> Service::WithHolster(const std::optional<bwcprotocol::User>& user)
{
    if (!user) return std::nullopt;
    std::lock_guard lock(mut_);
    bwcprotocol::User out = *user;
    dbusclient::Info info = infoFile();
    // The entry is used only when both parts are present; otherwise the caller's own HolsterInfo
    // stays. HolsterID is overwritten in either case.
    if (!info.MAC.empty() && !info.Content.empty()) out.HolsterInfo = bwcprotocol::HolsterInfo{info.MAC, info.Content};
    out.HolsterID = getID();
    return out;
}

// Expects mut_ to be held; the public methods call this one because std::mutex cannot be locked
// twice by a thread. An empty map means no entries, nullopt a failed read, and only the map is
// cached.
std::optional<StatusMap> Service::getStatus()
{
    if (statusCache_) return statusCache_;
    auto text = status_->read();
    if (!text) {
        log().Error("failed to read holster status: %v", text.error());
        return std::nullopt;
    }
    statusCache_ = parse_status(*text);
    return statusCache_;
}

std::optional<StatusMap> Service::GetStatus()
{
    std::lock_guard lock(mut_);
    return getStatus();
}

bool Service::HasStatus()
{
    std::lock_guard lock(mut_);
    auto s = getStatus();
    return s && !s->empty() && !statusSent_;
}

void Service::ConfirmStatusReceived()
{
    std::lock_guard lock(mut_);
    statusSent_ = true;
}

} // namespace holster

} // namespace bwc
