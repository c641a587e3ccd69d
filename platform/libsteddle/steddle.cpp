/*
 * Keeps named parameters in a key file and changes them in two stages. cli_setCustomParam() checks
 * and queues changes in the caller's record without touching the file, and cli_sync() merges the
 * whole queue into the store under a lock. cli_getParam() reads the file afresh on each call, so
 * it sees committed values only.
 */
#include "steddle.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr const char* kDefaultStore = "/etc/steddle/parameters.conf";
constexpr const char* kGroup = "parameters";

std::mutex store_lock;
std::string& store_path()
{
    static std::string path = kDefaultStore;
    return path;
}

void set(int* errcode, int code)
{
    if (errcode) *errcode = code;
}

// Loads the store; a missing file is an empty store.
bool load(GKeyFile* kf, const std::string& path)
{
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) return true;
    return g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_NONE, nullptr);
}

} // namespace

extern "C" void cli_resetOptions(cli_options* options)
{
    if (options) memset(options, 0, sizeof *options);
}

extern "C" void cli_setCustomParam(const char* name, const char* value, cli_options* options,
                                   int* errcode)
{
    // Lengths must stay below the limits to leave room for the closing zero: at most 127
    // characters for a name and 255 for a value. The refused characters have a meaning in key file
    // syntax.
    if (!name || !value || !options || !*name || strlen(name) >= CLI_MAX_NAME ||
        strlen(value) >= CLI_MAX_VALUE || options->count < 0 || options->count > CLI_MAX_PENDING ||
        strpbrk(name, "=[]\n") || strchr(value, '\n')) {
        set(errcode, CLI_ERR_INVALID);
        return;
    }
    // Ends at the entry with the same name, or at `count` if there is none. A full record
    // therefore still takes a new value for a queued name; only a 17th name reaches slot 16 and is
    // refused.
    int slot = 0;
    while (slot < options->count && strcmp(options->names[slot], name) != 0) ++slot;
    if (slot == CLI_MAX_PENDING) {
        set(errcode, CLI_ERR_FULL);
        return;
    }
    g_strlcpy(options->names[slot], name, CLI_MAX_NAME);
    g_strlcpy(options->values[slot], value, CLI_MAX_VALUE);
    if (slot == options->count) ++options->count;
    set(errcode, CLI_OK);
}

extern "C" void cli_sync(cli_options* options, int* errcode)
{
    if (!options || options->count < 0 || options->count > CLI_MAX_PENDING) {
        set(errcode, CLI_ERR_INVALID);
        return;
    }
    // Held from load to save, so two threads committing at once cannot drop each other's changes.
    std::lock_guard g(store_lock);
    const std::string path = store_path();
    GKeyFile* kf = g_key_file_new();
    // The present content is loaded first, because the save rewrites the whole file and would
    // otherwise lose parameters not in this record.
    bool ok = load(kf, path);
    if (ok) {
        for (int i = 0; i < options->count; ++i)
            g_key_file_set_string(kf, kGroup, options->names[i], options->values[i]);
        gchar* dir = g_path_get_dirname(path.c_str());
        // The directory must exist before the save; the && skips the save when it cannot be made.
        ok = g_mkdir_with_parents(dir, 0755) == 0 &&
             g_key_file_save_to_file(kf, path.c_str(), nullptr);
        g_free(dir);
    }
    g_key_file_unref(kf);
    // A failed commit leaves the queue intact, so the caller can try again with the same record.
    if (ok) cli_resetOptions(options);
    set(errcode, ok ? CLI_OK : CLI_ERR_STORE);
}

extern "C" char* cli_getParam(const char* name)
{
    if (!name) return nullptr;
    std::lock_guard g(store_lock);
    GKeyFile* kf = g_key_file_new();
    char* out = nullptr;
    if (load(kf, store_path())) {
        gchar* v = g_key_file_get_string(kf, kGroup, name, nullptr);
        // Copied with strdup() because callers release the result with free(), while GLib's text
        // belongs to g_free().
        if (v) out = strdup(v);
        g_free(v);
    }
    g_key_file_unref(kf);
    return out;
}

extern "C" void cli_setStorePath(const char* path)
{
    std::lock_guard g(store_lock);
    store_path() = path ? path : kDefaultStore;
}
