// Watches the bitrate of the main video stream and warns when it stays above the warning level
// (a sign that the rate controller is increasing compression).
#pragma once

#include "base/clock.h"

#include <cstdint>
#include <functional>
#include <string>

typedef struct _KrasnaStream KrasnaStream;

namespace bwc::fendril {

inline constexpr Millis kRescan{30000};
inline constexpr Millis kPass{1000};
inline constexpr uint32_t kLastPass = 120; // a window is 121 passes

// A level from the environment: a whole decimal number (at least one digit, nothing else, at most
// 4294967295); anything else, or no value, is 0 (unset).
uint32_t level_from_env(const char* value);

struct Levels {
    uint32_t warning = 0; // W
    uint32_t max = 0;     // M
};

class Monitor {
public:
    using Log = std::function<void(const std::string& line)>;
    // `env` holds the levels from the environment (0 where unset).
    Monitor(Timers& timers, Levels env, Log log);
    ~Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Looks for the main stream now.
    void start();
    const Levels& levels() const { return levels_; }

private:
    void scan();
    bool pass();
    void rescan_later();
    void release_stream();

    Timers& timers_;
    Levels levels_;
    bool defaults_taken_ = false;
    Log log_;
    KrasnaStream* stream_ = nullptr;
    Timers::Id timer_ = 0;
    // The window: samples above W, their running mean (64 bits: 121 samples of 36 Mbit/s already
    // pass 32 bits in the sum), passes counted.
    uint32_t above_ = 0;
    uint64_t mean_ = 0;
    uint32_t passes_ = 0;
};

} // namespace bwc::fendril
