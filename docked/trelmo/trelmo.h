// trelmo: the camera's program in the docked state. It prepares the camera for offload (pending
// firmware upgrade, recordings finalised), keeps one TLS WebSocket session at a time with the
// controller on "wss://<secure endpoint>/docked", hands the controller's messages to the message
// dispatcher, turns to the rescue dialogue after four TLS failures in a row, and follows the dock
// switch and the soft lock.
//
// Everything runs as tasks on one io_context driven by the main thread; blocking work (bus calls,
// file writes, the dock tool) goes to a worker pool.
#pragma once

#include "base/error.h"
#include "docked/common/logger/logger.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace bwc::trelmo {

inline constexpr const char* kDockTool = "/usr/bin/tarvish";
inline constexpr const char* kVorlickGroup = "vorlick";
inline constexpr const char* kHolsterConf = "/etc/vorlick/holster.conf";
inline constexpr const char* kHolsterStatus = "/var/spool/storage/SD_DISK/bwc-vorlick/vorlick_status.conf";

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFatal = 1;

// `atomicBool`: a signed 32-bit integer; Store writes 1 or 0, Load is true only for 1.
class atomicBool {
public:
    explicit atomicBool(bool v) : v_(v ? 1 : 0) {}
    void Store(bool v) { v_.store(v ? 1 : 0); }
    bool Load() const { return v_.load() == 1; }

private:
    std::atomic<int32_t> v_;
};

// The dock tool's verdict: docked only for exactly the six bytes "DOCKED".
bool dockedFromOutput(const std::string& output);

// Runs "/usr/bin/tarvish -g -o raw" (or `tool`) and waits: true when it printed exactly
// "DOCKED", false for any other output; a failure when it cannot be run or ends with a failure
// status.
Result<bool> isDocked(const char* tool = kDockTool);

// The numeric id of a group of the system's group database.
Result<int> gid(const std::string& group);

// The connection loop's bookkeeping of failed dials: the run of TLS failures (0 to 3) and the
// failures to ignore after the dock switch closed.
struct DialFailureAction {
    bool set_connection_error = false;  // before the info line (a TLS failure)
    bool rescue = false;                // run the rescue dialogue, then dial again at once
    bool light_after_log = false;       // after the info line (nothing left to ignore)
};

class DialFailures {
public:
    explicit DialFailures(std::atomic<int32_t>& ignore) : ignore_(ignore) {}
    // What one failed dial does; `tls` tells whether it was a TLS failure.
    DialFailureAction failed(bool tls);
    // A session ran, or a rescue dialogue ended: the run starts again.
    void reset() { tls_failures_ = 0; }
    int tls_failures() const { return tls_failures_; }

private:
    std::atomic<int32_t>& ignore_;
    int tls_failures_ = 0;
};

// Start-up, then the connection loop, until the program ends with its exit status (at once:
// sessions, uploads and other tasks are abandoned).
[[noreturn]] void Run();

} // namespace bwc::trelmo
