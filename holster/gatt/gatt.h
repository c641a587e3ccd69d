// Bluetooth LE GATT client over BlueZ's D-Bus API: adapter, LE scan, connection, primary services,
// characteristic reads by UUID and notifications. Failures are errors of the domain "gatt" whose
// code is a result code below and whose message is that code's text; the bus error behind one is
// logged at debug level.
#pragma once

#include "base/error.h"
#include "base/dbus.h"
#include "base/glib.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace bwc::gatt {

inline constexpr const char* kDomain = "gatt";
inline constexpr const char* kBluez = "org.bluez";

enum Code : int {
    kSuccess = 0,
    kInvalidParameter = 1,
    kNotFound = 2,
    kOutOfMemory = 3,
    kNotSupported = 4,
    kDeviceError = 5,
    kDbusError = 6,
    kBluezError = 7,
    kInternalError = 8,
};

// "No error", "Invalid parameter", ... "Internal error"; "Unknown error" for any other code.
const char* code_text(int code);
// An error of the domain "gatt" with that code and its text.
Error error(int code);
// The result code of an error (kSuccess for none, kInternalError for one from elsewhere).
int code_of(const Error& e);
// A failed BlueZ call: "org.bluez.Error.*" gives kBluezError, every other bus error kDbusError.
Error from_bus(const Error& e, const char* what);

// UUID text as BlueZ's clients compare it: a UUID of the Bluetooth base range is written as its
// short form ("0x180f", "0x2a19"), every other one as 36 lower-case characters.
std::string uuid_to_string(std::string_view uuid);
// Parses "0x180f", "180f" or a 36-character UUID into the 36-character lower-case form;
// kInvalidParameter for anything else.
Result<std::string> uuid_from_string(std::string_view text);
// Whether two UUID texts (any accepted form) name one UUID.
bool uuid_equal(std::string_view a, std::string_view b);

// "AA:BB:CC:DD:EE:FF" -> "dev_AA_BB_CC_DD_EE_FF".
std::string device_element(std::string_view address);

class Adapter {
public:
    // A device seen while scanning: its address and advertised name (may be empty).
    using Discovered = std::function<void(const std::string& address, const std::string& name)>;

    // The adapter "/org/bluez/<name>" on `conn`; kInvalidParameter for a name that is not an
    // object-path element, kNotFound when BlueZ has no such adapter.
    static Result<std::unique_ptr<Adapter>> open(GDBusConnection* conn, const std::string& name);
    ~Adapter();

    // LE discovery for `seconds`, blocking the calling thread (which runs a main context of its
    // own meanwhile). New devices and changed ones are reported to `cb` on this thread. Ends when
    // the time is over or scan_disable() is called (from any thread, also from inside `cb`);
    // discovery is stopped on BlueZ either way.
    Status scan_enable(const Discovered& cb, int seconds);
    // Ends a running scan_enable() (or the next one before it starts discovering).
    void scan_disable();

    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }
    GDBusConnection* connection() const { return conn_.get(); }

private:
    Adapter() = default;
    GObjectPtr<GDBusConnection> conn_;
    std::string name_, path_;
    std::mutex mu_;
    GMainLoop* scan_loop_ = nullptr; // the running scan's loop, under mu_
    bool stop_ = false;              // under mu_
};

class Connection {
public:
    using DisconnectFn = std::function<void()>;
    using NotifyFn = std::function<void(const std::string& uuid, const std::vector<uint8_t>& value)>;

    // One connection attempt to `address` (LE, public or random address); waits until BlueZ has
    // resolved the device's services. Callbacks are delivered on the calling thread's
    // thread-default main context.
    static Result<std::unique_ptr<Connection>> connect(Adapter& adapter, const std::string& address,
                                                       int timeout_ms = 10000);
    ~Connection();

    // Called once when the device's "Connected" turns false (not after disconnect()).
    void on_disconnect(DisconnectFn fn) { on_disconnect_ = std::move(fn); }
    // The UUID texts (uuid_to_string) of the primary services.
    Result<std::vector<std::string>> primary_services();
    // The value of the characteristic `uuid` (any accepted form); kNotFound when there is none.
    Result<std::vector<uint8_t>> read(const std::string& uuid);
    // Value changes of the device's characteristics while they notify (started here, or by another
    // client of BlueZ: "Notifying" true), with the characteristic's UUID text.
    void register_notification(NotifyFn fn) { on_notify_ = std::move(fn); }
    Status start_notification(const std::string& uuid);
    Status stop_notification(const std::string& uuid);
    Status disconnect();

    const std::string& address() const { return address_; }
    const std::string& path() const { return path_; }

private:
    Connection() = default;
    Status load_services();
    Result<std::string> char_path(const std::string& uuid);
    void on_properties(const char* path, GVariant* params);

    GObjectPtr<GDBusConnection> conn_;
    std::string address_, path_;
    bool connected_ = false;
    bool loaded_ = false;
    std::vector<std::string> services_;          // UUID texts
    std::map<std::string, std::string> chars_;   // 36-character UUID -> object path
    std::set<std::string> notifying_;            // object paths started here
    std::set<std::string> foreign_;              // object paths BlueZ reports as notifying
    DisconnectFn on_disconnect_;
    NotifyFn on_notify_;
    dbus::SignalSubscription sub_;
};

} // namespace bwc::gatt
