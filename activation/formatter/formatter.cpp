/*
 * Runs the format unit and turns the exit code it writes to a file into a Status. FormatDisk
 * supplies the D-Bus call that starts the unit, and FormatDiskWith does the waiting: it watches
 * the directory, starts the unit, then rereads the file on each matching event until ExitStatusOf
 * gives a verdict. The watch must exist before the start, or a quick unit could write its code
 * unseen.
 */
#include "activation/formatter/formatter.h"

#include "activation/inotify/inotify.h"
#include "base/dbus.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

namespace bwc::formatter {
namespace {

Result<std::string> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return failf("open %s: %s", path.c_str(), std::strerror(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return failf("read %s: failed", path.c_str());
    return ss.str();
}

} // namespace

std::optional<Status> ExitStatusOf(std::string_view content, bool writer_done)
{
    auto lf = content.find('\n');
    if (lf == std::string_view::npos && !writer_done) return std::nullopt;
    // Without a line feed, lf is npos and substr takes the whole content. Nothing is trimmed, so
    // "0\r\n" leaves "0\r" and counts as a failure.
    std::string first(content.substr(0, lf));
    if (first == "0") return Status{};
    return Status(failf("bwc-drasmol returned exit status '%s', expected '0'", first.c_str()));
}

Status FormatDiskWith(const std::function<Status()>& start_unit, const Options& opts)
{
    auto w = inotify::Watcher::New();
    if (!w) return fail(w.error());
    // Besides modifications, the writer's close and a rename into place end a partial first line.
    auto wd = w->Add(opts.dir, inotify::kModify | inotify::kCloseWrite | inotify::kMovedTo);
    if (!wd) return fail(wd.error());
    // Removes the watch and closes the descriptor on each return below, including a failed start.
    struct Cleanup {
        inotify::Watcher& w;
        int wd;
        ~Cleanup()
        {
            (void)w.Remove(wd);
            (void)w.Close();
        }
    } cleanup{*w, *wd};

    if (auto s = start_unit(); !s) return s;
    const std::string path = opts.dir + "/" + opts.file;
    for (;;) {
        auto events = w->Read();
        if (!events) return fail(events.error());
        for (const auto& ev : *events) {
            // The watch covers the whole directory, so events for other files arrive here too.
            if (ev.FileName != opts.file) continue;
            bool done = ev.Mask & (inotify::kCloseWrite | inotify::kMovedTo);
            auto content = read_file(path);
            if (!content) return fail(content.error());
            // Opening with truncation can raise a modify event while the file is still empty; that
            // gives no verdict and the loop waits on.
            if (auto verdict = ExitStatusOf(*content, done)) return *verdict;
        }
    }
}

Status FormatDisk(GDBusConnection* conn, const Options& opts)
{
    return FormatDiskWith(
        [&]() -> Status {
            auto r = dbus::call(conn, "com.norv.Pordane", "/com/norv/Pordane", "com.norv.Pordane",
                                "StartService", g_variant_new("(s)", opts.unit.c_str()), nullptr,
                                G_MAXINT);
            if (!r) return fail(r.error());
            return {};
        },
        opts);
}

} // namespace bwc::formatter
