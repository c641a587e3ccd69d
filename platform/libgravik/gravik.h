// libgravik: WebDAV / HTTPS file transfer client.
//
// A context holds the server, the TLS material of a certificate directory ("root-ca.pem" as the
// only trust anchors, "client-cert.pem" with "private-key.pem" as client certificate, TLS 1.2 or
// newer) and a pool of transfer threads. Uploads are HTTP PUTs below the base directory; missing
// collections are created with MKCOL. Content can be encrypted on the fly (AES-CBC, PKCS#7
// padding, one stream over the whole content, cipher text only). Byte counts are plain-text bytes.
//
// Asynchronous transfers run on the library's own threads, at most GRAVIK_MAX_ACTIVE at once with
// a queue behind them; every transfer, aborted ones included, reports its completion exactly once
// through the context's callback, on a library thread and never inside the call that started it.
#pragma once

#include <glib.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GRAVIK_ERROR (gravik_error_quark())
GQuark gravik_error_quark(void);

#define GRAVIK_MAX_ACTIVE 4

typedef struct gravik_ctx gravik_ctx;

// Transfer states.
enum {
    GRAVIK_STATUS_NONE = 0,
    GRAVIK_STATUS_QUEUED = 1,
    GRAVIK_STATUS_ACTIVE = 2,
    GRAVIK_STATUS_DONE = 3,
    GRAVIK_STATUS_FAILED = 4,
    GRAVIK_STATUS_ABORTED = 5,
    GRAVIK_STATUS_NOT_FOUND = 6,
};

// Content encryption types.
enum {
    GRAVIK_ENCR_NONE = 0,
    GRAVIK_ENCR_AES_CBC_128 = 1,
    GRAVIK_ENCR_AES_CBC_256 = 2,
    GRAVIK_ENCR_UNKNOWN = 3,
};

// Result of one transfer.
typedef struct {
    int status;
    int encr_type;
    char* src;          // NULL for a descriptor
    char* dst;          // destination path below the base directory
    guint64 bytes;      // plain-text bytes read from the source
    gint64 duration_us;
    GError* error;      // set when the transfer failed or was aborted
} gravik_info;

// Called once per asynchronous transfer on a library thread. `info` is valid during the call only.
typedef void (*gravik_complete_cb)(gravik_ctx* ctx, int tid, const gravik_info* info,
                                   gpointer xfer_user_data, gpointer cb_user_data);

typedef struct {
    const char* server_host;
    uint32_t port;
    const char* username;         // NULL: no authentication
    const char* password;
    const char* basedir;          // destination base directory, e.g. "/webdav"
    const char* cert_dir;         // NULL: no client certificate, system trust store
    const char* resolved_hostname;// NULL or the name sent as SNI and Host and verified
    const char* interface;        // NULL or "": any interface
    uint32_t https;
    uint32_t remove_src;          // remove a source file after its successful upload
    uint32_t no_verify;           // do not verify the server certificate
    uint32_t skip_conn_test;      // 0: gravik_init_context tests the connection and fails with it
    gravik_complete_cb complete_cb;
    gpointer cb_user_data;
    uint32_t request_timeout_ms;  // total limit of a request without a body; 0: 20 s
} gravik_opts;

// Time limits: every connection is made within 15 s and every request fails after 300 s without a
// byte moving. Requests without a body (the connection test, collection creation) are also limited
// as a whole to `request_timeout_ms` (20 s by default), connection included; uploads are not, so a
// slow upload of a big file runs for as long as its data keeps moving.

// Creates a context (the strings are copied).
gravik_ctx* gravik_init_context(const gravik_opts* opts, GError** error);
// Aborts every transfer and request under way (each ends within about a second), waits for the
// threads and for connection tests running on other threads, releases the context. `flags` is
// reserved (0).
void gravik_free_context(gravik_ctx* ctx, int flags);

// 1: TLS and a PROPFIND (Depth 0) on the base directory succeeded; 0: connection or TLS failure,
// no answer within the request limit, or aborted; 2: the server answered with an unexpected HTTP
// status. Runs on the calling thread; gravik_file_abort(ctx, -1, 0) from another thread ends it.
int gravik_test_connection(gravik_ctx* ctx, GError** error);

// Uploads `src` to `dst` (NULL: the source path) synchronously on the calling thread;
// gravik_file_abort(ctx, -1, 0) from another thread ends it.
gboolean gravik_file_sync(gravik_ctx* ctx, const char* src, const char* dst, int encr_type,
                          const guint8* key, const guint8* iv, int remove_src, gravik_info* info,
                          GError** error);
void gravik_info_clear(gravik_info* info);

// Queues an upload of a file; returns its transfer id (>= 0) or -1 with `error`. `remove_src`
// removes the file after a successful upload (in addition to the context's remove-source flag).
int gravik_file_async(gravik_ctx* ctx, const char* src, const char* dst, int encr_type,
                      const guint8* key, const guint8* iv, gpointer user_data, GError** error,
                      int remove_src);
// Queues an upload read from `fd` up to its end (`size` -1: unknown length, sent chunked). `fd`
// stays the caller's and must stay open until the completion is reported.
int gravik_file_async_fd(gravik_ctx* ctx, int fd, gint64 size, const char* dst, int encr_type,
                         const guint8* key, const guint8* iv, gpointer user_data, GError** error);

int gravik_file_get_status(gravik_ctx* ctx, int tid);
const char* gravik_strstatus(int status);
// Aborts one transfer (`tid` -1: all, and the connection tests under way), also while it is still
// creating collections. Returns TRUE when a transfer (or test) was found.
gboolean gravik_file_abort(gravik_ctx* ctx, int tid, int flags);
// Number of transfers queued or running.
guint gravik_files_processing(gravik_ctx* ctx);
void gravik_dump_transfers(gravik_ctx* ctx);

// Re-reads the certificate directory and switches to `host`; later transfers use both.
gboolean gravik_reload_cert_info(gravik_ctx* ctx, const char* host, GError** error);

int gravik_encryption_str_type(const char* name);
const char* gravik_encryption_type_str(int type);
gboolean gravik_encryption_get_key_sizes(int type, guint32* key_len, guint32* iv_len);

// File filters: a set of extensions (a GHashTable of strings). "none" gives an empty table; an
// empty table filters nothing.
gboolean gravik_parse_file_filter_str(const char* text, GHashTable** table, GError** error);
char* gravik_print_file_filter_str(GHashTable* table);  // g_free() the result

// Lists the regular files below `dir` (symbolic links are not followed), sorted by path, as a
// GList of GFileInfo whose name is the full path, with the string attribute "extension" (absent
// when the file has none) and the size. Free with g_list_free_full(list, g_object_unref).
gboolean gravik_build_file_list(const char* dir, GHashTable* filter, GList** list, GError** error);
// The extension inside `path` (after the last "." of its last component), or NULL.
const char* gravik_get_file_extension(const char* path);

// Removes a directory tree without following symbolic links.
gboolean gravik_remove_source_tree(const char* path);

#ifdef __cplusplus
}
#endif
