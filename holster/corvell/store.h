// BlueZ's stored pairings as the pairing state: one "info" key file per paired device below the
// adapter's storage directory, read into and replaced from the JSON state of the docked session.
#pragma once

#include "base/error.h"
#include "docked/holster/holster.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bwc::corvell {

inline constexpr const char* kBaseDir = "/etc/bluetooth/cache/lib/bluetooth";
inline constexpr const char* kSystemctl = "/usr/bin/systemctl";

// Six upper-case hexadecimal pairs separated by colons.
bool is_address(std::string_view name);
// group + "/" + key -> value; lines before the first group header use the empty group.
std::map<std::string, std::string> parsekv(std::string_view text);
// The device name of a "General/Name" value: a leading "YA " removed from a value longer than 2.
std::string device_name(const std::string& value);

// The first entry of `base` by name, when it is an adapter directory.
Result<std::string> selectDevicePath(const std::string& base);

// The file-system calls a replacement makes, so tests can fail one.
struct StoreOps {
    std::function<int(const char* from, const char* to)> rename;
};
StoreOps system_store_ops();

class Store {
public:
    explicit Store(std::string adapter_dir, StoreOps ops = system_store_ops())
        : dir_(std::move(adapter_dir)), ops_(std::move(ops)) {}

    // The devices stored now. A device without "General/Name" is left out; one whose file is
    // not valid UTF-8 too (with a warning: the JSON text cannot carry it unaltered).
    Result<dbusclient::State> GetState();
    // Replaces every stored device and the "cache" directory by `state`, all or nothing: every
    // entry is checked first, the new set is written and flushed in a staging directory, then
    // swapped in under a journal, so that a failure, or a restart, never leaves a mixture.
    Status SetState(const dbusclient::State& state);
    // Completes or undoes a replacement that a restart interrupted.
    Status recover();

    const std::string& dir() const { return dir_; }

private:
    Status swap_in(const std::vector<std::string>& old_names, const std::vector<std::string>& new_names);
    std::string dir_;
    StoreOps ops_;
};

} // namespace bwc::corvell
