// Network-services host (stand-in): loads plug-ins through create_plugin and runs them on one
// GLib main loop until SIGTERM.
#include "platform/tolvend/tolvend_plugin.h"

#include <glib-unix.h>
#include <glib/gstdio.h>
#include <systemd/sd-daemon.h>

#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* kPluginDir = "/usr/lib/tolvend/plugins";
constexpr const char* kRunDir = "/run/tolvend";
constexpr int kReadyTimeoutMs = 30000;

// A plug-in accepted by load(). Its library stays loaded for as long as the process runs, since
// the function pointers in ops lead into it.
struct Plugin {
    std::string path;
    void* handle;
    TolvendPluginOps ops;
};

bool load(const std::string& path, std::vector<Plugin>& plugins)
{
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a later call.
    // RTLD_LOCAL keeps each plug-in's symbols to itself, so all can export the same create_plugin.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        g_warning("cannot load plug-in %s: %s", path.c_str(), dlerror());
        return false;
    }
    auto create = reinterpret_cast<TolvendCreatePlugin>(dlsym(handle, "create_plugin"));
    if (create == nullptr) {
        g_warning("plug-in %s has no create_plugin", path.c_str());
        dlclose(handle);
        return false;
    }
    // The table starts zeroed, so an entry that create_plugin leaves alone is null and the test
    // below notices it.
    Plugin p{path, handle, {}};
    create(&p.ops);
    const TolvendPluginOps& o = p.ops;
    // main() calls these pointers without checking them, so a plug-in is accepted only when all of
    // them are set.
    if (!o.initialise || !o.start || !o.is_ready || !o.dbus_teardown || !o.deinitialise ||
        !o.private_data) {
        // A plug-in that could not set itself up offers no entry points; it is not run.
        g_warning("plug-in %s offers no entry points, not running it", path.c_str());
        return false;  // stays loaded: its create_plugin may have registered state
    }
    plugins.push_back(p);
    return true;
}

bool all_ready(const std::vector<Plugin>& plugins)
{
    for (const auto& p : plugins)
        if (!p.ops.is_ready(p.ops.private_data))
            return false;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    gchar** plugin_paths = nullptr;
    gchar* plugin_dir = nullptr;
    GOptionEntry entries[] = {
        {"plugin", 'p', 0, G_OPTION_ARG_FILENAME_ARRAY, &plugin_paths,
         "Load this plug-in (repeatable; default: every *.so in the plug-in directory)", "PATH"},
        {"plugin-dir", 'd', 0, G_OPTION_ARG_FILENAME, &plugin_dir,
         "Plug-in directory (default /usr/lib/tolvend/plugins)", "DIR"},
        {},
    };
    GError* error = nullptr;
    GOptionContext* context = g_option_context_new("- network-services host");
    g_option_context_add_main_entries(context, entries, nullptr);
    if (!g_option_context_parse(context, &argc, &argv, &error)) {
        std::fprintf(stderr, "tolvend: %s\n", error->message);
        return 2;
    }
    g_option_context_free(context);

    if (g_mkdir_with_parents(kRunDir, 0750) != 0)
        g_warning("cannot create %s: %s", kRunDir, g_strerror(errno));
    // The mode given at creation is cut by the umask and does not affect a directory that already
    // exists. This call sets 0750 in both cases.
    g_chmod(kRunDir, 0750);

    std::vector<std::string> paths;
    for (gchar** p = plugin_paths; p && *p; ++p)
        paths.emplace_back(*p);
    // The directory is scanned only when no plug-in was named, so --plugin makes --plugin-dir
    // irrelevant. A directory that cannot be opened gives no paths and ends in the exit with code
    // 1 below.
    if (paths.empty()) {
        const char* dir_path = plugin_dir ? plugin_dir : kPluginDir;
        if (GDir* dir = g_dir_open(dir_path, 0, nullptr)) {
            while (const char* name = g_dir_read_name(dir))
                if (g_str_has_suffix(name, ".so"))
                    paths.push_back(std::string(dir_path) + "/" + name);
            g_dir_close(dir);
        }
    }
    std::vector<Plugin> plugins;
    for (const auto& path : paths)
        load(path, plugins);
    if (plugins.empty()) {
        g_warning("no plug-in to run");
        return 1;
    }

    // Every plug-in is initialised before the first one is started, so start() can count on the
    // others having been through initialise().
    for (auto& p : plugins)
        p.ops.initialise(p.ops.private_data);
    for (auto& p : plugins)
        p.ops.start(p.ops.private_data);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // The monotonic clock counts microseconds, so 30000 ms becomes 30000000.
    const gint64 deadline = g_get_monotonic_time() + gint64(kReadyTimeoutMs) * 1000;
    // Iterating the default context lets the plug-ins' own sources run during the wait. Without
    // it, work they scheduled there could not finish and is_ready() might not change.
    while (!all_ready(plugins) && g_get_monotonic_time() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    if (!all_ready(plugins))
        g_warning("plug-ins not ready after %d ms", kReadyTimeoutMs);
    // Sent after a timeout as well: a slow plug-in is only warned about and the host goes on.
    // Outside systemd the call does nothing.
    sd_notify(0, "READY=1");
    g_message("network-services host running %zu plug-in(s)", plugins.size());

    auto quit = [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        // Keeps the signal source installed, so a second SIGTERM during the loop's exit does not
        // fall back to killing the process.
        return G_SOURCE_CONTINUE;
    };
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    g_main_loop_run(loop);

    // All plug-ins leave D-Bus before the first is deinitialised, so private data is still in
    // place everywhere during the teardown.
    for (auto& p : plugins)
        p.ops.dbus_teardown(p.ops.private_data);
    for (auto& p : plugins)
        p.ops.deinitialise(p.ops.private_data);
    g_main_loop_unref(loop);
    g_strfreev(plugin_paths);
    g_free(plugin_dir);
    return 0;
}
