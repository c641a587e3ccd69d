/*
 * Reads the GNSS limits from the command line with getopt_long and builds the usage text. Parsing
 * starts from the defaults, overwrites them option by option and checks for negative values at the
 * end, so a later repeat of an option wins. The parser prints no usage itself; its result tells
 * the caller to do so.
 */
#include "recdb/sarvik/options.h"

#include <glib.h>

#include <cstdlib>
#include <getopt.h>

namespace sarvik {

std::string usage_text(const char* program)
{
    return bwc::strprintf("\nUsage: %s [OPTIONS...]\nOptions:\n", program) +
           bwc::strprintf("  --ts   -t  GPS trigger timestamp limit (default %d)\n", int(GnssLimits::kDefaultMaxAge)) +
           bwc::strprintf("  --eph  -e  GPS trigger EPH limit (default %d)\n", int(GnssLimits::kDefaultMaxEph)) +
           "  --help -h  Show help options\n\n";
}

OptionsResult parse_options(int argc, char** argv, GnssLimits& limits)
{
    static const option longopts[] = {{"ts", required_argument, nullptr, 't'},
                                      {"eph", required_argument, nullptr, 'e'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    limits = GnssLimits{};
    opterr = 0;
    optind = 0;  // a fresh scan (also resets getopt's internal state)
    int c = 0;
    while ((c = getopt_long(argc, argv, "t:e:h", longopts, nullptr)) != -1) {
        switch (c) {
        case 't':
            // A required argument may begin with a dash, so "-t -5" arrives here as -5 and is
            // replaced by the default below.
            limits.max_age = std::strtoll(optarg, nullptr, 10);
            break;
        case 'e':
            limits.max_eph = static_cast<int32_t>(std::strtol(optarg, nullptr, 10));
            break;
        case 'h':
            return OptionsResult::kHelp;
        // Unknown options and missing arguments land here; getopt's own message is switched off
        // above.
        default:
            return OptionsResult::kInvalid;
        }
    }
    // Words that are not options are left over after the scan: "-t 5 foo" stops with optind 3 and
    // argc 4.
    if (optind < argc) return OptionsResult::kInvalid;
    if (limits.max_age < 0) {
        g_warning("Invalid GPS trigger timestamp limit value '%ld', using default '%d'",
                  static_cast<long>(limits.max_age), int(GnssLimits::kDefaultMaxAge));
        limits.max_age = GnssLimits::kDefaultMaxAge;
    }
    if (limits.max_eph < 0) {
        g_warning("Invalid GPS trigger EPH limit value '%d', using default '%d'", limits.max_eph,
                  int(GnssLimits::kDefaultMaxEph));
        limits.max_eph = GnssLimits::kDefaultMaxEph;
    }
    return OptionsResult::kRun;
}

} // namespace sarvik
