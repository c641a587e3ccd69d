// morsk: waits until systemd reports the storage mount unit of a disk as active. The one argument
// is the disk's part of the unit's object path, already in systemd's object-path escaping
// ("SD_5fDISK" for the unit "var-spool-storage-SD_DISK.mount"). ActiveState is read up to 600
// times, 100 ms apart; exit status 0 as soon as it is exactly "active", 1 otherwise.
#include <systemd/sd-bus.h>

#include <cstdio>
#include <memory>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr const char* kPathFormat = "/org/freedesktop/systemd1/unit/var_2dspool_2dstorage_2d%s_2emount";
constexpr size_t kMaxPath = 79;
constexpr int kAttempts = 600;
constexpr uint64_t kCallTimeoutUs = 60ULL * 1000 * 1000;
constexpr long kPauseNs = 100L * 1000 * 1000;

struct BusUnref {
    void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};

// Builds the property read; prints the failure and returns null when it cannot be made.
sd_bus_message* build_call(sd_bus* bus, const char* path)
{
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus, &m, "org.freedesktop.systemd1", path,
                                           "org.freedesktop.DBus.Properties", "Get");
    if (r < 0) {
        std::fprintf(stderr, "Failed to create D-Bus message: %s\n", std::strerror(-r));
        return nullptr;
    }
    r = sd_bus_message_append(m, "ss", "org.freedesktop.systemd1.Unit", "ActiveState");
    if (r < 0) {
        std::fprintf(stderr, "Failed to set D-Bus message parameters: %s\n", std::strerror(-r));
        sd_bus_message_unref(m);
        return nullptr;
    }
    return m;
}

enum class Attempt { Active, NotActive, Fatal };

Attempt read_state(sd_bus* bus, const char* path)
{
    // A sent message is sealed with its serial, so every attempt sends a new one.
    std::unique_ptr<sd_bus_message, MessageUnref> call(build_call(bus, path));
    if (!call) return Attempt::Fatal;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call(bus, call.get(), kCallTimeoutUs, &error, &raw);
    std::unique_ptr<sd_bus_message, MessageUnref> reply(raw);
    if (r < 0) {
        std::fprintf(stderr, "Failed to send DBus message: %s\n",
                     error.message ? error.message : std::strerror(-r));
        sd_bus_error_free(&error);
        return Attempt::NotActive;
    }
    sd_bus_error_free(&error);
    r = sd_bus_message_enter_container(reply.get(), 'v', "s");
    if (r < 0) {
        std::fprintf(stderr, "Failed to unpack DBus reply: %s\n", std::strerror(-r));
        return Attempt::NotActive;
    }
    const char* state = nullptr;
    r = sd_bus_message_read(reply.get(), "s", &state);
    if (r < 0) {
        std::fprintf(stderr, "Failed to parse DBus reply: %s\n", std::strerror(-r));
        return Attempt::NotActive;
    }
    return std::strcmp(state, "active") == 0 ? Attempt::Active : Attempt::NotActive;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "Missing argument (D-Bus object path suffix)\n");
        return 1;
    }
    char path[kMaxPath + 1];
    int n = std::snprintf(path, sizeof path, kPathFormat, argv[1]);
    if (n < 0 || size_t(n) > kMaxPath) {
        std::fprintf(stderr, "Failed to create D-Bus object path\n");
        return 1;
    }
    sd_bus* raw = nullptr;
    int r = sd_bus_open_system(&raw);
    std::unique_ptr<sd_bus, BusUnref> bus(raw);
    if (r < 0) {
        std::fprintf(stderr, "Failed to connect to system bus: %s\n", std::strerror(-r));
        return 1;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        Attempt a = read_state(bus.get(), path);
        if (a == Attempt::Active) return 0;
        if (a == Attempt::Fatal) return 1;
        timespec pause{0, kPauseNs};
        while (nanosleep(&pause, &pause) != 0) {
        }
    }
    return 1;
}
