// tarvish: the dock switch tool.
#include "tarvish.h"

#include "trovel.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <signal.h>

namespace {

using namespace bwc::tarvish;

// The system on the bus and the input device.
class BusSystem final : public System {
public:
    // The connection is borrowed, not referenced; main releases it after the last use of this
    // object.
    explicit BusSystem(GDBusConnection* bus) : bus_(bus) {}
    // Set separately because the listener needs this object before the device can be opened.
    // docked() must not be called until this has been done.
    void set_input(trovel_ctx* input) { input_ = input; }

    bwc::Result<uint32_t> get_state() override
    {
        GError* err = nullptr;
        // Properties.Get wraps its value in a variant, so the reply type is "(v)" and the real
        // type has to be checked after unpacking.
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "com.norv.Ranfel1", "/com/norv/Ranfel1", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "com.norv.Ranfel1", "State"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
        if (!reply) return failed("could not get BWC operating state, ", err);
        GVariant* v = nullptr;
        // "v" hands out a reference of its own, so the reply can be released first and v must be
        // released on each path.
        g_variant_get(reply, "(v)", &v);
        g_variant_unref(reply);
        if (!g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
            g_variant_unref(v);
            return bwc::fail("could not get BWC operating state, unexpected type of State",
                             "tarvish", -1);
        }
        uint32_t state = g_variant_get_uint32(v);
        g_variant_unref(v);
        // Values 0 to 3 pass; a reply of 4 becomes the error "invalid/unsupported state 0x4
        // returned".
        if (state >= 4)
            return bwc::fail(bwc::strprintf("invalid/unsupported state 0x%x returned", state),
                             "tarvish", -1);
        return state;
    }

    bwc::Status change_state(uint32_t state) override
    {
        // Only 1 and 2 may be requested, although get_state can also report 0 and 3. Other values
        // fail here without a bus call.
        if (state != 1 && state != 2)
            return bwc::fail(bwc::strprintf("unsupported state 0x%x", state), "tarvish", -1);
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "com.norv.Ranfel1", "/com/norv/Ranfel1", "com.norv.Ranfel1", "ChangeState",
            g_variant_new("(u)", state), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
            &err);
        // failed() returns an unexpected that holds the error; the error is taken out and wrapped
        // again to fit this method's return type.
        if (!reply) return bwc::fail(failed("could not set state, ", err).error());
        g_variant_unref(reply);
        return {};
    }

    bwc::Status feedback(const std::string& action) override
    {
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "com.norv.Plimsor", "/com/norv/Plimsor", "com.norv.Plimsor", "Action",
            g_variant_new("(s)", action.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
            nullptr, &err);
        // No prefix here, since the listener names the action in its own warning.
        if (!reply) return bwc::fail(failed("", err).error());
        g_variant_unref(reply);
        return {};
    }

    bwc::Result<bool> docked() override
    {
        // Type and code select the switch to query; trovel_get_state fills in the value, and
        // anything but zero counts as docked.
        trovel_event ev{};
        ev.type = kSwitchType;
        ev.code = kDockSwitch;
        GError* err = nullptr;
        if (!trovel_get_state(input_, &ev, &err)) {
            bwc::Error e(err->message, "tarvish", -1);
            g_error_free(err);
            return bwc::fail(std::move(e));
        }
        return ev.value != 0;
    }

private:
    // Takes ownership of err: the message is copied into the new error before err is freed, so
    // callers must not use err again. err must not be null.
    static std::unexpected<bwc::Error> failed(const char* prefix, GError* err)
    {
        bwc::Error e(std::string(prefix) + err->message, "tarvish", -1);
        g_error_free(err);
        return bwc::fail(std::move(e));
    }

    GDBusConnection* bus_;
    trovel_ctx* input_ = nullptr;
};

// The user data for on_switch. main keeps it on its stack until the device has been released, so
// the pointer stays valid for each callback.
struct ListenRun {
    GMainLoop* loop = nullptr;
    Listener* listener = nullptr;
};

void on_switch(const trovel_event* ev, void* data)
{
    auto* run = static_cast<ListenRun*>(data);
    if (run->listener)
        run->listener->on_event(ev->tv_sec, ev->tv_usec, ev->type, ev->code, ev->kind, ev->value);
}

gboolean on_signal(gpointer data)
{
    g_message("Caught termination signal");
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    // Keeps the source installed, so the g_source_remove calls in main still find it after the
    // loop has ended.
    return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char** argv)
{
    g_set_prgname("tarvish");
    Parsed parsed = parse_args(argc, argv);
    // No options means either a help request or a refused command line. Both print the usage to
    // stderr; the parser's status tells them apart.
    if (!parsed.options) {
        fputs(usage(parsed.message).c_str(), stderr);
        return parsed.status;
    }
    const Options& opts = *parsed.options;
    if (opts.defaulted_to_listen) g_message("No options supplied, entering listen mode");

    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (!bus) {
        fprintf(stderr, "Could not initialise DBus connection: %s\n", err->message);
        g_error_free(err);
        return 1;
    }

    ListenRun run;
    run.loop = g_main_loop_new(nullptr, FALSE);
    // The listener exists before the device is opened: the initial state is reported inside the
    // opening, and handling it needs only the bus.
    BusSystem sys(bus);
    // Quitting has no lasting effect while the loop is not running yet. A change made during the
    // opening is therefore noticed through changed() further down.
    Listener listener(sys, opts.no_feedback, [&run] { g_main_loop_quit(run.loop); });
    GList* regs = nullptr;
    trovel_reg dock{kDockSwitch, kSwitchType, TROVEL_KIND_INITIAL | TROVEL_KIND_ACTIVATION | TROVEL_KIND_CHANGE,
                    &on_switch, &run};
    // Get and Set register nothing and only query the switch, so opening the device cannot trigger
    // a state change in those modes.
    if (opts.mode == Mode::Listen) {
        run.listener = &listener;
        regs = g_list_append(regs, &dock);
    }
    trovel_ctx* input = trovel_init(kDevice, regs, &err);
    // Frees the list nodes only. The registration itself is on the stack and outlives the device.
    g_list_free(regs);
    int status = 0;
    if (!input) {
        fprintf(stderr, "Unable to initialise trovel: %s\n", err->message);
        g_error_free(err);
        status = 1;
    } else {
        sys.set_input(input);
        std::string out, errs;
        switch (opts.mode) {
        case Mode::Get:
            status = run_get(sys, opts, out, errs);
            break;
        case Mode::Set:
            status = run_set(sys, opts, out, errs);
            break;
        case Mode::Listen:
            // If the initial report already led to a state change, the work is done; entering the
            // loop now would wait for another event, as the quit request has already passed.
            if (!listener.changed()) {
                guint sigint = g_unix_signal_add(SIGINT, on_signal, run.loop);
                guint sigterm = g_unix_signal_add(SIGTERM, on_signal, run.loop);
                g_message("Entering main loop...");
                g_main_loop_run(run.loop);
                g_message("Left main loop");
                g_source_remove(sigint);
                g_source_remove(sigterm);
            }
            break;
        }
        // Printed on failure as well, so a failed set still shows the state it found before the
        // error text.
        fputs(out.c_str(), stdout);
        fputs(errs.c_str(), stderr);
        fflush(stdout);
        // The device goes before the loop and the bus, because its callback uses both.
        trovel_release(input);
    }
    g_main_loop_unref(run.loop);
    g_object_unref(bus);
    return status;
}
