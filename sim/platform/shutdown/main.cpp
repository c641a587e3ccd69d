// sim-shutdown: played in place of the shutdown command inside the sandbox. It records its
// arguments with the platform simulator ("power.Requests") and exits with the simulator's
// "power.ShutdownStatus"; it powers nothing off.
#include "sim/platform/control/control.h"

#include <cstdio>
#include <cstring>
#include <vector>

// Appends this call's arguments, as one string list, to the list of requests held by the
// simulator, then exits with a status scripted there. Both values are read before anything is
// written, so a failed read records nothing. Failures are printed to stderr and exit with 1.
int main(int argc, char** argv)
{
    // Handled before the bus is opened, so help needs no running simulator.
    if (argc > 1 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        std::printf("Usage: sim-shutdown [ARGUMENT]...\n"
                    "Records the arguments with the platform simulator (power.Requests) and exits\n"
                    "with its power.ShutdownStatus. Nothing is powered off.\n");
        return 0;
    }
    auto bus = bwc::dbus::system_bus();
    if (!bus) {
        std::fprintf(stderr, "sim-shutdown: %s\n", bus.error().message().c_str());
        return 1;
    }
    bwc::sim::Control control(bus->get());
    auto requests = control.value("power.Requests");
    auto status = control.value("power.ShutdownStatus");
    if (!requests || !status) {
        std::fprintf(stderr, "sim-shutdown: %s\n",
                     (!requests ? requests.error() : status.error()).message().c_str());
        return 1;
    }
    // Variants are immutable, so the list is rebuilt: two earlier requests are copied and this
    // call becomes the third.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("aas"));
    GVariantIter it;
    g_variant_iter_init(&it, requests->get());
    while (GVariant* child = g_variant_iter_next_value(&it)) {
        g_variant_builder_add_value(&b, child);
        // The builder holds its own reference to the child.
        g_variant_unref(child);
    }
    std::vector<const char*> args(argv + 1, argv + argc);
    // The length is passed because args has no terminating null; a call without arguments adds an
    // empty list.
    g_variant_builder_add_value(&b, g_variant_new_strv(args.data(), gssize(args.size())));
    if (auto ok = control.set_value("power.Requests", g_variant_builder_end(&b)); !ok) {
        std::fprintf(stderr, "sim-shutdown: %s\n", ok.error().message().c_str());
        return 1;
    }
    // The parent sees only the low 8 bits, so 256 arrives as 0.
    return g_variant_get_int32(status->get());
}
