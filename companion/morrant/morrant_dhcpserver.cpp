// udhcpd control for one interface: the run files, the choice of the serving address, the
// network event listener and the probe for other DHCP servers.
#include "companion/morrant/morrant.h"

#include "platform/libcarnow/carnow.h"
#include "platform/libpordane/pordane.h"

#include <glib-unix.h>
#include <glib/gstdio.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace morrant {

// The first argument is turned into the quark's text and the second gives the function its name,
// error_quark().
G_DEFINE_QUARK(morrant-error-quark, error)

uint32_t netmask(unsigned prefix)
{
    // Prefix 0 is handled apart because shifting a 32-bit number by 32 is undefined. Prefix 24
    // shifts by 8 and gives 0xFFFFFF00.
    if (prefix == 0)
        return 0;
    if (prefix >= 32)
        return 0xFFFFFFFFu;
    return 0xFFFFFFFFu << (32 - prefix);
}

int choose_address(const Ipv4Address* addresses, size_t count, uint32_t start, uint32_t end)
{
    for (size_t i = 0; i < count; ++i) {
        const uint32_t address = parsing_parseipv4(addresses[i].address.c_str());
        // An unreadable address or an impossible prefix is passed over, and the remaining
        // addresses still get their chance.
        if (address == 0 || addresses[i].prefix > 32)
            continue;
        const uint32_t mask = netmask(addresses[i].prefix);
        if ((start & mask) == (address & mask) && (end & mask) == (address & mask))
            return int(i);
    }
    return -1;
}

// Builds the text without touching files or services, so the result depends on the arguments
// alone. The caller must pass an address picked by choose_address(), because its text goes into
// the file without another check.
std::string udhcpd_conf(const MorrantIfConfig& c, int reason, const Ipv4Address& chosen,
                        const char* router, const char* const* name_servers, const char* run_dir)
{
    const std::string name(c.name, strnlen(c.name, sizeof c.name));
    // The count includes both ends, so .100 to .254 gives 155. It is computed in 64 bits because
    // the widest span plus one could wrap to 0 in 32, and it is then capped at kMorrantMaxLeases.
    const uint64_t span = uint64_t(c.range_end) - c.range_start + 1;
    const int max_leases = span > uint64_t(kMorrantMaxLeases) ? kMorrantMaxLeases : int(span);
    // In auto mode the configured lease time is used only once the probes have reported that no
    // other server exists at all. Until then clients get the short lease. With mode "on" the
    // reason does not matter.
    const uint32_t lease =
        c.mode == kMorrantModeAuto && reason != kReasonNoServerAtAll ? kMorrantShortLease
                                                                     : c.lease_time;
    std::string text;
    // Takes over the allocated line and frees it once it is appended, so the calls below have
    // nothing to release.
    auto add = [&text](gchar* line) {
        text += line;
        g_free(line);
    };
    add(g_strdup_printf("interface %s\n", name.c_str()));
    add(g_strdup_printf("start %s\n", ipv4_text(c.range_start).c_str()));
    add(g_strdup_printf("end %s\n", ipv4_text(c.range_end).c_str()));
    add(g_strdup_printf("max_leases %d\n", max_leases));
    add(g_strdup_printf("pidfile %s/udhcpd-%s.pid\n", run_dir, name.c_str()));
    add(g_strdup_printf("lease_file %s/udhcpd-%s.leases\n", run_dir, name.c_str()));
    add(g_strdup_printf("opt lease %u\n", lease));
    add(g_strdup_printf("opt subnet %s\n", ipv4_text(netmask(chosen.prefix)).c_str()));
    // Texts from the network daemon go into the file only when they read as addresses, so that
    // none can add lines or options of its own.
    if (parsing_parseipv4(chosen.broadcast.c_str()) != 0)
        add(g_strdup_printf("opt broadcast %s\n", chosen.broadcast.c_str()));
    add(g_strdup_printf("opt ntpsrv %s\n", chosen.address.c_str()));
    // An interface without a router arrives here as an empty text, which does not parse, so the
    // option is left out.
    if (router != nullptr && parsing_parseipv4(router) != 0)
        add(g_strdup_printf("opt router %s\n", router));
    bool dns = false;
    // The option is opened by the first server that parses, and later ones are added after a
    // space. If none parses, no "opt dns" line is written at all.
    for (const char* const* s = name_servers; s && *s; ++s) {
        if (parsing_parseipv4(*s) == 0)
            continue;
        text += dns ? " " : "opt dns ";
        text += *s;
        dns = true;
    }
    if (dns)
        text += "\n";
    return text;
}

// Accepts root and the user this process runs as; results from any other user are ignored by
// on_probe_input().
bool probe_sender_trusted(uid_t uid)
{
    return uid == 0 || uid == getuid();
}

}  // namespace morrant

namespace {

using morrant::error_quark;

std::string server_name(const MorrantDhcpServer* s)
{
    return std::string(s->config.name, strnlen(s->config.name, sizeof s->config.name));
}

// `pattern` is used as a printf format and must contain exactly one %s. Whoever writes, removes or
// announces a run file has to use the same pattern to arrive at the same path.
std::string run_file(const char* pattern, const std::string& name)
{
    gchar* base = g_strdup_printf(pattern, name.c_str());
    std::string path = std::string(kMorrantRunDir) + "/" + base;
    g_free(base);
    return path;
}

// Puts `prefix` before the message of *error (when set).
void prefix_error(GError** error, const std::string& prefix)
{
    // The prefix is passed as an argument and not as the format, so a percent sign in it is taken
    // literally.
    if (error && *error)
        g_prefix_error(error, "%s", prefix.c_str());
}

// Returns FALSE so that a failing caller can set the error and leave in one statement.
gboolean carnow_failed(GError** error, const char* call)
{
    g_set_error(error, error_quark(), 1, "Call to %s() failed", call);
    return FALSE;
}

gboolean ensure_run_dir(GError** error)
{
    if (g_mkdir_with_parents(kMorrantRunDir, 0750) != 0) {
        // The error number is saved at once, because the calls that build the message may change
        // it.
        int e = errno;
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(e), "%s: %s", kMorrantRunDir,
                    g_strerror(e));
        return FALSE;
    }
    return TRUE;
}

gboolean write_run_file(const std::string& path, const std::string& text, GError** error)
{
    // The directory is created on demand, and a failure there skips the write and leaves its own
    // error in place.
    return ensure_run_dir(error) &&
           g_file_set_contents(path.c_str(), text.c_str(), gssize(text.size()), error);
}

// The device's addresses in the network daemon's order.
bool device_addresses(const std::string& name, std::vector<morrant::Ipv4Address>& out,
                      std::string& router, GError** error)
{
    // The device is freed on each way out, and texts that the daemon left null become empty ones,
    // which later fail to parse and are skipped. When the router query fails, `out` has already
    // been filled, so callers must go by the return value.
    net_device* device = nullptr;
    if (net_get_device_by_name(name.c_str(), &device) != 0)
        return carnow_failed(error, "net_get_device_by_name");
    net_ipv4_address** list = nullptr;
    if (net_device_ipv4_get_addresses(device, &list) != 0) {
        net_device_free(device);
        return carnow_failed(error, "net_device_ipv4_get_addresses");
    }
    for (net_ipv4_address** a = list; a && *a; ++a)
        out.push_back({(*a)->address ? (*a)->address : "", (*a)->prefix_length,
                       (*a)->broadcast ? (*a)->broadcast : ""});
    net_device_ipv4_address_array_free(list);
    char* gateway = nullptr;
    const int rc = net_device_ipv4_get_default_router(device, &gateway);
    net_device_free(device);
    if (rc != 0)
        return carnow_failed(error, "net_device_ipv4_get_default_router");
    router = gateway ? gateway : "";
    g_free(gateway);
    return true;
}

void on_listener_reload(void* user_data)
{
    auto* server = static_cast<MorrantDhcpServer*>(user_data);
    const std::string name = server_name(server);
    MORRANT_INFO("Reloading udhcpd due to network configuration change on %s ...", name.c_str());
    GError* error = nullptr;
    // The reason kReasonApplied forces a full restart: the addresses are read again and, in auto
    // mode, probing begins anew. Nobody waits for the result here, so a failure is only logged.
    if (!dhcpserver_reconfigure(server, kReasonApplied, &error)) {
        MORRANT_WARN("Reloading udhcpd failed: %s", error->message);
        g_error_free(error);
    }
}

}  // namespace

// Prepares the record without starting any service. Until this has run, dhcpserver_apply() has to
// find `active` unset, as it uses that flag to decide whether to do anything.
void dhcpserver_start(MorrantDhcpServer* server)
{
    server->probe = nullptr;
    server->listener_active = FALSE;
    server->active = TRUE;
    server->configured = FALSE;
}

gboolean dhcpserver_apply(MorrantDhcpServer* server, const MorrantIfConfig* config, GError** error)
{
    // An inactive server reports success and does not even keep the settings, so they have to be
    // applied again after a start.
    if (!server->active)
        return TRUE;
    // Unit and file names are derived from the stored interface name. The old interface must be
    // shut down before that name is overwritten, or its service could no longer be found.
    if (server->configured && std::strncmp(server->config.name, config->name, kMorrantNameSize)) {
        server->config.enabled = 0;
        if (!dhcpserver_reconfigure(server, kReasonApplied, error)) {
            prefix_error(error, "Error while stopping dhcp server: ");
            return FALSE;
        }
    }
    // The settings are copied, so later edits to the caller's entry take effect only through
    // another apply.
    server->config = *config;
    server->configured = TRUE;
    return dhcpserver_reconfigure(server, kReasonApplied, error);
}

void dhcpserver_stop(MorrantDhcpServer* server)
{
    if (server->configured) {
        // Disabling the stored copy sends dhcpserver_reconfigure() down its teardown path, which
        // ends udhcpd, the probes and the listener. The user's own configuration entry is not
        // changed by this.
        server->config.enabled = 0;
        GError* error = nullptr;
        if (!dhcpserver_reconfigure(server, kReasonApplied, &error)) {
            MORRANT_WARN("Error while stopping dhcp server: %s", error->message);
            g_error_free(error);
        }
    }
    server->active = FALSE;
}

// Brings the running services in line with the stored settings. It first tears down, then builds
// up as far as settings and `reason` allow. kReasonApplied means a complete restart, while the
// other reasons come from the probes and leave the probes themselves running. A failure part way
// leaves the completed steps in place, and a later call starts over from the teardown.
gboolean dhcpserver_reconfigure(MorrantDhcpServer* server, int reason, GError** error)
{
    const std::string name = server_name(server);
    const std::string udhcpd_unit = "morrant-udhcpd@" + name;
    const std::string conf = run_file("udhcpd-%s.conf", name);
    const std::string env = run_file("dhcpserver-%s.env", name);

    // Stopping comes first for every reason. When another server was found, this stop is the
    // actual work, and the function returns further down without starting anything.
    if (!pordane_stop_service(udhcpd_unit.c_str(), error)) {
        prefix_error(error, "Failed to stop " + udhcpd_unit + ": ");
        return FALSE;
    }
    g_unlink(conf.c_str());

    // Probes are destroyed only for this reason. The other reasons arrive from within
    // on_probe_input(), which goes on using the probe after the callback, so freeing it then would
    // leave that function with a dangling pointer.
    if (reason == kReasonApplied) {
        if (server->probe != nullptr) {
            // If this fails, the pointer is kept, so the next call can try to destroy the same
            // probe again.
            if (!probes_destroy(server->probe, error)) {
                prefix_error(error, "Failed to stop dhcpdiscover probes: ");
                return FALSE;
            }
            server->probe = nullptr;
        }
        g_unlink(env.c_str());
    }

    // A disabled interface also gives up its listener, since otherwise the next network change
    // would run this function again for nothing.
    if (!server->config.enabled) {
        if (server->listener_active) {
            event_listener_stop(&server->listener);
            server->listener_active = FALSE;
        }
        return TRUE;
    }
    if (reason == kReasonServerPresent)
        return TRUE;

    // The listener is started before the addresses are read, so a change that happens after the
    // reading still leads to a reload. It is also what brings the server up later when no address
    // fits yet.
    if (!server->listener_active) {
        if (!event_listener_start(&server->listener, name.c_str(), on_listener_reload, server,
                                  error)) {
            prefix_error(error, "Failed to start event listener for " + name + ": ");
            return FALSE;
        }
        server->listener_active = TRUE;
    }

    std::vector<morrant::Ipv4Address> addresses;
    std::string router;
    if (!device_addresses(name, addresses, router, error))
        return FALSE;
    const int chosen = morrant::choose_address(addresses.data(), addresses.size(),
                                               server->config.range_start,
                                               server->config.range_end);
    if (chosen < 0)
        return TRUE;  // a later network change tries again
    const morrant::Ipv4Address& address = addresses[size_t(chosen)];

    // This cannot be 0, because choose_address() skips addresses that do not parse.
    const uint32_t ip = parsing_parseipv4(address.address.c_str());
    // NOTIFYSOCK is built with the same pattern as the socket path given to probes_create() below;
    // the two must stay equal.
    gchar* env_text = g_strdup_printf("INTERFACE=%s\nIPADDR=%d.%d.%d.%d\nNOTIFYSOCK=%s\n",
                                      name.c_str(), int(ip >> 24), int((ip >> 16) & 0xFF),
                                      int((ip >> 8) & 0xFF), int(ip & 0xFF),
                                      run_file("dhcpdiscover-notify-%s.socket", name).c_str());
    const bool env_written = write_run_file(env, env_text, error);
    // Freed before the result is checked, so that both outcomes release it.
    g_free(env_text);
    if (!env_written) {
        prefix_error(error, "Failed to save runtime environment file: ");
        return FALSE;
    }

    // In auto mode udhcpd is not started yet. This call ends with the probes running, and their
    // first "absent" result calls the function again with another reason, which then passes this
    // block and writes the configuration.
    if (reason == kReasonApplied && server->config.mode == kMorrantModeAuto) {
        server->probe = probes_create(name.c_str(),
                                      run_file("dhcpdiscover-notify-%s.socket", name).c_str(),
                                      dhcpserver_reconfigure, server, error);
        if (server->probe == nullptr) {
            prefix_error(error, "Failed to start dhcpdiscover probes: ");
            return FALSE;
        }
        return TRUE;
    }

    char** name_servers = nullptr;
    if (net_get_name_servers(&name_servers) != 0)
        return carnow_failed(error, "net_get_name_servers");
    // During probing this can run twice: first with kReasonNoServerYet and the short lease, then
    // with kReasonNoServerAtAll and the configured one. Each run rewrites the file and restarts
    // the service.
    const std::string text = morrant::udhcpd_conf(server->config, reason, address,
                                                  router.c_str(), name_servers, kMorrantRunDir);
    // The servers are already copied into `text`, so the list can go before the write is tried.
    g_strfreev(name_servers);
    if (!write_run_file(conf, text, error)) {
        prefix_error(error, "Failed to save udhcpd runtime configuration: ");
        return FALSE;
    }
    if (!pordane_restart_service(udhcpd_unit.c_str(), error)) {
        prefix_error(error, "Failed to start " + udhcpd_unit + ": ");
        return FALSE;
    }
    return TRUE;
}

// --- network events ---

namespace {

gboolean on_debounce(gpointer data)
{
    auto* listener = static_cast<MorrantListener*>(data);
    // The id is cleared before the callback, because the callback may stop the listener, which
    // would otherwise try to remove the source that is just running. It also lets an event during
    // the callback start a new timer.
    listener->timer = 0;
    listener->callback(listener->user_data);
    return G_SOURCE_REMOVE;
}

// The first event starts the timer and further ones join it without extending it. A burst thus
// causes one reload, and a steady stream of events cannot put it off for good.
void on_any_event(MorrantListener* listener)
{
    if (listener->timer == 0)
        listener->timer = g_timeout_add(kMorrantDebounceMs, on_debounce, listener);
}

void on_address_event(net_device*, int, net_ipv4_address* address, void* data)
{
    // The address belongs to the handler and is freed unread, since the reload fetches the
    // complete list again.
    net_device_ipv4_address_free(address);
    on_any_event(static_cast<MorrantListener*>(data));
}

void on_ipv4_event(net_device*, int, void* data)
{
    on_any_event(static_cast<MorrantListener*>(data));
}

void on_net_event(int, void* data)
{
    on_any_event(static_cast<MorrantListener*>(data));
}

}  // namespace

// `listener` is handed to each subscription and to the timer, so the record must not move or go
// away until event_listener_stop(). It is reset first, so that its handles tell exactly what was
// subscribed.
gboolean event_listener_start(MorrantListener* listener, const char* name,
                              MorrantListenerCallback callback, void* user_data, GError** error)
{
    *listener = MorrantListener{};
    listener->callback = callback;
    listener->user_data = user_data;
    net_device* device = nullptr;
    if (net_get_device_by_name(name, &device) != 0)
        return carnow_failed(error, "net_get_device_by_name");
    // The chain ends at the first subscription that fails and keeps that call's name for the
    // error.
    const char* failed = nullptr;
    if (net_device_ipv4_event_address_subscribe(device, NET_IPV4_ADDRESS_ADDED, on_address_event,
                                                listener, &listener->address_added) != 0)
        failed = "net_device_ipv4_event_address_subscribe";
    else if (net_device_ipv4_event_address_subscribe(device, NET_IPV4_ADDRESS_REMOVED,
                                                     on_address_event, listener,
                                                     &listener->address_removed) != 0)
        failed = "net_device_ipv4_event_address_subscribe";
    else if (net_device_ipv4_event_subscribe(device, NET_IPV4_CONFIGURATION_CHANGED, on_ipv4_event,
                                             listener, &listener->ipv4_config) != 0)
        failed = "net_device_ipv4_event_subscribe";
    else if (net_event_subscribe(NET_EVENT_DEVICES_CHANGED, on_net_event, listener,
                                 &listener->net_event) != 0)
        failed = "net_event_subscribe";
    // The device is needed just for subscribing and is released here on success and on failure
    // alike.
    net_device_free(device);
    if (failed) {
        // Stopping undoes the subscriptions that did succeed, because the others still have a zero
        // handle.
        event_listener_stop(listener);
        return carnow_failed(error, failed);
    }
    return TRUE;
}

void event_listener_stop(MorrantListener* listener)
{
    if (listener->address_added)
        net_device_ipv4_event_address_unsubscribe(listener->address_added);
    if (listener->address_removed)
        net_device_ipv4_event_address_unsubscribe(listener->address_removed);
    if (listener->ipv4_config)
        net_device_ipv4_event_unsubscribe(listener->ipv4_config);
    if (listener->net_event)
        net_event_unsubscribe(listener->net_event);
    // A pending timer is cancelled too; otherwise on_debounce() would run on the reset record and
    // call a null callback.
    if (listener->timer)
        g_source_remove(listener->timer);
    *listener = MorrantListener{};
}

// --- probes ---

namespace {

// Closes the socket, ends the watch and removes the socket file.
void probe_close(MorrantProbe* probe)
{
    // The watch goes before the descriptor, so the main loop does not poll a number that is closed
    // or already in use for something else. The reset values make a repeated call do nothing.
    if (probe->watch)
        g_source_remove(probe->watch);
    probe->watch = 0;
    if (probe->fd >= 0) {
        close(probe->fd);
        g_unlink(probe->socket_path);
    }
    probe->fd = -1;
}

gboolean probe_stop_unit(MorrantProbe* probe, GError** error)
{
    const std::string unit = std::string("morrant-dhcpdiscover@") + probe->name;
    if (!pordane_stop_service(unit.c_str(), error)) {
        prefix_error(error, "Failed to stop " + unit + ": ");
        return FALSE;
    }
    return TRUE;
}

// Reads all waiting messages in one go, counts the acceptable ones and acts on the last, since
// older ones are already outdated. A change of state is passed to the server through the callback,
// and after kMorrantProbeResults results probing ends. The return value tells the main loop
// whether to keep the watch.
gboolean on_probe_input(gint fd, GIOCondition, gpointer data)
{
    auto* probe = static_cast<MorrantProbe*>(data);
    uint32_t received = 0;
    char last = 0;
    bool closed = false;
    for (;;) {
        // The second byte makes a message that is too long show itself: two bytes give n == 2, and
        // more set MSG_TRUNC.
        char byte[2];
        iovec iov{byte, sizeof byte};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        // recvmsg() overwrites this length, so the header is built anew for each message.
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            if (errno == EINTR)
                continue;
            closed = true;
            break;
        }
        // The kernel attaches the sender's credentials because probes_create() turned on
        // SO_PASSCRED. A message without them is dropped like one from a foreign user.
        const ucred* cred = nullptr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
                cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
        if (cred == nullptr || !morrant::probe_sender_trusted(cred->uid)) {
            MORRANT_WARN("Ignoring probe result on %s from uid %d", probe->name,
                         cred ? int(cred->uid) : -1);
            continue;
        }
        // A valid result is exactly one byte, so an empty message is dropped here as well and does
        // not count.
        if (n != 1 || (msg.msg_flags & MSG_TRUNC))
            continue;
        ++received;
        last = byte[0];
    }
    if (closed) {
        // The receive error ends probing on this socket; the unit and the record stay.
        MORRANT_WARN("Failed to read probe results on %s: %s", probe->name, g_strerror(errno));
        // The source is ended by the return value and not by its id, so the id is cleared to keep
        // probe_close() from removing it again.
        probe->watch = 0;
        close(probe->fd);
        probe->fd = -1;
        if (received == 0)
            return G_SOURCE_REMOVE;
    }
    // Something arrived but none of it was acceptable, so the counter and the state stay as they
    // are.
    if (received == 0)
        return G_SOURCE_CONTINUE;
    probe->results += received;
    // The character '1' reports another server, and any other byte counts as absent.
    const bool present = last == '1';
    // A present server outweighs the count. An absent one means "not yet" while the total is below
    // kMorrantProbeResults and "not at all" from that number on. The total covers the probe's
    // whole life and includes results that said "present".
    const int state = present ? kReasonServerPresent
                      : probe->results < kMorrantProbeResults ? kReasonNoServerYet
                                                              : kReasonNoServerAtAll;
    // Repeated equal results end here, so udhcpd is not restarted for each of them.
    if (state != probe->state) {
        probe->state = state;
        const char* action = state == kReasonServerPresent  ? "Backing off"
                             : state == kReasonNoServerYet ? "Starting with short lease time"
                                                           : "Starting with full lease time";
        MORRANT_INFO("%s on %s due to other DHCP server being %s ...", action, probe->name,
                     present ? "present" : "absent");
        GError* error = nullptr;
        // The new state was stored before this call, so a failed callback is logged and not
        // repeated when the next result brings the same state.
        if (!probe->callback(probe->user_data, state, &error)) {
            MORRANT_LOG(G_LOG_LEVEL_WARNING, "%s failed: %s", action, error->message);
            g_error_free(error);
        }
    }
    // The descriptor test skips this after a receive error, where the socket is already closed. If
    // the unit cannot be stopped, the watch stays and the next result tries again.
    if (probe->results >= kMorrantProbeResults && probe->fd >= 0) {
        MORRANT_INFO("Stops looking for other DHCP servers on %s ...", probe->name);
        GError* error = nullptr;
        if (!probe_stop_unit(probe, &error)) {
            MORRANT_WARN("Failed to stop probes: %s", error->message);
            g_error_free(error);
        } else {
            probe->watch = 0;  // removed by returning G_SOURCE_REMOVE
            // The record itself survives, because the server still points to it; probes_destroy()
            // frees it on the next full restart.
            probe_close(probe);
            return G_SOURCE_REMOVE;
        }
    }
    if (closed)
        return G_SOURCE_REMOVE;
    return G_SOURCE_CONTINUE;
}

}  // namespace

// Names are copied, while `user_data` is only borrowed and must outlive the probe. The caller owns
// the result and releases it with probes_destroy().
MorrantProbe* probes_create(const char* name, const char* socket_path,
                            MorrantProbeCallback callback, MorrantDhcpServer* user_data,
                            GError** error)
{
    auto* probe = g_new0(MorrantProbe, 1);
    probe->name = g_strdup(name);
    probe->socket_path = g_strdup(socket_path);
    probe->callback = callback;
    probe->user_data = user_data;
    // Starting from "present" matches the situation of a stopped udhcpd: a first result of '1'
    // changes nothing, and a first absent one triggers the callback.
    probe->state = kReasonServerPresent;
    // Zero would be a valid descriptor, so it has to be replaced before probe_close() can see it.
    probe->fd = -1;
    // Undoes whatever has been set up so far. The error must be set before this is called.
    auto fail = [&](void) -> MorrantProbe* {
        probe_close(probe);
        g_unlink(socket_path);
        g_free(probe->name);
        g_free(probe->socket_path);
        g_free(probe);
        return nullptr;
    };
    // Datagrams keep message borders, so one read yields one result.
    probe->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe->fd < 0) {
        g_set_error(error, error_quark(), 1, "Failed to create unix socket: %s",
                    g_strerror(errno));
        return fail();
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const size_t length = std::strlen(socket_path);
    // On Linux `sun_path` holds 108 bytes, and 107 leaves room for the terminator that the zeroed
    // struct provides.
    if (length == 0 || length > 107) {
        g_set_error(error, error_quark(), 1, "Notify socket path too long: %s", socket_path);
        close(probe->fd);
        probe->fd = -1;
        return fail();
    }
    std::memcpy(sa.sun_path, socket_path, length);
    // A socket file left from an earlier run would make bind() fail with "address in use".
    g_unlink(socket_path);
    int on = 1;
    if (!ensure_run_dir(error))
        return fail();
    // Credentials are switched on before bind() makes the socket reachable, so messages carry them
    // from the first on. The mode can only be set after bind(), which creates the file.
    if (setsockopt(probe->fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        bind(probe->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        chmod(socket_path, 0600) != 0) {
        g_set_error(error, error_quark(), 1, "Failed to bind unix socket: %s", g_strerror(errno));
        return fail();
    }
    probe->watch = g_unix_fd_add(probe->fd, G_IO_IN, on_probe_input, probe);
    const std::string unit = std::string("morrant-dhcpdiscover@") + name;
    // The unit is started last, when the socket is bound and watched, so that its first result
    // already has a receiver.
    if (!pordane_restart_service(unit.c_str(), error)) {
        prefix_error(error, "Failed to start " + unit + ": ");
        return fail();
    }
    return probe;
}

gboolean probes_destroy(MorrantProbe* probe, GError** error)
{
    if (probe == nullptr)
        return TRUE;
    // When the unit does not stop, the probe is left whole, and the caller has to keep its pointer
    // for another attempt.
    if (!probe_stop_unit(probe, error))
        return FALSE;
    probe_close(probe);
    g_free(probe->name);
    g_free(probe->socket_path);
    g_free(probe);
    return TRUE;
}
