// A stand-in service for the harness's tests.
//   harness_probe notify      sends READY=1, runs until SIGTERM, sends STOPPING=1, exits 0
//   harness_probe own NAME    owns NAME on the system bus, runs until SIGTERM, exits 0
// Both print one line when they are up.
#include "base/dbus.h"
#include "base/glib.h"

#include <glib-unix.h>
#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstring>

namespace {

int usage()
{
    fprintf(stderr, "usage: harness_probe notify | own NAME\n");
    return 2;
}

gboolean quit(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
        printf("usage: harness_probe notify | own NAME\n"
               "A stand-in service for the test harness's own tests.\n");
        return 0;
    }
    bool notify = argc == 2 && !strcmp(argv[1], "notify");
    bool own = argc == 3 && !strcmp(argv[1], "own");
    if (!notify && !own) return usage();

    bwc::MainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
    g_unix_signal_add(SIGTERM, quit, loop.get());

    bwc::GObjectPtr<GDBusConnection> bus;
    if (own) {
        auto conn = bwc::dbus::system_bus();
        if (!conn) {
            fprintf(stderr, "harness_probe: %s\n", conn.error().message().c_str());
            return 1;
        }
        if (auto st = bwc::dbus::request_name(conn->get(), argv[2]); !st) {
            fprintf(stderr, "harness_probe: %s\n", st.error().message().c_str());
            return 1;
        }
        bus = std::move(*conn);
        printf("owned %s\n", argv[2]);
    } else {
        int rc = sd_notify(0, "READY=1\nSTATUS=probing");
        printf("notified %d\n", rc);
    }
    fflush(stdout);

    g_main_loop_run(loop.get());
    if (notify) sd_notify(0, "STOPPING=1");
    printf("stopping\n");
    return 0;
}
