/*
 * Answers network queries from the kernel and from a D-Bus daemon, and turns rtnetlink messages
 * into callbacks. Queries build fresh records that the caller frees with the matching function
 * here or with GLib. The first subscription opens one shared netlink socket watched by a GLib main
 * context; on_netlink reads it, dispatch picks the matching subscribers, and removing the last one
 * closes it. Daemon calls block on the system bus connection that net_init must have opened. The
 * globals have no lock, so subscribing, unsubscribing and running that main context belong on one
 * thread.
 */
#include "platform/libcarnow/carnow.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// A snapshot of an interface. Address, router and access point calls go by the name, while address
// and route events are matched by the index. Index 0 belongs to no interface.
struct net_device {
    std::string name;
    unsigned index;
};

namespace {

constexpr int kNameServerTimeoutMs = 5000;
constexpr int kAccessPointTimeoutMs = 5000;

// Holds a reference from net_init to net_deinit; g_initialised guards each use.
GDBusConnection* g_bus = nullptr;
bool g_initialised = false;

enum class Kind { Address, Ipv4, Net };

// One registered callback. The kind decides which of the three callback pointers is set, the other
// two being null. The device is held by value, so the caller may free its own right after
// subscribing.
struct Subscription {
    unsigned id;
    Kind kind;
    int event;
    net_device device;
    net_ipv4_address_callback address_cb;
    net_ipv4_callback ipv4_cb;
    net_event_callback net_cb;
    void* user_data;
};

std::vector<Subscription> g_subs;
// Not reset by net_deinit, so an id from before it does not match a later subscription.
unsigned g_next_id = 1;
int g_socket = -1;
// Borrowed: the main context holds the only reference once the source is attached. Null when
// nothing is watched.
GSource* g_watch = nullptr;

// Takes the four address bytes in network order, as both sockets and netlink attributes hold them.
std::string dotted(const void* in_addr)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, in_addr, text, sizeof text);
    return text;
}

net_device* make_device(const char* name, unsigned index)
{
    return new net_device{name, index};
}

bool is_loopback(const char* name)
{
    // Runs at most once, as the body returns; the loop form only scopes the list. If the
    // interfaces can't be read the answer is false, so the name counts as an ordinary device.
    for (ifaddrs* list = nullptr; getifaddrs(&list) == 0;) {
        bool loop = false;
        for (ifaddrs* a = list; a; a = a->ifa_next)
            if (a->ifa_name && std::strcmp(a->ifa_name, name) == 0 && (a->ifa_flags & IFF_LOOPBACK))
                loop = true;
        freeifaddrs(list);
        return loop;
    }
    return false;
}

// Strings and record come from GLib's allocator, to match the g_free calls in
// net_device_ipv4_address_free. No broadcast is stored as "", not null.
net_ipv4_address* make_address(const std::string& address, unsigned prefix,
                               const std::string& broadcast)
{
    auto* a = g_new0(net_ipv4_address, 1);
    a->address = g_strdup(address.c_str());
    a->prefix_length = prefix;
    a->broadcast = g_strdup(broadcast.c_str());
    return a;
}

// Calls the subscribers of one decoded rtnetlink message. Copies the list first: a callback may
// unsubscribe.
void dispatch(const nlmsghdr* h)
{
    const std::vector<Subscription> subs = g_subs;
    // The copy may still list a subscription that an earlier callback for the same message has
    // removed. Looking the id up in the live list keeps its callback, and its possibly freed user
    // data, from being used.
    auto still_there = [](unsigned id) {
        for (const auto& s : g_subs)
            if (s.id == id)
                return true;
        return false;
    };
    if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) {
        const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        if (ifa->ifa_family != AF_INET)
            return;
        std::string local, address, broadcast;
        int len = int(IFA_PAYLOAD(h));
        // RTA_NEXT also takes the attribute's aligned size off len, which is how RTA_OK knows
        // where to stop.
        for (auto* rta = IFA_RTA(ifa); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
            if (rta->rta_type == IFA_LOCAL)
                local = dotted(RTA_DATA(rta));
            else if (rta->rta_type == IFA_ADDRESS)
                address = dotted(RTA_DATA(rta));
            else if (rta->rta_type == IFA_BROADCAST)
                broadcast = dotted(RTA_DATA(rta));
        }
        const int kind = h->nlmsg_type == RTM_NEWADDR ? NET_IPV4_ADDRESS_ADDED
                                                      : NET_IPV4_ADDRESS_REMOVED;
        for (const auto& s : subs)
            if (s.kind == Kind::Address && s.event == kind && s.device.index == ifa->ifa_index &&
                still_there(s.id)) {
                // Points into the copied list, so the callback may use the device only until it
                // returns and must not free it.
                auto* device = const_cast<net_device*>(&s.device);
                // Each subscriber gets a record of its own, because each callback frees what it is
                // given.
                s.address_cb(device, kind,
                             make_address(local.empty() ? address : local, ifa->ifa_prefixlen,
                                          broadcast),
                             s.user_data);
            }
    } else if (h->nlmsg_type == RTM_NEWROUTE || h->nlmsg_type == RTM_DELROUTE) {
        const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
        if (rt->rtm_family != AF_INET)
            return;
        // Stays 0 if the route names no output interface, which matches no device that has a real
        // index.
        unsigned oif = 0;
        int len = int(RTM_PAYLOAD(h));
        for (auto* rta = RTM_RTA(rt); RTA_OK(rta, len); rta = RTA_NEXT(rta, len))
            if (rta->rta_type == RTA_OIF)
                std::memcpy(&oif, RTA_DATA(rta), sizeof oif);
        // Added and removed routes give the same event; the subscriber has to query again to learn
        // what changed.
        for (const auto& s : subs)
            if (s.kind == Kind::Ipv4 && s.device.index == oif && still_there(s.id))
                s.ipv4_cb(const_cast<net_device*>(&s.device), NET_IPV4_CONFIGURATION_CHANGED,
                          s.user_data);
    } else if (h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK) {
        // Link messages are not filtered by device, and the callback isn't told which one changed.
        for (const auto& s : subs)
            if (s.kind == Kind::Net && still_there(s.id))
                s.net_cb(NET_EVENT_DEVICES_CHANGED, s.user_data);
    }
}

gboolean on_netlink(gint fd, GIOCondition, gpointer)
{
    // Aligned because the bytes are read in place as nlmsghdr structures.
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            // An empty queue is the normal way out of the loop; the source stays attached for the
            // next message.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return G_SOURCE_CONTINUE;
            if (errno == ENOBUFS)  // events were lost; tell everyone something changed
                continue;
            g_warning("rtnetlink receive failed: %s", g_strerror(errno));
            // Returning G_SOURCE_REMOVE makes GLib destroy the source, so the borrowed pointer is
            // dropped first and close_socket_when_unused won't touch it.
            g_watch = nullptr;
            return G_SOURCE_REMOVE;
        }
        if (n == 0)
            return G_SOURCE_CONTINUE;
        int len = int(n);
        // One datagram may carry several messages; NLMSG_NEXT lowers len as it steps through them.
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, len);
             h = NLMSG_NEXT(h, len))
            dispatch(h);
    }
}

// Opens the socket on first use and does nothing when it is already open.
int ensure_socket()
{
    if (g_socket >= 0)
        return NET_OK;
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return NET_ERROR_FAILED;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    // These groups supply the link, address and route messages that dispatch handles; a new kind
    // of event needs its group here too.
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return NET_ERROR_FAILED;
    }
    // Stored only after bind succeeded, so a failed attempt leaves no state and the next
    // subscription tries again.
    g_socket = fd;
    g_watch = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_callback(g_watch, G_SOURCE_FUNC(on_netlink), nullptr, nullptr);
    // A null thread default means the global default context. Callbacks run in whichever thread
    // runs the chosen context, and later subscriptions don't move the watch.
    g_source_attach(g_watch, g_main_context_get_thread_default());
    // Drops the creation reference; the context keeps the source alive from here.
    g_source_unref(g_watch);
    return NET_OK;
}

void close_socket_when_unused()
{
    if (!g_subs.empty() || g_socket < 0)
        return;
    // The watch goes before the descriptor is closed, so the main loop never polls a number the
    // system may have handed to another file.
    if (g_watch)
        g_source_destroy(g_watch);
    g_watch = nullptr;
    close(g_socket);
    g_socket = -1;
}

int subscribe(Subscription s, unsigned* id)
{
    if (!g_initialised)
        return NET_ERROR_NOT_INIT;
    if (id == nullptr)
        return NET_ERROR_INVALID;
    // Comes before an id is taken or the list grows, so failure leaves both unchanged.
    if (int rc = ensure_socket(); rc != NET_OK)
        return rc;
    // Replaces the 0 that the public subscribe functions put there.
    s.id = g_next_id++;
    g_subs.push_back(s);
    *id = s.id;
    return NET_OK;
}

// The kind must match as well: an id from an address subscription given to net_event_unsubscribe
// yields NET_ERROR_INVALID and stays registered.
int unsubscribe(unsigned id, Kind kind)
{
    for (auto it = g_subs.begin(); it != g_subs.end(); ++it)
        if (it->id == id && it->kind == kind) {
            // Erasing invalidates the iterator, so the function returns without going on with the
            // loop.
            g_subs.erase(it);
            close_socket_when_unused();
            return NET_OK;
        }
    return NET_ERROR_INVALID;
}

}  // namespace

extern "C" {

// Calls are not counted: a second one does nothing, and a single net_deinit undoes them both.
int net_init(void)
{
    if (g_initialised)
        return NET_OK;
    GError* error = nullptr;
    g_bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!g_bus) {
        g_warning("network daemon not reachable: %s", error->message);
        g_error_free(error);
        return NET_ERROR_FAILED;
    }
    g_initialised = true;
    return NET_OK;
}

void net_deinit(void)
{
    // The list must be emptied first, since the socket is closed only when no subscription is
    // left.
    g_subs.clear();
    close_socket_when_unused();
    g_clear_object(&g_bus);
    g_initialised = false;
}

int net_get_all_devices(net_device*** devices)
{
    if (!g_initialised)
        return NET_ERROR_NOT_INIT;
    if (devices == nullptr)
        return NET_ERROR_INVALID;
    struct if_nameindex* names = if_nameindex();
    if (names == nullptr)
        return NET_ERROR_FAILED;
    // The result array has one zeroed slot more than the list, which ends it; with no devices the
    // caller gets an array holding just that null.
    std::vector<net_device*> list;
    for (struct if_nameindex* n = names; n->if_index != 0; ++n)
        if (!is_loopback(n->if_name))
            list.push_back(make_device(n->if_name, n->if_index));
    if_freenameindex(names);
    *devices = g_new0(net_device*, list.size() + 1);
    std::copy(list.begin(), list.end(), *devices);
    return NET_OK;
}

void net_device_array_free(net_device** devices)
{
    if (devices == nullptr)
        return;
    for (net_device** d = devices; *d; ++d)
        delete *d;
    g_free(devices);
}

// Loopback is not filtered out here, unlike in net_get_all_devices.
int net_get_device_by_name(const char* name, net_device** device)
{
    if (!g_initialised)
        return NET_ERROR_NOT_INIT;
    if (name == nullptr || device == nullptr)
        return NET_ERROR_INVALID;
    unsigned index = if_nametoindex(name);
    if (index == 0)
        return NET_ERROR_NOT_FOUND;
    *device = make_device(name, index);
    return NET_OK;
}

int net_device_get_name(net_device* device, char** name)
{
    if (device == nullptr || name == nullptr)
        return NET_ERROR_INVALID;
    *name = g_strdup(device->name.c_str());
    return NET_OK;
}

// Devices are made with new, so they must be released here or by net_device_array_free, not with
// g_free. Null is fine.
void net_device_free(net_device* device)
{
    delete device;
}

// Looks the device up by name in the current interface list. A name that is gone or has no IPv4
// address gives NET_OK and an empty list.
int net_device_ipv4_get_addresses(net_device* device, net_ipv4_address*** addresses)
{
    if (device == nullptr || addresses == nullptr)
        return NET_ERROR_INVALID;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return NET_ERROR_FAILED;
    std::vector<net_ipv4_address*> found;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // Interfaces without an address are listed with a null ifa_addr, so that is tested before
        // the family.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name ||
            device->name != a->ifa_name)
            continue;
        const auto* addr = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        unsigned prefix = 0;
        if (a->ifa_netmask)
            prefix = unsigned(std::popcount(
                ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr)));
        std::string broadcast;
        if ((a->ifa_flags & IFF_BROADCAST) && a->ifa_broadaddr)
            broadcast = dotted(&reinterpret_cast<const sockaddr_in*>(a->ifa_broadaddr)->sin_addr);
        // Without a broadcast address of its own the C library reports the address itself.
        if (broadcast == dotted(&addr->sin_addr))
            broadcast.clear();
        found.push_back(make_address(dotted(&addr->sin_addr), prefix, broadcast));
    }
    freeifaddrs(list);
    *addresses = g_new0(net_ipv4_address*, found.size() + 1);
    std::copy(found.begin(), found.end(), *addresses);
    return NET_OK;
}

void net_device_ipv4_address_free(net_ipv4_address* address)
{
    if (address == nullptr)
        return;
    g_free(address->address);
    g_free(address->broadcast);
    g_free(address);
}

void net_device_ipv4_address_array_free(net_ipv4_address** addresses)
{
    if (addresses == nullptr)
        return;
    for (net_ipv4_address** a = addresses; *a; ++a)
        net_device_ipv4_address_free(*a);
    g_free(addresses);
}

// Having no default route is not an error: the result is NET_OK with a null router.
int net_device_ipv4_get_default_router(net_device* device, char** router)
{
    if (device == nullptr || router == nullptr)
        return NET_ERROR_INVALID;
    *router = nullptr;
    FILE* f = std::fopen("/proc/net/route", "re");
    if (f == nullptr)
        return NET_ERROR_FAILED;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        // Room for the 16 characters %16s may store plus the terminator.
        char name[IF_NAMESIZE + 1] = {};
        unsigned destination = 0, gateway = 0, flags = 0;
        // Also skips the heading line, whose column titles don't parse as three hexadecimal
        // numbers.
        if (std::sscanf(line, "%16s %x %x %x", name, &destination, &gateway, &flags) != 4)
            continue;
        // A destination of 0 marks the default route, and the flag says that it has a gateway:
        // flags 0003 pass, 0001 do not. The first match wins.
        if (device->name == name && destination == 0 && (flags & 0x2 /* RTF_GATEWAY */)) {
            in_addr a{};
            // On a little-endian machine the text 0102A8C0 is stored as the bytes C0 A8 02 01,
            // which dotted() prints as 192.168.2.1.
            a.s_addr = gateway;  // the kernel prints it in network order
            *router = g_strdup(dotted(&a).c_str());
            break;
        }
    }
    std::fclose(f);
    return NET_OK;
}

int net_get_name_servers(char*** servers)
{
    if (!g_initialised)
        return NET_ERROR_NOT_INIT;
    if (servers == nullptr)
        return NET_ERROR_INVALID;
    GError* error = nullptr;
    // Blocks the caller until the daemon answers or the timeout ends. A reply of another type is
    // reported as an error, so the unpacking below can rely on its shape.
    GVariant* reply = g_dbus_connection_call_sync(
        g_bus, "com.norv.Net", "/com/norv/Net", "com.norv.Net.Manager", "GetNameServers", nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kNameServerTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
        g_warning("GetNameServers failed: %s", error->message);
        g_error_free(error);
        return NET_ERROR_FAILED;
    }
    // Copies the strings into a null-terminated array that the caller owns, so the reply can be
    // released.
    g_variant_get(reply, "(^as)", servers);
    g_variant_unref(reply);
    return NET_OK;
}

// One subscription covers one kind: hearing of both added and removed addresses takes two calls
// and two ids.
int net_device_ipv4_event_address_subscribe(net_device* device, int kind,
                                            net_ipv4_address_callback callback, void* user_data,
                                            unsigned* subscription)
{
    if (device == nullptr || callback == nullptr ||
        (kind != NET_IPV4_ADDRESS_ADDED && kind != NET_IPV4_ADDRESS_REMOVED))
        return NET_ERROR_INVALID;
    return subscribe({0, Kind::Address, kind, *device, callback, nullptr, nullptr, user_data},
                     subscription);
}

int net_device_ipv4_event_address_unsubscribe(unsigned subscription)
{
    return unsubscribe(subscription, Kind::Address);
}

int net_device_ipv4_event_subscribe(net_device* device, int kind, net_ipv4_callback callback,
                                    void* user_data, unsigned* subscription)
{
    if (device == nullptr || callback == nullptr || kind != NET_IPV4_CONFIGURATION_CHANGED)
        return NET_ERROR_INVALID;
    return subscribe({0, Kind::Ipv4, kind, *device, nullptr, callback, nullptr, user_data},
                     subscription);
}

int net_device_ipv4_event_unsubscribe(unsigned subscription)
{
    return unsubscribe(subscription, Kind::Ipv4);
}

int net_event_subscribe(int kind, net_event_callback callback, void* user_data,
                        unsigned* subscription)
{
    if (callback == nullptr || kind != NET_EVENT_DEVICES_CHANGED)
        return NET_ERROR_INVALID;
    // Carries an empty device, as dispatch doesn't look at it for this kind.
    return subscribe({0, Kind::Net, kind, net_device{}, nullptr, nullptr, callback, user_data},
                     subscription);
}

int net_event_unsubscribe(unsigned subscription)
{
    return unsubscribe(subscription, Kind::Net);
}

}  // extern "C"

namespace {

// One call of the network daemon's access point interface. The reply's first element is the
// daemon's return code; `out` (may be null) gets the whole reply when that code is 0.
int ap_call(const char* method, GVariant* params, const char* reply_type, GVariant** out)
{
    if (!g_initialised) {
        // The parameters arrive as a floating reference that the D-Bus call would have consumed.
        // Without the call they are sunk and released here, or they would leak.
        if (params) g_variant_unref(g_variant_ref_sink(params));
        return NET_ERROR_NOT_INIT;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        g_bus, "com.norv.Net", "/com/norv/Net", "com.norv.Net.AccessPoint", method, params,
        G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, kAccessPointTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
        g_warning("%s failed: %s", method, error->message);
        g_error_free(error);
        return NET_ERROR_FAILED;
    }
    guint32 code = 0;
    g_variant_get_child(reply, 0, "u", &code);
    // The caller must unref the reply exactly when the code is 0 and it passed `out`; otherwise it
    // is released here and `out` is left alone.
    if (code == 0 && out)
        *out = reply;
    else
        g_variant_unref(reply);
    return int(code);
}

// For methods that take just the device name and answer just a code.
int ap_simple(net_device* device, const char* method)
{
    if (device == nullptr)
        return NET_ERROR_INVALID;
    return ap_call(method, g_variant_new("(s)", device->name.c_str()), "(u)", nullptr);
}

// Writes the value only on success, so the caller's variable keeps its content on failure.
int ap_get_bool(net_device* device, const char* method, gboolean* value)
{
    if (device == nullptr || value == nullptr)
        return NET_ERROR_INVALID;
    GVariant* reply = nullptr;
    int rc = ap_call(method, g_variant_new("(s)", device->name.c_str()), "(ub)", &reply);
    if (rc == NET_OK) {
        g_variant_get(reply, "(ub)", nullptr, value);
        g_variant_unref(reply);
    }
    return rc;
}

}  // namespace

extern "C" {

int net_device_wlan_ap_has_support(net_device* device, gboolean* support)
{
    return ap_get_bool(device, "HasSupport", support);
}

int net_device_wlan_ap_is_enabled(net_device* device, gboolean* enabled)
{
    return ap_get_bool(device, "IsEnabled", enabled);
}

int net_device_wlan_ap_get_ssid(net_device* device, char** ssid)
{
    if (device == nullptr || ssid == nullptr)
        return NET_ERROR_INVALID;
    GVariant* reply = nullptr;
    int rc = ap_call("GetSsid", g_variant_new("(s)", device->name.c_str()), "(us)", &reply);
    if (rc == NET_OK) {
        // The format makes a copy of the string, so the SSID outlives the reply and belongs to the
        // caller.
        g_variant_get(reply, "(us)", nullptr, ssid);
        g_variant_unref(reply);
    }
    return rc;
}

int net_device_wlan_ap_is_ssid_hidden(net_device* device, gboolean* hidden)
{
    return ap_get_bool(device, "IsSsidHidden", hidden);
}

int net_device_wlan_ap_get_auth_mode(net_device* device, unsigned* mode)
{
    if (device == nullptr || mode == nullptr)
        return NET_ERROR_INVALID;
    GVariant* reply = nullptr;
    int rc = ap_call("GetAuthMode", g_variant_new("(s)", device->name.c_str()), "(uu)", &reply);
    if (rc == NET_OK) {
        // D-Bus delivers exactly 32 bits, so they are read into a guint32 before going to the
        // caller's unsigned.
        guint32 m = 0;
        g_variant_get(reply, "(uu)", nullptr, &m);
        *mode = m;
        g_variant_unref(reply);
    }
    return rc;
}

int net_device_wlan_ap_get_channel_configuration(net_device* device, unsigned* band, unsigned* channel)
{
    if (device == nullptr || band == nullptr || channel == nullptr)
        return NET_ERROR_INVALID;
    GVariant* reply = nullptr;
    int rc = ap_call("GetChannelConfiguration", g_variant_new("(s)", device->name.c_str()), "(uuu)",
                     &reply);
    if (rc == NET_OK) {
        guint32 b = 0, c = 0;
        g_variant_get(reply, "(uuu)", nullptr, &b, &c);
        *band = b;
        *channel = c;
        g_variant_unref(reply);
    }
    return rc;
}

int net_device_wlan_ap_set_ssid(net_device* device, const char* ssid)
{
    // D-Bus strings must be UTF-8, so other bytes are refused before a variant is built from them.
    // The -1 checks up to the terminating null.
    if (device == nullptr || ssid == nullptr || !g_utf8_validate(ssid, -1, nullptr))
        return NET_ERROR_INVALID;
    return ap_call("SetSsid", g_variant_new("(ss)", device->name.c_str(), ssid), "(u)", nullptr);
}

// Band and channel are passed on without a range check; the daemon's code tells whether it took
// them.
int net_device_wlan_ap_set_channel_configuration(net_device* device, unsigned band, unsigned channel)
{
    if (device == nullptr)
        return NET_ERROR_INVALID;
    return ap_call("SetChannelConfiguration",
                   g_variant_new("(suu)", device->name.c_str(), guint32(band), guint32(channel)), "(u)",
                   nullptr);
}

int net_device_wlan_ap_set_ssid_hidden(net_device* device, gboolean hidden)
{
    if (device == nullptr)
        return NET_ERROR_INVALID;
    return ap_call("SetSsidHidden", g_variant_new("(sb)", device->name.c_str(), hidden), "(u)",
                   nullptr);
}

int net_device_wlan_ap_set_auth_mode_none(net_device* device)
{
    return ap_simple(device, "SetAuthModeNone");
}

int net_device_wlan_ap_set_auth_mode_wpa_personal_psk(net_device* device, const char* passphrase)
{
    if (device == nullptr || passphrase == nullptr || !g_utf8_validate(passphrase, -1, nullptr))
        return NET_ERROR_INVALID;
    return ap_call("SetAuthModeWpaPersonalPsk",
                   g_variant_new("(ss)", device->name.c_str(), passphrase), "(u)", nullptr);
}

int net_device_wlan_ap_enable(net_device* device)
{
    return ap_simple(device, "Enable");
}

int net_device_wlan_ap_disable(net_device* device)
{
    return ap_simple(device, "Disable");
}

// Gives new devices for the names the daemon lists; on failure the caller's pointer is not
// written.
int net_device_switching_get_manual_active_devices(net_device*** devices)
{
    if (devices == nullptr)
        return NET_ERROR_INVALID;
    GVariant* reply = nullptr;
    int rc = ap_call("GetManualActiveDevices", nullptr, "(uas)", &reply);
    if (rc != NET_OK)
        return rc;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(uas)", nullptr, &iter);
    std::vector<net_device*> list;
    // Points into the reply, not to a copy. make_device copies the text, so the devices stay valid
    // after the reply is released.
    const char* name = nullptr;
    // A listed device that has no interface (any more) keeps its name, with index 0.
    while (g_variant_iter_next(iter, "&s", &name))
        list.push_back(make_device(name, if_nametoindex(name)));
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    *devices = g_new0(net_device*, list.size() + 1);
    std::copy(list.begin(), list.end(), *devices);
    return NET_OK;
}

// Sends names only, so a device with index 0 can be handed back as it was read. An array holding
// just the null sends an empty list.
int net_device_switching_set_manual_active_devices(net_device** devices)
{
    if (devices == nullptr)
        return NET_ERROR_INVALID;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (net_device** d = devices; *d; ++d)
        g_variant_builder_add(&b, "s", (*d)->name.c_str());
    // Building the tuple uses up the builder, so it needs no clearing of its own.
    return ap_call("SetManualActiveDevices", g_variant_new("(as)", &b), "(u)", nullptr);
}

}  // extern "C"
