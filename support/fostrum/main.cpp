// fostrum: the camera's core-dump store. Subscribes for core dumps at start, writes every dump
// it is handed into the directory given on its command line, and unsubscribes on SIGTERM, SIGINT
// or SIGHUP.
#include "dump.h"

#include "base/dbus.h"
#include "base/glib.h"
#include "fostrum_xml.h"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

constexpr const char* kBusName = "com.norv.bwc.Fostrum";
constexpr const char* kObjectPath = "/com/norv/bwc/Fostrum";
constexpr const char* kCallbackInterface = "com.norv.Ulvenor1.Callback";
// Serves as both the bus name and the interface name in call_ulvenor.
constexpr const char* kUlvenorName = "com.norv.Ulvenor1";
constexpr const char* kUlvenorPath = "/com/norv/Ulvenor1";
// Only the kernel's core-dump handler, which runs as this account, may hand over dumps.
constexpr const char* kHandlerAccount = "ulvenor";

constexpr const char* kErrFailed = "org.freedesktop.DBus.Error.Failed";
constexpr const char* kErrInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kErrAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

std::optional<uid_t> handler_uid()
{
    char buf[16384];
    passwd pw{};
    passwd* p = nullptr;
    // An unknown account is not an error for getpwnam_r: it returns 0 and sets p to null, so both
    // are checked. Without an account there is no uid, and handle() then refuses every dump.
    if (getpwnam_r(kHandlerAccount, &pw, buf, sizeof buf, &p) != 0 || !p) return std::nullopt;
    return pw.pw_uid;
}

// Receives the dumps for one directory. The connection is borrowed and must outlive the store.
class Store {
public:
    Store(GDBusConnection* bus, std::string dir)
        : bus_(bus), dir_(std::move(dir)), prefix_(bwc::fostrum::directory_prefix(dir_))
    {
    }

    // Every path answers the invocation exactly once and then returns, as the answer takes over
    // inv. The caller is checked first, before the directory or the arguments are touched.
    void handle(GDBusMethodInvocation* inv, GVariant* params)
    {
        const char* sender = g_dbus_method_invocation_get_sender(inv);
        auto uid = bwc::dbus::caller_uid(bus_, sender);
        auto allowed = handler_uid();
        // A failed lookup on either side refuses the dump as well; only two known and equal uids
        // let it through.
        if (!uid || !allowed || *uid != *allowed) {
            fprintf(stderr, "<4>Refusing a core dump from %s: not the core-dump handler\n",
                    sender ? sender : "?");
            g_dbus_method_invocation_return_dbus_error(
                inv, kErrAccessDenied, "Only the core-dump handler may hand over core dumps");
            return;
        }
        struct stat st {};
        // The directory existed at start but may have gone since, so it is made again here. With a
        // umask of 022 the creation alone would leave mode 0750; the chmod brings it to 0770.
        if (stat(dir_.c_str(), &st) != 0) {
            fprintf(stderr, "<6>Create directory '%s'\n", dir_.c_str());
            // The mode is the directory's whatever the umask (the group shares the dumps).
            if (g_mkdir_with_parents(dir_.c_str(), 0770) != 0 || chmod(dir_.c_str(), 0770) != 0) {
                g_dbus_method_invocation_return_dbus_error(
                    inv, kErrFailed, bwc::strprintf("Failed to create directory '%s'", dir_.c_str()).c_str());
                return;
            }
        } else if (S_ISREG(st.st_mode)) {
            g_dbus_method_invocation_return_dbus_error(
                inv, kErrFailed, bwc::strprintf("'%s' is a regular file", dir_.c_str()).c_str());
            return;
        }

        const char *timestamp = nullptr, *pid = nullptr, *name = nullptr;
        gint32 handle = -1;
        // The "&s" strings point into params and are not freed here. The "h" value is an index
        // into the message's descriptor list, not a descriptor.
        g_variant_get(params, "(&s&s&sh)", &timestamp, &pid, &name, &handle);
        // Both become part of the file name: the name "a/b" under the prefix "/d/" would point
        // into "/d/a". The time stamp needs no such check, since only the date and time computed
        // from it reach the name.
        if (strchr(name, '/') || strchr(pid, '/')) {
            g_dbus_method_invocation_return_dbus_error(
                inv, kErrInvalidArgs, "The process name and pid must not contain '/'");
            return;
        }
        GUnixFDList* fds = g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(inv));
        bwc::GErrorSlot err;
        // The list hands out a duplicate that belongs to this method, so each return from here on
        // has to close it. It gives -1 with the error set when the index is not valid.
        int fd = fds ? g_unix_fd_list_get(fds, handle, err.out()) : -1;
        if (fd < 0) {
            g_dbus_method_invocation_return_dbus_error(
                inv, kErrInvalidArgs, fds ? err.message() : "No core image descriptor passed");
            return;
        }
        fprintf(stderr, "<6>Saving coredump from process '%s'\n", name);
        auto file = bwc::fostrum::dump_file_name(prefix_, name, pid, timestamp);
        if (!file) {
            close(fd);
            g_dbus_method_invocation_return_dbus_error(inv, kErrFailed, file.error().message().c_str());
            return;
        }
        // The reply waits for the whole copy, so the caller learns whether the dump was written.
        auto saved = bwc::fostrum::save_dump(*file, fd, name);
        close(fd);
        if (!saved) {
            g_dbus_method_invocation_return_dbus_error(inv, kErrFailed, saved.error().message().c_str());
            return;
        }
        fprintf(stderr, "<6>coredump saved for process '%s', total-size %ld bytes\n", name,
                long(*saved));
        g_dbus_method_invocation_return_value(inv, nullptr);
    }

private:
    GDBusConnection* bus_;
    // Must stay before prefix_: members are initialised in this order, and prefix_ is computed
    // from dir_ after the argument has been moved into it.
    std::string dir_;
    std::string prefix_;
};

// Subscribe and Unsubscribe both take only the object path under which this program receives its
// dumps, so the two calls name the same subscriber.
bwc::Status call_ulvenor(GDBusConnection* bus, const char* method)
{
    auto r = bwc::dbus::call(bus, kUlvenorName, kUlvenorPath, kUlvenorName, method,
                             g_variant_new("(o)", kObjectPath), nullptr, bwc::dbus::kDefaultTimeoutMs);
    if (!r) return bwc::fail(r.error());
    return {};
}

gboolean on_signal(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    // Keeps the handler installed. If the source were removed, GLib would restore the default
    // action, and a second SIGTERM during Unsubscribe would end the process.
    return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("Usage: %s <COREDUMPS directory>\n\nSubscribes for core dumps (com.norv.Ulvenor1) "
               "and writes each one it is handed\ninto the directory as "
               "<name>_<pid>_<YYYYmmdd_HHMMSS>.core (mode 0640).\nUnsubscribes and exits on "
               "SIGTERM, SIGINT or SIGHUP.\n",
               argv[0]);
        return 0;
    }
    fprintf(stderr, "<6>Starting %s\n", argv[0]);
    if (argc < 2) {
        fprintf(stderr, "<3>Usage: %s <COREDUMPS directory>\n", argv[0]);
        return 1;
    }
    struct stat st {};
    // A missing directory is an error at start, unlike in Store::handle, which creates it again.
    if (stat(argv[1], &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "<3>'%s' does not exist or is not a directory\n", argv[1]);
        return 1;
    }

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // Set up before Subscribe, so a signal that arrives in between is caught instead of ending the
    // process with the subscription left behind.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_signal, loop);

    auto bus = bwc::dbus::system_bus();
    if (!bus) {
        fprintf(stderr, "<3>Failed to get system bus connection: %s\n", bus.error().message().c_str());
        return 1;
    }
    // Declared before the exported object, whose handler refers to it, so it is destroyed after
    // that object.
    Store store(bus->get(), argv[1]);
    // The order matters: the object and its handler are in place before the name is taken, and
    // Subscribe comes last, so the first dump already finds a handler.
    auto obj = bwc::dbus::ExportedObject::create(bus->get(), kObjectPath, kIntrospectionXml,
                                                 kCallbackInterface);
    if (!obj) {
        fprintf(stderr, "<3>Failed to register object: %s\n", obj.error().message().c_str());
        return 1;
    }
    (*obj)->on_method("HandleCoreDump", [&store](GDBusMethodInvocation* inv, GVariant* params) {
        store.handle(inv, params);
    });
    if (auto ok = bwc::dbus::request_name(bus->get(), kBusName); !ok) {
        fprintf(stderr, "<3>Failed to acquire service name: %s\n", ok.error().message().c_str());
        return 1;
    }
    if (auto ok = call_ulvenor(bus->get(), "Subscribe"); !ok) {
        fprintf(stderr, "<3>Failed to subscribe for coredumps: %s\n", ok.error().message().c_str());
        return 1;
    }
    fprintf(stderr, "<6>Subscribed for coredumps at %s\n", kObjectPath);

    g_main_loop_run(loop);
    g_main_loop_unref(loop);

    // Reached once a signal has ended the loop. A failure here still ends the program, but with
    // status 1.
    if (auto ok = call_ulvenor(bus->get(), "Unsubscribe"); !ok) {
        fprintf(stderr, "<3>Failed to unsubscribe for coredumps: %s\n", ok.error().message().c_str());
        return 1;
    }
    return 0;
}
