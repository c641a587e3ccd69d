/*
 * Decides when the battery is close to giving out. start() takes one reading and either runs the
 * action at once or clears the rings and starts a repeating timer whose tick is sample(). sample()
 * stores each good reading, applies two plain limits until the last slot is filled, and from then
 * on weighs the level, the rates of fall and the mean voltage. It returns true on every path, so a
 * decision does not end the sampling; stop() does.
 */
#include "lowpower.h"

namespace bwc::prandel {

namespace {

constexpr uint32_t kCriticalVoltageEarly = 3100; // mV, before the rings are full
constexpr uint32_t kCriticalRemainingEarly = 50; // mAh
constexpr uint32_t kSagVoltage = 3139;           // mV
constexpr uint32_t kSagShortRate = 18;           // mV per 30 s over 60 s
constexpr uint32_t kSagLongRate = 13;            // mV per 30 s over 270 s
constexpr uint32_t kCriticalVoltageSum = 30500;  // ten samples averaging 3050 mV

} // namespace

void LowPowerAnalysis::start(Action action)
{
    if (running()) return;
    Reading r = read_();
    PRANDEL_INFO(log_, "System booting with low battery: %d%%(%d) at %d mV", r.capacity,
                 r.remaining, r.voltage);
    if (r.capacity_ok && r.capacity <= 1) {
        if (action) action();
        return;
    }
    // Zero marks an unwritten slot: ring_full() looks for a non-zero value in the last one, so
    // leftovers of an earlier run would make the rings count as full too soon.
    capacity_.fill(0);
    voltage_.fill(0);
    next_ = 0;
    action_ = std::move(action);
    timer_ = timers_.start(kSampleInterval, [this] { return sample(); });
}

void LowPowerAnalysis::stop()
{
    if (timer_ != 0) timers_.cancel(timer_);
    timer_ = 0;
}

bool LowPowerAnalysis::sample()
{
    Reading reading = read_();
    if (!reading.capacity_ok || !reading.remaining_ok || !reading.voltage_ok) {
        // A failed read would put a stale or bogus value into the rings; wait for the next one.
        PRANDEL_WARNING(log_, "Skipping low battery sample: the gauge could not be read");
        return true;
    }
    const uint32_t capacity = uint32_t(reading.capacity);
    const uint32_t r = uint32_t(reading.remaining);
    const uint32_t v = uint32_t(reading.voltage);
    const uint16_t rs = uint16_t(r);
    const uint16_t vs = uint16_t(v);

    const uint32_t i = next_;
    capacity_[i] = rs;
    voltage_[i] = vs;
    next_ = i == kRing - 1 ? 0 : i + 1;

    if (!ring_full()) {
        if (v < kCriticalVoltageEarly || r < kCriticalRemainingEarly) {
            PRANDEL_WARNING(log_, "Critical low battery: %u/%u! Shutting down ...", r, v);
            if (action_) action_();
        }
        return true;
    }

    // With i = 9 the two slots compared are 7 and 0. Two slots back is written as + 8 so that the
    // unsigned index cannot drop below zero.
    const uint32_t m = (i + 8) % kRing; // 60 s older
    const uint32_t o = (i + 1) % kRing; // the oldest, 270 s older
    bool fast = false;
    uint32_t speed = 0;
    // A charge that rose counts as no fall; without this test the difference would become a huge
    // unsigned rate.
    if (rs < capacity_[m]) {
        uint32_t d = uint32_t(capacity_[m] - rs);
        fast = d > 7;
        speed = d / 2;
    }
    uint32_t c = 0;
    if (rs < capacity_[o]) {
        c = uint32_t(capacity_[o] - rs) / 9;
        fast = fast && c > 6;
    } else {
        fast = false;
    }
    uint32_t h = vs < voltage_[m] ? uint32_t(voltage_[m] - vs) / 2 : 0;
    uint32_t f = vs < voltage_[o] ? uint32_t(voltage_[o] - vs) / 9 : 0;
    // A fall from 162 to 99 mAh over the whole ring gives c = 63 / 9 = 7. If 8 mAh of it went in
    // the last 60 s the threshold is 100 mAh, otherwise 50.
    int threshold = fast ? 100 : c > 3 ? 50 : 30;
    uint32_t sum = 0;
    for (uint16_t x : voltage_) sum += x;

    // Thins out the log: above 8 % a line appears when next_ is 0 or 7, at 8 % or less when it is
    // even.
    if ((capacity > 8 && next_ % 7 == 0) || (capacity <= 8 && next_ % 2 == 0)) {
        PRANDEL_INFO(log_, "cap: %u; rcc: %u, vol: %u\n", capacity, r, v);
        PRANDEL_INFO(log_,
                     "estimated: %u min left with threshold: %d, avrage vol: %u at speed: %u - %u "
                     "(%u - %u)\n",
                     r / (c == 0 ? 1 : c) * 30 / 60, threshold, sum / 10, speed, c, h, f);
    }
    if ((v <= kSagVoltage && h > kSagShortRate && f > kSagLongRate) || r < uint32_t(threshold) ||
        sum < kCriticalVoltageSum) {
        PRANDEL_WARNING(log_, "Critical low battery: %u (%u - %u); %u; %u! Shutting down ...", v, h,
                        f, r, sum / 10);
        if (action_) action_();
    }
    return true;
}

} // namespace bwc::prandel
