// kavrel: the kernel's core-dump handler. Started by the kernel for every crashing process with
// the core image on standard input; drops to the "ulvenor" account and hands the image, as a file
// descriptor, to the subscriber named in the subscriber file.
#include "subscriber.h"

#include "base/dbus.h"
#include "nvlog.h"

#include <gio/gunixfdlist.h>

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Used for both the user and the group look-up, so the system needs an account and a group of this
// name.
constexpr const char* kAccount = "ulvenor";
constexpr const char* kCallbackInterface = "com.norv.Ulvenor1.Callback";
constexpr const char* kCallbackMethod = "HandleCoreDump";

// The reentrant look-ups return their error number and do not report it through errno. They return
// 0 when the name is simply absent, for which strerror would say "Success".
const char* lookup_error(int err) { return err ? strerror(err) : "No entry"; }

// Forbids privilege gains, then becomes the account's group, supplementary groups and user.
bool drop_privileges()
{
    // Cannot be undone and is inherited by child processes: from here on, executing a set-id
    // program gains nothing.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        g_critical("Failed to prevent privilege elevation: %s", strerror(errno));
        return false;
    }
    // sysconf gives -1 when the system names no limit, so 16384 bytes serve instead. The strings
    // in pw point into this buffer, which therefore has to outlive it.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? size_t(size) : 16384);
    passwd pw{};
    passwd* pwp = nullptr;
    int err = getpwnam_r(kAccount, &pw, buf.data(), buf.size(), &pwp);
    if (!pwp) {
        g_critical("Failed to get uid for %s: %s", kAccount, lookup_error(err));
        return false;
    }
    std::vector<char> gbuf(16384);
    group gr{};
    group* grp = nullptr;
    err = getgrnam_r(kAccount, &gr, gbuf.data(), gbuf.size(), &grp);
    if (!grp) {
        g_critical("Failed to get gid for %s: %s", kAccount, lookup_error(err));
        return false;
    }
    // Both group steps need root's rights and so must come before setuid; afterwards they would
    // fail with EPERM.
    if (setgid(gr.gr_gid) != 0) {
        g_critical("Failed switching to gid %d: %s", int(gr.gr_gid), strerror(errno));
        return false;
    }
    // Replaces the supplementary groups inherited from root with those of the account. Without it
    // the process would keep root's groups under the new user.
    if (initgroups(kAccount, gr.gr_gid) != 0) {
        g_critical("Failed to initialize groups for %s: %s", kAccount, strerror(errno));
        return false;
    }
    // Called as root, this sets the real, effective and saved ids together, so there is no way
    // back to root. The result is checked because going on after a failure would mean handling the
    // dump as root.
    if (setuid(pw.pw_uid) != 0) {
        g_critical("Failed switching to uid %d: %s", int(pw.pw_uid), strerror(errno));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Answered before the privilege drop, so help works for an ordinary user too. Requiring
    // exactly one argument keeps a real dump call from being taken for a help request.
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("Usage: %s TIMESTAMP PID NAME < core\n\nThe kernel's core-dump handler: passes the "
               "core image on standard input to the\nsubscriber named in %s\n(HandleCoreDump of "
               "com.norv.Ulvenor1.Callback), as the user ulvenor.\nExit status 0 when the "
               "subscriber accepted the dump, 1 otherwise.\n",
               argv[0], bwc::ulvenor::kSubscriberFile);
        return 0;
    }
    nv_log_syslog();
    // Comes before the arguments, the subscriber file and the bus are used, so all of that happens
    // under the account.
    if (!drop_privileges()) return 1;
    if (argc < 4) {
        g_critical("Kernel must call this with at least three parameters");
        return 1;
    }
    const char* timestamp = argv[1];
    const char* pid = argv[2];
    const char* name = argv[3];
    g_warning("Core dump triggered for pid %s with name \"%s\"", pid, name);

    auto sub = bwc::ulvenor::read_subscriber(bwc::ulvenor::kSubscriberFile);
    if (!sub) {
        // A missing file just means that nobody subscribed and is only a warning. An error without
        // a domain is logged with its own text alone; the others get a prefix that names the file.
        if (sub.error().is(g_quark_to_string(G_FILE_ERROR), G_FILE_ERROR_NOENT)) {
            g_warning("Throwing away core dump: No subscriber");
        } else if (sub.error().domain().empty()) {
            g_critical("%s", sub.error().message().c_str());
        } else {
            g_critical("Failed to read subscriber file: %s", sub.error().message().c_str());
        }
        return 1;
    }
    GError* err = nullptr;
    // Connecting after the drop makes the bus see the account, not root, as the sender of the
    // call.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (!bus) {
        g_critical("Failed to connect to system bus: %s", err->message);
        g_error_free(err);
        return 1;
    }
    GUnixFDList* fds = g_unix_fd_list_new();
    // The list stores a duplicate of standard input and returns its index, 0 for this first entry.
    // The "h" argument carries that index, not the descriptor number.
    gint handle = g_unix_fd_list_append(fds, STDIN_FILENO, &err);
    if (handle < 0) {
        g_critical("Failed to call %s.%s on bus %s and object %s: %s", kCallbackInterface,
                   kCallbackMethod, sub->bus_name.c_str(), sub->object_path.c_str(), err->message);
        return 1;
    }
    // Only the descriptor is passed on; the image is not read here. The call waits for the reply,
    // so the exit status reflects the subscriber's answer.
    auto reply = bwc::dbus::call_with_fds(
        bus, sub->bus_name.c_str(), sub->object_path.c_str(), kCallbackInterface, kCallbackMethod,
        g_variant_new("(sssh)", timestamp, pid, name, handle), nullptr, bwc::dbus::kDefaultTimeoutMs,
        fds);
    g_object_unref(fds);
    g_object_unref(bus);
    if (!reply) {
        g_critical("Failed to call %s.%s on bus %s and object %s: %s", kCallbackInterface,
                   kCallbackMethod, sub->bus_name.c_str(), sub->object_path.c_str(),
                   reply.error().message().c_str());
        return 1;
    }
    return 0;
}
