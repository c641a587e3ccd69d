/*
 * Turns battery temperature readings into charger settings. load_config supplies the tunable
 * numbers and profile_of the temperature limits; a Control built from both is driven by
 * power_good, which starts and stops a timer, and by that timer, which runs sample. A sample goes
 * into a ring of readings, the average picks a band, and apply does the charger writes. The stored
 * state changes only after apply has succeeded, so the next good sample that asks for a failed
 * band change tries it again. There is no locking, so the calls belong on one thread.
 */
#include "belvoro.h"

#include <glib.h>

#include <algorithm>

namespace bwc::belvoro {

namespace {

// What the charger accepts (see libhallek): the caps must lie inside it.
constexpr uint64_t kMinCurrent = 512, kMaxCurrent = 3008;
constexpr uint64_t kMinVoltage = 3504, kMaxVoltage = 4400;
// Together with the lower limit of 1 in load_config this bounds the size of Control's ring, which
// must hold at least one reading because sample indexes it without a check.
constexpr uint64_t kMaxAverageNum = 1000;
constexpr uint64_t kMaxSampleInterval = 3600; // s

// Indexed by battery type, so the order of the rows matters. With type 1, 30 °C lies above 15 and
// not above 45, which gives band 1: 1472 mA at 4208 mV.
const Profile kProfiles[] = {
    {0, 55, 10, 45, {{704, 4000}, {1472, 4208}, {704, 4112}}},
    {0, 60, 15, 45, {{704, 4208}, {1472, 4208}, {704, 4000}}},
};

} // namespace

// The pointer leads into a static table, so Control can keep a reference to the profile for the
// whole run.
const Profile* profile_of(int type)
{
    if (type < 0 || size_t(type) >= std::size(kProfiles)) return nullptr;
    return &kProfiles[type];
}

Result<Config> load_config(const std::string& path, const Log& log)
{
    GKeyFile* kf = g_key_file_new();
    GError* e = nullptr;
    if (!g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_NONE, &e)) {
        // The message is copied into the Error before the GError that owns it is freed.
        Error err(strprintf("Failed to load configuration file: %s", e->message));
        g_error_free(e);
        g_key_file_free(kf);
        return fail(err);
    }
    Config c;
    // Reads one key; missing, unreadable or outside [lo, hi] keeps the default with a warning.
    auto read = [&](const char* key, const char* warning, auto& value, auto lo, auto hi) {
        GError* err = nullptr;
        using T = std::decay_t<decltype(value)>;
        // The parser follows the field's signedness. A negative activation_max_voltage such as -1
        // thus arrives as -1 and fails the lower limit of 3504.
        T v = std::is_signed_v<T> ? T(g_key_file_get_int64(kf, kConfigGroup, key, &err))
                                  : T(g_key_file_get_uint64(kf, kConfigGroup, key, &err));
        if (err) {
            log(4, strprintf(warning, err->message));
            g_error_free(err);
            return;
        }
        if (v < T(lo) || v > T(hi)) {
            log(4, strprintf(warning, strprintf("%lld is outside %lld to %lld", (long long)v,
                                                (long long)lo, (long long)hi)
                                          .c_str()));
            return;
        }
        value = v;
    };
#define BELVORO_WARNING(text) "[WARNING]<load_config:" G_STRINGIFY(__LINE__) "> " text
    read("average_num", BELVORO_WARNING("Obtain parameter 'average_num' failed: %s"), c.average_num,
         1, kMaxAverageNum);
    read("sample_interval", BELVORO_WARNING("Obtain parameter 'sample_interval' failed: %s"),
         c.sample_interval, 1, kMaxSampleInterval);
    read("typec_max_current",
         BELVORO_WARNING("Failed to obtain parameter 'typec_max_current': %s"),
         c.typec_max_current, kMinCurrent, kMaxCurrent);
    read("typec_max_voltage",
         BELVORO_WARNING("Failed to obtain parameter 'typec_max_voltage': %s"),
         c.typec_max_voltage, kMinVoltage, kMaxVoltage);
    read("activation_max_voltage",
         BELVORO_WARNING("Failed to obtain parameter 'activation_max_voltage': %s"),
         c.activation_max_voltage, kMinVoltage, kMaxVoltage);
#undef BELVORO_WARNING
    g_key_file_free(kf);
    return c;
}

// The configuration is copied, but the profile, hardware and timers are held by reference and must
// outlive this object. The ring starts with zeros, so subtracting the slot to be overwritten is
// right from the first sample on.
Control::Control(const Config& config, const Profile& profile, Hardware& hw, Timers& timers,
                 Log log)
    : config_(config), profile_(profile), hw_(hw), timers_(timers), log_(std::move(log)),
      ring_(size_t(config.average_num), 0.0)
{
}

Control::~Control()
{
    // The timer's callback captures this, so it must not outlive the object.
    if (timer_) timers_.cancel(timer_);
}

void Control::set_sensor(int32_t id)
{
    sensor_ = id;
    // A power-good key already down at start waited for the id.
    if (power_) sample();
}

void Control::power_good(int32_t value)
{
    if (value == 1) {
        PRANDEL_INFO(log_, "Begin charging");
        if (sensor_ >= 0) sample();
        // A repeated 1 takes another sample but keeps the running timer, so there is never a
        // second one.
        if (timer_ == 0)
            timer_ = timers_.start(Millis(config_.sample_interval * 1000), [this] {
                sample();
                return true;
            });
        power_ = true;
        return;
    }
    PRANDEL_INFO(log_, "Stop charging");
    // Only the sampling ends: the charger, the state, the ring and the error count stay as they
    // are and carry on when power returns.
    if (timer_) timers_.cancel(timer_);
    timer_ = 0;
    power_ = false;
}

void Control::sample()
{
    auto t = hw_.temperature(sensor_);
    if (!t) {
        PRANDEL_ERROR(log_, "Obtain current temperature failed, failed to obtain temperature, %s",
                      t.error().message().c_str());
        // Good readings in between do not reset the count; it returns to zero only when it reaches
        // the limit.
        if (++errors_ >= kErrorsToStop) {
            PRANDEL_ERROR(log_, "Temperature samples error occurred %d times, charging is stopped",
                          int(errors_));
            errors_ = 0;
            if (apply(kStoppedOnErrors)) state_ = kStoppedOnErrors;
        }
        return;
    }
    // Keeps the sum current without adding up the ring. With 10, 22, 60 stored, a new 60 replaces
    // the 10: 92 - 10 + 60 = 142, an average of 47.3. Out-of-range readings are stored too, since
    // the range check comes later.
    sum_ += *t - ring_[next_];
    ring_[next_] = *t;
    if (++next_ == ring_.size()) {
        next_ = 0;
        full_ = true;
    }
    // One reading outside the range stops charging without waiting for the average. The minimum
    // itself is outside, the maximum inside.
    if (*t <= profile_.minimum || *t > profile_.maximum) {
        PRANDEL_WARNING(log_, "Current temperature is out of range, charging is disabled");
        if (state_ != kOutOfRange && apply(kOutOfRange)) state_ = kOutOfRange;
        return;
    }
    // Until the ring has filled once, next_ is the number of readings taken, so the unused zeros
    // do not pull the average down.
    size_t count = full_ ? ring_.size() : next_;
    double average = count ? sum_ / double(count) : 0;
    uint32_t band;
    // Possible even when this reading is in range, because rejected ones remain in the ring: 70,
    // 70, 50 average 63.3, above a maximum of 60.
    if (average <= profile_.minimum || average > profile_.maximum) {
        PRANDEL_WARNING(log_, "Current average temperature (%f) is out of range, disabling charging",
                        average);
        band = kOutOfRange;
    } else if (average <= profile_.limit01) {
        band = 0;
    } else if (average > profile_.limit12) {
        band = 2;
    } else {
        band = 1;
    }
    if (band != state_ && apply(band)) {
        PRANDEL_INFO(log_, "Change from state '%d' to '%d'", int(state_), int(band));
        state_ = band;
    }
}

uint32_t Control::band_voltage(uint32_t state) const
{
    return state <= 2 ? profile_.bands[state].voltage : 0;
}

bool Control::apply(uint32_t n)
{
    if (n > 2) {
        if (auto ok = hw_.set_switch(false); !ok) {
            PRANDEL_ERROR(log_, "Failed to disable charging (%s)", ok.error().message().c_str());
            return false;
        }
        charging_on_ = false;
        PRANDEL_INFO(log_, "Temperature is out of range, charging is disabled");
        return true;
    }
    if (!charging_on_) {
        if (auto ok = hw_.set_switch(true); !ok) {
            PRANDEL_ERROR(log_, "Failed to enable charging (%s)", ok.error().message().c_str());
            return false;
        }
        charging_on_ = true;
    }
    auto state = hw_.operating_state();
    if (!state || *state > 2) {
        if (!state)
            PRANDEL_ERROR(log_, "Failed to obtain current BWC state: %s",
                          state.error().message().c_str());
        PRANDEL_ERROR(log_, "Cannot identify BWC state");
        return false;
    }
    const Band& band = profile_.bands[n];
    uint32_t current = band.current;
    uint32_t voltage = band.voltage;
    // The smaller of band and configured cap wins: with the default cap of 1024 mA, band 1's 1472
    // becomes 1024 while band 2's 704 stays.
    if (*state == 2) {
        voltage = std::min<uint64_t>(band.voltage, config_.typec_max_voltage);
        current = std::min<uint64_t>(band.current, config_.typec_max_current);
    } else if (*state == 0) {
        int64_t v = config_.activation_max_voltage;
        if (auto gauge = hw_.gauge_voltage(); !gauge)
            PRANDEL_ERROR(log_, "Failed to get voltage from gauge: %s", gauge.error().message().c_str());
        else
            v = std::max<int64_t>(*gauge, config_.activation_max_voltage);
        // Never above the band's voltage: a glitched gauge reading must not overcharge.
        voltage = uint32_t(std::min<int64_t>(v, band.voltage));
    }
    if (auto ok = hw_.set_voltage(voltage); !ok) {
        PRANDEL_ERROR(log_, "Set charge voltage parameter error (%s)", ok.error().message().c_str());
        return false;
    }
    // The voltage in force before this change: band 0's when charging was stopped.
    const uint32_t old_voltage = state_ <= 2 ? band_voltage(state_) : profile_.bands[0].voltage;
    // The voltage is already written here, so a refused current must undo it, or the new band's
    // voltage would stay with the old band's current.
    if (auto ok = hw_.set_current(current); !ok) {
        PRANDEL_ERROR(log_, "Set charge current parameter error (%s), revert charge voltage",
                      ok.error().message().c_str());
        if (auto back = hw_.set_voltage(old_voltage); !back)
            PRANDEL_ERROR(log_, "Failed to revert charge voltage (%s)", back.error().message().c_str());
        return false;
    }
    // A higher voltage, or leaving a stop (which counts as 0 mV), takes effect on a restart.
    if (voltage > band_voltage(state_)) {
        if (auto ok = hw_.set_switch(false); !ok) {
            PRANDEL_ERROR(log_, "Failed to disable charging (%s)", ok.error().message().c_str());
            return false;
        }
        charging_on_ = false;
        if (auto ok = hw_.set_switch(true); !ok) {
            PRANDEL_ERROR(log_, "Failed to enable charging (%s)", ok.error().message().c_str());
            return false;
        }
        charging_on_ = true;
    }
    return true;
}

} // namespace bwc::belvoro
