// Private data and modules of the DHCPv4 server plug-in.
#pragma once

#include "companion/morrant/morrant_config.h"

#include <gio/gio.h>

#include <cstdint>
#include <string>

// Every log line starts with this prefix.
#define MORRANT_LOG(level, fmt, ...) \
    g_log(G_LOG_DOMAIN, level, "%s[%s] " fmt, "", "DHCPv4 server" __VA_OPT__(, ) __VA_ARGS__)
#define MORRANT_INFO(fmt, ...) MORRANT_LOG(G_LOG_LEVEL_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)
#define MORRANT_WARN(fmt, ...) MORRANT_LOG(G_LOG_LEVEL_WARNING, fmt __VA_OPT__(, ) __VA_ARGS__)

inline constexpr const char* kMorrantRunDir = "/run/tolvend";
inline constexpr const char* kMorrantBusName = "com.norv.Morrant1";
inline constexpr const char* kMorrantObjectPrefix = "/com/norv/Morrant1/";
inline constexpr unsigned kMorrantDebounceMs = 1000;
inline constexpr uint32_t kMorrantShortLease = 300;
inline constexpr uint32_t kMorrantProbeResults = 120;
inline constexpr int kMorrantMaxLeases = 235;

// Reasons for a reconfiguration, also the probe's states.
enum : int {
    kReasonApplied = 0,
    kReasonNoServerYet = 1,
    kReasonNoServerAtAll = 2,
    kReasonServerPresent = 3,
};

struct MorrantDhcpServer;

typedef gboolean (*MorrantProbeCallback)(MorrantDhcpServer* server, int reason, GError** error);

struct MorrantProbe {
    char* name;
    char* socket_path;
    MorrantProbeCallback callback;
    MorrantDhcpServer* user_data;
    uint32_t results;
    int state;
    int fd;
    guint watch;
};

typedef void (*MorrantListenerCallback)(void* user_data);

struct MorrantListener {
    unsigned address_added;
    unsigned address_removed;
    unsigned ipv4_config;
    unsigned net_event;
    guint timer;
    MorrantListenerCallback callback;
    void* user_data;
};

struct MorrantDhcpServer {
    MorrantIfConfig config;
    MorrantProbe* probe;
    MorrantListener listener;
    gboolean listener_active;
    gboolean active;
    gboolean configured;
};

struct MorrantPrivate;

struct MorrantEndpoint {
    guint registration_id;
    MorrantIfConfig* config;
    MorrantPrivate* priv;
    MorrantDhcpServer* server;
    // The last apply of this interface failed: an equal value is applied again, not skipped.
    gboolean apply_failed;
};

struct MorrantDbusState {
    guint owner_id;
    GDBusConnection* connection;
    gboolean ready;
    int32_t count;
    MorrantEndpoint endpoints[kMorrantMaxInterfaces];
};

struct MorrantPrivate {
    MorrantConfig config;
    MorrantDbusState dbus;
    int32_t server_count;
    MorrantDhcpServer servers[kMorrantMaxInterfaces];
};

// Bus interface.
void dbus_api_create(MorrantDbusState* state);
void dbus_api_add_endpoint(MorrantDbusState* state, MorrantIfConfig* config, MorrantPrivate* priv,
                           MorrantDhcpServer* server);
gboolean dbus_api_isready(MorrantDbusState* state);
void dbus_api_destroy(MorrantDbusState* state);

// Server control.
void dhcpserver_start(MorrantDhcpServer* server);
gboolean dhcpserver_apply(MorrantDhcpServer* server, const MorrantIfConfig* config, GError** error);
void dhcpserver_stop(MorrantDhcpServer* server);
gboolean dhcpserver_reconfigure(MorrantDhcpServer* server, int reason, GError** error);

gboolean event_listener_start(MorrantListener* listener, const char* name,
                              MorrantListenerCallback callback, void* user_data, GError** error);
void event_listener_stop(MorrantListener* listener);

MorrantProbe* probes_create(const char* name, const char* socket_path,
                            MorrantProbeCallback callback, MorrantDhcpServer* user_data,
                            GError** error);
gboolean probes_destroy(MorrantProbe* probe, GError** error);

namespace morrant {

GQuark error_quark();

// Netmask of a prefix length 0 to 32.
uint32_t netmask(unsigned prefix);

// An interface address offered to the address choice.
struct Ipv4Address {
    std::string address;
    unsigned prefix;
    std::string broadcast;
};

// Index of the first address whose network holds both ends of the range, or -1.
int choose_address(const Ipv4Address* addresses, size_t count, uint32_t start, uint32_t end);

// The udhcpd configuration for one interface.
std::string udhcpd_conf(const MorrantIfConfig& config, int reason, const Ipv4Address& chosen,
                        const char* router, const char* const* name_servers, const char* run_dir);

// Whether another datagram sender may report probe results: root or the host's own user.
bool probe_sender_trusted(uid_t uid);

}  // namespace morrant
