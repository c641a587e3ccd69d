/*
 * Holds the tables of effects and named actions and does the device work of uploading and starting
 * effects. An action names a device, a repeat count and an index into the effect table;
 * open_device uploads the effects in that same index order and stores the kernel's identifiers, so
 * the index also selects the identifier to give to play. System calls go through a DeviceIo, and
 * failures come back as non-zero errno values.
 */
#include "ff.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bwc::plimsor {

namespace {

constexpr int16_t kLong[] = {800, 125, 150, 0};
constexpr int16_t kShort[] = {250, 125, 150, 0};
constexpr int16_t kShortShortLong[] = {250, 125, 150, 0, 250, 125, 150, 0, 800, 125, 150, 0};
constexpr int16_t kDual[] = {250, 119, 250, 108, 150, 0};

// The position is the effect index used by the actions and by Opened::ids, so reordering the rows
// changes what each action plays. The last effect has no command-line name and is reached only
// through an action.
const Effect kEffects[kEffectCount] = {
    {"long", kLong},
    {"short", kShort},
    {"s2l", kShortShortLong},
    {nullptr, kDual},
};

// Columns are name, device, repeat count and effect index. BEEPER_S3 plays effect 1 three times,
// while BEEPER_S2_L plays effect 2 once because its repeats are part of the effect data.
constexpr Action kActions[] = {
    {"VIBRATOR_LONG", Device::kVibrator, 1, 0},
    {"VIBRATOR_SHORT", Device::kVibrator, 1, 1},
    {"VIBRATOR_S2", Device::kVibrator, 2, 1},
    {"VIBRATOR_S3", Device::kVibrator, 3, 1},
    {"VIBRATOR_S2_L", Device::kVibrator, 1, 2},
    {"BEEPER_LONG", Device::kBeeper, 1, 0},
    {"BEEPER_SHORT", Device::kBeeper, 1, 1},
    {"BEEPER_S2", Device::kBeeper, 2, 1},
    {"BEEPER_S3", Device::kBeeper, 3, 1},
    {"BEEPER_S2_L", Device::kBeeper, 1, 2},
    {"BEEPER_S5", Device::kBeeper, 5, 1},
    {"BEEPER_DUAL", Device::kBeeper, 1, 3},
};

} // namespace

const char* device_path(Device d) { return d == Device::kVibrator ? kVibratorPath : kBeeperPath; }
const char* device_name(Device d) { return d == Device::kVibrator ? "vibrator" : "beeper"; }

const Effect& effect(int index) { return kEffects[index]; }

// Adds up every second value, starting with the first. The short effect gives 250 + 150 = 400 ms,
// and s2l gives 400 + 400 + 950 = 1750 ms.
int effect_length_ms(int index)
{
    int sum = 0;
    const auto& data = kEffects[index].data;
    for (size_t i = 0; i + 1 < data.size(); i += 2) sum += data[i];
    return sum;
}

std::optional<int> effect_by_cli_name(std::string_view name)
{
    for (int i = 0; i < kEffectCount; ++i)
        if (kEffects[i].cli_name && name == kEffects[i].cli_name) return i;
    return std::nullopt;
}

std::span<const Action> actions() { return kActions; }

const Action* find_action(std::string_view name)
{
    for (const auto& a : kActions)
        if (name == a.name) return &a;
    return nullptr;
}

int DeviceIo::open(const char* path) { return ::open(path, O_RDWR | O_CLOEXEC); }
int DeviceIo::upload(int fd, ff_effect& e) { return ::ioctl(fd, EVIOCSFF, &e); }
ssize_t DeviceIo::write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
void DeviceIo::close(int fd) { ::close(fd); }

DeviceIo& system_io()
{
    static DeviceIo io;
    return io;
}

int open_device(DeviceIo& io, const char* path, Opened& out)
{
    // Reset first and given the descriptor only after the last upload, so fd stays -1 after a
    // failure.
    out = Opened{};
    int fd = io.open(path);
    if (fd < 0) return errno ? errno : EIO;
    for (int i = 0; i < kEffectCount; ++i) {
        ff_effect e{};
        e.type = FF_PERIODIC;
        // An id of -1 asks the kernel for a new effect; the upload writes the assigned identifier
        // back into e.id.
        e.id = -1;
        e.replay.length = uint16_t(effect_length_ms(i));
        e.u.periodic.waveform = FF_CUSTOM;
        e.u.periodic.custom_len = uint32_t(kEffects[i].data.size());
        // The kernel only reads the data during the upload.
        e.u.periodic.custom_data = const_cast<int16_t*>(kEffects[i].data.data());
        if (io.upload(fd, e) < 0) {
            int err = errno ? errno : EIO;
            io.close(fd); // the kernel drops the effects uploaded so far with the descriptor
            return err;
        }
        out.ids[size_t(i)] = e.id;
    }
    out.fd = fd;
    return 0;
}

int play(DeviceIo& io, int fd, int16_t effect_id, int count)
{
    input_event ev{};
    ev.type = EV_FF;
    ev.code = uint16_t(effect_id);
    ev.value = count;
    // Cleared so that an old value is not reported for this write. A short write, or a failure
    // that leaves errno at 0, becomes EIO, because 0 would mean success to the caller.
    errno = 0;
    ssize_t n = io.write(fd, &ev, sizeof ev);
    if (n == ssize_t(sizeof ev)) return 0;
    return n < 0 && errno ? errno : EIO;
}

} // namespace bwc::plimsor
