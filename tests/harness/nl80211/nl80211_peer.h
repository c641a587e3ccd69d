// Test side of the netlink shim: a simulated nl80211 (the kernel's wireless configuration family,
// which this machine's kernel does not have). A Peer listens on a Unix socket; every
// NETLINK_GENERIC socket of a program started with the shim (LD_PRELOAD=libbwc_nl80211sim.so,
// BWC_NL80211SIM=<socket>) is connected to it. The peer
//   - answers the family look-up (CTRL_CMD_GETFAMILY "nl80211") with its family id and the
//     multicast groups "scan" and "mlme", and tracks the groups each socket joins;
//   - answers nl80211 requests from a model of the wireless interfaces (set_interface,
//     associate), or from replies the test scripted per command (parts, delays, errors, DONE);
//   - pushes events to the sockets that joined a group (association, DEL_STATION, any message);
//   - records every request, and can drop all sockets (the peer going away) or refuse new ones.
// NETLINK_ROUTE and every other socket stay the kernel's.
#pragma once

#include "base/error.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct nl_msg;
struct nlmsghdr;

namespace bwc::nl80211sim {

using Mac = std::array<uint8_t, 6>;
using Millis = std::chrono::milliseconds;

inline constexpr uint16_t kFamilyId = 0x1c;   // the id the look-up answers
inline constexpr uint32_t kScanGroup = 7;     // "scan"
inline constexpr uint32_t kMlmeGroup = 8;     // "mlme"
inline constexpr uint32_t kConfigGroup = 6;   // "config" (announced, never pushed to unless asked)

// The path of the shim library (set by the build; overridable with BWC_NL80211SIM_SHIM).
std::string shim_path();

// Environment entries that load the shim into a child program connected to the peer at
// `socket_path` (LD_PRELOAD, BWC_NL80211SIM, and ASAN_OPTIONS with verify_asan_link_order=0).
std::vector<std::string> child_env(const std::string& socket_path);

// One nl80211 message: netlink header, generic header and attributes. The peer fills in the
// family id, sequence number, port and flags when it sends the message.
struct Message {
    std::vector<uint8_t> bytes;
    uint8_t command() const;
};

// Builds a message of nl80211 command `cmd`; `attrs` adds the attributes with libnl's nla_put*.
Message build(uint8_t cmd, const std::function<void(nl_msg*)>& attrs);
// NEW_SCAN_RESULTS with a BSS entry {BSSID, status} (1 associated, 2 IBSS joined).
Message scan_result(uint32_t ifindex, const Mac& bssid, std::optional<uint32_t> status);
// A station message (NEW_STATION unless `cmd` says otherwise) with MAC and, when a rate is given,
// station information with the transmit bitrate (32-bit and/or 16-bit, units of 100 kbit/s).
struct Rate {
    std::optional<uint32_t> rate32;
    std::optional<uint16_t> rate16;
};
Message station(uint32_t ifindex, const Mac& mac, std::optional<Rate> rate = std::nullopt,
                uint8_t cmd = 19 /* NL80211_CMD_NEW_STATION */);
// NEW_INTERFACE with the interface index and type.
Message interface(uint32_t ifindex, uint32_t iftype);
// A netlink control message (NLMSG_DONE, or NLMSG_ERROR carrying -error) with the given sequence
// number, for raw parts.
Message closing(uint16_t type, uint32_t seq, int error = 0);
// "01:80:c2:00:00:03" → bytes (throws std::invalid_argument on malformed text).
Mac mac(const std::string& text);

// A request the program sent.
struct Request {
    int socket = 0;          // the program's socket, numbered from 1 in the order they connected
    uint16_t type = 0;       // netlink message type (the family id, or 0x10 for the controller)
    uint16_t flags = 0;
    uint32_t seq = 0;
    uint8_t cmd = 0;         // generic command
    std::optional<uint32_t> ifindex;
    std::optional<Mac> mac;
    std::string family;      // CTRL_ATTR_FAMILY_NAME of a family look-up
    // Replies to an earlier request of the same socket were still unsent when this one arrived.
    bool replies_pending = false;
    std::chrono::steady_clock::time_point at;
    bool dump() const;
};

// One datagram of replies, sent `delay` after the previous one (or after the request).
struct Part {
    std::vector<Message> messages;
    Millis delay{0};
    bool raw = false; // send the messages exactly as built (type, sequence and flags untouched)
};

// A scripted answer to one request: its parts, then the closing message: for a dump NLMSG_DONE
// when `error` is 0, for another request an acknowledgement when the request asked for one;
// a non-zero `error` (an errno value) closes with NLMSG_ERROR carrying -error instead.
struct Answer {
    std::vector<Part> parts;
    int error = 0;
    Millis close_delay{0};   // before the closing message
    bool never_close = false; // the peer stalls: no closing message at all
};

// A simulated wireless interface, answered when nothing is scripted.
struct Interface {
    uint32_t ifindex = 0;
    uint32_t iftype = 2;                   // NL80211_IFTYPE_STATION
    std::optional<Mac> bssid;              // associated access point
    uint32_t bss_status = 1;               // NL80211_BSS_STATUS_ASSOCIATED
    Rate rate{uint32_t(540), std::nullopt}; // 54 Mbit/s
};

class Peer {
public:
    static Result<std::unique_ptr<Peer>> create(const std::string& socket_path);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    const std::string& socket_path() const { return socket_path_; }

    // Model answers (used when no answer is scripted for the command):
    //   GET_SCAN: one NEW_SCAN_RESULTS per associated interface entry, then DONE (unknown
    //   interface: ENODEV); GET_STATION: NEW_STATION with the rate when the MAC is the associated
    //   BSSID, else ENOENT; GET_INTERFACE: NEW_INTERFACE with the type (unknown: ENODEV);
    //   any other command: EOPNOTSUPP.
    void set_interface(const Interface& iface);
    void remove_interface(uint32_t ifindex);

    // Queues a scripted answer for the next request with nl80211 command `cmd` (used once, in order).
    void script(uint8_t cmd, Answer answer);

    // Association: the model's interface gets the BSSID and type, and NEW_STATION with interface
    // index, MAC and interface type (and the rate) is pushed on "mlme". Returns the sockets reached.
    int associate(uint32_t ifindex, const Mac& bssid, uint32_t iftype = 2);
    // The model forgets the BSSID and DEL_STATION with the MAC is pushed on "mlme".
    int del_station(uint32_t ifindex, const Mac& mac);
    // Pushes any message as an event to the sockets that joined `group`.
    int push_event(uint32_t group, const Message& msg);

    // Closes every socket of the program (it sees a hang-up); with `refuse` new sockets fail with
    // ECONNREFUSED until refuse(false).
    void drop_all();
    void refuse(bool on);

    // What the program did.
    std::vector<Request> requests() const;
    std::vector<Request> requests(uint8_t cmd) const; // nl80211 requests with that command
    // Waits until `pred` holds for the recorded requests (bounded); true when it did.
    bool wait_requests(const std::function<bool(const std::vector<Request>&)>& pred, Millis timeout);
    // Waits until at least `n` nl80211 requests with command `cmd` were recorded.
    bool wait_count(uint8_t cmd, size_t n, Millis timeout);
    int sockets() const;                   // the program's sockets open now
    int sockets_in(uint32_t group) const;  // of these, joined to `group`
    bool wait_sockets_in(uint32_t group, int n, Millis timeout);
    int sockets_connected() const;         // connected since creation
    void clear_requests();

private:
    Peer() = default;
    struct Channel;
    struct Pending;
    void run();
    void accept_one();
    void read_channel(Channel& c);
    void handle(Channel& c, const uint8_t* data, size_t len);
    void answer_family(Channel& c, const nlmsghdr* h, const Request& r);
    void answer_nl80211(Channel& c, const nlmsghdr* h, const Request& r);
    Answer model_answer(const Request& r);
    void queue(Channel& c, std::vector<uint8_t> datagram, Millis delay);
    void flush_due();
    void close_channel(Channel& c);
    int push_locked(uint32_t group, const Message& msg);
    void wake();

    std::string socket_path_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    bool stopping_ = false;
    bool refuse_ = false;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<int, std::unique_ptr<Channel>> channels_; // by socket number
    int next_socket_ = 1;
    std::vector<Request> requests_;
    std::map<uint8_t, std::deque<Answer>> scripts_;
    std::map<uint32_t, Interface> interfaces_;
    std::deque<std::unique_ptr<Pending>> pending_; // replies to send later, in due order per socket
};

} // namespace bwc::nl80211sim
