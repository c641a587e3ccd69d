// The upload manager against a scripted upload engine: each status property plays a list of values
// (the last one repeats), the start methods answer as told, and every call is recorded.
#include "docked/upload/transfer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>

using namespace bwc;
using namespace bwc::transfer;
using namespace std::chrono_literals;

namespace {

class ScriptedEngine : public Engine {
public:
    std::mutex mu;
    bool present = true;
    std::map<std::string, std::deque<int32_t>> props;  // plays front to back; the last value stays
    Result<int32_t> manifests_reply = 1;
    Status recordings_reply;
    // Replaces a property's script when the matching start method is called.
    std::deque<int32_t> after_manifests, after_recordings;
    std::vector<std::string> calls;

    Status Introspect() override
    {
        std::lock_guard l(mu);
        if (!present) return fail("name has no owner", kNotOnBusDomain, 1);
        return {};
    }
    Result<bool> FinalizeRecordings() override
    {
        std::lock_guard l(mu);
        calls.push_back("FinalizeRecordings");
        return true;
    }
    Result<int32_t> UploadManifests() override
    {
        std::lock_guard l(mu);
        calls.push_back("UploadManifests");
        if (manifests_reply && *manifests_reply > 0 && !after_manifests.empty())
            props[kManifestUploadStatus] = after_manifests;
        return manifests_reply;
    }
    Status UploadRecordings() override
    {
        std::lock_guard l(mu);
        calls.push_back("UploadRecordings");
        if (recordings_reply && !after_recordings.empty()) props[kRecordingsUploadStatus] = after_recordings;
        return recordings_reply;
    }
    Result<int32_t> Property(const char* name) override
    {
        std::lock_guard l(mu);
        auto& q = props[name];
        if (q.empty()) return fail(std::string("no value for ") + name);
        int32_t v = q.front();
        if (q.size() > 1) q.pop_front();
        return v;
    }
    int count(const std::string& call)
    {
        std::lock_guard l(mu);
        return static_cast<int>(std::count(calls.begin(), calls.end(), call));
    }
};

struct LedLog {
    std::mutex mu;
    std::vector<std::string> set;  // the state each change set
};

template <class T>
asio::awaitable<void> store(asio::awaitable<T> a, std::optional<T>* out)
{
    out->emplace(co_await std::move(a));
}

// Far above the 20 ms poll period, so a loaded machine does not make a stale read late enough to count.
constexpr auto kSettle = 200ms;

struct Fixture : ::testing::Test {
    asio::io_context io;
    asio::thread_pool pool{2};
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
    std::shared_ptr<LedLog> leds = std::make_shared<LedLog>();
    std::shared_ptr<task::SessionContext> session = task::SessionContext::create(io.get_executor());
    std::vector<std::pair<int, int>> callbacks;
    std::shared_ptr<Manager> m;

    void SetUp() override
    {
        engine->props[kRecordingsStatus] = {HasRecordings};
        engine->props[kManifestUploadStatus] = {NotStarted};
        engine->props[kRecordingsUploadStatus] = {NotStarted};
    }
    void make()
    {
        Timing t{.poll = 20ms, .retry = 10ms, .init_limit = 400ms, .settle = kSettle};
        m = Manager::create(io.get_executor(), pool.get_executor(), engine,
                            [l = leds](const std::vector<std::string>& set, const std::vector<std::string>&) {
                                std::lock_guard g(l->mu);
                                l->set.push_back(set.empty() ? "" : set.front());
                                return Status{};
                            },
                            t);
        m->Reset([this](int a, int b) { callbacks.emplace_back(a, b); });
    }
    Ctx ctx() { return Ctx{session}; }
    // Runs `f` to completion on the context and returns its result.
    template <class T>
    T run(asio::awaitable<T> a)
    {
        std::optional<T> out;
        asio::co_spawn(io, store(std::move(a), &out), asio::detached);
        io.run();
        io.restart();
        return std::move(*out);
    }
};

std::string text(const Status& s) { return s ? "" : s.error().message(); }

} // namespace

TEST_F(Fixture, ManifestUploadOutcomes)
{
    struct Case {
        const char* name;
        std::deque<int32_t> before;  // ManifestUploadStatus up to the start
        Result<int32_t> reply;
        std::deque<int32_t> after;
        const char* error;  // substring; "" for success
        UploadState state;
    };
    std::vector<Case> cases = {
        {"finishes", {NotStarted}, 2, {Busy, Busy, Completed}, "", hasSynced},
        {"fails", {NotStarted}, 1, {Busy, Failed}, "manifests upload failed", hasFailed},
        {"zero folders finish at once", {NotStarted}, 0, {}, "", hasSynced},
        {"refused", {NotStarted}, fail("IllegalOperation"), {}, "error starting upload: IllegalOperation",
         hasPending},
        {"earlier failure is not this outcome", {Failed}, 1, {Failed, Failed, Busy, Completed}, "", hasSynced},
        {"earlier completion is not this outcome", {Completed}, 1, {Completed, Failed}, "manifests upload failed",
         hasFailed},
        {"waits while an earlier upload runs", {Busy, Busy, NotStarted}, 1, {Busy, Completed}, "", hasSynced},
        // The engine showed Busy and was back at the earlier final value before the first read:
        // after the settling time the unchanged value is this upload's outcome.
        {"completes between two reads, as the earlier one did", {Completed}, 1, {Completed}, "", hasSynced},
        {"fails between two reads, as the earlier one did", {Failed}, 1, {Failed}, "manifests upload failed",
         hasFailed},
        {"stale earlier value, then this outcome", {Completed}, 1, {Completed, Busy, Failed},
         "manifests upload failed", hasFailed},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine = std::make_shared<ScriptedEngine>();
        SetUp();
        engine->manifests_reply = c.reply;
        engine->after_manifests = c.after;
        make();
        // Initialisation reads the status once; the upload then plays `before`.
        ASSERT_TRUE(run(m->WaitForInit(ctx())));
        engine->props[kManifestUploadStatus] = c.before;
        // Bounded: an upload that is never seen as finished fails with the deadline, not a hang.
        auto t0 = Clock::now();
        auto st = run(m->UploadManifests(ctx().with_timeout(5s)));
        auto took = Clock::now() - t0;
        if (c.before == c.after) {
            EXPECT_GE(took, kSettle) << "an unchanged final value was taken at once";
        }
        if (*c.error) EXPECT_NE(text(st).find(c.error), std::string::npos) << text(st);
        else EXPECT_TRUE(st) << text(st);
        EXPECT_EQ(m->manifestState(), c.state);
        EXPECT_EQ(engine->count("UploadManifests"), 1);
        std::lock_guard g(leds->mu);
        ASSERT_FALSE(leds->set.empty());
        EXPECT_EQ(leds->set.back(), *c.error ? kLedError : kLedInProgress);
    }
}

TEST_F(Fixture, RecordingsNeedSyncedManifests)
{
    make();
    auto st = run(m->UploadRecordings(ctx()));
    EXPECT_EQ(text(st), "cannot upload recordings until manifest upload has completed successfully");
    EXPECT_EQ(engine->count("UploadRecordings"), 0);
    EXPECT_EQ(leds->set.back(), kLedError);
}

TEST_F(Fixture, RecordingsAfterManifests)
{
    engine->after_manifests = {Busy, Completed};
    engine->after_recordings = {Busy, Busy, Completed};
    make();
    ASSERT_TRUE(run(m->UploadManifests(ctx())));
    ASSERT_TRUE(run(m->UploadRecordings(ctx())));
    EXPECT_EQ(m->recordingState(), hasSynced);
    run(task::SessionContext::create(io.get_executor())->sleep(10ms));  // let the callback tasks run
    ASSERT_FALSE(callbacks.empty());
    EXPECT_EQ(callbacks.back(), std::make_pair(2, 2));

    // A repeated request that the engine finishes before the first read (nothing left to send:
    // Busy, then Completed again) ends after the settling time, not with the session.
    engine->after_recordings = {Completed};
    auto t0 = Clock::now();
    auto again = run(m->UploadRecordings(ctx().with_timeout(5s)));
    EXPECT_TRUE(again) << text(again);
    EXPECT_GE(Clock::now() - t0, kSettle);
    EXPECT_EQ(engine->count("UploadRecordings"), 2);
    EXPECT_EQ(m->recordingState(), hasSynced);
}

TEST_F(Fixture, RefusedRecordingsUploadReleasesTheSlot)
{
    engine->after_manifests = {Busy, Completed};
    engine->recordings_reply = fail("Manifests must be uploaded first");
    make();
    ASSERT_TRUE(run(m->UploadManifests(ctx())));
    auto t0 = Clock::now();
    auto st = run(m->UploadRecordings(ctx()));
    EXPECT_NE(text(st).find("error uploading recording: error starting upload: Manifests must be uploaded first"),
              std::string::npos) << text(st);
    EXPECT_LT(Clock::now() - t0, 1s);  // no waiting for a final status after a refusal
    EXPECT_EQ(m->recordingState(), hasPending);
    // The slot is free: the next request starts at once.
    engine->after_manifests = {Busy, Completed};
    EXPECT_TRUE(run(m->UploadManifests(ctx())));
    EXPECT_EQ(engine->count("UploadManifests"), 2);
}

TEST_F(Fixture, NothingToUploadSkipsTheEngine)
{
    engine->props[kRecordingsStatus] = {HasNoRecordings};
    make();
    ASSERT_TRUE(run(m->WaitForInit(ctx())));
    EXPECT_EQ(m->Manifests(), 2);
    EXPECT_EQ(m->Recordings(), 2);
    run(task::SessionContext::create(io.get_executor())->sleep(10ms));
    ASSERT_FALSE(callbacks.empty());
    EXPECT_EQ(callbacks.back(), std::make_pair(2, 2));
    // Manifests with nothing to send: a reply of 0 is the end of it.
    engine->manifests_reply = 0;
    ASSERT_TRUE(run(m->UploadManifests(ctx())));
    ASSERT_TRUE(run(m->UploadRecordings(ctx())));
    EXPECT_EQ(engine->count("UploadRecordings"), 0);
}

TEST_F(Fixture, UploadsRunOneAtATimeAndGiveUpAtSessionEnd)
{
    engine->after_manifests = {Busy, Busy, Busy, Completed};
    make();
    std::vector<std::string> order;
    std::vector<Status> results(3);
    auto job = [&](int i) -> asio::awaitable<void> {
        order.push_back("start " + std::to_string(i));
        results[i] = co_await m->UploadManifests(ctx());
        order.push_back("end " + std::to_string(i));
    };
    asio::co_spawn(io, job(0), asio::detached);
    asio::co_spawn(io, job(1), asio::detached);
    io.run();
    io.restart();
    ASSERT_TRUE(results[0]);
    ASSERT_TRUE(results[1]);
    EXPECT_EQ(order, (std::vector<std::string>{"start 0", "start 1", "end 0", "end 1"}));
    EXPECT_EQ(engine->count("UploadManifests"), 2);

    // An upload that never finishes holds the slot; the session's end frees both it and the one
    // waiting behind it.
    engine->after_manifests = {Busy};
    asio::co_spawn(io, job(0), asio::detached);
    asio::co_spawn(io, job(2), asio::detached);
    asio::steady_timer t(io, 150ms);
    t.async_wait([&](auto) { session->cancel(); });
    io.run();
    io.restart();
    EXPECT_NE(text(results[0]).find("context canceled"), std::string::npos) << text(results[0]);
    EXPECT_EQ(text(results[2]), "context canceled");
    EXPECT_EQ(engine->count("UploadManifests"), 3);
}

TEST_F(Fixture, InitialisationWaitsForTheEngine)
{
    engine->present = false;
    engine->props[kRecordingsStatus] = {RecordingsUnknown, RecordingsUnknown, HasRecordings};
    make();
    asio::steady_timer t(io, 60ms);
    t.async_wait([&](auto) {
        std::lock_guard l(engine->mu);
        engine->present = true;
    });
    ASSERT_TRUE(run(m->WaitForInit(ctx().with_timeout(1s))));
    EXPECT_EQ(m->manifestState(), hasPending);

    // An engine that never comes: the initialisation gives up at its limit, and the next status
    // report starts another.
    engine->present = false;
    m->Reset(nullptr);
    EXPECT_FALSE(m->Initialized());
    auto st = run(m->UploadManifests(ctx().with_timeout(100ms)));
    EXPECT_NE(text(st).find("transfer service not initialized: context deadline exceeded"), std::string::npos)
        << text(st);
    EXPECT_EQ(leds->set.back(), kLedError);
    io.run();  // the initialisation runs out
    io.restart();
    EXPECT_FALSE(m->Running());
    EXPECT_EQ(m->Manifests(), 0);
    engine->present = true;
    io.run();
    io.restart();
    EXPECT_TRUE(m->Initialized());
}

TEST_F(Fixture, CommitRecordings)
{
    make();
    auto r = run(m->CommitRecordings(ctx().with_timeout(1s)));
    ASSERT_TRUE(r);
    EXPECT_EQ(engine->count("FinalizeRecordings"), 1);
    engine->present = false;
    auto r2 = run(m->CommitRecordings(ctx().with_timeout(50ms)));
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().message(), "error waiting for service registration: context deadline exceeded");
}
