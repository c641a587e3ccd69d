// For system tests inside the sandbox: the fake bluetoothd (python3-dbusmock with the template
// holster_bluez.py) started as a child of the test, and a client of its org.bluez.Mock controls.
#pragma once

#include "base/error.h"
#include "base/glib.h"
#include "tests/harness/harness.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bwc::sim {

// The holster sensor's services, as BlueZ shows them once connected.
inline constexpr const char* kHolsterService = "24fb18fd-c178-6fd4-17b6-be8ffca8c3c0";
inline constexpr const char* kHolsterState = "24fb2adf-c178-6fd4-17b6-be8ffca8c3c0";
inline constexpr const char* kBatteryService = "0000180f-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kBatteryLevel = "00002a19-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kDeviceInfoService = "0000180a-0000-1000-8000-00805f9b34fb";

struct Characteristic {
    std::string uuid;
    std::vector<uint8_t> value;
};
struct Service {
    std::string uuid;
    std::vector<Characteristic> chars;
};

class FakeBluez {
public:
    // Starts the fake (with /usr/bin/python3) and waits until it owns org.bluez.
    static Result<std::unique_ptr<FakeBluez>> start(harness::Millis timeout = harness::Millis(15000));

    // An adapter "/org/bluez/<name>" with the given address; returns its path.
    Result<std::string> add_adapter(const std::string& name, const std::string& address);
    // A device BlueZ knows (listed by the object manager); returns its path.
    Result<std::string> add_device(const std::string& adapter, const std::string& address,
                                   const std::string& name, bool paired);
    // The GATT services the device at `path` shows once connected.
    Status set_layout(const std::string& path, const std::vector<Service>& services);
    // Time between Connect and ServicesResolved of the device at `path` (50 ms unless set).
    Status set_resolve_delay(const std::string& path, unsigned ms);
    // A device advertising `name`, seen while the adapter discovers.
    Status advertise(const std::string& adapter, const std::string& address, const std::string& name);
    // The next `count` calls of `what` ("Powered", "RemoveDevice", "Connect", "ReadValue",
    // "StartDiscovery", "SetDiscoveryFilter", "RequestDefaultAgent") answer `error_name`.
    Status fail_next(const std::string& what, unsigned count, const std::string& error_name);
    // A new value of a characteristic of a connected device (sent while notifying).
    Status notify(const std::string& path, const std::string& uuid, const std::vector<uint8_t>& value);
    // Another client starts notifications of a characteristic ("Notifying" turns true).
    Status start_foreign_notify(const std::string& path, const std::string& uuid);
    // The device's "Connected" turns false.
    Status drop_connection(const std::string& path);
    // The calls the fake served or refused, in order ("Member argument...").
    std::vector<std::string> calls();
    // How many calls begin with `prefix`.
    int count(const std::string& prefix);

    // "/org/bluez/<adapter>/dev_AA_BB_..." of an address.
    static std::string device_path(const std::string& adapter, const std::string& address);
    // A sensor with the holster, battery and device-information services.
    static std::vector<Service> sensor_layout(uint8_t battery = 87);

    GDBusConnection* bus() const { return bus_.get(); }

private:
    FakeBluez() = default;
    Result<Variant> mock(const char* method, GVariant* args, const char* reply);
    std::unique_ptr<harness::Process> process_;
    GObjectPtr<GDBusConnection> bus_;
};

} // namespace bwc::sim
