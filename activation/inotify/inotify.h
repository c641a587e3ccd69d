// A small file-system notification package over the kernel's inotify interface: one blocking
// descriptor, watches added and removed by path, events read as (descriptor, mask, file name).
#pragma once

#include "base/error.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace bwc::inotify {

inline constexpr uint32_t kModify = 0x2;       // IN_MODIFY
inline constexpr uint32_t kCloseWrite = 0x8;   // IN_CLOSE_WRITE
inline constexpr uint32_t kMovedTo = 0x80;     // IN_MOVED_TO
inline constexpr uint32_t kCreate = 0x100;     // IN_CREATE
inline constexpr uint32_t kIgnored = 0x8000;   // IN_IGNORED: the watch was removed

struct Event {
    int32_t Descriptor = 0;
    uint32_t Mask = 0;
    std::string FileName;  // empty for events about the watched directory itself
};

// Parses kernel event records (little-endian headers of 16 bytes, then the zero-padded name).
// Events of removed watches are left out.
Result<std::vector<Event>> ParseEvents(std::span<const uint8_t> bytes);

class Watcher {
public:
    static Result<Watcher> New();
    Watcher(Watcher&& o) noexcept : fd_(o.fd_), eventsBufferSize_(o.eventsBufferSize_) { o.fd_ = -1; }
    Watcher& operator=(Watcher&&) = delete;
    Watcher(const Watcher&) = delete;
    ~Watcher() { (void)Close(); }

    Result<int> Add(const std::string& path, uint32_t mask);
    Status Remove(int descriptor);
    // Closes the descriptor once; closing a closed watcher succeeds.
    Status Close();
    // Blocks until the kernel delivers events; one read of up to eventsBufferSize bytes.
    Result<std::vector<Event>> Read();

    int fd() const { return fd_; }

private:
    explicit Watcher(int fd) : fd_(fd) {}
    int fd_ = -1;
    uint32_t eventsBufferSize_ = 2048;
};

} // namespace bwc::inotify
