#include "companion/nestavo/netlink_monitor.h"

#include <linux/netlink.h>

namespace nestavo {

std::vector<LinkUpdate> examine_nl80211(const nlmsghdr*, int, std::optional<Bssid>&) { return {}; }

struct NetlinkMonitor::Impl {
    std::string ifname;
    UpdateFn on_update;
    bwc::Timers& timers;
    GMainContext* context;
};

NetlinkMonitor::NetlinkMonitor(std::string ifname, UpdateFn on_update, bwc::Timers& timers, GMainContext* context)
    : impl_(new Impl{std::move(ifname), std::move(on_update), timers, context})
{
}

NetlinkMonitor::~NetlinkMonitor() { stop(); }

bool NetlinkMonitor::start() { return false; }
void NetlinkMonitor::stop() {}
void NetlinkMonitor::request_query() {}
int NetlinkMonitor::ifindex() const { return 0; }
bool NetlinkMonitor::query_running() const { return false; }
unsigned NetlinkMonitor::query_sequences_started() const { return 0; }
bool NetlinkMonitor::sockets_open() const { return false; }

} // namespace nestavo
