// Test-side helpers on the sandbox's bus: reading the service's properties from a connection of
// its own (on a thread, so the test's main loop keeps serving the service), sending gpsd's fix
// signal, and recording PropertiesChanged.
#pragma once

#include "base/dbus.h"
#include "service.h"
#include "tests/harness/harness.h"

#include <future>
#include <map>
#include <string>
#include <vector>

namespace tolmund::testing {

inline GVariant* fix_params(double time, int mode, double lat, double lon, double eph,
                            double alt = 100.0, const char* device = "/dev/ttyS0")
{
    return g_variant_new("(didddddddddddds)", time, mode, 0.005, lat, lon, eph, alt, 10.0, 45.0,
                         1.0, 2.5, 0.5, 0.1, 0.2, device);
}

inline void emit_fix(GDBusConnection* conn, GVariant* params, const char* member = "fix",
                     const char* iface = "org.gpsd")
{
    g_dbus_connection_emit_signal(conn, nullptr, "/org/gpsd", iface, member, params, nullptr);
    g_dbus_connection_flush_sync(conn, nullptr, nullptr);
}

// GetAll of the service, as a text per property ("b true", "d 48.1", "x 17000"); empty on error.
inline std::map<std::string, std::string> get_all(bwc::harness::Millis timeout = bwc::harness::Millis(3000))
{
    auto fut = std::async(std::launch::async, [] {
        std::map<std::string, std::string> out;
        bwc::GCharPtr addr(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
        bwc::GObjectPtr<GDBusConnection> c(g_dbus_connection_new_for_address_sync(
            addr.get(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
        if (!c) return out;
        auto r = bwc::dbus::call(c.get(), service::kBusName, service::kObjectPath,
                                 "org.freedesktop.DBus.Properties", "GetAll",
                                 g_variant_new("(s)", service::kInterface), "(a{sv})", 2000);
        if (!r) return out;
        GVariantIter* it = nullptr;
        g_variant_get(r->get(), "(a{sv})", &it);
        const char* key;
        GVariant* v;
        while (g_variant_iter_next(it, "{&sv}", &key, &v)) {
            bwc::GCharPtr s(g_variant_print(v, FALSE));
            out[key] = std::string(g_variant_get_type_string(v)) + " " + s.get();
            g_variant_unref(v);
        }
        g_variant_iter_free(it);
        return out;
    });
    bwc::harness::wait_until(
        [&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, timeout);
    return fut.get();
}

// Records every PropertiesChanged of the service (the changed names, in order, per signal).
class ChangeLog {
public:
    explicit ChangeLog(GDBusConnection* conn)
        : sub_(conn, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged",
               service::kObjectPath, [this](const char*, const char*, const char*, GVariant* p) {
                   const char* iface;
                   GVariantIter* it;
                   GVariantIter* inv;
                   g_variant_get(p, "(&sa{sv}as)", &iface, &it, &inv);
                   std::vector<std::string> names;
                   const char* key;
                   GVariant* v;
                   while (g_variant_iter_next(it, "{&sv}", &key, &v)) {
                       names.push_back(key);
                       g_variant_unref(v);
                   }
                   g_variant_iter_free(it);
                   g_variant_iter_free(inv);
                   signals.push_back(names);
               })
    {
    }
    std::vector<std::vector<std::string>> signals;

private:
    bwc::dbus::SignalSubscription sub_;
};

// A fix signal sent by the account www (not gpsd, not root); the sender stays connected a few
// seconds, so that the receiver can ask the bus who it is. Says "sent" once it is out.
inline bwc::Result<std::unique_ptr<bwc::harness::Process>> forge_fix_as_www()
{
    return bwc::harness::Process::start({.argv = {"setpriv", "--reuid=www", "--regid=www",
                                                  "--clear-groups", "--", "/usr/bin/python3", "-c", R"py(
import sys, time
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)
args = GLib.Variant("(didddddddddddds)", (1700000100.0, 3, 0.0, 10.0, 20.0, 1.0, 0.0, 0.0, 0.0,
                                          0.0, 0.0, 0.0, 0.0, 0.0, "/dev/ttyS0"))
bus.emit_signal(None, "/org/gpsd", "org.gpsd", "fix", args)
bus.flush_sync(None)
print("sent", flush=True)
time.sleep(5)
)py"}, .name = "forger"});
}

} // namespace tolmund::testing
