/*
 * Runs upload jobs end to end against a fake transfer library, while the conversions and the files
 * on disk are real. The fixture builds a context whose completion handler stores each result by
 * job id, so a test submits a job, waits for its id, then checks the result, the source file and
 * what the fake recorded. The fake's switches for failing, refusing or holding transfers must be
 * set before the submit they are meant for. The fake's state is shared with library threads, hence
 * its lock around most reads of it.
 */
#include "upload/velmar/xfer.h"
#include "upload/velmar/tests/card.h"
#include "upload/velmar/tests/fake_gravik.h"
#include "upload/velmar/tests/media.h"

#include <gtest/gtest.h>

#include <csignal>

#include <jansson.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace velmar {
namespace {

using test::FakeState;

// Collects results on the context's monitor thread while the test thread waits, so the map and the
// counter change under the mutex.
struct Results {
    std::mutex mu;
    std::condition_variable cv;
    std::map<int, xfer_result> by_id;
    // Counts handler calls of any id, which lets a test assert that a refused job was never
    // reported.
    int calls = 0;
    static void done(int id, const xfer_result& r, void* ud, void*)
    {
        auto* self = static_cast<Results*>(ud);
        std::lock_guard lk(self->mu);
        self->by_id[id] = r;
        self->calls++;
        self->cv.notify_all();
    }
    // The predicate looks at the map first, so a result that came before this call is found at
    // once. It returns false when the time runs out.
    bool wait(int id, std::chrono::seconds t = 30s)
    {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, t, [&] { return by_id.count(id) > 0; });
    }
};

class Jobs : public ::testing::Test {
protected:
    // As in the daemon: a reader that went away ends one transfer, not the process.
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
    // The context goes before the fixture's members are destroyed: freeing it joins the monitor
    // thread, which may still write to results. It is null when a test never got a context.
    void TearDown() override
    {
        if (ctx) xfer_free_context(ctx);
    }
    // Without encrypt no key model is registered, so a job with XFER_FLAG_ENCRYPT would be
    // refused. With gen set, the second argument is the path of a generation file instead of a
    // host.
    void start(bool encrypt = false, const std::string& host_or_gen = "127.0.0.1", bool gen = false)
    {
        xfer_opts o;
        o.server_host = host_or_gen;
        o.use_generation_file = gen;
        o.conv_dir = card.root() + "/conv";
        if (encrypt) o.keymodel_file = card.key_model_file();
        GError* e = nullptr;
        ctx = xfer_init_context(o, Results::done, &results, &e, test::make_fake_library(fake));
        ASSERT_TRUE(ctx) << (e ? e->message : "");
    }
    // The stream is a temporary that closes at the end of its statement, so the whole content is
    // written when the path is returned. An existing file is overwritten.
    std::string file(const std::string& rel, const std::string& content)
    {
        std::string p = card.path(rel);
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    // The key id -1 selects the default key model, the one start(true) registers.
    int submit(const std::string& src, const std::string& dst, int flags, GError** e = nullptr)
    {
        return xfer_proccess_async(ctx, src.c_str(), dst.c_str(), flags, -1, nullptr, nullptr, e);
    }

    test::Card card;
    std::shared_ptr<FakeState> fake = std::make_shared<FakeState>();
    Results results;
    xfer_ctx* ctx = nullptr;
};

// The three cases separate the two conditions for removal: the flag must be set and the job must
// have passed. A failed job with the flag and a passed job without it both keep their source.
TEST_F(Jobs, SourceIsRemovedOnlyAfterThePass)
{
    start();
    fake->fail = {"bad.mkv"};
    struct Case {
        const char* name;
        int flags;
        int want;
        bool kept;
    };
    const Case cases[] = {
        {"good", XFER_FLAG_REMOVE_SRC, XFER_RES_PASSED, false},
        {"bad", XFER_FLAG_REMOVE_SRC, XFER_RES_FAILED, true},
        {"keep", 0, XFER_RES_PASSED, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string src = file(std::string(c.name) + ".mkv", "content of " + std::string(c.name));
        int id = submit(src, std::string("f/") + c.name + ".mkv", c.flags);
        ASSERT_GE(id, 0);
        ASSERT_TRUE(results.wait(id));
        EXPECT_EQ(results.by_id[id].result, c.want) << results.by_id[id].error;
        // No further wait is needed: the source is unlinked before the result is queued for the
        // handler.
        EXPECT_EQ(fs::exists(src), c.kept);
    }
    std::lock_guard lk(fake->mu);
    EXPECT_EQ(fake->store["f/good.mkv"], "content of good");
}

// Each name meets a different refusal in xfer_proccess_async: the link and the directory by file
// type, the missing one by the failed lstat().
TEST_F(Jobs, SymbolicLinksAndDirectoriesAreRefused)
{
    start();
    std::string target = file("secret", "not for upload");
    // The link points to an ordinary readable file, so a check that followed links would accept
    // it.
    fs::create_symlink(target, card.path("link.mkv"));
    fs::create_directories(card.path("dir.mkv"));
    for (const char* rel : {"link.mkv", "dir.mkv", "missing.mkv"}) {
        GError* e = nullptr;
        EXPECT_EQ(submit(card.path(rel), rel, 0, &e), -1) << rel;
        ASSERT_TRUE(e);
        g_error_free(e);
    }
    std::lock_guard lk(fake->mu);
    EXPECT_TRUE(fake->transfers.empty());
}

// Follows one encrypted job through its two uploads, then proves with the card's private key that
// the uploaded key file opens the uploaded media.
TEST_F(Jobs, EncryptedJobUploadsItsKeyFileFirstAndDeletesItAfterwards)
{
    start(true);
    std::string src = file("clip.mkv", "secret clip");
    int id = submit(src, "f/clip.mkv", XFER_FLAG_ENCRYPT);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(results.wait(id));
    EXPECT_EQ(results.by_id[id].result, XFER_RES_PASSED);
    EXPECT_EQ(results.by_id[id].keyfile.result, XFER_RES_PASSED);
    // The key file is unlinked in the same monitor step that queues the result, so it is gone by
    // the time wait() returns.
    EXPECT_FALSE(fs::exists(src + ".key"));
    std::lock_guard lk(fake->mu);
    ASSERT_EQ(fake->transfers.size(), 2u);
    EXPECT_EQ(fake->transfers[0].dst, "f/clip.mkv.key");
    EXPECT_EQ(fake->transfers[1].dst, "f/clip.mkv");
    EXPECT_EQ(fake->transfers[1].encr, GRAVIK_ENCR_AES_CBC_256);
    // The wrapped key in the key file is the content key the media was encrypted with.
    json_error_t je;
    json_t* kf = json_loads(fake->store["f/clip.mkv.key"].c_str(), 0, &je);
    ASSERT_TRUE(kf) << je.text;
    const char* wrapped = json_string_value(json_object_get(json_object_get(kf, "WrappedContentKey"), "EncryptedKey"));
    ASSERT_TRUE(wrapped);
    std::string b64 = card.root() + "/wrapped.b64";
    std::ofstream(b64) << wrapped;
    std::string out;
    // Decodes the wrapped key, decrypts it with RSA-OAEP and prints it as bare hex, so that it
    // compares as text with the key the library was given.
    ASSERT_EQ(test::sh("base64 -d " + test::quote(b64) + " | openssl pkeyutl -decrypt -inkey " +
                           test::quote(card.key_pem()) + " -pkeyopt rsa_padding_mode:oaep | od -An -tx1 | tr -d ' \\n'",
                       &out),
              0);
    json_decref(kf);
    std::string want;
    // Two digits a byte, as od prints them: 0x0a becomes "0a", not "a".
    for (uint8_t b : fake->transfers[1].key) want += bwc::strprintf("%02x", b);
    EXPECT_EQ(out, want);
}

// Covers three moments of failure: before anything runs, after the key file's upload has begun,
// and during that upload. The source must survive all three although removal was asked for.
TEST_F(Jobs, KeyFileFailures)
{
    start(true);
    // The key file cannot start: the job is refused and never reported.
    fake->refuse_start = {"a.mkv.key"};
    std::string a = file("a.mkv", "a");
    GError* e = nullptr;
    EXPECT_EQ(submit(a, "f/a.mkv", XFER_FLAG_ENCRYPT | XFER_FLAG_REMOVE_SRC, &e), -1);
    ASSERT_TRUE(e);
    g_error_free(e);
    EXPECT_FALSE(fs::exists(a + ".key"));
    EXPECT_TRUE(fs::exists(a));

    // The media starts but cannot: the key file already runs, the job ends with it, unreported.
    fake->refuse_start = {"f/b.mkv"};
    fake->fail.clear();
    std::string b = file("b.mkv", "b");
    e = nullptr;
    EXPECT_EQ(submit(b, "f/b.mkv", XFER_FLAG_ENCRYPT | XFER_FLAG_REMOVE_SRC, &e), -1);
    ASSERT_TRUE(e);
    g_error_free(e);
    // The refused key file of the first part left no transfer behind, so the single one here is
    // the key file of b.mkv.
    EXPECT_TRUE(fake->wait_for([&] { return fake->transfers.size() == 1 && fake->transfers[0].finished; }, 5000));
    // Gives the monitor, which polls every 5 ms, time to retire the job, and gives an unwanted
    // handler call time to show up.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(results.calls, 0);
    EXPECT_EQ(xfer_jobs_pending(ctx), 0u);
    EXPECT_TRUE(fs::exists(b));
    EXPECT_FALSE(fs::exists(b + ".key"));

    // The key file's upload fails: the job fails, and the source stays.
    fake->refuse_start.clear();
    fake->fail = {"c.mkv.key"};
    std::string c = file("c.mkv", "c");
    int id = submit(c, "f/c.mkv", XFER_FLAG_ENCRYPT | XFER_FLAG_REMOVE_SRC);
    ASSERT_TRUE(results.wait(id));
    EXPECT_EQ(results.by_id[id].result, XFER_RES_FAILED);
    EXPECT_NE(results.by_id[id].error.find("[keyfile] "), std::string::npos) << results.by_id[id].error;
    EXPECT_TRUE(fs::exists(c));
}

// The submit returns with the conversion queued. The media upload is started later by the monitor
// thread, once the pipeline has signalled its first data.
TEST_F(Jobs, ConvertedMediaStartsOnlyWhenDataFlows)
{
    start(true);
    std::string mkv = card.path("clip.mkv");
    ASSERT_TRUE(test::make_mkv(mkv, {.seconds = 2}));
    int id = submit(mkv, "f/clip.mp4", XFER_FLAG_CONVERT | XFER_FLAG_ENCRYPT | XFER_FLAG_REMOVE_SRC);
    ASSERT_GE(id, 0);
    {
        std::lock_guard lk(fake->mu);
        ASSERT_EQ(fake->transfers.size(), 1u);  // only the key file so far
        EXPECT_EQ(fake->transfers[0].dst, "f/clip.mp4.key");
        EXPECT_EQ(fake->connection_tests, 0) << "the job tested the connection itself, under the lock";
    }
    ASSERT_TRUE(results.wait(id, 60s));
    auto& r = results.by_id[id];
    EXPECT_EQ(r.result, XFER_RES_PASSED) << r.error;
    EXPECT_FALSE(fs::exists(mkv));
    std::lock_guard lk(fake->mu);
    ASSERT_EQ(fake->transfers.size(), 2u);
    EXPECT_EQ(fake->transfers[1].dst, "f/clip.mp4");
    // Writes the uploaded bytes back to a file and probes them, which shows that the stream read
    // from the pipe is a complete media file.
    std::string mp4 = card.path("out.mp4");
    std::ofstream(mp4, std::ios::binary) << fake->store["f/clip.mp4"];
    auto d = test::discover(mp4);
    EXPECT_TRUE(d.ok) << d.text;
}

// Each row sets the connection answer and the refused destinations for one job. Only an answer of
// 0 refuses the submit; the last row is accepted, because its upload start is refused later, on
// the monitor thread.
TEST_F(Jobs, ConversionOutcomes)
{
    start();
    std::string good = card.path("good.mkv");
    ASSERT_TRUE(test::make_mkv(good, {.seconds = 1}));
    std::string bad = file("bad.mkv", "not matroska at all");
    struct Case {
        const char* name;
        std::string src;
        int connection;
        std::vector<std::string> refuse;
        int want_id_ok;  // 1: accepted, 0: refused
        int want;
        bool corrupt;
        const char* error_part;
    };
    const Case cases[] = {
        {"unreachable", good, 0, {}, 0, 0, false, "pre-conversion connection check: "},
        {"usable but odd answer", good, 2, {}, 1, XFER_RES_PASSED, false, ""},
        {"corrupt", bad, 1, {}, 1, XFER_RES_FAILED, true, "[conv]: "},
        {"deferred start refused", good, 1, {"clip4.mp4"}, 1, XFER_RES_FAILED, false, "[mediafile] "},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->connection_result = c.connection;
        fake->refuse_start = c.refuse;
        // Stores the answer in the context. The submit below goes by this stored answer and does
        // no check of its own.
        EXPECT_EQ(xfer_check_connection(ctx), c.connection);
        std::string src = card.path(std::to_string(++n) + ".mkv");
        // Every case works on its own copy, since a passing job deletes its source and the good
        // file is used by several rows. The counter also names the target, so the fourth row
        // uploads to clip4.mp4, the name it refuses.
        fs::copy_file(c.src, src);
        GError* e = nullptr;
        int id = submit(src, "f/clip" + std::to_string(n) + ".mp4", XFER_FLAG_CONVERT | XFER_FLAG_REMOVE_SRC, &e);
        if (!c.want_id_ok) {
            EXPECT_EQ(id, -1);
            ASSERT_TRUE(e);
            EXPECT_NE(std::string(e->message).find(c.error_part), std::string::npos) << e->message;
            g_error_free(e);
            continue;
        }
        ASSERT_GE(id, 0) << (e ? e->message : "");
        ASSERT_TRUE(results.wait(id, 60s));
        auto& r = results.by_id[id];
        EXPECT_EQ(r.result, c.want) << r.error;
        EXPECT_EQ(r.corrupt, c.corrupt);
        EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
        EXPECT_EQ(fs::exists(src), c.want != XFER_RES_PASSED);
    }
}

// With automatic completion off, nothing ends unless the test aborts it, so both jobs are certain
// to be unfinished when xfer_abort is called.
TEST_F(Jobs, AbortWhileQueuedAndWhileRunning)
{
    fake->auto_complete = false;
    start();
    // Queued in the library: the abort ends it as failed; the source stays.
    std::string a = file("a.mkv", "aaaa");
    int ida = submit(a, "f/a.mkv", XFER_FLAG_REMOVE_SRC);
    ASSERT_GE(ida, 0);
    EXPECT_TRUE(xfer_abort(ctx, ida));
    ASSERT_TRUE(results.wait(ida));
    EXPECT_EQ(results.by_id[ida].result, XFER_RES_FAILED);
    EXPECT_TRUE(fs::exists(a));

    // A conversion running, its upload not yet started (nobody takes the data).
    std::string mkv = card.path("big.mkv");
    ASSERT_TRUE(test::make_mkv(mkv, {.seconds = 3, .pattern = "snow", .bitrate = 2000000}));
    int idb = submit(mkv, "f/big.mp4", XFER_FLAG_CONVERT | XFER_FLAG_REMOVE_SRC);
    ASSERT_GE(idb, 0);
    // The two transfers are that of a.mkv and the one of this job, so the abort comes after the
    // monitor has handed the pipe to the library.
    ASSERT_TRUE(fake->wait_for([&] { return fake->transfers.size() == 2; }, 30000));
    EXPECT_TRUE(xfer_abort(ctx, idb));
    ASSERT_TRUE(results.wait(idb, 30s));
    EXPECT_EQ(results.by_id[idb].result, XFER_RES_FAILED);
    EXPECT_TRUE(fs::exists(mkv));
    EXPECT_EQ(xfer_get_status(ctx, 999), XFER_RES_NONE);
}

// The limit is 254 bytes, so 255 is the smallest size refused. The failed init returns null and
// ctx stays unset until start() succeeds below.
TEST_F(Jobs, GenerationFile)
{
    std::string gen = file("cert-generation", std::string(255, 'h'));
    xfer_opts o;
    o.server_host = gen;
    o.use_generation_file = true;
    GError* e = nullptr;
    EXPECT_FALSE(xfer_init_context(o, Results::done, &results, &e, test::make_fake_library(fake)));
    ASSERT_TRUE(e);
    EXPECT_NE(std::string(e->message).find("generation file is too large (255)"), std::string::npos) << e->message;
    g_error_free(e);

    file("cert-generation", "scu-1.example extra words\n");
    start(false, gen, true);
    EXPECT_EQ(xfer_current_host(ctx), "scu-1.example");
    // The same host again still reloads the certificates; then a new host.
    for (const char* text : {"scu-1.example\n", "scu-2.example\n"}) {
        // The reload count is compared rather than the host, because the first rewrite leaves the
        // host as it was.
        int before = fake->reloads;
        file("cert-generation", text);
        bool seen = false;
        for (int i = 0; i < 300 && !seen; i++) {
            // The file monitor delivers its signal through the GLib main context, so without these
            // iterations on_generation_changed would not run. The loop gives each change about 3
            // seconds, 300 rounds of 10 ms.
            while (g_main_context_iteration(nullptr, FALSE)) {}
            std::lock_guard lk(fake->mu);
            seen = fake->reloads > before;
            if (!seen) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(seen) << text;
    }
    EXPECT_EQ(xfer_current_host(ctx), "scu-2.example");
}

} // namespace
} // namespace velmar
