/*
 * Turns each LED request into one D-Bus call and reports failures in one place. The public methods
 * pack their arguments into a GVariant and pass it to call(), which sends it and expects an empty
 * reply. Errors from call() and from the brightness checks go through failed(), which adds the
 * caller's text, logs the line and returns the same error.
 */
#include "devsvc/ledclient/ledclient.h"

namespace bwc::led {

namespace {

GVariant* strv(const std::vector<std::string>& v)
{
    GVariantBuilder b;
    // The explicit type is needed for an empty list, whose element type could not be derived from
    // its items.
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& s : v) g_variant_builder_add(&b, "s", s.c_str());
    return g_variant_builder_end(&b);
}

} // namespace

// Copies of a Client share one connection reference through the shared_ptr, whose deleter drops it
// with the last copy.
Client::Client(GObjectPtr<GDBusConnection> bus, Log log)
    : bus_(bus.release(), [](GDBusConnection* c) { if (c) g_object_unref(c); }),
      log_(log ? std::move(log) : Log([](const std::string& line) { g_warning("%s", line.c_str()); }))
{
}

Result<Client> Client::on_system_bus(Log log)
{
    auto bus = dbus::system_bus();
    // "%%w" survives the formatting as "%w", the place where the wrapped error goes.
    if (!bus) return fail(Error::wrapf(std::move(bus.error()), "failed to get proxy for service %s: %%w", kService));
    return Client(std::move(*bus), std::move(log));
}

Status Client::failed(Error e, const char* method, std::string_view what) const
{
    std::string context = what.empty() ? strprintf("LED controller %s failed", method)
                                       : std::string(what);
    Error wrapped = Error::wrap(std::move(e), context);
    log_(wrapped.message());
    return fail(std::move(wrapped));
}

Status Client::call(const char* method, GVariant* params, std::string_view what,
                    int timeout_ms) const
{
    if (!bus_) {
        // params arrives floating, so it is sunk before the unref; that frees it although no call
        // takes it over.
        if (params) g_variant_unref(g_variant_ref_sink(params));
        return failed(Error("no system bus"), method, what);
    }
    auto r = dbus::call(bus_.get(), kService, kPath, kInterface, method, params, "()", timeout_ms);
    if (!r) return failed(std::move(r.error()), method, what);
    return {};
}

Status Client::set_state(const std::string& state, std::string_view what, int timeout_ms) const
{
    return call("SetState", g_variant_new("(s)", state.c_str()), what, timeout_ms);
}

Status Client::cancel_state(const std::string& state, std::string_view what, int timeout_ms) const
{
    return call("CancelState", g_variant_new("(s)", state.c_str()), what, timeout_ms);
}

Status Client::replace_state(const std::vector<std::string>& set,
                             const std::vector<std::string>& cancel, std::string_view what,
                             int timeout_ms) const
{
    // "@as" takes ready-made variants and consumes their floating references, so the results of
    // strv() need no unref.
    return call("ReplaceState", g_variant_new("(@as@as)", strv(set), strv(cancel)), what,
                timeout_ms);
}

Status Client::set_global_brightness(uint32_t level, std::string_view what, int timeout_ms) const
{
    if (level > kMaxLevel)
        return failed(Error(strprintf("brightness %u is above %u", level, kMaxLevel)),
                      "SetGlobalBrightness", what);
    return call("SetGlobalBrightness", g_variant_new("(u)", level), what, timeout_ms);
}

Status Client::pulse_global_brightness(uint32_t level, std::string_view what, int timeout_ms) const
{
    if (level > kMaxLevel)
        return failed(Error(strprintf("brightness %u is above %u", level, kMaxLevel)),
                      "PulseGlobalBrightness", what);
    return call("PulseGlobalBrightness", g_variant_new("(uu)", level, kPulseMs), what, timeout_ms);
}

} // namespace bwc::led
