// Netlink shim, loaded with LD_PRELOAD into a program under test. While BWC_NL80211SIM names the
// endpoint of a test-side peer, every NETLINK_GENERIC socket the program creates is connected to
// that peer instead of the kernel: the program gets one end of a SOCK_SEQPACKET socket pair and
// uses it with the ordinary socket calls (bind, getsockname, group membership, send, receive,
// poll). The peer answers generic netlink requests (the family look-up included) and pushes
// multicast events. Every other socket (NETLINK_ROUTE among them) goes to the C library untouched.
#include "protocol.h"

#include "../devmock/protocol.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <linux/netlink.h>

namespace {

using namespace bwc::nl80211sim::wire;

// Size of the descriptor table. A descriptor of 4096 or more is never looked up as shimmed, so
// socket() below closes such a one and fails with EMFILE.
constexpr int kMaxFds = 4096;
// Per descriptor: 0 when not shimmed, else the bound local port + 1 (1: created, not bound yet).
uint64_t g_port[kMaxFds];
// Counts the ports bind() picks itself, so that two sockets of one process get different ones.
// Guarded by g_lock.
uint32_t g_next_port = 1;
// Guards g_port and g_next_port. It is released before any socket call is forwarded.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

// RTLD_NEXT finds the definition that comes after this library in the search order, normally the C
// library's. Code here must go through it: a plain sendto() or close() would enter the shim's own
// version again.
template <class F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using socket_fn = int (*)(int, int, int);
using bind_fn = int (*)(int, const sockaddr*, socklen_t);
using getsockname_fn = int (*)(int, sockaddr*, socklen_t*);
using setsockopt_fn = int (*)(int, int, int, const void*, socklen_t);
using sendmsg_fn = ssize_t (*)(int, const msghdr*, int);
using sendto_fn = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
using recvmsg_fn = ssize_t (*)(int, msghdr*, int);
using recvfrom_fn = ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*);
using close_fn = int (*)(int);

// Undoes the shift by one in the table: a stored 0 gives false, 1 gives true with port 0, and 4243
// gives true with port 4242. For a descriptor outside the table *port is left as it was.
bool shimmed(int fd, uint64_t* port = nullptr)
{
    if (fd < 0 || fd >= kMaxFds) return false;
    pthread_mutex_lock(&g_lock);
    uint64_t v = g_port[fd];
    pthread_mutex_unlock(&g_lock);
    if (port) *port = v ? v - 1 : 0;
    return v != 0;
}

void set_port(int fd, uint64_t value)
{
    pthread_mutex_lock(&g_lock);
    g_port[fd] = value;
    pthread_mutex_unlock(&g_lock);
}

// Tells the peer what a socket call of the program did.
void control(int fd, uint32_t op, uint32_t value)
{
    // Header (16 bytes) and Control (8 bytes) follow each other without padding, so nlmsg_len is
    // 24 and the payload starts where a netlink parser looks for it.
    struct {
        nlmsghdr h;
        Control c;
    } m{};
    m.h.nlmsg_len = sizeof m;
    m.h.nlmsg_type = kControlType;
    m.c.op = op;
    m.c.value = value;
    next<sendto_fn>("sendto")(fd, &m, sizeof m, MSG_NOSIGNAL, nullptr, 0);
}

// Creates the program's end of a socket pair whose other end the peer at `endpoint` takes.
int connect_peer(const char* endpoint, int type)
{
    sockaddr_un addr{};
    // Refusing equality too leaves room for the terminating zero that strcpy writes below.
    if (strlen(endpoint) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int sv[2];
    // The program's raw or datagram type is replaced by SOCK_SEQPACKET, which keeps message
    // boundaries and is connected, so a vanished peer shows as a hang-up. Only the non-blocking
    // and close-on-exec flags are carried over.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | (type & (SOCK_NONBLOCK | SOCK_CLOEXEC)), 0, sv) != 0) return -1;
    int conn = next<socket_fn>("socket")(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (conn < 0) {
        // close() may change errno, so the cause of the failure is kept and put back for the
        // caller.
        int e = errno;
        next<close_fn>("close")(sv[0]);
        next<close_fn>("close")(sv[1]);
        errno = e;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, endpoint);
    int err = 0;
    if (::connect(conn, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        err = errno;
    } else {
        Hello hello{kHelloMagic, int32_t(getpid())};
        iovec iov{&hello, sizeof hello};
        alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = cbuf;
        msg.msg_controllen = sizeof cbuf;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(cm), &sv[1], sizeof(int));
        HelloReply reply{};
        // A failed send or an incomplete reply becomes ECONNREFUSED; a complete reply decides by
        // its own error field. So the program gets a descriptor only after the peer has accepted
        // the other end.
        if (next<sendmsg_fn>("sendmsg")(conn, &msg, MSG_NOSIGNAL) != ssize_t(sizeof hello) ||
            !bwc::devmock::wire::read_all(conn, &reply, sizeof reply))
            err = ECONNREFUSED;
        else
            err = reply.error;
    }
    next<close_fn>("close")(conn);
    // The peer holds its own reference through SCM_RIGHTS. Keeping this copy open would hide the
    // peer's exit, because the far end would still be open in this very process.
    next<close_fn>("close")(sv[1]);
    if (err != 0) {
        next<close_fn>("close")(sv[0]);
        errno = err;
        return -1;
    }
    return sv[0];
}

// Port 0 and no groups is how netlink names the kernel; programs check it to tell kernel messages
// from those of other processes.
sockaddr_nl kernel_address()
{
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    return a;
}

} // namespace

extern "C" {

// The environment is read at each call, so setting or clearing the variable affects the next
// socket without reloading the shim.
int socket(int domain, int type, int protocol)
{
    const char* endpoint = getenv("BWC_NL80211SIM");
    if (domain != AF_NETLINK || protocol != NETLINK_GENERIC || !endpoint || !*endpoint)
        return next<socket_fn>("socket")(domain, type, protocol);
    int fd = connect_peer(endpoint, type);
    if (fd < 0) return -1;
    if (fd >= kMaxFds) {
        next<close_fn>("close")(fd);
        errno = EMFILE;
        return -1;
    }
    // Marks the descriptor as created but not bound: getsockname() then reports port 0.
    set_port(fd, 1);
    return fd;
}

// A shimmed socket is not really bound. The port is recorded for getsockname() and told to the
// peer, followed by one control message for each group in the address.
int bind(int fd, const sockaddr* addr, socklen_t len)
{
    if (!shimmed(fd)) return next<bind_fn>("bind")(fd, addr, len);
    if (!addr || len < sizeof(sockaddr_nl) || addr->sa_family != AF_NETLINK) {
        errno = EINVAL;
        return -1;
    }
    const auto* nl = reinterpret_cast<const sockaddr_nl*>(addr);
    uint32_t port = nl->nl_pid;
    if (port == 0) {
        pthread_mutex_lock(&g_lock);
        // Linux process ids fit in the low 22 bits, so the counter goes above them: process 1000
        // with counter 1 gets 1000 + 4194304 = 4195304.
        port = uint32_t(getpid()) | (g_next_port++ << 22);
        pthread_mutex_unlock(&g_lock);
    }
    set_port(fd, uint64_t(port) + 1);
    control(fd, kBind, port);
    // Bit 0 of the mask stands for group 1, so a mask of 0x12 (bits 1 and 4) joins groups 2 and 5.
    for (uint32_t g = 0; g < 32; ++g)
        if (nl->nl_groups & (1u << g)) control(fd, kAddGroup, g + 1);
    return 0;
}

int getsockname(int fd, sockaddr* addr, socklen_t* len)
{
    uint64_t port = 0;
    if (!shimmed(fd, &port)) return next<getsockname_fn>("getsockname")(fd, addr, len);
    if (!addr || !len) {
        errno = EFAULT;
        return -1;
    }
    sockaddr_nl a = kernel_address();
    a.nl_pid = uint32_t(port);
    // Copies no more than the caller's buffer holds, then reports the full size, so that the
    // caller can notice a cut address. The old *len has to be read before it is overwritten.
    memcpy(addr, &a, *len < sizeof a ? *len : sizeof a);
    *len = sizeof a;
    return 0;
}

int setsockopt(int fd, int level, int name, const void* value, socklen_t len)
{
    // Options of other levels, such as buffer sizes at SOL_SOCKET, are applied to the real socket
    // of the pair.
    if (!shimmed(fd) || level != SOL_NETLINK) return next<setsockopt_fn>("setsockopt")(fd, level, name, value, len);
    if ((name == NETLINK_ADD_MEMBERSHIP || name == NETLINK_DROP_MEMBERSHIP)) {
        if (!value || len < sizeof(int)) {
            errno = EINVAL;
            return -1;
        }
        int group = 0;
        memcpy(&group, value, sizeof group);
        control(fd, name == NETLINK_ADD_MEMBERSHIP ? kAddGroup : kDropGroup, uint32_t(group));
    }
    return 0; // the other netlink options (extended acks, ...) change nothing here
}

ssize_t sendmsg(int fd, const msghdr* msg, int flags)
{
    if (!shimmed(fd) || !msg) return next<sendmsg_fn>("sendmsg")(fd, msg, flags);
    // The caller's header is const, so the address is removed from a copy. A netlink address would
    // not be accepted by the Unix socket underneath.
    msghdr m = *msg;
    m.msg_name = nullptr; // the pair is connected; the kernel's address is implied
    m.msg_namelen = 0;
    return next<sendmsg_fn>("sendmsg")(fd, &m, flags | MSG_NOSIGNAL);
}

ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* addr, socklen_t alen)
{
    if (!shimmed(fd)) return next<sendto_fn>("sendto")(fd, buf, len, flags, addr, alen);
    return next<sendto_fn>("sendto")(fd, buf, len, flags | MSG_NOSIGNAL, nullptr, 0);
}

ssize_t send(int fd, const void* buf, size_t len, int flags)
{
    // Goes through the shim's sendto(), which for an unshimmed socket with no address behaves as
    // send() does.
    return sendto(fd, buf, len, flags, nullptr, 0);
}

ssize_t recvmsg(int fd, msghdr* msg, int flags)
{
    if (!shimmed(fd) || !msg) return next<recvmsg_fn>("recvmsg")(fd, msg, flags);
    // The address fields are taken out for the call, since the Unix socket cannot supply a netlink
    // sender, and are then put back with the kernel's address filled in.
    void* name = msg->msg_name;
    socklen_t namelen = msg->msg_namelen;
    msg->msg_name = nullptr;
    msg->msg_namelen = 0;
    ssize_t n = next<recvmsg_fn>("recvmsg")(fd, msg, flags);
    int e = errno;
    msg->msg_name = name;
    msg->msg_namelen = 0;
    if (n >= 0 && name) {
        sockaddr_nl a = kernel_address();
        memcpy(name, &a, namelen < sizeof a ? namelen : sizeof a);
        // As with the C library's call, this is the full address size even when the caller's
        // buffer held less.
        msg->msg_namelen = sizeof a;
    }
    errno = e;
    return n;
}

ssize_t recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* addr, socklen_t* alen)
{
    if (!shimmed(fd)) return next<recvfrom_fn>("recvfrom")(fd, buf, len, flags, addr, alen);
    ssize_t n = next<recvfrom_fn>("recvfrom")(fd, buf, len, flags, nullptr, nullptr);
    // The sender is filled in only on success and when the caller asked for it; a failed call
    // leaves both arguments alone.
    if (n >= 0 && addr && alen) {
        int e = errno;
        sockaddr_nl a = kernel_address();
        memcpy(addr, &a, *alen < sizeof a ? *alen : sizeof a);
        *alen = sizeof a;
        errno = e;
    }
    return n;
}

ssize_t recv(int fd, void* buf, size_t len, int flags)
{
    return recvfrom(fd, buf, len, flags, nullptr, nullptr);
}

int close(int fd)
{
    // The entry is cleared before the real close. Once the number is free, another thread may get
    // it from socket(), and clearing it afterwards would erase the new socket's entry.
    if (fd >= 0 && fd < kMaxFds) set_port(fd, 0);
    return next<close_fn>("close")(fd);
}

} // extern "C"
