// prandel: the battery service on the system bus.
#include "prandel.h"

#include "prandel_xml.h"

#include "base/dbus.h"
#include "debug_log.h"
#include "devsvc/ledclient/ledclient.h"
#include "ketsal.h"
#include "nv_daemon.h"
#include "zerrit.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using namespace bwc::prandel;

constexpr const char* kProgram = "prandel";
constexpr const char* kUser = "ranfel";
constexpr const char* kGroup = "input";
constexpr mode_t kUmask = 18; // 022
constexpr int kStateTimeoutMs = 5000;
constexpr unsigned kDockedPollMs = 3000;
// The LED controller's error for a state to cancel that is not in force arrives with code 1.
constexpr const char* kLedFailed = "com.norv.LEDController.Error.Failed";
constexpr int kLedFailedCode = 1;

// The operating state, or 3 when it cannot be read.
uint32_t read_state(GDBusConnection* bus, const Log& log)
{
    auto v = bwc::dbus::get_property(bus, "com.norv.Ranfel1", "/com/norv/Ranfel1",
                                     "com.norv.Ranfel1", "State", kStateTimeoutMs);
    // Stays in force when the property cannot be read or has another type than uint32, so both
    // cases end in the warning below.
    uint32_t state = kUndetermined;
    if (!v)
        PRANDEL_ERROR(log, "failed to read State: %s", v.error().message().c_str());
    else if (g_variant_is_of_type(v->get(), G_VARIANT_TYPE_UINT32))
        state = g_variant_get_uint32(v->get());
    if (state > kOperation) {
        PRANDEL_WARNING(log, "Cannot identify the state,");
        state = kUndetermined;
    }
    return state;
}

// Turns the calls of Service into signals on the exported object and requests to the LED
// controller. It holds references only, so the object and the client must outlive it. A signal
// that cannot be emitted is dropped without a report.
class BusOutputs final : public Outputs {
public:
    BusOutputs(bwc::dbus::ExportedObject& obj, const bwc::led::Client& leds)
        : obj_(obj), leds_(leds)
    {
    }
    void property_changed(const char* name) override { (void)obj_.emit_properties_changed({name}); }
    void low_power() override { (void)obj_.emit_signal("LowPower", nullptr); }
    void fully_charged() override { (void)obj_.emit_signal("FullyCharged", nullptr); }
    void low_power_warning(uint32_t level) override
    {
        (void)obj_.emit_signal("LowPowerWarning", g_variant_new("(u)", level));
    }
    bwc::Status led(int row) override
    {
        const LedRow* r = led_row(row);
        // An id outside the table is refused here, before the LED controller is asked.
        if (!r) return bwc::fail(bwc::strprintf("state=%d in not a valid state", row), "battery_led", -1);
        auto ok = leds_.replace_state(r->set, r->cancel, "ReplaceState");
        if (ok) return ok;
        const bwc::Error& e = ok.error();
        // Code 1 alone is too broad to forgive, so the message must also speak of the state to
        // cancel. Any other error goes back to the caller, which logs it.
        if (e.code() == kLedFailedCode && e.message().find("cancel state") != std::string::npos)
            return {};
        return ok;
    }

private:
    bwc::dbus::ExportedObject& obj_;
    const bwc::led::Client& leds_;
};

// What the bus callbacks need, handed to them as user data. The raw pointers refer to locals of
// main() and own nothing; object and outputs are owned here, with outputs declared last so that it
// is destroyed before the object it refers to.
struct App {
    Log log = debug_log_sink();
    GMainLoop* loop = nullptr;
    Service* service = nullptr;
    Monitor* monitor = nullptr;
    bwc::led::Client* leds = nullptr;
    std::unique_ptr<bwc::dbus::ExportedObject> object;
    std::unique_ptr<BusOutputs> outputs;
    // Tells a lost name from an ordinary signal to quit: both end the main loop, but this one
    // makes the exit status 1.
    bool lost = false;
};

// Runs before the name is requested, so the object and its getters are in place when clients can
// find the service. On failure outputs stays empty, and on_name_acquired() then leaves the service
// unattached.
void on_bus_acquired(GDBusConnection* bus, const gchar*, gpointer data)
{
    auto* app = static_cast<App*>(data);
    auto obj = bwc::dbus::ExportedObject::create(bus, kObjectPath, kPrandelXml, kInterface);
    if (!obj) {
        PRANDEL_ERROR(app->log, "Failed to create skeleton for prandel");
        PRANDEL_ERROR(app->log, "%s", obj.error().message().c_str());
        return;
    }
    app->object = std::move(*obj);
    // The getters keep this plain pointer, so the exported object must be gone before the service
    // is; main() resets it during shutdown.
    Service* s = app->service;
    app->object->on_get("is_charging", [s](GError**) { return g_variant_new_boolean(s->is_charging()); });
    app->object->on_get("capacity", [s](GError**) { return g_variant_new_uint32(s->capacity()); });
    app->object->on_get("RemainingCapacity", [s](GError**) { return g_variant_new_uint32(s->remaining()); });
    app->object->on_get("FullChargeCapacity",
                        [s](GError**) { return g_variant_new_uint32(s->full_capacity()); });
    app->outputs = std::make_unique<BusOutputs>(*app->object, *app->leds);
}

// The first values are published once the name is ours, so that clients, which follow the
// service's signals by its well-known name, see them.
void on_name_acquired(GDBusConnection*, const gchar*, gpointer data)
{
    auto* app = static_cast<App*>(data);
    if (app->outputs) app->service->attach(app->outputs.get(), app->monitor->reading());
}

// GIO also calls this when the name could not be obtained in the first place, for example because
// another process owns it.
void on_name_lost(GDBusConnection*, const gchar* name, gpointer data)
{
    auto* app = static_cast<App*>(data);
    PRANDEL_ERROR(app->log, "Lost the bus name %s", name);
    app->lost = true;
    if (app->loop) g_main_loop_quit(app->loop);
}

void on_signal(int, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }

// A null monitor stands for an exit before monitoring was set up; the status is then logged as
// kUnreadable.
void log_shutdown(const App& app, uint32_t state, const Monitor* monitor)
{
    Reading r = monitor ? monitor->reading() : Reading{-1};
    if (!monitor) r.status = kUnreadable;
    PRANDEL_INFO(app.log, "Shutdown battery capacity (%s): %d%% Chg state: 0x%x", state_name(state),
                 r.capacity, unsigned(r.status));
}

} // namespace

int main(int argc, char** argv)
{
    App app;
    gboolean no_daemon = FALSE;
    gboolean using_syslog = FALSE;
    gchar* config = nullptr;
    GOptionEntry entries[] = {
        {"no-daemon", 'n', 0, G_OPTION_ARG_NONE, &no_daemon, "Do not daemonize", nullptr},
        {"using-syslog", 's', 0, G_OPTION_ARG_NONE, &using_syslog, "Using syslog", nullptr},
        {"config_file", 'c', 0, G_OPTION_ARG_FILENAME, &config,
         "Specify configuration file, -c <filename>", nullptr},
        {},
    };
    GOptionContext* options = g_option_context_new(nullptr);
    g_option_context_add_main_entries(options, entries, nullptr);
    // Used again for zerrit_init() below, which works because a successful parse leaves it null,
    // as GLib requires of an error location.
    GError* e = nullptr;
    gboolean parsed = g_option_context_parse(options, &argc, &argv, &e);
    g_option_context_free(options);
    g_free(config); // accepted, not used
    if (!parsed) {
        DEBUG_LOG_ERROR("%s", e->message);
        g_error_free(e);
        return 1;
    }
    debug_set_mode(using_syslog);

    char* daemon_error = nullptr;
    // The switch of user is always requested; the no-daemon option only adds the flag against
    // forking.
    unsigned flags = NVSD_FLAG_SWITCH_USER | (no_daemon ? NVSD_FLAG_NO_FORK : 0);
    if (nvsd_daemon(kProgram, &kUmask, kUser, kGroup, flags, &daemon_error) != 0)
        DEBUG_LOG_ERROR("Failed to put process in the background: %s",
                        daemon_error ? daemon_error : "Unknown error");
    free(daemon_error);
    // Comes after the step into the background, because a fork gives the process that stays a new
    // pid. A failure of either step is logged and the service carries on.
    if (nvsd_create_pid_file() != 0) DEBUG_LOG_ERROR("Failed to create pid file");

    if (!zerrit_init(&e)) {
        DEBUG_LOG_ERROR("zerrit_init failed, error %s", e ? e->message : "Unknown error");
        g_clear_error(&e);
        log_shutdown(app, kUndetermined, nullptr);
        return 1;
    }

    // Read once and then fixed for the life of the process: the service gets it by value, and the
    // choice of polling below depends on it too.
    uint32_t state = kUndetermined;
    auto bus = bwc::dbus::system_bus();
    if (!bus) {
        DEBUG_LOG_ERROR("Dbus connection get failed: %s", bus.error().message().c_str());
        DEBUG_LOG_WARNING("Cannot identify the state,");
    } else {
        state = read_state(bus->get(), app.log);
    }

    // Without the bus there is nothing to publish on and no LED controller to reach, so the start
    // ends here and undoes zerrit_init().
    if (!bus) {
        DEBUG_LOG_ERROR("Setup of LED controller failed, error %s",
                        ("failed to get proxy for service com.norv.LEDController: " +
                         bus.error().message())
                            .c_str());
        zerrit_release();
        return 1;
    }
    // Ties the remote error name to the code that BusOutputs::led() compares with.
    bwc::dbus::register_error_domain("com.norv.LEDController", {{kLedFailedCode, kLedFailed}});
    bwc::led::Client leds(bwc::ref_object(bus->get()), [](const std::string&) {}); // logged here
    app.leds = &leds;

    // The order of these declarations matters: the analysis uses the timers and the monitor, the
    // service uses the analysis, and destruction runs in reverse.
    bwc::GLibTimers timers;
    Monitor monitor(app.log);
    // Samples go through read_now(), so each one queries the gauge instead of repeating the
    // reading of the last notification.
    LowPowerAnalysis analysis(timers, [&monitor] { return monitor.read_now(); }, app.log);
    Service service(state, analysis, app.log);
    app.service = &service;
    app.monitor = &monitor;

    // The three callbacks are dispatched by the main loop, so none of them runs before
    // g_main_loop_run() below. By then the monitor has started and has a reading for attach().
    guint owner = g_bus_own_name(G_BUS_TYPE_SYSTEM, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE,
                                 &on_bus_acquired, &on_name_acquired, &on_name_lost, &app, nullptr);

    int status = 0;
    // start() notifies once before it returns. The service is not attached yet and ignores that
    // call; the same reading reaches it through attach().
    if (auto ok = monitor.start(state == kDocked ? kDockedPollMs : 0,
                                [&service](const Reading& r) { service.notify(r); });
        !ok) {
        DEBUG_LOG_ERROR("Failed to start battery monitoring: %s", ok.error().message().c_str());
        status = 1;
    } else {
        Reading r = monitor.reading();
        DEBUG_LOG_INFO("Initial battery capacity (%s): %d%% Chg state: 0x%x", state_name(state),
                       r.capacity, unsigned(r.status));
        app.loop = g_main_loop_new(nullptr, FALSE);
        signal_source* signals = signal_source_attach(app.loop, on_signal, app.loop);
        signal_source_register(signals, SIGTERM);
        signal_source_register(signals, SIGINT);
        if (!app.lost) g_main_loop_run(app.loop);
        signal_source_free(signals);
        g_main_loop_unref(app.loop);
        app.loop = nullptr;
        if (app.lost) status = 1;
    }

    // Has to come before monitor.stop(), after which reading() returns only the placeholder with
    // capacity -1.
    log_shutdown(app, state, &monitor);
    // Detaching first cuts the path to the outputs: a late notification returns early, and the
    // action of the analysis finds no outputs. Only then are the sources stopped and the outputs
    // and the object destroyed, in that order because the outputs refer to the object.
    service.detach();
    analysis.stop();
    monitor.stop();
    app.outputs.reset();
    app.object.reset();
    g_bus_unown_name(owner);
    zerrit_release();
    return status;
}
