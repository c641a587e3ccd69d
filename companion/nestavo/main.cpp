// nestavo: supervises one Wi-Fi client interface, runs the status script on each change of the
// link verdict and joins new access points by WPS push button on request.
#include "companion/nestavo/daemon.h"
#include "companion/nestavo/nestavo_log.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Only stores the number, since very little may be done inside a signal handler.
void on_stop_signal(int sig)
{
    nestavo::g_stop_signal = sig;
}

// The flags stay zero, so SA_RESTART is off and a blocking call that the signal interrupts can
// return with EINTR instead of resuming.
bool install(int sig)
{
    struct sigaction sa {};
    sa.sa_handler = &on_stop_signal;
    sigemptyset(&sa.sa_mask);
    return sigaction(sig, &sa, nullptr) == 0;
}

void usage(FILE* out, const char* prog)
{
    std::fprintf(out,
                 "%s [-h] [-i <interface>] [-s <update script>] [-w <wpa_supplicant control socket>] [-n]\n",
                 prog);
}

bool daemonise()
{
    pid_t pid = fork();
    if (pid < 0) return false;
    // The parent leaves by _exit so that exit handlers and buffered output are not run a second
    // time. The child is no process group leader, which setsid() requires.
    if (pid > 0) _exit(0);
    if (setsid() < 0) return false;
    // Keeps the daemon from holding the starting directory's file system busy; relative paths are
    // resolved from the root from here on.
    if (chdir("/") != 0) return false;
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    for (int target = 0; target <= 2; ++target)
        if (dup2(fd, target) < 0) return false;
    // A descriptor of 0 to 2 is itself one of the standard streams and has to stay open.
    if (fd > 2) close(fd);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    nestavo::open_log();
    const char* prog = argv[0];
    struct {
        int sig;
        const char* message;
    } handlers[] = {{SIGTERM, "sigaction term set failed"},
                    {SIGHUP, "sigaction hup set failed"},
                    {SIGQUIT, "sigaction quit set failed"},
                    {SIGINT, "sigaction int set failed"}};
    // Installed before the fork, as the child inherits the handlers.
    for (const auto& h : handlers)
        if (!install(h.sig)) {
            nestavo::log(LOG_ERR, "%s", h.message);
            return 1;
        }

    nestavo::DaemonOptions options;
    bool foreground = false;
    int c;
    // Silences getopt's own messages; an unknown option or missing argument reaches the default
    // case, which prints the usage.
    opterr = 0;
    while ((c = getopt(argc, argv, "hi:s:w:n")) != -1) {
        switch (c) {
        case 'h':
            usage(stdout, prog);
            return 0;
        case 'i':
            options.interface = optarg;
            if (options.interface.size() > nestavo::kMaxInterfaceName) {
                nestavo::log(LOG_ERR, "%s: interface name %s invalid", prog, optarg);
                nestavo::log(LOG_ERR, "app_init() failed");
                return 1;
            }
            break;
        case 's':
            options.script = optarg;
            break;
        case 'w':
            options.wpa_socket = optarg;
            break;
        case 'n':
            foreground = true;
            break;
        default:
            usage(stderr, prog);
            nestavo::log(LOG_ERR, "app_init() failed");
            return 1;
        }
    }
    if (optind < argc) {
        usage(stderr, prog);
        nestavo::log(LOG_ERR, "app_init() failed");
        return 1;
    }
    // An empty text means that the options are accepted.
    std::string problem = nestavo::check_options(options);
    if (!problem.empty()) {
        nestavo::log(LOG_ERR, "%s", problem.c_str());
        return 1;
    }

    if (foreground) {
        nestavo::log(LOG_INFO, "Running as no-daemon");
    } else if (!daemonise()) {
        // %m prints the errno of the step that failed in daemonise(), so no other call may come
        // between.
        nestavo::log(LOG_ERR, "Failed: daemon %m");
        return 1;
    }
    return nestavo::run_daemon(options);
}
