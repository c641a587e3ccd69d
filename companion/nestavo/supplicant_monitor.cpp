/*
 * Keeps two control sockets to wpa_supplicant alive on one GLib context and turns what arrives on
 * them into connection reports and subscriber calls. Opening publishes both sockets, asks for
 * STATUS, then watches the event socket, whose messages are drained, handed to subscribers and
 * then checked for connection changes. Failures on any thread funnel into one idle source, so
 * tearing down and reopening happen on the context's thread. The command socket, its generation
 * number and that idle source share one mutex, which is not recursive and so must be free when
 * handlers run or requests are made.
 */
#include "companion/nestavo/supplicant_monitor.h"

#include "companion/nestavo/nestavo_log.h"

#include <glib-unix.h>
#include <wpa_ctrl.h>

#include <cerrno>
#include <syslog.h>
#include <utility>

namespace nestavo {

SupplicantMonitor::SupplicantMonitor(std::string socket_path, ConnectionHandler on_connection)
    : path_(std::move(socket_path)), on_connection_(std::move(on_connection))
{
}

SupplicantMonitor::~SupplicantMonitor()
{
    close();
    if (context_) g_main_context_unref(context_);
}

void SupplicantMonitor::start()
{
    // The reference is taken once and kept until destruction, so a start after close() attaches
    // its sources to the same context as before.
    if (!context_) context_ = g_main_context_ref_thread_default();
    closed_ = false;
    if (!try_connect()) schedule_retry();
}

// Works on local handles until both sockets are open and the listener is attached, so a failed
// step closes only what it opened and leaves the members untouched.
bool SupplicantMonitor::try_connect()
{
    wpa_ctrl* cmd = wpa_ctrl_open(path_.c_str());
    if (!cmd) {
        log(LOG_ERR, "Could not open wpa_ctrl cmd connection to '%s'", path_.c_str());
        return false;
    }
    wpa_ctrl* ev = wpa_ctrl_open(path_.c_str());
    if (!ev) {
        log(LOG_ERR, "Could not open wpa_ctrl event connection to '%s'", path_.c_str());
        wpa_ctrl_close(cmd);
        return false;
    }
    if (wpa_ctrl_attach(ev) != 0) {
        log(LOG_ERR, "Could not attach wpa_ctrl event listener");
        wpa_ctrl_close(ev);
        wpa_ctrl_close(cmd);
        return false;
    }
    {
        std::lock_guard lock(cmd_mutex_);
        cmd_ = cmd;
        ++generation_;
    }
    event_ = ev;
    // Sent outside the lock, because request() takes it. As the listener is already attached, a
    // change during this exchange waits in the event socket and is read after the STATUS result
    // has been reported.
    auto status = request("STATUS", kStatusReplyMax);
    StatusConnection sc = status_connection(status);
    if (sc.change && on_connection_) on_connection_(sc.bssid);
    // The STATUS request may itself have found the supplicant gone.
    if (event_) add_watch();
    return true;
}

void SupplicantMonitor::add_watch()
{
    watch_ = g_unix_fd_source_new(wpa_ctrl_get_fd(event_),
                                  GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(watch_, G_SOURCE_FUNC(&SupplicantMonitor::on_readable), this, nullptr);
    g_source_attach(watch_, context_);
}

// Replaces the watch with a one-shot timer of kRetryMs. The timer puts the watch back only if the
// event connection still exists by then.
void SupplicantMonitor::pause_watch()
{
    drop(watch_);
    drop(pause_);
    pause_ = g_timeout_source_new(kRetryMs);
    g_source_set_callback(
        pause_,
        [](gpointer p) -> gboolean {
            auto* self = static_cast<SupplicantMonitor*>(p);
            g_source_unref(self->pause_);
            self->pause_ = nullptr;
            if (self->event_ && !self->watch_) self->add_watch();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(pause_, context_);
}

void SupplicantMonitor::schedule_retry()
{
    // A set retry_ means a timer is already ticking, so repeated calls never stack timers. After
    // close() none is started.
    if (retry_ || closed_) return;
    GSource* s = g_timeout_source_new(kRetryMs);
    g_source_set_callback(
        s,
        [](gpointer p) -> gboolean {
            auto* self = static_cast<SupplicantMonitor*>(p);
            if (self->try_connect()) {
                g_source_unref(self->retry_);
                self->retry_ = nullptr;
                return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    retry_ = s;
    g_source_attach(s, context_);
}

// Destroying detaches the source from its context, and the unref gives up the reference held by
// the member. Nulling the member makes a second call harmless.
void SupplicantMonitor::drop(GSource*& source)
{
    if (!source) return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
}

// Closes the event socket without detaching, unlike close(), since the supplicant is presumed gone
// and could not answer.
void SupplicantMonitor::disconnect()
{
    drop(watch_);
    drop(pause_);
    drop(retry_);
    if (event_) {
        wpa_ctrl_close(event_);
        event_ = nullptr;
    }
    bool was_connected;
    {
        std::lock_guard lock(cmd_mutex_);
        was_connected = cmd_ != nullptr;
        if (cmd_) wpa_ctrl_close(cmd_);
        cmd_ = nullptr;
        ++generation_;
    }
    // Called after the lock is released, so the handler may call request() or connected(). Without
    // a previous command connection nothing is reported, which avoids a repeated "none".
    if (was_connected && on_connection_) on_connection_(std::nullopt);
}

void SupplicantMonitor::request_reconnect(unsigned generation)
{
    std::lock_guard lock(cmd_mutex_);
    // The generation moves on every open and every close. If a request fails on generation 1 and
    // the link has since been closed (2) and reopened (3), 1 differs from 3 and the new connection
    // is left alone. A pending source absorbs further failures.
    if (generation != generation_ || reconnect_source_ || !context_) return;
    reconnect_source_ = g_idle_source_new();
    g_source_set_callback(
        reconnect_source_,
        [](gpointer p) -> gboolean {
            auto* self = static_cast<SupplicantMonitor*>(p);
            {
                // Waits until request_reconnect() has finished attaching the source and released
                // the mutex, so the member is not cleared while still in use there.
                std::lock_guard l(self->cmd_mutex_);
                g_source_unref(self->reconnect_source_);
                self->reconnect_source_ = nullptr;
            }
            if (self->closed_) return G_SOURCE_REMOVE;
            log(LOG_WARNING, "lost the wpa_supplicant connection, reconnecting");
            self->disconnect();
            if (!self->try_connect()) self->schedule_retry();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(reconnect_source_, context_);
}

// Sets closed_ first so that no retry can be scheduled afterwards. The connection handler is not
// told, unlike in disconnect().
void SupplicantMonitor::close()
{
    closed_ = true;
    {
        std::lock_guard lock(cmd_mutex_);
        drop(reconnect_source_);
    }
    drop(watch_);
    drop(pause_);
    drop(retry_);
    if (event_) {
        if (wpa_ctrl_detach(event_) != 0) log(LOG_ERR, "Could not detach wpa_ctrl listener");
        wpa_ctrl_close(event_);
        event_ = nullptr;
    }
    {
        std::lock_guard lock(cmd_mutex_);
        if (cmd_) wpa_ctrl_close(cmd_);
        cmd_ = nullptr;
        ++generation_;
    }
    std::lock_guard lock(subscribers_mutex_);
    subscribers_.clear();
}

std::optional<std::string> SupplicantMonitor::request(std::string_view command, size_t reply_max)
{
    std::string reply(reply_max, '\0');
    unsigned generation;
    {
        // Held for the whole exchange, so requests from several threads queue up and the socket
        // cannot be closed under a waiting one.
        std::lock_guard lock(cmd_mutex_);
        if (!cmd_) return std::nullopt;
        // Carries the buffer's capacity in and the reply's length out, to which the string is then
        // cut.
        size_t len = reply_max;
        int rc = wpa_ctrl_request(cmd_, command.data(), command.size(), reply.data(), &len,
                                  nullptr);
        if (rc == 0) {
            reply.resize(len);
            return reply;
        }
        generation = generation_;
    }
    // A supplicant that died without saying so (killed) or stalls: start over.
    request_reconnect(generation);
    return std::nullopt;
}

bool SupplicantMonitor::request_ok(std::string_view command, size_t reply_max)
{
    auto reply = request(command, reply_max);
    // "OK\n" passes and "FAIL\n" does not. An empty reply simply compares unequal.
    return reply && reply->compare(0, 2, "OK") == 0;
}

bool SupplicantMonitor::connected() const
{
    std::lock_guard lock(cmd_mutex_);
    return cmd_ != nullptr;
}

int SupplicantMonitor::subscribe(EventHandler handler, std::vector<std::string> names)
{
    if (!handler || names.empty()) return -1;
    std::lock_guard lock(subscribers_mutex_);
    int id = next_id_++;
    subscribers_.push_back({id, std::move(handler), std::move(names)});
    return id;
}

bool SupplicantMonitor::unsubscribe(int id)
{
    std::lock_guard lock(subscribers_mutex_);
    return std::erase_if(subscribers_, [id](const Subscriber& s) { return s.id == id; }) > 0;
}

gboolean SupplicantMonitor::on_readable(gint, GIOCondition cond, gpointer p)
{
    auto* self = static_cast<SupplicantMonitor*>(p);
    if (cond & G_IO_IN) self->read_events();
    if (self->watch_ && self->event_ && (cond & (G_IO_HUP | G_IO_ERR)) && !(cond & G_IO_IN)) {
        // The socket hung up: the supplicant is gone without saying so.
        unsigned generation;
        {
            std::lock_guard lock(self->cmd_mutex_);
            generation = self->generation_;
        }
        self->request_reconnect(generation);
        // Keep the watch from firing again until the reconnect runs.
        g_source_unref(self->watch_);
        // Only the reference is released here, as returning G_SOURCE_REMOVE makes GLib destroy the
        // source.
        self->watch_ = nullptr;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void SupplicantMonitor::read_events()
{
    // event_ is tested on each round because a handler called below may have closed the
    // connection.
    while (event_ && wpa_ctrl_pending(event_) > 0) {
        // The extra byte leaves room for the terminator: a full 255-byte event puts it at
        // buf[255].
        char buf[kEventMax + 1];
        size_t len = kEventMax;
        if (wpa_ctrl_recv(event_, buf, &len) != 0) {
            // Saved before logging, which may itself change errno.
            int err = errno;
            log(LOG_ERR, "wpa_ctrl_recv: %m");
            if (err == ECONNREFUSED || err == ECONNRESET || err == ENOTCONN) {
                unsigned generation;
                {
                    std::lock_guard lock(cmd_mutex_);
                    generation = generation_;
                }
                request_reconnect(generation);
            }
            // The watch stays, but rests a second so a socket in error cannot spin the loop.
            pause_watch();
            return;
        }
        buf[len] = '\0';
        std::string text(buf, len);
        auto ev = parse_event(text);
        if (!ev) continue;
        dispatch(text);
        if (ev->name == "CTRL-EVENT-DISCONNECTED") {
            // Only the access point was lost, so both control sockets stay open.
            if (on_connection_) on_connection_(std::nullopt);
        } else if (ev->name == "CTRL-EVENT-CONNECTED") {
            auto bssid = connected_bssid(text);
            if (bssid && on_connection_) on_connection_(bssid);
        } else if (ev->name == "CTRL-EVENT-TERMINATING") {
            // The supplicant is on its way out; a new one is looked for from the next second on.
            disconnect();
            schedule_retry();
            return;
        }
    }
}

// Each subscriber is called at most once per event, with the lowest matching index: for names
// {"A", "B"} and an event "B", that is 1.
void SupplicantMonitor::dispatch(const std::string& text)
{
    auto ev = parse_event(text);
    if (!ev) return;
    std::vector<std::pair<EventHandler, size_t>> matched;
    {
        std::lock_guard lock(subscribers_mutex_);
        for (const Subscriber& s : subscribers_)
            for (size_t i = 0; i < s.names.size(); ++i)
                if (s.names[i] == ev->name) {
                    // Handlers are copied and run after the lock is released, so they may
                    // subscribe or unsubscribe themselves. A handler removed meanwhile can
                    // therefore still get this event.
                    matched.emplace_back(s.handler, i);
                    break;
                }
    }
    for (auto& [handler, index] : matched) handler(index, text);
}

} // namespace nestavo
