/*
 * Brings up the simulator for a test and answers common questions about its state. start_sim
 * launches the process, waits for the control name and only then connects a Control, which the
 * other helpers take to read values and the call log. Those helpers don't report errors: a failed
 * query looks like an empty list, false or 0.
 */
#include "sim/platform/control/testing.h"

#include <algorithm>

namespace bwc::sim {

Result<RunningSim> start_sim(const std::vector<std::string>& args, harness::Millis timeout)
{
    std::vector<std::string> argv{kInstalledPath};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = harness::Process::start({.argv = argv});
    if (!p) return fail(p.error());
    // The error carries the tail of the process output, taken while `p` still exists.
    if (auto r = harness::wait_for_bus_name("com.norv.sim.Platform1", timeout); !r)
        return fail(Error::wrapf(std::move(r.error()), "sim-platform did not come up (%s)",
                                 (*p)->tail(5).c_str()));
    auto bus = dbus::system_bus();
    if (!bus) return fail(bus.error());
    Control control(bus->get());
    return RunningSim{std::move(*p), std::move(*bus), std::move(control)};
}

std::vector<std::string> strv_value(const Control& control, const std::string& key)
{
    std::vector<std::string> out;
    auto v = control.value(key);
    // A missing key and a value of another type both give an empty list.
    if (!v || !g_variant_is_of_type(v->get(), G_VARIANT_TYPE_STRING_ARRAY)) return out;
    GVariantIter it;
    const char* s;
    g_variant_iter_init(&it, v->get());
    while (g_variant_iter_next(&it, "&s", &s)) out.push_back(s);
    return out;
}

bool led_in_force(const Control& control, const std::string& state)
{
    auto states = strv_value(control, "led.States");
    return std::find(states.begin(), states.end(), state) != states.end();
}

int count_calls(const Control& control, const std::string& name)
{
    int n = 0;
    auto calls = control.calls();
    if (!calls) return 0;
    for (const auto& c : *calls) {
        std::string iface = c.interface_name;
        // Drops the 9 characters of "com.norv.", so "com.norv.bwc.Velmar" becomes "bwc.Velmar".
        // Other interfaces keep their full name, as in "org.freedesktop.DBus.Properties.Get".
        if (iface.rfind("com.norv.", 0) == 0) iface = iface.substr(9);
        // The joined name is compared as a whole, and the result adds 0 or 1.
        n += iface + "." + c.method == name;
    }
    return n;
}

} // namespace bwc::sim
