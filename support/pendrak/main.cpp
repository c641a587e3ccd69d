// pendrak: copies the system log stream into files on the log volume (see README.md).
#include "collector.h"
#include "options.h"
#include "pendrak_xml.h"
#include "quota_monitor.h"

#include "base/dbus.h"

#include <nvlog.h>

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr const char* kName = "com.norv.kvt.Pendrak";
constexpr const char* kPath = "/com/norv/kvt/Pendrak";
constexpr int kCallTimeoutMs = 25000;
// Compared once, at start-up, with the bytes open to ordinary users. With 4096-byte blocks, one
// free block (4096) fails and two (8192) pass.
constexpr unsigned long kMinFreeBytes = 5120;

bwc::Status check_space(const std::string& mount)
{
    struct statvfs st;
    if (statvfs(mount.c_str(), &st) != 0)
        return bwc::failf("Failed to get filesystem info for '%s': %s", mount.c_str(),
                          std::strerror(errno));
    unsigned long avail = st.f_bsize * st.f_bavail;
    if (avail < kMinFreeBytes)
        return bwc::failf("Insufficient remaining space %lu (need %d bytes) on '%s'", avail,
                          int(kMinFreeBytes), mount.c_str());
    g_message("Current available space for '%s' is %s", mount.c_str(),
              pendrak::size_text(avail).c_str());
    return {};
}

// The read end of the system-log stream for priorities 1 to `priority`.
bwc::Result<int> get_log(GDBusConnection* bus, unsigned priority)
{
    GVariantBuilder filter;
    g_variant_builder_init(&filter, G_VARIANT_TYPE("a{ss}"));
    std::string range = bwc::strprintf("%u..%u", 1u, priority);
    g_variant_builder_add(&filter, "{ss}", "priority", range.c_str());
    GUnixFDList* raw_fds = nullptr;
    GError* raw = nullptr;
    // The call blocks for up to kCallTimeoutMs. It takes over the floating parameter tuple, which
    // has already consumed `filter`, so neither is released here. For priority 6 the filter reads
    // "1..6".
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "com.norv.SystemLog1", "/com/norv/SystemLog1", "com.norv.SystemLog1", "GetLog",
        g_variant_new("(ba{ss})", TRUE, &filter), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &raw_fds, nullptr, &raw);
    bwc::GErrorPtr error(raw);
    bwc::GObjectPtr<GUnixFDList> fds(raw_fds);
    if (!reply) return bwc::fail(bwc::Error::from_gerror(error.get()));
    bwc::Variant r(reply);
    gint32 index = -1;
    g_variant_get(r.get(), "(h)", &index);
    // The "h" in the reply is an index into the descriptor list that came with the message, not a
    // descriptor itself, so it is checked against the list's length before use.
    if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds.get()))
        return bwc::fail("the reply carries no descriptor");
    GError* graw = nullptr;
    // The list hands out a duplicate and closes its own copy when it is freed. The caller
    // therefore owns the returned descriptor and must close it; run() leaves that to the channel.
    int fd = g_unix_fd_list_get(fds.get(), index, &graw);
    bwc::GErrorPtr gerr(graw);
    if (fd < 0) return bwc::fail(bwc::Error::from_gerror(gerr.get()));
    return fd;
}

bwc::Result<std::string> firmware_version(GDBusConnection* bus)
{
    const char* keys[] = {"Version", nullptr};
    auto reply = bwc::dbus::call(bus, "com.norv.BasicDeviceInfo1", "/com/norv/BasicDeviceInfo1",
                                 "com.norv.BasicDeviceInfo1", "Get",
                                 g_variant_new("(^as)", keys), nullptr, kCallTimeoutMs);
    if (!reply) return bwc::fail(reply.error());
    // No reply type is passed to the call, so the shape is checked here before the child is taken
    // out.
    if (!reply->is_of_type("(a{ss})")) return bwc::fail("Failed to unpack the BasicDeviceInfo response");
    bwc::Variant dict(g_variant_get_child_value(reply->get(), 0));
    const gchar* version = nullptr;
    // "&s" borrows the text from `dict`, so it has to be copied into the returned string before
    // `dict` goes out of scope.
    if (!g_variant_lookup(dict.get(), "Version", "&s", &version))
        return bwc::fail(bwc::strprintf("Failed to unpack '%s'", "Version"));
    return std::string(version);
}

// Borrowed pointers for the signal handlers. The instance lives on run()'s stack, so the sources
// using it must be removed before run() returns.
struct Signals {
    pendrak::Collector* collector;
    GMainLoop* loop;
};

// GLib runs this from the main loop, not in signal context, so logging is allowed. It only sets a
// flag; the files move when the next data arrives.
gboolean on_hangup(gpointer data)
{
    g_message("Rotate log files");
    static_cast<Signals*>(data)->collector->request_rotation();
    return G_SOURCE_CONTINUE;
}

// Returns G_SOURCE_CONTINUE although the loop is ending, because run() removes all three signal
// sources by id afterwards and a source already gone would make GLib complain.
gboolean on_terminate(gpointer data)
{
    auto* s = static_cast<Signals*>(data);
    g_message("Caught termination signal, shutting down");
    s->collector->stop_watch();
    g_main_loop_quit(s->loop);
    return G_SOURCE_CONTINUE;
}

// Also called when the name could not be acquired in the first place. It only logs, so collecting
// goes on without the name.
void on_name_lost(GDBusConnection*, const gchar*, gpointer)
{
    g_critical("Name lost");
}

// Sets everything up in order of dependence, runs the main loop and gives the exit status.
// Failures of storage, stream or quota end it with 1, while a missing bus object or firmware
// version only costs a warning. Locals are destroyed in reverse order, so the collector goes
// before the monitor, loop and channel it points to.
int run(const pendrak::Options& opt)
{
    if (auto st = check_space(opt.mount_path); !st) {
        g_critical("Available space check failed: %s", st.error().message().c_str());
        return 1;
    }
    const std::string sub_path = opt.root_dir + "/" + opt.sub_dir;
    if (g_mkdir_with_parents(sub_path.c_str(), 0770) != 0) {
        g_critical("Failed to create log sub directories: Failed to create '%s': %s",
                   sub_path.c_str(), std::strerror(errno));
        return 1;
    }
    g_message("Using maximum log size of %s", pendrak::size_text(opt.max_size).c_str());

    auto bus = bwc::dbus::system_bus();
    auto fd = bus ? get_log(bus->get(), opt.priority) : bwc::Result<int>(bwc::fail(bus.error()));
    // A failed bus connection is folded into `fd`, so getting past this check also proves that
    // `bus` holds a connection for the uses below.
    if (!fd) {
        g_critical("Failed to get log descriptor via DBus: %s", fd.error().message().c_str());
        return 1;
    }

    GIOChannel* raw_channel = g_io_channel_unix_new(*fd);
    std::unique_ptr<GIOChannel, decltype(&g_io_channel_unref)> channel(raw_channel,
                                                                       &g_io_channel_unref);
    // From here the channel owns the descriptor, and the early returns below close it through the
    // holder.
    g_io_channel_set_close_on_unref(channel.get(), TRUE);
    GError* raw = nullptr;
    // A null encoding makes the channel binary; with the default UTF-8, the raw bytes of binary
    // fields could fail as invalid text. Non-blocking mode keeps a read from stalling the main
    // loop, which also serves signals and the bus.
    if (g_io_channel_set_encoding(channel.get(), nullptr, &raw) != G_IO_STATUS_NORMAL ||
        g_io_channel_set_flags(channel.get(), G_IO_FLAG_NONBLOCK, &raw) != G_IO_STATUS_NORMAL) {
        bwc::GErrorPtr error(raw);
        g_critical("Failed to initialize: %s", error ? error->message : "stream set-up");
        return 1;
    }
    // Records are split at "\n" only; a carriage return is part of a field.
    g_io_channel_set_line_term(channel.get(), "\n", 1);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop_holder(loop, &g_main_loop_unref);
    // The monitor's callback needs the collector, and the collector's constructor needs the
    // monitor. The callback therefore captures this variable by reference; it stays null, and the
    // callback does nothing, until the collector exists.
    pendrak::Collector* collector_ptr = nullptr;
    auto quota = pendrak::QuotaMonitor::create(
        opt.mount_path, getuid(),
        [&collector_ptr](bool exceeded, uint64_t, uint64_t, uint64_t) {
            if (collector_ptr) collector_ptr->on_quota(exceeded);
        },
        bus->get());
    if (!quota) {
        g_critical("Failed to initialize quota: %s", quota.error().message().c_str());
        return 1;
    }
    pendrak::Collector collector({opt.root_dir, opt.sub_dir, opt.max_size}, channel.get(),
                                 quota->get(), [loop] { g_main_loop_quit(loop); });
    collector_ptr = &collector;

    // Must come before the watch starts, or new records would be appended to files left by an
    // earlier run.
    if (auto st = collector.rotate(); !st) {
        g_critical("Failed to rotate logs: %s", st.error().message().c_str());
        return 1;
    }
    // Over the quota, the watch stays off until the monitor's callback reports a change. A
    // disabled monitor gives false, so reading starts at once.
    if (!(*quota)->exceeded()) collector.start_watch();

    std::unique_ptr<bwc::dbus::ExportedObject> object;
    auto exported = bwc::dbus::ExportedObject::create(bus->get(), kPath, kIntrospectionXml, kName);
    // Not fatal: only the RotateLogs method is lost, and SIGHUP still asks for the same move.
    if (!exported) {
        g_warning("Failed to acquire bus: %s", exported.error().message().c_str());
    } else {
        object = std::move(*exported);
        // The caller gets its empty reply at once, before any file has been moved.
        object->on_method("RotateLogs", [&collector](GDBusMethodInvocation* inv, GVariant*) {
            g_message("rotating logs...");
            collector.request_rotation();
            g_dbus_method_invocation_return_value(inv, nullptr);
        });
    }
    guint owner = g_bus_own_name_on_connection(bus->get(), kName, G_BUS_NAME_OWNER_FLAGS_NONE,
                                               nullptr, &on_name_lost, nullptr, nullptr);
    // The watch is served by the loop started further down, so the version is in place before the
    // first record is handled. Without it the firmware line stays empty.
    if (auto version = firmware_version(bus->get()); version)
        collector.set_firmware(*version);
    else
        g_warning("Failed to get the FW version line: %s", version.error().message().c_str());

    Signals signals{&collector, loop};
    guint sources[] = {g_unix_signal_add(SIGHUP, &on_hangup, &signals),
                       g_unix_signal_add(SIGTERM, &on_terminate, &signals),
                       g_unix_signal_add(SIGINT, &on_terminate, &signals)};
    // The collector starts with status 1. Set-up is complete here, so a stop by signal gives 0
    // unless the status is changed again while the loop runs.
    collector.set_exit_status(0);
    g_main_loop_run(loop);

    for (guint s : sources) g_source_remove(s);
    g_bus_unown_name(owner);
    object.reset();
    return collector.exit_status();
}

} // namespace

int main(int argc, char** argv)
{
    auto opt = pendrak::parse_options(argc, argv);
    if (!opt) {
        std::fputs(pendrak::usage_text(opt.error().message()).c_str(), stderr);
        return 1;
    }
    if (opt->help) {
        std::fputs(pendrak::usage_text("").c_str(), stderr);
        return 0;
    }
    if (opt->log_stdout)
        nv_log_stdout();
    else
        nv_log_syslog();
    // Parsing runs before the log destination is known, so its warnings are kept in the options
    // and logged only now.
    for (const auto& w : opt->warnings) g_warning("%s", w.c_str());
    int status = run(*opt);
    std::fflush(stdout);
    return status;
}
