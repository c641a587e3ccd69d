// A server that accepts connections and then answers nothing (the relay in front of a real Apache
// WebDAV store holds every byte from the client): each request ends within its time limit or
// about a second after an abort or the context's release, while an upload that keeps moving,
// however slowly, is not cut by the limit of the requests without a body.
#include "gravik.h"
#include "tests/faults/relay.h"
#include "webdav_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <mutex>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bwc::faults::Relay;
using bwc::testing::WebdavServer;
using Clock = std::chrono::steady_clock;

namespace {

// The limit of requests without a body in these tests, and how late an abort may land: libcurl
// looks at its progress function about once a second while nothing moves.
constexpr uint32_t kLimitMs = 1000;
// Serves as the whole allowance after an abort or release and as slack on top of the limit: a
// limit row may take 1000 + 2500 = 3500 ms.
constexpr auto kAbortLatency = 2500ms;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Hands one transfer's completion from a library thread to the test thread. The initial status -1
// lies below every transfer state and so means that nothing was reported yet. A second report
// would overwrite the first, so tests with several transfers use Reports instead.
struct Report {
    std::mutex mu;
    std::condition_variable cv;
    int status = -1;
    std::string error;

    static void cb(gravik_ctx*, int, const gravik_info* info, gpointer, gpointer self)
    {
        auto* r = static_cast<Report*>(self);
        std::lock_guard lk(r->mu);
        r->status = info->status;
        // The message is copied because `info` and its error are gone once the callback returns.
        r->error = info->error ? info->error->message : "";
        r->cv.notify_all();
    }
    bool wait(std::chrono::milliseconds limit)
    {
        std::unique_lock lk(mu);
        // The predicate is checked before sleeping, so a report that arrived before this call is
        // not missed.
        return cv.wait_for(lk, limit, [&] { return status >= 0; });
    }
};

// Shares one store between the tests of the suite, while each test makes its own relay and
// contexts. Collections created by one case therefore stay visible to the next, and cases that
// need a new collection must pick an unused name.
class GravikStall : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server_ = new WebdavServer();
        ASSERT_TRUE(server_->start());
    }
    static void TearDownTestSuite() { delete server_; }

    // A context that reaches the store through `relay`.
    gravik_ctx* make(const Relay& relay, uint32_t limit_ms, Report* report = nullptr)
    {
        return make(relay, limit_ms, report ? &Report::cb : nullptr, report);
    }
    gravik_ctx* make(const Relay& relay, uint32_t limit_ms, gravik_complete_cb cb, gpointer ud)
    {
        cert_dir_ = server_->client_cert_dir();
        gravik_opts o{};
        o.server_host = "127.0.0.1";
        o.resolved_hostname = "webdav.test";
        o.port = static_cast<uint32_t>(relay.port());
        o.basedir = "/webdav";
        o.cert_dir = cert_dir_.c_str();
        o.https = 1;
        // Without this the context would test the connection while being created, and the cases
        // that need a first handshake against a silent server would no longer start cold.
        o.skip_conn_test = 1;
        o.complete_cb = cb;
        o.cb_user_data = ud;
        o.request_timeout_ms = limit_ms;
        GError* err = nullptr;
        gravik_ctx* ctx = gravik_init_context(&o, &err);
        EXPECT_NE(ctx, nullptr) << (err ? err->message : "");
        g_clear_error(&err);
        return ctx;
    }
    std::string local(const std::string& name, const std::string& content)
    {
        std::string dir = server_->root() + "/local";
        fs::create_directories(dir);
        std::ofstream(dir + "/" + name, std::ios::binary) << content;
        return dir + "/" + name;
    }

    static WebdavServer* server_;
    std::string cert_dir_;
};
WebdavServer* GravikStall::server_;

enum class Op { Test, SyncUpload, AsyncUpload, AsyncBody };
enum class End { Limit, AbortOne, AbortAll, Free };

struct Case {
    const char* name;
    Op op;
    End end;
    bool warm;  // the connection was used before the server fell silent (kept alive, reused)
};

// Every row takes its own relay and context through the same steps: optional warm-up, silence,
// start of the operation, its ending, then a bounded wait for the result. A new row needs an Op
// that the start switch handles and an End that the second switch handles.
TEST_F(GravikStall, EveryRequestEndsInTime)
{
    const Case cases[] = {
        {"connection test on a kept connection, time limit", Op::Test, End::Limit, true},
        {"connection test, handshake unanswered, time limit", Op::Test, End::Limit, false},
        {"connection test, abort of everything", Op::Test, End::AbortAll, true},
        {"connection test, context freed on another thread", Op::Test, End::Free, true},
        {"sync upload creating its collection, time limit", Op::SyncUpload, End::Limit, false},
        {"sync upload creating its collection, abort of everything", Op::SyncUpload, End::AbortAll, true},
        {"async upload creating its collection, abort of that upload", Op::AsyncUpload, End::AbortOne, false},
        {"async upload creating its collection, context freed", Op::AsyncUpload, End::Free, false},
        {"async upload whose body stalls, context freed", Op::AsyncBody, End::Free, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        n++;
        Relay relay(server_->port(), 0);
        ASSERT_NE(relay.port(), 0);
        Report report;
        // The limit ends the request in its own rows only; elsewhere it must not be what ends it.
        gravik_ctx* ctx = make(relay, c.end == End::Limit ? kLimitMs : 120000, &report);
        ASSERT_TRUE(ctx);
        if (c.warm) {
            ASSERT_EQ(gravik_test_connection(ctx, nullptr), 1);
        }
        // The row number keeps the names apart on the shared store, so an upload row finds its
        // collection missing and has to create it first.
        std::string dir = "/stall" + std::to_string(n);
        std::array<int, 2> pipe_fds{-1, -1};
        if (c.op == Op::AsyncBody) {
            // The collection exists and part of the body went through before the silence.
            ASSERT_EQ(pipe(pipe_fds.data()), 0);
            // Seven bytes fit into the pipe's buffer, so this does not block although nobody reads
            // yet. The write end stays open until the row is over, so the upload never sees the
            // end of its input and cannot complete by itself.
            ASSERT_EQ(write(pipe_fds[1], "partial", 7), 7);
            std::string src = local("first" + std::to_string(n), "x");
            ASSERT_TRUE(gravik_file_sync(ctx, src.c_str(), (dir + "/first").c_str(), 0, nullptr, nullptr, 0, nullptr,
                                         nullptr));
        }
        // The body row is held later, because its upload must first get through to the server.
        if (c.op != Op::AsyncBody) relay.hold();

        std::string src = local("f" + std::to_string(n), std::string(1000, 'a'));
        std::string dst = dir + "/deep/f";
        auto start = Clock::now();
        // Stays invalid in the asynchronous rows, which is how the check below picks between the
        // future and the report. The destructor of a future from std::async waits for its thread,
        // so leaving early on a failed assertion still waits for the request.
        std::future<int> sync_result;  // Test: the answer; SyncUpload: 1 passed, 0 failed
        int tid = -1;
        switch (c.op) {
        case Op::Test:
            sync_result = std::async(std::launch::async, [ctx] { return gravik_test_connection(ctx, nullptr); });
            break;
        case Op::SyncUpload:
            // `src` and `dst` are captured by reference and outlive the call, since the future
            // declared after them is destroyed first.
            sync_result = std::async(std::launch::async, [&, ctx] {
                return gravik_file_sync(ctx, src.c_str(), dst.c_str(), 0, nullptr, nullptr, 0, nullptr, nullptr) ? 1
                                                                                                                  : 0;
            });
            break;
        case Op::AsyncUpload:
            tid = gravik_file_async(ctx, src.c_str(), dst.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
            break;
        case Op::AsyncBody:
            tid = gravik_file_async_fd(ctx, pipe_fds[0], -1, (dir + "/body").c_str(), 0, nullptr, nullptr, nullptr,
                                       nullptr);
            break;
        }
        if (c.op == Op::AsyncUpload || c.op == Op::AsyncBody) {
            ASSERT_GE(tid, 0);
        }
        if (c.op == Op::AsyncBody) {
            // Hold once the body started to flow.
            auto until = Clock::now() + 10s;
            // Reaching the 10 s cap is not reported as a failure; the row then goes on with
            // whatever state the transfer has.
            while (gravik_file_get_status(ctx, tid) != GRAVIK_STATUS_ACTIVE && Clock::now() < until)
                std::this_thread::sleep_for(10ms);
            // The active state alone does not show that body bytes have moved, so they get a
            // little time before the silence.
            std::this_thread::sleep_for(300ms);
            relay.hold();
        }

        // The request is under way and stuck; then whatever ends it.
        std::this_thread::sleep_for(c.end == End::Limit ? 0ms : 500ms);
        auto ended_at = Clock::now();
        bool freed = false;
        switch (c.end) {
        case End::Limit: break;
        case End::AbortOne: EXPECT_TRUE(gravik_file_abort(ctx, tid, 0)); break;
        case End::AbortAll: EXPECT_TRUE(gravik_file_abort(ctx, -1, 0)); break;
        case End::Free:
            // The release waits for the threads and for a running connection test, so its own
            // duration shows whether the stalled request was ended. `ctx` is invalid from here on,
            // and `freed` prevents a second release below.
            gravik_free_context(ctx, 0);
            freed = true;
            EXPECT_LT(Clock::now() - ended_at, kAbortLatency) << "the release waited for the stalled request";
            break;
        }
        auto bound = c.end == End::Limit ? std::chrono::milliseconds(kLimitMs) + kAbortLatency : kAbortLatency;
        if (sync_result.valid()) {
            // Counted from ended_at, so time already spent inside the release uses up the same
            // allowance.
            ASSERT_EQ(sync_result.wait_until(ended_at + bound), std::future_status::ready)
                << "still running after " << seconds(Clock::now() - start) << " s";
            // Zero fits both operations: a connection test returns it for a timeout or an abort,
            // and the upload lambda maps FALSE to it.
            EXPECT_EQ(sync_result.get(), 0);
        } else {
            ASSERT_TRUE(report.wait(std::chrono::duration_cast<std::chrono::milliseconds>(bound)));
            // Asynchronous rows end only by abort or release, so the state must be aborted and not
            // failed. The single transfer reports once, so the fields no longer change and are
            // read without the lock.
            EXPECT_EQ(report.status, GRAVIK_STATUS_ABORTED) << report.error;
        }
        if (c.end == End::Limit) {
            // The lower bound of 900 ms catches a request that failed early for another reason,
            // which the upper bound alone would accept as a pass.
            EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kLimitMs) - 100ms) << "ended before the limit";
        }
        if (!freed) gravik_free_context(ctx, 0);
        // Closed only after the context is gone, because the library may read the descriptor until
        // the completion is reported.
        for (int fd : pipe_fds)
            if (fd >= 0) close(fd);
    }
}

// Reports of several transfers, with the time each ended.
struct Reports {
    std::mutex mu;
    std::condition_variable cv;
    std::map<int, std::pair<int, Clock::time_point>> by_tid;

    static void cb(gravik_ctx*, int tid, const gravik_info* info, gpointer, gpointer self)
    {
        auto* r = static_cast<Reports*>(self);
        std::lock_guard lk(r->mu);
        // The time is taken on the library thread, so a late wake-up of the test thread does not
        // distort it.
        r->by_tid[tid] = {info->status, Clock::now()};
        r->cv.notify_all();
    }
    bool wait(size_t n, std::chrono::milliseconds limit)
    {
        std::unique_lock lk(mu);
        // Counts distinct transfer ids, whatever their final state.
        return cv.wait_for(lk, limit, [&] { return by_tid.size() >= n; });
    }
    bool has(int tid)
    {
        std::lock_guard lk(mu);
        return by_tid.count(tid) > 0;
    }
};

TEST_F(GravikStall, UploadsWaitingForOneCollectionEndWithIt)
{
    // Every upload goes into the same new collection, whose creation comes first, one at a time.
    int i = 0;
    // The counter runs on across both blocks, giving w1 to w4 and then w5 and w6, so no two
    // uploads share a source or destination.
    auto upload = [&](gravik_ctx* ctx) {
        std::string src = local("w" + std::to_string(++i), "w");
        return gravik_file_async(ctx, src.c_str(), ("/shared/new/w" + std::to_string(i)).c_str(), 0, nullptr, nullptr,
                                 nullptr, nullptr, 0);
    };
    {
        SCOPED_TRACE("the creation runs out of time once for all the uploads waiting for it");
        Relay relay(server_->port(), 0);
        Reports reports;
        gravik_ctx* ctx = make(relay, kLimitMs, &Reports::cb, &reports);
        ASSERT_TRUE(ctx);
        relay.hold();
        auto start = Clock::now();
        // Starts exactly as many uploads as may run at once, so none sits in the queue and all
        // four compete for the same collection.
        for (int n = 0; n < GRAVIK_MAX_ACTIVE; n++) ASSERT_GE(upload(ctx), 0);
        EXPECT_TRUE(reports.wait(GRAVIK_MAX_ACTIVE, 10s));
        std::lock_guard lk(reports.mu);
        for (const auto& [tid, r] : reports.by_tid) {
            EXPECT_EQ(r.first, GRAVIK_STATUS_FAILED) << tid;
            // The bound is 1000 + 1000 = 2000 ms. If each upload made its own attempt after the
            // previous one failed, the fourth would end after about 4 s.
            EXPECT_LT(r.second - start, std::chrono::milliseconds(kLimitMs) + 1s)
                << "TID " << tid << " ended after " << seconds(r.second - start) << " s: the failures came in a row";
        }
        gravik_free_context(ctx, 0);
    }
    {
        SCOPED_TRACE("an upload waiting for its turn is aborted while the creation still runs");
        Relay relay(server_->port(), 0);
        Reports reports;
        gravik_ctx* ctx = make(relay, 120000, &Reports::cb, &reports);
        ASSERT_TRUE(ctx);
        relay.hold();
        int first = upload(ctx), second = upload(ctx);
        ASSERT_GE(second, 0);
        // Gives the first upload time to begin the creation and the second to start waiting for
        // it.
        std::this_thread::sleep_for(500ms);
        auto aborted_at = Clock::now();
        EXPECT_TRUE(gravik_file_abort(ctx, second, 0));
        // Waits for one report only; the next two checks establish that it belongs to the aborted
        // upload and that the first is still running.
        EXPECT_TRUE(reports.wait(1, kAbortLatency));
        EXPECT_TRUE(reports.has(second));
        EXPECT_FALSE(reports.has(first)) << "the creation ended too";
        EXPECT_LT(Clock::now() - aborted_at, kAbortLatency);
        // Ends the first upload, whose callback still writes to `reports`; both `reports` and the
        // relay must therefore outlive this call.
        gravik_free_context(ctx, 0);
    }
}

TEST_F(GravikStall, SlowUploadOutlivesTheRequestLimit)
{
    // 1 MiB through a 256 KiB/s relay takes about 4 s, four times the limit of the requests
    // without a body; the collection is new, so its creation goes through the same slow relay.
    Relay relay(server_->port(), 256 << 10);
    ASSERT_NE(relay.port(), 0);
    gravik_ctx* ctx = make(relay, kLimitMs);
    ASSERT_TRUE(ctx);
    // The fixed seed gives the same bytes on each run, and varied content makes lost or reordered
    // pieces show up in the comparison below.
    std::mt19937 rng(7);
    std::string content(1 << 20, '\0');
    for (char& ch : content) ch = static_cast<char>(rng());
    std::string src = local("slow.bin", content);
    auto start = Clock::now();
    GError* err = nullptr;
    gravik_info info{};
    EXPECT_TRUE(gravik_file_sync(ctx, src.c_str(), "/slow/new/slow.bin", 0, nullptr, nullptr, 0, &info, &err))
        << (err ? err->message : "");
    g_clear_error(&err);
    gravik_info_clear(&info);
    // 1048576 bytes at 262144 per second take 4 s; requiring more than 3 s proves that the upload
    // really ran past the 1 s limit and was not merely fast.
    EXPECT_GT(Clock::now() - start, 3 * std::chrono::milliseconds(kLimitMs));
    std::ifstream f(server_->store() + "/slow/new/slow.bin", std::ios::binary);
    // Compares with the file in the store's own directory, so a success reported for a truncated
    // upload would still fail here.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), content);
    gravik_free_context(ctx, 0);
}

} // namespace
