// Charge control: while external power is present, samples the battery temperature, averages the
// last samples and sets the charger's current and voltage for the temperature band, capped by the
// operating state; outside the allowed range, or after repeated read errors, charging is off.
#pragma once

#include "battery.h"

#include "base/clock.h"
#include "base/error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bwc::belvoro {

using prandel::Log;

inline constexpr const char* kConfigFile = "/etc/belvoro/belvoro.conf";
inline constexpr const char* kConfigGroup = "CONTROL_CONF";

struct Config {
    uint64_t average_num = 12;
    uint64_t sample_interval = 10;       // seconds
    uint64_t typec_max_current = 1024;   // mA
    uint64_t typec_max_voltage = 4208;   // mV
    int64_t activation_max_voltage = 3904; // mV
};

// Reads the configuration; a key that is missing, unreadable or out of its range gets its default
// with a warning. Fails only when the file cannot be loaded.
Result<Config> load_config(const std::string& path, const Log& log);

struct Band {
    uint32_t current; // mA
    uint32_t voltage; // mV
};

struct Profile {
    int32_t minimum, maximum; // °C: charging only above the minimum and up to the maximum
    int32_t limit01, limit12;
    Band bands[3];
};
// The profile of a battery type (0 or 1), or null.
const Profile* profile_of(int type);

// Charge states: 0-2 temperature band, 3 stopped after read errors, 4 temperature out of range.
enum ChargeState : uint32_t { kStoppedOnErrors = 3, kOutOfRange = 4 };

// What the control changes and reads outside itself.
class Hardware {
public:
    virtual ~Hardware() = default;
    virtual Status set_switch(bool on) = 0;
    virtual Status set_voltage(uint32_t mv) = 0;
    virtual Status set_current(uint32_t ma) = 0;
    virtual Result<int32_t> gauge_voltage() = 0;
    virtual Result<uint32_t> operating_state() = 0;
    virtual Result<double> temperature(int32_t sensor) = 0;
};

class Control {
public:
    static constexpr uint32_t kErrorsToStop = 6;

    Control(const Config& config, const Profile& profile, Hardware& hw, Timers& timers, Log log);
    ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // The battery sensor's id is known; with power already present the first sample is taken now.
    void set_sensor(int32_t id);
    // The power-good key: 1 starts sampling (one sample at once), anything else stops it.
    void power_good(int32_t value);
    // One temperature sample (the timer's work).
    void sample();
    // Applies a charge state; false leaves the stored state as it was.
    bool apply(uint32_t state);

    uint32_t state() const { return state_; }
    bool sampling() const { return timer_ != 0; }

private:
    uint32_t band_voltage(uint32_t state) const;

    Config config_;
    const Profile& profile_;
    Hardware& hw_;
    Timers& timers_;
    Log log_;
    uint32_t state_ = kStoppedOnErrors;
    bool charging_on_ = false;
    bool power_ = false;
    int32_t sensor_ = -1;
    std::vector<double> ring_;
    size_t next_ = 0;
    bool full_ = false;
    double sum_ = 0;
    uint32_t errors_ = 0;
    Timers::Id timer_ = 0;
};

} // namespace bwc::belvoro
