// sim-platform: plays the camera platform's bus services on the system bus.
#include "sim/platform/sim.h"

#include <glib-unix.h>
#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace {

void usage(FILE* out)
{
    std::fprintf(out,
                 "Usage: sim-platform [--enable SERVICE]... [--disable SERVICE]... [--value KEY=VALUE]...\n"
                 "                    [--unit UNIT:ACTION=COMMAND]... [--verbose]\n"
                 "       sim-platform --list\n"
                 "Plays the camera platform's bus services on the system bus, records every call\n"
                 "and serves the control interface com.norv.sim.Platform1.\n\n"
                 "  --enable SERVICE   also start SERVICE, one that is off unless asked for\n"
                 "                     (marked \"opt-in\" in --list); may be repeated\n"
                 "  --disable SERVICE  do not start SERVICE (see --list); may be repeated\n"
                 "  --value KEY=VALUE  start with KEY set to VALUE, a GVariant text such as\n"
                 "                     \"'bwc-running.target'\" or \"0.5\"; may be repeated\n"
                 "  --unit UNIT:ACTION=COMMAND\n"
                 "                     make ACTION (start, stop, restart) of UNIT through\n"
                 "                     com.norv.Pordane run COMMAND (/bin/sh -c), answered when it\n"
                 "                     ends (non-zero: an error); may be repeated\n"
                 "  --verbose          print every platform call as it arrives\n"
                 "  --list             list the services and exit\n"
                 "  --help             show this text\n");
}

} // namespace

// Exit status is 0 for --help, --list and a normal stop, 1 when the bus, a service or the control
// interface fails to start, and 2 when an argument is rejected, including values that can only be
// checked once the services run.
int main(int argc, char** argv)
{
    std::set<std::string> disabled, enabled;
    std::vector<std::pair<std::string, std::string>> values;
    std::map<std::string, std::string> units;
    bool verbose = false;
    // Arguments are taken left to right, so --help and --list return before anything after them is
    // checked. An option that needs an operand matches only when one follows; a trailing "--value"
    // therefore ends in the unknown argument branch.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--verbose" || a == "-v") {
            verbose = true;
        } else if (a == "--list") {
            for (const auto& s : bwc::sim::services())
                std::printf("%-12s %s%s\n", s.name, s.summary, s.opt_in ? " (opt-in: --enable)" : "");
            return 0;
        } else if (a == "--unit" && i + 1 < argc) {
            std::string v = argv[++i];
            auto eq = v.find('=');
            auto colon = v.find(':');
            // Both searches find the first match, and npos compares greater than any position, so
            // a missing colon leaves the action empty and the check below refuses it.
            // "a.service:start=echo x=1" has its colon at 9 and its equals sign at 15, which gives
            // the action "start" and the command "echo x=1".
            std::string action = colon < eq ? v.substr(colon + 1, eq - colon - 1) : "";
            if (eq == std::string::npos || colon == 0 || colon > eq ||
                (action != "start" && action != "stop" && action != "restart")) {
                std::fprintf(stderr, "sim-platform: --unit needs UNIT:ACTION=COMMAND (start, stop, restart), got '%s'\n",
                             v.c_str());
                return 2;
            }
            // The key keeps unit and action together, "a.service:start". Repeating the same pair
            // replaces the earlier command.
            units[v.substr(0, eq)] = v.substr(eq + 1);
        } else if ((a == "--disable" || a == "--enable" || a == "--value") && i + 1 < argc) {
            std::string v = argv[++i];
            if (a == "--disable") {
                disabled.insert(v);
            } else if (a == "--enable") {
                enabled.insert(v);
            } else {
                // Splits at the first equals sign, so the value text may contain more of them; an
                // empty key is refused.
                auto eq = v.find('=');
                if (eq == std::string::npos || eq == 0) {
                    std::fprintf(stderr, "sim-platform: --value needs KEY=VALUE, got '%s'\n", v.c_str());
                    return 2;
                }
                // Kept as text in command line order; parsing waits until the services have
                // started.
                values.emplace_back(v.substr(0, eq), v.substr(eq + 1));
            }
        } else {
            std::fprintf(stderr, "sim-platform: unknown argument '%s'\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    // Names are checked before the bus is touched, so a misspelt service ends the program with
    // nothing started. Looping over pointers lets the body tell which set it is in.
    for (const auto* named : {&disabled, &enabled}) {
        for (const auto& d : *named) {
            bool known = false;
            for (const auto& s : bwc::sim::services()) known = known || d == s.name;
            if (!known) {
                std::fprintf(stderr, "sim-platform: no service '%s' (see --list)\n", d.c_str());
                return 2;
            }
            // A conflict shows up from either set, so testing it in the enabled pass alone is
            // enough.
            if (named == &enabled && disabled.count(d)) {
                std::fprintf(stderr, "sim-platform: service '%s' both enabled and disabled\n", d.c_str());
                return 2;
            }
        }
    }

    auto bus = bwc::dbus::system_bus();
    if (!bus) {
        std::fprintf(stderr, "sim-platform: %s\n", bus.error().message().c_str());
        return 1;
    }
    bwc::sim::Sim sim(std::move(*bus));
    sim.set_verbose(verbose);
    // An opt-in service needs --enable, the others start unless disabled; --enable on a service
    // that is not opt-in changes nothing. The first failure ends the program.
    for (const auto& s : bwc::sim::services()) {
        if (disabled.count(s.name) || (s.opt_in && !enabled.count(s.name))) continue;
        if (auto r = s.start(sim); !r) {
            std::fprintf(stderr, "sim-platform: service %s: %s\n", s.name, r.error().message().c_str());
            return 1;
        }
        // Reached after a successful start only, so skipped services are not added.
        sim.add_running(s.name, s.summary);
    }
    // Must follow the service starts, which define the defaults that these values replace.
    for (const auto& [key, text] : values) {
        bwc::GErrorSlot err;
        // With no expected type given, the text decides the type: "11" parses as int32, so
        // acs.Channel, sent as "n", has to be written "int16 11".
        GVariant* v = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, err.out());
        if (!v) {
            std::fprintf(stderr, "sim-platform: --value %s: %s\n", key.c_str(), err.message());
            return 2;
        }
        if (auto r = sim.set(key, bwc::Variant(v)); !r) {
            std::fprintf(stderr, "sim-platform: --value %s: %s\n", key.c_str(), r.error().message().c_str());
            return 2;
        }
    }
    // Without --unit the value is not set here at all, rather than being set to an empty map.
    if (!units.empty()) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
        for (const auto& [key, cmd] : units) g_variant_builder_add(&b, "{ss}", key.c_str(), cmd.c_str());
        // g_variant_builder_end returns a floating reference; sinking it hands Variant a full one,
        // as g_variant_parse does above.
        if (auto r = sim.set("pordane.UnitCommands", bwc::Variant(g_variant_ref_sink(g_variant_builder_end(&b)))); !r) {
            std::fprintf(stderr, "sim-platform: --unit: %s\n", r.error().message().c_str());
            return 2;
        }
    }
    if (auto r = sim.start_control(); !r) {
        std::fprintf(stderr, "sim-platform: %s\n", r.error().message().c_str());
        return 1;
    }

    bwc::MainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
    // GLib runs this from the main loop and not in signal context, so calling g_main_loop_quit is
    // allowed. Returning G_SOURCE_CONTINUE keeps the source, and with it the id held by the guard,
    // valid until the end of main.
    auto quit = [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_CONTINUE;
    };
    // Installed before readiness is announced, so a SIGTERM sent as soon as the ready line appears
    // still ends the loop normally.
    bwc::SourceGuard term(g_unix_signal_add(SIGTERM, quit, loop.get()));
    bwc::SourceGuard intr(g_unix_signal_add(SIGINT, quit, loop.get()));
    std::printf("sim-platform: ready\n");
    // Piped stdout is block buffered; without the flush, a process waiting for the ready line
    // would not see it while the loop runs.
    std::fflush(stdout);
    // Does nothing when NOTIFY_SOCKET is unset, so the program also runs outside systemd.
    sd_notify(0, "READY=1");
    g_main_loop_run(loop.get());
    return 0;
}
