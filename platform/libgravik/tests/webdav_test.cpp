// Uploads against a real Apache WebDAV store that requires a client certificate.
#include "gravik.h"
#include "webdav_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using bwc::testing::run_shell;
using bwc::testing::WebdavServer;

namespace {

// A file that can't be opened yields an empty string, so comparing a missing upload with non-empty
// content fails the test without a separate existence check.
std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The fixed seed gives the same bytes on each run, so a failure can be repeated. The cast keeps
// the low 8 bits of each generated number, which means zero bytes can occur and the content must
// be handled by size, not as a C string.
std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// Writes the high half of a byte first, the form the openssl command line expects for -K and -iv.
// For example 0xF0 becomes "f0" and 3 becomes "03"; the leading zero must stay or later digits
// would shift.
std::string hex(const guint8* p, size_t n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Collects completion reports.
struct Reports {
    // Guards by_tid, which is written by the completion callback on another thread and read by the
    // test thread.
    std::mutex mu;
    std::condition_variable cv;
    // The error text is copied into a string, so a report can be read after the callback's info is
    // gone. The thread and user fields let a test check where the callback ran and which pointer
    // it was given.
    struct Report { int status; guint64 bytes; std::string error; std::thread::id thread; gpointer user; };
    std::map<int, Report> by_tid;

    // Two pointers arrive here: user belongs to the single transfer, self is the cb_user_data that
    // opts() set for the whole context. A second report for the same tid fails the test even if it
    // comes long after the first was read.
    static void cb(gravik_ctx*, int tid, const gravik_info* info, gpointer user, gpointer self)
    {
        auto* r = static_cast<Reports*>(self);
        std::lock_guard lk(r->mu);
        EXPECT_EQ(r->by_tid.count(tid), 0u) << "reported twice: " << tid;
        r->by_tid[tid] = {info->status, info->bytes, info->error ? info->error->message : "",
                          std::this_thread::get_id(), user};
        r->cv.notify_all();
    }
    // The predicate is checked before sleeping, so a report that came in before this call is found
    // at once. Returns false when the limit passes without one.
    bool wait(int tid, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, [&] { return by_tid.count(tid) > 0; });
    }
    // Call this only after wait() has returned true, since at() throws for an unknown tid. It
    // returns a copy, so the caller needs no lock.
    Report get(int tid)
    {
        std::lock_guard lk(mu);
        return by_tid.at(tid);
    }
};

// The tests share one server and its store, so each uses its own destination directories. Contexts
// are not shared: a test creates and frees its own.
class GravikWebdav : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        WebdavServer::Options o;
        o.deny = {"/forbidden"};
        server_ = new WebdavServer(o);
        ASSERT_TRUE(server_->start());
    }
    static void TearDownTestSuite() { delete server_; }

    gravik_opts opts(Reports* reports = nullptr)
    {
        // The options only point to this string, so it is a member and outlives the call. A local
        // string would leave cert_dir dangling as soon as opts() returned.
        cert_dir_ = server_->client_cert_dir();
        gravik_opts o{};
        o.server_host = "localhost";
        o.port = static_cast<uint32_t>(server_->port());
        o.basedir = "/webdav";
        o.cert_dir = cert_dir_.c_str();
        o.https = 1;
        // Creating a context does not probe the server by default; tests that care call
        // gravik_test_connection themselves.
        o.skip_conn_test = 1;
        o.complete_cb = reports ? &Reports::cb : nullptr;
        o.cb_user_data = reports;
        return o;
    }
    // Uses EXPECT because ASSERT can't be used in a function that returns a value. It may
    // therefore return null, and callers have to check before using the context.
    gravik_ctx* make(const gravik_opts& o)
    {
        GError* err = nullptr;
        gravik_ctx* ctx = gravik_init_context(&o, &err);
        EXPECT_NE(ctx, nullptr) << (err ? err->message : "");
        if (err) g_error_free(err);
        return ctx;
    }
    std::string local(const std::string& name, const std::string& content)
    {
        fs::create_directories(tmp_);
        std::string p = tmp_ + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed to an upload.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    static WebdavServer* server_;
    std::string cert_dir_;
    // Evaluated for each test object, after SetUpTestSuite has created the server. It would
    // dereference null if a fixture were built earlier.
    std::string tmp_ = server_->root() + "/local";
};
WebdavServer* GravikWebdav::server_;

TEST_F(GravikWebdav, SyncUploadCreatesCollections)
{
    gravik_ctx* ctx = make(opts());
    ASSERT_TRUE(ctx);
    EXPECT_EQ(gravik_test_connection(ctx, nullptr), 1);
    std::string content = random_bytes(300000, 1);
    std::string src = local("a.bin", content);
    gravik_info info{};
    GError* err = nullptr;
    // None of the parent collections is created by the test, so success shows that the upload made
    // /sync, /sync/deep and /sync/deep/er where needed.
    ASSERT_TRUE(gravik_file_sync(ctx, src.c_str(), "/sync/deep/er/a.bin", GRAVIK_ENCR_NONE, nullptr, nullptr, 0,
                                 &info, &err))
        << err->message;
    EXPECT_EQ(info.bytes, content.size());
    EXPECT_EQ(info.status, GRAVIK_STATUS_DONE);
    gravik_info_clear(&info);
    EXPECT_EQ(slurp(server_->store() + "/sync/deep/er/a.bin"), content);

    // Same directory again (known collection), then with removal of the source.
    ASSERT_TRUE(gravik_file_sync(ctx, src.c_str(), "/sync/deep/er/b.bin", 0, nullptr, nullptr, 1, nullptr, nullptr));
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(slurp(server_->store() + "/sync/deep/er/b.bin"), content);

    // Destinations that climb out are refused before anything is sent.
    src = local("c.bin", "c");
    // The path goes one level down with x and then two levels up, so it ends above the base
    // directory.
    EXPECT_FALSE(gravik_file_sync(ctx, src.c_str(), "/x/../../etc/c.bin", 0, nullptr, nullptr, 0, nullptr, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err->message).find("invalid destination"), std::string::npos);
    // Frees the error and sets the pointer back to null, as GLib requires before it is passed to
    // another call.
    g_clear_error(&err);
    gravik_free_context(ctx, 0);
}

TEST_F(GravikWebdav, ForbiddenPathFailsWithStatus)
{
    Reports reports;
    gravik_ctx* ctx = make(opts(&reports));
    ASSERT_TRUE(ctx);
    std::string src = local("f.bin", "forbidden content");
    GError* err = nullptr;
    // The 1 asks for the source to be removed after the upload, which gives the existence check
    // below its meaning.
    EXPECT_FALSE(gravik_file_sync(ctx, src.c_str(), "/forbidden/f.bin", 0, nullptr, nullptr, 1, nullptr, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err->message).find("403"), std::string::npos) << err->message;
    g_clear_error(&err);
    EXPECT_TRUE(fs::exists(src));  // not removed after a failure

    // This destination also contains "/forbidden", though not at its start. The call itself is
    // accepted and returns a tid; the refusal arrives later through the report.
    int tid = gravik_file_async(ctx, src.c_str(), "/ok/forbidden.bin", 0, nullptr, nullptr, nullptr, &err, 0);
    ASSERT_GE(tid, 0);
    ASSERT_TRUE(reports.wait(tid));
    EXPECT_EQ(reports.get(tid).status, GRAVIK_STATUS_FAILED);
    // The status can still be queried after the completion report, while a number that was never
    // handed out gives NOT_FOUND.
    EXPECT_EQ(gravik_file_get_status(ctx, tid), GRAVIK_STATUS_FAILED);
    EXPECT_EQ(gravik_file_get_status(ctx, 9999), GRAVIK_STATUS_NOT_FOUND);
    gravik_free_context(ctx, 0);
}

TEST_F(GravikWebdav, EncryptedDescriptorUploadDecryptsWithOpenssl)
{
    Reports reports;
    gravik_ctx* ctx = make(opts(&reports));
    ASSERT_TRUE(ctx);
    guint8 key[32], iv[16];
    // Gives 3, 8, 13 up to 158, all different, so swapped or dropped key bytes would spoil the
    // decryption.
    for (int i = 0; i < 32; ++i) key[i] = static_cast<guint8>(i * 5 + 3);
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<guint8>(0xF0 - i);
    std::string content = random_bytes(1000003, 2);  // not a multiple of the block size

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    GError* err = nullptr;
    // Only its address matters: it must come back unchanged as the user pointer of the report.
    int marker = 0;
    int tid = gravik_file_async_fd(ctx, p[0], -1, "/enc/stream.bin", GRAVIK_ENCR_AES_CBC_256, key, iv, &marker, &err);
    ASSERT_GE(tid, 0) << err->message;
    // The content is far larger than a pipe normally buffers, so write() blocks until the transfer
    // drains it. The upload therefore has to be started before the writer is joined.
    std::thread writer([&] {
        size_t off = 0;
        while (off < content.size()) {
            size_t n = std::min<size_t>(65536, content.size() - off);
            ASSERT_EQ(write(p[1], content.data() + off, n), static_cast<ssize_t>(n));
            off += n;
        }
        // Closing the write end is what signals the end of the content. Without it the transfer
        // would go on waiting and no report would come.
        close(p[1]);
    });
    writer.join();
    ASSERT_TRUE(reports.wait(tid));
    // The read end stays open until the report is in, because the transfer reads from it until
    // then.
    close(p[0]);
    auto r = reports.get(tid);
    EXPECT_EQ(r.status, GRAVIK_STATUS_DONE) << r.error;
    EXPECT_EQ(r.bytes, content.size());  // plain-text bytes
    EXPECT_EQ(r.user, &marker);
    EXPECT_NE(r.thread, std::this_thread::get_id());

    std::string stored = server_->store() + "/enc/stream.bin";
    // CBC padding adds 1 to 16 bytes. Here 1000003 / 16 is 62500 with 3 bytes left over, so 13 are
    // added and the stored size is 62501 * 16 = 1000016.
    EXPECT_EQ(fs::file_size(stored), (content.size() / 16 + 1) * 16);
    std::string plain = local("orig.bin", content);
    std::string a, b;
    // Decrypting with a separate tool checks key, IV and padding independently of the library.
    // Only the digests are compared, which keeps binary data out of the shell output.
    ASSERT_EQ(run_shell("openssl enc -d -aes-256-cbc -K " + hex(key, 32) + " -iv " + hex(iv, 16) + " -in " + stored +
                        " | sha256sum | cut -d' ' -f1", &a), 0);
    ASSERT_EQ(run_shell("sha256sum " + plain + " | cut -d' ' -f1", &b), 0);
    EXPECT_EQ(a, b);

    // A file source with a 128-bit key has a known length and is sent with it.
    int tid2 = gravik_file_async(ctx, plain.c_str(), "/enc/file.bin", GRAVIK_ENCR_AES_CBC_128, key, iv, nullptr, &err, 0);
    ASSERT_GE(tid2, 0);
    ASSERT_TRUE(reports.wait(tid2));
    EXPECT_EQ(reports.get(tid2).status, GRAVIK_STATUS_DONE);
    // AES-128 takes just the first 16 bytes of the 32-byte key array, so the same number is passed
    // to openssl.
    ASSERT_EQ(run_shell("openssl enc -d -aes-128-cbc -K " + hex(key, 16) + " -iv " + hex(iv, 16) + " -in " +
                        server_->store() + "/enc/file.bin | sha256sum | cut -d' ' -f1", &a), 0);
    EXPECT_EQ(a, b);
    gravik_free_context(ctx, 0);
}

TEST_F(GravikWebdav, AbortStillReportsCompletionAndQueueIsCapped)
{
    Reports reports;
    gravik_ctx* ctx = make(opts(&reports));
    ASSERT_TRUE(ctx);
    // Pipes that stay silent keep their transfers running until aborted.
    const int n = GRAVIK_MAX_ACTIVE + 2;
    std::vector<std::array<int, 2>> pipes(n);
    std::vector<int> tids;
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(pipe(pipes[i].data()), 0);
        // The write end stays open after these 7 bytes, so the reader sees neither more data nor
        // an end of file.
        ASSERT_EQ(write(pipes[i][1], "partial", 7), 7);
        int tid = gravik_file_async_fd(ctx, pipes[i][0], -1, ("/abort/" + std::to_string(i)).c_str(), 0, nullptr,
                                       nullptr, nullptr, nullptr);
        ASSERT_GE(tid, 0);
        tids.push_back(tid);
    }
    // Until started, nothing is reported; the cap keeps the last two queued.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int active = 0;
    // Transfers start in the background, so the count is polled. The loop ends as soon as the cap
    // is reached, or after 10 seconds with the last count left for the check below.
    while (std::chrono::steady_clock::now() < deadline) {
        active = 0;
        for (int t : tids) active += gravik_file_get_status(ctx, t) == GRAVIK_STATUS_ACTIVE;
        if (active == GRAVIK_MAX_ACTIVE) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(active, GRAVIK_MAX_ACTIVE);
    EXPECT_EQ(gravik_file_get_status(ctx, tids.back()), GRAVIK_STATUS_QUEUED);
    // Queued transfers count as processing too, so the result is n and not the cap.
    EXPECT_EQ(gravik_files_processing(ctx), static_cast<guint>(n));

    // Abort one running and one queued transfer: both report completion as aborted.
    EXPECT_TRUE(gravik_file_abort(ctx, tids[0], 0));
    EXPECT_TRUE(gravik_file_abort(ctx, tids.back(), 0));
    EXPECT_FALSE(gravik_file_abort(ctx, 12345, 0));
    for (int t : {tids[0], tids.back()}) {
        ASSERT_TRUE(reports.wait(t, std::chrono::seconds(10))) << t;
        EXPECT_EQ(reports.get(t).status, GRAVIK_STATUS_ABORTED);
        EXPECT_NE(reports.get(t).error.find("aborted"), std::string::npos) << t << ": " << reports.get(t).error;
    }
    // The rest end through abort-all.
    EXPECT_TRUE(gravik_file_abort(ctx, -1, 0));
    // The two transfers aborted earlier are still in the map, so waiting for them again returns at
    // once. A second report for them would fail inside the callback.
    for (int t : tids) ASSERT_TRUE(reports.wait(t, std::chrono::seconds(10))) << t;
    EXPECT_EQ(gravik_files_processing(ctx), 0u);
    // The context is freed before the pipes are closed. Closing a write end earlier would look
    // like a normal end of content, and closing a read end would take the descriptor from under a
    // transfer.
    gravik_free_context(ctx, 0);
    for (auto& p : pipes) {
        close(p[0]);
        close(p[1]);
    }
}

TEST_F(GravikWebdav, ConnectionTestResults)
{
    gravik_opts o = opts();
    o.server_host = "127.0.0.1";
    o.resolved_hostname = "webdav.test";  // connect to the address, verify the name
    gravik_ctx* ctx = make(o);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(gravik_test_connection(ctx, nullptr), 1);
    gravik_free_context(ctx, 0);

    o.resolved_hostname = "other.test";  // not in the server certificate
    ctx = make(o);
    // The results differ by stage: 0 when no verified connection comes about, as with this name
    // mismatch, and 2 when the server is reached but the base directory does not pass.
    EXPECT_EQ(gravik_test_connection(ctx, nullptr), 0);
    gravik_free_context(ctx, 0);

    o = opts();
    o.basedir = "/not-a-collection";
    ctx = make(o);
    GError* err = nullptr;
    EXPECT_EQ(gravik_test_connection(ctx, &err), 2);
    g_clear_error(&err);
    gravik_free_context(ctx, 0);

    // Without a client certificate the server refuses the handshake.
    o = opts();
    std::string only_ca = server_->root() + "/only-ca";
    fs::create_directories(only_ca);
    fs::copy_file(server_->client_cert_dir() + "/root-ca.pem", only_ca + "/root-ca.pem",
                  fs::copy_options::overwrite_existing);
    o.cert_dir = only_ca.c_str();
    EXPECT_EQ(gravik_init_context(&o, &err), nullptr);  // the directory lacks the client certificate
    ASSERT_NE(err, nullptr);
    g_clear_error(&err);

    // Context creation that tests the connection fails on a closed port.
    o = opts();
    o.port = 1;
    // Turns the probe back on, which opts() switches off, so that the closed port makes
    // gravik_init_context itself fail.
    o.skip_conn_test = 0;
    EXPECT_EQ(gravik_init_context(&o, &err), nullptr);
    ASSERT_NE(err, nullptr);
    g_clear_error(&err);
}

// Runs last in the suite: it replaces the PKI and restarts the server.
TEST_F(GravikWebdav, ZCertificateReloadAfterFilesReplaced)
{
    gravik_ctx* ctx = make(opts());
    ASSERT_TRUE(ctx);
    std::string src = local("r.bin", "reload");
    // Shows that the context works with the first set of certificates, so that the later failures
    // can be put down to their replacement.
    ASSERT_TRUE(gravik_file_sync(ctx, src.c_str(), "/reload/1.bin", 0, nullptr, nullptr, 0, nullptr, nullptr));

    ASSERT_TRUE(server_->stop());
    ASSERT_TRUE(server_->regenerate_pki());
    ASSERT_TRUE(server_->start());
    // The context still holds the old anchors and client certificate.
    EXPECT_EQ(gravik_test_connection(ctx, nullptr), 0);
    GError* err = nullptr;
    EXPECT_FALSE(gravik_file_sync(ctx, src.c_str(), "/reload/2.bin", 0, nullptr, nullptr, 0, nullptr, &err));
    g_clear_error(&err);

    // The same context is used again afterwards: the reload takes the new files from the
    // certificate directory without a new gravik_init_context.
    ASSERT_TRUE(gravik_reload_cert_info(ctx, "localhost", &err)) << err->message;
    EXPECT_EQ(gravik_test_connection(ctx, nullptr), 1);
    EXPECT_TRUE(gravik_file_sync(ctx, src.c_str(), "/reload/3.bin", 0, nullptr, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(slurp(server_->store() + "/reload/3.bin"), "reload");

    // A stopped server is a connection failure.
    ASSERT_TRUE(server_->stop());
    EXPECT_EQ(gravik_test_connection(ctx, nullptr), 0);
    gravik_free_context(ctx, 0);
}

} // namespace
