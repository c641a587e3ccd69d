// lendro: answers over the system bus how much disk space a user may use on a file system and how
// much the user uses now (com.norv.Lendro1.GetUserQuota). Runs forever on one sd-bus connection.
#include "quota.h"

#include <nvlog.h>

#include <systemd/sd-bus.h>

#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr const char* kName = "com.norv.Lendro1";
constexpr const char* kPath = "/com/norv/Lendro1";
constexpr const char* kInterface = "com.norv.Lendro1";

// The stream is chosen by the caller: standard output when help was asked for, standard error
// after a bad argument.
void print_usage(FILE* out)
{
    std::fprintf(out,
                 "Usage: lendro [--help]\n"
                 "Serves %s on the system bus: GetUserQuota(block device, user name) ->\n"
                 "(hard limit, soft limit, current usage) in bytes.\n",
                 kName);
}

// The user id of `user`; 0 with `*uid` set, or a positive errno. "Not found" answers become EINVAL
// after the warning that the user does not exist.
int look_up_user(const char* user, uid_t* uid)
{
    // A result of -1 means that the system names no limit. The size is only a first guess, since
    // the loop below enlarges the buffer when needed.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    int r;
    // ERANGE says that the entry did not fit, so the buffer doubles, for example from 16384 to
    // 32768 bytes, and the look-up is repeated. Any other result ends the loop.
    while ((r = getpwnam_r(user, &pw, buf.data(), buf.size(), &found)) == ERANGE)
        buf.resize(buf.size() * 2);
    if (found) {
        *uid = found->pw_uid;
        return 0;
    }
    // Systems differ in how they report a missing name: some return 0 without an entry, others one
    // of these error numbers. All are folded into EINVAL so that the client sees a bad argument.
    if (r == 0 || r == ENOENT || r == ESRCH || r == EBADF || r == EPERM) {
        nv_log(LOG_WARNING, "User '%s' does not exist", user);
        return EINVAL;
    }
    // A real look-up failure, such as an I/O error, keeps its number and reaches the client as
    // that error.
    nv_log(LOG_WARNING, "Failed to get UID of user '%s': %s", user, std::strerror(r));
    return r;
}

// Takes a positive errno, which sd-bus turns into a bus error name, EINVAL into InvalidArgs for
// instance. The return value is the outcome of sending, not `err`, so a refused request still
// counts as handled.
int reply_errno(sd_bus_message* m, int err)
{
    int r = sd_bus_reply_method_errno(m, err, nullptr);
    if (r < 0) nv_log(LOG_WARNING, "Failed to respond error: %s", std::strerror(-r));
    return r;
}

// Each path through the handler tries to send one reply and returns the result of sending it.
// sd-bus would answer a negative return with an error of its own.
int get_user_quota(sd_bus_message* m, void*, sd_bus_error*)
{
    const char* device = nullptr;
    const char* user = nullptr;
    // Both strings point into the message and stay valid only as long as it does, so they are
    // neither freed nor kept.
    if (sd_bus_message_read(m, "ss", &device, &user) < 0) {
        int r = sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS,
                                           "Failed to read DBus message for GetUserQuota");
        if (r < 0) nv_log(LOG_WARNING, "Failed to respond error: %s", std::strerror(-r));
        return r;
    }
    uid_t uid = 0;
    // The user is settled first, so an unknown name ends the request before any quota is read.
    if (int err = look_up_user(user, &uid); err != 0) return reply_errno(m, err);
    auto q = bwc::quota::get_user_quota(device, uid);
    if (!q) {
        nv_log(LOG_WARNING, "Failed to get quota on '%s' for user '%s': %s", device, user,
               std::strerror(q.error()));
        return reply_errno(m, q.error());
    }
    // "t" takes a 64-bit value from the variable arguments, so the fields must have exactly that
    // width. Their order has to match the result list in the table below.
    int r = sd_bus_reply_method_return(m, "ttt", q->hard_limit, q->soft_limit, q->usage);
    if (r < 0) nv_log(LOG_WARNING, "Failed to respond: %s", std::strerror(-r));
    return r;
}

// sd-bus keeps a pointer to this table and does not copy it, so it must live as long as the
// connection. With no flag for unprivileged callers, sd-bus checks the caller's rights before it
// runs the handler.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_ARGS("GetUserQuota", SD_BUS_ARGS("s", device, "s", user),
                            SD_BUS_RESULT("t", hard_limit, "t", soft_limit, "t", usage),
                            get_user_quota, 0),
    SD_BUS_VTABLE_END,
};

// Each step runs only if the one before it succeeded, and a failure logs its own message before
// reaching the shared clean-up. The object is added before the name is requested, so a client that
// sees the name finds the method in place.
sd_bus* init_bus()
{
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        nv_log(LOG_ERR, "Failed to connect to bus: %s", std::strerror(-r));
        return nullptr;
    }
    const char* unique = nullptr;
    // Asking for the unique name waits until the connection is set up, so a failed handshake shows
    // here.
    if ((r = sd_bus_get_unique_name(bus, &unique)) < 0) {
        nv_log(LOG_ERR, "Failed to get bus name: %s", std::strerror(-r));
    } else if ((r = sd_bus_add_object_vtable(bus, nullptr, kPath, kInterface, kVtable, nullptr)) < 0) {
        nv_log(LOG_ERR, "Failed to add object vtable '%s' on '%s': %s", kInterface, kPath,
               std::strerror(-r));
    } else if ((r = sd_bus_request_name(bus, kName, 0)) < 0) {
        nv_log(LOG_ERR, "Failed to acquire name '%s': %s", kName, std::strerror(-r));
    } else {
        return bus;
    }
    sd_bus_flush_close_unref(bus);
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    // The first argument already decides: it either asks for help or is refused, and both leave
    // the program.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            print_usage(stdout);
            return 0;
        }
        std::fprintf(stderr, "lendro: unknown argument '%s'\n", argv[i]);
        print_usage(stderr);
        return 1;
    }
    sd_bus* bus = init_bus();
    if (!bus) {
        nv_log(LOG_ERR, "Failed to init DBus service");
        return 1;
    }
    nv_log(LOG_INFO, "Listening for DBus requests...");
    // Output to a pipe is buffered in blocks; without the flush it could stay there while the loop
    // sleeps.
    std::fflush(stdout);
    for (;;) {
        // A positive result means that something was handled and more may be queued, so the loop
        // processes again before it waits. Only 0 leads to the wait, which has no time limit.
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            nv_log(LOG_ERR, "Failed to process requests: %s", std::strerror(-r));
            break;
        }
        if (r > 0) continue;
        r = sd_bus_wait(bus, UINT64_MAX);
        // A signal that interrupts the wait is no failure; the loop simply goes round again.
        if (r < 0 && r != -EINTR) {
            nv_log(LOG_ERR, "Failed to wait: %s", std::strerror(-r));
            break;
        }
    }
    // Reached only through a break after an error, which is why the exit status is 1.
    sd_bus_flush_close_unref(bus);
    nv_log(LOG_ERR, "DBus service failed");
    return 1;
}
