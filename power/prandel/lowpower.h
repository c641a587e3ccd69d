// Low-power analysis: once the charge has fallen to 7 % or less without external power, the gauge
// is sampled every 30 s into two rings of the last ten samples (remaining capacity and voltage),
// and the action runs whenever the level or the rate of fall says the battery is about to give out.
#pragma once

#include "battery.h"
#include "base/clock.h"

#include <array>
#include <cstdint>
#include <functional>

namespace bwc::prandel {

class LowPowerAnalysis {
public:
    using Read = std::function<Reading()>;
    using Action = std::function<void()>;

    static constexpr Millis kSampleInterval{30000};
    static constexpr size_t kRing = 10;

    LowPowerAnalysis(Timers& timers, Read read, Log log)
        : timers_(timers), read_(std::move(read)), log_(std::move(log))
    {
    }
    ~LowPowerAnalysis() { stop(); }
    LowPowerAnalysis(const LowPowerAnalysis&) = delete;
    LowPowerAnalysis& operator=(const LowPowerAnalysis&) = delete;

    // Does nothing while an analysis runs. At 1 % or less the action runs at once and no sampling
    // starts; a reading that failed starts the sampling (it never runs the action).
    void start(Action action);
    // Stops the sampling; the rings are cleared by the next start.
    void stop();
    bool running() const { return timer_ != 0; }

private:
    bool sample();
    bool ring_full() const { return capacity_[kRing - 1] != 0 || voltage_[kRing - 1] != 0; }

    Timers& timers_;
    Read read_;
    Log log_;
    Action action_;
    std::array<uint16_t, kRing> capacity_{};
    std::array<uint16_t, kRing> voltage_{};
    uint32_t next_ = 0;
    Timers::Id timer_ = 0;
};

} // namespace bwc::prandel
