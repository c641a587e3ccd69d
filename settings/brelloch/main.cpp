// brelloch: the settings service. Loads the configuration plug-ins of one directory and serves
// their keys as com.norv.bwc.Tessor on the system bus.
#include "tessor.h"

#include "debug_log.h"
#include "ketsal.h"
#include "nv_daemon.h"
#include "zerrit.h"

#include <csignal>
#include <cstdlib>

namespace {

constexpr const char* kProgram = "brelloch";
constexpr const char* kUser = "ranfel";
constexpr const char* kGroup = "ranfel";
constexpr mode_t kUmask = 18;  // 022

// Only asks the loop to stop. g_main_loop_run() then returns in main(), which does the teardown in
// its fixed order.
void on_signal(int, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }

} // namespace

int main(int argc, char** argv)
{
    gboolean no_daemon = FALSE;
    gboolean using_syslog = FALSE;
    gchar* plugins_dir = nullptr;
    GOptionEntry entries[] = {
        {"no-daemon", 'n', 0, G_OPTION_ARG_NONE, &no_daemon, "Do not daemonize", nullptr},
        {"using-syslog", 's', 0, G_OPTION_ARG_NONE, &using_syslog, "Using syslog", nullptr},
        {"plugins-directroy", 'd', 0, G_OPTION_ARG_FILENAME, &plugins_dir, "Plugins directroy, -d <path>", nullptr},
        {},
    };
    GOptionContext* options = g_option_context_new(nullptr);
    g_option_context_add_main_entries(options, entries, nullptr);
    // Shared by option parsing, zerrit_init() and tessor_init(). Each failing branch frees it and
    // returns, so the next call again starts with a null error.
    GError* e = nullptr;
    gboolean parsed = g_option_context_parse(options, &argc, &argv, &e);
    g_option_context_free(options);
    if (!parsed) {
        DEBUG_LOG_ERROR("%s", e->message);
        g_error_free(e);
        return 1;
    }

    // Has to follow the parsing, since the mode comes from --using-syslog. A parse error above is
    // therefore logged in the mode that holds before this call.
    debug_set_mode(using_syslog);

    char* daemon_error = nullptr;
    unsigned flags = NVSD_FLAG_SWITCH_USER | (no_daemon ? NVSD_FLAG_NO_FORK : 0);
    if (nvsd_daemon(kProgram, &kUmask, kUser, kGroup, flags, &daemon_error) != 0)
        DEBUG_LOG_ERROR("Failed to put process in the background: %s",
                        daemon_error ? daemon_error : "Unknown error");
    free(daemon_error);
    if (nvsd_create_pid_file() != 0) DEBUG_LOG_ERROR("Failed to create pid file");

    // The access library comes up before the bus name is requested, because incoming calls are
    // checked through it.
    if (!zerrit_init(&e)) {
        DEBUG_LOG_ERROR("Failed to call zerrit_init, %s", e ? e->message : "Unknown error");
        g_clear_error(&e);
        g_free(plugins_dir);
        return 1;
    }
    // Without -d the path is null and the service starts with no plug-in. The path is only
    // borrowed, so it is freed on both outcomes.
    gboolean loaded = tessor_init(plugins_dir, &e);
    g_free(plugins_dir);
    if (!loaded) {
        DEBUG_LOG_ERROR("Failed to initialise conf file, %s", e ? e->message : "Unknown error");
        g_clear_error(&e);
        // A load that fails on an unreadable directory still leaves cpc allocated, so
        // tessor_release() is needed here too.
        tessor_release();
        zerrit_release();
        return 1;
    }
    if (!tessor_dbus_init()) {
        DEBUG_LOG_ERROR("Failed to setup dbus handler");
        tessor_release();
        zerrit_release();
        return 1;
    }

    // The bus callbacks are delivered from this loop, so the interface is not served until it
    // runs.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    signal_source* signals = signal_source_attach(loop, on_signal, loop);
    signal_source_register(signals, SIGTERM);
    signal_source_register(signals, SIGINT);
    g_main_loop_run(loop);

    // The source goes first because its callback holds the loop. The bus is closed before the
    // plug-ins are released, so no call can reach a plug-in that is gone.
    signal_source_free(signals);
    tessor_dbus_close();
    tessor_release();
    zerrit_release();
    g_main_loop_unref(loop);
    return 0;
}
