// Soft lock and controller offload lock. Out of the dock, a camera the controller declared ready for
// use is switched to the operation state; one that is not ready stays docked and shows that it was
// taken (LED state, three beeps and vibrations). The lock also keeps the controller the camera is
// locked to for offload and the configured offload controller. Readiness and both controllers
// survive reboots in two small JSON files.
//
// Docked, Undocked, ConnectedToScu and DisconnectedFromScu re-evaluate on the calling thread, which
// may block on bus calls (callers on the io_context go through task::offload). The indication runs
// as a task on the executor given at construction; its LED and feedback calls go through `pool`.
#pragma once

#include "base/error.h"
#include "docked/common/task/task.h"
#include "docked/common/task/task_clock.h"
#include "docked/led/led.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

namespace bwc::softlock {

namespace asio = boost::asio;

struct Paths {
    std::string session = "/etc/bwc/softlock_session.status";  // {"ReadyForUse":...}
    std::string state = "/etc/bwc/softlock.status";            // {"LockedToScu":...,"OffloadScu":...}
};

// Time between the cycles of the not-ready indication.
inline constexpr std::chrono::nanoseconds kIndicationPeriod{1333333333};
inline constexpr int kIndicationCycles = 3;
// ChangeState makes the operating-state service set the target and reboot: it answers quickly.
inline constexpr int kChangeStateTimeoutMs = 25000;
inline constexpr uint32_t kOperationState = 2;

// Asks the operating-state service for the operation state.
using RequestOperation = std::function<Status()>;
// ChangeState(2) of com.norv.Ranfel1 on the shared system bus.
Status change_state_on_bus();

struct Deps {
    asio::any_io_executor ex;    // runs the indication task
    asio::any_io_executor pool;  // its LED and feedback calls
    lightctl::Lights* lights = &lightctl::BusLights::instance();
    feedbackctl::Feedback* feedback = &feedbackctl::BusFeedback::instance();
    RequestOperation request_operation = change_state_on_bus;
    // The operation state could not be requested: the program ends with a failure status.
    std::function<void()> on_reboot_failure = [] { ::_exit(1); };
    task::TaskClock* clock = &task::SteadyTaskClock::instance();
    Paths paths{};
};

struct Persisted {
    bool ReadyForUse = false;
    std::string LockedToScu;
    std::string OffloadScu;
};

struct Options {
    bool feature_disabled = false;  // WithFeatureDisabled
    bool sound_disabled = false;    // WithSoundDisabled
};

class SoftLock : public std::enable_shared_from_this<SoftLock> {
public:
    static std::shared_ptr<SoftLock> NewSoftLock(Deps deps, Options options = {});

    void Docked();
    void Undocked();
    void ConnectedToScu(const std::string& scu);
    void DisconnectedFromScu();
    void SetReadyForUse(bool ready, bool pending_checkout);
    bool ReadyForUse() const;
    bool Locked() const;
    void SetScuLock(const std::string& scu);
    std::string ScuLock() const;
    void SetOffloadScu(const std::string& scu);
    std::string OffloadScu() const;
    std::string ScuOffloadLock() const;
    // Whether a manifest or recordings request from `scu` may start an offload.
    bool AcceptsOffloadFrom(const std::string& scu) const;

    bool indicating() const;

private:
    explicit SoftLock(Deps d) : deps_(std::move(d)), turn_(deps_.ex) {}
    void read_files();
    void persisted_change(const std::function<void(Persisted&)>& change);
    void state_change(const std::function<void(bool&)>& change);
    void update();
    void start_indication();
    void stop_indication();
    asio::awaitable<void> indication(std::shared_ptr<task::SessionContext> stop);

    Deps deps_;
    bool feature_disabled_ = false;

    mutable std::mutex feedback_mu_;
    bool disable_sound_ = false;
    bool disable_vibrator_ = false;
    std::shared_ptr<task::SessionContext> indicate_;

    mutable std::mutex persisted_mu_;
    Persisted persisted_;
    bool read_only_ = false;

    mutable std::mutex state_mu_;
    bool docked_ = true;

    // One indication task at a time: a new one starts after the previous has cleaned up.
    task::AsyncMutex turn_;
};

// The status files' texts.
std::string encode_session(const Persisted& p);
std::string encode_state(const Persisted& p);

} // namespace bwc::softlock
