// Transfer back end of the upload daemon: one job per upload entry (content key and key file when
// encrypted, the key-file upload, the media upload from the file or from a conversion pipe), the
// monitor thread "xfer_mon", removal of uploaded sources, and the certificate generation file.
// Errors are in the domain "xfer_module" with code -1.
#pragma once

#include "upload/common/keymodel.h"
#include "upload/velmar/conv.h"

#include "gravik.h"

#include <glib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velmar {

// The calls made to the transfer library, so that job logic can be tested against a scripted fake.
class TransferLibrary {
public:
    using Completion = std::function<void(int tid, const gravik_info* info, void* xfer_ud)>;
    virtual ~TransferLibrary() = default;
    virtual bool init(const gravik_opts& opts, Completion done, GError** error) = 0;
    virtual int test_connection(GError** error) = 0;
    // An upload read from `fd` (size -1: up to its end); `fd` stays the caller's until completion.
    virtual int file_async_fd(int fd, gint64 size, const char* dst, int encr, const guint8* key, const guint8* iv,
                              void* ud, GError** error) = 0;
    virtual int file_get_status(int tid) = 0;
    virtual bool file_abort(int tid) = 0;
    virtual unsigned files_processing() = 0;
    virtual bool reload_cert_info(const char* host, GError** error) = 0;
    virtual void dump_transfers() = 0;
    virtual void free_context() = 0;
};
// The real library.
std::unique_ptr<TransferLibrary> make_gravik_library();

struct xfer_opts {
    std::string server_host;      // or, with `use_generation_file`, the generation file's path
    uint32_t port = 8610;
    std::string basedir = "/webdav";
    std::string cert_dir = "./certs";
    bool https = true;
    std::string resolved_hostname;
    std::string interface = "eth0";
    std::string keymodel_file;    // "": no default key model
    std::string encryption_algo = "AES-CBC-256";
    bool use_generation_file = false;
    bool no_verify = false;
    std::string conv_dir;
    conv_limits conv;             // conversion watchdogs
};

enum XferFlags { XFER_FLAG_CONVERT = 1, XFER_FLAG_ENCRYPT = 2, XFER_FLAG_REMOVE_SRC = 4 };
enum XferResult { XFER_RES_NONE = 0, XFER_RES_PASSED = 1, XFER_RES_FAILED = 2, XFER_RES_BUSY = 3 };
const char* xfer_result_str(int result);

struct xfer_file_result {
    int result = XFER_RES_NONE;
    uint64_t bytes = 0;
    int64_t duration_us = 0;
};

struct xfer_result {
    int id = -1;
    int result = XFER_RES_NONE;
    int flags = 0;
    int finished = 0;
    uint64_t bytes = 0;
    int64_t duration_us = 0;
    xfer_file_result media, keyfile;
    bool corrupt = false;
    int64_t time_to_first_data_us = 0;
    std::string error;
};

// Called on "xfer_mon" without the back end's lock.
using xfer_done_cb = void (*)(int xfer_id, const xfer_result& result, void* cb_ud, void* xfer_ud);

struct xfer_ctx;

// `lib` null: the real library.
xfer_ctx* xfer_init_context(const xfer_opts& opts, xfer_done_cb done, void* ud, GError** error,
                            std::unique_ptr<TransferLibrary> lib = nullptr);
// A converted job (XFER_FLAG_CONVERT) goes by the connection check in force: when it failed, the
// job is refused with "pre-conversion connection check: "; without one it starts.
int xfer_proccess_async(xfer_ctx* ctx, const char* src, const char* dst, int flags, int key_id, const char* descr,
                        void* ud, GError** error);
// The connection check that converted media wait for. It can last up to the transfer library's
// request limit against a silent server, so it is made outside every lock, once before a batch
// of converted jobs, never per job. Returns the library's answer (1 reachable, 0 failed, other
// values failed but usable).
int xfer_check_connection(xfer_ctx* ctx);
// Ends the check's validity: the jobs it was made for have been started.
void xfer_forget_connection_check(xfer_ctx* ctx);
// Ends a check under way and answers later ones with a failure at once: the back end is being
// released. It reaches the check through the library's abort of everything under way, so it is
// meant for the release, which aborts every job next.
void xfer_abort_connection_checks(xfer_ctx* ctx);
bool xfer_abort(xfer_ctx* ctx, int id);
bool xfer_abort_all(xfer_ctx* ctx);
int xfer_get_status(xfer_ctx* ctx, int id);
void xfer_dump_status(xfer_ctx* ctx);
int xfer_register_encr_keymodel(xfer_ctx* ctx, const std::string& algorithm, const upload::key_model& km,
                                GError** error);
// The key model and algorithm of `key_id`, or false.
bool xfer_lookup_encr_keymodel(xfer_ctx* ctx, int key_id, const upload::key_model** km, std::string* algorithm);
bool xfer_remove_srctree(const char* path);
// Jobs not yet finished.
unsigned xfer_jobs_pending(xfer_ctx* ctx);
const std::string& xfer_current_host(xfer_ctx* ctx);
void xfer_free_context(xfer_ctx* ctx);

} // namespace velmar
