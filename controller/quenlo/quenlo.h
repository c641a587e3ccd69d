// The RFID check-out daemon's modules: the reader, which assembles badge tags from the key events
// of the USB reader (hexadecimal digits, then Enter), and the device manager's client, which
// delivers each tag as a JSON request and reads the JSON reply.
#pragma once

#include "base/error.h"
#include "base/glib.h"
#include "docked/common/logger/logger.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace bwc::quenlo {

inline constexpr const char* kDevicePath = "/dev/input/rfid";
inline constexpr const char* kBusName = "com.norv.backenddm";
inline constexpr const char* kInterface = "com.norv.backenddm.BwcCheckOut";
inline constexpr const char* kObjectPath = "/com/norv/backenddm/BwcCheckout";
// The device manager answers within this time, or the tag fails and the scan goes on.
inline constexpr int kTagCallTimeoutMs = 60000;
// A longer tag is no badge: it is dropped.
inline constexpr size_t kMaxTagLength = 256;
inline constexpr std::chrono::milliseconds kReadErrorPause{1000};

// The character of a key of the reader, or nullopt for a key outside the table.
std::optional<char> KeyChar(uint16_t code);

class RFIDReader {
public:
    // Reads input records from `fd` (not owned).
    RFIDReader(int fd, logger::Logger& log) : dev(fd), log_(log) {}
    // Assembles the next tag: true when one is complete, false on a read error (Error()).
    bool Scan();
    const std::string& Tag() const { return buffer; }
    const std::string& Error() const { return err; }

    bool shiftPressed = false;

private:
    // True when the record completes a tag.
    bool handleEvent(uint16_t type, uint16_t code, int32_t value);

    std::string buffer;
    bool overflow_ = false;
    int dev;
    std::string err;
    logger::Logger& log_;
};

// Opens the reader's device read-only.
Result<int> openUsbRFIDReaderDevice(const char* path = kDevicePath);

class DeviceManagerClient {
public:
    // `conn` is kept (referenced).
    DeviceManagerClient(GDBusConnection* conn, std::string bus_name, std::string iface, std::string path,
                        int timeout_ms = kTagCallTimeoutMs)
        : conn_(ref_object(conn)), bus_name_(std::move(bus_name)), iface(std::move(iface)),
          obj(std::move(path)), timeout_ms_(timeout_ms)
    {
    }
    // Sends {"Tag": tag}; a bus error, a reply that is not the response record or its "Error"
    // text is the failure.
    Status SendTag(const std::string& tag);

private:
    GObjectPtr<GDBusConnection> conn_;
    std::string bus_name_;
    std::string iface;
    std::string obj;
    int timeout_ms_;
};

Result<std::unique_ptr<DeviceManagerClient>> NewDeviceManagerClient(const std::string& bus_name,
                                                                    const std::string& iface,
                                                                    const std::string& path);

} // namespace bwc::quenlo
