// pellick: uploads files and directory trees to a WebDAV server, one file after the other, or only
// tests the connection. The exit status is the number of failed transfers.
#include "gravik.h"

#include <gio/gio.h>
#include <glib.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef UPLOAD_DEFAULT_SERVER
#error "UPLOAD_DEFAULT_SERVER must be set by the build"
#endif

namespace {

constexpr const char* kVersion = "0.3";
constexpr unsigned kRetryPauseS = 1;
constexpr int kMaxExitStatus = 255;  // exit statuses are 8 bits: many failures must not wrap to 0

// The defaults are repeated by hand in the usage text, so a change here has to be made there too.
struct Options {
    std::string host = UPLOAD_DEFAULT_SERVER;
    unsigned port = 80;
    std::string iface = "eth0";
    std::string username, password;
    // Kept apart from the strings so that a name or password given as empty text still reaches the
    // library, while one not given is passed as null.
    bool has_user = false, has_password = false;
    bool https = false;
    std::string filter = "none";
    std::string basedir = "/webdav";
    bool remove_src = false, remove_dir = false;
    std::string cert_dir;
    bool halt_on_error = false;
    std::string resolved;
    bool strip_prefix = false;
    bool test_only = false;
    unsigned retries = 5;
    bool verbose = false;
    std::vector<std::string> sources;
};

// A source refused before any transfer raises failed but not attempted, so transferred plus failed
// can exceed attempted. The time is the sum of the durations of successful transfers, in
// microseconds.
struct Counters {
    int attempted = 0, transferred = 0, failed = 0;
    guint64 bytes = 0;
    gint64 time_us = 0;
};

// The stream is a parameter because the text goes to standard output when asked for with -h and to
// standard error after a wrong option.
void usage(FILE* out)
{
    fprintf(out,
            "pellick %s - simple WebDAV uploader\n"
            "Usage: pellick [options] source...\n"
            "  -i, --hostname HOST            server host or address (default %s)\n"
            "  -P, --port PORT                server port (default 80; 443 switches HTTPS on)\n"
            "  -d, --interface NAME           network interface (default eth0)\n"
            "  -u, --username NAME            user name for the server (default none)\n"
            "  -p, --password TEXT            password for the server (default none)\n"
            "  -H, --https                    use HTTPS (default off)\n"
            "  -f, --filter LIST              extensions to transfer, separated by ',' or '.' (default none)\n"
            "  -b, --basedir PATH             destination base directory (default /webdav)\n"
            "  -r, --remove-src               remove each file after its successful upload\n"
            "  -D, --remove-dir               remove a source directory's uploaded files and emptied directories\n"
            "  -c, --cert-dir DIR             TLS certificate directory (default none)\n"
            "  -e, --halt-on-error            stop at the first failure\n"
            "  -R, --resolve-hostname NAME    name sent as TLS server name and Host, and verified\n"
            "  -s, --strip-prefix             strip each source argument's directory part from the destinations\n"
            "  -t, --test-only                only test the connection\n"
            "  -n, --connect-retry-num N      connection attempts, 1 to 1000 (default 5)\n"
            "  -v, --verbose                  print a summary at the end\n"
            "  -h, --help                     this text\n",
            kVersion, UPLOAD_DEFAULT_SERVER);
}

[[noreturn]] void usage_error(const char* reason)
{
    fprintf(stderr, "Error: %s\n", reason);
    usage(stderr);
    exit(1);
}

// Accepts plain decimal digits up to max and leaves the target unchanged on failure. Zero passes,
// so callers that need at least 1 test for it themselves.
bool parse_uint(const char* s, unsigned long max, unsigned* out)
{
    // strtoul would skip leading blanks and accept a sign, turning -1 into a huge value. Requiring
    // a digit first rules out both.
    if (!s || !*s || !g_ascii_isdigit(*s)) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long v = strtoul(s, &end, 10);
    // errno catches a number too large for unsigned long, and the end pointer catches trailing
    // text such as 80x.
    if (errno || *end || v > max) return false;
    *out = static_cast<unsigned>(v);
    return true;
}

Options parse_args(int argc, char** argv)
{
    // Long options return the letter of their short form, so one switch handles both. A new option
    // has to be added here, in the short option string, in the switch and in the usage text.
    static const struct option longopts[] = {
        {"hostname", required_argument, nullptr, 'i'}, {"port", required_argument, nullptr, 'P'},
        {"interface", required_argument, nullptr, 'd'}, {"username", required_argument, nullptr, 'u'},
        {"password", required_argument, nullptr, 'p'}, {"https", no_argument, nullptr, 'H'},
        {"filter", required_argument, nullptr, 'f'}, {"basedir", required_argument, nullptr, 'b'},
        {"remove-src", no_argument, nullptr, 'r'}, {"remove-dir", no_argument, nullptr, 'D'},
        {"cert-dir", required_argument, nullptr, 'c'}, {"halt-on-error", no_argument, nullptr, 'e'},
        {"resolve-hostname", required_argument, nullptr, 'R'}, {"strip-prefix", no_argument, nullptr, 's'},
        {"test-only", no_argument, nullptr, 't'}, {"connect-retry-num", required_argument, nullptr, 'n'},
        {"verbose", no_argument, nullptr, 'v'}, {"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    Options o;
    // Silences getopt's own messages, since a bad option or a missing argument already ends in
    // usage_error.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "i:P:d:u:p:Hf:b:rc:en:vhsR:Dt", longopts, nullptr)) != -1) {
        switch (c) {
        case 'i': o.host = optarg; break;
        case 'P':
            if (!parse_uint(optarg, 65535, &o.port) || o.port == 0) usage_error("Invalid port number");
            break;
        case 'd': o.iface = optarg; break;
        case 'u': o.username = optarg; o.has_user = true; break;
        case 'p':
            // The copy must be made before the argument is overwritten, because optarg points into
            // argv itself.
            o.password = optarg;
            o.has_password = true;
            // Keep the password out of the process's visible command line.
            memset(optarg, 'x', strlen(optarg));
            break;
        case 'H': o.https = true; break;
        case 'f': o.filter = optarg; break;
        case 'b': o.basedir = optarg; break;
        case 'r': o.remove_src = true; break;
        case 'D': o.remove_dir = true; break;
        case 'c': o.cert_dir = optarg; break;
        case 'e': o.halt_on_error = true; break;
        case 'R': o.resolved = optarg; break;
        case 's': o.strip_prefix = true; break;
        case 't': o.test_only = true; break;
        case 'n':
            if (!parse_uint(optarg, 1000, &o.retries) || o.retries < 1)
                usage_error("Invalid connection attempt count (must be at least 1)");
            break;
        case 'v': o.verbose = true; break;
        // Help ends the program at once, so options after it are not looked at, but an invalid one
        // before it has already ended the run with status 1.
        case 'h':
            usage(stdout);
            exit(0);
        default: usage_error("Invalid option");
        }
    }
    // After the loop, optind is the index of the first argument that is not an option, and the
    // sources keep their command-line order.
    for (int i = optind; i < argc; ++i) o.sources.push_back(argv[i]);
    // Done after the loop so that the order of the options does not matter. The reverse does not
    // hold: -H leaves the port as it is.
    if (o.port == 443) o.https = true;
    return o;
}

// The option structure borrows the character pointers of o, so o must not change or go away during
// the call; main keeps it for the whole run. Returns null with error set by the library when no
// context can be made.
gravik_ctx* make_context(const Options& o, bool test_connection, GError** error)
{
    gravik_opts g{};
    g.server_host = o.host.c_str();
    g.port = o.port;
    g.username = o.has_user ? o.username.c_str() : nullptr;
    g.password = o.has_password ? o.password.c_str() : nullptr;
    g.basedir = o.basedir.c_str();
    // For these two an empty string means not given, and the library receives null.
    g.cert_dir = o.cert_dir.empty() ? nullptr : o.cert_dir.c_str();
    g.resolved_hostname = o.resolved.empty() ? nullptr : o.resolved.c_str();
    g.interface = o.iface.c_str();
    g.https = o.https;
    g.remove_src = 0;  // per file, through the remove flag of each transfer
    g.no_verify = 0;
    // The flag is inverted. Test mode lets context creation try the connection itself; an upload
    // run skips that, because main then tests it in its own retry loop.
    g.skip_conn_test = test_connection ? 0 : 1;
    return gravik_init_context(&g, error);
}

// Formats with decimal units, so 1500000 bytes reads as 1.5 MB. The GLib string is copied and
// freed here, which lets callers use the result inside a log call.
std::string human_size(guint64 n)
{
    gchar* s = g_format_size(n);
    std::string out = s;
    g_free(s);
    return out;
}

// Transfers one file; true on success.
bool transfer_one(gravik_ctx* ctx, const Options& o, const std::string& src, const char* dst, Counters& n,
                  GError** error)
{
    // Counted before the call, so failed transfers are included.
    ++n.attempted;
    gravik_info info{};
    GError* err = nullptr;
    // A null dst leaves the choice of destination to the library. The remove flag is passed with
    // each file, so -r deletes the local copy as part of that file's transfer.
    bool ok = gravik_file_sync(ctx, src.c_str(), dst, GRAVIK_ENCR_NONE, nullptr, nullptr, o.remove_src, &info, &err);
    if (ok) {
        // The duration is split into whole seconds and a six-digit rest: 1234567 microseconds
        // prints as 1.234567.
        g_message("Transferred '%s' (%s) in %ld.%06ld second(s)", src.c_str(), human_size(info.bytes).c_str(),
                  static_cast<long>(info.duration_us / G_USEC_PER_SEC),
                  static_cast<long>(info.duration_us % G_USEC_PER_SEC));
        ++n.transferred;
        n.bytes += info.bytes;
        n.time_us += info.duration_us;
    } else {
        // Hands the error over to the caller with the file name in front. A failure without an
        // error gets a made-up one, so a caller that passes an error pointer can rely on it being
        // set whenever false is returned.
        g_propagate_prefixed_error(error, err ? err : g_error_new_literal(GRAVIK_ERROR, 1, "unknown error"),
                                   "transfer of '%s' failed, ", src.c_str());
        ++n.failed;
    }
    // Runs after success and failure alike, once the numbers have been copied out.
    gravik_info_clear(&info);
    return ok;
}

// With the prefix /data, the file /data/REC1/a.mkv becomes /REC1/a.mkv; the slash after the prefix
// stays. A name that does not start with the prefix is returned unchanged.
std::string destination_for(const std::string& file, const std::string& prefix)
{
    if (!prefix.empty() && file.starts_with(prefix)) return file.substr(prefix.size());
    return file;
}

// Removes the directories below and including `dir` that are empty, bottom-up, without following
// symbolic links. True when `dir` itself is gone.
bool prune_empty_dirs(const std::string& dir)
{
    GDir* d = g_dir_open(dir.c_str(), 0, nullptr);
    if (!d) return false;
    std::vector<std::string> subdirs;
    // The subdirectories are collected first and removed after the handle is closed, so the
    // listing is not altered while it is being read and deep trees do not hold one open handle per
    // level.
    while (const char* name = g_dir_read_name(d)) {
        std::string p = dir + "/" + name;
        struct stat st;
        // lstat reports a link to a directory as a link, so it is not descended into. The link
        // itself stays and keeps its parent from being removed.
        if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) subdirs.push_back(p);
    }
    g_dir_close(d);
    // The result is not needed: a child that could not be removed makes the rmdir of this
    // directory fail as well.
    for (const auto& s : subdirs) prune_empty_dirs(s);
    // rmdir refuses a directory that still has entries, and this is what keeps files that were not
    // uploaded.
    return rmdir(dir.c_str()) == 0;
}

// Ends the process with status 1 whatever the number of failures, and without the summary, so
// callers must not expect anything after it to run.
[[noreturn]] void halt(const std::string& what, const GError* err)
{
    printf("Failed to transfer '%s': %s\n", what.c_str(), err ? err->message : "unknown error");
    exit(1);
}

// Returns false when the argument as a whole failed (its error in `error`).
bool process_argument(gravik_ctx* ctx, const Options& o, GHashTable* filter, const std::string& arg, Counters& n,
                      GError** error)
{
    std::string prefix;
    if (o.strip_prefix) {
        gchar* d = g_path_get_dirname(arg.c_str());
        // The prefix is the argument's parent: /data/REC1 gives /data, so REC1 stays in the
        // destinations. With a trailing slash, /data/REC1/ gives /data/REC1, and REC1 is stripped
        // too. A dot means the argument has no directory part, so there is nothing to strip.
        if (strcmp(d, ".") != 0) prefix = d;
        g_free(d);
        // Stripping a lone slash would turn /REC1/a.mkv into a relative name, so the root counts
        // as no prefix.
        if (prefix == "/") prefix.clear();
    }
    struct stat st;
    // stat follows links, so a link to a file counts as a file. A file named directly is sent
    // whatever the filter says, and --remove-dir does not touch it.
    if (stat(arg.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        std::string dst = destination_for(arg, prefix);
        return transfer_one(ctx, o, arg, o.strip_prefix ? dst.c_str() : nullptr, n, error);
    }
    if (stat(arg.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        g_set_error(error, GRAVIK_ERROR, 1, "invalid source directory/file type");
        ++n.failed;  // a source that cannot be sent counts as a failed transfer
        return false;
    }
    GList* list = nullptr;
    if (!gravik_build_file_list(arg.c_str(), filter, &list, error)) {
        ++n.failed;
        return false;
    }
    // Remembers the files that were sent, as the list of what --remove-dir may delete afterwards.
    std::vector<std::string> done;
    for (GList* l = list; l; l = l->next) {
        std::string file = g_file_info_get_name(G_FILE_INFO(l->data));
        std::string dst = destination_for(file, prefix);
        // A fresh error for each file, because GLib expects the pointer to be null when an error
        // is stored.
        GError* err = nullptr;
        if (transfer_one(ctx, o, file, o.strip_prefix ? dst.c_str() : nullptr, n, &err)) {
            done.push_back(file);
            continue;
        }
        // The file name was copied out of the list, so the list can be freed before halt prints
        // it.
        if (o.halt_on_error) {
            g_list_free_full(list, g_object_unref);
            halt(file, err);
        }
        // err is set here, since transfer_one fills it in whenever it returns false.
        g_warning("Failed to transfer '%s': %s", file.c_str(), err->message);
        g_error_free(err);
    }
    g_list_free_full(list, g_object_unref);
    // With -r as well, the library was already told to remove each file after its upload, so a
    // file that no longer exists is not worth a warning. If nothing was sent, the directory is
    // left alone, even when it is empty.
    if (o.remove_dir && !done.empty()) {
        // Only what reached the server is removed: failed and filtered-out files stay.
        for (const auto& f : done)
            if (unlink(f.c_str()) != 0 && errno != ENOENT)
                g_warning("Could not remove '%s': %s", f.c_str(), g_strerror(errno));
        if (prune_empty_dirs(arg)) g_message("Removed source directory '%s'", arg.c_str());
        else g_warning("Could not remove source directory '%s'", arg.c_str());
    }
    // Files that failed inside a directory do not make the argument fail: each was logged above
    // and is in n.failed. A caller that looked at this result alone would miss them.
    return true;
}

// 3 failures give 3, while 300 give 255.
int exit_status(int failed) { return std::min(failed, kMaxExitStatus); }

} // namespace

// Parses the options, then either tests the connection and ends, or sets up a context, waits for
// the server, builds the filter and sends the sources in order. Setup errors return 1, which is
// also the status for exactly one failed transfer, so the output tells them apart.
int main(int argc, char** argv)
{
    Options o = parse_args(argc, argv);
    GError* err = nullptr;

    if (o.test_only) {
        if (!o.sources.empty()) usage_error("Test mode enabled, no files can be specified");
        gravik_ctx* ctx = make_context(o, true, &err);
        if (!ctx) {
            g_warning("Test connection to '%s:%u' failed: %s", o.host.c_str(), o.port, err ? err->message : "unknown");
            g_clear_error(&err);
            return 1;
        }
        g_message("Test connection to '%s:%u' was successful!", o.host.c_str(), o.port);
        gravik_free_context(ctx, 0);
        return 0;
    }

    if (o.sources.empty()) usage_error("Please provide at least one src file/directory");
    // Made without a connection test, so a server that is not up yet does not fail here and the
    // loop below can wait for it.
    gravik_ctx* ctx = make_context(o, false, &err);
    if (!ctx) {
        printf("Failed to initiate libgravik: %s\n", err ? err->message : "unknown error");
        g_clear_error(&err);
        return 1;
    }

    int result = 0;
    // parse_args guarantees at least one attempt, so result is set by a real test before it is
    // looked at.
    for (unsigned attempt = 1; attempt <= o.retries; ++attempt) {
        // Drops the error of the previous attempt, since the next call needs a null pointer. After
        // the last attempt its error is kept for the message below the loop.
        g_clear_error(&err);
        result = gravik_test_connection(ctx, &err);
        if (result == 1) break;
        bool last = attempt == o.retries;
        g_message("Connection #%u (of %u) to '%s:%u' failed (%s), %s", attempt, o.retries, o.host.c_str(), o.port,
                  err ? err->message : "unknown error", last ? "no more connection attempts." : "will retry...");
        sleep(kRetryPauseS);
    }
    if (result == 0) {
        printf("Error initialising context: %s\n", err ? err->message : "unknown error");
        g_clear_error(&err);
        gravik_free_context(ctx, 0);
        return 1;
    }
    g_clear_error(&err);

    GHashTable* filter = nullptr;
    if (!gravik_parse_file_filter_str(o.filter.c_str(), &filter, &err)) {
        printf("Unable to parse file filter string: %s\n", err ? err->message : "unknown error");
        g_clear_error(&err);
        gravik_free_context(ctx, 0);
        return 1;
    }
    // The default filter text none gives an empty table. It is replaced by null so that later code
    // has a single form for no filter.
    if (g_hash_table_size(filter) > 0) {
        char* text = gravik_print_file_filter_str(filter);
        g_message("%d filter(s) applied: %s", static_cast<int>(g_hash_table_size(filter)), text);
        g_free(text);
    } else {
        g_hash_table_destroy(filter);
        filter = nullptr;
        g_message("No file filters specified, all files will be transferred");
    }

    Counters n;
    for (const std::string& arg : o.sources) {
        if (process_argument(ctx, o, filter, arg, n, &err)) continue;
        // Reached when a file named directly fails or a source cannot be read. Failures inside a
        // directory have already halted in process_argument.
        if (o.halt_on_error) halt(arg, err);
        g_warning("Failed to transfer '%s': %s", arg.c_str(), err ? err->message : "unknown error");
        // Needed before the next source, which may store an error in the same variable.
        g_clear_error(&err);
    }

    if (o.verbose)
        printf("Transfer summary: %02d files, %02d transferred, %02d failed.\nTotal data transferred: %s\n"
               "Total transfer time: %ld.%06ld seconds\n",
               n.attempted, n.transferred, n.failed, human_size(n.bytes).c_str(),
               static_cast<long>(n.time_us / G_USEC_PER_SEC), static_cast<long>(n.time_us % G_USEC_PER_SEC));
    // The filter is null when no extensions were given, and g_hash_table_destroy does not accept
    // null.
    if (filter) g_hash_table_destroy(filter);
    gravik_free_context(ctx, 0);
    return exit_status(n.failed);
}
