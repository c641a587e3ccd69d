/*
 * Answers resolution queries from a table of capture modes shared by the whole process. The first
 * libs_kelvane_init fills it from the mode file or the built-in defaults, later ones only add a
 * user, and the last libs_kelvane_free empties it. One mutex guards the table, the path and the
 * user count.
 */
#include "kelvane.h"

#include <glib.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace {

constexpr const char* kDefaultModeFile = "/etc/kelvane/capture-modes.conf";

struct State {
    std::mutex lock;
    std::string mode_file = kDefaultModeFile;
    int users = 0;
    std::map<int, std::pair<int, int>> modes;
};

State& state()
{
    static State s;
    return s;
}

// A missing file is a success with the defaults, while one that exists but does not parse fails.
// Groups whose name does not start with "mode" and a number, or that lack a valid width or height,
// are skipped.
bool load(const std::string& path, std::map<int, std::pair<int, int>>& modes)
{
    modes.clear();
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
        modes[1] = {1920, 1080};
        modes[2] = {1280, 720};
        return true;
    }
    GKeyFile* kf = g_key_file_new();
    bool ok = g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_NONE, nullptr);
    if (ok) {
        gsize n = 0;
        gchar** groups = g_key_file_get_groups(kf, &n);
        for (gsize i = 0; i < n; ++i) {
            int mode = 0;
            if (sscanf(groups[i], "mode%d", &mode) != 1) continue;
            GError* e = nullptr;
            int w = g_key_file_get_integer(kf, groups[i], "width", &e);
            // The height is read only if the width was, since e must still be null when passed on.
            int h = e ? 0 : g_key_file_get_integer(kf, groups[i], "height", &e);
            if (e) { g_error_free(e); continue; }
            modes[mode] = {w, h};
        }
        g_strfreev(groups);
    }
    g_key_file_unref(kf);
    return ok;
}

} // namespace

extern "C" int libs_kelvane_init(void)
{
    State& s = state();
    std::lock_guard g(s.lock);
    // A failed load leaves the count at 0, so it needs no matching free and the next call tries
    // again.
    if (s.users == 0 && !load(s.mode_file, s.modes)) return -1;
    ++s.users;
    return 0;
}

extern "C" void libs_kelvane_free(void)
{
    State& s = state();
    std::lock_guard g(s.lock);
    if (s.users > 0 && --s.users == 0) s.modes.clear();
}

extern "C" int get_max_resolution_non_hidden_r(int* width, int* height, int capture_mode,
                                               int source)
{
    if (!width || !height || source != 0) return -1;
    State& s = state();
    std::lock_guard g(s.lock);
    if (s.users == 0) return -1;
    auto it = s.modes.find(capture_mode);
    if (it == s.modes.end()) return -1;
    *width = it->second.first;
    *height = it->second.second;
    return 0;
}

extern "C" void libs_kelvane_set_mode_file(const char* path)
{
    State& s = state();
    std::lock_guard g(s.lock);
    // Takes effect at the next init that finds no users; a table already loaded stays as it is.
    s.mode_file = path ? path : kDefaultModeFile;
}
