// One connected holster sensor: connection, its services, battery and device-information reads,
// holster state notifications. Failures are errors of the domain "device".
#pragma once

#include "base/error.h"
#include "holster/gatt/gatt.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bwc::vorlick {

inline constexpr const char* kDeviceDomain = "device";
inline constexpr const char* kHolsterServiceUuid = "24fb18fd-c178-6fd4-17b6-be8ffca8c3c0";
inline constexpr const char* kHolsterStateUuid = "24fb2adf-c178-6fd4-17b6-be8ffca8c3c0";
inline constexpr const char* kBatteryServiceUuid = "0x180f";
inline constexpr const char* kDeviceInfoServiceUuid = "0x180a";
inline constexpr const char* kBatteryLevelUuid = "0x2a19";

enum ServiceFlags : unsigned { kBatteryService = 1, kDeviceInfoService = 2, kHolsterService = 4 };

struct SensorRecord {
    bool notification_active = false;
    unsigned services = 0;
    std::unique_ptr<gatt::Connection> connection;
    std::string holster_uuid = kHolsterStateUuid;
};

using DeviceInfo = std::vector<std::pair<std::string, std::string>>; // name -> value, table order
using NotificationFn = std::function<void(const std::string& uuid, const std::vector<uint8_t>& value)>;

// Up to 6 attempts, 1 s apart; `on_disconnect` runs on the main context when the sensor drops.
Result<std::unique_ptr<SensorRecord>> device_connect(const std::string& address, gatt::Adapter* adapter,
                                                     std::function<void()> on_disconnect);
bool device_register_notifications(SensorRecord* rec, NotificationFn handler, Error* error);
Result<int> device_get_battery_level(SensorRecord* rec);
Result<DeviceInfo> device_get_info(SensorRecord* rec);
void device_disonnect(std::unique_ptr<SensorRecord> rec);
bool device_check_notify_uuid(const SensorRecord* rec, const std::string& uuid);
bool device_battery_support(const SensorRecord* rec);
bool device_device_info_support(const SensorRecord* rec);
bool device_holster_support(const SensorRecord* rec);

} // namespace bwc::vorlick
