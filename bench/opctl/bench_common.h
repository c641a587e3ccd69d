// What both operation-control benchmarks share: quantiles of a sample, a bus connection of the
// client's own, checked calls, and the bare client's two recorders on the recording service that
// the daemon's figures are set beside.
#pragma once

#include "base/dbus.h"
#include "base/glib.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace opctl_bench {

struct Quantiles {
    double median, p99;
};
inline Quantiles quantiles(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

inline bwc::GObjectPtr<GDBusConnection> own_connection()
{
    bwc::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
    return bwc::GObjectPtr<GDBusConnection>(g_dbus_connection_new_for_address_sync(
        address.get(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
}

inline bool call(GDBusConnection* c, const char* dest, const char* path, const char* iface, const char* method,
                 GVariant* args)
{
    auto r = bwc::dbus::call(c, dest, path, iface, method, args, nullptr, 90000);
    if (!r) ADD_FAILURE() << method << ": " << r.error().message();
    return bool(r);
}

// Two recorders of the bare client's own ("bare-bwc", "bare-scrubber") and the calls the daemon
// makes for both when a recording starts (StartRecording, then the status check).
struct BareRecorders {
    static constexpr const char* kService = "com.norv.recording.RecordingControl";
    static constexpr const char* kPath = "/com/norv/recording/RecordingControl";
    static constexpr const char* kNames[2] = {"bare-bwc", "bare-scrubber"};

    GDBusConnection* c = nullptr;
    std::string ids[2];

    void create()
    {
        for (int k = 0; k < 2; ++k) {
            auto r = bwc::dbus::call(c, kService, kPath, kService, "CreateRecorder",
                                     g_variant_new("(sssuubus)", kNames[k], kNames[k], "SD_DISK", 100u, 0u, TRUE, 0u, ""),
                                     "(s)", 60000);
            ASSERT_TRUE(r) << r.error().message();
            ids[k] = g_variant_get_string(r->child(0).get(), nullptr);
        }
    }
    // Starts both under one recording id; returns when the first StartRecording was answered.
    gint64 start(const char* uuid)
    {
        gint64 first = 0;
        for (int k = 0; k < 2; ++k) {
            call(c, kService, kPath, kService, "StartRecording", g_variant_new("(sss)", ids[k].c_str(), uuid, kNames[k]));
            if (k == 0) first = g_get_monotonic_time();
            call(c, kService, kPath, kService, "GetRecordersStatistics", nullptr);
        }
        return first;
    }
    void stop()
    {
        for (int k = 0; k < 2; ++k) call(c, kService, kPath, kService, "StopRecording", g_variant_new("(s)", ids[k].c_str()));
    }
    void destroy()
    {
        for (int k = 0; k < 2; ++k)
            call(c, kService, kPath, kService, "DestroyRecorder", g_variant_new("(s)", ids[k].c_str()));
    }
};

} // namespace opctl_bench
