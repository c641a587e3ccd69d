/*
 * Holds the tool's logic apart from the bus and the device, which it reaches through System.
 * parse_args turns the command line into Options or into a refusal that the caller shows with
 * usage(). For one-shot runs, run_get and run_set query the system, append their text to the
 * caller's strings and return the exit status. For listening, Listener::on_event maps the dock
 * position to a target state and requests it if the current state calls for that; a successful
 * change sets changed_ and asks the main loop to quit.
 */
#include "tarvish.h"

#include <glib.h>

#include <cstring>

namespace bwc::tarvish {

namespace {

// Indexed by the state number: 1 is DOCKED and 2 is OPERATION, the same numbers that
// parse_new_state returns and on_event uses as targets. Reordering the names would mislabel
// states.
constexpr const char* kStateNames[] = {"ACTIVATION", "DOCKED", "OPERATION", "UNKNOWN"};
// Must stay in the order of the Format enumerators, since format_name and parse_format convert
// between index and enumerator directly.
constexpr const char* kFormatNames[] = {"DEFAULT", "NONE", "RAW", "SCRIPT"};
constexpr const char* kSummary = "- Dock event listener";

const char* dock_word(bool docked) { return docked ? "DOCKED" : "UNDOCKED"; }

// Command-line values filled by GOptionContext.
struct Args {
    // GOption writes through pointers to these as gboolean, which is an int, so they cannot be
    // bool.
    gboolean listen = FALSE, get = FALSE, get_state = FALSE, get_docked = FALSE, force = FALSE,
             no_feedback = FALSE, help = FALSE;
    char* set_state = nullptr;
    char* output = nullptr;
    // The option parser allocates the strings. Freeing them here covers the early returns in
    // parse_args too; g_free accepts the null of an option not given.
    ~Args()
    {
        g_free(set_state);
        g_free(output);
    }
};

// The context copies the entries array but keeps the pointers into *a, so a must live until
// parsing is over. The caller frees the context.
GOptionContext* make_context(Args* a)
{
    const GOptionEntry entries[] = {
        {"listen", 'l', 0, G_OPTION_ARG_NONE, &a->listen, "Listen for dock change events (default)", nullptr},
        {"get-state", 'g', 0, G_OPTION_ARG_NONE, &a->get, "Get BWC operating and docking state", nullptr},
        {"set-state", 's', 0, G_OPTION_ARG_STRING, &a->set_state, "Set BWC operating state", "<new state>"},
        {"get-operating-state", 'm', 0, G_OPTION_ARG_NONE, &a->get_state, "Get only BWC operating state", nullptr},
        {"get-docked-state", 'd', 0, G_OPTION_ARG_NONE, &a->get_docked, "Get only BWC docking state", nullptr},
        {"force", 'f', 0, G_OPTION_ARG_NONE, &a->force, "Force the state change regardless of the current state", nullptr},
        {"output-format", 'o', 0, G_OPTION_ARG_STRING, &a->output, "Program output format", "<output mode>"},
        {"no-feedback", 'n', 0, G_OPTION_ARG_NONE, &a->no_feedback, "No beep or vibration on docking", nullptr},
        {"help", 'h', 0, G_OPTION_ARG_NONE, &a->help, "This useful help text", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    GOptionContext* ctx = g_option_context_new(kSummary);
    // GLib's built-in help would print and exit by itself. With it off, --help is an ordinary flag
    // and main prints the usage with the extra lists.
    g_option_context_set_help_enabled(ctx, FALSE);
    g_option_context_add_main_entries(ctx, entries, nullptr);
    return ctx;
}

bool iequals(const std::string& a, const char* b)
{
    // Compares without regard to ASCII case, whatever the locale.
    return g_ascii_strcasecmp(a.c_str(), b) == 0;
}

} // namespace

const char* state_name(uint32_t state) { return state < 4 ? kStateNames[state] : "<INVALID>"; }

const char* format_name(Format f) { return kFormatNames[int(f)]; }

std::optional<Format> parse_format(const std::string& word)
{
    // The index becomes the enumerator: "raw" matches RAW at index 2 and gives Format(2).
    for (int i = 0; i < 4; ++i)
        if (iequals(word, kFormatNames[i])) return Format(i);
    return std::nullopt;
}

// Takes a name in any case or the exact digit: "Docked" and "1" both give 1. The other known
// states, such as "activation" or "0", are refused because they cannot be requested.
std::optional<uint32_t> parse_new_state(const std::string& word)
{
    if (iequals(word, "docked") || word == "1") return 1u;
    if (iequals(word, "operation") || word == "2") return 2u;
    return std::nullopt;
}

std::string usage(const std::string& message)
{
    // Needed only because the entries must point somewhere; nothing is parsed here.
    Args a;
    GOptionContext* ctx = make_context(&a);
    char* help = g_option_context_get_help(ctx, TRUE, nullptr);
    g_option_context_free(ctx);
    std::string out = "tarvish version " BWC_VERSION "\n";
    if (!message.empty()) out += "Error: " + message + "\n";
    out += "\n";
    out += help;
    g_free(help);
    out += "Valid operating states:\n";
    // Lists each state that can be reported, which is more than --set-state accepts.
    for (const char* s : kStateNames) out += std::string("  ") + s + "\n";
    out += "Valid output formats\n";
    for (const char* s : kFormatNames) out += std::string("  ") + s + "\n";
    return out;
}

Parsed parse_args(int argc, char** argv)
{
    Args a;
    GOptionContext* ctx = make_context(&a);
    GError* err = nullptr;
    // GOptionContext rearranges the vector it gets; give it a copy.
    std::vector<char*> args(argv, argv + argc);
    int n = argc;
    char** v = args.data();
    // On success n and v describe what is left over: v[0] is still the program name, so n above 1
    // means an argument that no option took, and v[1] is the first of them.
    bool ok = g_option_context_parse(ctx, &n, &v, &err);
    g_option_context_free(ctx);
    Parsed p;
    // Returns with options still empty, which is how the caller recognises a refusal.
    auto refuse = [&p](std::string message) {
        p.message = std::move(message);
        p.status = 1;
        return p;
    };
    if (!ok) {
        std::string message = err->message;
        g_error_free(err);
        return refuse(message);
    }
    if (a.help) return p; // usage, status 0
    if (n > 1) return refuse(std::string("Unexpected argument: ") + v[1]);
    Options o;
    // --get-state equals giving both single queries, so the flags are combined and naming them
    // together is no conflict.
    if (a.get) o.get_flags |= kGetDocking | kGetState;
    if (a.get_docked) o.get_flags |= kGetDocking;
    if (a.get_state) o.get_flags |= kGetState;
    // Query, set and listen exclude each other in pairs. After this check at most one of them
    // remains, so the order of the branches that choose the mode does not decide between
    // conflicting requests.
    if ((o.get_flags && (a.set_state || a.listen)) || (a.listen && a.set_state))
        return refuse("Invalid argument combination");
    if (a.set_state) {
        auto s = parse_new_state(a.set_state);
        if (!s) return refuse("Invalid BWC state");
        o.new_state = *s;
    }
    if (a.output) {
        auto f = parse_format(a.output);
        if (!f) return refuse("Invalid output format");
        o.format = *f;
    }
    o.force = a.force;
    o.no_feedback = a.no_feedback;
    if (a.listen) {
        o.mode = Mode::Listen;
    } else if (o.get_flags) {
        // Dropping a flag here also saves a bus call: with -g -o raw, run_get asks only for the
        // dock switch, so the output does not depend on the operating state being readable.
        o.mode = Mode::Get;
        // RAW prints one word: with both flags, the docking status.
        if (o.format == Format::Raw && o.get_flags == (kGetDocking | kGetState)) o.get_flags = kGetDocking;
    } else if (a.set_state) {
        o.mode = Mode::Set;
    } else {
        o.mode = Mode::Listen;
        o.defaulted_to_listen = true;
    }
    p.options = o;
    return p;
}

// Formats only what the flags ask for; an argument whose flag is missing is ignored, so run_get
// may pass a placeholder for it.
std::string format_get(const Options& o, uint32_t state, bool docked)
{
    const bool want_state = o.get_flags & kGetState;
    const bool want_dock = o.get_flags & kGetDocking;
    switch (o.format) {
    // Ends with an empty line. State 1 while docked gives "Current BWC state: DOCKED (0x1)", then
    // "   Docking status: DOCKED", then the blank line.
    case Format::Default: {
        std::string out;
        if (want_state) out += strprintf("Current BWC state: %s (0x%x)\n", state_name(state), state);
        if (want_dock) out += strprintf("   Docking status: %s\n", dock_word(docked));
        return out + "\n";
    }
    // Prints nothing, but run_get has still made its queries, so the exit status tells whether
    // they worked.
    case Format::None:
        return {};
    case Format::Raw:
        if (want_dock) return dock_word(docked);
        if (want_state) return state_name(state);
        return {};
    // One NAME=value pair per line, for example BWC_STATE=OPERATION and DOCKED_STATE=UNDOCKED.
    case Format::Script: {
        std::string out;
        if (want_state) out += strprintf("BWC_STATE=%s\n", state_name(state));
        if (want_dock) out += strprintf("DOCKED_STATE=%s\n", dock_word(docked));
        return out;
    }
    }
    return {};
}

// The same text as the default format with both flags. run_set uses it whatever output format was
// chosen.
std::string format_current(uint32_t state, bool docked)
{
    return strprintf("Current BWC state: %s (0x%x)\n   Docking status: %s\n\n", state_name(state),
                     state, dock_word(docked));
}

// Queries just what the flags ask for. On the first failure it returns 1 with out unchanged, so no
// partial result is printed.
int run_get(System& sys, const Options& o, std::string& out, std::string& err)
{
    uint32_t state = kUnknownState;
    bool docked = false;
    if (o.get_flags & kGetState) {
        auto s = sys.get_state();
        if (!s) {
            err += strprintf("Could not get BWC state: fetch BWC state: %s\n", s.error().message().c_str());
            return 1;
        }
        state = *s;
    }
    if (o.get_flags & kGetDocking) {
        auto d = sys.docked();
        if (!d) {
            err += strprintf("Could not get BWC state: fetch docking status: %s\n",
                             d.error().message().c_str());
            return 1;
        }
        docked = *d;
    }
    out += format_get(o, state, docked);
    return 0;
}

// Both values are read before anything is changed, so a failed query leaves the state alone. The
// docking status is only shown; it does not affect whether the change is requested.
int run_set(System& sys, const Options& o, std::string& out, std::string& err)
{
    auto s = sys.get_state();
    if (!s) {
        err += strprintf("Could not set BWC state: fetch BWC state: %s\n", s.error().message().c_str());
        return 1;
    }
    auto d = sys.docked();
    if (!d) {
        err += strprintf("Could not set BWC state: fetch docking status: %s\n",
                         d.error().message().c_str());
        return 1;
    }
    out += format_current(*s, *d);
    // Already being in the wanted state counts as success and makes no request. With force, the
    // request is sent even then.
    if (*s == o.new_state && !o.force) {
        out += "Current state matches new state, aborting\n";
        return 0;
    }
    // Added before the request, so the attempt appears in the output even when it fails.
    out += strprintf("Attempting to change state: %s -> %s\n", state_name(*s), state_name(o.new_state));
    if (auto ok = sys.change_state(o.new_state); !ok) {
        err += strprintf("Could not set BWC state: %s\n", ok.error().message().c_str());
        return 1;
    }
    return 0;
}

void Listener::on_event(int64_t sec, int64_t usec, uint16_t type, uint16_t code, uint32_t kind,
                        int32_t value)
{
    if (type != kSwitchType && code != kDockSwitch) {
        g_message("Spurious event code %u type %u detected", unsigned(code), unsigned(type));
        return;
    }
    g_message("DOCK STATE CHANGE time=%ld.%06ld trigger=0x%x value=%d", long(sec), long(usec),
              unsigned(kind), int(value));
    // The same position may be reported more than once; a repeat is dropped before any bus call.
    if (value == last_value_) return;
    auto state = sys_.get_state();
    if (!state) {
        // Remembered even though the query failed, so a repeat of this value does not try again;
        // the next different value does.
        last_value_ = value;
        g_warning("Failed to process state change machine: %s", state.error().message().c_str());
        return;
    }
    const bool docking = value != 0;
    // Docked asks for state 1 and undocked for state 2. For example, value 1 in state 2 requests
    // 1, while value 0 in state 2 already matches and ends in the next branch.
    const uint32_t target = docking ? 1 : 2;
    if (*state == target) {
        g_message("BWC is %s and already in the correct state 0x%x (%s)",
                  docking ? "docked" : "undocked", *state, state_name(*state));
        // Nothing was changed, so changed_ stays as it is and the listener goes on waiting.
        last_value_ = value;
        return;
    }
    // A camera that has not been activated yet stays in activation whatever the dock does: only
    // the activation program moves it on.
    if (*state == 0) {
        g_message("BWC is %s in state 0x%x (%s); dock changes do not leave activation",
                  docking ? "docked" : "undocked", *state, state_name(*state));
        last_value_ = value;
        return;
    }
    g_message("State change '%s' -> '%s' ...", state_name(*state), state_name(target));
    // Feedback belongs to docking alone and comes before the state request. A failed action is
    // only logged; the remaining actions and the state change still follow.
    if (docking && !no_feedback_) {
        for (const auto& action : kDockFeedback)
            if (auto ok = sys_.feedback(action); !ok)
                g_warning("Unable to perform feedback (%s), %s", action.c_str(),
                          ok.error().message().c_str());
    }
    // Stored before the request, so a failed change is not retried for the same position. The
    // listener keeps running and acts on the next different value.
    last_value_ = value;
    if (auto ok = sys_.change_state(target); !ok) {
        g_warning("Failed to process state change machine: %s", ok.error().message().c_str());
        return;
    }
    g_message("State change detected; quitting mainloop");
    // Set before quitting because the event may arrive while the device is still being opened: the
    // loop is not running then, and main relies on this flag to skip it.
    changed_ = true;
    if (quit_) quit_();
}

} // namespace bwc::tarvish
