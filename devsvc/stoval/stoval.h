// The helmet LED service: switches the red front LED of an attached helmet camera on, off or to
// blinking by writing its sysfs files.
#pragma once

#include "devsvc/authz/authz.h"

#include "base/dbus.h"
#include "base/error.h"
#include "base/glib.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace bwc::stoval {

inline constexpr const char* kBusName = "com.norv.bwc.Stoval";
inline constexpr const char* kObjectPath = "/com/norv/bwc/Stoval";
inline constexpr const char* kInterface = "com.norv.bwc.Stoval";
inline constexpr const char* kSetLedAction = "com.norv.bwc.stoval.setrq5804led";
inline constexpr const char* kErrorUnauthorized = "com.norv.bwc.Status.Error.Unauthorized";
inline constexpr const char* kErrorInternal = "com.norv.bwc.Status.Error.Internal";

// The LED's files.
struct LedFiles {
    std::string brightness = "/sys/class/leds/helmet_front:red/brightness";
    std::string trigger = "/sys/class/leds/helmet_front:red/trigger";
};

// Where messages go: a syslog priority and the text.
using Log = std::function<void(int priority, const std::string& text)>;
Log syslog_log();

// Writes `text` to `path` in one write, without a newline; false (with the error logged) when the
// file cannot be opened or the whole text was not written.
bool write_file(const std::string& path, std::string_view text, const Log& log);

// Applies a mode ("on", "off", "flash", compared exactly); false for any other mode or a failed
// write.
bool set_led(const LedFiles& files, std::string_view mode, const Log& log);

// Who may switch the LED.
using Authorizer = devsvc::Authorizer;
using PlatformAuthorizer = devsvc::PlatformAuthorizer;

// The bus object with its one protected method, SetRQ5804LED.
class Service {
public:
    Service(GDBusConnection* bus, Authorizer& auth, Log log, LedFiles files = {});
    Status start();

private:
    void handle(GDBusMethodInvocation* inv, GVariant* params);

    GObjectPtr<GDBusConnection> bus_;
    Authorizer& auth_;
    Log log_;
    LedFiles files_;
    std::unique_ptr<dbus::ExportedObject> object_;
};

} // namespace bwc::stoval
