// LED states of the docked session, feedback effects, and the camera's input device: the reader of
// "/dev/input/event2" with its dispatcher (key listeners, one switch callback) and the light-up of
// the battery and storage indications by the top key.
//
// LED and feedback requests are blocking bus calls: tasks make them through task::offload. The
// reader and the light-up run as tasks on the program's io_context.
#pragma once

#include "base/error.h"
#include "docked/common/task/task.h"
#include "docked/common/task/task_clock.h"

#include <boost/asio/experimental/channel.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace bwc::lightctl {

inline constexpr const char* kBooted = "LED_STATE_BOOTED";
inline constexpr const char* kAllLedsOff = "LED_STATE_BWC_ALL_LEDS_OFF";
inline constexpr const char* kMaskBattery = "LED_STATE_BWC_MASK_BATTERY";
inline constexpr const char* kMaskStorage = "LED_STATE_BWC_MASK_STORAGE";
inline constexpr const char* kStandby = "LED_STATE_BWC_DKSTATE_STANDBY";
inline constexpr const char* kUnassigned = "LED_STATE_BWC_DKSTATE_UNASSIGNED";
inline constexpr const char* kReadyForCheckout = "LED_STATE_BWC_DKSTATE_READY_FOR_CHECKOUT";
inline constexpr const char* kUnassignedTaken = "LED_STATE_BWC_UNASSIGNED_TAKEN";
inline constexpr const char* kGeneralError = "LED_STATE_BWC_DKSTATE_GENERAL_ERROR";
inline constexpr const char* kScuConnectionError = "LED_STATE_BWC_DKSTATE_SCU_CONNECTION_ERROR";
inline constexpr const char* kTransferInProgress = "LED_STATE_BWC_DKSTATE_FILE_TRANSFER_IN_PROGRESS";
inline constexpr const char* kTransferComplete = "LED_STATE_BWC_DKSTATE_FILE_TRANSFER_COMPLETE";
inline constexpr const char* kTransferError = "LED_STATE_BWC_DKSTATE_FILE_TRANSFER_ERROR";
inline constexpr const char* kStorageError = "LED_STATE_BWC_DKSTATE_STORAGE_ERROR";
inline constexpr const char* kFwUpgradeInProgress = "LED_STATE_BWC_DKSTATE_FW_UPGRADE_IN_PROGRESS";

// How long a press of the top key shows the battery and storage indications.
inline constexpr std::chrono::milliseconds kLightUpDuration{3900};
// The LED controller answers from memory; a hung one must not hold a task for long.
inline constexpr int kLedTimeoutMs = 5000;

// LED requests. The three primitives are one call each on the LED controller; the others are built
// on them.
class Lights {
public:
    virtual ~Lights() = default;
    virtual Status SetLight(const std::string& state) = 0;
    virtual Status ResetLight(const std::string& state) = 0;
    virtual Status ReplaceLight(const std::vector<std::string>& set, const std::vector<std::string>& cancel) = 0;

    Status InitLights();
    Status SetUserAssigned(bool ready);
    Status SetReadyForCheckout(bool on);
    Status ResetSoftLocked();
    Status SetStorageError(bool on);
    // On shows the battery and storage indications (cancels both masks), off hides them.
    Status lightUp(bool on);
};

// Lights on the LED controller over the shared system bus (log name "light").
class BusLights final : public Lights {
public:
    Status SetLight(const std::string& state) override;
    Status ResetLight(const std::string& state) override;
    Status ReplaceLight(const std::vector<std::string>& set, const std::vector<std::string>& cancel) override;
    static BusLights& instance();
};

} // namespace bwc::lightctl

namespace bwc::feedbackctl {

inline constexpr const char* kVibratorShort = "VIBRATOR_SHORT";
inline constexpr const char* kBeeperShort = "BEEPER_SHORT";
inline constexpr const char* kVibratorS2 = "VIBRATOR_S2";
inline constexpr const char* kBeeperS2 = "BEEPER_S2";
// The feedback service starts an effect and answers; a hung one must not stall the indication.
inline constexpr int kFeedbackTimeoutMs = 5000;

class Feedback {
public:
    virtual ~Feedback() = default;
    // Failures are logged ("Unable to perform feedback '%s': %v").
    virtual void PerformFeedback(const std::string& effect) = 0;
};

// `Action` of com.norv.Plimsor on the shared system bus (log name "feedbackctl").
class BusFeedback final : public Feedback {
public:
    void PerformFeedback(const std::string& effect) override;
    static BusFeedback& instance();
};

} // namespace bwc::feedbackctl

namespace bwc::inputs {

namespace asio = boost::asio;

inline constexpr const char* kDevicePath = "/dev/input/event2";
inline constexpr uint16_t kTypeKey = 1;
inline constexpr uint16_t kTypeSwitch = 5;
inline constexpr size_t kRecordSize = 24;
// Back-off after a read error that does not mean the device is gone: doubles from the first to the
// last value while errors follow each other.
inline constexpr std::chrono::milliseconds kReadBackoffFirst{50};
inline constexpr std::chrono::milliseconds kReadBackoffMax{2000};

struct KeyEvent {
    uint16_t Key = 0;  // the input event type
    uint16_t Code = 0;
    int32_t Value = 0;
};

// The record at the start of `data` (24 bytes, little-endian; the time stamp is skipped).
KeyEvent parse_record(const uint8_t* data);

// A listener's queue: a send completes only when the listener has taken the event.
using KeyQueue = asio::experimental::channel<void(boost::system::error_code, KeyEvent)>;
// Called on a worker for every switch record (type, code, value); the reader waits for it.
using DockCallback = std::function<void(uint16_t type, uint16_t code, int32_t value)>;

struct Options {
    std::string path = kDevicePath;
    // The device cannot be opened: the program cannot follow the dock, so it ends at once (no
    // destructors run while other threads still work).
    std::function<void(const Error&)> on_open_failure = [](const Error&) { ::_exit(1); };
    task::TaskClock* clock = &task::SteadyTaskClock::instance();  // back-off sleeps
};

class EventDispatcher : public std::enable_shared_from_this<EventDispatcher> {
public:
    // `ex` runs the reader task; `pool` runs the switch callback.
    static std::shared_ptr<EventDispatcher> Create(asio::any_io_executor ex, asio::any_io_executor pool,
                                                   Options options = {});
    // The process's dispatcher on the camera input device, created (and its reader started) on the
    // first call.
    static std::shared_ptr<EventDispatcher> Get(asio::any_io_executor ex, asio::any_io_executor pool);

    void RegisterForKeyEvents(std::shared_ptr<KeyQueue> q);
    void UnregisterForKeyEvents(const std::shared_ptr<KeyQueue>& q);
    void RegisterForDockEvents(DockCallback cb);
    // The reader ends after its next read and closes the device; all listeners are removed.
    void Stop();
    // True once the reader has ended.
    bool ended() const { return ended_.load(); }

private:
    EventDispatcher(asio::any_io_executor ex, asio::any_io_executor pool, Options o)
        : ex_(std::move(ex)), pool_(std::move(pool)), options_(std::move(o)) {}
    asio::awaitable<void> read_loop();

    asio::any_io_executor ex_, pool_;
    Options options_;
    std::mutex mu_;
    std::vector<std::shared_ptr<KeyQueue>> listeners_;
    DockCallback on_dock_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
};

} // namespace bwc::inputs

namespace bwc::lightctl {

// The light-up: hides the indications, then shows them for kLightUpDuration after each press of
// the top key (type 1, code 148, value 1); a second press within that time hides them at once.
// Runs until the dispatcher stops; LED calls go through `pool`.
boost::asio::awaitable<void> MonitorLightUp(std::shared_ptr<inputs::EventDispatcher> dispatcher, Lights& lights,
                                            boost::asio::any_io_executor pool,
                                            task::TaskClock& clock = task::SteadyTaskClock::instance(),
                                            std::chrono::nanoseconds duration = kLightUpDuration);

inline constexpr uint16_t kTopKey = 148;

} // namespace bwc::lightctl
