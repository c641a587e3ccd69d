/*
 * Turns the command line into an Options value and formats sizes and the usage text.
 * parse_options() walks the arguments with getopt_long, hands the size to parse_size(), and checks
 * for the three mandatory paths only after the walk. A bad priority is recorded as a warning and
 * replaced by the default, whereas a bad size or unknown option ends parsing with an error.
 * getopt's state is global to the process, so two parses must not run at the same time.
 */
#include "options.h"

#include "base/glib.h"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace pendrak {
std::string size_text(uint64_t bytes)
{
    bwc::GCharPtr s(g_format_size(bytes));
    std::string text = s.get();
    // GLib separates number and unit with a no-break space; log lines and the usage use a space.
    for (size_t at; (at = text.find("\xc2\xa0")) != std::string::npos;) text.replace(at, 2, " ");
    return text;
}

bwc::Result<uint64_t> parse_size(const char* text)
{
    auto invalid = [] { return bwc::fail("Invalid max log size"); };
    // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge value, so the
    // first character must be a digit.
    if (!text || !std::isdigit(static_cast<unsigned char>(*text))) return invalid();
    errno = 0;
    char* end = nullptr;
    unsigned long long n = std::strtoull(text, &end, 10);
    if (errno == ERANGE) return invalid();
    uint64_t factor = 1;
    if (std::strcmp(end, "K") == 0 || std::strcmp(end, "KB") == 0)
        factor = 1000;
    else if (std::strcmp(end, "M") == 0 || std::strcmp(end, "MB") == 0)
        factor = 1000000;
    else if (*end != '\0')
        return invalid();
    // Dividing the limit instead of multiplying `n` finds an overflow before it can wrap into the
    // allowed range.
    if (n < 1 || n > std::numeric_limits<uint64_t>::max() / factor) return invalid();
    uint64_t size = n * factor;
    // Both bounds are allowed: "5MB" gives 5000000 and passes, "4999K" gives 4999000 and is
    // refused.
    if (size < kMinSize || size > kMaxSize) return invalid();
    return size;
}

bwc::Result<Options> parse_options(int argc, char** argv)
{
    static const struct option kLong[] = {
        {"priority", optional_argument, nullptr, 'p'}, {"size", required_argument, nullptr, 'S'},
        {"mountpath", required_argument, nullptr, 'm'}, {"rootdir", required_argument, nullptr, 'r'},
        {"subdir", required_argument, nullptr, 's'},   {"log-stdout", optional_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},           {nullptr, 0, nullptr, 0},
    };
    Options o;
    optind = 0; // full re-initialisation, so the parser can run more than once in a process
    // Silences getopt's own messages; an unknown option or missing argument comes back as '?' and
    // reaches the default case.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "p::S:m:r:s:l::h", kLong, nullptr)) != -1) {
        switch (c) {
        case 'p': {
            // An optional value must be attached, as in "-p5" or "--priority=5". With "-p 5"
            // `optarg` is null, the priority stays as it was, and the loose "5" is refused after
            // the loop.
            if (!optarg) break;
            char* end = nullptr;
            long p = std::strtol(optarg, &end, 10);
            if (*optarg == '\0' || *end != '\0' || p < 1 || p > 7) {
                // The warning shows the number only if the whole text was one that fits an int:
                // "9" is shown as 9, "5x" as 0.
                int shown = (*end != '\0' || p < std::numeric_limits<int>::min() ||
                             p > std::numeric_limits<int>::max())
                                ? 0
                                : static_cast<int>(p);
                o.warnings.push_back(bwc::strprintf("Invalid log priority '%d', using default '%d'",
                                                    shown, kDefaultPriority));
                o.priority = kDefaultPriority;
            } else {
                o.priority = static_cast<unsigned>(p);
            }
            break;
        }
        case 'S': {
            auto s = parse_size(optarg);
            if (!s) return bwc::fail(s.error());
            o.max_size = *s;
            break;
        }
        case 'm': o.mount_path = optarg; break;
        case 'r': o.root_dir = optarg; break;
        case 's': o.sub_dir = optarg; break;
        case 'l': o.log_stdout = true; break;
        // Returns at once, so help works without the mandatory paths, but an error in an earlier
        // argument still wins.
        case 'h': o.help = true; return o;
        default: return bwc::fail("Illegal arguments");
        }
    }
    if (optind < argc) return bwc::fail("Illegal arguments");
    if (o.mount_path.empty()) return bwc::fail("Missing mount path");
    if (o.root_dir.empty()) return bwc::fail("Missing log root directory");
    if (o.sub_dir.empty()) return bwc::fail("Missing sub directory for rotated files");
    return o;
}

std::string usage_text(const std::string& error)
{
    std::string text = "pendrak - copies the system log into files on a storage volume\n";
    // An empty `error` means plain help, as main() asks for with --help.
    if (!error.empty()) text += "Error: " + error + "\n";
    text += "Usage: pendrak [OPTION...]\n";
    text += bwc::strprintf("  -p, --priority[=N]    highest log priority collected, 1 to 7 (default %u)\n",
                           kDefaultPriority);
    text += bwc::strprintf("  -S, --size=SIZE       maximum log file size, %s to %s (default %s);\n"
                           "                        bytes, or with K/KB (x 1000) or M/MB (x 1000000)\n",
                           size_text(kMinSize).c_str(), size_text(kMaxSize).c_str(),
                           size_text(kDefaultSize).c_str());
    text += "  -m, --mountpath=PATH  mount path of the log volume (needed)\n"
            "  -r, --rootdir=DIR     root directory of the log files (needed)\n"
            "  -s, --subdir=DIR      sub-directory, below the root, for moved files (needed)\n"
            "  -l, --log-stdout      own log output to standard output instead of syslog\n"
            "  -h, --help            print this text and exit\n";
    return text;
}

} // namespace pendrak
