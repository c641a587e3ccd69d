// mellrane: the LED intensity service on the system bus.
#include "mellrane.h"

#include <cstdlib>

namespace {

using namespace bwc::mellrane;

struct App {
    Service* service = nullptr;
};

// GLib calls this before it requests the name, so the object is exported by the time clients can
// find the name. A failed export is only logged.
void on_bus(GDBusConnection* bus, const gchar*, gpointer data)
{
    auto* app = static_cast<App*>(data);
    if (auto ok = app->service->export_on(bus); !ok)
        g_warning("Could not register '%s' object: %s", kObjectPath, ok.error().message().c_str());
}

void on_name(GDBusConnection* bus, const gchar* name, gpointer data)
{
    g_message("Bus name %s acquired.", name);
    static_cast<App*>(data)->service->name_acquired(bus);
}

void on_lost(GDBusConnection*, const gchar* name, gpointer)
{
    // g_error is fatal: it logs the message and aborts the process. GLib also comes here when no
    // bus connection could be made.
    g_error("Name: %s lost!", name);
}

} // namespace

int main(int argc, char** argv)
{
    gboolean debug_overlay = FALSE;
    GOptionEntry entries[] = {
        {"debug-overlay", 'o', 0, G_OPTION_ARG_NONE, &debug_overlay, "Enable debug overlay",
         nullptr},
        {},
    };
    GOptionContext* ctx = g_option_context_new("- BWC LEDs intensity control");
    g_option_context_add_main_entries(ctx, entries, nullptr);
    bwc::GErrorSlot err;
    if (!g_option_context_parse(ctx, &argc, &argv, err.out())) {
        g_warning("Command argv parse failed: %s", err.message());
        g_option_context_free(ctx);
        return 1;
    }
    g_option_context_free(ctx);

    // driver is declared before service, so it is destroyed after the service that was given it.
    dc::Driver driver;
    Service service(driver, debug_overlay);
    App app{&service};
    // This only starts the request; the callbacks are dispatched later from the main context, with
    // app passed as their data.
    guint owner = g_bus_own_name(G_BUS_TYPE_SYSTEM, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE, &on_bus,
                                 &on_name, &on_lost, &app, nullptr);
    if (!init_driver(driver)) {
        g_warning("datacache_init failed!");
        g_bus_unown_name(owner);
        return 1;
    }
    service.start();
    bwc::MainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
    g_main_loop_run(loop.get());
    return 0;
}
