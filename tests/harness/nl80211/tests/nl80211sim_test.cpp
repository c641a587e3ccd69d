// The netlink shim and its nl80211 peer, driven through libnl in this process (the test runs with
// the shim preloaded): family look-up, scripted and model replies, events, the peer going away.
#include "nl80211_peer.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/nl80211.h>
#include <linux/rtnetlink.h>

#include <netlink/attr.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace bwc::nl80211sim;

std::string g_self; // this test program, started again as a child below
using namespace std::chrono_literals;

// One netlink message reduced to what the tests compare. cmd stays 0 unless the message is of the
// nl80211 family, and error stays 0 unless it is NLMSG_ERROR, where 0 means an acknowledgement.
struct Received {
    uint16_t type;
    uint16_t flags;
    uint8_t cmd;
    int error; // NLMSG_ERROR
};

// Gives each test its own peer, listening in a fresh temporary directory, and points the preloaded
// shim at it through the environment. Sockets opened with connect() belong to the fixture.
class Nl80211SimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/nl80211sim-XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        auto p = Peer::create(dir_ + "/peer.sock");
        ASSERT_TRUE(p.has_value()) << p.error().message();
        peer_ = std::move(*p);
        // Has to be set before a test opens its first socket, because the shim looks the variable
        // up inside socket().
        setenv("BWC_NL80211SIM", peer_->socket_path().c_str(), 1);
    }
    void TearDown() override
    {
        // The sockets are freed while the peer still exists. The directory goes last, because
        // rmdir removes only an empty one.
        for (auto* sk : socks_) nl_socket_free(sk);
        peer_.reset();
        unsetenv("BWC_NL80211SIM");
        rmdir(dir_.c_str());
    }

    // The socket is freed in TearDown(), so a test must not free it itself. A failed connection is
    // recorded, but the socket is still returned.
    nl_sock* connect()
    {
        nl_sock* sk = nl_socket_alloc();
        EXPECT_EQ(genl_connect(sk), 0);
        socks_.push_back(sk);
        return sk;
    }

    // Reads raw datagrams until `n` messages arrived or `within` passed.
    static std::vector<Received> receive(nl_sock* sk, size_t n, std::vector<size_t>* datagrams = nullptr,
                                         std::chrono::milliseconds within = 2s)
    {
        std::vector<Received> out;
        int fd = nl_socket_get_fd(sk);
        auto until = std::chrono::steady_clock::now() + within;
        // Polls in slices of 100 ms so that the deadline is checked again between them. A datagram
        // is always parsed whole, so the result can hold more than n messages; after a timeout, an
        // error or a hang-up it holds fewer.
        while (out.size() < n && std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            unsigned char buf[8192];
            ssize_t len = recv(fd, buf, sizeof buf, 0);
            if (len <= 0) break;
            // Opens a new count for this datagram; the loop below adds one for each message in it.
            if (datagrams) datagrams->push_back(0);
            int rem = int(len);
            // NLMSG_NEXT also lowers rem by the aligned length of the message, and NLMSG_OK ends
            // the walk when no complete message is left.
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, rem); h = NLMSG_NEXT(h, rem)) {
                Received r{h->nlmsg_type, h->nlmsg_flags, 0, 0};
                if (h->nlmsg_type == NLMSG_ERROR) r.error = static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
                else if (h->nlmsg_type == kFamilyId) r.cmd = static_cast<genlmsghdr*>(NLMSG_DATA(h))->cmd;
                out.push_back(r);
                if (datagrams) ++datagrams->back();
            }
        }
        return out;
    }

    // nl_send_auto fills in port and sequence number and by default adds the request and
    // acknowledge flags, which is why successful plain requests in the tests end with a zero
    // NLMSG_ERROR. A failed ASSERT leaves only this helper; the calling test runs on.
    static void send_request(nl_sock* sk, uint8_t cmd, int flags, uint32_t ifindex, const Mac* mac = nullptr)
    {
        nl_msg* m = nlmsg_alloc();
        genlmsg_put(m, NL_AUTO_PORT, NL_AUTO_SEQ, kFamilyId, 0, flags, cmd, 0);
        nla_put_u32(m, NL80211_ATTR_IFINDEX, ifindex);
        if (mac) nla_put(m, NL80211_ATTR_MAC, 6, mac->data());
        ASSERT_GE(nl_send_auto(sk, m), 0);
        nlmsg_free(m);
    }

    std::string dir_;
    std::unique_ptr<Peer> peer_;
    // Owning list: what is pushed here is freed in TearDown(), also when a test stops early at an
    // ASSERT.
    std::vector<nl_sock*> socks_;
};

TEST_F(Nl80211SimTest, FamilyLookUpGivesTheIdAndTheGroups)
{
    nl_sock* sk = connect();
    EXPECT_EQ(genl_ctrl_resolve(sk, "nl80211"), kFamilyId);
    EXPECT_EQ(genl_ctrl_resolve_grp(sk, "nl80211", "scan"), int(kScanGroup));
    EXPECT_EQ(genl_ctrl_resolve_grp(sk, "nl80211", "mlme"), int(kMlmeGroup));
    // The name differs from the known family only in its ending, so a peer that answered by a
    // loose match would be caught.
    EXPECT_LT(genl_ctrl_resolve(sk, "nl802154"), 0);
    auto rs = peer_->requests();
    // Only a lower bound, with the first and last entries checked, since one libnl look-up may
    // send more than one request.
    ASSERT_GE(rs.size(), 4u);
    EXPECT_EQ(rs[0].type, GENL_ID_CTRL);
    EXPECT_EQ(rs[0].cmd, CTRL_CMD_GETFAMILY);
    EXPECT_EQ(rs[0].family, "nl80211");
    EXPECT_EQ(rs.back().family, "nl802154");
}

TEST_F(Nl80211SimTest, AnswersAreScriptedOrComeFromTheModel)
{
    const Mac ap = mac("01:80:c2:00:00:03");
    peer_->set_interface({.ifindex = 5, .iftype = 2, .bssid = ap});
    // A dump in two datagrams, the second one late, then DONE.
    peer_->script(NL80211_CMD_GET_SCAN, {.parts = {{{scan_result(5, mac("02:00:00:00:00:01"), std::nullopt)}, 0ms},
                                                   {{scan_result(5, ap, 1), scan_result(5, ap, 0)}, 150ms}}});
    nl_sock* sk = connect();
    send_request(sk, NL80211_CMD_GET_SCAN, NLM_F_DUMP, 5);
    std::vector<size_t> datagrams;
    // The wait of up to 2 s covers the 150 ms delay of the second part. The expected counts {1, 2,
    // 1} are the single result, the pair of results, and DONE in a datagram of its own.
    auto got = receive(sk, 4, &datagrams);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(datagrams, (std::vector<size_t>{1, 2, 1}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].cmd, NL80211_CMD_NEW_SCAN_RESULTS);
        EXPECT_TRUE(got[i].flags & NLM_F_MULTI);
    }
    EXPECT_EQ(got[3].type, NLMSG_DONE);

    // Expected answers to plain requests: success is a reply followed by NLMSG_ERROR with 0, and
    // failure is a single NLMSG_ERROR with a negative errno. The flags in want are not compared.
    struct Case {
        const char* name;
        uint8_t cmd;
        std::optional<Mac> mac;
        uint32_t ifindex;
        std::vector<Received> want;
    } cases[] = {
        {"station of the model", NL80211_CMD_GET_STATION, ap, 5,
         {{kFamilyId, 0, NL80211_CMD_NEW_STATION, 0}, {NLMSG_ERROR, 0, 0, 0}}},
        {"unknown station", NL80211_CMD_GET_STATION, mac("02:00:00:00:00:09"), 5, {{NLMSG_ERROR, 0, 0, -ENOENT}}},
        {"interface", NL80211_CMD_GET_INTERFACE, std::nullopt, 5,
         {{kFamilyId, 0, NL80211_CMD_NEW_INTERFACE, 0}, {NLMSG_ERROR, 0, 0, 0}}},
        {"unknown interface", NL80211_CMD_GET_INTERFACE, std::nullopt, 9, {{NLMSG_ERROR, 0, 0, -ENODEV}}},
        {"unsupported command", NL80211_CMD_TRIGGER_SCAN, std::nullopt, 5, {{NLMSG_ERROR, 0, 0, -EOPNOTSUPP}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case without an address passes a null pointer, and send_request() then leaves the MAC
        // attribute out.
        send_request(sk, c.cmd, 0, c.ifindex, c.mac ? &*c.mac : nullptr);
        // All the cases share one socket, so each has to read its whole answer, or the rest would
        // be taken for the next one's.
        auto r = receive(sk, c.want.size());
        ASSERT_EQ(r.size(), c.want.size());
        for (size_t i = 0; i < r.size(); ++i) {
            EXPECT_EQ(r[i].type, c.want[i].type);
            EXPECT_EQ(r[i].cmd, c.want[i].cmd);
            EXPECT_EQ(r[i].error, c.want[i].error);
        }
    }
    // Two of the five cases ask for a station, and the record keeps their order: index 0 is the
    // one with the access point's address.
    auto stations = peer_->requests(NL80211_CMD_GET_STATION);
    ASSERT_EQ(stations.size(), 2u);
    EXPECT_EQ(stations[0].mac, ap);
    EXPECT_EQ(stations[0].ifindex, 5u);
    // A scripted error closes a dump with NLMSG_ERROR instead of DONE.
    peer_->script(NL80211_CMD_GET_SCAN, {.error = EBUSY});
    send_request(sk, NL80211_CMD_GET_SCAN, NLM_F_DUMP, 5);
    auto r = receive(sk, 1);
    ASSERT_EQ(r.size(), 1u);
    // The script takes a positive errno; on the wire it is negative, as netlink errors are.
    EXPECT_EQ(r[0].error, -EBUSY);
}

TEST_F(Nl80211SimTest, EventsReachTheSocketsOfTheirGroup)
{
    nl_sock* mlme = connect();
    ASSERT_EQ(nl_socket_add_membership(mlme, kMlmeGroup), 0);
    nl_sock* scan = connect();
    ASSERT_EQ(nl_socket_add_membership(scan, kScanGroup), 0);
    // Joining only sends the peer a control message, so setsockopt can return before the peer has
    // handled it. Without this wait an event could be pushed while the group still looks empty.
    ASSERT_TRUE(peer_->wait_sockets_in(kMlmeGroup, 1, 2s));
    ASSERT_TRUE(peer_->wait_sockets_in(kScanGroup, 1, 2s));

    // The expected 1 is the number of sockets reached: two are open, but only one has joined this
    // group.
    EXPECT_EQ(peer_->associate(3, mac("01:80:c2:00:00:03"), 2), 1);
    auto r = receive(mlme, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cmd, NL80211_CMD_NEW_STATION);
    EXPECT_EQ(peer_->del_station(3, mac("01:80:c2:00:00:03")), 1);
    r = receive(mlme, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cmd, NL80211_CMD_DEL_STATION);
    // This call expects nothing and so uses up its whole time, hence the short limit. It shows
    // that neither station event leaked to the socket of the other group.
    EXPECT_TRUE(receive(scan, 1, nullptr, 200ms).empty());
    EXPECT_EQ(peer_->push_event(kScanGroup, build(NL80211_CMD_NEW_SCAN_RESULTS, nullptr)), 1);
    EXPECT_EQ(receive(scan, 1).size(), 1u);
}

TEST_F(Nl80211SimTest, ThePeerGoingAwayHangsUpAndRefusesNewSockets)
{
    nl_sock* sk = connect();
    ASSERT_EQ(genl_ctrl_resolve(sk, "nl80211"), kFamilyId);
    // Refusal is switched on before the drop, so no new socket can be accepted once the old one is
    // gone.
    peer_->refuse(true);
    peer_->drop_all();
    pollfd p{nl_socket_get_fd(sk), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    // poll reports POLLHUP without being asked for it in events.
    EXPECT_TRUE(p.revents & POLLHUP);
    // Not opened with connect(), which expects success; it is therefore not in socks_ and has to
    // be freed here.
    nl_sock* again = nl_socket_alloc();
    EXPECT_LT(genl_connect(again), 0);
    nl_socket_free(again);
    peer_->refuse(false);
    nl_sock* back = connect();
    EXPECT_EQ(genl_ctrl_resolve(back, "nl80211"), kFamilyId);
    EXPECT_EQ(peer_->sockets_connected(), 2);
}

TEST_F(Nl80211SimTest, RoutingSocketsStayTheKernels)
{
    nl_sock* rt = nl_socket_alloc();
    // Registered before connecting, so that a failing ASSERT below does not leak it.
    socks_.push_back(rt);
    ASSERT_EQ(nl_connect(rt, NETLINK_ROUTE), 0);
    rtgenmsg gen{AF_UNSPEC};
    ASSERT_GE(nl_send_simple(rt, RTM_GETLINK, NLM_F_DUMP, &gen, sizeof gen), 0);
    int links = 0;
    // libnl takes a plain C callback, so the lambda captures nothing and reaches the counter
    // through arg. NL_OK lets parsing go on to the next message.
    nl_socket_modify_cb(rt, NL_CB_VALID, NL_CB_CUSTOM,
                        [](nl_msg* m, void* arg) {
                            if (nlmsg_hdr(m)->nlmsg_type == RTM_NEWLINK) ++*static_cast<int*>(arg);
                            return int(NL_OK);
                        },
                        &links);
    ASSERT_GE(nl_recvmsgs_default(rt), 0);
    EXPECT_GE(links, 1); // at least the loopback
    // The shim is active and its variable is set, yet the peer saw no socket: the protocol alone
    // kept this one with the kernel.
    EXPECT_EQ(peer_->sockets_connected(), 0);
}

// A child program started with child_env(): it looks the family up, joins "mlme" and exits 0 once
// a NEW_STATION event arrived (1 otherwise, within 5 s).
TEST(Nl80211SimChild, DISABLED_JoinAndWaitForAStation)
{
    // Uses no fixture, because a second peer would replace the endpoint inherited from the parent.
    // The DISABLED_ prefix keeps it out of ordinary runs, where nobody would send the event.
    nl_sock* sk = nl_socket_alloc();
    ASSERT_EQ(genl_connect(sk), 0);
    int group = genl_ctrl_resolve_grp(sk, "nl80211", "mlme");
    ASSERT_GT(group, 0);
    ASSERT_EQ(nl_socket_add_membership(sk, group), 0);
    pollfd p{nl_socket_get_fd(sk), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    unsigned char buf[4096];
    ssize_t n = recv(p.fd, buf, sizeof buf, 0);
    // More than 16 + 4 = 20 bytes means that the generic header read below lies inside the
    // datagram.
    ASSERT_GT(n, ssize_t(NLMSG_HDRLEN + GENL_HDRLEN));
    EXPECT_EQ(reinterpret_cast<genlmsghdr*>(buf + NLMSG_HDRLEN)->cmd, NL80211_CMD_NEW_STATION);
    nl_socket_free(sk);
}

TEST_F(Nl80211SimTest, AChildProgramStartedWithTheShimTalksToThePeer)
{
    // The inherited values of these variables are dropped before child_env() adds its own, since
    // with two entries of one name getenv returns the first.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (kv.rfind("LD_PRELOAD=", 0) != 0 && kv.rfind("BWC_NL80211SIM=", 0) != 0 && kv.rfind("ASAN_OPTIONS=", 0) != 0)
            env.push_back(kv);
    }
    for (const auto& kv : child_env(peer_->socket_path())) env.push_back(kv);
    // These pointers lead into the strings of env, so env must not change from here until the
    // child has been spawned.
    std::vector<char*> envp;
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=Nl80211SimChild.DISABLED_JoinAndWaitForAStation";
    std::string also = "--gtest_also_run_disabled_tests";
    char* argv[] = {g_self.data(), filter.data(), also.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, g_self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    // The child starts and joins at its own pace; an event pushed before it has joined would be
    // lost, and the child would time out.
    ASSERT_TRUE(peer_->wait_sockets_in(kMlmeGroup, 1, 5s));
    EXPECT_EQ(peer_->associate(3, mac("01:80:c2:00:00:03"), 2), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_EQ(peer_->requests().front().family, "nl80211");
}

} // namespace

int main(int argc, char** argv)
{
    g_self = "/proc/self/exe";
    char path[4096];
    // readlink adds no terminating zero, so the length is passed on explicitly. If it fails, the
    // /proc path set above stays in use.
    if (ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1); n > 0) g_self.assign(path, size_t(n));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
