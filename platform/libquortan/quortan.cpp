// Status cache kept as one key file per group.
#include "quortan.h"

#include <glib/gstdio.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#define QUORTAN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* kDefaultDir = "/run/quortan";
constexpr size_t kMaxGroupSize = 1 << 20;
constexpr const char* kGroupSection = "group";

// A static inside the function is built on first use, so the path is ready even for callers that
// run during static initialisation.
std::string& cache_dir()
{
    static std::string dir = kDefaultDir;
    return dir;
}

// Names end up in file paths and key file section headers, so only letters, digits, '_', '-' and
// '.' pass, 128 characters at most. Refusing a leading dot rules out "..", and also a group called
// ".lock", which would collide with the lock file.
bool valid_name(const char* name)
{
    if (!name || !*name || name[0] == '.' || strlen(name) > 128) return false;
    for (const char* p = name; *p; ++p)
        if (!g_ascii_isalnum(*p) && *p != '_' && *p != '-' && *p != '.') return false;
    return true;
}

std::string group_path(const char* group) { return cache_dir() + "/" + group; }
// The space cannot occur in a valid name, so a parameter called "group" gets the section "param
// group" and stays apart from the "group" section that holds the size.
std::string param_section(const char* name) { return std::string("param ") + name; }

// Holds the cache's lock file (exclusive for writers, shared for readers).
class Lock {
public:
    // On failure the descriptor stays -1 and errno holds the cause, so callers check held() and
    // simply return -1.
    explicit Lock(bool exclusive)
    {
        if (g_mkdir_with_parents(cache_dir().c_str(), 0755) != 0) return;
        // The lock sits on a file of its own because save() replaces the group file: a lock on the
        // old file would not stop someone who opens the new one.
        fd_ = open((cache_dir() + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0 && flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            // close() may overwrite errno, which still has to report why flock() failed.
            int e = errno;
            close(fd_);
            fd_ = -1;
            errno = e;
        }
    }
    ~Lock()
    {
        // Closing the descriptor also gives up the flock, so the lock lasts exactly as long as the
        // object's scope.
        if (fd_ >= 0) close(fd_);
    }
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

int fail(int err)
{
    errno = err;
    return -1;
}

// Loads a group's key file; false with errno set.
bool load(const char* group, GKeyFile* kf)
{
    GError* err = nullptr;
    if (g_key_file_load_from_file(kf, group_path(group).c_str(), G_KEY_FILE_NONE, &err)) return true;
    // Only a missing file counts as ENOENT; a file that cannot be read or parsed becomes EIO.
    int e = (err->domain == G_FILE_ERROR && err->code == G_FILE_ERROR_NOENT) ? ENOENT : EIO;
    g_error_free(err);
    errno = e;
    return false;
}

bool save(const char* group, GKeyFile* kf)
{
    gsize len = 0;
    char* data = g_key_file_to_data(kf, &len, nullptr);
    GError* err = nullptr;
    // GLib writes a temporary file and renames it over the old one, so a failed write leaves the
    // previous group in place.
    bool ok = g_file_set_contents(group_path(group).c_str(), data, gssize(len), &err);
    g_free(data);
    if (!ok) {
        g_error_free(err);
        errno = EIO;
    }
    return ok;
}

} // namespace

QUORTAN_EXPORT void quortan_set_dir(const char* dir) { cache_dir() = dir ? dir : kDefaultDir; }

QUORTAN_EXPORT int quortan_create_group(const char* group, size_t size, int flags)
{
    if (!valid_name(group) || size == 0 || size > kMaxGroupSize || flags != 0) return fail(EINVAL);
    // Taken before the existence test and held until the file is saved, so two processes creating
    // the same group cannot both pass the test.
    Lock lock(true);
    if (!lock.held()) return -1;
    if (g_file_test(group_path(group).c_str(), G_FILE_TEST_EXISTS)) return fail(EEXIST);
    GKeyFile* kf = g_key_file_new();
    g_key_file_set_uint64(kf, kGroupSection, "size", size);
    bool ok = save(group, kf);
    g_key_file_unref(kf);
    return ok ? 0 : -1;
}

QUORTAN_EXPORT int quortan_set_group(const char* group, GList* params, int flags)
{
    if (!valid_name(group) || (flags & ~QUORTAN_SET_CREATE) != 0) return fail(EINVAL);
    Lock lock(true);
    if (!lock.held()) return -1;
    GKeyFile* kf = g_key_file_new();
    int result = -1;
    // The loop runs once; it lets every failure break to the single exit below, where the key file
    // is freed.
    do {
        if (!load(group, kf)) break;
        guint64 size = g_key_file_get_uint64(kf, kGroupSection, "size", nullptr);
        bool bad = false;
        // Changes are made only to the copy in memory. A bad entry ends the work before save(), so
        // even the valid entries ahead of it are not stored.
        for (GList* l = params; l && !bad; l = l->next) {
            auto* p = static_cast<const quortan_param*>(l->data);
            // A null value is accepted only together with size 0.
            if (!p || !valid_name(p->name) || (p->size && !p->value) || p->size > kMaxGroupSize) {
                errno = EINVAL;
                bad = true;
                break;
            }
            std::string section = param_section(p->name);
            bool exists = g_key_file_has_group(kf, section.c_str());
            if (!exists && !(flags & QUORTAN_SET_CREATE)) {
                errno = ENOENT;
                bad = true;
                break;
            }
            if (exists && g_key_file_get_integer(kf, section.c_str(), "type", nullptr) != p->type) {
                errno = EINVAL;
                bad = true;
                break;
            }
            // Base64 lets arbitrary bytes, closing zeros included, live in a text file.
            char* value = g_base64_encode(static_cast<const guchar*>(p->value), p->size);
            g_key_file_set_integer(kf, section.c_str(), "type", p->type);
            g_key_file_set_string(kf, section.c_str(), "value", value);
            g_free(value);
        }
        if (bad) break;
        // Everything the group holds must fit its size.
        guint64 used = 0;
        gsize n = 0;
        char** sections = g_key_file_get_groups(kf, &n);
        // Sums the decoded sizes after the new values are in place, so a replaced value counts
        // once, with its new size, and untouched parameters count too. In a group of 16, "world"
        // with its zero uses 6 bytes and fits; a text of 17 characters needs 18 and fails with
        // ENOSPC.
        for (gsize i = 0; i < n; ++i) {
            // Leaves out the "group" section, which holds the size and no parameter.
            if (!g_str_has_prefix(sections[i], "param ")) continue;
            char* v = g_key_file_get_string(kf, sections[i], "value", nullptr);
            gsize len = 0;
            g_free(g_base64_decode(v ? v : "", &len));
            g_free(v);
            used += len;
        }
        g_strfreev(sections);
        if (used > size) {
            errno = ENOSPC;
            break;
        }
        if (save(group, kf)) result = 0;
    } while (false);
    // Releasing the key file may change errno, so the value for the caller is put back afterwards.
    int e = errno;
    g_key_file_unref(kf);
    errno = e;
    return result;
}

QUORTAN_EXPORT int quortan_get_param(const char* group, const char* name, void* buf, size_t size,
                                     int* type)
{
    if (!valid_name(group) || !valid_name(name)) return fail(EINVAL);
    Lock lock(false);
    if (!lock.held()) return -1;
    GKeyFile* kf = g_key_file_new();
    int result = -1;
    std::string section = param_section(name);
    if (!load(group, kf)) {
        // errno set
    } else if (!g_key_file_has_group(kf, section.c_str())) {
        errno = ENOENT;
    } else {
        char* v = g_key_file_get_string(kf, section.c_str(), "value", nullptr);
        gsize len = 0;
        guchar* data = g_base64_decode(v ? v : "", &len);
        // Copies no more than the buffer holds, yet the full length is returned, so a result above
        // `size` tells the caller that the value was cut. A null `buf` just asks for the length.
        if (buf) memcpy(buf, data, MIN(len, size));
        if (type) *type = g_key_file_get_integer(kf, section.c_str(), "type", nullptr);
        g_free(data);
        g_free(v);
        result = int(len);
    }
    int e = errno;
    g_key_file_unref(kf);
    errno = e;
    return result;
}

QUORTAN_EXPORT long quortan_group_size(const char* group)
{
    if (!valid_name(group)) return fail(EINVAL);
    Lock lock(false);
    if (!lock.held()) return -1;
    GKeyFile* kf = g_key_file_new();
    long result = -1;
    // If load() fails, the result stays -1 and errno is the one it set.
    if (load(group, kf)) result = long(g_key_file_get_uint64(kf, kGroupSection, "size", nullptr));
    int e = errno;
    g_key_file_unref(kf);
    errno = e;
    return result;
}
