/*
 * Reads and replaces the pairings kept as one directory per device, each with an info file, under
 * the adapter directory. GetState() collects the info files by device name. SetState() checks the
 * new set, stages it in kNew, and hands over to swap_in(), which moves the old entries to kOld and
 * the new ones into place by rename. The journal file records how far the swap has come, so
 * recover() can finish it after an interruption. recover() has to run before anything touches kNew
 * or kOld, and SetState() calls it first for that reason.
 */
#include "holster/corvell/store.h"

#include "docked/common/logger/logger.h"
#include "docked/common/safeio/safeio.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace bwc::corvell {
namespace {

// Staging and journal names start with a dot: no address, and never the first entry that the
// adapter-directory search looks at (they live inside the adapter directory).
constexpr const char* kNew = ".corvell-new";
// Holds the replaced entries until the new ones are in place, which is what makes a rollback
// possible.
constexpr const char* kOld = ".corvell-old";
constexpr const char* kJournal = ".corvell-swap";

logger::Logger& log()
{
    static logger::Logger l("main:");
    return l;
}

Error sys_error(const std::string& op, const std::string& path, int err)
{
    return Error(strprintf("%s %s: %s", op.c_str(), path.c_str(), std::strerror(err)));
}

// The names are sorted because readdir gives no fixed order, and selectDevicePath() relies on the
// first one being the same on every run.
Result<std::vector<std::string>> list_dir(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (!d) return fail(sys_error("open", dir, errno));
    std::vector<std::string> out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// lstat does not follow links, so a symbolic link to a directory is not a directory here.
// remove_all() therefore unlinks such a link and leaves its target alone.
bool is_dir(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Removes depth first, since rmdir needs an empty directory. A missing path counts as success, so
// callers can clear leftovers without checking; the first failure stops the walk and leaves the
// rest.
Status remove_all(const std::string& path)
{
    if (!exists(path)) return {};
    if (is_dir(path)) {
        auto names = list_dir(path);
        if (!names) return fail(names.error());
        for (const auto& n : *names)
            if (auto r = remove_all(path + "/" + n); !r) return r;
        if (rmdir(path.c_str()) != 0) return fail(sys_error("remove", path, errno));
        return {};
    }
    if (unlink(path.c_str()) != 0) return fail(sys_error("remove", path, errno));
    return {};
}

// Syncing a directory makes the renames and new entries in it durable; the swap depends on this
// between its phases.
Status sync_dir(const std::string& dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(sys_error("open", dir, errno));
    int r = fsync(fd);
    // Saved at once, because close() may overwrite errno.
    int err = errno;
    close(fd);
    if (r != 0) return fail(sys_error("sync", dir, err));
    return {};
}

Result<std::string> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(sys_error("open", path, errno ? errno : ENOENT));
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return fail(sys_error("read", path, EIO));
    return ss.str();
}

// The names of the stored devices and "cache": what a replacement takes away.
Result<std::vector<std::string>> replaced_names(const std::string& dir)
{
    auto names = list_dir(dir);
    if (!names) return fail(names.error());
    std::vector<std::string> out;
    // Other entries, such as a file called "settings", are not listed and so stay in place through
    // a replacement.
    for (const auto& n : *names)
        if ((is_address(n) && is_dir(dir + "/" + n)) || n == "cache") out.push_back(n);
    return out;
}

} // namespace

// Accepts 17 characters with colons at indexes 2, 5, 8, 11 and 14 and uppercase hex digits
// elsewhere; lowercase is refused. A name that passes holds no slash or dot, so joining it to a
// directory cannot lead out of that directory.
bool is_address(std::string_view name)
{
    if (name.size() != 17) return false;
    for (size_t i = 0; i < 17; ++i) {
        char c = name[i];
        if (i % 3 == 2) {
            if (c != ':') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// Flattens an INI-like text into "group/key" entries: "[General]\nName=Desk" gives "General/Name"
// = "Desk". A key before the first group gets the form "/key", a repeated key keeps its last
// value, and lines that fit neither pattern are ignored.
std::map<std::string, std::string> parsekv(std::string_view text)
{
    std::map<std::string, std::string> out;
    std::string group;
    size_t start = 0;
    // With <=, a text without a final newline still has its last line read; end is then
    // text.size(), so start becomes one more and the loop ends.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // "^\[([^]]+)\]$"
        if (line.size() >= 3 && line.front() == '[' && line.back() == ']' &&
            line.substr(1, line.size() - 2).find(']') == std::string_view::npos) {
            group = std::string(line.substr(1, line.size() - 2));
            continue;
        }
        // "^([^=]+)=(.*)$"
        size_t eq = line.find('=');
        // The split is at the first '=', so "A=b=c" yields the value "b=c". Nothing is trimmed on
        // either side.
        if (eq == std::string_view::npos || eq == 0) continue;
        out[group + "/" + std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    return out;
}

// Drops a leading "YA ": "YA Desk" becomes "Desk", while "YA" without the space is left as it is.
std::string device_name(const std::string& value)
{
    if (value.size() > 2 && value.rfind("YA ", 0) == 0) return value.substr(3);
    return value;
}

// Looks at the first sorted entry and no further. With two adapter directories the lower address
// wins, and a stray entry that sorts before them makes the search fail instead of being skipped.
Result<std::string> selectDevicePath(const std::string& base)
{
    auto names = list_dir(base);
    if (!names) return fail(names.error());
    if (names->empty()) return fail(Error("no local device dir found"));
    const std::string& first = names->front();
    std::string path = base + "/" + first;
    if (!is_dir(path)) return fail(Error("found non-directory in bluetooth state directory"));
    if (!is_address(first)) return fail(Error(strprintf("found non-device directory: %s", first.c_str())));
    return path;
}

// All renames of the swap, its rollback and its recovery go through this one hook, so a caller can
// substitute a rename that fails at a chosen step.
StoreOps system_store_ops() { return {[](const char* a, const char* b) { return ::rename(a, b); }}; }

Result<dbusclient::State> Store::GetState()
{
    auto names = list_dir(dir_);
    if (!names) return fail(names.error());
    dbusclient::State state;
    for (const auto& n : *names) {
        if (!is_address(n) || !is_dir(dir_ + "/" + n)) continue;
        // A device directory whose info file cannot be read fails the whole call, whereas one
        // without a name is merely left out below.
        auto content = read_file(dir_ + "/" + n + "/info");
        if (!content) return fail(content.error());
        auto kv = parsekv(*content);
        auto it = kv.find("General/Name");
        if (it == kv.end()) continue;
        // D-Bus strings must be valid UTF-8, so one bad file would otherwise spoil the reply for
        // all devices.
        if (!g_utf8_validate(content->data(), gssize(content->size()), nullptr)) {
            log().Warning("device %s left out: its info file is not valid UTF-8", n);
            continue;
        }
        // The result is keyed by the shortened name. If two devices share it, the one with the
        // higher address replaces the other, as names come in sorted order.
        state[device_name(it->second)] = {n, *content};
    }
    return state;
}

Status Store::SetState(const dbusclient::State& state)
{
    // The whole set is checked before the disk is touched. The address becomes the directory name,
    // so two devices with the same one would collide in staging.
    std::set<std::string> macs;
    for (const auto& [name, info] : state) {
        if (!is_address(info.MAC)) return fail(Error(strprintf("invalid MAC address for %s", name.c_str())));
        if (!macs.insert(info.MAC).second) return fail(Error(strprintf("duplicate MAC address %s", info.MAC.c_str())));
    }
    // Must come before staging is cleared: after an interrupted swap, kNew may hold the only copy
    // of entries that have not yet moved into place.
    if (auto r = recover(); !r) return r;
    // Stage the new set.
    std::string staging = dir_ + "/" + kNew;
    if (auto r = remove_all(staging); !r) return r;
    if (mkdir(staging.c_str(), 0700) != 0) return fail(sys_error("mkdir", staging, errno));
    Status staged;
    for (const auto& [name, info] : state) {
        std::string d = staging + "/" + info.MAC;
        if (mkdir(d.c_str(), 0700) != 0) {
            staged = fail(sys_error("mkdir", d, errno));
            break;
        }
        if (auto w = safeio::WriteFileWithOwner(d + "/info", std::string_view(info.Content), 0600, true, safeio::kUnchanged,
                                                safeio::kUnchanged);
            !w) {
            staged = w;
            break;
        }
    }
    // The staged entries have to be on disk before the old ones start to move. Until swap_in()
    // runs, a failure just drops the staging and the current pairings are untouched.
    if (staged) staged = sync_dir(staging);
    if (!staged) {
        (void)remove_all(staging);
        return staged;
    }
    auto old_names = replaced_names(dir_);
    if (!old_names) {
        (void)remove_all(staging);
        return fail(old_names.error());
    }
    // An empty state is valid: nothing is staged, and the swap takes the old entries away without
    // bringing any in.
    return swap_in(*old_names, std::vector<std::string>(macs.begin(), macs.end()));
}

// The journal holds the phase: "out" while the old entries move to kOld, "in" while the new ones
// move from kNew into place. Its absence means no replacement is under way.
Status Store::swap_in(const std::vector<std::string>& old_names, const std::vector<std::string>& new_names)
{
    std::string old_dir = dir_ + "/" + kOld, new_dir = dir_ + "/" + kNew, journal = dir_ + "/" + kJournal;
    if (auto r = remove_all(old_dir); !r) return r;
    if (mkdir(old_dir.c_str(), 0700) != 0) return fail(sys_error("mkdir", old_dir, errno));
    // Written before the first move, so an interruption at any later point is visible to
    // recover().
    if (auto w = safeio::WriteFile(journal, std::string_view("out"), 0600, true); !w) return w;

    // The counts say how many entries of each list were moved. New ones leave first, because an
    // old entry may have the same address and needs its place free.
    auto rollback = [&](size_t moved_in, size_t moved_out) {
        // Put back what was moved; the journal stays if that fails too, so recover() can finish.
        bool ok = true;
        for (size_t i = 0; i < moved_in; ++i)
            ok &= ops_.rename((dir_ + "/" + new_names[i]).c_str(), (new_dir + "/" + new_names[i]).c_str()) == 0;
        for (size_t i = 0; i < moved_out; ++i)
            ok &= ops_.rename((old_dir + "/" + old_names[i]).c_str(), (dir_ + "/" + old_names[i]).c_str()) == 0;
        if (ok) {
            (void)sync_dir(dir_);
            // The journal goes before the staging does. With "out" still recorded and kNew already
            // emptied, recover() would move the old set away and bring nothing in.
            unlink(journal.c_str());
            (void)remove_all(new_dir);
            (void)remove_all(old_dir);
        }
    };
    for (size_t i = 0; i < old_names.size(); ++i) {
        std::string from = dir_ + "/" + old_names[i];
        if (ops_.rename(from.c_str(), (old_dir + "/" + old_names[i]).c_str()) != 0) {
            // The error is built before rollback(), whose own renames can change errno. If the
            // third rename fails, i is 2 and entries 0 and 1 are put back.
            Error e = sys_error("rename", from, errno);
            rollback(0, i);
            return fail(e);
        }
    }
    // The moves out must be durable before the journal says "in", since recover() then takes for
    // granted that no old entry is left in place.
    if (auto s = sync_dir(dir_); !s) {
        rollback(0, old_names.size());
        return s;
    }
    // Has to be written before any new entry moves in. During "out", recover() treats every
    // address directory in place as old and would move new ones to kOld, which it later deletes.
    if (auto w = safeio::WriteFile(journal, std::string_view("in"), 0600, true); !w) {
        rollback(0, old_names.size());
        return w;
    }
    for (size_t i = 0; i < new_names.size(); ++i) {
        std::string from = new_dir + "/" + new_names[i];
        if (ops_.rename(from.c_str(), (dir_ + "/" + new_names[i]).c_str()) != 0) {
            Error e = sys_error("rename", from, errno);
            rollback(i, old_names.size());
            return fail(e);
        }
    }
    if (auto s = sync_dir(dir_); !s) return s; // the journal stays: recover() finishes the swap
    // Removing the journal ends the swap. If the run stops after this, only kOld and kNew remain,
    // and recover() drops them.
    unlink(journal.c_str());
    (void)sync_dir(dir_);
    (void)remove_all(old_dir);
    (void)remove_all(new_dir);
    return {};
}

// Completes the swap forwards instead of undoing it, so the staged set wins. It works from what is
// on disk, not from saved lists, and can therefore be run again after failing partway.
Status Store::recover()
{
    std::string old_dir = dir_ + "/" + kOld, new_dir = dir_ + "/" + kNew, journal = dir_ + "/" + kJournal;
    auto phase = read_file(journal);
    if (!phase) {
        // No replacement under way: leftovers of an unfinished staging are dropped.
        if (auto r = remove_all(new_dir); !r) return r;
        return remove_all(old_dir);
    }
    log().Warning("completing an interrupted replacement of the pairing state (%s)", *phase);
    if (*phase == "out") {
        // Every entry still in place is an old one.
        auto rest = replaced_names(dir_);
        if (!rest) return fail(rest.error());
        // Entries moved before the interruption are already in kOld: with three old devices and
        // one moved, this loop handles the remaining two.
        for (const auto& n : *rest)
            if (ops_.rename((dir_ + "/" + n).c_str(), (old_dir + "/" + n).c_str()) != 0)
                return fail(sys_error("rename", dir_ + "/" + n, errno));
        if (auto s = sync_dir(dir_); !s) return s;
        if (auto w = safeio::WriteFile(journal, std::string_view("in"), 0600, true); !w) return w;
    }
    // Whatever is still in kNew has not been moved in yet. A missing kNew counts as nothing left
    // to move.
    auto incoming = exists(new_dir) ? list_dir(new_dir) : Result<std::vector<std::string>>(std::vector<std::string>());
    if (!incoming) return fail(incoming.error());
    for (const auto& n : *incoming)
        if (ops_.rename((new_dir + "/" + n).c_str(), (dir_ + "/" + n).c_str()) != 0)
            return fail(sys_error("rename", new_dir + "/" + n, errno));
    if (auto s = sync_dir(dir_); !s) return s;
    // Reached only when all renames have succeeded and been synced, so the old entries are no
    // longer needed.
    unlink(journal.c_str());
    (void)remove_all(old_dir);
    return remove_all(new_dir);
}

} // namespace bwc::corvell
