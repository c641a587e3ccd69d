#include "docked/upload/transfer.h"

#include "docked/common/logger/logger.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace bwc::transfer {

namespace {
logger::Logger& log()
{
    static logger::Logger l("transfer:");
    return l;
}
} // namespace

int AsProtocol(UploadState s)
{
    switch (s) {
    case hasPending: case hasSyncing: case hasFailed: return 1;
    case hasNo: case hasSynced: return 2;
    default: return 0;
    }
}

UploadState makeUploadState(int presence, int32_t status)
{
    if (presence == 0) return maybeHas;
    bool has = presence == 1;
    switch (status) {
    case Busy: return has ? hasSyncing : maybeHas;
    case Completed: return hasSynced;
    case Failed: return has ? hasFailed : maybeHas;
    default: return has ? hasPending : hasNo;
    }
}

Manager::Manager(asio::any_io_executor ex, asio::any_io_executor pool, std::shared_ptr<Engine> engine, LedChange leds,
                 Timing timing)
    : ex_(ex), pool_(std::move(pool)), engine_(std::move(engine)), leds_(std::move(leds)), timing_(timing),
      signal_(std::make_shared<Signal>(ex)), slot_changed_(ex, Clock::time_point::max())
{
}

std::shared_ptr<Manager> Manager::create(asio::any_io_executor ex, asio::any_io_executor pool,
                                         std::shared_ptr<Engine> engine, LedChange leds, Timing timing)
{
    return std::shared_ptr<Manager>(new Manager(std::move(ex), std::move(pool), std::move(engine), std::move(leds), timing));
}

std::shared_ptr<Manager> Manager::NewManagerFromDBusConn(asio::any_io_executor ex, asio::any_io_executor pool,
                                                         GDBusConnection* conn, LedChange leds)
{
    return create(std::move(ex), std::move(pool), std::make_shared<VelmarClient>(conn), std::move(leds));
}

// ---------------------------------------------------------------------------------------------
// State

void Manager::invoke()
{
    log().Debug("Invoking callback with %+v, %+v", static_cast<int>(manifest_), static_cast<int>(recording_));
    if (!cb_) return;
    asio::post(ex_, [cb = cb_, m = AsProtocol(manifest_), r = AsProtocol(recording_)] { cb(m, r); });
}

void Manager::SetManifestState(UploadState s)
{
    log().Debug("setManifestState: %v (was %v)", static_cast<int>(s), static_cast<int>(manifest_));
    if (s == manifest_) return;
    manifest_ = s;
    invoke();
}

void Manager::SetRecordingState(UploadState s)
{
    log().Debug("setRecordingState: %v (was %v)", static_cast<int>(s), static_cast<int>(recording_));
    if (s == recording_) return;
    recording_ = s;
    invoke();
}

void Manager::SetCallback(Callback cb)
{
    cb_ = std::move(cb);
    if (manifest_ != maybeHas || recording_ != maybeHas) invoke();
}

void Manager::Reset(Callback cb)
{
    if (signal_->fired()) signal_ = std::make_shared<Signal>(ex_);
    manifest_ = maybeHas;
    recording_ = maybeHas;
    SetCallback(std::move(cb));
    start_init();
}

int Manager::Manifests()
{
    if (!Initialized() && !Running()) start_init();
    return AsProtocol(manifest_);
}

int Manager::Recordings()
{
    if (!Initialized() && !Running()) start_init();
    return AsProtocol(recording_);
}

// ---------------------------------------------------------------------------------------------
// Initialisation

void Manager::start_init()
{
    asio::co_spawn(ex_, run_task(shared_from_this()), asio::detached);
}

// Coroutines started with co_spawn take what they need as parameters, never as lambda captures: a
// capture lives in the closure, which co_spawn does not keep alive for the coroutine's lifetime.
asio::awaitable<void> Manager::run_task(std::shared_ptr<Manager> self)
{
    co_await self->Run();
}

asio::awaitable<bool> Manager::Run()
{
    if (initialising_ || signal_->fired()) co_return false;
    initialising_ = true;
    auto signal = signal_;
    bool ok = co_await runInit();
    initialising_ = false;
    if (ok) signal->fire();
    co_return true;
}

asio::awaitable<bool> Manager::runInit()
{
    Ctx ctx = Ctx{}.with_timeout(timing_.init_limit);
    Status st = co_await waitForServiceInit(ctx);
    if (!st) co_return false;
    log().Debug("runInit: DBus service initialized.");
    co_await initState();
    co_return true;
}

asio::awaitable<Result<int32_t>> Manager::read(const char* property)
{
    auto job = [e = engine_, property] { return e->Property(property); };
    co_return co_await blocking(pool_, job);
}

asio::awaitable<Status> Manager::waitForServiceInit(Ctx ctx)
{
    if (auto st = ctx.err(); !st) co_return st;
    for (;;) {
        auto job = [e = engine_] { return e->Introspect(); };
        auto r = co_await race_offload(pool_, ctx, job);
        if (!r) co_return ctx.err();
        if (*r) break;
        bool slept = co_await ctx.sleep(timing_.retry);
        if (!slept) co_return ctx.err();
    }
    for (;;) {
        if (auto st = ctx.err(); !st) co_return st;
        auto v = co_await read(kRecordingsStatus);
        if (!v) co_return fail(v.error());
        if (*v != RecordingsUnknown) co_return Status{};
        bool slept = co_await ctx.sleep(timing_.retry);
        if (!slept) co_return ctx.err();
    }
}

asio::awaitable<void> Manager::initState()
{
    auto p = co_await read(kRecordingsStatus);
    int presence = p ? *p : HasNoRecordings;
    auto side = [&](const char* prop) -> asio::awaitable<UploadState> {
        if (presence == 0) co_return maybeHas;
        auto s = co_await read(prop);
        co_return makeUploadState(presence, s ? *s : 0);
    };
    UploadState m = co_await side(kManifestUploadStatus);
    UploadState r = co_await side(kRecordingsUploadStatus);
    log().Debug("initiState: RecordingsStatus = %+v, manifestState = %+v, recordingState = %+v.", presence,
                static_cast<int>(m), static_cast<int>(r));
    SetManifestState(m);
    SetRecordingState(r);
}

asio::awaitable<Status> Manager::WaitForInit(Ctx ctx)
{
    using namespace asio::experimental::awaitable_operators;
    if (Initialized()) co_return Status{};
    if (!Running()) start_init();
    auto signal = signal_;
    if (auto st = ctx.err(); !st) co_return st;
    co_await (signal->wait() || ctx.done());
    if (signal->fired()) co_return Status{};
    co_return ctx.err();
}

asio::awaitable<Result<bool>> Manager::CommitRecordings(Ctx ctx)
{
    Status ready = co_await waitForServiceInit(ctx);
    if (!ready) co_return fail(Error::wrap(ready.error(), "error waiting for service registration: %w"));
    if (auto st = ctx.err(); !st) co_return fail(Error::wrap(st.error(), "error finalizing current recordings: %w"));
    auto job = [e = engine_] { return e->FinalizeRecordings(); };
    auto r = co_await blocking(pool_, job);
    if (!r) co_return fail(Error::wrap(r.error(), "error finalizing current recordings: %w"));
    log().Debug(*r ? "current recordings finalized" : "no current recordings needed to be finalized");
    co_return true;
}

// ---------------------------------------------------------------------------------------------
// Uploads

asio::awaitable<bool> Manager::acquire_slot(const Ctx& ctx)
{
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        if (!ctx.err()) co_return false;
        if (!slot_held_) break;
        co_await (slot_changed_.async_wait(task::use_nothrow) || ctx.done());
    }
    slot_held_ = true;
    co_return true;
}

void Manager::release_slot()
{
    slot_held_ = false;
    slot_changed_.cancel();  // wakes every waiter; the first to run takes the slot
}

void Manager::failed_leds()
{
    if (!leds_) return;
    if (auto st = leds_({kLedError}, {kLedComplete, kLedInProgress}); !st)
        log().Error("unable to set transfer failed LEDs: %v", st.error());
}

asio::awaitable<Result<int32_t>> Manager::uploadAndPoll(Ctx ctx, const std::function<Result<bool>()>& start,
                                                        const char* status)
{
    auto before = co_await read(status);
    if (!before) co_return fail(Error::wrap(before.error(), "unable to read status: %w"));
    while (*before == Busy) {
        bool slept = co_await ctx.sleep(timing_.poll);
        if (!slept) co_return fail(ctx.err().error());
        before = co_await read(status);
        if (!before) co_return fail(Error::wrap(before.error(), "unable to read status: %w"));
    }
    if (auto st = ctx.err(); !st) co_return fail(st.error());
    auto started = co_await blocking(pool_, start);
    if (!started) co_return fail(Error::wrap(started.error(), "error starting upload: %w"));
    // Nothing was sent for upload: the request is finished as it stands.
    if (!*started) co_return int32_t(Completed);

    // The engine shows an accepted upload as busy from its reply on, and republishes the real
    // status at least every 2 s. A final status counts at once when the status has left the value
    // it had before the start (a stale publication of the earlier outcome is not taken for this
    // one). A final status equal to the earlier one counts only when read `settle` after the
    // start: by then the engine has republished, so the upload went busy and ended between two
    // reads. The first read follows the start at once, while the engine still shows it busy.
    auto started_at = Clock::now();
    bool left = false;
    for (bool first = true;; first = false) {
        if (!first) {
            bool slept = co_await ctx.sleep(timing_.poll);
            if (!slept) co_return fail(Error::wrap(ctx.err().error(), "error waiting for upload to complete: %w"));
        }
        bool settled = Clock::now() - started_at >= timing_.settle;  // this read is made later still
        auto s = co_await read(status);
        if (!s) co_return fail(Error::wrap(s.error(), "error waiting for upload to complete: %w"));
        if (*s != *before) left = true;
        if ((left || settled) && (*s == Completed || *s == Failed)) co_return *s;
    }
}

// The start of an upload that holds the slot: the service initialised, then the busy LEDs.
asio::awaitable<Status> Manager::prepare_upload(Ctx ctx)
{
    Status init = co_await WaitForInit(ctx);
    if (!init) {
        failed_leds();
        co_return fail(Error::wrap(init.error(), "transfer service not initialized: %w"));
    }
    if (leds_) {
        if (auto st = leds_({kLedInProgress}, {kLedComplete, kLedError}); !st)
            log().Error("unable to set transfer busy LEDs: %v", st.error());
    }
    co_return Status{};
}

asio::awaitable<Status> Manager::UploadManifests(Ctx ctx)
{
    bool slot = co_await acquire_slot(ctx);
    if (!slot) co_return fail(ctx.err().error());
    SlotRelease release{this};
    Status ready = co_await prepare_upload(ctx);
    if (!ready) co_return ready;
    std::function<Result<bool>()> start = [e = engine_]() -> Result<bool> {
        auto n = e->UploadManifests();
        if (!n) return fail(n.error());
        return *n > 0;
    };
    Status result;
    auto fin = co_await uploadAndPoll(ctx, start, kManifestUploadStatus);
    if (!fin) {
        result = fail(Error::wrap(fin.error(), "error uploading manifest: %w"));
    } else {
        SetManifestState(Update(manifest_, *fin));
        if (*fin == Failed) result = fail("manifests upload failed");
    }
    if (!result) failed_leds();
    co_return result;
}

asio::awaitable<Status> Manager::UploadRecordings(Ctx ctx)
{
    bool slot = co_await acquire_slot(ctx);
    if (!slot) co_return fail(ctx.err().error());
    SlotRelease release{this};
    Status ready = co_await prepare_upload(ctx);
    if (!ready) co_return ready;
    Status result;
    if (manifest_ != hasSynced) {
        result = fail("cannot upload recordings until manifest upload has completed successfully");
    } else if (recording_ == hasNo) {
        co_return Status{};
    } else {
        std::function<Result<bool>()> start = [e = engine_]() -> Result<bool> {
            if (auto st = e->UploadRecordings(); !st) return fail(st.error());
            return true;
        };
        auto fin = co_await uploadAndPoll(ctx, start, kRecordingsUploadStatus);
        if (!fin) {
            result = fail(Error::wrap(fin.error(), "error uploading recording: %w"));
        } else {
            SetRecordingState(Update(recording_, *fin));
            if (*fin == Failed) result = fail("recordings upload failed");
        }
    }
    if (!result) failed_leds();
    co_return result;
}

namespace {
asio::awaitable<void> upload_task(std::shared_ptr<Manager> m, Ctx session, bool manifests)
{
    if (manifests) {
        log().Info("starting manifest upload");
        Status st = co_await m->UploadManifests(session);
        if (!st)
            log().Error("error transferring manifest files: %v", st.error());
        else
            log().Info("manifest upload complete");
    } else {
        log().Info("starting recordings upload");
        Status st = co_await m->UploadRecordings(session);
        if (!st)
            log().Error("error transferring recordings: %v", st.error());
        else
            log().Info("recordings upload complete");
    }
}
} // namespace

void startManifestUpload(std::shared_ptr<Manager> m, Ctx session)
{
    auto ex = m->executor();
    asio::co_spawn(ex, upload_task(std::move(m), std::move(session), true), asio::detached);
}

void startRecordingsUpload(std::shared_ptr<Manager> m, Ctx session)
{
    auto ex = m->executor();
    asio::co_spawn(ex, upload_task(std::move(m), std::move(session), false), asio::detached);
}

} // namespace bwc::transfer
