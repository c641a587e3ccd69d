// caldimo: turns the audit rows of recording accesses in a recording folder's database into one
// JSON audit file per accessed recording, in the folder's "audit" directory.
#pragma once

#include "base/error.h"

#include <glib.h>

#include <map>
#include <string>
#include <vector>

namespace caldimo {

inline constexpr const char* kVersion = "0.1a";
inline constexpr const char* kDefaultCurrentDir = "/var/spool/storage/SD_DISK/current";

// The platform's device-information service: `Get` with keys, answering an a{ss} dictionary.
class DeviceInfo {
public:
    virtual ~DeviceInfo() = default;
    virtual bwc::Result<std::map<std::string, std::string>> get(const std::vector<std::string>& keys) = 0;
};

// com.norv.BasicDeviceInfo1 on the system bus.
class BusDeviceInfo final : public DeviceInfo {
public:
    bwc::Result<std::map<std::string, std::string>> get(const std::vector<std::string>& keys) override;
};

struct Environment {
    DeviceInfo& device;
    std::string default_current_dir = kDefaultCurrentDir;
    GDateTime* now = nullptr;  // time of writing; null: the local time when the file is written
};

// The whole program: options, extraction, exit status.
int run(int argc, char** argv, const Environment& env);

// "%Y-%m-%dT%H:%M:%S.%06d" followed by "Z" or the offset ("+01", "-05:30").
std::string format_time(GDateTime* t);

} // namespace caldimo
