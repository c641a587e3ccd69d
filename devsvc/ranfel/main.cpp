// ranfel: the operating-state service, started on demand by the bus.
#include "ranfel.h"

#include "nvlog.h"
#include "zerrit.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    // Handled before the bus or the library is touched, so the help also works where neither is
    // available.
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("Usage: %s\n\nPublishes the camera's operating state as com.norv.Ranfel1 on the "
               "system bus\nand changes it on request (ChangeState). Started on demand by the bus; "
               "exits\nafter 30 s without traffic.\n",
               argv[0]);
        return 0;
    }
    using namespace bwc::ranfel;
    // Set up before the first message that can be logged below.
    nv_log_syslog();
    bwc::GErrorSlot err;
    if (!zerrit_init(err.out())) {
        g_critical("Failed to initialize libzerrit: %s", err.message());
        return 1;
    }
    auto bus = bwc::dbus::system_bus();
    if (!bus) {
        g_critical("Failed to connect to system bus: %s", bus.error().message().c_str());
        return 1;
    }
    auto target = read_default_target(bus->get());
    if (!target) {
        g_critical("%s", target.error().message().c_str());
        return 1;
    }
    // Determined once, at the start. An unknown target ends the program, so the service does not
    // publish a state it cannot name.
    auto state = state_of_target(*target);
    if (!state) {
        g_critical("Not a valid body worn operation state: %s", target->c_str());
        return 1;
    }
    // Declared before the service, which works through it, and so destroyed after it.
    BusPlatform platform(bus->get());
    Service service(bus->get(), *state, platform);
    if (auto ok = service.start(); !ok) {
        g_critical("%s", ok.error().message().c_str());
        return 1;
    }
    int rc = service.run();
    // Released after run() has returned, when the last authorisation check is done.
    zerrit_release();
    return rc;
}
