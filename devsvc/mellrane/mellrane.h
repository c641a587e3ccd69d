// The LED intensity service: light samples from the data-cache driver, evaluated every 2 s into
// one of three global LED intensities, published as the property GlobalLedsIntensity.
#pragma once

#include "datacache.h"

#include "base/dbus.h"
#include "base/error.h"
#include "base/glib.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace bwc::mellrane {

inline constexpr const char* kBusName = "com.norv.bwc.Mellrane";
inline constexpr const char* kObjectPath = "/com/norv/bwc/Mellrane";
inline constexpr const char* kInterface = "com.norv.bwc.Mellrane";
inline constexpr const char* kProperty = "GlobalLedsIntensity";

inline constexpr uint16_t kBright = 255;
inline constexpr uint16_t kNormal = 180;
inline constexpr uint16_t kDark = 80;

inline constexpr std::chrono::milliseconds kEvaluationPeriod{2000};
inline constexpr int kRegisterAttempts = 3;
inline constexpr std::chrono::milliseconds kRegisterRetry{200};
inline constexpr size_t kMaxSamples = 10;

// The evaluation state.
struct EvalState {
    uint16_t level = kBright;
    uint8_t darker = 0;   // evidence that the scene is darker than the level's band
    uint8_t brighter = 0; // evidence that it is brighter
    uint8_t tick = 0;
    int32_t trend = 0;    // > 0 after passes with brighter evidence, < 0 after darker ones
    bool operator==(const EvalState&) const = default;
};

// The evaluation of the samples that arrived since the last pass.
class Evaluator {
public:
    using State = EvalState;
    // Called for each sample before it is counted, and with sample 0 after a change.
    using SampleHook = std::function<void(int32_t sample, const State&)>;

    explicit Evaluator(State s = {}) : s_(s) {}
    // One pass over the samples, oldest first. Returns true when the level changed.
    bool pass(std::span<const int32_t> samples, const SampleHook& hook = {});
    const State& state() const { return s_; }

private:
    void count(int32_t s);
    std::optional<uint16_t> decide() const;
    State s_;
};

// "BRIGHT 150000000 (20 - 0 -> -1)": the debug overlay's line.
std::string overlay_text(int32_t sample, const Evaluator::State& s);

// The newest samples, at most kMaxSamples, shared by the sampling and the evaluation.
class SampleQueue {
public:
    void push(int32_t s);
    std::vector<int32_t> take_all();

private:
    std::mutex mu_;
    std::deque<int32_t> q_;
};

// The text overlay of the debug mode (com.norv.Overlay2).
class Overlay {
public:
    explicit Overlay(GDBusConnection* bus) : bus_(ref_object(bus)) {}
    void create();
    void show(const std::string& text);

private:
    GObjectPtr<GDBusConnection> bus_;
    std::string path_;
};

// Sampling, evaluation and the bus object, all on the thread-default main context.
class Service {
public:
    Service(dc::Driver& driver, bool debug_overlay);
    ~Service();

    // Exports the object on a connection (when the bus comes up).
    Status export_on(GDBusConnection* bus);
    // Creates the debug overlay when the option asked for it (when the name is acquired).
    void name_acquired(GDBusConnection* bus);
    // Reads and discards one record, then starts watching the driver and the evaluation timer.
    void start();

    uint16_t level() const { return eval_.state().level; }

private:
    static gboolean on_readable(gint fd, GIOCondition, gpointer self);
    static gboolean on_tick(gpointer self);
    void watch();
    void sample();
    void evaluate();

    dc::Driver& driver_;
    bool debug_;
    Evaluator eval_;
    SampleQueue queue_;
    std::unique_ptr<dbus::ExportedObject> object_;
    std::unique_ptr<Overlay> overlay_;
    GSource* watch_ = nullptr;
    guint timer_ = 0;
};

// Opens the driver and registers the light sensor's client, trying the registration up to
// kRegisterAttempts times. Logs what failed.
Status init_driver(dc::Driver& driver, const char* path = dc::kDevicePath);

} // namespace bwc::mellrane
