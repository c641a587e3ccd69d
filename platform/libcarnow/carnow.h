/* Client of the network daemon: devices, IPv4 addresses, the default router, name servers and
 * network events (stand-in for the platform's closed library).
 *
 * This one reads the kernel directly: devices are the non-loopback network interfaces, addresses
 * and routes come from the kernel's tables, and events from an rtnetlink socket watched on the
 * main context that was the thread default when the first subscription was made. Name servers
 * come from the simulated network daemon on the system bus (`com.norv.Net`, "/com/norv/Net",
 * `com.norv.Net.Manager.GetNameServers`). Every call returns 0 on success or a non-zero
 * NetError code.
 */
#ifndef CARNOW_H
#define CARNOW_H

#include <glib.h>

G_BEGIN_DECLS

typedef enum {
    NET_OK = 0,
    NET_ERROR_FAILED = 1,      /* a system call or the daemon failed */
    NET_ERROR_NOT_FOUND = 2,   /* no such device */
    NET_ERROR_INVALID = 3,     /* a null or invalid argument */
    NET_ERROR_NOT_INIT = 4,    /* net_init() was not called */
} NetError;

typedef struct net_device net_device;

/* One IPv4 address of a device: dotted address, prefix length, dotted broadcast ("" when none). */
typedef struct {
    char* address;
    unsigned prefix_length;
    char* broadcast;
} net_ipv4_address;

int net_init(void);
void net_deinit(void);

/* Null-terminated list of devices, freed with net_device_array_free(). */
int net_get_all_devices(net_device*** devices);
void net_device_array_free(net_device** devices);
int net_get_device_by_name(const char* name, net_device** device);
/* The device's name, freed with g_free(). */
int net_device_get_name(net_device* device, char** name);
void net_device_free(net_device* device);

/* Null-terminated list in the kernel's order, freed with net_device_ipv4_address_array_free(). */
int net_device_ipv4_get_addresses(net_device* device, net_ipv4_address*** addresses);
void net_device_ipv4_address_free(net_ipv4_address* address);
void net_device_ipv4_address_array_free(net_ipv4_address** addresses);
/* The gateway of the device's default route as dotted text (g_free), or NULL when none. */
int net_device_ipv4_get_default_router(net_device* device, char** router);
/* Null-terminated dotted texts, freed with g_strfreev(). */
int net_get_name_servers(char*** servers);

/* Events. Kinds of address events: 0 added, 1 removed; the callback owns the address record. */
typedef enum { NET_IPV4_ADDRESS_ADDED = 0, NET_IPV4_ADDRESS_REMOVED = 1 } NetIpv4AddressEvent;
typedef void (*net_ipv4_address_callback)(net_device* device, int kind, net_ipv4_address* address,
                                          void* user_data);
int net_device_ipv4_event_address_subscribe(net_device* device, int kind,
                                            net_ipv4_address_callback callback, void* user_data,
                                            unsigned* subscription);
int net_device_ipv4_event_address_unsubscribe(unsigned subscription);

/* Kind 0: the device's IPv4 configuration (routes) changed. */
typedef enum { NET_IPV4_CONFIGURATION_CHANGED = 0 } NetIpv4Event;
typedef void (*net_ipv4_callback)(net_device* device, int kind, void* user_data);
int net_device_ipv4_event_subscribe(net_device* device, int kind, net_ipv4_callback callback,
                                    void* user_data, unsigned* subscription);
int net_device_ipv4_event_unsubscribe(unsigned subscription);

/* Kind 0: a device appeared, vanished or changed its link state. */
typedef enum { NET_EVENT_DEVICES_CHANGED = 0 } NetEvent;
typedef void (*net_event_callback)(int kind, void* user_data);
int net_event_subscribe(int kind, net_event_callback callback, void* user_data,
                        unsigned* subscription);
int net_event_unsubscribe(unsigned subscription);

G_END_DECLS

#endif
