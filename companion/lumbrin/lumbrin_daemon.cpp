/*
 * Runs the companion-app daemon from option parsing to exit. lumbrin_run loads the configuration
 * and status file, starts the backends in order, then waits in a GLib main loop where key events,
 * timers and signals drive the work. A key event brings up the web server and then the access
 * point, and an inactivity timer takes both down again. The handlers reach the modules through the
 * ApSwitch in lumbrin_daemon and share its state, whose device map is read under the state lock
 * when the status file is written. That write has to come before teardown, which empties the map.
 */
#include "companion/lumbrin/lumbrin_daemon.h"

#include "base/dbus.h"
#include "base/error.h"
#include "companion/lumbrin/bwc_runtime_info.h"
#include "companion/lumbrin/ldx_fcgi.h"
#include "companion/lumbrin/ldx_mmi.h"
#include "companion/lumbrin/ldx_pair.h"
#include "companion/lumbrin/ldx_request_handler.h"
#include "companion/lumbrin/ldx_webserver.h"
#include "companion/lumbrin/ldx_wifi.h"

#include <getopt.h>
#include <glib-unix.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace lumbrin {

namespace {

constexpr const char* kTolmundName = "com.norv.bwc.Tolmund";
constexpr const char* kTolmundPath = "/com/norv/bwc/Tolmund";
constexpr const char* kTolmundInterface = "com.norv.bwc.Tolmund";

// Builds the help text for both --help and option errors; a null error leaves out the error line.
// The defaults are formatted from the constants the daemon uses, so the text follows them when
// they change.
std::string usage_text(const char* program, const char* error)
{
    std::string s = bwc::strprintf("Ledrix Manager %s\n", kLumbrinVersion);
    if (error) s += bwc::strprintf("\nError: %s\n", error);
    s += bwc::strprintf("\nUsage: %s [options] -c <cfg_file>\n\n Options:\n"
                        "    --cfg-file         -c      Configuration file\n"
                        "    --pairing-timeout  -p      Pair time (secs) after undock (default %ds)\n"
                        "    --status-file      -s      File to store LDX status (e.g. pairing)\n"
                        "    --disable-mmi      -D      Disable LED/plimsor feedback\n"
                        "    --access-level     -a      LDX media access level (default %d)\n"
                        "    --help             -h      Show help options\n\n",
                        program, int(kDefaultPairingTimeoutS), int(kDefaultAccessLevel));
    s += " LDX media access levels\n";
    // The upper bound is inclusive, matching the range that -a accepts.
    for (uint32_t l = 0; l <= kMaxAccessLevel; ++l)
        s += bwc::strprintf("   %d ... %s\n", int(l), ldx_util_access_level_name(l));
    return s + "\n";
}

// A number with base detection (0x hexadecimal, leading 0 octal), consumed whole.
bool parse_number(const char* text, long long* out, bool* reads_as_zero)
{
    // strtoll sets errno only on failure, so a value left over from an earlier call would
    // otherwise be taken for an overflow.
    errno = 0;
    char* end = nullptr;
    // The zero flag is looser than the return value: "off" has no digits, so the function returns
    // false but the flag is true. "10s" gives false for both, since 10 is read and the "s" is left
    // over. An overflowing number also gives false for both, because errno is set.
    const long long v = std::strtoll(text, &end, 0);
    *reads_as_zero = errno == 0 && v == 0;
    *out = v;
    return errno == 0 && end != text && *end == '\0';
}

// ---- the modules the handlers switch ---------------------------------------------------------

class ModuleSwitch final : public ApSwitch {
public:
    int scu_requests(bool only_valid) override { return ldx_pair_scu_requests(only_valid); }
    int registered_clients() override { return ldx_webserver_registered_clients(); }
    bool window_open() override { return check_pairing_window_locked(); }
    uint32_t ap_state() override { return ldx_wifi_retrieve_state(); }
    bool set_ap_enabled(bool on, GError** error) override { return ldx_wifi_set_ap_enabled(on, error); }
    bool webserver_enable(GError** error) override { return ldx_webserver_enable(false, error); }
    bool webserver_disable(GError** error) override { return ldx_webserver_disable(error); }
    void collectors(bool run) override
    {
        if (run) bwc_runtime_info_start_collectors();
        else bwc_runtime_info_stop_collectors();
    }
    void reset_call_counters() override { ldx_fcgi_reset_call_counters(); }
    bool clear_session_tokens(GError** error) override
    {
        return ldx_util_clear_session_tokens(kSessionTokenDir, error);
    }
    bool state_event(uint32_t event) override { return ldx_mmi_perform_state_event(event); }
};

// Lets the log lines cope with a call that failed without filling in its GError.
const char* msg(const GError* e) { return e ? e->message : "Unknown error"; }

} // namespace

// Gives out one shared switch, created on the first call and kept until the process ends. It holds
// no data of its own and only forwards to the modules.
ApSwitch& module_ap_switch()
{
    static ModuleSwitch s;
    return s;
}

// Returns no value when the daemon should go on, otherwise the exit code: 0 for help, 1 for an
// error, with the text to print in err_text. The options are collected in a local object, so *out
// stays untouched unless everything was accepted.
std::optional<int> lumbrin_parse_options(int argc, char** argv, lumbrin_options* out, std::string* err_text)
{
    // Each long name maps to its short letter, so one switch handles both forms. The letters and
    // their arguments must agree with the short option string passed to getopt_long, and the
    // all-zero entry ends the table.
    static const option longopts[] = {
        {"cfg-file", required_argument, nullptr, 'c'},     {"pairing-timeout", required_argument, nullptr, 'p'},
        {"status-file", required_argument, nullptr, 's'},  {"disable-mmi", no_argument, nullptr, 'D'},
        {"access-level", required_argument, nullptr, 'a'}, {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    const char* program = argc > 0 ? argv[0] : "lumbrin";
    auto fail = [&](const char* message) {
        *err_text = usage_text(program, message);
        return 1;
    };
    lumbrin_options o;
    bool have_cfg = false;
    // Silences getopt's own messages, as the errors are reported through err_text. Resetting
    // optind makes the scan start at the first argument even if getopt ran before in this process.
    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, "hc:s:p:Da:", longopts, nullptr)) != -1) {
        long long v = 0;
        bool zero = false;
        switch (c) {
        case 'h': *err_text = usage_text(program, nullptr); return 0;
        case 'c':
            o.cfg_file = optarg;
            have_cfg = true;
            break;
        case 's': o.status_file = optarg; break;
        case 'D': o.disable_mmi = true; break;
        case 'p':
            // Only a non-zero value is checked: what reads as 0 switches the limit off.
            if (!parse_number(optarg, &v, &zero) && !zero) return fail("Invalid pairing timeout");
            if (!zero && (v < kMinPairingTimeoutS || v > kMaxPairingTimeoutS)) return fail("Invalid pairing timeout");
            // Both "-p 0" and "-p off" store 0 here, while "-p 10s" has already been refused
            // above.
            o.pairing_timeout_s = zero ? 0 : uint32_t(v);
            break;
        case 'a':
            // The sign is checked before the cast, because -1 would turn into 4294967295 as a
            // uint32_t. Unlike -p, text without a number is refused here.
            if (!parse_number(optarg, &v, &zero) || v < 0 || v > kMaxAccessLevel)
                return fail("Invalid LDX media access level");
            o.access_level = uint32_t(v);
            break;
        default: return fail("Illegal argument");
        }
    }
    // Presence is tracked separately from the value, so the check is whether -c was given, not
    // whether its text is empty.
    if (!have_cfg) return fail("Missing configuration file");
    *out = std::move(o);
    return std::nullopt;
}

// ---- handlers --------------------------------------------------------------------------------

void lumbrin_connection_keepalive(lumbrin_daemon* d)
{
    // There is no timer when the inactivity time is 0, and then activity has nothing to postpone.
    // Otherwise each call starts the timer again, which puts off lumbrin_wifi_inactivity.
    if (!d->inactivity) return;
    g_debug("nom-nom, fed wifi watchdog timeout");
    ldx_util_timer_start(d->inactivity);
}

// Works out afresh whether a device could pair now and signals the answer. Ready needs an open
// window, at least one valid request and an active access point together: two valid requests in an
// open window still give "unavailable" while WiFi is inactive. It keeps no earlier result, so
// callers can run it whenever one of the three inputs may have changed.
void lumbrin_pairing_indication(lumbrin_daemon* d)
{
    const int requests = d->ap->scu_requests(true);
    const uint32_t wifi = d->ap->ap_state();
    const bool window = d->ap->window_open();
    g_message("SCU requests: %02d  WiFi status: %s  Pairing window: %s", requests, ldx_wifi_state_name(wifi),
              window ? "valid" : "expired");
    d->ap->state_event(window && requests > 0 && wifi == LDX_WIFI_STATE_ACTIVE ? LDX_EVENT_READY_TO_PAIR
                                                                              : LDX_EVENT_PAIRING_UNAVAILABLE);
}

void lumbrin_toggle_wifi(int, uint32_t event_id, gpointer data)
{
    auto* d = static_cast<lumbrin_daemon*>(data);
    if (event_id != LDX_KEY_EVENT_TOGGLE_WIFI) g_warning("Ignoring unknown key event 0x%x", event_id);
    // Requests are counted here without the only-valid filter that the pairing indication uses. A
    // press can therefore switch WiFi on and still be followed by "pairing unavailable".
    const int requests = d->ap->scu_requests(false);
    const int devices = d->ap->registered_clients();
    // With nobody to serve, the handler leaves before any state event is sent.
    if (requests <= 0 && devices <= 0) {
        g_message("No pairing requests or devices, ignoring WiFi activtion");
        return;
    }
    g_message("SCU requests: %02d  Valid (existing) devices: %02d", requests, devices);
    // Error is the starting value, so each path that does not reach an enabled access point
    // reports it without setting anything.
    uint32_t result = LDX_EVENT_APP_ERROR;
    const uint32_t state = d->ap->ap_state();
    GError* err = nullptr;
    if (state == LDX_WIFI_STATE_ACTIVE) {
        g_message("WiFi AP was already active");
        result = LDX_EVENT_AP_ENABLED;
    } else if (state == LDX_WIFI_STATE_INACTIVE) {
        // An expired window only gives a warning, since already paired devices may still want to
        // connect.
        if (!d->ap->window_open()) g_warning("LDX pairing window has expired");
        // The web server comes up before the radio, so a client that joins finds it already
        // enabled. If the access point then fails, the two are undone in the opposite order.
        if (!d->ap->webserver_enable(&err)) {
            g_warning("Enabling of webserver failed: %s", msg(err));
        } else if (!d->ap->set_ap_enabled(true, &err)) {
            g_warning("Could not enable AP: %s", msg(err));
            // GLib requires the error pointer to be null before it is passed to another call, so
            // it is cleared between the steps.
            g_clear_error(&err);
            // The access point may be on with its DHCP server failing: nothing would serve it and
            // no inactivity timer would switch it off again.
            if (!d->ap->set_ap_enabled(false, &err)) g_warning("Could not disable AP: %s", msg(err));
            g_clear_error(&err);
            if (!d->ap->webserver_disable(&err)) g_warning("Could not disable webserver: %s", msg(err));
        } else {
            // Reached only when both the web server and the access point are on. The keepalive
            // starts the inactivity countdown, without which an access point that no client uses
            // would stay on.
            d->ap->collectors(true);
            d->ap->reset_call_counters();
            lumbrin_connection_keepalive(d);
            g_message("WiFi access point '%s' is now enabled", d->state.config.ssid.c_str());
            // This sends its own state event, ahead of the access-point event at the end of the
            // function.
            lumbrin_pairing_indication(d);
            result = LDX_EVENT_AP_ENABLED;
        }
        g_clear_error(&err);
    } else {
        g_warning("WiFi is in invalid state 0x%x", state);
    }
    d->ap->state_event(result);
}

// Shuts down what lumbrin_toggle_wifi started. A failing step does not stop the later ones, so a
// stuck access point still gets its web server disabled and its session tokens removed.
gboolean lumbrin_wifi_inactivity(ldx_util_timer* timer, const char*, gpointer data)
{
    auto* d = static_cast<lumbrin_daemon*>(data);
    g_message("Disabling WiFI after %u seconds of inactivity", d->wifi_inactivity_s);
    GError* err = nullptr;
    bool ok = true;
    // Kept apart from ok because only a failed radio switch-off leads to a retry. A web server or
    // token failure is just reported through the final event.
    bool ap_off = true;
    if (!d->ap->set_ap_enabled(false, &err)) {
        g_warning("Could not disable AP after timeout: %s", msg(err));
        g_clear_error(&err);
        ok = ap_off = false;
    }
    if (!d->ap->webserver_disable(&err)) {
        g_warning("Could not disable AP after timeout: %s", msg(err));
        g_clear_error(&err);
        ok = false;
    }
    d->ap->collectors(false);
    if (!d->ap->clear_session_tokens(&err)) {
        g_warning("Could not cleanup session tokens: %s", msg(err));
        g_clear_error(&err);
        ok = false;
    }
    // A radio that did not go off is tried again after the next inactivity time, so it is never
    // left on unattended.
    if (!ap_off) ldx_util_timer_start(timer);
    d->ap->state_event(ok ? LDX_EVENT_APP_READY : LDX_EVENT_APP_ERROR);
    return TRUE;
}

// Writes the map entries that have a pairing result to the status file. The caller must have
// checked that a status file is configured, as the optional is dereferenced without a test. The
// function takes the state lock itself and holds it through the file write.
bool lumbrin_write_status(lumbrin_daemon* d, GError** error)
{
    std::lock_guard lock(d->state.lock);
    std::vector<PairingStatusRef> entries;
    for (const auto& [id, ps] : d->state.device_map) {
        // A request nobody has used yet has no outcome to record.
        if (ps->result == LDX_PAIR_NONE) {
            g_debug("Skipping write of entry '%s' with no pairing status", id.c_str());
            continue;
        }
        entries.push_back(ps);
    }
    if (!lumbrin_config_write_status(d->options.status_file->c_str(), entries, error)) return false;
    // Set only after a successful write, so a failure keeps the time of the last good one. The
    // value is wall-clock microseconds since the epoch.
    d->last_status_write_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                  d->state.clock->wall().time_since_epoch()).count();
    return true;
}

void LumbrinHooks::keepalive() { lumbrin_connection_keepalive(d_); }
bool LumbrinHooks::state_event(uint32_t event) { return d_->ap->state_event(event); }
void LumbrinHooks::pairing_indication() { lumbrin_pairing_indication(d_); }
// Saves the status while the daemon is running. A failure is only logged, because the entries stay
// in the map and the write at exit tries them again.
void LumbrinHooks::status_changed()
{
    if (!d_->options.status_file) return;
    GError* err = nullptr;
    if (!lumbrin_write_status(d_, &err)) g_warning("Could not write configuration file: %s", msg(err));
    g_clear_error(&err);
}

// ---- the program -----------------------------------------------------------------------------

namespace {

// Needed by window_closed, whose callback takes no data pointer. It points at a local object of
// lumbrin_run, so each way out of that function resets it to null.
lumbrin_daemon* g_daemon = nullptr;

gboolean on_sigusr1(gpointer)
{
    g_message("Caught SIGUSR1, dumping state");
    ldx_wifi_dump_state();
    return G_SOURCE_CONTINUE;
}

gboolean on_termination(gpointer data)
{
    g_message("Caught termination signal, shutting down");
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    // The source stays installed after quitting because lumbrin_run removes it by id once the loop
    // ends; removing it here as well would make that later call fail with a GLib warning.
    return G_SOURCE_CONTINUE;
}

// Also runs after a failed start, so the free functions are called even for modules that were not
// initialised yet. State events must be sent before this call, since the MMI backend goes first.
void teardown(lumbrin_daemon* d, bool clean)
{
    ldx_mmi_free(clean);
    // The web server was given raw certificate pointers owned by the device map and the
    // configuration, so it is freed before either is emptied.
    ldx_webserver_free();
    ldx_request_handler_free();
    ldx_pair_free_backend();
    GError* err = nullptr;
    if (!ldx_util_clear_session_tokens(kSessionTokenDir, &err)) g_warning("Could not cleanup session tokens: %s", msg(err));
    g_clear_error(&err);
    ldx_wifi_free();
    if (d->inactivity) ldx_util_timer_destroy(d->inactivity);
    d->inactivity = nullptr;
    {
        std::lock_guard lock(d->state.lock);
        d->state.device_map.clear();
        d->state.cert_index.clear();
    }
    lumbrin_config_clear(&d->state.config);
    bwc_runtime_info_free();
}

// Tells the user that pairing has ended by evaluating the state again, rather than sending a fixed
// event.
void window_closed()
{
    if (g_daemon) lumbrin_pairing_indication(g_daemon);
}

} // namespace

int lumbrin_run(const lumbrin_options& options)
{
    lumbrin_daemon daemon;
    lumbrin_daemon* d = &daemon;
    d->options = options;
    d->state.access_level = options.access_level;
    g_daemon = d;
    g_message("Ledrix (LDX) Manager v%s", kLumbrinVersion);

    GError* err = nullptr;
    // A failed start: its line, the error event, the teardown.
    auto fail = [&](const char* line) {
        // The line is itself the format string, so each caller passes a literal with exactly one
        // %s. The message is printed before the error that owns it is freed.
        std::fprintf(stderr, line, msg(err));
        g_clear_error(&err);
        ldx_mmi_perform_state_event(LDX_EVENT_APP_ERROR);
        teardown(d, false);
        g_daemon = nullptr;
        return 1;
    };

    // Does not use fail, because that sends an event through the MMI backend, which does not exist
    // at this point.
    if (!ldx_mmi_init(&err)) {
        std::fprintf(stderr, "Unable to initialise MMI backend: %s\n", msg(err));
        g_clear_error(&err);
        g_daemon = nullptr;
        return 1;
    }
    ldx_mmi_set_feedback_enabled(!options.disable_mmi, !options.disable_mmi);

    if (!lumbrin_config_parse(options.cfg_file.c_str(), &d->state.config, &err))
        return fail("Unable to parse configuration: %s\n");
    // Disabled by policy is a normal end with exit code 0, reached before any WiFi, pairing or web
    // server backend is started.
    if (!d->state.config.enabled) {
        g_message("Lumbrin is disabled by policy. Terminating");
        ldx_mmi_perform_state_event(LDX_EVENT_APP_SHUTDOWN);
        teardown(d, false);
        g_daemon = nullptr;
        return 0;
    }

    // The location setting is optional: without a bus or a usable answer the daemon logs a
    // warning, keeps the default and carries on.
    if (auto bus = bwc::dbus::system_bus(); bus) {
        auto v = bwc::dbus::get_property(bus->get(), kTolmundName, kTolmundPath, kTolmundInterface, "enabled",
                                         kTolmundTimeoutMs);
        // The type is checked first because g_variant_get_boolean may only be used on a boolean
        // variant.
        if (v && v->is_of_type("b")) {
            d->state.location_data = g_variant_get_boolean(v->get());
            g_message("Location data is %s", d->state.location_data ? "enabled" : "disabled");
        } else {
            g_warning("Could not fetch status of GPS-recorder: %s",
                      v ? "unexpected type of 'enabled'" : v.error().message().c_str());
        }
    } else {
        g_warning("Could not fetch status of GPS-recorder: %s", bus.error().message().c_str());
    }

    // Stays empty when no status file is configured or none exists yet, and the map is then built
    // from the configuration alone. A file that exists but cannot be read stops the start.
    std::vector<PairingStatusRef> status;
    if (!options.status_file) {
        g_message("No LDX status file was %s", "supplied");
    } else if (!g_file_test(options.status_file->c_str(), G_FILE_TEST_EXISTS)) {
        g_message("No LDX status file was %s", "found");
    } else if (!lumbrin_config_read_status(options.status_file->c_str(), &status, &err)) {
        return fail("Could not initialise device map: %s\n");
    }
    if (!lumbrin_config_init_status_hash(&d->state.device_map, d->state.config, status, &err))
        return fail("Could not initialise device map: %s\n");
    if (!lumbrin_refresh_cli_cert_hash(&d->state)) return fail("Could not initialise client cert hash: %s\n");

    ldx_mmi_register_key_event_watch(LDX_KEY_EVENT_TOGGLE_WIFI, &lumbrin_toggle_wifi, d);

    ldx_wifi_config wifi{d->state.config.ssid, d->state.config.passphrase, d->state.config.hidden,
                         d->state.config.channel};
    if (!ldx_wifi_init_backend(wifi, &err)) return fail("Unable to initiailise WiFI backend: %s\n");

    // The setting is in seconds and the timer takes milliseconds, so 300 becomes 300000. With 0 no
    // timer is made, and WiFi is not switched off for inactivity.
    if (d->wifi_inactivity_s) {
        d->inactivity = ldx_util_timer_new(kInactivityTimerName, LDX_TIMER_READY, d->wifi_inactivity_s * 1000, false,
                                           &lumbrin_wifi_inactivity, d, *d->loop);
        g_message("WiFi inactivity timer is set to %d seconds", int(d->wifi_inactivity_s));
    }

    PairBackendConfig pair;
    pair.undocking_time = d->state.config.undocking_time;
    pair.pairing_timeout_s = options.pairing_timeout_s;
    pair.pin_attempts = d->pin_attempts;
    pair.on_window_closed = &window_closed;
    // These are borrowed pointers; the references held in the device map keep the certificates
    // alive.
    std::vector<lumbrin_cert*> clients;
    for (const auto& [id, ps] : d->state.device_map) {
        // One entry can supply both a request and a client certificate. A device without a
        // certificate is left out, so the web server is not handed a null pointer.
        if (ps->request) pair.requests.push_back(ps->request);
        if (ps->device && ps->device->cert) clients.push_back(ps->device->cert.get());
    }
    if (!ldx_pair_init_backend(&pair, &err)) return fail("Unable to setup pairing backend: %s\n");
    if (!ldx_webserver_backend_init(d->state.config.server_cert.get(), clients, options.access_level, &err))
        return fail("Unable to initialise webserver: %s\n");
    if (!ldx_request_handler_init(&d->state, &err)) return fail("Unable to setup request handler: %s\n");
    if (!bwc_runtime_info_init(&d->state.runtime, &err)) return fail("Unable to setup runtime info collector: %s\n");

    d->main_loop = g_main_loop_new(nullptr, FALSE);
    // GLib runs these handlers from the main loop and not in signal context, so they may log and
    // call GLib freely.
    const guint usr1 = g_unix_signal_add(SIGUSR1, &on_sigusr1, nullptr);
    const guint term = g_unix_signal_add(SIGTERM, &on_termination, d->main_loop);
    const guint intr = g_unix_signal_add(SIGINT, &on_termination, d->main_loop);
    ldx_mmi_perform_state_event(LDX_EVENT_APP_READY);
    g_message("Starting main loop....");
    g_main_loop_run(d->main_loop);
    g_message("Left main loop");
    g_source_remove(usr1);
    g_source_remove(term);
    g_source_remove(intr);
    g_main_loop_unref(d->main_loop);
    d->main_loop = nullptr;

    // From here on this records whether the state was saved, and it decides the last event, the
    // teardown argument and the exit code.
    bool clean = true;
    if (options.status_file) {
        if (!lumbrin_write_status(d, &err)) {
            g_warning("Could not write configuration file: %s", msg(err));
            g_clear_error(&err);
            clean = false;
        }
    } else {
        g_message("No status file provided, state will not be written");
    }
    ldx_mmi_perform_state_event(clean ? LDX_EVENT_APP_SHUTDOWN : LDX_EVENT_APP_ERROR);
    teardown(d, clean);
    g_daemon = nullptr;
    return clean ? 0 : 1;
}

} // namespace lumbrin
