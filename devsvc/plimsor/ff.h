// The feedback devices: the vibrator and the beeper are force-feedback input devices. Each gets the
// same four custom effects uploaded when it is opened; an action plays one effect a number of times
// on one device.
#pragma once

#include <linux/input.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <sys/types.h>

namespace bwc::plimsor {

enum class Device { kVibrator = 0, kBeeper = 1 };
inline constexpr int kDeviceCount = 2;

inline constexpr const char* kVibratorPath = "/dev/input/by-path/platform-vibrator-event";
inline constexpr const char* kBeeperPath = "/dev/input/by-path/platform-beeper-event";

const char* device_path(Device d);
const char* device_name(Device d); // "vibrator", "beeper"

inline constexpr int kEffectCount = 4;

// One custom effect: (duration in ms, level) pairs, read by the driver as signed 16-bit values.
struct Effect {
    const char* cli_name; // name on the command line, or null when it has none
    std::span<const int16_t> data;
};
const Effect& effect(int index);
// The replay length of an effect: the sum of the durations of its pairs.
int effect_length_ms(int index);
// The effect index of a command-line name ("long", "short", "s2l").
std::optional<int> effect_by_cli_name(std::string_view name);

struct Action {
    const char* name;
    Device device;
    int count;
    int effect;
};
std::span<const Action> actions();
// Exact, case-sensitive lookup.
const Action* find_action(std::string_view name);

// The system calls on a device, so a test can make one of them fail.
class DeviceIo {
public:
    virtual ~DeviceIo() = default;
    virtual int open(const char* path);                      // descriptor or -1 with errno
    virtual int upload(int fd, ff_effect& e);                // 0 or -1 with errno
    virtual ssize_t write(int fd, const void* buf, size_t n); // like write(2)
    virtual void close(int fd);
};
DeviceIo& system_io();

// An opened device: its descriptor and the kernel's identifiers of the four effects.
struct Opened {
    int fd = -1;
    std::array<int16_t, kEffectCount> ids{};
};

// Opens the device read-write and uploads the four effects in index order. On failure returns the
// errno of the failed step and closes what it opened.
int open_device(DeviceIo& io, const char* path, Opened& out);

// Starts an effect: one force-feedback event with the effect's identifier and the repeat count.
// Returns 0 or the errno of the failed (or short) write.
int play(DeviceIo& io, int fd, int16_t effect_id, int count);

} // namespace bwc::plimsor
