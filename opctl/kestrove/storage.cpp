// Storage monitoring and the daemon's reaction to usage values.
#include "storage.h"

#include "base/dbus.h"
#include "debug_log.h"
#include "platform/libmerrow/merrow.h"
#include "recorder.h"

#include <climits>

namespace {

// Watches the storage device and turns its events and sizes into one usage value for the daemon.
// StorageStatus events and a repeating timer both lead to kestrove_storage_check, which updates
// two file-wide flags and reports a changed value to the registered handler. The recorder code
// reads those flags directly, while the usage handler here ends the recorders on a bad or full
// card and raises warnings as usage grows. There is one monitor per process, and checks do nothing
// until it has been started completely.
constexpr const char* kStorageService = "com.norv.Storage";
constexpr const char* kStoragePath = "/com/norv/Storage";
constexpr const char* kStorageInterface = "com.norv.Storage";
constexpr const char* kDevicePath = "/com/norv/Storage/S0";
constexpr const char* kDeviceInterface = "com.norv.Storage.Device";
constexpr int kStorageTimeoutMs = 5000;
// The de-duplication memory holds no value.
constexpr int kNoValue = INT_MIN;

// The default values describe the idle state, and undo_start assigns a fresh object to return to
// it. `status_ok` and `available` begin as true, so the card is taken as present until an event
// says otherwise.
struct Monitor {
    bool initialised = false;
    EventConsumer* consumer = nullptr;
    guint subscription = 0;
    bwc::GObjectPtr<GDBusConnection> bus;
    kestrove_storage_usage_func handler = nullptr;
    gpointer user_data = nullptr;
    bwc::Timers* timers = nullptr;
    bwc::Timers::Id timer = 0;
    int last = -1;
    bool status_ok = true;
    bool available = true;
    bool full = false;
} monitor;

// Kept outside the monitor, so both flags survive a stop and hold the result of the last check.
bool storage_invalid = false;
bool storage_full = false;

void report(int value)
{
    if (monitor.handler) monitor.handler(value, monitor.user_data);
}

// Accepts both reply shapes: a method returns the number inside a tuple, "(t)", and a property
// gives a plain "t". `out` is written only on success.
bool read_u64(const char* what, bwc::Result<bwc::Variant> r, guint64* out)
{
    if (r && r->is_of_type("(t)")) r = r->child(0);
    if (!r || !r->is_of_type("t")) {
        DEBUG_LOG_ERROR("Failed to read %s: %s", what, r ? "not an unsigned 64-bit value" : r.error().message().c_str());
        return false;
    }
    *out = g_variant_get_uint64(r->get());
    return true;
}

// An event may carry any subset of the three keys. A missing key keeps its earlier value, so the
// monitor holds the combined picture that the check works from.
void on_event(Event* event, gpointer)
{
    if (const char* v = event_get_value(event, "DiskStatus")) {
        debug_log(6, "[INFO]DiskStatus=%s", v);
        // Just these two spellings count as good; the comparison is exact, including case.
        monitor.status_ok = g_strcmp0(v, "connected") == 0 || g_strcmp0(v, "OK") == 0;
    }
    if (const char* v = event_get_value(event, "DiskAvailable")) {
        debug_log(6, "[INFO]DiskAvailable=%s", v);
        monitor.available = g_strcmp0(v, "Yes") == 0;
    }
    if (const char* v = event_get_value(event, "DiskFull")) {
        debug_log(6, "[INFO]DiskFull=%s", v);
        monitor.full = g_strcmp0(v, "Yes") == 0;
    }
    // The texts read above must not be used after this. The event is released before the check,
    // which can block on service calls.
    event_free(event);
    kestrove_storage_check();
}

// Shared by a failed start and a regular stop, so it tests which parts exist. The subscription is
// ended before its consumer is freed, and the final assignment drops the bus and allows a new
// start.
void undo_start()
{
    if (monitor.consumer) {
        if (monitor.subscription) (void)event_consumer_unsubscribe(monitor.consumer, monitor.subscription, nullptr);
        event_consumer_free(monitor.consumer);
    }
    if (monitor.timer && monitor.timers) monitor.timers->cancel(monitor.timer);
    monitor = Monitor{};
}

const char* disk_text(int status)
{
    switch (status) {
    case KESTROVE_DISK_FULL: return "full";
    case KESTROVE_DISK_ERROR: return "error";
    case KESTROVE_DISK_UNMOUNTED: return "unmounted";
    case KESTROVE_DISK_DISCONNECTED: return "disconnected";
    default: return "good";
    }
}

// The limits are inclusive. With levels 92 and 96, 92 is still good, 93 to 96 give the first
// warning, and 97 gives the second.
guint32 level_signal(const kestrove_ctx* ctx, int value)
{
    if (value <= int(ctx->storage_level1)) return KESTROVE_LED_STORAGE_GOOD;
    if (value <= int(ctx->storage_level2)) return KESTROVE_LED_STORAGE_WARNING_1;
    return KESTROVE_LED_STORAGE_WARNING_2;
}

} // namespace

gboolean kestrove_storage_invalid(void) { return storage_invalid; }
gboolean kestrove_storage_full(void) { return storage_full; }

// Computes the used percentage of the space beyond the slack. With a total of 1000, a slack of 100
// and 550 free, 450 of 900 usable units are spare, so the value is 50. False means the sizes make
// no sense, and `value` is then untouched.
bool kestrove_storage_usage(guint64 free_size, guint64 total_size, guint64 slack, int* value)
{
    // No usable space beyond the slack: nothing to measure.
    if (total_size <= slack) return false;
    if (free_size <= slack) {
        *value = KESTROVE_USAGE_FULL;
        return true;
    }
    // More free than total space would give a negative percentage, which the handler would take
    // for an error code.
    if (free_size > total_size) return false;
    // 128 bits keep the multiplication by 100 from overflowing. The division rounds the spare
    // share down, so usage is rounded up.
    const unsigned __int128 usable = total_size - slack;
    const unsigned __int128 spare = free_size - slack;
    *value = 100 - static_cast<int>(spare * 100 / usable);
    return true;
}

// 720p warns later than the rest; a null or unknown resolution gets the lower pair.
void kestrove_storage_levels(const char* resolution, guint* level1, guint* level2)
{
    if (resolution && g_ascii_strcasecmp(resolution, "1280x720") == 0) {
        *level1 = 96;
        *level2 = 98;
    } else {
        *level1 = 92;
        *level2 = 96;
    }
}

// Needs an idle monitor, a handler, timers and a non-zero interval. `user_data` and `timers` must
// stay valid until the stop. Any failure undoes the steps taken, so the start can be tried again.
gboolean kestrove_start_storage_monitoring(guint interval_s, kestrove_storage_usage_func handler,
                                           gpointer user_data, bwc::Timers* timers, GError** error)
{
    g_return_val_if_fail(!monitor.initialised, FALSE);
    g_return_val_if_fail(timers != nullptr && handler != nullptr && interval_s > 0, FALSE);
    auto bus = bwc::dbus::system_bus();
    if (!bus) {
        g_set_error(error, KESTROVE_STORAGE_ERROR, -1, "%s", bus.error().message().c_str());
        return FALSE;
    }
    monitor.bus = std::move(*bus);
    monitor.handler = handler;
    monitor.user_data = user_data;
    monitor.timers = timers;
    monitor.consumer = event_consumer_new("kestrove");
    SubscribeExpression* expr = subscribe_expression_new();
    subscribe_expression_add_key_value(expr, "Category", "Storage");
    subscribe_expression_add_key_value(expr, "EventName", "StorageStatus");
    // Zero stands for no subscription, which also covers a consumer that could not be created.
    monitor.subscription = monitor.consumer ? event_consumer_subscribe(monitor.consumer, expr, on_event, nullptr) : 0;
    subscribe_expression_free(expr);
    if (!monitor.subscription) {
        g_set_error(error, KESTROVE_STORAGE_ERROR, -1, "failed to subscribe to StorageStatus");
        undo_start();
        return FALSE;
    }
    auto cleanup = bwc::dbus::call(monitor.bus.get(), kStorageService, kStoragePath, kStorageInterface,
                                   "SetCleanupLevelKBytes", g_variant_new("(st)", "SD_DISK", KESTROVE_STORAGE_SLACK),
                                   "()", kStorageTimeoutMs);
    // A failed cleanup level is tolerated with a warning, whereas a failed slack size below ends
    // the start, because usage is measured against the slack.
    if (!cleanup)
        DEBUG_LOG_WARNING("Failed to modify cleanup level to %d: %s", int(KESTROVE_STORAGE_SLACK),
                          cleanup.error().message().c_str());
    auto slack = bwc::dbus::call(monitor.bus.get(), kStorageService, kStoragePath, kStorageInterface,
                                 "SetDiskFullSlackSize", g_variant_new("(t)", KESTROVE_STORAGE_SLACK), "()",
                                 kStorageTimeoutMs);
    if (!slack) {
        g_set_error(error, KESTROVE_STORAGE_ERROR, -1, "%s", slack.error().message().c_str());
        undo_start();
        return FALSE;
    }
    debug_log(6, "[INFO]Storage slack size is set to: %d", int(KESTROVE_STORAGE_SLACK));
    // Returning true keeps the timer repeating, which catches usage growth that comes without an
    // event.
    monitor.timer = timers->start(bwc::Millis(1000ll * interval_s), [] {
        kestrove_storage_check();
        return true;
    });
    // Set last, so an event arriving during the start cannot run a check. No value is reported
    // here; the first comes with the next event, tick or direct call.
    monitor.initialised = true;
    return TRUE;
}

void kestrove_stop_storage_monitoring(void)
{
    if (!monitor.initialised) return;
    undo_start();
}

// Runs from events, from the timer and from the recorders' ready feedback. The flags are updated
// before the handler is called, because the recorder code it reaches reads them.
void kestrove_storage_check(void)
{
    if (!monitor.initialised) return;
    if (!monitor.status_ok || !monitor.available) {
        // Reported once when the card goes bad, not on each tick while it stays so.
        if (!storage_invalid) {
            storage_invalid = true;
            // A card that comes back is reported again even at the usage it had.
            monitor.last = kNoValue;
            // A good status without availability means unmounted; a bad status means disconnected,
            // whatever the availability.
            report(monitor.status_ok ? KESTROVE_USAGE_UNMOUNTED : KESTROVE_USAGE_DISCONNECTED);
        }
        return;
    }
    storage_invalid = false;
    int value = 0;
    // The service's own full event settles the value, and the sizes are not read.
    if (monitor.full) {
        storage_full = true;
        value = KESTROVE_USAGE_FULL;
    } else {
        storage_full = false;
        guint64 slack = 0, free_size = 0, total_size = 0;
        GDBusConnection* bus = monitor.bus.get();
        // The reads stop at the first failure. No value is reported then and the last one is kept,
        // so the next check simply tries again.
        if (!read_u64("GetDiskFullSlackSize",
                      bwc::dbus::call(bus, kStorageService, kStoragePath, kStorageInterface, "GetDiskFullSlackSize",
                                      nullptr, "(t)", kStorageTimeoutMs),
                      &slack) ||
            !read_u64("FreeSize",
                      bwc::dbus::get_property(bus, kStorageService, kDevicePath, kDeviceInterface, "FreeSize",
                                              kStorageTimeoutMs),
                      &free_size) ||
            !read_u64("TotalSize",
                      bwc::dbus::get_property(bus, kStorageService, kDevicePath, kDeviceInterface, "TotalSize",
                                              kStorageTimeoutMs),
                      &total_size))
            return;
        if (!kestrove_storage_usage(free_size, total_size, slack, &value)) return;
        // Space down to the slack counts as full for the recorders too.
        if (value == KESTROVE_USAGE_FULL) storage_full = true;
    }
    // An unchanged value is not reported again. The new value is stored before the report, so a
    // check nested inside the handler does not repeat it.
    if (value == monitor.last) return;
    monitor.last = value;
    report(value);
}

// `user_data` must be the daemon's context. The previous value is saved before it is replaced,
// since the reactions below depend on the direction of the change.
void kestrove_storage_usage_handler(int value, gpointer user_data)
{
    auto* ctx = static_cast<kestrove_ctx*>(user_data);
    const int previous = ctx->last_storage_value;
    ctx->last_storage_value = value;
    if (value == KESTROVE_USAGE_FULL || value < 0) {
        ctx->disk_status = value == KESTROVE_USAGE_FULL       ? KESTROVE_DISK_FULL
                         : value == KESTROVE_USAGE_ERROR      ? KESTROVE_DISK_ERROR
                         : value == KESTROVE_USAGE_UNMOUNTED ? KESTROVE_DISK_UNMOUNTED
                                                               : KESTROVE_DISK_DISCONNECTED;
        DEBUG_LOG_ERROR("storage is %s", disk_text(ctx->disk_status));
        const kestrove_trigger trigger{value == KESTROVE_USAGE_FULL ? KESTROVE_INPUT_STORAGE_FULL
                                                                    : KESTROVE_INPUT_STORAGE_ERROR,
                                       1, 0};
        // `disk_status` is already set, and the recorders end before the error feedback is given.
        // The trigger tells a full card from a storage error as the reason for the stop.
        kestrove_destroy_recorders(ctx, &trigger);
        if (ctx->actions) ctx->actions->error_feedback(ctx, true, true);
        return;
    }
    if (value > 100) return;
    ctx->disk_status = KESTROVE_DISK_GOOD;
    const guint32 level = level_signal(ctx, value);
    // Usage that fell, or any valid value after an error, may mean the card was emptied or
    // replaced, so recovery is requested. Going from 95 to 60 takes this path, and no warning
    // event is raised.
    if (previous < 0 || value < previous) {
        if (ctx->actions) ctx->actions->recover(ctx);
        kestrove_raise(ctx, KESTROVE_SIGNAL_LED, level);
        return;
    }
    const int l1 = int(ctx->storage_level1), l2 = int(ctx->storage_level2);
    // Warnings are raised on crossing a limit, not while above it. With 92 and 96, going from 90
    // to 93 raises the first warning and 93 to 95 raises none. The higher limit is tested first,
    // so a jump from 90 to 97 raises the second alone. A previous value of 0 raises neither.
    if (previous > 0 && previous <= l2 && value > l2) {
        kestrove_raise(ctx, KESTROVE_SIGNAL_LED, level);
        kestrove_raise(ctx, KESTROVE_SIGNAL_EVENT, KESTROVE_EVENT_STORAGE_WARNING_2);
    } else if (previous > 0 && previous <= l1 && value > l1) {
        kestrove_raise(ctx, KESTROVE_SIGNAL_LED, level);
        kestrove_raise(ctx, KESTROVE_SIGNAL_EVENT, KESTROVE_EVENT_STORAGE_WARNING_1);
    }
}
