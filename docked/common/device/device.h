// Device identity: serial, hardware id, model and firmware version, read from the platform's
// device-information service.
#pragma once

#include "base/error.h"

#include <gio/gio.h>
#include <string>

namespace bwc::device {

struct Info {
    std::string Serial;
    std::string HwId;
    std::string Model;
    std::string FirmwareVersion;
};

inline constexpr const char* kService = "com.norv.BasicDeviceInfo1";
inline constexpr const char* kObject = "/com/norv/BasicDeviceInfo1";
inline constexpr const char* kInterface = "com.norv.BasicDeviceInfo1";
// The service answers from memory; a few seconds is ample.
inline constexpr int kGetAllTimeoutMs = 5000;

// Calls GetAll on the shared system-bus connection. A missing key gives the empty text.
Result<Info> GetInfo();
// The same on a given connection.
Result<Info> GetInfo(GDBusConnection* conn);

} // namespace bwc::device
