// What the demo's step programs (sim-road, sim-field) share: the step and detail lines they print,
// reading a whole file, and ending the operating-state service the bus started on demand (as a
// reboot ends it; the next call starts one that reads the platform anew).
#pragma once

#include "tests/harness/harness.h"

#include <gio/gio.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace bwc::demo {

inline void step(const std::string& text) { std::printf("\n-- %s\n", text.c_str()), std::fflush(stdout); }

// One detail line below the step, indented.
template <typename... A> void say(const char* fmt, A... a)
{
    std::printf("   ");
    std::printf(fmt, a...);
    std::printf("\n");
    std::fflush(stdout);
}

inline std::string slurp(const std::string& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void stop_ranfel(GDBusConnection* bus)
{
    if (!bus) return;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                              g_variant_new("(s)", "com.norv.Ranfel1"), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return;  // not running
    guint32 pid = 0;
    g_variant_get(r, "(u)", &pid);
    g_variant_unref(r);
    if (pid > 1) kill(pid_t(pid), SIGTERM);
    (void)harness::wait_for_bus_name_gone("com.norv.Ranfel1", harness::Millis(5000));
}

} // namespace bwc::demo
