/*
 * Plays queued actions one at a time per device and exposes the queues on the bus. A bus call
 * reaches Service::handle, which calls Feedback; action() appends to the device's queue and
 * service() starts the first entry if the device is enabled and not busy. After a play the device
 * stays busy until its timer expires, when on_timer clears the flag and calls service() again. The
 * timers fire from the main loop, so create_timers() has to run before queues can advance by
 * themselves.
 */
#include "plimsor.h"

#include "plimsor_xml.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <glib-unix.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace bwc::plimsor {

namespace {

void warn(const char* what, int err) { fprintf(stderr, "%s: %s\n", what, strerror(err)); }

} // namespace

// ENOENT gives the standard FileNotFound name, while ENODEV is not in the table and gives
// System.Error.ENODEV. A number unknown to the C library falls back to System.Error.EIO.
std::string errno_error_name(int err)
{
    struct Row {
        int err;
        const char* name;
    };
    static constexpr Row kNames[] = {
        {ENOMEM, "org.freedesktop.DBus.Error.NoMemory"},
        {EINVAL, "org.freedesktop.DBus.Error.InvalidArgs"},
        {ENOENT, "org.freedesktop.DBus.Error.FileNotFound"},
        {EEXIST, "org.freedesktop.DBus.Error.FileExists"},
        {EACCES, "org.freedesktop.DBus.Error.AccessDenied"},
        {EPERM, "org.freedesktop.DBus.Error.AccessDenied"},
        {EIO, "org.freedesktop.DBus.Error.IOError"},
        {ENOBUFS, "org.freedesktop.DBus.Error.LimitsExceeded"},
        {ETIMEDOUT, "org.freedesktop.DBus.Error.Timeout"},
        {EOPNOTSUPP, "org.freedesktop.DBus.Error.NotSupported"},
    };
    for (const auto& r : kNames)
        if (r.err == err) return r.name;
    const char* ename = strerrorname_np(err);
    return std::string("System.Error.") + (ename ? ename : "EIO");
}

Feedback::Feedback(DeviceIo& io) : io_(io)
{
    for (Device which : {Device::kVibrator, Device::kBeeper}) {
        // The timer callback receives only the Dev, and this pointer leads it back to the queues'
        // owner.
        dev(which).owner = this;
        dev(which).which = which;
    }
    perform_ = [](const char* name) {
        printf("perform %s\n", name);
        fflush(stdout);
    };
}

Feedback::~Feedback()
{
    for (auto& d : devs_) {
        if (d.enabled) io_.close(d.opened.fd);
        // The source goes before the timer descriptor is closed, so the main context never polls a
        // closed descriptor. Destroying detaches it from the context; the unref drops the
        // reference held since its creation.
        if (d.watch) {
            g_source_destroy(d.watch);
            g_source_unref(d.watch);
        }
        if (d.timer >= 0) ::close(d.timer);
    }
}

Status Feedback::create_timers()
{
    for (Device which : {Device::kBeeper, Device::kVibrator}) {
        Dev& d = dev(which);
        // A device that has its timer is skipped, so a repeated call after a failure creates only
        // what is still absent.
        if (d.timer >= 0) continue;
        d.timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (d.timer < 0)
            return failf("%s_timerfd_create err:%s.", device_name(which), strerror(errno));
        d.watch = g_unix_fd_source_new(d.timer, G_IO_IN);
        g_source_set_callback(d.watch, G_SOURCE_FUNC(&Feedback::on_timer), &d, nullptr);
        g_source_set_name(d.watch, device_name(which));
        // A null context here means the global default one, which g_source_attach accepts.
        g_source_attach(d.watch, g_main_context_get_thread_default());
    }
    return {};
}

// An already enabled device is left alone, and so is the action it is playing. After a successful
// open, service() starts at once on actions kept from before a disable.
int Feedback::enable(Device which)
{
    Dev& d = dev(which);
    if (d.enabled) return 0;
    // Only the device part of the record starts afresh: the queue is kept across a reopen.
    d.busy = false;
    disarm(d);
    int err = open_device(io_, device_path(which), d.opened);
    if (err) return err;
    d.enabled = true;
    service(d);
    return 0;
}

void Feedback::disable(Device which)
{
    Dev& d = dev(which);
    if (!d.enabled) return;
    d.enabled = false;
    io_.close(d.opened.fd);
    d.opened = Opened{};
    // Nothing will read the timer of a closed device, so it must not stay armed (an expired
    // timer that is never read keeps the loop waking up).
    disarm(d);
    d.busy = false;
}

// An idle device starts the action within this call, so its queue is empty again on return. The
// action being played has already left the queue, so a device can have one playing and 32 waiting.
int Feedback::action(std::string_view name)
{
    const Action* a = find_action(name);
    if (!a) return EINVAL;
    Dev& d = dev(a->device);
    if (!d.enabled) return 0;
    if (d.queue.size() >= kMaxQueued) return ENOBUFS;
    d.queue.push_back(a);
    service(d);
    return 0;
}

gboolean Feedback::on_timer(gint fd, GIOCondition, gpointer data)
{
    auto& d = *static_cast<Dev*>(data);
    uint64_t expirations = 0;
    ssize_t n = ::read(fd, &expirations, sizeof expirations);
    // Reading takes the expiry away; left unread, it would wake the loop again at once. EAGAIN
    // means that the timer was disarmed or set again after the loop saw it expire, so busy keeps
    // its value.
    if (n == ssize_t(sizeof expirations)) {
        d.busy = false;
    } else if (!(n < 0 && errno == EAGAIN)) {
        warn("timerfd read", n < 0 ? errno : EIO);
    }
    d.owner->service(d);
    return G_SOURCE_CONTINUE;
}

// The one place where an action starts. It is called after each event that may free the device or
// fill its queue, and does nothing unless all three conditions allow a start.
void Feedback::service(Dev& d)
{
    if (!d.enabled || d.busy || d.queue.empty()) return;
    const Action* a = d.queue.front();
    // Runs before the write, so an action that has to be tried again is announced again.
    perform_(a->name);
    if (int err = play(io_, d.opened.fd, d.opened.ids[size_t(a->effect)], a->count)) {
        warn("effect play", err);
        // The action stays first in the queue; the timer brings the next attempt.
        if (arm(d, kRetry)) d.busy = true;
        return;
    }
    // The queue holds pointers into the static action table, so the action can still be used after
    // it is removed.
    d.queue.pop_front();
    // BEEPER_S2 plays 2 * 400 ms, and with the pause of 500 ms the next action starts after 1300
    // ms.
    if (arm(d, std::chrono::milliseconds(int64_t(a->count) * effect_length_ms(a->effect)) + kPause))
        d.busy = true;
}

bool Feedback::arm(Dev& d, std::chrono::milliseconds after)
{
    itimerspec spec{};
    // 1300 ms becomes 1 s and 300000000 ns. The interval stays zero, so the timer expires once per
    // arming.
    spec.it_value.tv_sec = time_t(after.count() / 1000);
    spec.it_value.tv_nsec = long(after.count() % 1000) * 1000000L;
    // An all-zero time would disarm the timer instead of firing at once, so the shortest wait is 1
    // ns.
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    if (d.timer < 0 || timerfd_settime(d.timer, 0, &spec, nullptr) != 0) {
        warn("timerfd_settime", d.timer < 0 ? EBADF : errno);
        return false;
    }
    return true;
}

void Feedback::disarm(Dev& d)
{
    if (d.timer < 0) return;
    itimerspec off{};
    timerfd_settime(d.timer, 0, &off, nullptr); // also clears an expiry not yet read
}

Service::Service(GDBusConnection* bus, Feedback& feedback, Authorizer& auth)
    : bus_(ref_object(bus)), feedback_(feedback), auth_(auth)
{
}

Status Service::start()
{
    auto obj = dbus::ExportedObject::create(bus_.get(), kObjectPath, kIntrospectionXml, kInterface);
    if (!obj) return fail(obj.error());
    object_ = std::move(*obj);
    for (const char* m :
         {"Action", "EnableVibrator", "DisableVibrator", "EnableBeeper", "DisableBeeper"})
        object_->on_method(m, [this, m](GDBusMethodInvocation* inv, GVariant* params) {
            handle(m, inv, params);
        });
    return {};
}

// Each path answers the invocation exactly once, because GLib's return functions take it over and
// it must not be used afterwards.
void Service::handle(const char* method, GDBusMethodInvocation* inv, GVariant* params)
{
    auto reply = [inv](int err) {
        if (err == 0) {
            g_dbus_method_invocation_return_value(inv, nullptr);
            return;
        }
        g_dbus_method_invocation_return_dbus_error(inv, errno_error_name(err).c_str(),
                                                   strerror(err));
    };
    std::string_view m = method;
    if (m == "Action") {
        const char* name = nullptr;
        // The & makes name point into params, so there is no copy to free and it is valid only
        // while params is.
        g_variant_get(params, "(&s)", &name);
        int err = feedback_.action(name);
        if (err == ENOBUFS) {
            g_dbus_method_invocation_return_dbus_error(
                inv, errno_error_name(err).c_str(),
                strprintf("too many actions waiting (at most %zu per device)", kMaxQueued).c_str());
            return;
        }
        reply(err);
        return;
    }
    // The device comes from the end of the method name. Only the five names registered in start()
    // arrive here, so what does not end in Vibrator is a beeper method.
    Device d = m.ends_with("Vibrator") ? Device::kVibrator : Device::kBeeper;
    if (m.starts_with("Enable")) {
        reply(feedback_.enable(d));
        return;
    }
    // Only the two Disable methods get this far. DisableBeeper gives
    // com.norv.plimsor.disablebeeper once the letters are lowered.
    std::string action_id = strprintf("%s.%s", kInterface, method);
    for (auto& c : action_id) c = char(g_ascii_tolower(c));
    std::string why;
    const char* sender = g_dbus_method_invocation_get_sender(inv);
    switch (auth_.check(sender ? sender : "", action_id.c_str(), why)) {
    case Authorizer::Verdict::kAllowed:
        // Disabling a device that is already disabled changes nothing and is still answered as a
        // success.
        feedback_.disable(d);
        reply(0);
        return;
    case Authorizer::Verdict::kDenied:
        g_dbus_method_invocation_return_dbus_error(inv, kErrorUnauthorized, why.c_str());
        return;
    case Authorizer::Verdict::kFailed:
        g_dbus_method_invocation_return_dbus_error(inv, kErrorInternal, why.c_str());
        return;
    }
}

} // namespace bwc::plimsor
