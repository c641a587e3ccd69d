// wendrik: powers the camera off when the power key goes down and, in the operation state, when the
// battery service announces LowPower or the battery passes 65.0 °C.
#include "base/dbus.h"
#include "debug_log.h"
#include "ketsal.h"
#include "trovel.h"

#include <csignal>
#include <cstdlib>
#include <string>

namespace {

// Reads the operating state once, subscribes to the events that count in that state and waits for
// them in a GLib main loop. The power key, LowPower and the temperature signal all end in
// handle_shutdown_request(), which runs the shutdown command and leaves the loop only if that
// succeeded; SIGTERM and SIGINT leave it without a shutdown. The handlers share one App, which
// must outlive their registrations. A missing bus or state ends the program with 1, but a failed
// subscription or key registration is only logged.
constexpr int kCallTimeoutMs = 5000;
constexpr uint16_t kPowerKey = 116;
constexpr double kOverTemperature = 65.0;
constexpr const char* kBatterySensor = "Battery";
constexpr const char* kPrandel = "com.norv.bwc.Prandel";
constexpr const char* kTemperature = "com.norv.TemperatureController";
constexpr const char* kTemperaturePath = "/com/norv/TemperatureController";
// Started directly (no shell, no PATH search) and waited for.
const char* const kShutdown[] = {"/sbin/shutdown", "--poweroff", "now", nullptr};

struct App {
    GMainLoop* loop = nullptr;
    // Stays -1 until the temperature service has given an id of 0 or more; the signal handler
    // compares against it.
    int32_t registration = -1;
    bool done = false; // a shutdown was initiated (possibly before the loop runs)
};

void handle_shutdown_request(App& app)
{
    GError* e = nullptr;
    gint wait_status = 0;
    // Blocks until the command has ended, so no other event is handled in the meantime.
    gboolean started = g_spawn_sync(nullptr, const_cast<gchar**>(kShutdown), nullptr,
                                    G_SPAWN_CHILD_INHERITS_STDIN, nullptr, nullptr, nullptr,
                                    nullptr, &wait_status, &e);
    // Having started is not enough: a non-zero exit status or death by a signal also counts as
    // failure and fills `e`, which is still null here because the spawn itself succeeded.
    if (started && !g_spawn_check_wait_status(wait_status, &e)) started = FALSE;
    if (!started) {
        // A shutdown that did not happen leaves the daemon running, so the next event tries again.
        DEBUG_LOG_ERROR("Failed to shutdown system: %s", e ? e->message : "unknown error");
        g_clear_error(&e);
        return;
    }
    DEBUG_LOG_INFO("Shutdown request initiated");
    // Quitting a loop that is not running yet has no lasting effect, so main() checks this flag
    // before it enters the loop.
    app.done = true;
    g_main_loop_quit(app.loop);
}

void on_power_key(const trovel_event* event, void* data)
{
    // Only the press counts, value 1; a release is 0 and a key repeat 2.
    if (event->type != TROVEL_TYPE_KEY || event->code != kPowerKey || event->value != 1) return;
    DEBUG_LOG_INFO("Power off is triggered by button");
    handle_shutdown_request(*static_cast<App*>(data));
}

void on_signal(int signum, gpointer data)
{
    auto* app = static_cast<App*>(data);
    DEBUG_LOG_INFO("Caught %s, shutting down", signum == SIGTERM ? "SIGTERM" : "SIGINT");
    g_main_loop_quit(app->loop);
}

bwc::Result<uint32_t> read_state(GDBusConnection* bus)
{
    auto v = bwc::dbus::get_property(bus, "com.norv.Ranfel1", "/com/norv/Ranfel1",
                                     "com.norv.Ranfel1", "State", kCallTimeoutMs);
    if (!v) return bwc::fail(bwc::Error::wrap(std::move(v.error()), "failed to read State, %w"));
    // g_variant_get_uint32 returns 0 for a value of another type, which would pass for the valid
    // state 0.
    if (!g_variant_is_of_type(v->get(), G_VARIANT_TYPE_UINT32))
        return bwc::fail("failed to read State, not an unsigned value", "wendrik");
    uint32_t state = g_variant_get_uint32(v->get());
    // Callers can rely on 0 to 2; a 3 becomes an error, and main() then gives up.
    if (state > 2) return bwc::fail(bwc::strprintf("Cannot identify the state %u", state), "wendrik");
    return state;
}

// Registers for the battery's over-temperature signal; the registration id.
bwc::Result<int32_t> register_over_temperature(GDBusConnection* bus)
{
    // Registration takes a sensor number, so the name has to be resolved first.
    auto id = bwc::dbus::call(bus, kTemperature, kTemperaturePath, kTemperature,
                              "GetTemperatureIdFromName", g_variant_new("(s)", kBatterySensor),
                              "(i)", kCallTimeoutMs);
    // Shared by both failures below: a sensor of -1 gives "failed to get temperature id for
    // Battery, invalid sensor id -1".
    std::string prefix = bwc::strprintf("failed to get temperature id for %s, ", kBatterySensor);
    if (!id) return bwc::fail(bwc::Error::wrap(std::move(id.error()), prefix + "%w"));
    int32_t sensor = 0;
    g_variant_get(id->get(), "(i)", &sensor);
    if (sensor < 0) return bwc::fail(prefix + bwc::strprintf("invalid sensor id %d", sensor));
    auto reg = bwc::dbus::call(bus, kTemperature, kTemperaturePath, kTemperature,
                               "RegisterForTemperatureSignal",
                               g_variant_new("(idb)", sensor, kOverTemperature, TRUE), "(ib)",
                               kCallTimeoutMs);
    if (!reg)
        return bwc::fail(bwc::Error::wrap(
            std::move(reg.error()),
            bwc::strprintf("can not register temperature signal for: %s, %%w", kBatterySensor)));
    int32_t registration = -1;
    gboolean active = FALSE;
    g_variant_get(reg->get(), "(ib)", &registration, &active);
    DEBUG_LOG_INFO("Registered monitor for temperature sensor %s(%d) with ID=%d. Active: %s",
                   kBatterySensor, sensor, registration, active ? "True" : "False");
    // Returned as received: `active` is only logged, and a negative id is left for main() to
    // reject.
    return registration;
}

} // namespace

int main(int argc, char** argv)
{
    gboolean using_syslog = FALSE;
    gchar* config = nullptr;
    GOptionEntry entries[] = {
        {"using-syslog", 's', 0, G_OPTION_ARG_NONE, &using_syslog, "Using syslog", nullptr},
        {"config_file", 'c', 0, G_OPTION_ARG_FILENAME, &config,
         "Specify configuration file, -c <filename>", nullptr},
        {},
    };
    GOptionContext* options = g_option_context_new(nullptr);
    g_option_context_add_main_entries(options, entries, nullptr);
    GError* e = nullptr;
    gboolean parsed = g_option_context_parse(options, &argc, &argv, &e);
    g_option_context_free(options);
    // Null when the option was not given, which g_free accepts.
    g_free(config); // accepted, not used
    if (!parsed) {
        DEBUG_LOG_ERROR("%s", e->message);
        g_error_free(e);
        return 1;
    }
    // Takes effect only from here on, so a parse error above is logged in the default mode.
    debug_set_mode(using_syslog);

    auto bus = bwc::dbus::system_bus();
    if (!bus) {
        DEBUG_LOG_ERROR("Failed to initialize DBus: %s", bus.error().message().c_str());
        return 1;
    }
    auto state = read_state(bus->get());
    if (!state) {
        DEBUG_LOG_ERROR("Failed to retrieve BWC state: %s", state.error().message().c_str());
        return 1;
    }

    // Declared before the subscriptions and so destroyed after them, since their callbacks hold a
    // reference to it.
    App app;
    bwc::dbus::SignalSubscription low_power, over_temperature;
    // In activation and docked neither battery signal is subscribed to, which leaves the power key
    // as the only trigger for a shutdown.
    if (*state == 2) {
        // Only the battery service may say so: any other client of the bus could power us off.
        low_power = bwc::dbus::SignalSubscription(
            bus->get(), kPrandel, kPrandel, "LowPower", "/com/norv/bwc/Prandel",
            [&app](const char*, const char*, const char*, GVariant*) {
                DEBUG_LOG_INFO("Low power detected, shutting down");
                handle_shutdown_request(app);
            });
        if (!low_power)
            DEBUG_LOG_WARNING("Failed to subscribe to low power signal: %s",
                              "can not create subscription ID");

        // The registration comes before the subscription because the handler needs the id to tell
        // its own signal from others.
        auto reg = register_over_temperature(bus->get());
        if (!reg) {
            DEBUG_LOG_WARNING("Failed to subscribe to battery overheated: %s",
                              reg.error().message().c_str());
        } else if (*reg < 0) {
            DEBUG_LOG_WARNING("Failed to subscribe to battery overheated: %s",
                              bwc::strprintf("invalid registration id %d", *reg).c_str());
        } else {
            // Stored before subscribing, so the handler never compares with the initial -1.
            app.registration = *reg;
            over_temperature = bwc::dbus::SignalSubscription(
                bus->get(), kTemperature, kTemperature, "TemperatureSignal", kTemperaturePath,
                [&app](const char*, const char*, const char*, GVariant* params) {
                    // g_variant_get needs exactly this type; a signal with other arguments is
                    // ignored.
                    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(i)"))) return;
                    int32_t id = -1;
                    g_variant_get(params, "(i)", &id);
                    // The signal carries just a registration id, so one raised for another
                    // registration must not power the camera off.
                    if (id != app.registration) return;
                    // Logs the limit that was registered, as the signal brings no measured
                    // temperature.
                    DEBUG_LOG_WARNING(
                        "Battery over-temperature detected (%.1lf Celsius), shutting down!",
                        kOverTemperature);
                    handle_shutdown_request(app);
                });
            if (!over_temperature)
                DEBUG_LOG_WARNING("Failed to subscribe to battery overheated: %s",
                                  "can not create battery overheated subscription ID");
        }
    }

    // Has to exist before the key is registered, because a key already held down calls
    // g_main_loop_quit on it from within trovel_init.
    app.loop = g_main_loop_new(nullptr, FALSE);
    signal_source* signals = signal_source_attach(app.loop, on_signal, &app);
    signal_source_register(signals, SIGTERM);
    signal_source_register(signals, SIGINT);

    // The key's initial state is reported during the registration: a key held down at start
    // powers off at once, before the loop runs.
    trovel_reg key{kPowerKey, TROVEL_TYPE_KEY,
                   TROVEL_KIND_INITIAL | TROVEL_KIND_ACTIVATION | TROVEL_KIND_CHANGE, &on_power_key,
                   &app};
    GList* regs = g_list_append(nullptr, &key);
    trovel_ctx* input = trovel_init("/dev/input/event2", regs, &e);
    // Frees the list nodes only; `key` is a local of main() and lives past trovel_release.
    g_list_free(regs);
    // Not fatal: in the operation state the battery signals can still power the camera off, and
    // the signal sources still end the loop.
    if (!input) {
        DEBUG_LOG_ERROR("Failed to initialize trovel, %s", e ? e->message : "unknown error");
        g_clear_error(&e);
    }
    DEBUG_LOG_INFO("Starting shutdown monitor event loop");
    // If the held key has already started a shutdown, its quit came too early to count, and
    // running the loop now would wait for another event.
    if (!app.done) g_main_loop_run(app.loop);

    // Everything that can call a handler is taken down while `app` and the loop still exist; the
    // loop is released last. The exit status is 0 with or without a shutdown.
    signal_source_free(signals);
    low_power = {};
    over_temperature = {};
    trovel_release(input);
    g_main_loop_unref(app.loop);
    return 0;
}
