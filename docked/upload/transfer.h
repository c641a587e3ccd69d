// Upload orchestration: the bus client of the upload engine (com.norv.bwc.Velmar) and the upload
// manager that waits for the engine, derives the upload state reported to the controller, runs one
// upload at a time, polls the engine until an upload ends and sets the transfer LED states.
//
// The manager lives on the program's io_context; every engine call is blocking and runs on the
// worker pool.
#pragma once

#include "base/error.h"
#include "docked/upload/ctx.h"

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bwc::transfer {

// Engine values.
enum RecordingsStatus : int32_t { RecordingsUnknown = 0, HasRecordings = 1, HasNoRecordings = 2 };
enum UploadStatus : int32_t { NotStarted = 0, Busy = 1, Completed = 2, Failed = 3 };

inline constexpr const char* kRecordingsStatus = "RecordingsStatus";
inline constexpr const char* kManifestUploadStatus = "ManifestUploadStatus";
inline constexpr const char* kRecordingsUploadStatus = "RecordingsUploadStatus";

// The engine's bus contract, blocking calls. Introspect fails with domain kNotOnBus while the engine
// is not (yet) on the bus.
class Engine {
public:
    virtual ~Engine() = default;
    virtual Status Introspect() = 0;
    virtual Result<bool> FinalizeRecordings() = 0;
    // The number of folders sent for upload; -1 is refused as "unexpected dbus response".
    virtual Result<int32_t> UploadManifests() = 0;
    // Waits for the engine's reply: a refusal is a failure.
    virtual Status UploadRecordings() = 0;
    virtual Result<int32_t> Property(const char* name) = 0;
};

inline constexpr const char* kNotOnBusDomain = "velmar-absent";

// The engine on the system bus: service and interface "com.norv.bwc.Velmar", object
// "/com/norv/bwc/Velmar"; no call starts the service.
class VelmarClient : public Engine {
public:
    explicit VelmarClient(GDBusConnection* conn, int timeout_ms = 25000);
    ~VelmarClient() override;
    Status Introspect() override;
    Result<bool> FinalizeRecordings() override;
    Result<int32_t> UploadManifests() override;
    Status UploadRecordings() override;
    Result<int32_t> Property(const char* name) override;

private:
    Result<GVariant*> call(const char* iface, const char* method, GVariant* params, const char* reply_type);
    GDBusConnection* conn_;
    int timeout_ms_;
};

// The program's view of one kind of upload.
enum UploadState : int { maybeHas = 0, hasPending = 1, hasNo = 2, hasSyncing = 3, hasSynced = 4, hasFailed = 5 };
// The reported value (0 unknown, 1 has, 2 has none).
int AsProtocol(UploadState s);
// The state from the engine's presence value (a reported value) and an upload status.
UploadState makeUploadState(int presence, int32_t upload_status);
inline UploadState Update(UploadState current, int32_t upload_status)
{
    return makeUploadState(AsProtocol(current), upload_status);
}

// Transfer-state callback: manifest value, recording value (reported values).
using Callback = std::function<void(int manifests, int recordings)>;
// One LED change: states to set, states to cancel.
using LedChange = std::function<Status(const std::vector<std::string>& set, const std::vector<std::string>& cancel)>;

inline constexpr const char* kLedInProgress = "LED_STATE_BWC_DKSTATE_FILE_TRANSFER_IN_PROGRESS";
inline constexpr const char* kLedComplete = "LED_STATE_BWC_DKSTATE_FILE_TRANSFER_COMPLETE";
inline constexpr const char* kLedError = "LED_STATE_BWC_DKSTATE_FILE_TRANSFER_ERROR";

struct Timing {
    Clock::duration poll{std::chrono::seconds(2)};    // status reads while an upload runs
    Clock::duration retry{std::chrono::seconds(1)};   // introspection and readiness retries
    Clock::duration init_limit{std::chrono::seconds(120)};
    // After a start, an upload status that still shows the final value from before the start is
    // taken as this upload's outcome once this long has passed (twice the engine's 2 s
    // republication period): the upload went busy and finished between two reads.
    Clock::duration settle{std::chrono::seconds(4)};
};

class Manager : public std::enable_shared_from_this<Manager> {
public:
    // `ex` is the program's executor, `pool` the worker pool for the engine calls.
    static std::shared_ptr<Manager> create(asio::any_io_executor ex, asio::any_io_executor pool,
                                           std::shared_ptr<Engine> engine, LedChange leds, Timing timing = {});
    // On the shared bus connection.
    static std::shared_ptr<Manager> NewManagerFromDBusConn(asio::any_io_executor ex, asio::any_io_executor pool,
                                                           GDBusConnection* conn, LedChange leds);

    // Start of a session: re-arms the initialisation, both states maybeHas, installs the callback,
    // starts the initialisation.
    void Reset(Callback cb);
    asio::awaitable<Result<bool>> CommitRecordings(Ctx ctx);
    // Reported values; each starts an initialisation when none has succeeded and none runs.
    int Manifests();
    int Recordings();
    asio::awaitable<Status> WaitForInit(Ctx ctx);
    asio::awaitable<Status> UploadManifests(Ctx ctx);
    asio::awaitable<Status> UploadRecordings(Ctx ctx);

    asio::any_io_executor executor() const { return ex_; }
    bool Initialized() const { return signal_->fired(); }
    bool Running() const { return initialising_; }
    UploadState manifestState() const { return manifest_; }
    UploadState recordingState() const { return recording_; }
    void SetManifestState(UploadState s);
    void SetRecordingState(UploadState s);
    void SetCallback(Callback cb);

private:
    Manager(asio::any_io_executor ex, asio::any_io_executor pool, std::shared_ptr<Engine> engine, LedChange leds,
            Timing timing);
    void start_init();
    static asio::awaitable<void> run_task(std::shared_ptr<Manager> self);
    asio::awaitable<bool> Run();
    asio::awaitable<bool> runInit();
    asio::awaitable<Status> waitForServiceInit(Ctx ctx);
    asio::awaitable<void> initState();
    asio::awaitable<Result<int32_t>> read(const char* property);
    asio::awaitable<bool> acquire_slot(const Ctx& ctx);
    void release_slot();
    // Gives the slot back when an upload ends, however it ends.
    struct SlotRelease {
        Manager* m;
        ~SlotRelease() { m->release_slot(); }
    };
    asio::awaitable<Status> prepare_upload(Ctx ctx);
    void invoke();
    void failed_leds();
    // Final status of one upload; `start` tells whether there is anything to wait for.
    asio::awaitable<Result<int32_t>> uploadAndPoll(Ctx ctx, const std::function<Result<bool>()>& start, const char* status);

    asio::any_io_executor ex_, pool_;
    std::shared_ptr<Engine> engine_;
    LedChange leds_;
    Timing timing_;
    std::shared_ptr<Signal> signal_;
    bool initialising_ = false;
    bool slot_held_ = false;
    asio::steady_timer slot_changed_;
    UploadState manifest_ = maybeHas, recording_ = maybeHas;
    Callback cb_;
};

// Upload tasks of the program: one task per request, logging its outcome.
void startManifestUpload(std::shared_ptr<Manager> m, Ctx session);
void startRecordingsUpload(std::shared_ptr<Manager> m, Ctx session);

} // namespace bwc::transfer
