// Client of the platform's LED controller (com.norv.LEDController at /com/norv/LEDController):
// named LED states and the global brightness.
//
// Every call is one bus call with the caller's timeout. A failure is logged once with the
// caller's text and returned, so the caller can go on (or log in its own words); nothing is
// retried.
#pragma once

#include "base/dbus.h"
#include "base/error.h"
#include "base/glib.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bwc::led {

inline constexpr const char* kService = "com.norv.LEDController";
inline constexpr const char* kPath = "/com/norv/LEDController";
inline constexpr const char* kInterface = "com.norv.LEDController";

// The bus library's default call timeout; callers with a timeout of their own pass it instead.
inline constexpr int kDefaultTimeoutMs = dbus::kDefaultTimeoutMs;
inline constexpr uint32_t kMaxLevel = 255;
// The pulse length every caller passes as the second argument of PulseGlobalBrightness.
inline constexpr uint32_t kPulseMs = 500;

class Client {
public:
    // Receives each failure line ("<caller's text>: <error>"). The default logs a GLib warning.
    using Log = std::function<void(const std::string& line)>;

    explicit Client(GObjectPtr<GDBusConnection> bus, Log log = {});
    // A client on the process's shared system-bus connection.
    static Result<Client> on_system_bus(Log log = {});

    // `what` is the caller's text for the log line and the returned error ("" for a default).
    Status set_state(const std::string& state, std::string_view what = {},
                     int timeout_ms = kDefaultTimeoutMs) const;
    Status cancel_state(const std::string& state, std::string_view what = {},
                        int timeout_ms = kDefaultTimeoutMs) const;
    // Either list may be empty.
    Status replace_state(const std::vector<std::string>& set,
                         const std::vector<std::string>& cancel, std::string_view what = {},
                         int timeout_ms = kDefaultTimeoutMs) const;
    // Levels above 255 are refused without a call.
    Status set_global_brightness(uint32_t level, std::string_view what = {},
                                 int timeout_ms = kDefaultTimeoutMs) const;
    Status pulse_global_brightness(uint32_t level, std::string_view what = {},
                                   int timeout_ms = kDefaultTimeoutMs) const;

    GDBusConnection* connection() const { return bus_.get(); }

private:
    Status call(const char* method, GVariant* params, std::string_view what, int timeout_ms) const;
    Status failed(Error e, const char* method, std::string_view what) const;

    std::shared_ptr<GDBusConnection> bus_;
    Log log_;
};

} // namespace bwc::led
