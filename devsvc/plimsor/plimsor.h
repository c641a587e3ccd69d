// The feedback service: a queue of actions per device, played one after another with a pause
// between them, each device on its own timer, and the bus object that feeds the queues.
#pragma once

#include "devsvc/authz/authz.h"

#include "ff.h"

#include "base/dbus.h"
#include "base/error.h"
#include "base/glib.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace bwc::plimsor {

inline constexpr const char* kBusName = "com.norv.Plimsor";
inline constexpr const char* kObjectPath = "/com/norv/Plimsor";
inline constexpr const char* kInterface = "com.norv.Plimsor";

// Pause after an action before the next one of the same device starts.
inline constexpr std::chrono::milliseconds kPause{500};
// A play that could not be written is tried again this much later.
inline constexpr std::chrono::milliseconds kRetry{500};
// Actions waiting per device; a request beyond this is refused.
inline constexpr size_t kMaxQueued = 32;

// The D-Bus error name for a system error number (as the bus library of the platform derives it:
// the standard names where there is one, "System.Error.<ENAME>" otherwise).
std::string errno_error_name(int err);

// Queues, devices and timers. Lives on the thread-default main context of the thread that
// creates it.
class Feedback {
public:
    explicit Feedback(DeviceIo& io = system_io());
    ~Feedback();
    Feedback(const Feedback&) = delete;
    Feedback& operator=(const Feedback&) = delete;

    // Creates the beeper's timer, then the vibrator's. Fails with the errno text.
    Status create_timers();

    // Opens the device and uploads its effects when it is disabled; returns 0 or the errno of the
    // failed step (the device stays disabled and nothing stays open).
    int enable(Device d);
    // Closes an enabled device. Its queued actions stay and play once it is enabled again.
    void disable(Device d);
    // Queues an action by exact name: 0, EINVAL for a name not in the table, ENOBUFS when the
    // device's queue is full. Nothing is queued for a disabled device (still 0).
    int action(std::string_view name);

    bool enabled(Device d) const { return dev(d).enabled; }
    bool busy(Device d) const { return dev(d).busy; }
    size_t queued(Device d) const { return dev(d).queue.size(); }

    // Called with each action's name when it starts ("perform NAME" on standard output by
    // default).
    void set_perform_hook(std::function<void(const char*)> hook) { perform_ = std::move(hook); }

private:
    struct Dev {
        Feedback* owner = nullptr;
        Device which;
        Opened opened;
        bool enabled = false;
        bool busy = false;
        int timer = -1;
        GSource* watch = nullptr;
        std::deque<const Action*> queue;
    };
    Dev& dev(Device d) { return devs_[int(d)]; }
    const Dev& dev(Device d) const { return devs_[int(d)]; }
    static gboolean on_timer(gint fd, GIOCondition, gpointer data);
    void service(Dev& d);
    bool arm(Dev& d, std::chrono::milliseconds after);
    void disarm(Dev& d);

    DeviceIo& io_;
    Dev devs_[kDeviceCount];
    std::function<void(const char*)> perform_;
};

// Who may call the protected methods.
using Authorizer = devsvc::Authorizer;
using PlatformAuthorizer = devsvc::PlatformAuthorizer;

inline constexpr const char* kErrorUnauthorized = "com.norv.bwc.Status.Error.Unauthorized";
inline constexpr const char* kErrorInternal = "com.norv.bwc.Status.Error.Internal";

// The bus object. Disabling a device is protected (action ids "com.norv.plimsor.disablevibrator"
// and "com.norv.plimsor.disablebeeper").
class Service {
public:
    Service(GDBusConnection* bus, Feedback& feedback, Authorizer& auth);
    // Exports the object.
    Status start();

private:
    void handle(const char* method, GDBusMethodInvocation* inv, GVariant* params);

    GObjectPtr<GDBusConnection> bus_;
    Feedback& feedback_;
    Authorizer& auth_;
    std::unique_ptr<dbus::ExportedObject> object_;
};

} // namespace bwc::plimsor
