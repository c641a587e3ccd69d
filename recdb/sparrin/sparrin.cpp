// The audit mailbox: server half (create, open, release the segment) and client half (find the
// server's segment, post one entry, wait for the verdict).
#include "sparrin.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Server and clients map the same bytes from separately built programs, so a field that moved
// would be misread without any error. These checks stop the build instead. For example, user fills
// bytes 64 to 127 because resource starts at 128. Version at 0 and state at 4 also form the 8
// bytes that create_segment publishes in one store.
static_assert(sizeof(sem_t) == 32, "the segment carries a 32-byte semaphore");
static_assert(offsetof(sparrin_segment, version) == 0);
static_assert(offsetof(sparrin_segment, state) == 4);
static_assert(offsetof(sparrin_segment, lock) == 8);
static_assert(offsetof(sparrin_segment, reserved) == 40);
static_assert(offsetof(sparrin_segment, result) == 44);
static_assert(offsetof(sparrin_segment, start) == 48);
static_assert(offsetof(sparrin_segment, end) == 56);
static_assert(offsetof(sparrin_segment, user) == 64);
static_assert(offsetof(sparrin_segment, resource) == 128);
static_assert(sizeof(sparrin_segment) == SPARRIN_SEGMENT_SIZE);

namespace {

// Both flags stay on once a call has asked for messages. A verbose client turns on this one too,
// because it opens the segment through sparrin_shmem_init.
bool g_server_verbose = false;
bool g_client_verbose = false;

// The format attribute lets the compiler check arguments against the format text. Flushing after
// each message keeps output from being lost in the buffer if the process is killed.
__attribute__((format(printf, 2, 3))) void log_to(bool on, const char* fmt, ...)
{
    if (!on) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}
#define SLOG(...) log_to(g_server_verbose, __VA_ARGS__)
#define CLOG(...) log_to(g_client_verbose, __VA_ARGS__)

// Pairs with the release store below: whoever loads a state here also sees the fields written
// before that state was stored.
uint32_t load_state(const sparrin_segment* s) { return __atomic_load_n(&s->state, __ATOMIC_ACQUIRE); }
void store_state(sparrin_segment* s, uint32_t v) { __atomic_store_n(&s->state, v, __ATOMIC_RELEASE); }

// How long the creating side waits for the lock when it releases the segment: a client that died
// holding it must not stop the server from shutting down.
constexpr int kReleaseLockWaitSecs = 2;

// Releases in the order lock, mapping, descriptor, memory. The handle is freed even when a step
// fails, so the caller must not use or release it again after -1. The first error is the one
// reported.
int free_shmem_control(sparrin_shmem_ctrl* c)
{
    int err = 0;
    if (c->segment) {
        if (c->created) {
            // Set before the lock is taken, so clients polling the state give up at once and do
            // not compete for the lock.
            store_state(c->segment, SPARRIN_STATE_CLOSING);
            timespec deadline{};
            // sem_timedwait expects an absolute time on this clock.
            clock_gettime(CLOCK_REALTIME, &deadline);
            deadline.tv_sec += kReleaseLockWaitSecs;
            int r;
            // The deadline is a fixed point in time, so starting again after a signal does not
            // lengthen the wait.
            while ((r = sem_timedwait(&c->segment->lock, &deadline)) != 0 && errno == EINTR) {}
            if (r != 0) SLOG("Lock not released within %d s, closing the segment anyway\n", kReleaseLockWaitSecs);
            // Stored a second time because a client that held the lock during the wait may have
            // written its own state over the first one.
            store_state(c->segment, SPARRIN_STATE_CLOSING);
            sem_post(&c->segment->lock);
            sem_destroy(&c->segment->lock);
        }
        if (munmap(c->segment, c->length) != 0) {
            err = errno;
            SLOG("mmunmap() of segment failed: %s\n", std::strerror(err));
        }
        c->segment = nullptr;
    }
    if (c->fd >= 0) {
        if (close(c->fd) != 0) {
            int e = errno;
            SLOG("close() of memfd=%d failed: %s\n", c->fd, std::strerror(e));
            if (!err) err = e;
        }
        // The opening side arrives here with -1 already, since open_segment closes its descriptor
        // after mapping.
        c->fd = -1;
    }
    std::free(c->path);
    std::free(c);
    // errno is set last because the calls above may change it.
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

// Releases a half-made handle, keeping the errno of the failure that stopped it.
sparrin_shmem_ctrl* fail_init(sparrin_shmem_ctrl* c, int err)
{
    c->created = 0;  // nothing was initialised for clients yet
    bool verbose = g_server_verbose;
    // Muted during the clean-up, so its messages do not mix with the failure being returned. The
    // caller's errno came in as an argument, read before anything here could overwrite it.
    g_server_verbose = false;
    free_shmem_control(c);
    g_server_verbose = verbose;
    errno = err;
    return nullptr;
}

// Builds the server's segment and keeps the descriptor open for the life of the handle. Clients
// find the segment through the server's /proc/<pid>/fd directory, so closing the descriptor early
// would hide it from them.
sparrin_shmem_ctrl* create_segment(sparrin_shmem_ctrl* c)
{
    struct stat st;
    // The path serves just as a name for the memory file, which creates no entry in the file
    // system. An existing entry of that name is refused, and lstat counts a dangling link as
    // existing.
    if (lstat(c->path, &st) == 0) return fail_init(c, EEXIST);
    c->fd = memfd_create(c->path, MFD_CLOEXEC);
    if (c->fd < 0) return fail_init(c, errno);
    // A new memory file has length zero, and touching a mapping beyond the end of its file raises
    // SIGBUS. Growing it also fills it with zeros.
    if (ftruncate(c->fd, SPARRIN_SEGMENT_SIZE) != 0) return fail_init(c, errno);
    void* p = mmap(nullptr, SPARRIN_SEGMENT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, c->fd, 0);
    if (p == MAP_FAILED) return fail_init(c, errno);
    c->segment = static_cast<sparrin_segment*>(p);
    // The second argument shares the semaphore between processes; the third starts it at one, so
    // the lock is free.
    if (sem_init(&c->segment->lock, 1, 1) != 0) return fail_init(c, errno);
    // From here on a release has to mark the segment closing and destroy the semaphore.
    c->created = 1;
    // Version and state in one 64-bit store: a reader never sees a version without its state.
    uint64_t head = SPARRIN_VERSION | (static_cast<uint64_t>(SPARRIN_STATE_FREE) << 32);
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "version is the low half of the store");
    // Comes last, with release order, so a client that sees the version also sees a working
    // semaphore. The low 32 bits land at offset 0 as the version, the high 32 at offset 4 as the
    // state.
    __atomic_store_n(reinterpret_cast<uint64_t*>(c->segment), head, __ATOMIC_RELEASE);
    SLOG("Initialised shmem segment of sz=%ld, v=%u with memfd=%d\n", static_cast<long>(c->length),
         SPARRIN_VERSION, c->fd);
    return c;
}

// Maps an existing segment after checking its size and version. The result has created at 0, so
// releasing it unmaps the memory but leaves the shared state and lock alone.
sparrin_shmem_ctrl* open_segment(sparrin_shmem_ctrl* c)
{
    c->fd = open(c->path, O_RDWR | O_CLOEXEC);
    if (c->fd < 0) return fail_init(c, errno);
    // A file shorter than the layout would fault on first touch: check before mapping.
    struct stat st;
    if (fstat(c->fd, &st) != 0) return fail_init(c, errno);
    // A longer file is accepted; just the first SPARRIN_SEGMENT_SIZE bytes are mapped.
    if (st.st_size < static_cast<off_t>(SPARRIN_SEGMENT_SIZE)) {
        SLOG("Segment '%s' is %ld bytes, expected %d\n", c->path, static_cast<long>(st.st_size),
             SPARRIN_SEGMENT_SIZE);
        return fail_init(c, EINVAL);
    }
    void* p = mmap(nullptr, SPARRIN_SEGMENT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, c->fd, 0);
    if (p == MAP_FAILED) return fail_init(c, errno);
    c->segment = static_cast<sparrin_segment*>(p);
    // Read with acquire order to match the store that ends create_segment. Another version may
    // mean another layout, so no further field is read before this check.
    uint32_t v = __atomic_load_n(&c->segment->version, __ATOMIC_ACQUIRE);
    if (v != SPARRIN_VERSION) {
        SLOG("Version mis-match. Expect %u, got %u\n", SPARRIN_VERSION, v);
        return fail_init(c, EOPNOTSUPP);
    }
    SLOG("Opened shared memory at '%s', v%u segment size is %ld\n", c->path, v, static_cast<long>(c->length));
    // The mapping stays valid without the descriptor. Setting it to -1 keeps free_shmem_control
    // from closing a number that may since belong to another file.
    close(c->fd);
    c->fd = -1;
    return c;
}

// ---------------------------------------------------------------------------------------------
// Client state.

struct Client {
    bool initialised = false;
    // Owned here and released by sparrin_client_teardown. seg points into its mapping and must not
    // be used after that release.
    sparrin_shmem_ctrl* ctrl = nullptr;
    sparrin_segment* seg = nullptr;
    // In seconds, with 0 meaning no limit. It applies to each wait separately, and one entry waits
    // twice, so a value of 5 can hold a caller for about 10 seconds.
    unsigned timeout = 0;
    // The server process joined, as a process descriptor: it turns readable when that process
    // has ended, so a server killed without releasing its segment (whose state then stays
    // whatever it was) is told from one that is merely busy. -1 where the kernel offers none.
    int server_pidfd = -1;
    // Used in messages; whether the server still runs is asked of the descriptor.
    pid_t server_pid = 0;
};
// The process has one client state, and the client functions use it without a lock of their own.
// Callers on several threads must take turns.
Client g_client;

// True once the process behind `pidfd` has ended (zombies included).
bool process_ended(int pidfd)
{
    // Without a descriptor the process counts as running, and the closing state and the time-out
    // remain to end a wait.
    if (pidfd < 0) return false;
    pollfd p{pidfd, POLLIN, 0};
    int r;
    // A time-out of zero makes this a check and not a wait. A poll error other than an
    // interruption also counts as still running.
    while ((r = poll(&p, 1, 0)) < 0 && errno == EINTR) {}
    return r > 0;
}

bool server_gone() { return process_ended(g_client.server_pidfd); }

// A process descriptor (always close-on-exec) through the system call: the C library's header
// declares its wrapper without C linkage.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0u)); }

// Unaffected by changes to the wall clock; used for the duration in the log.
double mono_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
time_t mono_whole_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// Does a single read of at most size - 1 bytes, leaving room for the closing zero; longer content
// is cut off. size must be at least 1.
bool read_small_file(const char* path, char* buf, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n < 0) return false;
    buf[n] = '\0';
    return true;
}

// The server: a process whose command name, executable and owner are the expected ones. The
// lowest matching process id wins.
pid_t find_server(const char* name, const char* exe)
{
    // Root, the caller's own effective user and, if such an account exists, the user named like
    // the server. The third slot counts only after getpwnam has filled it.
    uid_t allowed[3] = {0, geteuid(), 0};
    int n_allowed = 2;
    if (const passwd* pw = getpwnam(name)) allowed[n_allowed++] = pw->pw_uid;

    DIR* d = opendir("/proc");
    if (!d) return -1;
    pid_t found = -1;
    while (dirent* e = readdir(d)) {
        char* endp = nullptr;
        long pid = std::strtol(e->d_name, &endp, 10);
        // Keeps directory names that are numbers throughout. "self" converts to 0 and "12ab" stops
        // before its end, so both are skipped.
        if (pid <= 0 || *endp != '\0') continue;
        char path[64];
        char buf[256];
        std::snprintf(path, sizeof path, "/proc/%ld/comm", pid);
        // A process may end between being listed and being read, so a failure here and below just
        // moves on to the next one.
        if (!read_small_file(path, buf, sizeof buf)) continue;
        buf[std::strcspn(buf, "\n")] = '\0';
        if (std::strcmp(buf, name) != 0) continue;
        // A process can set its own command name, so the name alone does not identify the server;
        // the executable must match as well.
        std::snprintf(path, sizeof path, "/proc/%ld/exe", pid);
        ssize_t len = readlink(path, buf, sizeof buf - 1);
        if (len < 0) continue;
        buf[len] = '\0';
        if (std::strcmp(buf, exe) != 0) continue;  // a replaced executable reads "... (deleted)"
        std::snprintf(path, sizeof path, "/proc/%ld", pid);
        struct stat st;
        if (stat(path, &st) != 0) continue;
        bool owner_ok = false;
        for (int i = 0; i < n_allowed; ++i) owner_ok = owner_ok || st.st_uid == allowed[i];
        if (!owner_ok) continue;
        // The directory need not list ids in numeric order. If 900 comes up before 412, the later
        // 412 replaces it.
        if (found < 0 || pid < found) found = static_cast<pid_t>(pid);
    }
    closedir(d);
    return found;
}

// Opens the first descriptor of `pid` that is a memory file named after the segment.
int open_server_segment(pid_t pid, const char* segment, int verbose, sparrin_shmem_ctrl** out)
{
    char dir[64];
    std::snprintf(dir, sizeof dir, "/proc/%u/fd", static_cast<unsigned>(pid));
    DIR* d = opendir(dir);
    if (!d) {
        int err = errno;
        CLOG("Open server directory '%s' failed: %s\n", dir, std::strerror(err));
        return err;
    }
    // This function returns an error number and not -1. ENOENT stands if no descriptor matches; 0
    // means *out holds a handle the caller must release.
    int result = ENOENT;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char link[400];
        char target[512];
        std::snprintf(link, sizeof link, "%s/%s", dir, e->d_name);
        ssize_t len = readlink(link, target, sizeof target - 1);
        if (len < 0) continue;
        target[len] = '\0';
        // The link of a memory file reads like "/memfd:name (deleted)", so the segment name is
        // searched for inside the text and not compared with the whole.
        if (std::strncmp(target, "/memfd:", 7) != 0 || !std::strstr(target, segment)) continue;
        // Opens through the /proc link, because the target text is not a path that exists in the
        // file system.
        sparrin_shmem_ctrl* c = sparrin_shmem_init(link, 0, verbose);
        if (!c) {
            result = errno;
            CLOG("Could not open segment '%s': %s\n", link, std::strerror(result));
        } else {
            *out = c;
            result = 0;
        }
        // The first match decides: if opening it fails, that error is returned and later
        // descriptors are not tried.
        break;
    }
    closedir(d);
    return result;
}

// Waits for `wanted` and returns holding the lock; -1 with errno otherwise.
int wait_for_state(uint32_t wanted, const char* label)
{
    sparrin_segment* s = g_client.seg;
    time_t start = mono_whole_seconds();
    for (;;) {
        // Each round looks at the state without the lock, so waiting clients do not keep the
        // server from taking it.
        uint32_t st = load_state(s);
        if (st == SPARRIN_STATE_CLOSING) {
            CLOG("Memory segment in invalid state for audit action '%s'\n", label);
            errno = EIO;
            return -1;
        }
        // A killed server never marks its segment closing and never answers: give up at once,
        // as for a closing segment, rather than hold the caller for the whole time-out.
        if (server_gone()) {
            CLOG("Audit server process %d has ended, abandoning audit action '%s'\n",
                 static_cast<int>(g_client.server_pid), label);
            errno = EIO;
            return -1;
        }
        if (st == wanted) {
            if (sem_trywait(&s->lock) == 0) {
                // The state may have changed before the lock was won. If two clients both see a
                // free segment and one posts first, the other finds the posted state here, gives
                // the lock back and keeps waiting.
                if (load_state(s) == wanted) return 0;
                if (sem_post(&s->lock) != 0) {
                    CLOG("Failed to post to semaphore: %s\n", std::strerror(errno));
                    return -1;
                }
            } else if (errno != EAGAIN && errno != EINTR) {
                // EAGAIN, meaning someone else holds the lock, and EINTR lead to another round.
                // Other errors end the wait, with errno kept across the log call.
                int err = errno;
                CLOG("Failed to wait on semaphore (%s)\n", std::strerror(err));
                errno = err;
                return -1;
            }
        }
        // Checked again ahead of the time-out, so a segment that closed in this round gives EIO
        // and not ETIMEDOUT.
        if (load_state(s) == SPARRIN_STATE_CLOSING) {
            CLOG("Memory segment in invalid state for audit action '%s'\n", label);
            errno = EIO;
            return -1;
        }
        // Whole seconds are compared, so a wait can end up to a second early: started at 10.9 with
        // a limit of 2, it ends at 12.0, after 1.1 seconds.
        if (g_client.timeout != 0 && mono_whole_seconds() - start >= static_cast<time_t>(g_client.timeout)) {
            CLOG("Timed out waiting for audit action '%s'\n", label);
            errno = ETIMEDOUT;
            return -1;
        }
        // Five milliseconds, or at most about 200 rounds a second. A signal that cuts the nap
        // short just brings the next round forward.
        timespec nap{0, 5'000'000};
        nanosleep(&nap, nullptr);
    }
}

// Call it only after wait_for_state has returned 0. An extra post would raise the count above one
// and let two processes hold the lock together.
int release_lock()
{
    if (sem_post(&g_client.seg->lock) != 0) {
        CLOG("Failed to post to semaphore: %s\n", std::strerror(errno));
        return -1;
    }
    return 0;
}

} // namespace

extern "C" {

// Creates the segment when create is positive and opens an existing one when it is 0. On failure
// it returns null with errno set and keeps nothing allocated.
sparrin_shmem_ctrl* sparrin_shmem_init(const char* path, int create, int verbose)
{
    if (verbose) g_server_verbose = true;
    if (!path || create < 0) {
        errno = EINVAL;
        return nullptr;
    }
    auto* c = static_cast<sparrin_shmem_ctrl*>(std::calloc(1, sizeof(sparrin_shmem_ctrl)));
    if (!c) {
        errno = ENOMEM;
        return nullptr;
    }
    // calloc leaves 0 here, which is a valid descriptor that a failed start would then close.
    c->fd = -1;
    c->length = SPARRIN_SEGMENT_SIZE;
    // The handle keeps its own copy because the caller's text may be short-lived, like the link
    // buffer in open_server_segment.
    c->path = strdup(path);
    if (!c->path) return fail_init(c, ENOMEM);
    return create ? create_segment(c) : open_segment(c);
}

int sparrin_shmem_release(sparrin_shmem_ctrl* ctrl)
{
    if (!ctrl) {
        errno = EINVAL;
        return -1;
    }
    return free_shmem_control(ctrl);
}

// The pointer belongs to the handle and is valid until sparrin_shmem_release.
sparrin_segment* sparrin_shmem_get_segment(sparrin_shmem_ctrl* ctrl)
{
    if (!ctrl) {
        errno = EINVAL;
        return nullptr;
    }
    return ctrl->segment;
}

// Finds the server process, starts watching it, opens its segment and then checks that it is still
// running. g_client is filled at the very end, so a failed call leaves it unset and may be
// repeated. A second call without a teardown in between gives EINVAL.
int sparrin_client_init_exe(const char* server_name, const char* server_exe, const char* segment_name,
                            unsigned timeout_s, int verbose)
{
    if (verbose) g_client_verbose = true;
    if (!server_name || !server_exe || g_client.initialised) {
        errno = EINVAL;
        return -1;
    }
    if (!segment_name) {
        segment_name = SPARRIN_DEFAULT_SEGMENT;
        CLOG("No segment name supplied, using default '%s'\n", segment_name);
    }
    if (std::strlen(server_name) > 48) {
        CLOG("Process name is too long\n");
        errno = EINVAL;
        return -1;
    }
    pid_t pid = find_server(server_name, server_exe);
    int err = 0;
    int pidfd = -1;
    sparrin_shmem_ctrl* ctrl = nullptr;
    if (pid >= 0) {
        // Taken before the segment is looked up: the descriptor then names the process whose
        // segment is joined, or one that has already ended (checked below).
        pidfd = open_pidfd(pid);
        if (pidfd < 0) {
            // ESRCH means the process ended after the search and is treated as not found. Other
            // errors cost just the watch, and the client carries on without it.
            if (errno == ESRCH) {
                pid = -1;
            } else {
                CLOG("Cannot watch the server process %d: %s\n", static_cast<int>(pid), std::strerror(errno));
            }
        }
    }
    if (pid < 0) {
        CLOG("No process match for '%s'\n", server_name);
        err = EINVAL;
    } else {
        err = open_server_segment(pid, segment_name, verbose, &ctrl);
    }
    // If the watched process is still running, its id cannot have passed to another process
    // meanwhile, so the descriptors read under that id were its own.
    if (!err && process_ended(pidfd)) {
        // It ended while its descriptors were read: what was opened may be anything.
        CLOG("No process match for '%s'\n", server_name);
        sparrin_shmem_release(ctrl);
        ctrl = nullptr;
        err = EINVAL;
    }
    // No handle is left at this point, either because opening failed or because it was released
    // above, so just the process descriptor needs closing.
    if (err) {
        CLOG("Failed to open shared memory segment: %s\n", std::strerror(err));
        if (pidfd >= 0) close(pidfd);
        errno = err;
        return -1;
    }
    sparrin_segment* seg = sparrin_shmem_get_segment(ctrl);
    if (!seg) {
        err = errno;
        CLOG("Failed to retrieve segment: %s\n", std::strerror(err));
        sparrin_shmem_release(ctrl);
        if (pidfd >= 0) close(pidfd);
        errno = err;
        return -1;
    }
    g_client = Client{true, ctrl, seg, timeout_s, pidfd, pid};
    return 0;
}

int sparrin_client_init(const char* server_name, const char* segment_name, unsigned timeout_s, int verbose)
{
    if (!server_name) {
        if (verbose) g_client_verbose = true;
        errno = EINVAL;
        return -1;
    }
    char exe[128];
    // The longest accepted name, 48 characters, needs 9 + 48 + 1 = 58 bytes. A name too long for
    // the buffer is cut here but refused by the length check in the called function.
    std::snprintf(exe, sizeof exe, "/usr/bin/%s", server_name);
    return sparrin_client_init_exe(server_name, exe, segment_name, timeout_s, verbose);
}

// Posts one entry and waits for the verdict: 0 if the server recorded it, -1 with EPERM if it did
// not. A zero time skips the order check, so start 100 with end 0 passes while start 100 with end
// 50 gives EINVAL.
int sparrin_client_record_entry(const char* user, const char* resource, uint64_t start, uint64_t end)
{
    if (!g_client.initialised || !user || !resource || std::strlen(user) > SPARRIN_USER_MAX ||
        std::strlen(resource) > SPARRIN_RESOURCE_MAX || (start != 0 && end != 0 && end < start)) {
        errno = EINVAL;
        return -1;
    }
    if (start == 0) start = static_cast<uint64_t>(time(nullptr));
    double t0 = mono_seconds();
    if (wait_for_state(SPARRIN_STATE_FREE, "acquire lock") != 0) return -1;
    sparrin_segment* s = g_client.seg;
    // A free segment must carry no verdict, or an old one could be taken for the answer to this
    // entry.
    if (s->result != SPARRIN_RESULT_NONE) {
        CLOG("Unexpected value of entry flags (0x%x), aborting\n", s->result);
        if (release_lock() != 0) return -1;
        errno = EINVAL;
        return -1;
    }
    // Clears the whole fields first. Otherwise "bob" written over "alexander" would read
    // "bobxander", since the copies below leave out the closing zero.
    std::memset(s->user, 0, sizeof s->user);
    std::memset(s->resource, 0, sizeof s->resource);
    std::memcpy(s->user, user, std::strlen(user));
    std::memcpy(s->resource, resource, std::strlen(resource));
    s->start = start;
    s->end = end;
    // Stored after the fields, so a server that sees the posted state also sees the complete
    // entry.
    store_state(s, SPARRIN_STATE_POSTED);
    if (release_lock() != 0) return -1;

    // The lock is free during this wait so the server can take it. Other clients wait for the free
    // state and leave the entry alone. A failure here does not tell whether the server will still
    // record it.
    if (wait_for_state(SPARRIN_STATE_PROCESSED, "await processing") != 0) return -1;
    uint32_t flags = s->result;
    bool recorded = flags == SPARRIN_RESULT_RECORDED;
    if (recorded)
        CLOG("Processed audit entry for user '%s' for resource '%s' in %.6f secs\n", user, resource,
             mono_seconds() - t0);
    else
        CLOG("Failed to process audit entry for '%s', resource '%s' flags=0x%x\n", user, resource, flags);
    // The client, not the server, frees the segment, and does so for refused entries too;
    // otherwise the next entry would wait in vain. The verdict is cleared before the state is
    // stored, as the check above relies on it.
    s->result = SPARRIN_RESULT_NONE;
    store_state(s, SPARRIN_STATE_FREE);
    if (release_lock() != 0) return -1;
    if (!recorded) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

int sparrin_client_teardown(void)
{
    if (!g_client.initialised) {
        errno = EINVAL;
        return -1;
    }
    // A failed release is just logged, because the handle is gone either way and the state still
    // has to be reset.
    if (sparrin_shmem_release(g_client.ctrl) != 0) CLOG("Release shmem segment failed: %s\n", std::strerror(errno));
    if (g_client.server_pidfd >= 0) close(g_client.server_pidfd);
    // Drops the pointers into the released mapping and allows a new init.
    g_client = Client{};
    return 0;
}

// Tests initialised first because seg is null before that. It takes no lock and gives a momentary
// answer, so sparrin_client_record_entry can still fail right after a 1.
int sparrin_client_usable(void)
{
    return g_client.initialised && load_state(g_client.seg) != SPARRIN_STATE_CLOSING && !server_gone();
}

} // extern "C"
