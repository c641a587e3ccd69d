// The netlink monitor: the nl80211 examiner on built messages, and the monitor itself in this
// process against the simulated nl80211 (the test runs with the netlink shim preloaded): the
// query sequence, events, and sockets reopened after the peer went away. The supervised
// interface is the loopback, whose index and flags are the kernel's.
#include "companion/nestavo/netlink_monitor.h"

#include "base/glib.h"
#include "nl80211_peer.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <unistd.h>

#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <netlink/attr.h>
#include <netlink/msg.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nestavo::Bssid;
using nestavo::LinkUpdate;
namespace sim = bwc::nl80211sim;

// These are the bytes of "01:80:c2:00:00:03" in the expected strings. The two addresses differ so
// that a result shows which attribute or event set the BSSID.
const Bssid kAp = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x03};
const Bssid kOther = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};

// Comparing the whole list as text checks the number and order of the updates too, and a failure
// prints readable names instead of raw structures.
std::vector<std::string> names(const std::vector<LinkUpdate>& updates)
{
    std::vector<std::string> out;
    for (const auto& u : updates) out.push_back(nestavo::to_string(u));
    return out;
}

// --- examiner ---

TEST(Nl80211Examiner, MessagesGiveUpdatesInTheExaminersOrder)
{
    // No interface with this index has to exist: the examiner gets it as an argument and compares
    // it with the index inside each built message.
    constexpr uint32_t kIf = 4;
    // Builds a message that carries a rate but no MAC, so the expected updates hold a bitrate and
    // no "kernel_bssid".
    auto rate_only = [](uint8_t cmd, std::optional<uint32_t> r32, std::optional<uint16_t> r16) {
        return sim::build(cmd, [=](nl_msg* m) {
            nla_put_u32(m, NL80211_ATTR_IFINDEX, kIf);
            nlattr* s = nla_nest_start(m, NL80211_ATTR_STA_INFO);
            nlattr* t = nla_nest_start(m, NL80211_STA_INFO_TX_BITRATE);
            // Both attributes count in units of 100 kbit/s, while the update is in bit/s: 1200
            // gives 120000000 and 540 gives 54000000. With both present the 16-bit value must be
            // ignored; with neither, no update may come.
            if (r32) nla_put_u32(m, NL80211_RATE_INFO_BITRATE32, *r32);
            if (r16) nla_put_u16(m, NL80211_RATE_INFO_BITRATE, *r16);
            // The inner nest is closed first, because nla_nest_end() sets a nest's length from its
            // start to the current end of the message. Closing the outer one first would leave its
            // length wrong.
            nla_nest_end(m, t);
            nla_nest_end(m, s);
        });
    };
    // The examiner reads and changes the known BSSID, so each case gives its value before and
    // after the call. An empty `want` means that the message must produce no update; in those
    // cases the known BSSID stays as it was.
    struct Case {
        const char* name;
        sim::Message msg;
        std::optional<Bssid> known_before;
        std::vector<std::string> want;
        std::optional<Bssid> known_after;
    } cases[] = {
        {"new station", sim::station(kIf, kAp), std::nullopt, {"kernel_bssid 01:80:c2:00:00:03"}, kAp},
        {"new station replaces the known one", sim::station(kIf, kAp), kOther, {"kernel_bssid 01:80:c2:00:00:03"}, kAp},
        {"del station", sim::station(kIf, kAp, std::nullopt, NL80211_CMD_DEL_STATION), kAp, {"kernel_bssid none"},
         std::nullopt},
        {"set station with a MAC changes no BSSID", sim::station(kIf, kOther, sim::Rate{60, std::nullopt}, NL80211_CMD_SET_STATION),
         kAp, {"bitrate 6000000"}, kAp},
        {"station with 32-bit rate", sim::station(kIf, kAp, sim::Rate{4333, std::nullopt}), std::nullopt,
         {"kernel_bssid 01:80:c2:00:00:03", "bitrate 433300000"}, kAp},
        {"the 32-bit rate wins", rate_only(NL80211_CMD_NEW_STATION, 1200, 540), std::nullopt, {"bitrate 120000000"},
         std::nullopt},
        {"16-bit rate", rate_only(NL80211_CMD_NEW_STATION, std::nullopt, 540), std::nullopt, {"bitrate 54000000"},
         std::nullopt},
        {"station information without a rate", rate_only(NL80211_CMD_NEW_STATION, std::nullopt, std::nullopt),
         std::nullopt, {}, std::nullopt},
        {"associated BSS", sim::scan_result(kIf, kAp, NL80211_BSS_STATUS_ASSOCIATED), std::nullopt,
         {"kernel_bssid 01:80:c2:00:00:03"}, kAp},
        {"IBSS joined", sim::scan_result(kIf, kAp, NL80211_BSS_STATUS_IBSS_JOINED), std::nullopt,
         {"kernel_bssid 01:80:c2:00:00:03"}, kAp},
        {"authenticated only", sim::scan_result(kIf, kAp, NL80211_BSS_STATUS_AUTHENTICATED), std::nullopt, {},
         std::nullopt},
        {"BSS without status", sim::scan_result(kIf, kAp, std::nullopt), kOther, {}, kOther},
        {"interface type", sim::interface(kIf, NL80211_IFTYPE_STATION), std::nullopt, {"interface_type 2"},
         std::nullopt},
        {"all four, in order",
         sim::build(NL80211_CMD_NEW_STATION,
                    [](nl_msg* m) {
                        // The attributes are put in roughly the reverse of the expected updates,
                        // with the interface index last. The result therefore shows that the order
                        // comes from the examiner and not from the message.
                        nla_put_u32(m, NL80211_ATTR_IFTYPE, NL80211_IFTYPE_ADHOC);
                        nlattr* b = nla_nest_start(m, NL80211_ATTR_BSS);
                        nla_put(m, NL80211_BSS_BSSID, 6, kOther.data());
                        // Status 1 is NL80211_BSS_STATUS_ASSOCIATED. The BSS is examined after the
                        // MAC, so its address is the later of the two BSSID updates and the one
                        // that stays known at the end.
                        nla_put_u32(m, NL80211_BSS_STATUS, 1);
                        nla_nest_end(m, b);
                        nlattr* s = nla_nest_start(m, NL80211_ATTR_STA_INFO);
                        nlattr* t = nla_nest_start(m, NL80211_STA_INFO_TX_BITRATE);
                        // 10 units of 100 kbit/s are the expected 1000000 bit/s.
                        nla_put_u16(m, NL80211_RATE_INFO_BITRATE, 10);
                        nla_nest_end(m, t);
                        nla_nest_end(m, s);
                        nla_put(m, NL80211_ATTR_MAC, 6, kAp.data());
                        nla_put_u32(m, NL80211_ATTR_IFINDEX, kIf);
                    }),
         std::nullopt,
         {"kernel_bssid 01:80:c2:00:00:03", "bitrate 1000000", "kernel_bssid 02:00:00:00:00:07", "interface_type 1"},
         kOther},
        {"another interface index", sim::station(kIf + 1, kAp, sim::Rate{540, std::nullopt}), kOther, {}, kOther},
        {"another interface's del station", sim::station(kIf + 1, kAp, std::nullopt, NL80211_CMD_DEL_STATION), kAp, {},
         kAp},
        {"no interface index", sim::build(NL80211_CMD_NEW_INTERFACE,
                                          [](nl_msg* m) { nla_put_u32(m, NL80211_ATTR_IFTYPE, 2); }),
         std::nullopt, {}, std::nullopt},
        {"a MAC of five bytes", sim::build(NL80211_CMD_NEW_STATION,
                                           [](nl_msg* m) {
                                               nla_put_u32(m, NL80211_ATTR_IFINDEX, kIf);
                                               // One byte short of a BSSID. The attribute must be
                                               // passed over, as copying six bytes from it would
                                               // read past its payload.
                                               nla_put(m, NL80211_ATTR_MAC, 5, kAp.data());
                                           }),
         std::nullopt, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, since the examiner writes the new BSSID through its third argument and the case
        // itself is const.
        std::optional<Bssid> known = c.known_before;
        auto got = nestavo::examine_nl80211(reinterpret_cast<const nlmsghdr*>(c.msg.bytes.data()), kIf, known);
        EXPECT_EQ(names(got), c.want);
        EXPECT_EQ(known, c.known_after);
    }
}

TEST(Nl80211Examiner, ATruncatedMessageGivesNothing)
{
    // The message is complete at first, with a MAC and a rate for the interface asked about, so
    // only the length set below can be the reason for an empty result.
    auto msg = sim::station(4, kAp, sim::Rate{540, std::nullopt});
    auto* h = reinterpret_cast<nlmsghdr*>(msg.bytes.data());
    // The header is 16 bytes and the generic header 4, so a whole message needs at least 20 and
    // this one claims 18. The buffer keeps its full size; only the length field says that the
    // message is cut.
    h->nlmsg_len = NLMSG_HDRLEN + 2; // shorter than the generic header
    std::optional<Bssid> known;
    EXPECT_TRUE(nestavo::examine_nl80211(h, 4, known).empty());
}

// --- the monitor against the simulated nl80211 ---

class Bed {
public:
    // Sets up one peer and one monitor but does not start the monitor, so a test can still set the
    // interface, script answers or refuse connections before the first request goes out.
    Bed()
    {
        // mkdtemp() writes the generated name into this array, so it must be writable and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/nestavo-nl-XXXXXX";
        if (!mkdtemp(tmpl)) ADD_FAILURE() << "mkdtemp";
        dir = tmpl;
        peer = std::move(sim::Peer::create(dir + "/nl80211.sock").value());
        // The path has to be in the environment before the monitor opens its sockets in start().
        setenv("BWC_NL80211SIM", peer->socket_path().c_str(), 1);
        ifindex = if_nametoindex("lo");
        // A context of its own rather than the default one: the monitor's watches run only while a
        // test iterates it, so a test decides when messages are handled.
        context.reset(g_main_context_new());
        // The callback keeps `this`, so the Bed must stay at its address for as long as the
        // monitor exists.
        monitor = std::make_unique<nestavo::NetlinkMonitor>(
            "lo", [this](const LinkUpdate& u) { updates.push_back(u); }, clock, context.get());
    }
    ~Bed()
    {
        // The monitor goes first, while the peer, clock, context and update list it works with
        // still exist. The peer goes before rmdir(), which removes only an empty directory and its
        // socket lies in there.
        monitor.reset();
        peer.reset();
        unsetenv("BWC_NL80211SIM");
        rmdir(dir.c_str());
    }

    // Runs the context until `pred` holds (at most 3 s).
    template <class P>
    bool pump_until(P pred, std::chrono::milliseconds limit = 3s)
    {
        // The limit is real time, because the peer's scripted delays are real too. The monitor's
        // timers follow `clock` instead and do not move however long this loop runs.
        auto until = std::chrono::steady_clock::now() + limit;
        // The condition is tested before the limit and before any iteration, so one that already
        // holds returns true without handling a message.
        while (!pred()) {
            if (std::chrono::steady_clock::now() > until) return false;
            // FALSE means do not block: the loop handles whatever is ready and returns. The short
            // sleep after it gives the peer time to answer without a busy loop.
            while (g_main_context_iteration(context.get(), FALSE)) {
            }
            usleep(2000);
        }
        return true;
    }
    // Runs the context for `d` (nothing must happen meanwhile, or it may).
    void pump_for(std::chrono::milliseconds d)
    {
        pump_until([] { return false; }, d);
    }
    // True at once if no sequence is running, so call it after start() or request_query(), which
    // mark the sequence as running before they return. A further sequence asked for meanwhile is
    // waited for as well.
    bool idle()
    {
        return pump_until([&] { return !monitor->query_running(); });
    }

    // The nl80211 commands the peer received, in order. Requests with another message type are
    // left out, since their command numbers belong to another family and would be mistaken for
    // nl80211 ones.
    std::vector<uint8_t> commands() const
    {
        std::vector<uint8_t> out;
        for (const auto& r : peer->requests())
            if (r.type == sim::kFamilyId) out.push_back(r.cmd);
        return out;
    }

    std::string dir;
    std::unique_ptr<sim::Peer> peer;
    uint32_t ifindex = 0;
    bwc::MainContextPtr context;
    // Moves only through advance(), so the tests reach the reopen interval without waiting for it.
    bwc::ManualClock clock;
    // Grows over the whole life of the Bed; a test that checks one step clears it first.
    std::vector<LinkUpdate> updates;
    // Declared last and so destroyed first, as it uses the clock and the context above.
    std::unique_ptr<nestavo::NetlinkMonitor> monitor;
};

constexpr uint8_t kScan = NL80211_CMD_GET_SCAN;
constexpr uint8_t kStation = NL80211_CMD_GET_STATION;
constexpr uint8_t kInterface = NL80211_CMD_GET_INTERFACE;
// The station reply is a NEW_STATION with the MAC: it sets the kernel BSSID once more.
constexpr const char* kStationReply = "kernel_bssid 01:80:c2:00:00:03";

// One sequence is scan, station, interface. The station request needs the BSSID that the scan
// gave, so a scan without one ends the sequence there, and the interface is not asked for either.
// An error on the station request does not stop the interface request.
TEST(NetlinkMonitor, QuerySequences)
{
    struct Case {
        const char* name;
        bool associated;
        // Answers that take the place of the peer's usual ones, by command. A command not named
        // here is answered from the interface set below.
        std::vector<std::pair<uint8_t, sim::Answer>> scripts;
        std::vector<uint8_t> want_commands;
        std::vector<std::string> want_updates;
    } cases[] = {
        {"associated", true, {}, {kScan, kStation, kInterface},
         {"kernel_bssid 01:80:c2:00:00:03", kStationReply, "bitrate 54000000", "interface_type 2"}},
        {"no access point: the station request cannot be built", false, {}, {kScan}, {}},
        {"GET_STATION ENOENT: the sequence goes on", true, {{kStation, sim::Answer{.error = ENOENT}}},
         {kScan, kStation, kInterface}, {"kernel_bssid 01:80:c2:00:00:03", "interface_type 2"}},
        {"NLMSG_ERROR on the scan: no BSSID, the sequence ends", true, {{kScan, sim::Answer{.error = EBUSY}}},
         {kScan}, {}},
        {"NLMSG_ERROR on the interface", true, {{kInterface, sim::Answer{.error = ENODEV}}},
         {kScan, kStation, kInterface}, {"kernel_bssid 01:80:c2:00:00:03", kStationReply, "bitrate 54000000"}},
        {"a dump in parts, DONE late",
         true,
         {{kScan, sim::Answer{.parts = {{{sim::scan_result(0, kOther, 0)}, 0ms},
                                        {{sim::scan_result(0, kAp, 1)}, 150ms}},
                              .close_delay = 150ms}}},
         {kScan, kStation, kInterface},
         {"kernel_bssid 01:80:c2:00:00:03", kStationReply, "bitrate 54000000", "interface_type 2"}},
        {"closing messages of other requests do not end a step",
         true,
         {{kScan, sim::Answer{.parts = {{{sim::closing(NLMSG_DONE, 4711), sim::closing(NLMSG_ERROR, 4712, 0),
                                          sim::closing(NLMSG_ERROR, 4713, EBUSY)},
                                         0ms,
                                         true},
                                        {{sim::scan_result(0, kAp, 1)}, 150ms}}}}},
         {kScan, kStation, kInterface},
         {"kernel_bssid 01:80:c2:00:00:03", kStationReply, "bitrate 54000000", "interface_type 2"}},
        {"only replies of commands 7, 18, 19 and 34 are examined",
         true,
         {{kScan, sim::Answer{.parts = {{{sim::station(0, kAp, std::nullopt, NL80211_CMD_DEL_STATION),
                                         sim::build(NL80211_CMD_GET_INTERFACE, nullptr),
                                         sim::scan_result(0, kAp, 1)},
                                        0ms}}}}},
         {kScan, kStation, kInterface},
         {"kernel_bssid 01:80:c2:00:00:03", kStationReply, "bitrate 54000000", "interface_type 2"}},
    };
    // Not const, because the scripted messages are changed in place below.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer and monitor for each case, so requests, updates and the sequence count start
        // from nothing.
        Bed bed;
        sim::Interface iface{.ifindex = bed.ifindex};
        if (c.associated) iface.bssid = kAp;
        bed.peer->set_interface(iface);
        for (auto& [cmd, answer] : c.scripts) {
            // Scripted messages name the interface of the test (0 in the table).
            for (auto& part : answer.parts)
                for (auto& m : part.messages) {
                    auto* h = reinterpret_cast<nlmsghdr*>(m.bytes.data());
                    nlattr* a = nlmsg_find_attr(h, GENL_HDRLEN, NL80211_ATTR_IFINDEX);
                    // Overwrites the 32-bit value where it stands, so no length in the message
                    // changes. Messages without the attribute are left alone.
                    if (a) *static_cast<uint32_t*>(nla_data(a)) = bed.ifindex;
                }
            bed.peer->script(cmd, answer);
        }
        // start() sends the first scan by itself, so the interface and the scripts must be set
        // before it.
        ASSERT_TRUE(bed.monitor->start());
        EXPECT_EQ(bed.monitor->ifindex(), int(bed.ifindex));
        ASSERT_TRUE(bed.idle());
        // Running on after the sequence has ended lets a surplus request or update show up in the
        // exact comparisons below.
        bed.pump_for(50ms);
        EXPECT_EQ(bed.commands(), c.want_commands);
        EXPECT_EQ(names(bed.updates), c.want_updates);
        // A step that fails must not make the monitor start over: even the error cases count one
        // sequence.
        EXPECT_EQ(bed.monitor->query_sequences_started(), 1u);
        for (const auto& r : bed.peer->requests()) {
            if (r.type != sim::kFamilyId) continue;
            EXPECT_FALSE(r.replies_pending) << "request " << int(r.cmd) << " sent before the last reply";
            EXPECT_EQ(r.ifindex, bed.ifindex);
            if (r.cmd == kScan) {
                // The scan is asked for as a dump, as its answer is a list of BSSs that ends with
                // NLMSG_DONE.
                EXPECT_TRUE(r.dump());
            }
            if (r.cmd == kStation) {
                // The address is the one learnt from the scan reply earlier in the same sequence.
                EXPECT_EQ(r.mac, kAp);
            }
        }
    }
}

// Requests made while a sequence runs are merged: three of them leave one mark, and one more
// sequence follows the current one, whether that has three steps or ends after the scan.
TEST(NetlinkMonitor, AChangeDuringASequenceRunsExactlyOneMore)
{
    for (bool associated : {true, false}) {
        SCOPED_TRACE(associated ? "associated" : "no access point");
        Bed bed;
        sim::Interface iface{.ifindex = bed.ifindex};
        if (associated) iface.bssid = kAp;
        bed.peer->set_interface(iface);
        // The first scan's DONE comes late, so the requests below arrive while it runs.
        bed.peer->script(kScan, sim::Answer{.parts = associated ? std::vector<sim::Part>{{{sim::scan_result(bed.ifindex, kAp, 1)}, 0ms}}
                                                                : std::vector<sim::Part>{},
                                            .close_delay = 300ms});
        ASSERT_TRUE(bed.monitor->start());
        // Waits until the scan has reached the peer. The context is not iterated between here and
        // the requests, so the monitor cannot have handled the end of the scan yet.
        ASSERT_TRUE(bed.peer->wait_count(kScan, 1, 2s));
        for (int i = 0; i < 3; ++i) bed.monitor->request_query();
        EXPECT_TRUE(bed.monitor->query_running());
        ASSERT_TRUE(bed.idle());
        bed.pump_for(100ms);
        // The start-up sequence plus one for the three requests together, not four.
        EXPECT_EQ(bed.monitor->query_sequences_started(), 2u);
        if (associated) {
            EXPECT_EQ(bed.commands(), (std::vector<uint8_t>{kScan, kStation, kInterface, kScan, kStation, kInterface}));
        } else {
            // Without an access point a sequence is just its scan, so two scans are two sequences.
            EXPECT_EQ(bed.commands(), (std::vector<uint8_t>{kScan, kScan}));
        }
        // Once idle, a request starts a sequence at once.
        bed.monitor->request_query();
        // Checked before the context runs again: request_query() itself starts the sequence when
        // none is running.
        EXPECT_TRUE(bed.monitor->query_running());
        ASSERT_TRUE(bed.idle());
        EXPECT_EQ(bed.monitor->query_sequences_started(), 3u);
    }
}

TEST(NetlinkMonitor, EventsOfTheScanAndMlmeGroups)
{
    Bed bed;
    bed.peer->set_interface({.ifindex = bed.ifindex});
    ASSERT_TRUE(bed.monitor->start());
    ASSERT_TRUE(bed.idle());
    // A multicast event reaches only the sockets that have joined its group, so one sent before
    // the join would be lost and the test would wait in vain.
    ASSERT_TRUE(bed.peer->wait_sockets_in(sim::kMlmeGroup, 1, 2s));
    EXPECT_EQ(bed.peer->sockets_in(sim::kScanGroup), 1);
    // Drops whatever the start-up sequence reported, so that the lists below hold the events'
    // updates alone.
    bed.updates.clear();

    EXPECT_EQ(bed.peer->associate(bed.ifindex, kAp, NL80211_IFTYPE_STATION), 1);
    ASSERT_TRUE(bed.pump_until([&] { return bed.updates.size() >= 3; }));
    EXPECT_EQ(names(bed.updates),
              (std::vector<std::string>{"kernel_bssid 01:80:c2:00:00:03", "bitrate 54000000", "interface_type 2"}));
    bed.updates.clear();
    // Another interface's events change nothing; DEL_STATION clears the BSSID.
    bed.peer->del_station(bed.ifindex + 100, kAp);
    // Sent after the other interface's event, so once its update is here the earlier one has been
    // passed over. Had that one counted, "kernel_bssid none" would appear twice.
    bed.peer->del_station(bed.ifindex, kAp);
    ASSERT_TRUE(bed.pump_until([&] { return !bed.updates.empty(); }));
    bed.pump_for(50ms);
    EXPECT_EQ(names(bed.updates), (std::vector<std::string>{"kernel_bssid none"}));
    // After the DEL_STATION the station is forgotten: a new sequence asks for no station.
    bed.peer->clear_requests();
    bed.monitor->request_query();
    ASSERT_TRUE(bed.idle());
    EXPECT_EQ(bed.commands(), (std::vector<uint8_t>{kScan}));
    // A scan-results event with an associated BSS on the "scan" group.
    bed.updates.clear();
    // Status 2 is NL80211_BSS_STATUS_IBSS_JOINED, which the examiner takes like an association.
    bed.peer->push_event(sim::kScanGroup, sim::scan_result(bed.ifindex, kOther, 2));
    ASSERT_TRUE(bed.pump_until([&] { return !bed.updates.empty(); }));
    EXPECT_EQ(names(bed.updates), (std::vector<std::string>{"kernel_bssid 02:00:00:00:00:07"}));
}

TEST(NetlinkMonitor, SocketsAreReopenedEverySecondAfterThePeerWentAway)
{
    Bed bed;
    bed.peer->set_interface({.ifindex = bed.ifindex, .bssid = kAp});
    ASSERT_TRUE(bed.monitor->start());
    ASSERT_TRUE(bed.idle());
    // The peer counts the monitor's generic netlink sockets; the routing side is the kernel's and
    // does not appear here.
    EXPECT_EQ(bed.peer->sockets(), 2);

    // Refusing starts before the connections are dropped, so the first attempt to reopen is sure
    // to fail.
    bed.peer->refuse(true);
    bed.peer->drop_all();
    // The monitor learns of the loss through its watches, so the context has to run before the
    // sockets count as closed.
    ASSERT_TRUE(bed.pump_until([&] { return !bed.monitor->sockets_open(); }));
    bed.clock.advance(nestavo::kNetlinkReopenInterval); // refused: still closed
    bed.pump_for(50ms);
    EXPECT_FALSE(bed.monitor->sockets_open());
    EXPECT_EQ(bed.peer->sockets(), 0);

    bed.peer->refuse(false);
    // Forgets the start-up requests, so the check at the end sees only what was sent after the
    // reopen.
    bed.peer->clear_requests();
    bed.updates.clear();
    // The attempt one interval earlier failed. That this one succeeds shows that a failed attempt
    // sets the timer again.
    bed.clock.advance(nestavo::kNetlinkReopenInterval);
    ASSERT_TRUE(bed.pump_until([&] { return bed.monitor->sockets_open(); }));
    EXPECT_EQ(bed.peer->sockets(), 2);
    ASSERT_TRUE(bed.peer->wait_sockets_in(sim::kMlmeGroup, 1, 2s));
    EXPECT_EQ(bed.peer->sockets_in(sim::kScanGroup), 1);
    // The event socket is joined again.
    bed.peer->associate(bed.ifindex, kOther, NL80211_IFTYPE_STATION);
    ASSERT_TRUE(bed.pump_until([&] { return !bed.updates.empty(); }));
    // Only the first update is compared, because an association also brings a rate and an
    // interface type, which may follow.
    EXPECT_EQ(nestavo::to_string(bed.updates.front()), "kernel_bssid 02:00:00:00:00:07");
    // No sequence was running, so none starts by itself.
    EXPECT_TRUE(bed.commands().empty());
}

TEST(NetlinkMonitor, ASequenceStalledByAVanishedPeerRunsAgainAfterTheReopen)
{
    Bed bed;
    bed.peer->set_interface({.ifindex = bed.ifindex, .bssid = kAp});
    // The scan's closing message never comes, so the first step cannot end and the sequence would
    // run for ever without the drop below.
    bed.peer->script(kScan, sim::Answer{.never_close = true});
    ASSERT_TRUE(bed.monitor->start());
    ASSERT_TRUE(bed.peer->wait_count(kScan, 1, 2s));
    bed.pump_for(100ms);
    EXPECT_TRUE(bed.monitor->query_running());
    bed.monitor->request_query(); // only marks the stalled sequence

    bed.peer->drop_all();
    ASSERT_TRUE(bed.pump_until([&] { return !bed.monitor->sockets_open(); }));
    // Losing the sockets ends the stalled sequence. If it still counted as running, later requests
    // would only mark it and no query would be sent again.
    EXPECT_FALSE(bed.monitor->query_running());
    bed.clock.advance(nestavo::kNetlinkReopenInterval);
    // Four commands are the stalled scan and the three steps of the sequence that replaces it.
    ASSERT_TRUE(bed.pump_until([&] { return bed.commands().size() >= 4; }));
    ASSERT_TRUE(bed.idle());
    bed.pump_for(50ms);
    EXPECT_EQ(bed.commands(), (std::vector<uint8_t>{kScan, kScan, kStation, kInterface}));
    // The interrupted sequence and the request made during it together lead to one new sequence,
    // not two.
    EXPECT_EQ(bed.monitor->query_sequences_started(), 2u);
}

TEST(NetlinkMonitor, StopRemovesTheWatchesAndTheReopenTimer)
{
    Bed bed;
    bed.peer->set_interface({.ifindex = bed.ifindex});
    bed.peer->refuse(true);
    // False tells that not everything could be opened, yet the monitor is left active with its
    // retries set up, so stop() is still needed.
    EXPECT_FALSE(bed.monitor->start()); // the generic sockets are refused; retried every second
    EXPECT_EQ(bed.clock.pending(), 2u);
    bed.monitor->stop();
    // No timer may stay behind after stop(): one that fired later would open the sockets again.
    EXPECT_EQ(bed.clock.pending(), 0u);
    EXPECT_FALSE(bed.monitor->sockets_open());
    // Stopping a monitor that is already stopped must be accepted; the destructor of the Bed comes
    // after this as well.
    bed.monitor->stop();

    bed.peer->refuse(false);
    // Uses the same clock and context, and is declared after the Bed so that it is destroyed
    // before them. With no callback its updates go nowhere; only the sockets are of interest.
    nestavo::NetlinkMonitor again("lo", nullptr, bed.clock, bed.context.get());
    ASSERT_TRUE(again.start());
    ASSERT_TRUE(bed.pump_until([&] { return !again.query_running(); }));
    // The first monitor is stopped, so both sockets belong to the second one.
    EXPECT_EQ(bed.peer->sockets(), 2);
    again.stop();
    // The peer may notice the closed sockets a little later than stop() returns, so the count is
    // waited for and not read once.
    ASSERT_TRUE(bed.pump_until([&] { return bed.peer->sockets() == 0; }));
}

} // namespace
