/*
 * Turns battery and storage properties read over D-Bus into a status message and decides when a
 * change deserves a new one. Both monitors follow one pattern: a coroutine on ex_ sends the
 * blocking read to pool_, compares the result with what it remembers, and calls a callback that
 * carries no data. The battery task compares with last_, the storage task with locals, publishing
 * its record under mu_. A cancellable SessionContext paces each loop and ends it. statusReporter
 * is independent of both: it pulls values from the functions in Sources when asked, then encodes
 * and writes them.
 */
#include "docked/status/status.h"

#include "base/dbus.h"
#include "base/glib.h"
#include "docked/common/logger/logger.h"
#include "docked/upload/ctx.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstring>

namespace bwc::status {

namespace {
logger::Logger& log()
{
    static logger::Logger l("status:");
    return l;
}
// Applies to one property read, so the two reads in a row made below can hold a thread for about
// twice this long. That is why the monitors run their sources on the pool.
constexpr int kBusTimeoutMs = 5000;
} // namespace

// ---------------------------------------------------------------------------------------------
// Battery

std::optional<Battery> ChargeStatus(GDBusConnection* conn)
{
    // The service name doubles as the interface name in both reads. The second read is skipped
    // when the first fails, since half a reading is of no use.
    if (!conn) return std::nullopt;
    const char* svc = "com.norv.bwc.Prandel";
    const char* path = "/com/norv/bwc/Prandel";
    auto charging = dbus::get_property(conn, svc, path, svc, "is_charging", kBusTimeoutMs);
    if (!charging) return std::nullopt;
    auto capacity = dbus::get_property(conn, svc, path, svc, "capacity", kBusTimeoutMs);
    if (!capacity) return std::nullopt;
    return batteryFrom(charging->get(), capacity->get());
}

std::optional<Battery> batteryFrom(GVariant* is_charging, GVariant* capacity)
{
    // The types are checked first because the g_variant_get_ calls require an exact match. An
    // int32 of 50 is therefore refused, not converted.
    if (!is_charging || !capacity || !g_variant_is_of_type(is_charging, G_VARIANT_TYPE_BOOLEAN) ||
        !g_variant_is_of_type(capacity, G_VARIANT_TYPE_UINT32))
        return std::nullopt;
    uint32_t pct = g_variant_get_uint32(capacity);
    if (pct > 100) return std::nullopt;  // a gauge fault, not a charge
    return Battery{pct, g_variant_get_boolean(is_charging) != FALSE};
}

// While charging, only a move into another band of five counts: 41 to 44 stays in band 8 and is
// quiet, 44 to 45 enters band 9 and is due. On battery each single percent counts, and plugging in
// or out is due whatever the charge.
bool batteryReportDue(const Battery& last, const Battery& now)
{
    if (last.IsCharging != now.IsCharging) return true;
    if (now.IsCharging) return last.ChargePercent / 5 != now.ChargePercent / 5;
    return last.ChargePercent != now.ChargePercent;
}

BatteryMonitor::BatteryMonitor(asio::any_io_executor ex, asio::any_io_executor pool, BatteryReader reader,
                               std::chrono::steady_clock::duration period)
    : ex_(std::move(ex)), pool_(std::move(pool)), reader_(std::move(reader)), period_(period)
{
}

std::shared_ptr<BatteryMonitor> BatteryMonitor::create(asio::any_io_executor ex, asio::any_io_executor pool,
                                                       BatteryReader reader, std::chrono::steady_clock::duration period)
{
    // Plain new is used because make_shared cannot reach the private constructor. Shared ownership
    // is required, as Start calls shared_from_this.
    return std::shared_ptr<BatteryMonitor>(new BatteryMonitor(std::move(ex), std::move(pool), std::move(reader), period));
}

asio::awaitable<std::optional<Battery>> BatteryMonitor::Read()
{
    // The job carries its own copy of the reader, so the pool thread touches no member of the
    // monitor. An empty reader counts as a failed reading.
    auto job = [r = reader_] { return r ? r() : std::nullopt; };
    co_return co_await transfer::blocking(pool_, job);
}

// The members have no lock, so Start, Stop and Last belong on the thread that runs ex_. The caller
// must also keep the monitor alive until the first read is over; after that the spawned task holds
// its own reference.
asio::awaitable<void> BatteryMonitor::Start(std::function<void()> callback)
{
    if (stop_) co_return;
    // Set before the first suspension, so a second Start that arrives during the first read
    // already sees the monitor as running. The local copy is needed because Stop clears the
    // member.
    stop_ = task::SessionContext::create(ex_);
    auto stop = stop_;
    callback_ = std::move(callback);
    last_ = co_await Read();
    // A Stop during the first read must not be followed by a task that nobody can end any more.
    if (stop->cancelled()) co_return;
    asio::co_spawn(ex_, run(shared_from_this(), stop), asio::detached);
}

void BatteryMonitor::Stop()
{
    if (!stop_) return;
    // The running task keeps its own pointer to the context and sees the cancellation there.
    // Clearing the member makes Running false at once and lets Start begin again with a fresh
    // context.
    stop_->cancel();
    stop_.reset();
}

asio::awaitable<void> BatteryMonitor::run(std::shared_ptr<BatteryMonitor> self, std::shared_ptr<task::SessionContext> stop)
{
    while (co_await stop->sleep(self->period_)) {
        auto now = co_await self->Read();
        // Checked again because the read may have taken seconds, and no callback may follow a Stop
        // made in the meantime.
        if (stop->cancelled()) co_return;
        if (!now) {
            // A failed reading drops the baseline. The next good one only becomes the new baseline
            // and is not reported, even if the charge moved during the gap.
            self->last_.reset();
            continue;
        }
        if (!self->last_) {
            self->last_ = now;
            continue;
        }
        if (batteryReportDue(*self->last_, *now)) {
            // Stored before the callback so that Last, called from inside it, gives the reading
            // being reported. A reading that is not due is not stored, so Last can lag behind:
            // after 41 and 44 while charging it still gives 41.
            self->last_ = now;
            if (self->callback_) self->callback_();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Storage

std::optional<int> freeLevel(uint64_t total, uint64_t free)
{
    if (total == 0) return std::nullopt;
    // Doubles keep 100 times a large byte count from overflowing, and the cast cuts the fraction
    // off. For 2 free of 3 this gives 66, and 66 - 66 % 5 is 65. At 94 the result is 90, at 95 it
    // is 95.
    int p = static_cast<int>(100.0 * static_cast<double>(free) / static_cast<double>(total));
    return p > 94 ? p : p - p % 5;
}

bool variantAsBool(GVariant* v)
{
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) return g_variant_get_boolean(v) != FALSE;
    std::string text;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) {
        // Strings are taken directly because g_variant_print would put quotes around them, and
        // then none of the accepted forms could match.
        text = g_variant_get_string(v, nullptr);
    } else {
        // Printed without type annotations, so a uint32 of 1 becomes "1" and counts as true.
        GCharPtr s(g_variant_print(v, FALSE));
        text = s.get();
    }
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
        if (text == t) return true;
    return false;
}

namespace {
class DBusStorage : public StorageSource {
public:
    // Takes its own reference to the connection, given back in the destructor, so the source can
    // outlive the caller's. The connection must not be null, which DBusStorageSource checks first.
    explicit DBusStorage(GDBusConnection* c) : conn_(static_cast<GDBusConnection*>(g_object_ref(c))) {}
    ~DBusStorage() override { g_object_unref(conn_); }
    Result<bool> Error() override
    {
        auto v = dbus::get_property(conn_, "com.norv.storage.StorageManager1", "/com/norv/storage/StorageManager1/SD_DISK",
                                    "com.norv.storage.StorageManager1.Device", "Error", kBusTimeoutMs);
        if (!v) return fail(v.error());
        return variantAsBool(v->get());
    }
    Result<std::pair<uint64_t, uint64_t>> Sizes() override
    {
        const char* svc = "com.norv.Storage";
        const char* path = "/com/norv/Storage/S0";
        const char* iface = "com.norv.Storage.Device";
        auto total = dbus::get_property(conn_, svc, path, iface, "TotalSize", kBusTimeoutMs);
        if (!total) return fail(total.error());
        auto free = dbus::get_property(conn_, svc, path, iface, "FreeSize", kBusTimeoutMs);
        if (!free) return fail(free.error());
        // g_variant_get_uint64 is valid only for type t, so both values are checked before either
        // is unpacked.
        if (!total->is_of_type("t") || !free->is_of_type("t")) return fail("storage sizes are not of type t");
        return std::make_pair(g_variant_get_uint64(total->get()), g_variant_get_uint64(free->get()));
    }

private:
    GDBusConnection* conn_;
};
} // namespace

std::unique_ptr<StorageSource> DBusStorageSource(GDBusConnection* conn)
{
    if (!conn) return nullptr;
    return std::make_unique<DBusStorage>(conn);
}

StorageMonitor::StorageMonitor(asio::any_io_executor ex, asio::any_io_executor pool, SetStorageError leds,
                               std::chrono::steady_clock::duration period)
    : ex_(std::move(ex)), pool_(std::move(pool)), leds_(std::move(leds)), period_(period)
{
}

std::shared_ptr<StorageMonitor> StorageMonitor::create(asio::any_io_executor ex, asio::any_io_executor pool,
                                                       SetStorageError leds, std::chrono::steady_clock::duration period)
{
    return std::shared_ptr<StorageMonitor>(new StorageMonitor(std::move(ex), std::move(pool), std::move(leds), period));
}

void StorageMonitor::Init(std::shared_ptr<StorageSource> source)
{
    // Must come before the spawn, because run takes its copy of stop_ from the member when it
    // starts.
    stop_ = task::SessionContext::create(ex_);
    asio::co_spawn(ex_, run(shared_from_this(), std::move(source)), asio::detached);
}

void StorageMonitor::Stop()
{
    // Takes effect at the sleep between polls. A poll already under way still finishes, and may
    // still call the callback.
    if (stop_) stop_->cancel();
}

void StorageMonitor::SubscribeStatus(std::function<void()> cb)
{
    std::lock_guard l(mu_);
    // There is one slot: a later callback replaces the earlier one, and an empty function turns
    // notification off.
    cb_ = std::move(cb);
}

std::optional<Storage> StorageMonitor::GetStorageInfo() const
{
    std::lock_guard l(mu_);
    return record_;
}

asio::awaitable<void> StorageMonitor::run(std::shared_ptr<StorageMonitor> self, std::shared_ptr<StorageSource> source)
{
    if (!source) {
        log().Error("Failed to connect to dbus: %v", std::string("no system bus"));
        co_return;
    }
    auto stop = self->stop_;
    // Working copy owned by this task. It is published before the first poll, so GetStorageInfo
    // has a value from here on, even while the bus is still being read.
    Storage rec;
    {
        std::lock_guard l(self->mu_);
        self->record_ = rec;
    }
    // Starting at 0 makes any first level of 5 or more count as a change; a first level of 0 does
    // not.
    int last_level = 0;
    do {
        bool changed = false;
        auto errjob = [source] { return source->Error(); };
        auto err = co_await transfer::blocking(self->pool_, errjob);
        if (!err) {
            // A failed read leaves the previous error state standing, and the sizes are still
            // tried.
            log().Warning("Failed to get property: %v", err.error());
        } else if (*err != rec.Error) {
            rec.Error = *err;
            if (self->leds_) self->leds_(rec.Error);
            changed = true;
        }
        auto sizejob = [source] { return source->Sizes(); };
        auto sizes = co_await transfer::blocking(self->pool_, sizejob);
        if (!sizes) {
            log().Warning("Failed to get availabe storage: %v", sizes.error());
        } else {
            rec.TotalStorage = sizes->first;
            rec.FreeStorage = sizes->second;
            // The level is compared, not the bytes, so small movements of free space update the
            // record without a report. A total of 0 has no level and leaves last_level as it was.
            if (auto level = freeLevel(rec.TotalStorage, rec.FreeStorage); level && *level != last_level) {
                last_level = *level;
                changed = true;
            }
        }
        std::function<void()> cb;
        {
            std::lock_guard l(self->mu_);
            self->record_ = rec;
            // The callback is copied under the lock but called after it is released. It may then
            // call GetStorageInfo, which takes the same non-recursive mutex, and it finds the new
            // record there.
            cb = self->cb_;
        }
        if (changed && cb) cb();
    } while (co_await stop->sleep(self->period_));
}

// ---------------------------------------------------------------------------------------------
// Report

bwcprotocol::DockedStatus statusReporter::Build() const
{
    // The sources run one after another on the calling thread, so a slow one delays the whole
    // report. A failed or missing source never stops it; its field keeps a default or gets an
    // empty value.
    bwcprotocol::DockedStatus d;
    d.Model = s_.model;
    if (s_.firmware) {
        if (auto v = s_.firmware(); v) d.Firmware = *v;
    }
    auto bytes = [](const std::function<bwcprotocol::Bytes()>& f) { return f ? f() : bwcprotocol::Bytes{}; };
    d.PolicyHash = bytes(s_.policy_hash);
    d.EncryptionKeyHash = bytes(s_.encryption_key_hash);
    d.CategoriesHash = bytes(s_.categories_hash);
    d.FeaturesHash = bytes(s_.features_hash);
    d.LDXConfigHash = bytes(s_.ldx_config_hash);
    d.HasRecordings = static_cast<bwcprotocol::HasRecordingsState>(s_.recordings ? s_.recordings() : 0);
    d.HasManifests = static_cast<bwcprotocol::HasRecordingsState>(s_.manifests ? s_.manifests() : 0);
    d.IsReadyForUse = s_.ready_for_use && s_.ready_for_use();
    if (s_.storage) d.Storage = s_.storage();
    if (s_.user) d.User = s_.user();
    if (s_.battery) d.Battery = s_.battery();
    d.TimeUtc = s_.now ? s_.now() : static_cast<int64_t>(::time(nullptr));
    if (s_.timezone) {
        if (auto tz = s_.timezone(); tz) d.TimeZone = *tz;
    }
    d.RescueHash = s_.rescue_hash ? s_.rescue_hash() : std::vector<uint8_t>{};
    d.HasLDXStatus = s_.has_ldx_status && s_.has_ldx_status();
    d.OffloadSCU = s_.offload_scu ? s_.offload_scu() : std::string();
    d.ConfiguredOffloadSCU = s_.configured_offload_scu ? s_.configured_offload_scu() : std::string();
    d.HasHolsterStatus = s_.has_holster_status && s_.has_holster_status();
    return d;
}

asio::awaitable<Status> statusReporter::sendStatus(websocket::Client& link) const
{
    auto frame = bwcprotocol::WsEncodeMsg(Build());
    if (!frame) {
        log().Warning("Failed to encode status message, %s", frame.error());
        co_return fail(frame.error());
    }
    // The frame is a local of the coroutine, so its bytes stay valid while the write is suspended.
    // The caller must keep link alive just as long.
    co_await link.Write(*frame);
    co_return Status{};
}

} // namespace bwc::status
