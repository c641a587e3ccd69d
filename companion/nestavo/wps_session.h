// WPS push-button session: started by the worker, followed on the main loop through the
// supplicant's events, and finished on the thread "wps_save", which keeps only the new network,
// has the supplicant save its configuration and asks the network daemon to store the result. A
// session that fails, times out, or succeeds without the new network connecting restores the
// network that was in use before.
#pragma once

#include "companion/nestavo/supplicant_monitor.h"

#include <glib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace nestavo {

class WpsSession {
public:
    // The configuration file and the interface the network daemon is told about are those of
    // "eth1", whatever interface the daemon supervises.
    static constexpr const char* kConfigFile = "/var/run/wpa_supplicant/eth1.conf";
    static constexpr const char* kSavedInterface = "eth1";
    static constexpr const char* kNetworkDaemonAddress = "unix:path=/run/carnowd/internal";
    static constexpr guint kTimeoutMs = 120000;
    static constexpr size_t kListReplyMax = 4095;

    // Event names of the subscription, by index.
    enum EventIndex : size_t {
        kCredReceived = 0,
        kSuccess = 1,
        kTimeout = 2,
        kApAvailable = 3,
        kConnected = 4,
    };

    // `on_session` receives the session flag each time it is passed on (any thread).
    // `timeout_ms` is the session's time limit (tests shorten it).
    WpsSession(SupplicantMonitor& supplicant, std::function<void(bool active)> on_session,
               guint timeout_ms = kTimeoutMs);
    ~WpsSession();
    WpsSession(const WpsSession&) = delete;
    WpsSession& operator=(const WpsSession&) = delete;

    // Subscribes the event handler; the timeout runs on the calling thread's default context.
    void attach();
    // Cancels the timeout and the subscription and waits for a running save.
    void detach();

    // Worker thread: starts a session; false when it was refused or could not be started.
    bool start();

    bool active() const;

    // Main thread: one supplicant event of the subscription.
    void on_event(size_t index, const std::string& text);

private:
    void start_timeout();
    void cancel_timeout();
    void fail();        // restore the previous network and end the session
    void end_session();
    void save(int new_id); // the thread "wps_save"
    bool new_network_connected(int* new_id);

    SupplicantMonitor& supplicant_;
    std::function<void(bool)> on_session_;
    guint timeout_ms_;
    GMainContext* context_ = nullptr;
    int subscription_ = -1;

    mutable std::mutex mutex_;
    bool active_ = false;
    bool succeeded_ = false;
    bool saving_ = false;
    int previous_id_ = -1;
    int new_id_ = -1;
    GSource* timeout_ = nullptr;
    std::thread save_thread_;
};

// Calls SaveWpsPbcConfig(interface) on "/" of com.norv.Net.Internal over a private connection to
// `address`; false with `error` set when connecting or the call fails.
bool save_wps_pbc_config(const char* address, const char* interface, std::string* error);

} // namespace nestavo
