// tarvish: reports the operating and docking state, asks the operating-state service for another
// state, or watches the dock switch and turns a docking or undocking into a change of state.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bwc::tarvish {

inline constexpr const char* kDevice = "/dev/input/event2";
inline constexpr uint16_t kSwitchType = 5;
inline constexpr uint16_t kDockSwitch = 5;
inline constexpr int kCallTimeoutMs = 10000;
inline constexpr uint32_t kUnknownState = 3;

enum class Mode { Get = 1, Set = 2, Listen = 3 };
enum class Format { Default = 0, None = 1, Raw = 2, Script = 3 };
enum GetFlags : unsigned { kGetDocking = 1, kGetState = 2 };

// "ACTIVATION", "DOCKED", "OPERATION", "UNKNOWN", "<INVALID>" above 3.
const char* state_name(uint32_t state);
const char* format_name(Format f);
std::optional<Format> parse_format(const std::string& word);
// "docked"/"1" -> 1, "operation"/"2" -> 2 (words in any case).
std::optional<uint32_t> parse_new_state(const std::string& word);

struct Options {
    Mode mode = Mode::Listen;
    uint32_t new_state = 0;
    Format format = Format::Default;
    unsigned get_flags = 0;
    bool force = false;
    bool no_feedback = false;
    bool defaulted_to_listen = false; // no option at all was given
};

// The outcome of reading the command line: options to run with, or the usage text (with an error
// line when `message` is set) and the exit status to end with.
struct Parsed {
    std::optional<Options> options;
    std::string message;
    int status = 0;
};
Parsed parse_args(int argc, char** argv);
// The usage text for standard error.
std::string usage(const std::string& message);

// Get-mode output, exact bytes.
std::string format_get(const Options& o, uint32_t state, bool docked);
// The three lines that set mode prints before it decides.
std::string format_current(uint32_t state, bool docked);

// What the tool needs from the system: the operating-state service, the feedback service and the
// dock switch.
class System {
public:
    virtual ~System() = default;
    virtual Result<uint32_t> get_state() = 0;
    virtual Status change_state(uint32_t state) = 0;
    virtual Status feedback(const std::string& action) = 0;
    virtual Result<bool> docked() = 0;
};

// Get and set mode: writes the output to `out` and failures to `err`; returns the exit status.
int run_get(System& sys, const Options& o, std::string& out, std::string& err);
int run_set(System& sys, const Options& o, std::string& out, std::string& err);

// Listen mode's handling of dock switch events.
class Listener {
public:
    using Quit = std::function<void()>;
    Listener(System& sys, bool no_feedback, Quit quit) : sys_(sys), no_feedback_(no_feedback), quit_(std::move(quit)) {}
    void on_event(int64_t sec, int64_t usec, uint16_t type, uint16_t code, uint32_t kind,
                  int32_t value);
    bool changed() const { return changed_; }

private:
    System& sys_;
    bool no_feedback_;
    Quit quit_;
    int last_value_ = -1;
    bool changed_ = false;
};

inline const std::vector<std::string> kDockFeedback = {"BEEPER_SHORT", "VIBRATOR_SHORT"};

} // namespace bwc::tarvish
