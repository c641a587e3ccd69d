// Wire format between the netlink shim (loaded into the program under test) and the test-side
// nl80211 peer. Each NETLINK_GENERIC socket the program creates is one end of a SOCK_SEQPACKET
// socket pair; the shim passes the other end to the peer over a short stream connection to the
// peer's endpoint (a Hello with SCM_RIGHTS, answered by a HelloReply). On the pair, every
// datagram is what the kernel's netlink socket would carry: requests from the program, replies
// and events from the peer. The shim adds control messages of its own type for what the kernel
// would learn from socket calls (bind, group membership).
#pragma once

#include <cstdint>

namespace bwc::nl80211sim::wire {

inline constexpr uint32_t kHelloMagic = 0x4e4c5331; // "NLS1"

struct Hello {
    uint32_t magic;
    int32_t pid; // the creating process
};

struct HelloReply {
    int32_t error; // 0: the peer took the socket; otherwise the errno socket() fails with
};

// A control message from the shim: a netlink header of this type followed by a Control.
inline constexpr uint16_t kControlType = 0xfff0;

enum ControlOp : uint32_t {
    kBind = 1,        // value: the local port the program bound
    kAddGroup = 2,    // value: a multicast group joined
    kDropGroup = 3,   // value: a multicast group left
};

struct Control {
    uint32_t op;
    uint32_t value;
};

} // namespace bwc::nl80211sim::wire
