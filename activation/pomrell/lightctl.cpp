/*
 * Sends LED state changes to the LED controller, creating a client for each call on the caller's
 * bus connection.
 */
#include "activation/pomrell/lightctl.h"

#include "devsvc/ledclient/ledclient.h"

namespace bwc::pomrell::lightctl {
namespace {

// The LED controller on the shared connection; failures are reported by the callers here.
led::Client client(GDBusConnection* bus)
{
    return led::Client(ref_object(bus), [](const std::string&) {});
}

} // namespace

Status SetLight(GDBusConnection* bus, const std::string& state)
{
    return client(bus).set_state(state, {}, G_MAXINT);
}

Status replaceState(GDBusConnection* bus, const std::vector<std::string>& set, const std::vector<std::string>& cancel)
{
    // The cause is replaced by one fixed text, so callers cannot tell failures apart.
    if (!client(bus).replace_state(set, cancel, {}, G_MAXINT)) return fail("Failed to replace LED states");
    return {};
}

Status FormattingInProgress(GDBusConnection* bus)
{
    // Two separate calls: if the first fails, format-in-progress is never requested.
    if (auto s = replaceState(bus, {}, {kNotRegistered}); !s) return s;
    return replaceState(bus, {kFormatInProgress}, {kNotRegistered, kFormatFailed});
}

} // namespace bwc::pomrell::lightctl
