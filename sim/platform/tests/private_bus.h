// A private bus that the simulator, started as the built binary, takes for the system bus.
#pragma once

#include "base/dbus.h"
#include "sim/platform/control/control.h"

#include <string>
#include <vector>

namespace bwc::sim {

// Starts a GLib test bus, connects to it and launches the simulator with that bus's address in its
// environment as the system bus, so the test and the simulator meet there. Construction reports no
// error itself: if the connection cannot be made, `conn` is null.
struct PrivateBus {
    PrivateBus()
    {
        bus = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus);
        conn.reset(g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(bus),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
    }
    ~PrivateBus()
    {
        // The connection is dropped while its daemon still runs; the daemon goes down after it.
        conn.reset();
        g_test_dbus_down(bus);
        g_object_unref(bus);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    const char* address() const { return g_test_dbus_get_bus_address(bus); }
    Result<Process> start_sim(const std::vector<std::string>& args = {})
    {
        return Process::start(conn.get(), args, SIM_PLATFORM_PATH,
                              {std::string("DBUS_SYSTEM_BUS_ADDRESS=") + address()});
    }
    GTestDBus* bus = nullptr;
    GObjectPtr<GDBusConnection> conn;
};

} // namespace bwc::sim
