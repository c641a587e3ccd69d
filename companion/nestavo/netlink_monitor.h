// The kernel side of the WLAN link: which access point the supervised interface is associated
// with, its nl80211 interface type and its transmit bitrate, learnt from nl80211 replies and
// events and from routing (link) messages. Everything runs on one GLib main context.
//
// Three non-blocking netlink sockets, each watched for input on the context:
//   - the command socket, for the nl80211 query sequence (GET_SCAN, GET_STATION, GET_INTERFACE);
//   - the event socket, joined to the nl80211 multicast groups "scan" and "mlme";
//   - the routing socket, joined to the link group (RTNLGRP_LINK).
// A socket that cannot be opened, or whose watch ends (hang-up, error, a failed receive) before
// stop(), is freed and reopened every second until that works.
#pragma once

#include "companion/nestavo/link_update.h"

#include "base/clock.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct nlmsghdr;
typedef struct _GMainContext GMainContext;

namespace nestavo {

// How often a socket that is closed is tried again.
inline constexpr std::chrono::milliseconds kNetlinkReopenInterval{1000};

// The interface flags that start a query sequence when they change: IFF_UP | IFF_RUNNING.
inline constexpr unsigned kLinkFlagsMask = 0x41;

// Examines one nl80211 message (a reply or an event; netlink header, generic header and
// attributes) for the interface `ifindex`. A message without that interface index gives nothing.
// Otherwise, in this order:
//   1. a MAC attribute: DEL_STATION clears the kernel BSSID and forgets `known_bssid`;
//      NEW_STATION sets both to the MAC;
//   2. station information with a transmit rate: bitrate (32-bit rate, else the 16-bit one,
//      in units of 100 kbit/s) in bit/s;
//   3. a BSS entry with status associated (1) or IBSS joined (2) and a 6-byte BSSID: the kernel
//      BSSID, which also becomes `known_bssid` (the station a query sequence asks for next);
//   4. an interface type.
std::vector<LinkUpdate> examine_nl80211(const nlmsghdr* msg, int ifindex, std::optional<Bssid>& known_bssid);

class NetlinkMonitor {
public:
    using UpdateFn = std::function<void(const LinkUpdate&)>;

    // `ifname`: the supervised interface (at most 15 characters). `on_update` is called on the
    // context's thread for each update, in the order the kernel's messages gave them. `timers`
    // carries the reopen timer (GLibTimers on the same context in the daemon). A null `context`
    // means the thread-default main context.
    NetlinkMonitor(std::string ifname, UpdateFn on_update, bwc::Timers& timers, GMainContext* context = nullptr);
    ~NetlinkMonitor(); // stop()
    NetlinkMonitor(const NetlinkMonitor&) = delete;
    NetlinkMonitor& operator=(const NetlinkMonitor&) = delete;

    // Looks up the interface (index and up/running flags), opens and watches the three sockets
    // and starts the first query sequence. False when a socket could not be opened now; it is
    // retried every second (and the query sequence starts once the command socket is open).
    bool start();

    // Removes the three watches and frees the sockets; the reopen timer is cancelled. Logs
    // "Could not remove netlink I/O ge watch" (event), "... rt watch" (routing) and
    // "... cmd watch" (command) when a removal fails. Idempotent.
    void stop();

    // Starts a query sequence, or, while one is running, marks it to run once more (however often
    // this is called meanwhile). A change of the up/running flags in a link message does the same.
    void request_query();

    // What the monitor knows, for logs and tests.
    int ifindex() const;                 // 0 while the interface is unknown
    bool query_running() const;
    unsigned query_sequences_started() const; // sequences started (a rerun counts) since construction
    bool sockets_open() const;           // all three sockets open and watched

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace nestavo
