/*
 * Turns a D-Bus request into a single write to one of the LED's files. Service::start exports the
 * object and routes its method to handle, which asks the authorizer first and then passes the mode
 * to set_led; that picks the file and the text for write_file. A refusal goes back as a D-Bus
 * error, while an unknown mode or a failed write goes back as a normal reply of false, with the
 * cause in the log.
 */
#include "stoval.h"

#include "stoval_xml.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bwc::stoval {

Log syslog_log()
{
    // The text goes in as an argument to "%s", so a percent sign in a caller's mode or a path is
    // not read as a format.
    return [](int priority, const std::string& text) { syslog(priority, "%s", text.c_str()); };
}

bool write_file(const std::string& path, std::string_view text, const Log& log)
{
    // Without O_CREAT a missing LED is an error and no stray file is made. O_TRUNC matters for
    // ordinary files: writing "0" over "255" would otherwise leave "055".
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        log(LOG_ERR, strprintf("Failed to open file '%s': %s", path.c_str(), strerror(errno)));
        return false;
    }
    std::string t(text);
    errno = 0;
    ssize_t n = ::write(fd, t.data(), t.size());
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (n != ssize_t(t.size())) {
        log(LOG_ERR, strprintf("Failed to write '%s' to file '%s': %s", t.c_str(), path.c_str(),
                               n < 0 && err ? strerror(err) : "short write"));
        return false;
    }
    return true;
}

bool set_led(const LedFiles& files, std::string_view mode, const Log& log)
{
    if (mode == "on") return write_file(files.brightness, "255", log);
    if (mode == "off") return write_file(files.brightness, "0", log);
    // Flashing goes through the trigger file alone. "on" and "off" leave that file as it is, so
    // "onehz" stays there after a later "on".
    if (mode == "flash") return write_file(files.trigger, "onehz", log);
    // A string_view need not end in a null byte, so the length is passed along with the pointer.
    log(LOG_WARNING, strprintf("Unsupported input: %.*s (available: [on, off, flash])",
                               int(mode.size()), mode.data()));
    return false;
}

Service::Service(GDBusConnection* bus, Authorizer& auth, Log log, LedFiles files)
    : bus_(ref_object(bus)), auth_(auth), log_(std::move(log)), files_(std::move(files))
{
}

Status Service::start()
{
    auto obj = dbus::ExportedObject::create(bus_.get(), kObjectPath, kIntrospectionXml, kInterface);
    if (!obj) return fail(obj.error());
    object_ = std::move(*obj);
    // The handler captures this, so the Service must stay at its address while object_ is
    // exported.
    object_->on_method("SetRQ5804LED", [this](GDBusMethodInvocation* inv, GVariant* params) {
        handle(inv, params);
    });
    return {};
}

// Each path answers the invocation exactly once; the g_dbus_method_invocation_return functions
// take ownership of inv, so it must not be touched afterwards.
void Service::handle(GDBusMethodInvocation* inv, GVariant* params)
{
    // GDBus checks the arguments against the introspection data before this runs; the test only
    // guards against that changing.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) {
        std::string msg = strprintf("expected (s), got %s", g_variant_get_type_string(params));
        log_(LOG_WARNING, "Failed to parse parameters: " + msg);
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   msg.c_str());
        return;
    }
    std::string why;
    // The sender is null on a connection without a message bus; the authorizer then gets an empty
    // string.
    const char* sender = g_dbus_method_invocation_get_sender(inv);
    switch (auth_.check(sender ? sender : "", kSetLedAction, why)) {
    case Authorizer::Verdict::kAllowed:
        break;
    case Authorizer::Verdict::kDenied:
        g_dbus_method_invocation_return_dbus_error(inv, kErrorUnauthorized, why.c_str());
        return;
    case Authorizer::Verdict::kFailed:
        g_dbus_method_invocation_return_dbus_error(inv, kErrorInternal, why.c_str());
        return;
    }
    const char* mode = nullptr;
    // "&s" borrows the string from params, so mode is valid as long as params is and is not freed.
    g_variant_get(params, "(&s)", &mode);
    bool done = set_led(files_, mode, log_);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", done));
}

} // namespace bwc::stoval
