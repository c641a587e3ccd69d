// brimsel: makes the random passphrase of the encrypted SD card and stores it in the passphrase
// file that drasmol reads ("[<disk id>]\npassphrase=<passphrase>\n", owner account's user and
// group, 0640). The file is replaced atomically: the new content is written to a temporary file in
// the same directory (owned and 0640 before anything is written), synced and renamed over the old
// one, so a failed run leaves an existing file (and the key of a card encrypted with it) whole.
// Nothing printed ever holds the passphrase.
#include <fcntl.h>
#include <getopt.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kVersion = "0.0.1";
constexpr unsigned kMinLength = 8;
constexpr unsigned kMaxLength = 512;
constexpr size_t kMaxBatch = 256;
constexpr const char* kDefaultDiskId = "SD_DISK";
constexpr const char* kDefaultOwner = "storage";
constexpr const char* kDefaultFile = "/etc/storage/storages.conf";
constexpr const char* kRandom = "/dev/urandom";

struct Options {
    unsigned length = 0;
    std::string disk_id = kDefaultDiskId;
    std::string owner = kDefaultOwner;
    std::string file = kDefaultFile;
    bool verbose = false;
};

void usage(const char* prog, const char* error)
{
    std::fprintf(stderr, "KVT storage passphrase generator v%s\n", kVersion);
    if (error) std::fprintf(stderr, "\nError: %s\n", error);
    std::fprintf(stderr,
                 "\nUsage: %s -k LENGTH [options]\n"
                 "  -k, --keylen LENGTH    passphrase length, %u-%u (decimal, 0x hexadecimal or 0 octal)\n"
                 "  -d, --disk-id NAME     group name in the file (default \"%s\")\n"
                 "  -u, --owner USER       owner of the file (default \"%s\")\n"
                 "  -o, --outfile PATH     the file to write (default \"%s\")\n"
                 "  -v, --verbose          progress lines on standard output\n"
                 "  -h, --help             this text\n",
                 prog, kMinLength, kMaxLength, kDefaultDiskId, kDefaultOwner, kDefaultFile);
}

// A whole unsigned number in C notation (decimal, 0x hexadecimal, leading-zero octal); no sign,
// blank or trailing text.
bool parse_length(const char* text, unsigned* out)
{
    if (!text || !(*text >= '0' && *text <= '9')) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 0);
    if (errno != 0 || *end != '\0' || v < kMinLength || v > kMaxLength) return false;
    *out = unsigned(v);
    return true;
}

// The disk id becomes a key-file group name and the mapping name: a bracket or a control
// character would make the file say something else.
bool valid_disk_id(const std::string& id)
{
    if (id.empty()) return false;
    for (unsigned char c : id)
        if (c < 0x20 || c == 0x7f || c == '[' || c == ']') return false;
    return true;
}

bool allowed(unsigned char c)
{
    return c >= 0x21 && c <= 0x7e && c != '"' && c != '`' && c != '\\' && c != '\'' && c != '=';
}

// Fills `out` with `length` allowed characters read from the random device in batches of
// min(2 x length, 256) bytes. Returns 0 or an errno value.
int generate(const Options& o, std::string* out)
{
    int fd = ::open(kRandom, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    if (o.verbose) std::printf("Generating random passphrase of length %u from '%s'\n", o.length, kRandom);
    unsigned char batch[kMaxBatch];
    size_t want = std::min<size_t>(2 * size_t(o.length), kMaxBatch);
    ssize_t total = 0;
    int err = 0;
    out->clear();
    out->reserve(o.length);
    while (out->size() < o.length) {
        ssize_t n = ::read(fd, batch, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        total += n;
        for (ssize_t i = 0; i < n && out->size() < o.length; ++i)
            if (allowed(batch[i])) out->push_back(char(batch[i]));
    }
    explicit_bzero(batch, sizeof batch);
    ::close(fd);
    if (err) return err;
    if (o.verbose) std::printf("Read %zi bytes from '%s'\n", total, kRandom);
    return 0;
}

int write_all(int fd, const std::string& s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        done += size_t(n);
    }
    return 0;
}

std::string dir_of(const std::string& path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes the passphrase file through a temporary file renamed over `o.file`. Returns 0 or an
// errno value; on failure nothing at `o.file` has changed and no temporary file is left.
int store(const Options& o, const std::string& passphrase)
{
    errno = 0;
    const passwd* pw = ::getpwnam(o.owner.c_str());
    if (!pw) {
        std::fprintf(stderr, "No user '%s' found\n", o.owner.c_str());
        std::fprintf(stderr, "Failed to set ownership/permissions\n");
        return EACCES;
    }
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;

    std::string dir = dir_of(o.file);
    std::string base = o.file.substr(o.file.rfind('/') == std::string::npos ? 0 : o.file.rfind('/') + 1);
    std::string tmp = dir + "/." + base + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return err;
    };
    if (::fchown(fd, uid, gid) != 0 || ::fchmod(fd, 0640) != 0) {
        int err = errno;
        std::fprintf(stderr, "Failed to set ownership/permissions\n");
        return fail(err);
    }
    if (o.verbose)
        std::printf("Changed ownership of fd=%d to '%s' perms=%o\n", fd, o.owner.c_str(), 0640);
    std::string content = "[" + o.disk_id + "]\npassphrase=" + passphrase + "\n";
    int err = write_all(fd, content);
    explicit_bzero(content.data(), content.size());
    if (err) return fail(err);
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        err = errno;
        ::unlink(tmp.c_str());
        return err;
    }
    if (::rename(tmp.c_str(), o.file.c_str()) != 0) {
        err = errno;
        ::unlink(tmp.c_str());
        return err;
    }
    // The rename itself is durable only once the directory is synced.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return errno;
    err = ::fsync(dfd) == 0 ? 0 : errno;
    ::close(dfd);
    if (o.verbose && !err) std::printf("Wrote passphrase to '%s'\n", o.file.c_str());
    return err;
}

} // namespace

int main(int argc, char** argv)
{
    static const option longopts[] = {
        {"keylen", required_argument, nullptr, 'k'}, {"disk-id", required_argument, nullptr, 'd'},
        {"owner", required_argument, nullptr, 'u'},  {"outfile", required_argument, nullptr, 'o'},
        {"verbose", no_argument, nullptr, 'v'},      {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    bool length_ok = false;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "k:d:u:o:vh", longopts, nullptr)) != -1;) {
        switch (c) {
        case 'k': length_ok = parse_length(optarg, &o.length); break;
        case 'd': o.disk_id = optarg; break;
        case 'u': o.owner = optarg; break;
        case 'o': o.file = optarg; break;
        case 'v': o.verbose = true; break;
        case 'h': usage(argv[0], nullptr); return 0;
        default: usage(argv[0], "Invalid argument"); return 1;
        }
    }
    if (optind < argc) {
        usage(argv[0], "Invalid argument");
        return 1;
    }
    if (!length_ok) {
        usage(argv[0], "Invalid/missing passphrase length");
        return 1;
    }
    if (!valid_disk_id(o.disk_id)) {
        usage(argv[0], "Invalid disk id (empty, or a bracket or control character)");
        return 1;
    }
    if (o.file.empty()) {
        usage(argv[0], "Invalid argument");
        return 1;
    }

    std::string passphrase;
    if (int err = generate(o, &passphrase)) {
        std::fprintf(stderr, "Unable to generate passphrase: %s\n", std::strerror(err));
        return 1;
    }
    int err = store(o, passphrase);
    explicit_bzero(passphrase.data(), passphrase.size());
    if (err) {
        std::fprintf(stderr, "Unable to write passphrase to file: %s\n", std::strerror(err));
        return 1;
    }
    if (o.verbose)
        std::printf("Successfully generated passphrase of length %d -> '%s'\n", int(o.length),
                    o.file.c_str());
    return 0;
}
