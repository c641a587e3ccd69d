// The platform's data-cache driver ("/dev/datacache0"), from which the light sensor's records are
// read. The driver's request codes and record layout are defined here once, for the whole system:
//
//   DC_IOC_DATA_CACHE_REGISTER    _IOWR('C', 1, RegisterRecord)  result: the registration id (>= 0)
//   DC_IOC_DATA_CACHE_READ        _IOWR('C', 2, ReadRequest)     the driver copies `count` records
//                                                                to the user address `records`
//   DC_IOC_DATA_CACHE_UNSUBSCRIBE _IOW('C', 3, int32_t)          ends the registration
//
// RegisterRecord is the client name in 12 bytes (NUL-padded) followed by four 32-bit words (the
// sensor client passes 0, 0, 1, 0). A sensor record is 16 signed 32-bit words; the light sample
// is the product of words 0 and 3. The descriptor polls readable while a new record is available.
// See README.md next to this file.
#pragma once

#include <linux/ioctl.h>

#include <cstdint>
#include <optional>
#include <string>

namespace bwc::mellrane::dc {

inline constexpr const char* kDevicePath = "/dev/datacache0";
inline constexpr const char* kSensorClient = "sensor_data";
inline constexpr size_t kNameSize = 12;
inline constexpr size_t kRecordWords = 16;

struct RegisterRecord {
    char name[kNameSize];
    uint32_t words[4];
};
static_assert(sizeof(RegisterRecord) == 28);

struct ReadRequest {
    int32_t id;
    uint32_t count;
    uint64_t records; // user address of `count` SensorRecords
};
static_assert(sizeof(ReadRequest) == 16);

struct SensorRecord {
    int32_t words[kRecordWords];
};

inline constexpr unsigned long DC_IOC_DATA_CACHE_REGISTER = _IOWR('C', 1, RegisterRecord);
inline constexpr unsigned long DC_IOC_DATA_CACHE_READ = _IOWR('C', 2, ReadRequest);
inline constexpr unsigned long DC_IOC_DATA_CACHE_UNSUBSCRIBE = _IOW('C', 3, int32_t);

// The light sample of a record: words 0 and 3 multiplied without overflow. A product above the
// 32-bit range is the darkest sample there is (INT32_MAX); a negative product is no sample.
std::optional<int32_t> light_sample(const SensorRecord& r);

// An open driver with one registration.
class Driver {
public:
    Driver() = default;
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Opens the device read-write; the errno on failure.
    int open(const char* path = kDevicePath);
    // Registers a client name; the id, or the negative errno.
    int register_client(const char* name);
    // Reads one record for the registration; 0 or the errno.
    int read(SensorRecord& out);
    // Ends the registration and closes the device.
    void close();

    int fd() const { return fd_; }
    int id() const { return id_; }

private:
    int fd_ = -1;
    int id_ = -1;
};

} // namespace bwc::mellrane::dc
