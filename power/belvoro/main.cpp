// belvoro: the charge control daemon.
#include "belvoro.h"

#include "base/dbus.h"
#include "debug_log.h"
#include "hallek.h"
#include "ketsal.h"
#include "trovel.h"

#include <csignal>

namespace {

using namespace bwc::belvoro;

// Limit for each D-Bus call made here. A sample waits for its replies, so a silent service can
// hold up the main loop this long per call.
constexpr int kCallTimeoutMs = 10000;
constexpr uint16_t kPowerGoodKey = 236;
// Used both as the bus name and as the interface name in the calls below.
constexpr const char* kTemperature = "com.norv.TemperatureController";
constexpr const char* kTemperaturePath = "/com/norv/TemperatureController";

// Takes over the error: the message is copied, then the GError is freed, so the caller must not
// use it afterwards. A failure that comes without an error object is reported as "unknown error".
bwc::Status from_gerror(gboolean ok, GError* e)
{
    if (ok) return {};
    bwc::Error err(e ? e->message : "unknown error");
    g_clear_error(&e);
    return bwc::fail(err);
}

class SystemHardware final : public Hardware {
public:
    explicit SystemHardware(bwc::GObjectPtr<GDBusConnection> bus) : conn_(std::move(bus)), bus_(conn_.get()) {}
    bwc::Status set_switch(bool on) override
    {
        GError* e = nullptr;
        return from_gerror(hallek_set_charger_switch(on ? 1 : 0, &e), e);
    }
    bwc::Status set_voltage(uint32_t mv) override
    {
        GError* e = nullptr;
        return from_gerror(hallek_set_charger_voltage(mv, &e), e);
    }
    bwc::Status set_current(uint32_t ma) override
    {
        GError* e = nullptr;
        return from_gerror(hallek_set_charger_current(ma, &e), e);
    }
    bwc::Result<int32_t> gauge_voltage() override
    {
        GError* e = nullptr;
        gint v = hallek_get_gauge_voltage(&e);
        // The error pointer decides, not the number, so no voltage value has to be reserved to
        // mean failure.
        if (e) {
            bwc::Error err(e->message);
            g_error_free(e);
            return bwc::fail(err);
        }
        return v;
    }
    bwc::Result<uint32_t> operating_state() override
    {
        auto v = bwc::dbus::get_property(bus_, "com.norv.Ranfel1", "/com/norv/Ranfel1",
                                         "com.norv.Ranfel1", "State", kCallTimeoutMs);
        if (!v) return bwc::fail(v.error());
        // g_variant_get_uint32 requires exactly this type, so a property of another type is turned
        // into an error first.
        if (!g_variant_is_of_type(v->get(), G_VARIANT_TYPE_UINT32))
            return bwc::fail("State is not an unsigned value");
        return g_variant_get_uint32(v->get());
    }
    bwc::Result<double> temperature(int32_t sensor) override
    {
        auto r = bwc::dbus::call(bus_, kTemperature, kTemperaturePath, kTemperature,
                                 "GetTemperature", g_variant_new("(is)", sensor, ""), "(d)",
                                 kCallTimeoutMs);
        if (!r) return bwc::fail(r.error());
        double t = 0;
        g_variant_get(r->get(), "(d)", &t);
        return t;
    }

private:
    // Must stay declared before bus_: members are initialised in this order, and bus_ is taken
    // from conn_ once the reference has moved in.
    bwc::GObjectPtr<GDBusConnection> conn_;
    GDBusConnection* bus_;
};

bwc::Result<int32_t> battery_sensor(GDBusConnection* bus)
{
    const char* prefix = "failed to get battery temperature sensor ID, ";
    auto r = bwc::dbus::call(bus, kTemperature, kTemperaturePath, kTemperature,
                             "GetTemperatureIdFromName", g_variant_new("(s)", "Battery"), "(i)",
                             kCallTimeoutMs);
    if (!r) return bwc::fail(bwc::Error::wrap(std::move(r.error()), std::string(prefix) + "%w"));
    int32_t id = -1;
    g_variant_get(r->get(), "(i)", &id);
    // Control uses a negative id for "not known yet", so one must not reach set_sensor as if it
    // were valid.
    if (id < 0)
        return bwc::fail(std::string(prefix) + "Invalid sensor ID returned from temperature daemon");
    return id;
}

// The order of the members matters on the way out. The destructor body releases the input first,
// as its callback points at the Control; then control is destroyed before hw, which it refers to.
struct Daemon {
    std::unique_ptr<SystemHardware> hw;
    std::unique_ptr<Control> control;
    trovel_ctx* input = nullptr;
    ~Daemon() { trovel_release(input); }
};

// Passes on just the power-good key; data is the Control given at registration.
void on_power_good(const trovel_event* event, void* data)
{
    if (event->type != TROVEL_TYPE_KEY || event->code != kPowerGoodKey) return;
    static_cast<Control*>(data)->power_good(event->value);
}

// Builds from the bottom up: profile and configuration, then the hardware, the Control that refers
// to it, and last the input that calls the Control. On a failure it returns at once, and the
// caller's Daemon cleans up whatever was already built.
bwc::Status setup_belvoro(Daemon& d, bwc::Timers& timers, const Log& log)
{
    const Profile* profile = profile_of(hallek_get_batterytype());
    if (!profile) return bwc::fail("Battery type is unknown", "belvoro");
    auto config = load_config(kConfigFile, log);
    if (!config) return bwc::fail(config.error());
    auto bus = bwc::dbus::system_bus();
    if (!bus)
        return bwc::fail(bwc::Error::wrap(std::move(bus.error()),
                                          "Could not initialise DBus connection: %w"));
    d.hw = std::make_unique<SystemHardware>(bwc::ref_object(bus->get()));
    d.control = std::make_unique<Control>(*config, *profile, *d.hw, timers, log);
    trovel_reg reg{kPowerGoodKey, TROVEL_TYPE_KEY,
                   TROVEL_KIND_INITIAL | TROVEL_KIND_ACTIVATION | TROVEL_KIND_CHANGE,
                   &on_power_good, d.control.get()};
    GList* regs = g_list_append(nullptr, &reg);
    GError* e = nullptr;
    d.input = trovel_init("/dev/input/event2", regs, &e);
    g_list_free(regs);
    if (!d.input) {
        bwc::Error err(bwc::strprintf("Unable to initialise trovel: %s", e ? e->message : "unknown error"));
        g_clear_error(&e);
        return bwc::fail(err);
    }
    // Asked for after the key is registered, so power may be reported before the id is known.
    // Control then holds back the first sample, and set_sensor takes it.
    auto sensor = battery_sensor(bus->get()); // the daemon keeps its reference in d.hw
    if (!sensor) return bwc::fail(sensor.error());
    d.control->set_sensor(*sensor);
    DEBUG_LOG_INFO("Belvoro setup successfully!");
    return {};
}

// Ends the loop and nothing more, so main returns normally and the destructors run.
void on_signal(int, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }

} // namespace

int main(int argc, char** argv)
{
    gboolean using_syslog = FALSE;
    GOptionEntry entries[] = {
        {"using-syslog", 's', 0, G_OPTION_ARG_NONE, &using_syslog, "Using syslog for logging",
         nullptr},
        {},
    };
    GOptionContext* options = g_option_context_new("belvoro");
    g_option_context_add_main_entries(options, entries, nullptr);
    GError* e = nullptr;
    // The result is kept so that the context can be freed once for both outcomes; the error does
    // not belong to the context.
    gboolean parsed = g_option_context_parse(options, &argc, &argv, &e);
    g_option_context_free(options);
    if (!parsed) {
        DEBUG_LOG_ERROR("%s", e->message);
        g_error_free(e);
        return 1;
    }
    debug_set_mode(using_syslog);

    Log log = bwc::prandel::debug_log_sink();
    bwc::GLibTimers timers;
    DEBUG_LOG_INFO("Belvoro starting...");
    // Declared after timers so that it is destroyed first: Control's destructor still cancels its
    // timer there.
    Daemon d;
    if (auto ok = setup_belvoro(d, timers, log); !ok) {
        DEBUG_LOG_ERROR("Setup belvoro failed: %s", ok.error().message().c_str());
        return 1;
    }
    DEBUG_LOG_INFO("Starting belvoro loop");
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    signal_source* signals = signal_source_attach(loop, on_signal, loop);
    signal_source_register(signals, SIGTERM);
    signal_source_register(signals, SIGINT);
    g_main_loop_run(loop);
    // Freed before the loop, because its callback was given the loop as data.
    signal_source_free(signals);
    g_main_loop_unref(loop);
    DEBUG_LOG_INFO("Exit belvoro");
    return 0; // the charger is left as it is
}
