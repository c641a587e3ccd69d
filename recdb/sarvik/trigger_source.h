// The Trigger signal of the operation control daemon, accepted only from the connection that owns
// its bus name and only at its object path; a signal forged by any other client is dropped.
#pragma once

#include "base/dbus.h"
#include "base/glib.h"

#include <functional>
#include <string>

namespace sarvik {

inline constexpr const char* kTriggerBusName = "com.norv.bwc.OperationTriggers";
inline constexpr const char* kTriggerPath = "/com/norv/bwc/OperationTriggers";
inline constexpr const char* kTriggerInterface = "com.norv.bwc.OperationTriggers";

class TriggerSource {
public:
    using Handler = std::function<void(GVariant* params)>;
    TriggerSource(GDBusConnection* conn, Handler handler);
    ~TriggerSource();
    TriggerSource(const TriggerSource&) = delete;
    TriggerSource& operator=(const TriggerSource&) = delete;

private:
    void on_signal(const char* sender, const char* path, GVariant* params);
    std::string current_owner();

    bwc::GObjectPtr<GDBusConnection> conn_;
    Handler handler_;
    std::string owner_;  // unique name of the trigger service's connection, "" when unknown
    guint watch_ = 0;
    bwc::dbus::SignalSubscription sub_;
};

} // namespace sarvik
