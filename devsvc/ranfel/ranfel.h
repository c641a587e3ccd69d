// The camera's operating state service: publishes the state found at start and changes it by
// making another systemd target the default and rebooting.
#pragma once

#include "base/dbus.h"
#include "base/error.h"
#include "base/glib.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bwc::ranfel {

inline constexpr const char* kBusName = "com.norv.Ranfel1";
inline constexpr const char* kObjectPath = "/com/norv/Ranfel1";
inline constexpr const char* kInterface = "com.norv.Ranfel1";
inline constexpr const char* kErrorFailed = "com.norv.Ranfel1.Error.Failed";
inline constexpr const char* kChangeStateAction = "com.norv.ranfel1.changestate";
inline constexpr std::chrono::milliseconds kIdleExit{30000};

enum State : uint32_t { kActivation = 0, kDocked = 1, kOperation = 2 };

// The state of a default target ("bwc-docked.target" -> 1), by exact name.
std::optional<uint32_t> state_of_target(std::string_view default_target);
// The target name passed on a change ("bwc-docked"), or null above 2.
const char* target_of_state(uint32_t state);

// What a state change needs from the platform. Each returns the failure's message text.
class Platform {
public:
    virtual ~Platform() = default;
    virtual Status check_auth(const std::string& sender) = 0;
    virtual Status set_default_target(const std::string& target) = 0;
    virtual Status reboot() = 0;
};

// ChangeState: access check, argument check, default target, reboot. When the reboot fails the
// default target of `current` is put back, so the next start reports the state the camera is in.
// The error's message is the one the caller receives.
Status change_state(Platform& platform, uint32_t current, const std::string& sender,
                    uint32_t requested);

// The platform on the system bus: the access library and com.norv.Pordane.
class BusPlatform final : public Platform {
public:
    explicit BusPlatform(GDBusConnection* bus) : bus_(ref_object(bus)) {}
    Status check_auth(const std::string& sender) override;
    Status set_default_target(const std::string& target) override;
    Status reboot() override;

private:
    GObjectPtr<GDBusConnection> bus_;
};

// The default target through systemd's manager, with the start-up error texts.
Result<std::string> read_default_target(GDBusConnection* bus);

// The exported service with its idle exit.
class Service {
public:
    Service(GDBusConnection* bus, uint32_t state, Platform& platform,
            std::chrono::milliseconds idle = kIdleExit);
    ~Service();

    // Exports the object and takes the well-known name.
    Status start();
    // Serves on the thread-default main context until no message arrived for the idle time, then
    // tells systemd it is stopping, releases the name and answers what is still queued. Returns
    // the exit status.
    int run();

private:
    static gboolean on_idle_check(gpointer self);
    static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* msg, gboolean incoming,
                                    gpointer self);
    void handle_change_state(GDBusMethodInvocation* inv, GVariant* params);

    GObjectPtr<GDBusConnection> bus_;
    uint32_t state_;
    Platform& platform_;
    std::chrono::milliseconds idle_;
    std::unique_ptr<dbus::ExportedObject> object_;
    guint filter_ = 0;
    std::atomic<gint64> last_traffic_us_{0}; // monotonic; written by the bus thread, read on the loop
    GMainLoop* loop_ = nullptr;
};

} // namespace bwc::ranfel
