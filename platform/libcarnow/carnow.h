/* Client of the network daemon: devices, IPv4 addresses, the default router, name servers,
 * network events, the Wi-Fi access point and the manual active devices (stand-in for the
 * platform's closed library).
 *
 * This one reads the kernel directly: devices are the non-loopback network interfaces, addresses
 * and routes come from the kernel's tables, and events from an rtnetlink socket watched on the
 * main context that was the thread default when the first subscription was made. Name servers
 * come from the simulated network daemon on the system bus (`com.norv.Net`, "/com/norv/Net",
 * `com.norv.Net.Manager.GetNameServers`), and so do the access point's values and the manual
 * active devices (`com.norv.Net.AccessPoint` there: each call answers the return code first).
 * Every call returns 0 on success or a non-zero code: a NetError, or the code the network
 * daemon answered.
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

/* Wi-Fi access point of a device. Authentication modes: 0 open, 1 WPA2 personal (PSK), 2 WPA2
 * personal with a hexadecimal key, 3 and 4 WPA2 enterprise. Bands: 0 2.4 GHz, 1 5 GHz. */
int net_device_wlan_ap_has_support(net_device* device, gboolean* support);
int net_device_wlan_ap_is_enabled(net_device* device, gboolean* enabled);
/* The SSID, freed with g_free(). */
int net_device_wlan_ap_get_ssid(net_device* device, char** ssid);
int net_device_wlan_ap_is_ssid_hidden(net_device* device, gboolean* hidden);
int net_device_wlan_ap_get_auth_mode(net_device* device, unsigned* mode);
int net_device_wlan_ap_get_channel_configuration(net_device* device, unsigned* band, unsigned* channel);
int net_device_wlan_ap_set_ssid(net_device* device, const char* ssid);
int net_device_wlan_ap_set_channel_configuration(net_device* device, unsigned band, unsigned channel);
int net_device_wlan_ap_set_ssid_hidden(net_device* device, gboolean hidden);
int net_device_wlan_ap_set_auth_mode_none(net_device* device);
int net_device_wlan_ap_set_auth_mode_wpa_personal_psk(net_device* device, const char* passphrase);
int net_device_wlan_ap_enable(net_device* device);
int net_device_wlan_ap_disable(net_device* device);

/* The devices the network daemon keeps switched on by request: a null-terminated list freed with
 * net_device_array_free(); the setter takes a null-terminated list (may be empty, not null). */
int net_device_switching_get_manual_active_devices(net_device*** devices);
int net_device_switching_set_manual_active_devices(net_device** devices);

G_END_DECLS

#endif
