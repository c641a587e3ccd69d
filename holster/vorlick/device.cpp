/*
 * Wraps one GATT connection to a holster sensor in a SensorRecord. device_connect() makes the link
 * and records the services found as bit flags, which the later calls test before they use a
 * service. Notifications are started on that record, and battery and information reads go through
 * its connection. device_disonnect() takes the record back, undoes the notifications and closes
 * the link.
 */
#include "holster/vorlick/device.h"

#include <glib.h>

#include <chrono>
#include <thread>

namespace bwc::vorlick {
namespace {

constexpr int kTries = 6;

Error device_error(std::string message) { return Error(std::move(message), kDeviceDomain); }

struct InfoField {
    const char* name;
    const char* uuid;
};
constexpr InfoField kInfo[] = {
    {"Manufacturer name", "00002a29-0000-1000-8000-00805f9b34fb"},
    {"Model number", "00002a24-0000-1000-8000-00805f9b34fb"},
    {"Hardware revision", "00002a27-0000-1000-8000-00805f9b34fb"},
    {"Firmware revision", "00002a26-0000-1000-8000-00805f9b34fb"},
};

} // namespace

// Blocks the calling thread while it retries. With six tries and no pause after the last, a device
// that cannot be reached costs five seconds of sleep on top of the attempts themselves. The caller
// gets either a record with a live connection and its services filled in, or an error and no
// connection to clean up.
Result<std::unique_ptr<SensorRecord>> device_connect(const std::string& address, gatt::Adapter* adapter,
                                                     std::function<void()> on_disconnect)
{
    if (!adapter || address.empty()) {
        g_critical("device_connect: no adapter or address");
        return fail(device_error("Invalid parameter"));
    }
    std::unique_ptr<gatt::Connection> conn;
    for (int i = 1; i <= kTries && !conn; ++i) {
        auto c = gatt::Connection::connect(*adapter, address);
        if (c) {
            conn = std::move(*c);
            break;
        }
        g_debug("Connection to '%s' failed (attempt %d): %s", address.c_str(), i, c.error().message().c_str());
        if (i < kTries) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (!conn) return fail(device_error(strprintf("Connection to '%s' failed", address.c_str())));
    auto rec = std::make_unique<SensorRecord>();
    conn->on_disconnect(std::move(on_disconnect));
    auto services = conn->primary_services();
    if (!services) {
        // The link is up but of no use without its services, so it is closed here; a failure to
        // close is only logged and the caller still gets the service error.
        if (auto d = conn->disconnect(); !d)
            g_warning("Failed to disconnect from device '%s': %s", address.c_str(), d.error().message().c_str());
        return fail(device_error(strprintf("Failed to get primary services on device '%s': %s", address.c_str(),
                                           services.error().message().c_str())));
    }
    // Flags combine, and unknown services are ignored: a sensor with battery and holster services
    // gets 1 | 4 = 5.
    for (const auto& uuid : *services) {
        if (uuid == kDeviceInfoServiceUuid) rec->services |= kDeviceInfoService;
        if (uuid == kBatteryServiceUuid) rec->services |= kBatteryService;
        if (uuid == kHolsterServiceUuid) rec->services |= kHolsterService;
    }
    rec->connection = std::move(conn);
    return rec;
}

// A sensor without the holster service yields true with nothing started, so success alone does not
// prove that notifications will come; connect_to_device() checks for the service first.
bool device_register_notifications(SensorRecord* rec, NotificationFn handler, Error* error)
{
    if (!rec || !rec->connection) {
        g_critical("device_register_notifications: no sensor");
        return false;
    }
    if (!(rec->services & kHolsterService)) return true;
    auto uuid = gatt::uuid_from_string(rec->holster_uuid);
    if (!uuid) {
        if (error) *error = device_error(strprintf("Could not convert UUID string '%s': %s", rec->holster_uuid.c_str(),
                                                   uuid.error().message().c_str()));
        return false;
    }
    // The handler is in place before notifications start, so that the first one is not lost.
    rec->connection->register_notification(std::move(handler));
    if (auto s = rec->connection->start_notification(*uuid); !s) {
        if (error) *error = device_error(strprintf("Could not start notification: %s", s.error().message().c_str()));
        return false;
    }
    // Set only after a successful start; device_disonnect() uses it to decide whether there is
    // anything to stop.
    rec->notification_active = true;
    return true;
}

// Returns the single byte unchanged, so 0 to 255 is possible; limiting it to a percentage is left
// to battery_text(). An empty or longer value is an error.
Result<int> device_get_battery_level(SensorRecord* rec)
{
    if (!rec || !rec->connection) {
        g_critical("device_get_battery_level: no sensor");
        return fail(device_error("Invalid parameter"));
    }
    if (!(rec->services & kBatteryService)) return fail(device_error("The service is not supported"));
    auto v = rec->connection->read(kBatteryLevelUuid);
    if (!v) return fail(device_error(strprintf("Failed to read level: %s", v.error().message().c_str())));
    if (v->size() != 1) return fail(device_error(strprintf("Invalid data length: %ld", long(v->size()))));
    return int((*v)[0]);
}

// Each field is read on its own, and one that fails or is empty is left out. With a valid record
// the call therefore succeeds even if nothing could be read, and the list may be empty.
Result<DeviceInfo> device_get_info(SensorRecord* rec)
{
    if (!rec || !rec->connection) {
        g_critical("device_get_info: no sensor");
        return fail(device_error("Invalid parameter"));
    }
    DeviceInfo out;
    for (const auto& f : kInfo) {
        auto uuid = gatt::uuid_from_string(f.uuid);
        if (!uuid) {
            g_warning("Failed to convert UUID string '%s': %s", f.uuid, uuid.error().message().c_str());
            continue;
        }
        auto v = rec->connection->read(*uuid);
        if (!v) {
            g_debug("Failed to get device information for '%s': %s", f.name,
                    strprintf("Failed to read characteristics: %s", v.error().message().c_str()).c_str());
            continue;
        }
        if (v->empty()) continue;
        // The value is raw bytes without a terminator, so the string is built from its length.
        std::string text(v->begin(), v->end());
        g_debug("'%s'='%s'", f.name, text.c_str());
        out.emplace_back(f.name, std::move(text));
    }
    return out;
}

// Takes ownership, so the record is gone afterwards whatever fails. A null record is accepted,
// which lets shut_down() call this when no sensor was ever connected.
void device_disonnect(std::unique_ptr<SensorRecord> rec)
{
    if (!rec || !rec->connection) return;
    // Stopping needs the link, so it comes before the disconnect; if it fails, the disconnect
    // still goes ahead.
    if (rec->notification_active) {
        if (auto s = rec->connection->stop_notification(rec->holster_uuid); !s)
            g_warning("Failed to stop notification on device: %s", s.error().message().c_str());
        rec->notification_active = false;
    }
    if (auto d = rec->connection->disconnect(); !d) g_warning("Failed to disconnect: %s", d.error().message().c_str());
}

// A null record matches nothing, so a notification that arrives without a stored sensor is
// rejected.
bool device_check_notify_uuid(const SensorRecord* rec, const std::string& uuid)
{
    return rec && gatt::uuid_equal(uuid, rec->holster_uuid);
}
// The three service tests read the flags recorded at connection time and do not ask the device
// again; a null record counts as no support.
bool device_battery_support(const SensorRecord* rec) { return rec && (rec->services & kBatteryService); }
bool device_device_info_support(const SensorRecord* rec) { return rec && (rec->services & kDeviceInfoService); }
bool device_holster_support(const SensorRecord* rec) { return rec && (rec->services & kHolsterService); }

} // namespace bwc::vorlick
