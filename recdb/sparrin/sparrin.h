/* The audit mailbox: one 384-byte shared-memory segment with a process-shared semaphore through
 * which a client process hands one audit entry at a time to the server and waits for its verdict.
 *
 * The server creates the segment as an anonymous memory file; a client finds it among the open
 * descriptors of the server process. Every call reports failure as -1 or NULL with errno set.
 */
#ifndef SPARRIN_H
#define SPARRIN_H

#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SPARRIN_VERSION 1u
#define SPARRIN_SEGMENT_SIZE 384
#define SPARRIN_DEFAULT_SEGMENT "sarvik_audit.shmem"
#define SPARRIN_USER_MAX 63       /* bytes, without the terminating zero */
#define SPARRIN_RESOURCE_MAX 255

/* Segment states. */
enum {
    SPARRIN_STATE_FREE = 0,
    SPARRIN_STATE_POSTED = 1,
    SPARRIN_STATE_PROCESSED = 2,
    SPARRIN_STATE_CLOSING = 3,
};

/* Result flags. */
enum {
    SPARRIN_RESULT_NONE = 0,
    SPARRIN_RESULT_RECORDED = 2,
    SPARRIN_RESULT_FAILED = 4,
};

/* The shared layout, native byte order. `state` is read without the lock (atomically); every
 * other field is read or written only while holding `lock`. */
typedef struct sparrin_segment {
    uint32_t version;  /* SPARRIN_VERSION */
    uint32_t state;
    sem_t lock;        /* process-shared, initial value 1 */
    uint32_t reserved;
    uint32_t result;
    uint64_t start;    /* Unix seconds of the access */
    uint64_t end;      /* Unix seconds, 0 for none */
    char user[64];
    char resource[256];
} sparrin_segment;

typedef struct sparrin_shmem_ctrl {
    sparrin_segment* segment;
    char* path;
    int created;
    int fd;            /* -1 once closed */
    size_t length;
} sparrin_shmem_ctrl;

/* Server half. create: 1 makes a new segment named `path` (EEXIST when anything exists at that
 * path in the file system), 0 opens an existing one (for example "/proc/<pid>/fd/<n>"). */
sparrin_shmem_ctrl* sparrin_shmem_init(const char* path, int create, int verbose);
/* The creating side marks the segment closing first. */
int sparrin_shmem_release(sparrin_shmem_ctrl* ctrl);
sparrin_segment* sparrin_shmem_get_segment(sparrin_shmem_ctrl* ctrl);

/* Client half, one per process (not thread-safe). The server is a process whose command name is
 * `server_name`, whose executable is "/usr/bin/<server_name>" and whose owner is root, the
 * account named `server_name`, or the caller's own user. `timeout_s` 0 waits for ever. */
int sparrin_client_init(const char* server_name, const char* segment_name, unsigned timeout_s, int verbose);
/* As above with the executable path given (tests run the server from the build tree). */
int sparrin_client_init_exe(const char* server_name, const char* server_exe, const char* segment_name,
                            unsigned timeout_s, int verbose);
/* 0 when the server answered recorded; -1 with EPERM when it refused, EIO when the segment is
 * closing or the server process has ended, ETIMEDOUT when a wait ran out, EINVAL for bad
 * arguments. */
int sparrin_client_record_entry(const char* user, const char* resource, uint64_t start, uint64_t end);
int sparrin_client_teardown(void);
/* 1 when the client is initialised, its segment is not closing and the server process it joined
 * is still running (a server that was killed never marks its segment closing). */
int sparrin_client_usable(void);

#ifdef __cplusplus
}
#endif

#endif
