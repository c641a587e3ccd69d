// stoval: the helmet LED service on the system bus.
#include "stoval.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("Usage: %s\n\nSwitches the helmet camera's red front LED on, off or to blinking on "
               "request\n(com.norv.bwc.Stoval, SetRQ5804LED on the system bus).\n",
               argv[0]);
        return 0;
    }
    using namespace bwc::stoval;
    openlog("stoval", LOG_PID, LOG_DAEMON);
    auto bus = bwc::dbus::system_bus();
    if (!bus) {
        syslog(LOG_ERR, "Failed to connect to system bus: %s", bus.error().message().c_str());
        return 1;
    }
    // GDBus ends the process by default when a shared bus connection closes. Turning that off lets
    // the "closed" handler below log the reason and main return normally.
    g_dbus_connection_set_exit_on_close(bus->get(), FALSE);
    PlatformAuthorizer auth;
    Service service(bus->get(), auth, syslog_log());
    if (auto ok = service.start(); !ok) {
        syslog(LOG_ERR, "Failed to add vtable: %s", ok.error().message().c_str());
        return 1;
    }
    // The name is requested after start() has exported the object, so a client that waits for the
    // name finds the method already there.
    if (auto ok = bwc::dbus::request_name(bus->get(), kBusName); !ok) {
        syslog(LOG_ERR, "Failed to acquire service name: %s", ok.error().message().c_str());
        return 1;
    }
    bwc::MainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
    // The loop pointer is passed as user data because a lambda converted to a C callback cannot
    // capture. The error is null when the connection was closed without one, hence the fallback
    // text.
    g_signal_connect(bus->get(), "closed",
                     G_CALLBACK(+[](GDBusConnection*, gboolean, GError* e, gpointer l) {
                         syslog(LOG_INFO, "Failed to process bus: %s",
                                e ? e->message : "connection closed");
                         g_main_loop_quit(static_cast<GMainLoop*>(l));
                     }),
                     loop.get());
    g_main_loop_run(loop.get());
    // The loop ends when the bus connection is lost, so even this return reports failure.
    return 1;
}
