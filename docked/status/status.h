// Status report of the docked session and the two monitors that send one by themselves: the
// battery monitor (per session, every 60 s) and the storage monitor (for the life of the program,
// every 10 s). Reports are built fresh from their sources every time.
#pragma once

#include "base/error.h"
#include "docked/common/task/task.h"
#include "docked/common/websocket/websocket.h"
#include "docked/protocol/bwcprotocol.h"

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace bwc::status {

namespace asio = boost::asio;
using bwcprotocol::Battery;
using bwcprotocol::Storage;

// ---------------------------------------------------------------------------------------------
// Battery

// `is_charging` and `capacity` of com.norv.bwc.Prandel; none on any failure, on a value of another
// type, and for a capacity outside 0..100.
using BatteryReader = std::function<std::optional<Battery>()>;
std::optional<Battery> ChargeStatus(GDBusConnection* conn);
// The reading from the two property values.
std::optional<Battery> batteryFrom(GVariant* is_charging, GVariant* capacity);

// Whether a new reading is worth a report after `last`.
bool batteryReportDue(const Battery& last, const Battery& now);

class BatteryMonitor : public std::enable_shared_from_this<BatteryMonitor> {
public:
    static std::shared_ptr<BatteryMonitor> create(asio::any_io_executor ex, asio::any_io_executor pool,
                                                  BatteryReader reader,
                                                  std::chrono::steady_clock::duration period = std::chrono::seconds(60));
    // Does nothing while running; otherwise takes a first reading and starts the task.
    asio::awaitable<void> Start(std::function<void()> callback);
    void Stop();
    bool Running() const { return stop_ != nullptr; }
    std::optional<Battery> Last() const { return last_; }
    // The current reading for a report (blocking: on the pool).
    asio::awaitable<std::optional<Battery>> Read();

private:
    BatteryMonitor(asio::any_io_executor ex, asio::any_io_executor pool, BatteryReader reader,
                   std::chrono::steady_clock::duration period);
    static asio::awaitable<void> run(std::shared_ptr<BatteryMonitor> self, std::shared_ptr<task::SessionContext> stop);
    asio::any_io_executor ex_, pool_;
    BatteryReader reader_;
    std::chrono::steady_clock::duration period_;
    std::shared_ptr<task::SessionContext> stop_;
    std::optional<Battery> last_;
    std::function<void()> callback_;
};

// ---------------------------------------------------------------------------------------------
// Storage

// The reported free-space level: the percentage itself above 94, otherwise cut down to a multiple
// of 5; none for a total of 0.
std::optional<int> freeLevel(uint64_t total, uint64_t free);

// The storage services' properties, blocking.
struct StorageSource {
    virtual ~StorageSource() = default;
    // `Error` of com.norv.storage.StorageManager1.Device on ".../SD_DISK".
    virtual Result<bool> Error() = 0;
    // `TotalSize` and `FreeSize` of com.norv.Storage.Device on "/com/norv/Storage/S0".
    virtual Result<std::pair<uint64_t, uint64_t>> Sizes() = 0;
};
std::unique_ptr<StorageSource> DBusStorageSource(GDBusConnection* conn);
// A property value read as a boolean: a boolean as it is, anything else true only when its text
// form is "1", "t", "T", "TRUE", "true" or "True".
bool variantAsBool(GVariant* v);

class StorageMonitor : public std::enable_shared_from_this<StorageMonitor> {
public:
    using SetStorageError = std::function<void(bool)>;
    static std::shared_ptr<StorageMonitor> create(asio::any_io_executor ex, asio::any_io_executor pool,
                                                  SetStorageError leds,
                                                  std::chrono::steady_clock::duration period = std::chrono::seconds(10));
    // Starts the monitor task; `source` none means the bus was unavailable.
    void Init(std::shared_ptr<StorageSource> source);
    void SubscribeStatus(std::function<void()> cb);
    std::optional<Storage> GetStorageInfo() const;
    void Stop();  // ends the task (tests and program end)

private:
    StorageMonitor(asio::any_io_executor ex, asio::any_io_executor pool, SetStorageError leds,
                   std::chrono::steady_clock::duration period);
    static asio::awaitable<void> run(std::shared_ptr<StorageMonitor> self, std::shared_ptr<StorageSource> source);
    asio::any_io_executor ex_, pool_;
    SetStorageError leds_;
    std::chrono::steady_clock::duration period_;
    std::shared_ptr<task::SessionContext> stop_;
    mutable std::mutex mu_;
    std::optional<Storage> record_;
    std::function<void()> cb_;
};

// ---------------------------------------------------------------------------------------------
// Report

// Every source of a report; an empty function contributes its "not available" value.
struct Sources {
    std::string model;
    std::function<Result<std::string>()> firmware;
    std::function<bwcprotocol::Bytes()> policy_hash, encryption_key_hash, categories_hash, features_hash,
        ldx_config_hash;
    std::function<int()> recordings, manifests;
    std::function<bool()> ready_for_use;
    std::function<std::optional<Storage>()> storage;
    std::function<std::optional<bwcprotocol::User>()> user;  // already completed with the holster
    std::function<std::optional<Battery>()> battery;
    std::function<int64_t()> now;
    std::function<Result<std::string>()> timezone;
    std::function<std::vector<uint8_t>()> rescue_hash;
    std::function<bool()> has_ldx_status, has_holster_status;
    std::function<std::string()> offload_scu, configured_offload_scu;
};

class statusReporter {
public:
    explicit statusReporter(Sources s) : s_(std::move(s)) {}
    bwcprotocol::DockedStatus Build() const;
    // Builds, encodes and writes one report; only an encoding failure is returned.
    asio::awaitable<Status> sendStatus(websocket::Client& link) const;

private:
    Sources s_;
};

} // namespace bwc::status
