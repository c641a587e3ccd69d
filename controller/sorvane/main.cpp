// sorvane: removes the WebDAV server's abandoned upload files. Every directory named "tmp" below
// the base directories is watched; a file whose name begins with ".davfs.tmp" is deleted a fixed
// time after it was noticed, unless it was renamed or deleted before.
//
// One GLib main loop: one directory monitor per "tmp" directory, one one-shot timer per file.
#include <gio/gio.h>
#include <glib-unix.h>
#include <glib.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <getopt.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr const char* kVersion = "0.1";
constexpr const char* kTempPrefix = ".davfs.tmp";
constexpr const char* kTmpDirName = "tmp";
constexpr unsigned kDefaultTimeout = 3600;
constexpr unsigned kMinTimeout = 10;
constexpr unsigned kMaxTimeout = 259200;
// Descriptors the tree walk may hold open at once.
constexpr int kWalkDescriptors = 20;

struct DirMonitor;

// One temporary file waiting for its deadline.
struct FileEntry {
    DirMonitor* monitor = nullptr;
    std::string path;
    guint timer_id = 0;     // 0 once the timer has fired
    gint64 noticed_us = 0;  // wall-clock time it was noticed

    ~FileEntry()
    {
        if (timer_id != 0) {
            g_debug("Removed watch on '%s' with ID %u", path.c_str(), timer_id);
            g_source_remove(timer_id);
        }
    }
};

struct DirMonitor {
    GFile* dir = nullptr;
    std::string path;
    GFileMonitor* monitor = nullptr;
    unsigned timeout = kDefaultTimeout;
    std::unordered_map<std::string, std::unique_ptr<FileEntry>> entries;

    ~DirMonitor()
    {
        entries.clear();
        if (monitor) {
            g_signal_handlers_disconnect_by_data(monitor, this);
            g_file_monitor_cancel(monitor);
            g_object_unref(monitor);
        }
        if (dir) g_object_unref(dir);
    }
};

void start_timer(FileEntry* e);

gboolean on_timeout(gpointer data)
{
    auto* e = static_cast<FileEntry*>(data);
    e->timer_id = 0;
    if (::unlink(e->path.c_str()) == 0) {
        g_message("Removed '%s' due to expired timeout", e->path.c_str());
        // The entry stays until the deletion is reported by the monitor.
        return G_SOURCE_REMOVE;
    }
    int err = errno;
    g_warning("Failed to remove file '%s': %s", e->path.c_str(), g_strerror(err));
    if (err == ENOENT) {
        // Gone already: nothing is left to remove, and nothing to wait for.
        e->monitor->entries.erase(e->path);
        return G_SOURCE_REMOVE;
    }
    // Try again one timeout later rather than leave the file behind for good.
    start_timer(e);
    return G_SOURCE_REMOVE;
}

void start_timer(FileEntry* e)
{
    e->timer_id = g_timeout_add_seconds(e->monitor->timeout, on_timeout, e);
}

// Offers a file of the directory; returns whether it was taken (a temporary file).
bool dir_monitor_add_entry(DirMonitor* m, GFile* file)
{
    g_autofree char* base = g_file_get_basename(file);
    g_autofree char* path = g_file_get_path(file);
    if (!base || !path) {
        g_warning("NULL basename for file '%s' in '%s'", path ? path : "(null)", m->path.c_str());
        return false;
    }
    if (!g_str_has_prefix(base, kTempPrefix)) {
        g_debug("Ignoring non-temp file '%s'", path);
        return false;
    }
    auto e = std::make_unique<FileEntry>();
    e->monitor = m;
    e->path = path;
    e->noticed_us = g_get_real_time();
    start_timer(e.get());
    auto [it, inserted] = m->entries.try_emplace(e->path);
    if (!inserted) g_warning("Path %s already existed in dir monitor hash", path);
    // Replacing the old entry cancels its timer: the wait starts again.
    it->second = std::move(e);
    g_debug("Started delete timer for file '%s' (%d secs)", path, static_cast<int>(m->timeout));
    return true;
}

void dir_monitor_remove_entry(DirMonitor* m, GFile* file)
{
    g_autofree char* path = g_file_get_path(file);
    if (path) m->entries.erase(path);
}

void on_changed(GFileMonitor*, GFile* file, GFile* other, GFileMonitorEvent event, gpointer data)
{
    auto* m = static_cast<DirMonitor*>(data);
    switch (event) {
    case G_FILE_MONITOR_EVENT_CREATED:
        dir_monitor_add_entry(m, file);
        break;
    case G_FILE_MONITOR_EVENT_DELETED: {
        g_autofree char* path = g_file_get_path(file);
        g_debug("%s was deleted", path);
        dir_monitor_remove_entry(m, file);
        break;
    }
    case G_FILE_MONITOR_EVENT_RENAMED: {
        g_autofree char* from = g_file_get_path(file);
        g_autofree char* to = other ? g_file_get_path(other) : nullptr;
        g_debug("%s was renamed to %s", from, to ? to : "(null)");
        dir_monitor_remove_entry(m, file);
        if (other) dir_monitor_add_entry(m, other);
        break;
    }
    case G_FILE_MONITOR_EVENT_MOVED_OUT: {
        g_autofree char* path = g_file_get_path(file);
        g_debug("%s was moved out", path);
        dir_monitor_remove_entry(m, file);
        break;
    }
    default:
        // Content and attribute changes and files moved in from elsewhere do not matter: the
        // timer runs from the moment a file is noticed.
        break;
    }
}

// The tree walk: nftw has no user pointer, so the result goes through this one.
std::vector<std::string>* g_scan_result = nullptr;

int collect_tmp(const char* path, const struct stat*, int type, struct FTW* ftw)
{
    if (type == FTW_D && std::strcmp(path + ftw->base, kTmpDirName) == 0) g_scan_result->emplace_back(path);
    return 0;
}

// Every directory named "tmp" below `base`, without following symbolic links.
bool scan_for_tmp_dirs(const std::string& base, std::vector<std::string>& out, GError** error)
{
    g_scan_result = &out;
    int rc = nftw(base.c_str(), collect_tmp, kWalkDescriptors, FTW_PHYS);
    int err = errno;
    g_scan_result = nullptr;
    if (rc != 0) {
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(err), "depth scan failed: %s", g_strerror(err));
        return false;
    }
    return true;
}

std::unique_ptr<DirMonitor> monitor_dir(const std::string& path, unsigned timeout, GError** error)
{
    auto m = std::make_unique<DirMonitor>();
    m->path = path;
    m->timeout = timeout;
    m->dir = g_file_new_for_path(path.c_str());
    m->monitor = g_file_monitor_directory(m->dir, G_FILE_MONITOR_WATCH_MOVES, nullptr, error);
    if (!m->monitor) {
        g_prefix_error(error, "Unable to monitor directory '%s': ", path.c_str());
        return nullptr;
    }
    // The monitor is in place before the directory is read, so no file falls between the two.
    int count = 0;
    DIR* d = opendir(path.c_str());
    if (!d) {
        int err = errno;
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(err), "Initial scan of '%s' failed: %s",
                    path.c_str(), g_strerror(err));
        return nullptr;
    }
    while (struct dirent* de = readdir(d)) {
        struct stat st {};
        if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        GFile* f = g_file_get_child(m->dir, de->d_name);
        if (dir_monitor_add_entry(m.get(), f)) ++count;
        g_object_unref(f);
    }
    closedir(d);
    g_signal_connect(m->monitor, "changed", G_CALLBACK(on_changed), m.get());
    g_message("Monitoring files on '%s' with %d sec timeout. Initial file(s): %d", path.c_str(),
              static_cast<int>(timeout), count);
    return m;
}

void usage(const char* prog, const char* error)
{
    g_printerr("SCU WebDAV cleanup monitor v%s\n", kVersion);
    if (error) g_printerr("Error: %s\n", error);
    g_printerr("\nUsage: %s [opts] <basedir0> [<basedir1> ... <basedirN>]\n\nOptions:\n", prog);
    g_printerr("  -t, --file-timeout <secs>  delete a temporary file this many seconds after it appears\n"
               "                             (%u-%u, default %u)\n",
               kMinTimeout, kMaxTimeout, kDefaultTimeout);
    g_printerr("  -h, --help                 show this text and exit\n");
}

// A whole decimal number within the accepted range.
bool parse_timeout(const char* text, unsigned& out)
{
    if (!g_ascii_isdigit(text[0])) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < kMinTimeout || v > kMaxTimeout) return false;
    out = static_cast<unsigned>(v);
    return true;
}

gboolean on_signal(gpointer loop)
{
    g_message("Caught signal, shutting down");
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char** argv)
{
    unsigned timeout = kDefaultTimeout;
    static const struct option longopts[] = {
        {"file-timeout", required_argument, nullptr, 't'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "t:h", longopts, nullptr)) != -1) {
        switch (c) {
        case 't':
            if (!parse_timeout(optarg, timeout)) {
                usage(argv[0], "Timeout period must be between 10 and 259200 seconds");
                return 1;
            }
            break;
        case 'h':
            usage(argv[0], nullptr);
            return 0;
        default:
            usage(argv[0], "Invalid argument");
            return 1;
        }
    }
    if (optind >= argc) {
        usage(argv[0], "At least one basedir must be supplied");
        return 1;
    }

    std::vector<std::string> tmp_dirs;
    for (int i = optind; i < argc; ++i) {
        std::string base = argv[i];
        struct stat st {};
        if (stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            g_printerr("Provided path '%s' is not a directory or does not exist\n", base.c_str());
            return 1;
        }
        g_message("Scanning '%s' for suitable webDAV tmp directories ...", base.c_str());
        g_autoptr(GError) error = nullptr;
        if (!scan_for_tmp_dirs(base, tmp_dirs, &error)) {
            g_printerr("Initial scan of '%s' failed: %s\n", base.c_str(), error->message);
            return 1;
        }
    }
    if (tmp_dirs.empty()) {
        g_message("No suitable webDAV tmp directories found, terminating");
        return 0;
    }

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::vector<std::unique_ptr<DirMonitor>> monitors;
    for (const auto& dir : tmp_dirs) {
        g_autoptr(GError) error = nullptr;
        auto m = monitor_dir(dir, timeout, &error);
        if (!m) {
            g_printerr("Could not initialise monitoring of '%s': %s\n", dir.c_str(), error->message);
            monitors.clear();
            g_main_loop_unref(loop);
            return 1;
        }
        monitors.push_back(std::move(m));
    }

    guint sigint = g_unix_signal_add(SIGINT, on_signal, loop);
    guint sigterm = g_unix_signal_add(SIGTERM, on_signal, loop);
    g_main_loop_run(loop);
    g_source_remove(sigint);
    g_source_remove(sigterm);

    for (auto& m : monitors) {
        std::string path = m->path;
        m.reset();
        g_message("Removed monitor on '%s'", path.c_str());
    }
    g_main_loop_unref(loop);
    return 0;
}
