// The core-dump subscription service: keeps the one subscriber in the subscriber file, answers
// Subscribe and Unsubscribe after the access check, and stops after an idle time without calls.
#pragma once

#include "base/dbus.h"
#include "base/glib.h"

#include <chrono>
#include <memory>
#include <string>

namespace bwc::ulvenor {

inline constexpr const char* kBusName = "com.norv.Ulvenor1";
inline constexpr const char* kObjectPath = "/com/norv/Ulvenor1";
inline constexpr const char* kInterface = "com.norv.Ulvenor1";
inline constexpr const char* kSubscribeAction = "com.norv.ulvenor1.subscribe";
inline constexpr const char* kUnsubscribeAction = "com.norv.ulvenor1.unsubscribe";
inline constexpr std::chrono::milliseconds kIdleStop{10000};

enum AppError { kFailed = 0, kInvalidArgument = 1, kTooManySubscribers = 2, kNotSubscribed = 3 };
// "ulvenor-app-error-quark", registered as com.norv.Ulvenor1.Error.* on first use.
GQuark app_error_quark();

class Service {
public:
    explicit Service(std::string subscriber_file, std::chrono::milliseconds idle = kIdleStop);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Owns the name on the system bus and serves on the thread-default main context until the
    // idle timer, a termination signal, or the loss of the name stops it. Returns the exit status.
    int run();

private:
    static void on_bus_acquired(GDBusConnection* conn, const gchar* name, gpointer self);
    static void on_name_lost(GDBusConnection* conn, const gchar* name, gpointer self);
    static gboolean on_stop(gpointer self);

    void restart_idle_timer();
    void stop();
    void give_up_name();
    void handle_subscribe(GDBusMethodInvocation* inv, GVariant* params);
    void handle_unsubscribe(GDBusMethodInvocation* inv, GVariant* params);
    // Access check and path validation shared by both methods; on failure the error is set.
    bool admit(GDBusMethodInvocation* inv, const char* action, const char* path, GError** error);

    std::string file_;
    std::chrono::milliseconds idle_;
    GMainLoop* loop_ = nullptr;
    guint owner_id_ = 0;
    guint idle_id_ = 0;
    guint signal_ids_[3] = {0, 0, 0};
    GDBusConnection* conn_ = nullptr; // borrowed from the name owner while it is held
    std::unique_ptr<dbus::ExportedObject> object_;
};

} // namespace bwc::ulvenor
