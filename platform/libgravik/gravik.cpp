// Transfers are HTTP PUTs through libcurl. TLS is set up through the SSL_CTX callback from material
// read once from the certificate directory (and again on a reload), so that the root CA file is
// the only set of trust anchors and a reload takes effect for every connection opened after it.
// Each transfer thread keeps one easy handle, so connections are reused between uploads.
#include "gravik.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

G_DEFINE_QUARK(gravik-error-quark, gravik_error)

namespace {

// kErrConnect stands for a curl failure as a whole, so a timeout or a refused certificate carries
// it as well as a failed connect. kErrHttp means that the server did answer, with a status the
// request does not accept.
enum { kErrFailed = 1, kErrConnect = 2, kErrHttp = 3, kErrAborted = 4, kErrSource = 5, kErrArgs = 6 };

// Every request: the connection (TCP and TLS handshake) within 15 s, and then no stretch of 300 s
// without a byte moving. An upload streams for as long as its data takes and is bounded by these
// alone, so a healthy slow upload of a big file is never cut.
constexpr long kConnectTimeoutS = 15;
constexpr long kLowSpeedTimeS = 300;
// The requests without a body (the connection test's PROPFIND, MKCOL and its PROPFIND probe) are
// answered within milliseconds by a healthy server; they are bounded as a whole, connection
// included, so a server that accepts connections and then stays silent holds a caller for at most
// this long rather than for the low-speed limit.
constexpr long kRequestTimeoutMs = 20000;
constexpr size_t kUploadBuffer = 512 * 1024;

// libcurl's global setup must be complete before several threads use handles, and all contexts in
// the process share it.
std::once_flag g_curl_once;

// ---- TLS material -------------------------------------------------------------------------------

struct CertSet {
    // The set owns every certificate and the key. It is held through shared_ptr, so a reload can
    // put a new set into the context while a running transfer still uses the old one.
    std::vector<X509*> anchors;
    X509* cert = nullptr;
    std::vector<X509*> chain;
    EVP_PKEY* key = nullptr;
    ~CertSet()
    {
        for (X509* x : anchors) X509_free(x);
        for (X509* x : chain) X509_free(x);
        // Both free functions accept null, so a set given up halfway through loading is released
        // the same way as a full one.
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// Returns the PEM certificates in file order, owned by the caller. A file that cannot be opened
// and one without a certificate both give an empty vector; a block that does not parse ends the
// reading and keeps what came before it.
std::vector<X509*> read_certs(const std::string& path)
{
    std::vector<X509*> out;
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return out;
    while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) out.push_back(x);
    // The loop ends on a failed read, which leaves an entry in OpenSSL's error queue for this
    // thread. Left there, it could be taken for the failure of a later TLS call.
    ERR_clear_error();
    fclose(f);
    return out;
}

// Gives a complete set or null with the error filled in: at least one anchor, a client certificate
// and the private key that belongs to it.
std::shared_ptr<CertSet> load_cert_dir(const std::string& dir, GError** error)
{
    auto set = std::make_shared<CertSet>();
    std::string ca = dir + "/root-ca.pem", crt = dir + "/client-cert.pem", key = dir + "/private-key.pem";
    set->anchors = read_certs(ca);
    if (set->anchors.empty()) {
        g_set_error(error, GRAVIK_ERROR, kErrArgs, "no CA certificate in '%s'", ca.c_str());
        return nullptr;
    }
    std::vector<X509*> certs = read_certs(crt);
    if (certs.empty()) {
        g_set_error(error, GRAVIK_ERROR, kErrArgs, "no client certificate in '%s'", crt.c_str());
        return nullptr;
    }
    // The order in the file matters: the first certificate is the client's own and the rest are
    // its chain, so of three certificates one becomes cert and two go to chain. From here on the
    // set owns them all.
    set->cert = certs.front();
    set->chain.assign(certs.begin() + 1, certs.end());
    FILE* f = fopen(key.c_str(), "re");
    if (f) {
        set->key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        fclose(f);
    }
    ERR_clear_error();
    // A key file that cannot be opened and one that cannot be parsed both leave the key null and
    // end in this one error.
    if (!set->key) {
        g_set_error(error, GRAVIK_ERROR, kErrArgs, "unable to read private key '%s'", key.c_str());
        return nullptr;
    }
    // Tested at load time, so a mismatched pair fails the init or the reload itself instead of
    // each later handshake.
    if (X509_check_private_key(set->cert, set->key) != 1) {
        ERR_clear_error();
        g_set_error(error, GRAVIK_ERROR, kErrArgs, "client certificate and private key do not match");
        return nullptr;
    }
    return set;
}

// libcurl calls this for each new TLS connection, not for a reused one, which is why a reload also
// has to drop the old handles. A null set, meaning that no certificate directory was loaded, keeps
// libcurl's own anchors and only raises the lowest protocol version.
CURLcode ssl_ctx_cb(CURL*, void* sslctx, void* userdata)
{
    auto* set = static_cast<CertSet*>(userdata);
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (!set) return CURLE_OK;
    X509_STORE* store = X509_STORE_new();
    if (!store) return CURLE_SSL_CERTPROBLEM;
    // Adding a certificate takes a reference of its own, so the set keeps its certificates and can
    // serve many connections. The store itself is handed over to the SSL_CTX by the next call and
    // must not be freed here.
    for (X509* x : set->anchors) X509_STORE_add_cert(store, x);
    SSL_CTX_set_cert_store(ctx, store);  // replaces any default anchors
    if (SSL_CTX_use_certificate(ctx, set->cert) != 1 || SSL_CTX_use_PrivateKey(ctx, set->key) != 1)
        return CURLE_SSL_CERTPROBLEM;
    // The add1 form takes its own reference. The add0 form would take over the set's, and the
    // certificate would then be freed twice.
    for (X509* x : set->chain) SSL_CTX_add1_chain_cert(ctx, x);
    ERR_clear_error();
    return CURLE_OK;
}

// ---- Transfers ----------------------------------------------------------------------------------

struct Transfer {
    // Given out under the context's mu when the transfer enters the table; -1 until then.
    int tid = -1;
    // Atomic because status queries read it from other threads while the thread running the
    // transfer changes it.
    std::atomic<int> status{GRAVIK_STATUS_QUEUED};
    std::atomic<bool> abort{false};
    // Chooses the source: true reads the caller's descriptor, false opens src. Only a descriptor
    // opened by perform itself is closed by it.
    bool from_fd = false;
    std::string src;
    int fd = -1;
    // Plain-text length of a descriptor source; a negative value means unknown and makes the
    // upload chunked. A file source takes its length from fstat instead.
    gint64 size = -1;
    std::string dst;
    int encr = GRAVIK_ENCR_NONE;
    // Sized for the longest key; AES-CBC-128 fills only the first 16 bytes.
    guint8 key[32] = {};
    guint8 iv[16] = {};
    bool remove_src = false;
    gpointer user_data = nullptr;
    // Results.
    guint64 bytes = 0;
    gint64 duration_us = 0;
    GError* error = nullptr;
    // Set under mu at the moment the transfer is taken out of the unreported count.
    // gravik_file_abort leaves such a transfer alone.
    bool reported = false;
    ~Transfer()
    {
        // A plain memset just before the memory is freed could be dropped by the optimiser; this
        // call is not.
        OPENSSL_cleanse(key, sizeof key);
        OPENSSL_cleanse(iv, sizeof iv);
        if (error) g_error_free(error);
    }
};

using TransferPtr = std::shared_ptr<Transfer>;

// Null means either no encryption or an unknown type. valid_encryption tells the two apart before
// a transfer is created, so perform can take null to mean plain text.
const EVP_CIPHER* cipher_of(int type)
{
    switch (type) {
    case GRAVIK_ENCR_AES_CBC_128: return EVP_aes_128_cbc();
    case GRAVIK_ENCR_AES_CBC_256: return EVP_aes_256_cbc();
    default: return nullptr;
    }
}

// Feeds curl from the source, encrypting on the way when asked.
struct Reader {
    Transfer* t = nullptr;
    int fd = -1;
    EVP_CIPHER_CTX* cipher = nullptr;
    bool eof = false;
    bool finished = false;  // cipher finalised
    // `in` takes one read of plain text. Ciphertext that curl has not had yet lies in `out` from
    // out_pos up to out_len, so equal positions mean that nothing is pending.
    std::vector<unsigned char> in, out;
    size_t out_pos = 0, out_len = 0;
    // curl can only be told CURL_READFUNC_ABORT, whatever went wrong. This and the flag below keep
    // the cause, so that perform can tell a source error from an abort or a network failure.
    int read_errno = 0;
    bool aborted = false;

    ~Reader() { EVP_CIPHER_CTX_free(cipher); }

    // Reads up to `len` bytes of plain text; 0 at the end. -1 on error or abort.
    ssize_t read_plain(unsigned char* buf, size_t len)
    {
        for (;;) {
            if (t->abort.load()) { aborted = true; return -1; }
            if (t->from_fd) {
                // A pipe may stay silent for long: wait in short steps so an abort is seen.
                struct pollfd p = {fd, POLLIN, 0};
                // A timeout and an interrupted wait both start another round, and each round looks
                // at the abort flag first, so an abort on a silent descriptor is seen within about
                // 100 ms.
                int r = poll(&p, 1, 100);
                if (r < 0 && errno != EINTR) { read_errno = errno; return -1; }
                if (r <= 0) continue;
            }
            ssize_t n = read(fd, buf, len);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) { read_errno = errno; return -1; }
            // Counts plain text taken from the source, not bytes on the wire: with encryption, 20
            // bytes read are sent as 32. After a failure it still holds what had been read by
            // then.
            t->bytes += static_cast<guint64>(n);
            return n;
        }
    }

    size_t fill(char* buf, size_t len)
    {
        // Without a cipher the source is read straight into curl's buffer, and the 0 at its end
        // tells curl that the body is complete.
        if (!cipher) {
            ssize_t n = read_plain(reinterpret_cast<unsigned char*>(buf), len);
            return n < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(n);
        }
        // A read may yield no ciphertext at all, because CBC gives out whole blocks: 10 bytes read
        // into a fresh cipher produce 0. Returning that 0 would tell curl the upload is over, so
        // the loop goes on until there is output or the last block has been delivered.
        while (out_pos == out_len) {
            if (finished) return 0;
            out_pos = out_len = 0;
            int outl = 0;
            if (!eof) {
                in.resize(len);
                ssize_t n = read_plain(in.data(), in.size());
                if (n < 0) return CURL_READFUNC_ABORT;
                if (n == 0) {
                    eof = true;
                    continue;
                }
                // An update can give out more than it took in, as it may also release bytes held
                // back by the call before, up to one 16-byte block. The 32 extra bytes cover that.
                out.resize(static_cast<size_t>(n) + 32);
                if (EVP_EncryptUpdate(cipher, out.data(), &outl, in.data(), static_cast<int>(n)) != 1)
                    return CURL_READFUNC_ABORT;
            } else {
                // Finalising adds the padding and yields a block even when the plain text was
                // empty or a multiple of 16. `finished` then keeps it from running twice and makes
                // the call after the last byte return 0.
                out.resize(32);
                if (EVP_EncryptFinal_ex(cipher, out.data(), &outl) != 1) return CURL_READFUNC_ABORT;
                finished = true;
            }
            out_len = static_cast<size_t>(outl);
        }
        // The ciphertext can exceed curl's buffer. With 12 bytes held in the cipher and len 100, a
        // full read gives 112 bytes: 100 go out now, and out_pos keeps the other 12 for the next
        // call.
        size_t n = std::min(len, out_len - out_pos);
        memcpy(buf, out.data() + out_pos, n);
        out_pos += n;
        return n;
    }
};

size_t read_cb(char* buf, size_t size, size_t nmemb, void* userdata)
{
    return static_cast<Reader*>(userdata)->fill(buf, size * nmemb);
}

// Claims every byte as handled, so response bodies are dropped. A smaller count would make curl
// fail the request, and without a write function the body would go to standard output.
size_t discard_cb(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// What ends a request early: its own abort flag, or the context being freed. libcurl calls the
// progress function about once a second even while nothing moves, so an abort reaches a stalled
// request within about a second.
struct AbortWatch {
    // Either pointer may be null and then counts as not set.
    const std::atomic<bool>* abort = nullptr;
    const std::atomic<bool>* closing = nullptr;
    bool fired() const { return (abort && abort->load()) || (closing && closing->load()); }
};

// A non-zero return ends the transfer with CURLE_ABORTED_BY_CALLBACK, which the callers of
// simple_request turn into kErrAborted.
int progress_cb(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<AbortWatch*>(userdata)->fired() ? 1 : 0;
}

// Splits a destination into segments, refusing ".." and empty paths.
bool split_path(const std::string& path, std::vector<std::string>& out)
{
    // Empty and "." segments are dropped, so "/a//./b/" gives a and b. A path with nothing in it
    // succeeds with no segments, which suits a base directory; perform refuses a destination like
    // that by itself.
    out.clear();
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string seg = path.substr(i, j - i);
        if (seg == "..") return false;
        if (!seg.empty() && seg != ".") out.push_back(seg);
        i = j + 1;
    }
    return true;
}

} // namespace

// An asynchronous transfer moves from queue to a worker, then to done and on to the reporter,
// while table keeps it for lookups; a synchronous one is entered in table alone. All of these and
// the counters are guarded by mu. The settings apart from host, certs and generation are written
// only before the threads start, so they are read without it.
struct gravik_ctx {
    // Settings (guarded by mu where they change: host, certs, generation).
    std::string host;
    uint32_t port = 0;
    std::string username, password;
    bool has_user = false;
    std::vector<std::string> base;  // segments of the base directory
    std::string cert_dir;
    std::string resolved;
    std::string iface;
    bool https = false, remove_src = false, no_verify = false;
    gravik_complete_cb cb = nullptr;
    gpointer cb_user_data = nullptr;

    std::mutex mu;
    std::shared_ptr<CertSet> certs;
    // Raised by each reload. Handles, snapshots and recorded MKCOL failures carry the value they
    // were made under, and a difference marks them as belonging to older settings.
    unsigned generation = 0;
    std::set<std::string> collections;  // collections known to exist (for this generation)
    int next_tid = 0;
    // Entries stay until the context is freed, so the status of a finished transfer can still be
    // asked for.
    std::map<int, TransferPtr> table;
    std::deque<TransferPtr> queue;
    std::deque<TransferPtr> done;  // finished, completion not yet reported
    // done_cv has two kinds of waiter, the reporter and gravik_free_context, each with its own
    // condition. It is therefore signalled with notify_all; waking just one could pick the wrong
    // waiter.
    std::condition_variable work_cv, done_cv;
    // Set under mu after closing. Workers leave once the queue is empty as well, the reporter once
    // nothing is left unreported.
    bool stopping = false;
    std::atomic<bool> closing{false};  // gravik_free_context has begun: every request ends
    long request_timeout_ms = kRequestTimeoutMs;
    // Synchronous requests without a transfer (the connection test) under way: their abort flags.
    std::set<std::atomic<bool>*> requests;
    unsigned unreported = 0;  // transfers started and not yet reported (sync ones included)
    std::vector<std::thread> workers;
    std::thread reporter;

    // A timed mutex, so that ensure_collections can wait in short steps and look at the abort flag
    // in between.
    std::timed_mutex mkcol_mu;  // serialises collection creation
    struct MkcolFailure {
        gint64 at;  // monotonic time it ended
        unsigned generation;
        std::string message;
    };
    std::map<std::string, MkcolFailure> mkcol_failures;  // last transport failure per collection (under mu)
    std::mutex sync_mu;  // one synchronous transfer at a time
    // Shared by gravik_file_sync and the connection test under sync_mu, and created by
    // refresh_handle at first use.
    CURL* sync_curl = nullptr;
    unsigned sync_generation = 0;
};

namespace {

// The reloadable settings as one transfer or test sees them from start to end. Its shared pointer
// also keeps the certificates alive behind the raw pointer that libcurl is given, even when a
// reload replaces the set meanwhile.
struct Snapshot {
    std::string host;
    std::shared_ptr<CertSet> certs;
    unsigned generation = 0;
};

Snapshot snapshot(gravik_ctx* ctx)
{
    std::lock_guard lk(ctx->mu);
    return {ctx->host, ctx->certs, ctx->generation};
}

std::string url_for(gravik_ctx* ctx, const Snapshot& s, const std::vector<std::string>& segs, bool trailing)
{
    std::string name = ctx->resolved.empty() ? s.host : ctx->resolved;
    // A colon in the name marks an IPv6 literal, which needs brackets to keep its colons apart
    // from the one before the port.
    bool v6 = name.find(':') != std::string::npos;
    std::string url = std::string(ctx->https ? "https://" : "http://") + (v6 ? "[" : "") + name +
                      (v6 ? "]" : "") + ":" + std::to_string(ctx->port);
    for (const std::string& seg : segs) {
        // Segments are escaped one by one so that the slashes between them remain separators: "a
        // b" and "c" become /a%20b/c, and a '?' or '#' in a file name cannot cut the path short.
        char* e = curl_easy_escape(nullptr, seg.c_str(), static_cast<int>(seg.size()));
        url += "/";
        url += e ? e : "";
        curl_free(e);
    }
    // Collections are addressed with a closing slash, files without; a URL with no segments needs
    // one as its path.
    if (trailing || segs.empty()) url += "/";
    return url;
}

// Both callers reset the handle and then come here, since the reset clears the options but keeps
// open connections. libcurl does not copy the CONNECT_TO list, so it is passed back through
// `hosts` for the caller to free once the request is over; it stays null when no resolved name is
// set.
void setup_common(gravik_ctx* ctx, CURL* c, const Snapshot& s, curl_slist** hosts)
{
    // Keeps libcurl from using signals for timeouts; they act on the whole process and do not mix
    // with several transfer threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kLowSpeedTimeS);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, ctx->https ? "https" : "http");
    // A redirect is left as the answer, so a PUT met with 301 fails with that status instead of
    // being sent to a place nobody configured.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_cb);
    // The "if!" prefix makes libcurl take the rest as an interface name only, not as a host name
    // or address. libcurl copies string options, so the temporary may go at once.
    if (!ctx->iface.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, ("if!" + ctx->iface).c_str());
    if (ctx->has_user) {
        curl_easy_setopt(c, CURLOPT_USERNAME, ctx->username.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, ctx->password.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC | CURLAUTH_DIGEST);
    }
    if (!ctx->resolved.empty()) {
        // Connect to the configured host while SNI, Host and verification use the resolved name.
        bool v6 = s.host.find(':') != std::string::npos;
        // The entry reads name:port:host:port. A request for the first pair is connected to the
        // second, and the URL keeps the name.
        std::string entry = ctx->resolved + ":" + std::to_string(ctx->port) + ":" + (v6 ? "[" : "") + s.host +
                            (v6 ? "]" : "") + ":" + std::to_string(ctx->port);
        *hosts = curl_slist_append(nullptr, entry.c_str());
        curl_easy_setopt(c, CURLOPT_CONNECT_TO, *hosts);
    }
    if (ctx->https) {
        curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, ctx->no_verify ? 0L : 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, ctx->no_verify ? 0L : 2L);
        if (s.certs) {
            // Switches off libcurl's default CA bundle and directory; with a set loaded, the
            // anchors come from ssl_ctx_cb.
            curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
            curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
        }
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, ssl_ctx_cb);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, s.certs.get());
    }
}

// Runs one request with no body to send, bounded as a whole and ended early by `abort` or the
// context's release; returns the curl code and the HTTP status.
CURLcode simple_request(gravik_ctx* ctx, CURL* c, const Snapshot& s, const char* method,
                        const std::string& url, curl_slist* extra, const std::atomic<bool>* abort, long* http)
{
    *http = 0;
    AbortWatch watch{abort, &ctx->closing};
    // Looked at before any traffic, as the progress function could stop the request only after it
    // has begun.
    if (watch.fired()) return CURLE_ABORTED_BY_CALLBACK;
    curl_slist* hosts = nullptr;
    curl_easy_reset(c);
    setup_common(ctx, c, s, &hosts);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, extra);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ctx->request_timeout_ms);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_cb);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
    CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, http);
    // The handle outlives this call, so its pointer to the list is cleared before the list is
    // freed.
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, nullptr);
    curl_slist_free_all(hosts);
    return rc;
}

// Creates the collections above the destination that are not yet known to exist; `abort` (the
// transfer's flag) ends the requests early.
bool ensure_collections(gravik_ctx* ctx, CURL* c, const Snapshot& s, const std::vector<std::string>& segs,
                        const std::atomic<bool>* abort, GError** error)
{
    // The base directory is taken as existing and only collections below it are created, parents
    // first, because MKCOL needs its parent. With base "b" and segments x, y and f, the loop
    // handles /b/x and /b/x/y and leaves out f, the file itself.
    std::vector<std::string> path = ctx->base;
    for (size_t i = 0; i + 1 < segs.size(); ++i) {
        path.push_back(segs[i]);
        std::string key;
        for (const auto& p : path) key += "/" + p;
        // A changed generation counts as known too: after a reload this transfer sends no further
        // MKCOL for its old settings and goes on to its PUT.
        auto known = [&] {
            std::lock_guard lk(ctx->mu);
            return ctx->generation != s.generation || ctx->collections.count(key) > 0;
        };
        if (known()) continue;
        // One MKCOL at a time: concurrent creations of one collection make the server refuse some.
        // The wait for the turn watches the abort flag too.
        gint64 waiting_since = g_get_monotonic_time();
        std::unique_lock ml(ctx->mkcol_mu, std::defer_lock);
        while (!ml.try_lock_for(std::chrono::milliseconds(100)))
            if (abort && abort->load()) {
                g_set_error(error, GRAVIK_ERROR, kErrAborted, "transfer aborted");
                return false;
            }
        // Asked again now that the turn is held, because the transfer that had it before may have
        // just created this very collection.
        if (known()) continue;
        {
            // The creation failed for want of an answer while this transfer waited for its turn:
            // it fails alike rather than waiting as long again, so a silent server costs every
            // upload under way one limit, not one each in a row.
            std::lock_guard lk(ctx->mu);
            // Only a failure that ended after this transfer began to wait is shared. An older one
            // says nothing about the server now, so a later transfer tries again for itself.
            auto f = ctx->mkcol_failures.find(key);
            if (f != ctx->mkcol_failures.end() && f->second.generation == s.generation &&
                f->second.at >= waiting_since) {
                g_set_error(error, GRAVIK_ERROR, kErrConnect, "%s", f->second.message.c_str());
                return false;
            }
        }
        long http = 0;
        CURLcode rc = simple_request(ctx, c, s, "MKCOL", url_for(ctx, s, path, true), nullptr, abort, &http);
        // 201 means created and 405 that the name already exists, which serves as well. Another
        // status is not final yet: the probe turns it into 405 when it finds a collection there.
        if (rc == CURLE_OK && http != 201 && http != 405) {
            // Created meanwhile by another client? A collection answers PROPFIND with 207.
            long probe = 0;
            curl_slist* depth = curl_slist_append(nullptr, "Depth: 0");
            CURLcode prc = simple_request(ctx, c, s, "PROPFIND", url_for(ctx, s, path, true), depth, abort, &probe);
            if (prc == CURLE_OK && probe == 207) http = 405;
            // An abort during the probe has to win over the MKCOL's status, or the transfer would
            // be reported as refused by the server.
            if (prc == CURLE_ABORTED_BY_CALLBACK) rc = prc;
            curl_slist_free_all(depth);
        }
        if (rc == CURLE_ABORTED_BY_CALLBACK) {
            g_set_error(error, GRAVIK_ERROR, kErrAborted, "transfer aborted");
            return false;
        }
        if (rc != CURLE_OK) {
            gchar* msg = g_strdup_printf("MKCOL '%s' failed: %s", key.c_str(), curl_easy_strerror(rc));
            g_set_error_literal(error, GRAVIK_ERROR, kErrConnect, msg);
            std::lock_guard lk(ctx->mu);
            // Recorded while mkcol_mu is still held, so the transfer that gets the next turn is
            // sure to find it. Only transport failures are kept; a refusal by status comes from a
            // server that answers, and costs the next transfer little.
            ctx->mkcol_failures[key] = {g_get_monotonic_time(), s.generation, msg};
            g_free(msg);
            return false;
        }
        if (http != 201 && http != 405) {
            g_set_error(error, GRAVIK_ERROR, kErrHttp, "MKCOL '%s' failed with HTTP status %ld", key.c_str(), http);
            return false;
        }
        std::lock_guard lk(ctx->mu);
        ctx->mkcol_failures.erase(key);
        // After a reload in the meantime the name belongs to the old settings and must not enter
        // the cache that the reload emptied.
        if (ctx->generation == s.generation) ctx->collections.insert(key);
    }
    return true;
}

// Gives a handle that belongs to the current generation (connections of an older one are dropped).
void refresh_handle(CURL*& c, unsigned& gen, unsigned want)
{
    // A kept-alive connection never reads the new certificates, so dropping the handle with its
    // connections is what makes a reload take effect here. A null handle, as on first use, is
    // created in the same step.
    if (!c || gen != want) {
        if (c) curl_easy_cleanup(c);
        c = curl_easy_init();
        gen = want;
    }
}

// Performs one upload on `c`; fills the transfer's results.
void perform(gravik_ctx* ctx, CURL*& c, unsigned& gen, Transfer& t)
{
    // Runs on a worker with that thread's handle, or on the caller's thread with sync_curl under
    // sync_mu. Each way out goes through finish, so no path may return without it.
    Snapshot s = snapshot(ctx);
    refresh_handle(c, gen, s.generation);
    gint64 start = g_get_monotonic_time();
    t.status = GRAVIK_STATUS_ACTIVE;
    GError* err = nullptr;
    Reader r;
    r.t = &t;
    std::vector<std::string> segs;
    bool own_fd = false;
    // Leaves a caller's descriptor open, hands err over to the transfer unless it already has an
    // error, and stores the status last, when the other results are in place.
    auto finish = [&](int status) {
        t.duration_us = g_get_monotonic_time() - start;
        if (own_fd && r.fd >= 0) close(r.fd);
        if (err && !t.error) t.error = err;
        else if (err) g_error_free(err);
        t.status = status;
    };

    std::vector<std::string> dsegs;
    // A destination such as "/" or "." splits into no segments and so names no file.
    if (!split_path(t.dst, dsegs) || dsegs.empty()) {
        g_set_error(&err, GRAVIK_ERROR, kErrArgs, "invalid destination '%s'", t.dst.c_str());
        return finish(GRAVIK_STATUS_FAILED);
    }
    segs = ctx->base;
    segs.insert(segs.end(), dsegs.begin(), dsegs.end());

    gint64 plain_size = t.size;
    if (t.from_fd) {
        r.fd = t.fd;
    } else {
        r.fd = open(t.src.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        // The opened descriptor is checked rather than the path, so type and size belong to the
        // file that is really read, even if the path is replaced meanwhile.
        if (r.fd < 0 || fstat(r.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            g_set_error(&err, GRAVIK_ERROR, kErrSource, "unable to open source '%s': %s", t.src.c_str(),
                        r.fd < 0 ? g_strerror(errno) : "not a regular file");
            // A source that opened but is no regular file still has to be closed by finish.
            own_fd = r.fd >= 0;
            return finish(GRAVIK_STATUS_FAILED);
        }
        own_fd = true;
        plain_size = st.st_size;
    }
    if (const EVP_CIPHER* cipher = cipher_of(t.encr)) {
        r.cipher = EVP_CIPHER_CTX_new();
        if (!r.cipher || EVP_EncryptInit_ex(r.cipher, cipher, nullptr, t.key, t.iv) != 1) {
            g_set_error(&err, GRAVIK_ERROR, kErrFailed, "unable to set up encryption");
            return finish(GRAVIK_STATUS_FAILED);
        }
    }

    if (t.abort.load() || !ensure_collections(ctx, c, s, dsegs, &t.abort, &err)) {
        // The error is still empty only when the flag was already set and ensure_collections was
        // not called. That function gets dsegs rather than segs because it puts the base in front
        // itself.
        if (!err) g_set_error(&err, GRAVIK_ERROR, kErrAborted, "transfer aborted");
        return finish(t.abort.load() ? GRAVIK_STATUS_ABORTED : GRAVIK_STATUS_FAILED);
    }

    curl_slist* hosts = nullptr;
    // The handle may have just sent MKCOLs. The reset clears their method and overall time limit,
    // which would cut a long upload, but keeps the connection open for the PUT.
    curl_easy_reset(c);
    setup_common(ctx, c, s, &hosts);
    std::string url = url_for(ctx, s, segs, false);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kUploadBuffer));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, read_cb);
    curl_easy_setopt(c, CURLOPT_READDATA, &r);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    AbortWatch watch{&t.abort, &ctx->closing};
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_cb);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
    // An empty Expect header stops libcurl from asking for a 100 Continue and waiting for it
    // before the body.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    if (plain_size >= 0) {
        curl_off_t wire = plain_size;
        // Padding adds 1 to 16 bytes: 0 become 16, 15 become 16, 16 become 32 and 100 become 112.
        // The announced length has to equal what Reader delivers, or the request does not complete
        // properly.
        if (r.cipher) wire = (plain_size / 16 + 1) * 16;
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, wire);
    } else {
        headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    CURLcode rc = curl_easy_perform(c);
    long http = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &http);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, nullptr);
    curl_slist_free_all(headers);
    curl_slist_free_all(hosts);

    // An abort and a failed read both surface as a curl error, so they are tested before rc;
    // otherwise they would pass for connection failures. An abort that arrives after the server
    // took the file still counts as aborted, and the source is then kept.
    if (t.abort.load() || r.aborted) {
        g_set_error(&err, GRAVIK_ERROR, kErrAborted, "transfer aborted");
        return finish(GRAVIK_STATUS_ABORTED);
    }
    if (r.read_errno) {
        g_set_error(&err, GRAVIK_ERROR, kErrSource, "reading the source failed: %s", g_strerror(r.read_errno));
        return finish(GRAVIK_STATUS_FAILED);
    }
    if (rc != CURLE_OK) {
        g_set_error(&err, GRAVIK_ERROR, kErrConnect, "PUT '%s' failed: %s", t.dst.c_str(), curl_easy_strerror(rc));
        return finish(GRAVIK_STATUS_FAILED);
    }
    // A server answers 201 for a new file and 200 or 204 for a replaced one.
    if (http != 200 && http != 201 && http != 204) {
        g_set_error(&err, GRAVIK_ERROR, kErrHttp, "PUT '%s' failed with HTTP status %ld", t.dst.c_str(), http);
        return finish(GRAVIK_STATUS_FAILED);
    }
    // Reached only after the server has accepted the file. The transfer or the context may ask for
    // the removal, and a failed one is just logged, since the data has arrived.
    if (!t.from_fd && (t.remove_src || ctx->remove_src) && unlink(t.src.c_str()) != 0)
        g_warning("could not remove source '%s': %s", t.src.c_str(), g_strerror(errno));
    finish(GRAVIK_STATUS_DONE);
}

void fill_info(const Transfer& t, gravik_info* info)
{
    // The strings and the error are copies that belong to info until gravik_info_clear releases
    // them. src is null for a descriptor source.
    info->status = t.status.load();
    info->encr_type = t.encr;
    info->src = t.from_fd ? nullptr : g_strdup(t.src.c_str());
    info->dst = g_strdup(t.dst.c_str());
    info->bytes = t.bytes;
    info->duration_us = t.duration_us;
    info->error = t.error ? g_error_copy(t.error) : nullptr;
}

void push_done(gravik_ctx* ctx, TransferPtr t)
{
    std::lock_guard lk(ctx->mu);
    ctx->done.push_back(std::move(t));
    ctx->done_cv.notify_all();
}

void worker_main(gravik_ctx* ctx, int index)
{
    pthread_setname_np(pthread_self(), ("gravik-xfer-" + std::to_string(index)).c_str());
    CURL* c = nullptr;
    unsigned gen = 0;
    for (;;) {
        TransferPtr t;
        {
            std::unique_lock lk(ctx->mu);
            ctx->work_cv.wait(lk, [&] { return ctx->stopping || !ctx->queue.empty(); });
            // Stopping alone does not end a worker; it leaves only when the queue is empty too. A
            // transfer counted as unreported thus always reaches the reporter, which waits for
            // that count to come down.
            if (ctx->queue.empty()) break;
            t = ctx->queue.front();
            ctx->queue.pop_front();
        }
        // gravik_file_abort takes queued transfers out by itself, so this catches a flag set after
        // the transfer left the queue above.
        if (t->abort.load()) {
            g_set_error(&t->error, GRAVIK_ERROR, kErrAborted, "transfer aborted");
            t->status = GRAVIK_STATUS_ABORTED;
        } else {
            perform(ctx, c, gen, *t);
        }
        push_done(ctx, std::move(t));
    }
    if (c) curl_easy_cleanup(c);
}

// Reports completions one at a time, outside every lock.
void reporter_main(gravik_ctx* ctx)
{
    pthread_setname_np(pthread_self(), "gravik-report");
    for (;;) {
        TransferPtr t;
        {
            std::unique_lock lk(ctx->mu);
            // An empty done list is not enough to leave at shutdown, as a worker may still hold a
            // transfer whose completion has to be reported. gravik_file_sync signals done_cv after
            // its own decrement for the same reason.
            ctx->done_cv.wait(lk, [&] { return !ctx->done.empty() || (ctx->stopping && ctx->unreported == 0); });
            if (ctx->done.empty()) break;
            t = ctx->done.front();
            ctx->done.pop_front();
        }
        gravik_info info = {};
        fill_info(*t, &info);
        {
            // Counted as finished before the callback runs, so the callback sees itself done.
            std::lock_guard lk(ctx->mu);
            t->reported = true;
            // The transfer stays in the table until the context is freed, so the key is wiped now
            // instead of waiting for the destructor.
            OPENSSL_cleanse(t->key, sizeof t->key);
            --ctx->unreported;
        }
        // The callback may start or query transfers, as no lock is held. It must not free the
        // context, which would join this very thread, and it has to copy what it wants to keep
        // from info. A slow callback delays the ones after it.
        if (ctx->cb) ctx->cb(ctx, t->tid, &info, t->user_data, ctx->cb_user_data);
        gravik_info_clear(&info);
    }
}

bool valid_encryption(int type, const guint8* key, const guint8* iv, GError** error)
{
    // Has to pass before new_transfer, which copies the key and IV without a check of its own.
    // Without encryption both are ignored and may be null.
    if (type == GRAVIK_ENCR_NONE) return true;
    if (!cipher_of(type)) {
        g_set_error(error, GRAVIK_ERROR, kErrArgs, "unsupported encryption type %d", type);
        return false;
    }
    if (!key || !iv) {
        g_set_error(error, GRAVIK_ERROR, kErrArgs, "encryption requires a key and an IV");
        return false;
    }
    return true;
}

TransferPtr new_transfer(int encr, const guint8* key, const guint8* iv)
{
    auto t = std::make_shared<Transfer>();
    t->encr = encr;
    if (encr != GRAVIK_ENCR_NONE) {
        guint32 klen = 0, ivlen = 0;
        // The type decides how much is read from the caller's buffers: a key of 16 or 32 bytes and
        // an IV of 16.
        gravik_encryption_get_key_sizes(encr, &klen, &ivlen);
        memcpy(t->key, key, klen);
        memcpy(t->iv, iv, ivlen);
    }
    return t;
}

std::string default_destination(const char* src)
{
    // "./a/b" becomes "/a/b" and "a" becomes "/a", while an absolute path stays as it is. The base
    // directory is put in front later, in perform.
    std::string d = src;
    while (d.starts_with("./")) d.erase(0, 2);
    if (!d.starts_with("/")) d.insert(0, "/");
    return d;
}

int enqueue(gravik_ctx* ctx, TransferPtr t)
{
    std::lock_guard lk(ctx->mu);
    // Tested under mu so that no transfer slips through a shutdown: one queued before closing was
    // set is found by the abort in gravik_free_context, and one that comes later is refused here.
    if (ctx->stopping || ctx->closing) return -1;
    t->tid = ctx->next_tid++;
    ctx->table[t->tid] = t;
    ctx->queue.push_back(t);
    ++ctx->unreported;
    ctx->work_cv.notify_one();
    return t->tid;
}

} // namespace

extern "C" {

gravik_ctx* gravik_init_context(const gravik_opts* opts, GError** error)
{
    if (!opts || !opts->server_host || !*opts->server_host) {
        g_set_error(error, GRAVIK_ERROR, kErrArgs, "missing server host");
        return nullptr;
    }
    std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto ctx = std::make_unique<gravik_ctx>();
    ctx->host = opts->server_host;
    // Port 0 selects the protocol's usual one, 443 with https and 80 without.
    ctx->port = opts->port ? opts->port : (opts->https ? 443 : 80);
    ctx->has_user = opts->username != nullptr;
    if (opts->username) ctx->username = opts->username;
    if (opts->password) ctx->password = opts->password;
    if (!split_path(opts->basedir ? opts->basedir : "", ctx->base)) {
        g_set_error(error, GRAVIK_ERROR, kErrArgs, "invalid base directory '%s'", opts->basedir);
        return nullptr;
    }
    if (opts->cert_dir) ctx->cert_dir = opts->cert_dir;
    if (opts->resolved_hostname) ctx->resolved = opts->resolved_hostname;
    if (opts->interface) ctx->iface = opts->interface;
    ctx->https = opts->https != 0;
    ctx->remove_src = opts->remove_src != 0;
    ctx->no_verify = opts->no_verify != 0;
    ctx->cb = opts->complete_cb;
    ctx->cb_user_data = opts->cb_user_data;
    // Zero keeps the default limit of 20 s.
    if (opts->request_timeout_ms) ctx->request_timeout_ms = opts->request_timeout_ms;
    if (ctx->https && !ctx->cert_dir.empty()) {
        ctx->certs = load_cert_dir(ctx->cert_dir, error);
        if (!ctx->certs) return nullptr;
    }
    if (!opts->skip_conn_test) {
        GError* cerr = nullptr;
        // Runs before any thread exists. Only 1 passes; a result of 2, where the server answered
        // with something other than 207, fails the init as well.
        if (gravik_test_connection(ctx.get(), &cerr) != 1) {
            if (cerr) g_propagate_prefixed_error(error, cerr, "connection test failed: ");
            else g_set_error(error, GRAVIK_ERROR, kErrConnect, "connection test failed");
            // gravik_free_context deletes the context, so the unique_ptr has to let go first. The
            // returns above leave the deletion to the unique_ptr, since no curl handle exists at
            // that point.
            gravik_free_context(ctx.release(), 0);
            return nullptr;
        }
    }
    gravik_ctx* raw = ctx.get();
    // The threads start last, when the settings they read without a lock are final.
    for (int i = 0; i < GRAVIK_MAX_ACTIVE; ++i) ctx->workers.emplace_back(worker_main, raw, i);
    ctx->reporter = std::thread(reporter_main, raw);
    return ctx.release();
}

void gravik_free_context(gravik_ctx* ctx, int)
{
    // The order counts: closing refuses new work, the abort marks what is there, and only then
    // does stopping let the threads go. Transfers not yet reported still get their callback before
    // this returns.
    if (!ctx) return;
    ctx->closing = true;  // ends the requests under way and refuses new ones
    gravik_file_abort(ctx, -1, 0);
    {
        std::unique_lock lk(ctx->mu);
        ctx->stopping = true;
        ctx->work_cv.notify_all();
        ctx->done_cv.notify_all();
        // A connection test on another thread ends within about a second now.
        ctx->done_cv.wait(lk, [&] { return ctx->requests.empty(); });
    }
    // Workers go first because they feed the reporter; it ends by itself once the last completion
    // is out.
    for (auto& w : ctx->workers) w.join();
    if (ctx->reporter.joinable()) ctx->reporter.join();
    if (ctx->sync_curl) curl_easy_cleanup(ctx->sync_curl);
    OPENSSL_cleanse(ctx->password.data(), ctx->password.size());
    delete ctx;
}

int gravik_test_connection(gravik_ctx* ctx, GError** error)
{
    // Returns 1 when the base directory answers PROPFIND with 207, 2 for another status and 0 when
    // there was no usable answer or an abort.
    if (!ctx) return 0;
    // Registered before waiting for the synchronous handle, so that an abort reaches the test
    // while it waits too.
    std::atomic<bool> abort{false};
    {
        std::lock_guard lk(ctx->mu);
        if (ctx->closing) {
            g_set_error(error, GRAVIK_ERROR, kErrAborted, "connection test aborted: context is shutting down");
            return 0;
        }
        // The flag lives on this function's stack, so its pointer has to leave the set before the
        // return. There is no early return between here and the erase at the end, and none may be
        // added.
        ctx->requests.insert(&abort);
    }
    CURLcode rc;
    long http = 0;
    Snapshot s;
    {
        std::lock_guard sl(ctx->sync_mu);
        s = snapshot(ctx);
        refresh_handle(ctx->sync_curl, ctx->sync_generation, s.generation);
        curl_slist* headers = curl_slist_append(nullptr, "Depth: 0");
        rc = simple_request(ctx, ctx->sync_curl, s, "PROPFIND", url_for(ctx, s, ctx->base, true), headers, &abort,
                            &http);
        curl_slist_free_all(headers);
    }
    int result = 1;
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
        g_set_error(error, GRAVIK_ERROR, kErrAborted, "connection test aborted");
        result = 0;
    } else if (rc != CURLE_OK) {  // no connection, TLS refused or broken off, or no answer in time
        g_set_error(error, GRAVIK_ERROR, kErrConnect, "connection to '%s:%u' failed: %s", s.host.c_str(),
                    ctx->port, curl_easy_strerror(rc));
        result = 0;
    } else if (http != 207) {
        g_set_error(error, GRAVIK_ERROR, kErrHttp, "unexpected HTTP status %ld for PROPFIND", http);
        result = 2;
    }
    // Last touch of the context: gravik_free_context on another thread may release it now.
    std::lock_guard lk(ctx->mu);
    ctx->requests.erase(&abort);
    // Signalled with mu still held, so gravik_free_context cannot wake and delete the context
    // before this function gives the lock up.
    ctx->done_cv.notify_all();
    return result;
}

gboolean gravik_file_sync(gravik_ctx* ctx, const char* src, const char* dst, int encr_type, const guint8* key,
                          const guint8* iv, int remove_src, gravik_info* info, GError** error)
{
    if (!ctx || !src) {
        g_set_error(error, GRAVIK_ERROR, kErrArgs, "missing source");
        return FALSE;
    }
    if (!valid_encryption(encr_type, key, iv, error)) return FALSE;
    TransferPtr t = new_transfer(encr_type, key, iv);
    t->src = src;
    t->dst = dst ? dst : default_destination(src);
    t->remove_src = remove_src != 0;
    {
        // Entered in the table though never queued, so that other threads can query or abort it by
        // its number. It bypasses the reporter, so the completion callback is not called for it.
        std::lock_guard lk(ctx->mu);
        t->tid = ctx->next_tid++;
        ctx->table[t->tid] = t;
        ++ctx->unreported;
    }
    {
        // Waits here while another synchronous transfer or a connection test has the handle.
        std::lock_guard sl(ctx->sync_mu);
        perform(ctx, ctx->sync_curl, ctx->sync_generation, *t);
    }
    {
        std::lock_guard lk(ctx->mu);
        t->reported = true;
        --ctx->unreported;
        ctx->done_cv.notify_all();
    }
    // Filled after a failure too, so the caller has to clear it either way. It is left untouched
    // only when the arguments were refused above.
    if (info) fill_info(*t, info);
    if (t->status != GRAVIK_STATUS_DONE) {
        // The caller gets a copy because the transfer stays in the table with its own error.
        if (error) *error = t->error ? g_error_copy(t->error) : g_error_new(GRAVIK_ERROR, kErrFailed, "transfer failed");
        return FALSE;
    }
    return TRUE;
}

void gravik_info_clear(gravik_info* info)
{
    if (!info) return;
    g_free(info->src);
    g_free(info->dst);
    if (info->error) g_error_free(info->error);
    *info = gravik_info{};
}

int gravik_file_async(gravik_ctx* ctx, const char* src, const char* dst, int encr_type, const guint8* key,
                      const guint8* iv, gpointer user_data, GError** error, int remove_src)
{
    if (!ctx || !src) {
        g_set_error(error, GRAVIK_ERROR, kErrArgs, "missing source");
        return -1;
    }
    // Checked on the caller's thread so that a missing file fails at once rather than through the
    // callback. perform checks again, since the file may change while the transfer is queued.
    struct stat st;
    if (stat(src, &st) != 0 || !S_ISREG(st.st_mode)) {
        g_set_error(error, GRAVIK_ERROR, kErrSource, "source '%s' is not a regular file", src);
        return -1;
    }
    if (!valid_encryption(encr_type, key, iv, error)) return -1;
    TransferPtr t = new_transfer(encr_type, key, iv);
    t->src = src;
    t->dst = dst ? dst : default_destination(src);
    t->remove_src = remove_src != 0;
    t->user_data = user_data;
    int tid = enqueue(ctx, t);
    if (tid < 0) g_set_error(error, GRAVIK_ERROR, kErrFailed, "context is shutting down");
    return tid;
}

int gravik_file_async_fd(gravik_ctx* ctx, int fd, gint64 size, const char* dst, int encr_type, const guint8* key,
                         const guint8* iv, gpointer user_data, GError** error)
{
    // A destination is required, as a descriptor has no name to derive one from. The descriptor
    // remains the caller's and has to stay open until the transfer is reported.
    if (!ctx || fd < 0 || !dst) {
        g_set_error(error, GRAVIK_ERROR, kErrArgs, "missing descriptor or destination");
        return -1;
    }
    if (!valid_encryption(encr_type, key, iv, error)) return -1;
    TransferPtr t = new_transfer(encr_type, key, iv);
    t->from_fd = true;
    t->fd = fd;
    t->size = size;
    t->dst = dst;
    t->user_data = user_data;
    int tid = enqueue(ctx, t);
    if (tid < 0) g_set_error(error, GRAVIK_ERROR, kErrFailed, "context is shutting down");
    return tid;
}

int gravik_file_get_status(gravik_ctx* ctx, int tid)
{
    if (!ctx) return GRAVIK_STATUS_NOT_FOUND;
    std::lock_guard lk(ctx->mu);
    auto it = ctx->table.find(tid);
    return it == ctx->table.end() ? GRAVIK_STATUS_NOT_FOUND : it->second->status.load();
}

const char* gravik_strstatus(int status)
{
    switch (status) {
    case GRAVIK_STATUS_NONE: return "NONE";
    case GRAVIK_STATUS_QUEUED: return "QUEUED";
    case GRAVIK_STATUS_ACTIVE: return "IN PROGRESS";
    case GRAVIK_STATUS_DONE: return "DONE";
    case GRAVIK_STATUS_FAILED: return "FAILED";
    case GRAVIK_STATUS_ABORTED: return "ABORTED";
    case GRAVIK_STATUS_NOT_FOUND: return "NOT FOUND";
    default: return "<invalid>";
    }
}

gboolean gravik_file_abort(gravik_ctx* ctx, int tid, int)
{
    // A tid of -1 means every transfer and every connection test under way. A running one only
    // gets its flag set and ends when its thread next looks at it, so the return value says that
    // something matched, not that it has stopped.
    if (!ctx) return FALSE;
    std::lock_guard lk(ctx->mu);
    bool found = false;
    if (tid == -1)
        for (std::atomic<bool>* a : ctx->requests) {
            *a = true;
            found = true;
        }
    for (auto& [id, t] : ctx->table) {
        if (tid != -1 && id != tid) continue;
        found = true;
        // A transfer already reported counts as found but is not flagged.
        if (t->reported) continue;
        t->abort = true;
        // A queued transfer is reported at once instead of waiting for a free thread.
        auto q = std::find(ctx->queue.begin(), ctx->queue.end(), t);
        if (q != ctx->queue.end()) {
            // Taken out under mu, so no worker can pick it up as well. It goes to done rather than
            // being dropped, which gives its owner the completion callback and brings the
            // unreported count down.
            ctx->queue.erase(q);
            g_set_error(&t->error, GRAVIK_ERROR, kErrAborted, "transfer aborted");
            t->status = GRAVIK_STATUS_ABORTED;
            ctx->done.push_back(t);
            ctx->done_cv.notify_all();
        }
    }
    return found;
}

guint gravik_files_processing(gravik_ctx* ctx)
{
    if (!ctx) return 0;
    std::lock_guard lk(ctx->mu);
    return ctx->unreported;
}

void gravik_dump_transfers(gravik_ctx* ctx)
{
    if (!ctx) return;
    std::lock_guard lk(ctx->mu);
    g_print("libgravik context %p: %zu transfer(s), %zu queued, %u unreported\n", static_cast<void*>(ctx),
            ctx->table.size(), ctx->queue.size(), ctx->unreported);
    for (auto& [id, t] : ctx->table)
        g_print("  TID=%d %-11s dst=%s bytes=%" G_GUINT64_FORMAT " encr=%s\n", id, gravik_strstatus(t->status),
                t->dst.c_str(), t->bytes, gravik_encryption_type_str(t->encr));
}

gboolean gravik_reload_cert_info(gravik_ctx* ctx, const char* host, GError** error)
{
    if (!ctx || !host || !*host) {
        g_set_error(error, GRAVIK_ERROR, kErrArgs, "missing server host");
        return FALSE;
    }
    // Loaded before anything changes and without mu, so a failure leaves the old host and
    // certificates in force and the file reading holds nobody up.
    std::shared_ptr<CertSet> certs;
    if (ctx->https && !ctx->cert_dir.empty()) {
        certs = load_cert_dir(ctx->cert_dir, error);
        if (!certs) return FALSE;
    }
    // Host, set and generation change under one lock, so a snapshot never pairs a new host with
    // old certificates. Uploads under way finish on their own snapshot. The known collections are
    // forgotten because the new host may not have them.
    std::lock_guard lk(ctx->mu);
    ctx->host = host;
    ctx->certs = certs;
    ++ctx->generation;
    ctx->collections.clear();
    return TRUE;
}

int gravik_encryption_str_type(const char* name)
{
    // Null and unrecognised names give the unknown type rather than none, so a misspelt name is
    // not taken as a wish for plain text.
    if (!name) return GRAVIK_ENCR_UNKNOWN;
    if (g_ascii_strcasecmp(name, "none") == 0) return GRAVIK_ENCR_NONE;
    if (g_ascii_strcasecmp(name, "AES-CBC-128") == 0) return GRAVIK_ENCR_AES_CBC_128;
    if (g_ascii_strcasecmp(name, "AES-CBC-256") == 0) return GRAVIK_ENCR_AES_CBC_256;
    return GRAVIK_ENCR_UNKNOWN;
}

const char* gravik_encryption_type_str(int type)
{
    switch (type) {
    case GRAVIK_ENCR_NONE: return "none";
    case GRAVIK_ENCR_AES_CBC_128: return "AES-CBC-128";
    case GRAVIK_ENCR_AES_CBC_256: return "AES-CBC-256";
    default: return "<unknown>";
    }
}

gboolean gravik_encryption_get_key_sizes(int type, guint32* key_len, guint32* iv_len)
{
    guint32 k = 0, v = 0;
    switch (type) {
    case GRAVIK_ENCR_NONE: break;
    case GRAVIK_ENCR_AES_CBC_128: k = 16; v = 16; break;
    case GRAVIK_ENCR_AES_CBC_256: k = 32; v = 16; break;
    // An unknown type leaves both lengths as they were. Either pointer may be null when its length
    // is not wanted.
    default: return FALSE;
    }
    if (key_len) *key_len = k;
    if (iv_len) *iv_len = v;
    return TRUE;
}

gboolean gravik_parse_file_filter_str(const char* text, GHashTable** table, GError** error)
{
    if (!table) {
        g_set_error(error, GRAVIK_ERROR, kErrArgs, "missing filter table");
        return FALSE;
    }
    *table = nullptr;
    if (!text) {
        g_set_error(error, GRAVIK_ERROR, kErrArgs, "missing filter text");
        return FALSE;
    }
    GHashTable* set = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    // Dots and commas both separate, so ".MP4, jpg" gives mp4 and jpg, the empty part before the
    // dot being skipped, and "tar.gz" gives two entries. "none" gives an empty table, which
    // list_dir treats as no filter.
    if (g_ascii_strcasecmp(text, "none") != 0) {
        gchar** parts = g_strsplit_set(text, ".,", -1);
        for (gchar** p = parts; *p; ++p) {
            g_strstrip(*p);
            if (!**p) continue;
            for (const char* c = *p; *c; ++c) {
                // Blanks around an entry are already stripped, so one found here lies inside it
                // and is an error.
                if (*c == '/' || g_ascii_isspace(*c)) {
                    g_set_error(error, GRAVIK_ERROR, kErrArgs, "invalid file filter '%s'", *p);
                    g_strfreev(parts);
                    g_hash_table_destroy(set);
                    return FALSE;
                }
            }
            // Stored in lower case because list_dir looks extensions up that way. The table owns
            // the string, and a duplicate replaces the earlier key, which is then freed.
            g_hash_table_add(set, g_ascii_strdown(*p, -1));
        }
        g_strfreev(parts);
    }
    *table = set;
    return TRUE;
}

char* gravik_print_file_filter_str(GHashTable* table)
{
    if (!table || g_hash_table_size(table) == 0) return g_strdup("none");
    // A hash table has no useful order, so the keys are sorted for a steady result: png and jpg
    // print as "jpg,png". The list only borrows the keys, so just its nodes are freed.
    GList* keys = g_list_sort(g_hash_table_get_keys(table), reinterpret_cast<GCompareFunc>(g_strcmp0));
    GString* s = g_string_new(nullptr);
    for (GList* k = keys; k; k = k->next) {
        if (s->len) g_string_append_c(s, ',');
        g_string_append(s, static_cast<const char*>(k->data));
    }
    g_list_free(keys);
    return g_string_free(s, FALSE);
}

const char* gravik_get_file_extension(const char* path)
{
    // The result points into `path`. "a/b.tar.gz" gives "gz", while ".profile", "name." and
    // "dir.d/file" give null, because the dot has to stand in the last component with text on both
    // sides.
    if (!path) return nullptr;
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    const char* dot = strrchr(base, '.');
    if (!dot || dot == base || !dot[1]) return nullptr;
    return dot + 1;
}

static bool list_dir(const std::string& dir, GHashTable* filter, std::vector<std::pair<std::string, guint64>>& out,
                     GError** error)
{
    DIR* d = opendir(dir.c_str());
    if (!d) {
        g_set_error(error, GRAVIK_ERROR, kErrSource, "could not open directory '%s': %s", dir.c_str(), g_strerror(errno));
        return false;
    }
    bool ok = true;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        // lstat does not follow links, so symlinks are neither listed nor entered and cannot lead
        // out of the tree or round in circles. An entry that has vanished since readdir is
        // skipped.
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // A subdirectory that cannot be opened fails the whole listing; break rather than
            // return, so that this directory is still closed.
            if (!(ok = list_dir(path, filter, out, error))) break;
        } else if (S_ISREG(st.st_mode)) {
            // A null or empty filter keeps every regular file. With entries in it, a file without
            // an extension is dropped.
            if (filter && g_hash_table_size(filter) > 0) {
                const char* ext = gravik_get_file_extension(path.c_str());
                gchar* low = ext ? g_ascii_strdown(ext, -1) : nullptr;
                bool keep = low && g_hash_table_contains(filter, low);
                g_free(low);
                if (!keep) continue;
            }
            out.emplace_back(path, static_cast<guint64>(st.st_size));
        }
    }
    closedir(d);
    return ok;
}

gboolean gravik_build_file_list(const char* dir, GHashTable* filter, GList** list, GError** error)
{
    if (!dir || !list) {
        g_set_error(error, GRAVIK_ERROR, kErrArgs, "missing directory");
        return FALSE;
    }
    *list = nullptr;
    struct stat st;
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        g_set_error(error, GRAVIK_ERROR, kErrSource, "'%s' is not a directory", dir);
        return FALSE;
    }
    std::string root = dir;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::vector<std::pair<std::string, guint64>> files;
    if (!list_dir(root, filter, files, error)) return FALSE;
    // Paths come first in the pairs, so this sorts by path and makes the result independent of the
    // order readdir gives.
    std::sort(files.begin(), files.end());
    GList* out = nullptr;
    // Walked backwards because prepending to a GList takes constant time; the list comes out in
    // ascending order. The caller owns it and each info in it.
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        GFileInfo* info = g_file_info_new();
        // The name holds the whole path, beginning with the directory as given, not just the
        // file's own name.
        g_file_info_set_name(info, it->first.c_str());
        g_file_info_set_size(info, static_cast<goffset>(it->second));
        g_file_info_set_file_type(info, G_FILE_TYPE_REGULAR);
        if (const char* ext = gravik_get_file_extension(it->first.c_str()))
            g_file_info_set_attribute_string(info, "extension", ext);
        out = g_list_prepend(out, info);
    }
    *list = out;
    return TRUE;
}

static bool remove_at(int parent, const char* name)
{
    // Opened relative to the parent's descriptor and without following links, so a directory
    // replaced by a symlink during the walk is not entered.
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return unlinkat(parent, name, 0) == 0;  // not a directory (a symlink is removed itself)
    // On success the stream takes over fd and closedir closes it; only after a failure does it
    // have to be closed by hand.
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return false;
    }
    bool ok = true;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        // The call stands before `ok` in the expression, so the remaining entries are still
        // removed after one has failed. The directory itself is then kept and the result is false.
        ok = remove_at(dirfd(d), e->d_name) && ok;
    }
    closedir(d);
    return ok && unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

gboolean gravik_remove_source_tree(const char* path)
{
    if (!path || !*path) return FALSE;
    struct stat st;
    // A symlink or a plain file is refused here, although remove_at would unlink it: the path has
    // to be a real directory.
    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return FALSE;
    return remove_at(AT_FDCWD, path) ? TRUE : FALSE;
}

} // extern "C"
