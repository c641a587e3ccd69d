// The Bluetooth adapter through BlueZ: agent, power, the known devices, the scan for the sensor,
// removal of a pairing and the reports of disconnected devices. Failures are errors of the domain
// "adapter" whose messages the daemon logs.
#pragma once

#include "base/dbus.h"
#include "base/error.h"
#include "holster/gatt/gatt.h"

#include <functional>
#include <memory>
#include <string>

namespace bwc::vorlick {

inline constexpr const char* kAdapterDomain = "adapter";
inline constexpr const char* kAgentPath = "/org/bluez/AutoPinAgent";
inline constexpr const char* kNamePrefix = "YA ";
inline constexpr int kBluezTimeoutMs = 5000;

// Called with the address of a device whose "Connected" turned false.
using BluezDisconnectFn = std::function<void(const std::string& address)>;

struct AdapterRecord {
    GObjectPtr<GDBusConnection> conn;
    dbus::SignalSubscription subscription;
    std::unique_ptr<gatt::Adapter> gatt;
    std::string path;               // "/org/bluez/<name>"
    std::string discovered_address; // set by a scan (worker thread), read after its completion
    std::string adapter_address;
    std::string cached_address;
    bool paired = false;
    bool connected = false;
    BluezDisconnectFn on_disconnect;
};

// Whether `name` can name an adapter: a non-empty object-path element.
bool valid_adapter_name(const std::string& name);
// 17 characters, six colon-separated parts of hexadecimal digits only, each at most 255.
bool valid_mac(const std::string& address);
// The address of a device object path from its "dev_" element ("_" back to ":"); empty when the
// path has none.
std::string address_of_path(std::string_view path);

Result<std::unique_ptr<AdapterRecord>> adapter_open(GDBusConnection* conn, const std::string& name,
                                                    BluezDisconnectFn on_disconnect);
bool adapter_power(AdapterRecord* rec, const std::string& name, bool on, Error* error);
void adapter_remove_device(AdapterRecord* rec, const std::string& name, const std::string& address);
bool adapter_cached_devices(AdapterRecord* rec, const std::string& device_name, bool* paired, Error* error);

// Scans on a worker thread for "YA " + device name (letter case ignored); `done` runs on the
// calling thread's main context with the result: the discovered address or the failure.
using ScanDoneFn = std::function<void(Result<std::string> result)>;
void adapter_start_scan(const std::string& device_name, int discover_time, AdapterRecord* rec, ScanDoneFn done);
void adapter_scan_stop(AdapterRecord* rec);
void adapter_close(std::unique_ptr<AdapterRecord> rec);

} // namespace bwc::vorlick
