// drasmol: prepares the SD card as an encrypted store. Formats the block device as a LUKS1
// container protected by the storage passphrase, opens it as a device-mapper mapping, creates an
// ext4 file system in it, and test-writes or mounts it. Exit status 0 on success, 1 on failure.
#include "activation/drasmol/encryption.h"
#include "activation/drasmol/filesystem.h"

#include "nvlog.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

namespace {

constexpr const char* kVersion = "1.0";
constexpr const char* kDefaultLabel = "Norv";
constexpr size_t kMaxLabel = 16; // bytes: what ext4 keeps
constexpr const char* kFromStdin = "-";

// The pointers refer to argv or to string constants, so nothing here is freed.
struct Options {
    // Counts the uses of -F; check() accepts 0 or 2, so a single stray -F cannot start a format.
    int format_count = 0;
    bool test_mount = false;
    const char* mount_dir = nullptr;
    const char* passphrase = nullptr;
    const char* label = kDefaultLabel;
    bool ssd = false;
    const char* cfg_dir = kDefaultCfgDir;
    const char* device = nullptr;
    bool verbose = false;
};

// Writes to standard error for help as well as for mistakes and leaves the exit status to the
// caller. A null `error` drops the error line.
void usage(const char* prog, const char* error)
{
    std::fprintf(stderr, "KVT Storage Format Utility v%s\n", kVersion);
    if (error) std::fprintf(stderr, "\nError: %s\n", error);
    std::fprintf(stderr, "\n** WARNING: A format will destroy all data on the specified block device **\n");
    std::fprintf(stderr,
                 "\nUsage: %s -d DEVICE [options]\n"
                 "  -d, --device PATH       the block device (required)\n"
                 "  -F, --format            format the device; give it exactly twice (-F -F)\n"
                 "  -t, --test-mount        open the container, mount it on a temporary directory,\n"
                 "                          write and remove a test file\n"
                 "  -m, --mount DIR         mount the file system on this existing directory\n"
                 "  -p, --passphrase -      read the passphrase (one line) from standard input and use\n"
                 "                          the mapping name \"SD_DISK\" instead of storages.conf; a\n"
                 "                          literal passphrase here is visible to every local user\n"
                 "  -L, --label TEXT        volume label, at most %zu characters (default \"%s\")\n"
                 "  -s, --use-ssd           the SSD option set for the file system\n"
                 "  -c, --cfg-dir DIR       configuration directory (default \"%s\")\n"
                 "  -v, --verbose           log to standard output, print the settings and the\n"
                 "                          file-system tool's command line and output\n"
                 "  -h, --help              this text\n",
                 prog, kMaxLabel, kDefaultLabel, kDefaultCfgDir);
}

bool is_directory(const char* path)
{
    struct stat st;
    // stat follows symbolic links, so a link to a directory is accepted, while a missing path
    // gives false.
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The option checks; null when the options make a run.
const char* check(const Options& o)
{
    // The first broken rule is the one reported, so the order decides the message: "-F -t" without
    // a device complains about the device, and with one about the format count.
    if (!o.device) return "Missing device path";
    if (o.format_count != 0 && o.format_count != 2) return "To format, specify -F exactly twice";
    if (o.test_mount && o.mount_dir) return "Test mount and mount cannot be used together";
    // A format alone is a complete action, so "-F -F -d DEVICE" passes without -t or -m.
    if (o.format_count == 0 && !o.test_mount && !o.mount_dir) return "No action specified!";
    if (o.mount_dir && !is_directory(o.mount_dir)) return "Mount path does not exist, or is not a directory";
    return nullptr;
}

// One line from standard input, without its line end.
bool read_passphrase_line(std::string* out)
{
    // getline fails when the input ends before a single character; an empty line succeeds and
    // gives an empty passphrase.
    if (!std::getline(std::cin, *out)) return false;
    // Input with Windows line ends leaves a carriage return that would become part of the
    // passphrase: "abc\r\n" has to give "abc".
    if (!out->empty() && out->back() == '\r') out->pop_back();
    return true;
}

// Accepts null because encryption_init can fail without setting an error, for instance on a
// key_length of 0.
std::string message_of(const GError* e) { return e && e->message && *e->message ? e->message : "Unknown error"; }

// Closes the mapping at the end of a run; a failure makes the run fail.
int close_at_end(encryption_t* enc, int status)
{
    GError* e = nullptr;
    // Turns a status of 0 into 1 when the close fails; a status of 1 stays 1 either way. The
    // mapping must no longer be mounted, since a device in use cannot be closed.
    if (!encryption_deactive_device(enc, &e)) {
        g_warning("Unable to deactivate LUKS: %s", message_of(e).c_str());
        g_clear_error(&e);
        return 1;
    }
    return status;
}

int run(const Options& o)
{
    // Declared out here because `passphrase` may point into it until encryption_init has copied
    // the text.
    std::string typed;
    const char* passphrase = o.passphrase;
    if (passphrase && std::strcmp(passphrase, kFromStdin) == 0) {
        if (!read_passphrase_line(&typed)) {
            g_critical("Unable to read the passphrase from standard input");
            return 1;
        }
        passphrase = typed.c_str();
    } else if (passphrase) {
        g_warning("A passphrase on the command line is visible to every local user; use -p - "
                  "(standard input) or storages.conf");
    }
    GError* e = nullptr;
    // A null passphrase makes init read storages.conf, which then also supplies the mapping name.
    encryption_t* enc = encryption_init(o.cfg_dir, o.device, passphrase, &e);
    // Wiped before the result is tested, so the failure path is covered too. The buffer is empty
    // when nothing was read from standard input.
    explicit_bzero(typed.data(), typed.size());
    if (!enc) {
        g_critical("Failed to init encryption backend: %s", message_of(e).c_str());
        g_clear_error(&e);
        return 1;
    }
    // Frees the record on each return below but does not close the mapping, which is why later
    // failures also go through close_at_end.
    std::unique_ptr<encryption_t, void (*)(encryption_t*)> guard(enc, encryption_free);
    // Borrowed from the record, so it must not be used after the guard has released it.
    const char* name = encryption_get_device_name(enc);
    bool format = o.format_count == 2;

    // A mapping left open by an earlier run is closed first; when that fails a format would
    // write a new header under a live mapping, so it is refused.
    if (!encryption_deactive_device(enc, &e)) g_clear_error(&e);
    if (format && (enc->status == kStatusActive || enc->status == kStatusBusy)) {
        g_critical("Format failed on '%s': %s", o.device,
                   ("mapping '" + std::string(name) + "' is active and could not be closed").c_str());
        return 1;
    }

    if (format) {
        Timing t;
        t.begin();
        bool ok = encryption_format_device(enc, &e);
        t.finish();
        if (!ok) {
            g_critical("Format failed on '%s': %s", o.device, message_of(e).c_str());
            g_clear_error(&e);
            return 1;
        }
        g_message("Performed LUKs format of device '%s' in %s seconds", name, t.elapsed().c_str());
    }

    // After a format this opens the container with the passphrase just stored in its key slot;
    // otherwise it opens the existing one. Either way nothing was open before in the normal case,
    // so a failure here returns without a close.
    if (!encryption_activate_device(enc, nullptr, &e)) {
        g_critical("Unable to activate '%s': %s", name, message_of(e).c_str());
        g_clear_error(&e);
        return 1;
    }
    // Printed after activation so that the decrypted path and the active status are filled in.
    if (o.verbose) encryption_print_settings(enc);
    if (!enc->mapped) {
        g_critical("Unable to activate '%s': %s", name, "no mapped device");
        return close_at_end(enc, 1);
    }
    // A copy, because deactivation resets the optional it comes from.
    const std::string mapped = *enc->mapped;

    // Without a format the file system already in the container is kept, and the steps below work
    // on that one.
    if (format && !make_filesystem(mapped, o.label, o.ssd, o.verbose, &e)) {
        g_critical("Unable to format '%s': %s", name, message_of(e).c_str());
        g_clear_error(&e);
        return close_at_end(enc, 1);
    }
    if (o.test_mount) {
        // test_mount unmounts before it returns, so the mapping can be closed again right after
        // it.
        if (!test_mount(mapped, &e)) {
            g_critical("Test-mount of created FS on '%s' failed: %s", name, message_of(e).c_str());
            g_clear_error(&e);
            return close_at_end(enc, 1);
        }
        g_message("Mount and write test to '%s' successful", name);
        return close_at_end(enc, 0);
    }
    if (o.mount_dir) {
        if (!mount_filesystem(mapped, o.mount_dir, &e)) {
            g_critical("Unable to mount at '%s': %s", o.mount_dir, message_of(e).c_str());
            g_clear_error(&e);
            return close_at_end(enc, 1);
        }
        return 0; // the mapping stays open under the mounted file system
    }
    // Reached when a format was the whole job; with no mount to serve, the mapping is closed.
    return close_at_end(enc, 0);
}

} // namespace

int main(int argc, char** argv)
{
    // With a null flag pointer getopt_long returns the letter in the last column, so long and
    // short forms share the switch below. The row of zeros ends the table.
    static const option longopts[] = {
        {"format", no_argument, nullptr, 'F'},         {"test-mount", no_argument, nullptr, 't'},
        {"mount", required_argument, nullptr, 'm'},    {"passphrase", required_argument, nullptr, 'p'},
        {"label", required_argument, nullptr, 'L'},    {"use-ssd", no_argument, nullptr, 's'},
        {"cfg-dir", required_argument, nullptr, 'c'},  {"device", required_argument, nullptr, 'd'},
        {"verbose", no_argument, nullptr, 'v'},        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    // Silences getopt's own messages; the usage text carries the error line instead.
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "FtL:sc:d:vhm:p:", longopts, nullptr)) != -1;) {
        switch (c) {
        case 'F': ++o.format_count; break;
        case 't': o.test_mount = true; break;
        case 'm': o.mount_dir = optarg; break;
        case 'p': o.passphrase = optarg; break;
        case 'L':
            // strlen counts bytes, so letters that take two bytes in UTF-8 use up the limit twice
            // as fast: eight fit and nine do not. A label that is too long ends the run during
            // parsing, before check() is reached.
            if (std::strlen(optarg) > kMaxLabel) {
                usage(argv[0], "Volume label can consist of at most 16 characters");
                return 1;
            }
            o.label = optarg;
            break;
        case 's': o.ssd = true; break;
        case 'c': o.cfg_dir = optarg; break;
        case 'd': o.device = optarg; break;
        case 'v': o.verbose = true; break;
        // Ends parsing at once, so help works without a device or an action.
        case 'h': usage(argv[0], nullptr); return 0;
        // getopt_long returns '?' both for an unknown option and for a missing argument, because
        // the option string does not begin with a colon; both get the same message.
        default: usage(argv[0], "Invalid argument"); return 1;
        }
    }
    // getopt_long moves plain operands behind the options, so anything left here is surplus,
    // wherever it stood on the command line.
    if (optind < argc) {
        usage(argv[0], "Invalid argument");
        return 1;
    }
    if (const char* error = check(o)) {
        usage(argv[0], error);
        return 1;
    }
    // Chosen before run() so that its first messages, such as the warning about a literal
    // passphrase, already go to the right place.
    if (o.verbose)
        nv_log_stdout();
    else
        nv_log_syslog();
    return run(o);
}
