/*
 * Turns the command line into either a set of options to run with or a text and an exit status to
 * stop with. parse_options walks the arguments once and returns at the first help request or
 * unknown option; stray arguments and a missing device name are checked after the walk. A bad
 * discover time is no refusal, because parse_discover_time falls back to the default.
 */
#include "holster/vorlick/daemon.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace bwc::vorlick {

std::string usage(const char* program)
{
    return strprintf("\nUsage: %s [OPTIONS...] -d <device name>\nOptions:\n"
                     "  --adapter=<name>       Bluetooth adapter (default: hci0)\n"
                     "  -d, --device <name>    holster device name (without \"YA \")\n"
                     "  -t, --timeout=<secs>   discover time in seconds (default: %d)\n"
                     "  -p, --power-off        power the adapter off at exit\n"
                     "  -r, --remove-device=<address>  remove this pairing at start\n"
                     "  -h, --help             this text\n",
                     program, kDefaultDiscoverTime);
}

int parse_discover_time(const char* text)
{
    if (!text || !*text) return kDefaultDiscoverTime;
    // strtol reports overflow only through errno and never clears it, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    // Base 0 reads the prefix: "010" gives 8 and "0x10" gives 16, while "08" stops at the 8,
    // leaves *end set and so yields the default.
    long v = std::strtol(text, &end, 0);
    if (errno || *end || end == text || v <= 0 || v > INT_MAX) return kDefaultDiscoverTime;
    return int(v);
}

Parsed parse_options(int argc, char** argv)
{
    // A long option with an optional argument takes its value only when joined with "=". The short
    // forms -t and -r require one, and adapter has no short form.
    static const option kLong[] = {
        {"device", required_argument, nullptr, 'd'},   {"adapter", optional_argument, nullptr, 'a'},
        {"timeout", optional_argument, nullptr, 't'},  {"power-off", no_argument, nullptr, 'p'},
        {"remove-device", optional_argument, nullptr, 'r'}, {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    const char* program = argc > 0 ? argv[0] : "vorlick";
    Options o;
    optind = 0; // a fresh scan (also for repeated calls in tests)
    opterr = 1;
    int c;
    while ((c = getopt_long(argc, argv, "d:t:r:hp", kLong, nullptr)) != -1) {
        switch (c) {
        case 'd': o.device_name = optarg ? optarg : ""; break;
        case 'a':
            if (optarg) o.adapter = optarg;
            break;
        case 't': o.discover_time = parse_discover_time(optarg); break;
        case 'p': o.power_off = true; break;
        case 'r':
            // A bare "--remove-device" leaves the address unset, so nothing is asked to be
            // removed.
            if (optarg) o.remove_address = std::string(optarg);
            break;
        case 'h': return {std::nullopt, 0, usage(program)};
        default: return {std::nullopt, 1, usage(program)};
        }
    }
    // An argument that belongs to no option (such as "--adapter hci1", whose name must be joined
    // with "="): refused rather than silently ignored.
    if (optind < argc) return {std::nullopt, 1, strprintf("Error: %s\n", "Unexpected argument") + usage(program)};
    // An empty name given with -d ends here too, just like a missing one.
    if (o.device_name.empty()) return {std::nullopt, 1, strprintf("Error: %s\n", "Missing device name") + usage(program)};
    return {o, 0, ""};
}

} // namespace bwc::vorlick
