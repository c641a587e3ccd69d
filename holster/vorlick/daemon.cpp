/*
 * Runs one session with a holster sensor from start-up to exit, driven by a GLib main loop. run()
 * fills a Context that the callbacks share by pointer, powers the adapter, then either connects to
 * an already paired device or scans for one. Both routes go through connect_to_device(), after
 * which holster notifications, battery timer ticks and disconnect reports arrive as callbacks.
 * Whatever ends the session sets exit_status and quits the loop, and shut_down() then writes the
 * status file and releases the parts in order. A start-up that breaks off leaves through the same
 * shut_down().
 */
#include "holster/vorlick/daemon.h"

#include "base/dbus.h"
#include "base/glib.h"
#include "holster/vorlick/adapter.h"
#include "holster/vorlick/device.h"
#include "holster/vorlick/mmi.h"

#include <glib-unix.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <csignal>
#include <cstdio>
#include <memory>

namespace bwc::vorlick {

// The battery byte can exceed a percentage, so the range is checked here: 100 gives "100", while
// 101 and the initial -1 both give "error".
std::string battery_text(int level) { return level >= 0 && level <= 100 ? std::to_string(level) : "error"; }

// A negative battery level means no read has succeeded and is written as empty text, which keeps
// it distinct from a real level of 0, written as "0".
std::string status_text(const StatusValues& v)
{
    KeyFilePtr kf(g_key_file_new());
    // Keeps "not known" apart from "false": ScanResult, for example, stays empty when a paired
    // device was used and no scan ran.
    auto flag = [](const std::optional<bool>& b) -> std::string { return b ? (*b ? "true" : "false") : ""; };
    auto set = [&](const char* key, const std::string& value) { g_key_file_set_string(kf.get(), "Vodadiz", key, value.c_str()); };
    set("Adapter", v.adapter);
    set("Cached", flag(v.cached));
    set("Connected", flag(v.connected));
    set("Paired", flag(v.paired));
    set("ScanResult", flag(v.scan_result));
    set("Name", v.name);
    set("Address", v.address);
    set("ActiveConnection", v.active_connection ? "true" : "false");
    set("Disconnected", v.disconnected ? "true" : "false");
    set("Battery", v.battery < 0 ? std::string() : std::to_string(v.battery));
    set("ExitStatus", std::to_string(v.exit_status));
    gsize n = 0;
    GCharPtr text(g_key_file_to_data(kf.get(), &n, nullptr));
    return std::string(text.get(), n);
}

// The read has three outcomes: no sensor, a level, or a failed read. Only the last one counts
// towards ending the timer; a missing sensor writes "error" but leaves failures_ alone.
void BatteryMonitor::log_batterty_level()
{
    auto r = read_();
    if (!r) {
        g_debug("No active device");
        write_("error");
        return;
    }
    if (*r) {
        // level_ starts at -1, so the first successful read is written even when the level is 0.
        if (**r != level_) {
            g_message("The battery level on device '%s' is: %d%%", address_.c_str(), **r);
            level_ = **r;
            // A level above 100, say 150, is still remembered and logged as read; only the file
            // text becomes "error".
            write_(battery_text(level_));
        }
        return;
    }
    g_warning("Failed to read the battery level: %s", r->error().message().c_str());
    // A later success does not reset this count, so failures add up over the whole run and need
    // not be consecutive.
    ++failures_;
    write_("error");
}

void BatteryMonitor::start()
{
    log_batterty_level();
    // The read made above counts too: if it and the next three ticks fail, failures_ reaches 4 at
    // the third tick, three hours after the start, and the timer ends there.
    timer_ = timers_.start(std::chrono::seconds(kBatteryPeriodS), [this] {
        // battery_timer: ends once the failures of the run exceed three.
        log_batterty_level();
        if (failures_ > 3) {
            // Cleared before the timer ends itself, so that stop() does not cancel an id that is
            // already finished and polling() reports false.
            timer_ = 0;
            return false;
        }
        return true;
    });
}

void BatteryMonitor::stop()
{
    // The exchange zeroes the id as it cancels, which makes a second stop() harmless; the
    // destructor calls it again after shut_down() has.
    if (timer_) timers_.cancel(std::exchange(timer_, 0));
}

namespace {

constexpr int kCallTimeoutMs = 5000;

// State of one run, living on the stack of run() and reached by the callbacks through a raw
// pointer. Member order matters because destruction runs backwards: battery holds a reference to
// timers and must go first, and sensor goes before the adapter it was connected through.
struct Context {
    Options opt;
    MainLoopPtr loop;
    bool disconnected = false;
    bool active_connection = false;
    int exit_status = 1;
    // -1 means no scan has finished, 0 a failed scan and 1 a found device; write_status() turns -1
    // into an unset value.
    int scan_result = -1;
    bool scanning = false;
    std::string device_address;
    bool paired_at_start = false;
    bool wrote_connected = false;
    std::unique_ptr<AdapterRecord> adapter;
    std::unique_ptr<SensorRecord> sensor;
    std::unique_ptr<MmiBus> mmi;
    GLibTimers timers;
    std::unique_ptr<BatteryMonitor> battery;
};

// g_file_set_contents replaces the file as a whole, so a reader does not see half a text. A
// failure is only logged, because these files report on the run and must not end it.
void write_file(const char* path, const std::string& text, const char* what)
{
    GErrorSlot e;
    if (!g_file_set_contents(path, text.data(), gssize(text.size()), e.out())) g_warning("%s: %s", what, e.message());
}

void write_conn(Context& ctx, bool connected)
{
    write_file(kConnFile, connected ? "connected" : "disconnected", "Could not save holster connection status");
    // Set even if the write failed, and not cleared by a later "disconnected", so that shut_down()
    // knows it has a "connected" to take back.
    if (connected) ctx.wrote_connected = true;
}

// Gathers the values from whatever parts exist, so it also works after an early failure when there
// is no adapter or battery monitor. It must run before shut_down() releases them.
void write_status(Context& ctx)
{
    StatusValues v;
    if (ctx.adapter) {
        v.adapter = ctx.adapter->adapter_address;
        v.cached = !ctx.adapter->cached_address.empty();
        v.connected = ctx.adapter->connected;
        v.paired = ctx.adapter->paired;
    }
    if (ctx.scan_result >= 0) v.scan_result = ctx.scan_result == 1;
    v.name = ctx.opt.device_name;
    v.address = ctx.device_address;
    v.active_connection = ctx.active_connection;
    v.disconnected = ctx.disconnected;
    v.battery = ctx.battery ? ctx.battery->level() : -1;
    v.exit_status = ctx.exit_status;
    std::string text = status_text(v);
    GErrorSlot e;
    if (!g_file_set_contents(kStatusFile, text.data(), gssize(text.size()), e.out()))
        g_warning("Failed to update the status file '%s': %s", kStatusFile, e.message());
}

void mainloop_quit(Context& ctx)
{
    // A drop can be reported both by the sensor connection and by BlueZ. The first report stops
    // the loop and later ones return here, as do reports during shut-down, so an exit status
    // already chosen by a stop signal is kept.
    if (!g_main_loop_is_running(ctx.loop.get())) return;
    g_message("The device '%s' was disconnected, restart to reconnect", ctx.device_address.c_str());
    ctx.disconnected = true;
    ctx.exit_status = 1;
    g_main_loop_quit(ctx.loop.get());
}

// Asks the recording service to start, with "Holster" as the argument. The call blocks the main
// loop for up to 5000 ms, and a failure is only logged so that the daemon goes on watching the
// sensor.
void start_recording()
{
    auto bus = dbus::system_bus();
    Status s;
    if (!bus) {
        s = fail(bus.error());
    } else {
        auto r = dbus::call(bus->get(), "com.norv.bwc.OperationTriggers", "/com/norv/bwc/OperationTriggers",
                            "com.norv.bwc.OperationTriggers", "StartRecording", g_variant_new("(s)", "Holster"),
                            nullptr, kCallTimeoutMs);
        if (!r) s = fail(r.error());
    }
    if (!s) g_warning("Sending the 'unholster' event failed: %s", s.error().message().c_str());
}

// Accepts a notification only if it comes from the holster characteristic and holds exactly one
// byte. Of the values, only 2 has an effect beyond the log: it starts a recording.
void holster_handler_cb(Context& ctx, const std::string& uuid, const std::vector<uint8_t>& value)
{
    if (!device_check_notify_uuid(ctx.sensor.get(), uuid)) {
        g_warning("Not a valid notify holster UUID");
        return;
    }
    if (value.size() != 1) {
        g_warning("Invalid holster value length: %ld", long(value.size()));
        return;
    }
    switch (value[0]) {
    case 0: g_warning("Holster state is 'unknown'"); break;
    case 1: g_message("Holster state is 'holstered'"); break;
    case 2:
        g_message("Holster state is 'unholstered'");
        start_recording();
        break;
    default: g_warning("Holster state '%d' is invalid", int(value[0])); break;
    }
}

// Returns true once the sensor delivers holster notifications; battery and device information are
// optional and do not affect the result. On false both callers quit the loop, and a sensor already
// stored in ctx is disconnected by shut_down(). The connection attempts block the main loop, so a
// stop signal is handled only after they end.
bool connect_to_device(Context& ctx, const std::string& address)
{
    const char* name = ctx.opt.device_name.c_str();
    if (ctx.sensor || address.empty()) {
        g_warning("Not connecting to '%s': %s", name, ctx.sensor ? "a sensor is already connected" : "no address");
        return false;
    }
    Context* c = &ctx;
    auto s = device_connect(address, ctx.adapter->gatt.get(), [c] { mainloop_quit(*c); });
    if (!s) {
        g_warning("Could not connect to device '%s': %s", name, s.error().message().c_str());
        return false;
    }
    // Stored before the service check so that a device without the holster service is still
    // disconnected at shut-down.
    ctx.sensor = std::move(*s);
    ctx.device_address = address;
    if (!device_holster_support(ctx.sensor.get())) {
        g_warning("Device '%s' does not support the holster service", name);
        return false;
    }
    ctx.active_connection = true;
    g_message("Connected to device '%s'", name);
    g_debug("Device '%s' - '%s' is up and running", name, address.c_str());
    Error e;
    if (!device_register_notifications(ctx.sensor.get(),
            [c](const std::string& uuid, const std::vector<uint8_t>& v) { holster_handler_cb(*c, uuid, v); }, &e)) {
        g_warning("Failed to register notifications on device '%s': %s", name, e.message().c_str());
        return false;
    }
    if (device_battery_support(ctx.sensor.get())) {
        ctx.battery = std::make_unique<BatteryMonitor>(
            ctx.timers,
            [c]() -> std::optional<Result<int>> {
                // The outer optional tells the monitor that there is no sensor, as opposed to a
                // read that failed.
                if (!c->sensor) return std::nullopt;
                return device_get_battery_level(c->sensor.get());
            },
            [](const std::string& text) { write_file(kBatteryFile, text, "Could not save battery level"); }, address);
        ctx.battery->start();
    } else {
        g_warning("The battery service is not supported on device '%s'", name);
    }
    if (device_device_info_support(ctx.sensor.get())) {
        auto info = device_get_info(ctx.sensor.get());
        if (info) {
            std::string text = strprintf("'%s' device information:\n", address.c_str());
            for (const auto& [k, v] : *info) text += strprintf("%s: %s\n", k.c_str(), v.c_str());
            g_message("%s", text.c_str());
        }
    }
    // Written last, so the file says "connected" only after the notifications are running.
    write_conn(ctx, true);
    return true;
}

void shut_down(Context& ctx)
{
    // A scan still running (a stop signal during the scan) uses the adapter: end it and let its
    // completion run first.
    if (ctx.scanning && ctx.adapter) {
        adapter_scan_stop(ctx.adapter.get());
        while (ctx.scanning) g_main_context_iteration(nullptr, TRUE);
    }
    write_status(ctx);
    // The timer has to stop before the battery file is removed, or a tick could create it again.
    if (ctx.battery) ctx.battery->stop();
    // "connected" never outlives the run that wrote it.
    if (ctx.paired_at_start || ctx.wrote_connected) write_conn(ctx, false);
    if (g_unlink(kBatteryFile) != 0 && errno != ENOENT)
        g_debug("Failed to remove the battery file: %s", g_strerror(errno));
    ctx.mmi.reset();
    ctx.battery.reset();
    // The sensor is disconnected while the adapter is still powered and open; powering off and
    // closing come after it.
    device_disonnect(std::move(ctx.sensor));
    if (ctx.opt.power_off && ctx.adapter) {
        Error e;
        if (!adapter_power(ctx.adapter.get(), ctx.opt.adapter, false, &e))
            g_warning("Failed to power off the adapter: %s", e.message().c_str());
    }
    adapter_close(std::move(ctx.adapter));
}

// Usable at any stage of start-up, since shut_down() copes with parts that were not created yet.
// The status file then records exit status 1.
int start_failure(Context& ctx, const char* what, const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", what, message.c_str());
    ctx.exit_status = 1;
    shut_down(ctx);
    return 1;
}

} // namespace

int run(const Options& options)
{
    Context ctx;
    ctx.opt = options;
    ctx.loop.reset(g_main_loop_new(nullptr, FALSE));
    auto on_signal = [](gpointer p) -> gboolean {
        // handle_quit_signal
        auto* c = static_cast<Context*>(p);
        c->exit_status = 0;
        g_main_loop_quit(c->loop.get());
        return G_SOURCE_CONTINUE;
    };
    guint sigterm = g_unix_signal_add(SIGTERM, on_signal, &ctx);
    guint sigint = g_unix_signal_add(SIGINT, on_signal, &ctx);

    // The new status file is written only at shut-down, so without this the previous run's result
    // would stay visible during the whole session.
    if (g_unlink(kStatusFile) != 0) g_debug("Failed to delete the old status file: %s", g_strerror(errno));

    auto bus = dbus::system_bus();
    if (!bus) return start_failure(ctx, "Failed to initialize context", bus.error().message());
    Context* c = &ctx;
    auto adapter = adapter_open(bus->get(), options.adapter, [c](const std::string& address) {
        // disconnect_handler_bluez_cb: an unset address matches nothing.
        if (address.empty()) return;
        // The cached address is compared as well because device_address stays empty until a
        // connection succeeds.
        if (address == c->device_address || (c->adapter && address == c->adapter->cached_address)) mainloop_quit(*c);
    });
    if (!adapter) return start_failure(ctx, "Failed to initialize context", adapter.error().message());
    ctx.adapter = std::move(*adapter);

    Error e;
    if (!adapter_power(ctx.adapter.get(), options.adapter, true, &e))
        return start_failure(ctx, "Failed to power on the adapter", e.message());
    if (options.remove_address) adapter_remove_device(ctx.adapter.get(), options.adapter, *options.remove_address);
    bool paired = false;
    if (!adapter_cached_devices(ctx.adapter.get(), options.device_name, &paired, &e))
        return start_failure(ctx, "Failed to list known devices", e.message());

    if (!ctx.adapter->cached_address.empty() && paired) {
        ctx.paired_at_start = true;
        write_conn(ctx, false);
        // Connecting is put off until the loop runs: a g_main_loop_quit() made before
        // g_main_loop_run() would have no effect, and a failed connection would leave the daemon
        // waiting.
        g_idle_add([](gpointer p) -> gboolean {
            // process_connect_to_device
            auto* c = static_cast<Context*>(p);
            g_message("Connecting to '%s'...", c->adapter->cached_address.c_str());
            if (!connect_to_device(*c, c->adapter->cached_address)) {
                c->exit_status = 1;
                g_main_loop_quit(c->loop.get());
            }
            return G_SOURCE_REMOVE;
        }, &ctx);
    } else {
        auto mmi = mmi_init();
        if (!mmi) return start_failure(ctx, "Failed to initialize the MMI", mmi.error().message());
        ctx.mmi = std::move(*mmi);
        mmi_set_start_scanning(*ctx.mmi);
        // Set before the scan starts and cleared by its completion; shut_down() waits on this flag
        // before it closes the adapter that the scan uses.
        ctx.scanning = true;
        adapter_start_scan(options.device_name, options.discover_time, ctx.adapter.get(),
                           [c](Result<std::string> found) {
                               // device_scan_completed_cb
                               c->scanning = false;
                               // Reached when shut_down() drains a cancelled scan: the result is
                               // dropped so that no connection is begun and the exit status from
                               // the stop signal stays.
                               if (!g_main_loop_is_running(c->loop.get())) return; // stopping
                               c->scan_result = found ? 1 : 0;
                               if (!found) g_warning("The device scan failed: %s", found.error().message().c_str());
                               if (found && connect_to_device(*c, *found)) {
                                   mmi_set_pairing_succeeded(*c->mmi);
                                   return;
                               }
                               mmi_set_pairing_failed(*c->mmi);
                               c->exit_status = 1;
                               g_main_loop_quit(c->loop.get());
                           });
    }

    g_main_loop_run(ctx.loop.get());
    g_source_remove(sigterm);
    g_source_remove(sigint);
    shut_down(ctx);
    return ctx.exit_status;
}

} // namespace bwc::vorlick
