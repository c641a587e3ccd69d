/*
 * Converts real and damaged Matroska clips through the conv_mkv_mp4 calls and checks the final
 * status, the output and what is left in the temporary directory. A test creates the context,
 * start() queues a job and notes its pipe in Events, and the two handlers record what happens to
 * it. The handlers find Events through the context's user data and the job through its index,
 * which travels as a pointer-sized integer. Fields of Events are shared with the handlers' thread
 * under its mutex, and wait_finished sleeps on the condition variable until the final report.
 */
#include "upload/velmar/conv.h"
#include "upload/velmar/tests/media.h"

#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace velmar {
namespace {

using test::ClipSpec;
using test::discover;
using test::make_mkv;

// What the handlers reported, per job user data (an index).
struct Events {
    std::mutex mu;
    std::condition_variable cv;
    struct Job {
        int finished = 0, dataready = 0;
        int status = CONV_NONE;
        std::string error;
        int fd = -1;
        std::string out;  // where the reader writes the pipe's data
        std::thread reader;
    };
    std::map<intptr_t, Job> jobs;
    bool read_on_ready = true;

    static void finished(int, int status, int64_t, void* ctx_ud, void* job_ud, const GError* err)
    {
        auto* ev = static_cast<Events*>(ctx_ud);
        std::lock_guard lk(ev->mu);
        auto& j = ev->jobs[reinterpret_cast<intptr_t>(job_ud)];
        j.finished++;
        j.status = status;
        j.error = err ? err->message : "";
        ev->cv.notify_all();
    }
    static void dataready(int, int64_t, void* ctx_ud, void* job_ud)
    {
        auto* ev = static_cast<Events*>(ctx_ud);
        std::lock_guard lk(ev->mu);
        auto& j = ev->jobs[reinterpret_cast<intptr_t>(job_ud)];
        j.dataready++;
        // The thread gets copies of the descriptor and the path, so it needs neither the lock nor
        // the Job while it drains the pipe. It ends when read returns 0 because the write end was
        // closed, or on a read error.
        if (ev->read_on_ready) j.reader = std::thread([fd = j.fd, out = j.out] {
            std::ofstream f(out, std::ios::binary);
            char buf[65536];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) f.write(buf, n);
        });
        ev->cv.notify_all();
    }
    // Returns false on timeout. Looking up an unknown id creates an empty job, which counts as not
    // finished.
    bool wait_finished(intptr_t id, std::chrono::seconds timeout)
    {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, timeout, [&] { return jobs[id].finished > 0; });
    }
    ~Events()
    {
        for (auto& [id, j] : jobs) {
            // The join comes before the close: a descriptor closed under a running reader could be
            // reused for another file, and the reader would then take that file's data.
            if (j.reader.joinable()) j.reader.join();
            if (j.fd >= 0) close(j.fd);
        }
    }
};

class Conversion : public ::testing::Test {
protected:
    // As in the daemon: a reader that went away ends one transfer, not the process.
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
    void SetUp() override
    {
        char tmpl[] = "/tmp/velmar-conv-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override
    {
        // The context goes first because its handlers hold a plain pointer to ev, which lives
        // until the fixture itself is destroyed.
        if (ctx) conv_mkv_mp4_free(ctx);
        ctx = nullptr;
        // A mounted directory cannot be removed, so the small tmpfs has to be detached before
        // remove_all. In tests that mounted nothing the call just fails, and its result is
        // ignored.
        umount2((dir + "/small").c_str(), MNT_DETACH);
        fs::remove_all(dir);
    }
    void create(const std::string& tmpdir, conv_limits limits = {})
    {
        GError* e = nullptr;
        ctx = conv_mkv_mp4_create(tmpdir.c_str(), &Events::finished, &Events::dataready, &ev, &e, limits);
        ASSERT_TRUE(ctx) << (e ? e->message : "");
    }
    // Starts a conversion with job id `id`; the pipe's data goes to `<dir>/<id>.mp4` once ready.
    int start(intptr_t id, const std::string& src)
    {
        int fd = -1;
        // Held until j.fd is set. A dataready report that arrives before convert has returned
        // waits for this lock, so the reader is not started with descriptor -1. This relies on the
        // handlers running on another thread than the caller.
        std::lock_guard lk(ev.mu);
        auto& j = ev.jobs[id];
        j.out = dir + "/" + std::to_string(id) + ".mp4";
        GError* e = nullptr;
        int cid = conv_mkv_mp4_convert(ctx, src.c_str(), &fd, false, reinterpret_cast<void*>(id), &e);
        EXPECT_GE(cid, 0) << (e ? e->message : "");
        j.fd = fd;
        return cid;
    }
    Events::Job& job(intptr_t id)
    {
        std::lock_guard lk(ev.mu);
        // The reference is used after the lock is gone; std::map keeps its elements in place when
        // further jobs are inserted.
        return ev.jobs[id];
    }

    std::string dir;
    Events ev;
    conv_ctx* ctx = nullptr;
};

TEST_F(Conversion, ValidClipBecomesAnMp4WithTheSameDurationAndStreams)
{
    std::string mkv = dir + "/clip.mkv";
    ASSERT_TRUE(make_mkv(mkv, {.seconds = 3}));
    auto in = discover(mkv);
    ASSERT_TRUE(in.ok) << in.text;
    create(dir + "/conv");
    start(1, mkv);
    ASSERT_TRUE(ev.wait_finished(1, 60s));
    auto& j = job(1);
    EXPECT_EQ(j.status, CONV_SUCCESS) << j.error;
    EXPECT_EQ(j.dataready, 1);
    // The conversion can finish while the last bytes are still in the pipe. The join makes sure
    // that they were read and that the output file was flushed and closed before it is examined.
    if (j.reader.joinable()) j.reader.join();
    auto out = discover(j.out);
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_NE(out.container.find("Quicktime"), std::string::npos) << out.text;
    EXPECT_NEAR(out.duration, in.duration, 0.1);
    EXPECT_EQ(out.streams, in.streams);
    // Only the fast-start file lived in the temporary directory, and it is gone.
    EXPECT_TRUE(fs::is_empty(dir + "/conv"));
}

TEST_F(Conversion, UnreadableInputsEndWithAFinalStatus)
{
    struct Case {
        const char* name;
        std::string content;  // "" : a truncated real clip
        int want;             // CONV_NONE: any final status
    };
    std::string good = dir + "/good.mkv";
    ASSERT_TRUE(make_mkv(good, {.seconds = 2}));
    std::string clip;
    {
        std::ifstream f(good, std::ios::binary);
        clip.assign(std::istreambuf_iterator<char>(f), {});
    }
    // The first two inputs have no Matroska structure and must be called corrupt without any
    // output. The cut clips begin validly, so how far they get is left open, but they too must end
    // with one final report.
    const Case cases[] = {
        {"text", "this is not a Matroska file\n", CONV_CORRUPT},
        {"zeros", std::string(100000, '\0'), CONV_CORRUPT},
        {"header-only", clip.substr(0, 200), CONV_NONE},
        {"half", clip.substr(0, clip.size() / 2), CONV_NONE},
    };
    create(dir + "/conv");
    intptr_t id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/" + c.name + ".mkv";
        std::ofstream(path, std::ios::binary) << c.content;
        start(++id, path);
        ASSERT_TRUE(ev.wait_finished(id, 60s));
        auto& j = job(id);
        if (c.want != CONV_NONE) {
            EXPECT_EQ(j.status, c.want) << conv_status_str(j.status) << " " << j.error;
            EXPECT_EQ(j.dataready, 0);
        } else {
            EXPECT_TRUE(j.status == CONV_SUCCESS || j.status == CONV_CORRUPT || j.status == CONV_FAILED)
                << conv_status_str(j.status);
        }
        EXPECT_EQ(j.finished, 1);
    }
}

TEST_F(Conversion, NoSpaceForTheFastStartFileFails)
{
    std::string small = dir + "/small";
    fs::create_directories(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k") != 0) GTEST_SKIP() << "cannot mount a small tmpfs";
    std::string mkv = dir + "/big.mkv";
    ASSERT_TRUE(make_mkv(mkv, {.seconds = 3, .pattern = "snow", .bitrate = 2000000}));
    // The source is over 64 KiB and the file system holds 16 KiB, so a fast-start copy of the
    // streams cannot fit.
    ASSERT_GT(fs::file_size(mkv), 64u * 1024);
    create(small);
    start(1, mkv);
    ASSERT_TRUE(ev.wait_finished(1, 60s));
    EXPECT_EQ(job(1).status, CONV_FAILED) << job(1).error;
    conv_mkv_mp4_free(ctx);  // the job is released after its handler ran
    ctx = nullptr;
    for (auto& e : fs::directory_iterator(small)) ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(Conversion, AbortWhileQueuedAndWhileRunning)
{
    // Nobody reads the first job's pipe, so it stays running while the second waits in the queue.
    ev.read_on_ready = false;
    std::string big = dir + "/big.mkv", small = dir + "/small.mkv";
    ASSERT_TRUE(make_mkv(big, {.seconds = 4, .pattern = "snow", .bitrate = 2000000}));
    ASSERT_TRUE(make_mkv(small, {.seconds = 1}));
    create(dir + "/conv");
    int running = start(1, big);
    int queued = start(2, small);
    // Waits up to 400 times 50 ms, 20 s, for the first job to offer data. From then on it counts
    // as running, and the unread pipe keeps it there.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 400; i++) {
            if (job(1).dataready > 0) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }());
    EXPECT_EQ(conv_mkv_mp4_status(ctx, running), CONV_IN_PROGRESS);
    EXPECT_EQ(conv_mkv_mp4_status(ctx, queued), CONV_QUEUED);
    // The count takes in the queued job as well as the running one.
    EXPECT_EQ(conv_mkv_mp4_processing(ctx), 2u);

    EXPECT_TRUE(conv_mkv_mp4_abort(ctx, queued));
    EXPECT_TRUE(conv_mkv_mp4_abort(ctx, running));
    EXPECT_FALSE(conv_mkv_mp4_abort(ctx, 99));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(ev.wait_finished(1, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    ASSERT_TRUE(ev.wait_finished(2, 10s));
    EXPECT_EQ(job(1).status, CONV_ABORTED) << job(1).error;
    EXPECT_EQ(job(2).status, CONV_ABORTED);
    // The text tells an abort in the queue from one in a running pipeline, as the status is the
    // same for both.
    EXPECT_NE(job(2).error.find("pre-processing"), std::string::npos) << job(2).error;
    EXPECT_EQ(job(2).dataready, 0);
    // Once its final status was reported, a job is no longer known by its id.
    EXPECT_EQ(conv_mkv_mp4_status(ctx, running), CONV_NOT_FOUND);
    EXPECT_EQ(conv_mkv_mp4_status(nullptr, 0), CONV_INVALID);
}

TEST_F(Conversion, WatchdogFiresOnAStalledPipelineNotOnASlowButSteadyOne)
{
    // Short watchdogs: the tick watchdog fires after 1 s without progress.
    conv_limits limits{.element_timeout_ms = 700000, .tick_ms = 100, .stall_ticks = 10};
    ev.read_on_ready = false;
    std::string big = dir + "/big.mkv";
    ASSERT_TRUE(make_mkv(big, {.seconds = 3, .pattern = "snow", .bitrate = 2000000}));
    ASSERT_GT(fs::file_size(big), 256u * 1024);
    create(dir + "/conv", limits);

    start(1, big);  // nobody reads: the pipe fills and the pipeline stalls
    ASSERT_TRUE(ev.wait_finished(1, 30s));
    EXPECT_EQ(job(1).status, CONV_CORRUPT) << job(1).error;

    // A reader that takes 16 KiB every 100 ms needs well over the stall time for the whole clip,
    // but the pipeline never stops moving.
    start(2, big);
    int fd = job(2).fd;
    size_t got = 0;
    // With read_on_ready off this is the pipe's sole reader. More than 256 KiB at no more than 16
    // KiB a read takes over 16 reads, so the pauses alone add up to more than 1.6 s, beyond the 1
    // s limit.
    std::thread slow([&] {
        char buf[16384];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            got += static_cast<size_t>(n);
            std::this_thread::sleep_for(100ms);
        }
    });
    ASSERT_TRUE(ev.wait_finished(2, 60s));
    // got is a plain variable written by the thread, so it may be read only after the join.
    slow.join();
    EXPECT_EQ(job(2).status, CONV_SUCCESS) << job(2).error;
    EXPECT_GT(got, 256u * 1024);
}

TEST(ConversionStatus, Names)
{
    // The names are compared letter for letter as spelled here, so a changed spelling in
    // conv_status_str breaks this test.
    EXPECT_STREQ(conv_status_str(CONV_IN_PROGRESS), "IN PROGESS");
    EXPECT_STREQ(conv_status_str(CONV_CORRUPT), "CORRUPT/UNCONVERTIBLE");
    EXPECT_STREQ(conv_status_str(42), "<INVALID>");
    EXPECT_TRUE(conv_status_failed(CONV_NOT_FOUND));
    EXPECT_FALSE(conv_status_failed(CONV_SUCCESS));
}

} // namespace
} // namespace velmar
