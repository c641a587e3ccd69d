#include "sim/platform/control/testing.h"

namespace bwc::sim {

Result<RunningSim> start_sim(const std::vector<std::string>& args, harness::Millis timeout)
{
    std::vector<std::string> argv{kInstalledPath};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = harness::Process::start({.argv = argv});
    if (!p) return fail(p.error());
    if (auto r = harness::wait_for_bus_name("com.norv.sim.Platform1", timeout); !r)
        return fail(Error::wrapf(std::move(r.error()), "sim-platform did not come up (%s)",
                                 (*p)->tail(5).c_str()));
    auto bus = dbus::system_bus();
    if (!bus) return fail(bus.error());
    Control control(bus->get());
    return RunningSim{std::move(*p), std::move(*bus), std::move(control)};
}

} // namespace bwc::sim
