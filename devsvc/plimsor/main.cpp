// plimsor: the feedback service on the system bus, or with arguments a one-shot player.
#include "plimsor.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using namespace bwc::plimsor;

void usage(FILE* out, const char* prog)
{
    fprintf(out, "usage: %s vibrator/beeper long/short/s2l COUNT\n", prog);
}

void help(const char* prog)
{
    usage(stdout, prog);
    printf("\nWithout arguments: the feedback service com.norv.Plimsor on the system bus.\n"
           "With arguments: plays one effect COUNT times on one device and exits.\n");
}

// nanosleep stores the time still left in t when a signal interrupts it, so the loop waits only
// for the rest. A value of zero or less returns at once.
void sleep_ms(int64_t ms)
{
    if (ms <= 0) return;
    timespec t{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
}

// Opens the device before it looks at the effect and the count, so a device that cannot be opened
// is reported first. From then on every way out has to close the descriptor. Arguments after the
// count are ignored.
int one_shot(int argc, char** argv)
{
    if (argc < 4) {
        usage(stderr, argv[0]);
        return 1;
    }
    std::string_view dev = argv[1];
    if (dev != "vibrator" && dev != "beeper") {
        fprintf(stderr, "invalid device %s\n", argv[1]);
        return 1;
    }
    Device which = dev == "vibrator" ? Device::kVibrator : Device::kBeeper;
    Opened opened;
    if (int err = open_device(system_io(), device_path(which), opened)) {
        fprintf(stderr, "ff_init: %s\n", strerror(err));
        return 1;
    }
    auto index = effect_by_cli_name(argv[2]);
    if (!index) {
        fprintf(stderr, "invalid effect %s\n", argv[2]);
        system_io().close(opened.fd);
        return 1;
    }
    // strtol reports an overflow only through errno, so errno is cleared first. The test below
    // also turns down text without digits, trailing characters such as in "3x", and values that
    // fit a long but not an int.
    errno = 0;
    char* end = nullptr;
    long count = strtol(argv[3], &end, 10);
    if (end == argv[3] || *end != '\0' || errno == ERANGE || count < INT_MIN || count > INT_MAX) {
        fprintf(stderr, "invalid count %s\n", argv[3]);
        system_io().close(opened.fd);
        return 1;
    }
    if (int err = play(system_io(), opened.fd, opened.ids[size_t(*index)], int(count))) {
        fprintf(stderr, "ff_play: %s\n", strerror(err));
        system_io().close(opened.fd);
        return 1;
    }
    // The write only starts the effect, and closing the descriptor removes it from the device, so
    // the process waits for the full play time. Short played 2 times waits 2 * 400 = 800 ms. The
    // 64-bit product cannot overflow for any int count.
    sleep_ms(int64_t(count) * effect_length_ms(*index));
    system_io().close(opened.fd);
    return 0;
}

// Brings up the devices, then the timers, then the bus. The queues are still empty while the
// devices are enabled, so nothing needs a timer yet. It returns 1 on every path, as the loop ends
// only when the connection closes.
int serve()
{
    Feedback feedback;
    if (int err = feedback.enable(Device::kVibrator)) {
        fprintf(stderr, "vibrator enable err! %s\n", strerror(err));
        return 1;
    }
    if (int err = feedback.enable(Device::kBeeper)) {
        fprintf(stderr, "beeper enable err! %s\n", strerror(err));
        return 1;
    }
    if (auto ok = feedback.create_timers(); !ok) {
        fprintf(stderr, "%s\n", ok.error().message().c_str());
        return 1;
    }
    auto bus = bwc::dbus::system_bus();
    if (!bus) {
        fprintf(stderr, "Failed to connect to bus: %s\n", bus.error().message().c_str());
        return 1;
    }
    // GLib would otherwise end the process itself when the bus closes, before the handler below
    // could report the reason.
    g_dbus_connection_set_exit_on_close(bus->get(), FALSE);
    PlatformAuthorizer auth;
    // Keeps references to feedback and auth, so both are declared earlier and destroyed later.
    Service service(bus->get(), feedback, auth);
    if (!service.start()) return 1;
    // The name is requested only after the object is exported, so a client that sees the name
    // finds the methods in place.
    if (auto ok = bwc::dbus::request_name(bus->get(), kBusName); !ok) {
        fprintf(stderr, "Failed to acquire service name: %s\n", ok.error().message().c_str());
        return 1;
    }
    // The service runs until its bus connection fails.
    bwc::MainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
    g_signal_connect(bus->get(), "closed",
                     G_CALLBACK(+[](GDBusConnection*, gboolean, GError* e, gpointer l) {
                         // GLib passes no error when the connection was closed on request from
                         // this side, hence the fixed text.
                         fprintf(stderr, "Failed to process bus: %s\n",
                                 e ? e->message : "connection closed");
                         g_main_loop_quit(static_cast<GMainLoop*>(l));
                     }),
                     loop.get());
    g_main_loop_run(loop.get());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        help(argv[0]);
        return 0;
    }
    // Any other argument, including an unknown option, goes to the one-shot player and its usage
    // check.
    if (argc > 1) return one_shot(argc, argv);
    return serve();
}
