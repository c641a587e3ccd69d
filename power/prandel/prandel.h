// The battery service: publishes charge and charging state as properties of com.norv.bwc.Prandel,
// warns of a low charge, runs the low-power analysis in the operation state and drives the battery
// LED rows, from the readings of the battery monitor.
#pragma once

#include "battery.h"
#include "lowpower.h"

#include "base/error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "trovel.h"

#include <gio/gio.h>

namespace bwc::prandel {

inline constexpr const char* kBusName = "com.norv.bwc.Prandel";
inline constexpr const char* kObjectPath = "/com/norv/bwc/Prandel";
inline constexpr const char* kInterface = "com.norv.bwc.Prandel";
inline constexpr const char* kCapacityChangedFile = "/run/prandel/capacity_changed";
inline constexpr const char* kInputDevice = "/dev/input/event2";
inline constexpr uint16_t kPowerGoodKey = 236;

// Operating states of com.norv.Ranfel1.
enum OpState : uint32_t { kActivation = 0, kDocked = 1, kOperation = 2, kUndetermined = 3 };
const char* state_name(uint32_t state);

// One row of the LED table: the states to set and the states to cancel.
struct LedRow {
    std::vector<std::string> set;
    std::vector<std::string> cancel;
};
// The row of `id`, or null for an id outside the table.
const LedRow* led_row(int id);

// What the service changes outside itself.
class Outputs {
public:
    virtual ~Outputs() = default;
    // Announces one changed property (the service keeps the values).
    virtual void property_changed(const char* name) = 0;
    virtual void low_power() = 0;
    virtual void fully_charged() = 0;
    virtual void low_power_warning(uint32_t level) = 0;
    // Applies an LED row (ReplaceState); a refusal that only says a state to cancel was not in
    // force counts as success.
    virtual Status led(int row) = 0;
};

class Service {
public:
    Service(uint32_t state, LowPowerAnalysis& analysis, Log log)
        : state_(state), analysis_(analysis), log_(std::move(log))
    {
    }

    // The bus object exists: starts from capacity 0 (so the first real value is published and no
    // warning is sent) and runs both updates with `reading`.
    void attach(Outputs* outputs, const Reading& reading);
    void detach() { outputs_ = nullptr; }
    // A notification of the battery monitor; nothing happens until attach().
    void notify(const Reading& reading);

    uint32_t state() const { return state_; }
    bool is_charging() const { return is_charging_; }
    uint32_t capacity() const { return capacity_; }
    uint32_t remaining() const { return remaining_; }
    uint32_t full_capacity() const { return full_capacity_; }

private:
    void update_capacity(const Reading& r);
    void update_charging(const Reading& r);
    void set_led(int row);
    void set_is_charging(bool v);

    uint32_t state_;
    LowPowerAnalysis& analysis_;
    Log log_;
    Outputs* outputs_ = nullptr;
    bool is_charging_ = false;
    uint32_t capacity_ = 0;
    uint32_t remaining_ = 0;
    uint32_t full_capacity_ = 0;
};

// Watches the capacity-changed file, the power-good key and (when docked) polls the gauge; every
// notification reads the gauge and calls the callback with the reading.
class Monitor {
public:
    using Callback = std::function<void(const Reading&)>;

    explicit Monitor(Log log) : log_(std::move(log)) {}
    ~Monitor() { stop(); }
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // `poll_ms` 0: no poll timer.
    Status start(unsigned poll_ms, Callback cb);
    void stop();
    // The last reading; capacity -1 and charge status 3 while the monitoring is not active.
    Reading reading() const;
    // A fresh gauge reading (for the low-power analysis), the power flag kept.
    Reading read_now();

private:
    void notify();
    static void on_key(const trovel_event* event, void* self);
    static void on_file(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer self);
    static gboolean on_poll(gpointer self);

    Log log_;
    Callback cb_;
    Reading reading_;
    bool initialised_ = false;
    GFileMonitor* file_monitor_ = nullptr;
    trovel_ctx* trovel_ = nullptr;
    unsigned poll_ = 0;
};

} // namespace bwc::prandel
