// The supplicant monitor and the WPS session against the control-socket simulator, with the
// platform simulator's private network-daemon address; in the sandbox, as root, so the fixed
// paths ("/var/run/wpa_supplicant/eth1.conf", "/run/carnowd/internal") are the sandbox's own.
#include "companion/nestavo/daemon.h"
#include "companion/nestavo/nestavo_log.h"
#include "companion/nestavo/supplicant_monitor.h"
#include "companion/nestavo/wps_session.h"

#include "sim/platform/control/testing.h"
#include "tests/harness/wpactrl-sim/wpactrl_sim.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace nestavo {
namespace {

using bwc::wpasim::SimNetwork;
using bwc::wpasim::WpaCtrlSim;

// The same address as the text "01:80:c2:00:00:03" in the status and event strings below, so
// comparing an update with it checks the parsing too. Change both forms together.
const Bssid kAp = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x03};
constexpr const char* kSocket = "/run/nestavo-test/wlan0";

// Collects log lines for the length of one test. The sink holds a pointer to this object, so the
// destructor has to unhook it before the vector and the mutex go away. The mutex matters because
// the daemon test runs run_daemon() on a second thread.
class Logs {
public:
    Logs()
    {
        set_log_sink([this](int, const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~Logs() { set_log_sink({}); }
    // Matches a substring within a single line. Lines pile up for the whole test, so a hit may
    // come from an earlier step.
    bool has(const std::string& text) const
    {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    std::string all() const
    {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& l : lines_) out += l + "\n";
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Runs the default main context until `pred` holds or `timeout` passes.
template <class P>
bool pump_until(P pred, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so one that already holds returns true without
    // running the loop at all. A condition that is false throughout turns this into a plain "run
    // the loop for this long".
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Passing FALSE makes each iteration return without blocking; the inner loop drains
        // whatever is ready before the condition is looked at again.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Base fixture: a simulator on kSocket plus a record of what the monitor reports. A monitor made
// here calls back into the fixture, so it must be destroyed before the fixture's members are.
class SupplicantSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The result is ignored because the directory is still there from an earlier test.
        mkdir("/run/nestavo-test", 0755);
        std::string error;
        sim_ = WpaCtrlSim::start(kSocket, &error);
        ASSERT_TRUE(sim_) << error;
    }

    // Returns a monitor that is already started. Its callback appends each report to updates_, an
    // address for a link and nullopt for none, so tests can check the sequence and not just the
    // latest state.
    std::unique_ptr<SupplicantMonitor> monitor()
    {
        auto m = std::make_unique<SupplicantMonitor>(kSocket, [this](const std::optional<Bssid>& b) {
            std::lock_guard lock(mutex_);
            updates_.push_back(b);
        });
        m->start();
        return m;
    }
    // Hands out a copy taken under the lock, so a caller can index it while further reports
    // arrive.
    std::vector<std::optional<Bssid>> updates()
    {
        std::lock_guard lock(mutex_);
        return updates_;
    }
    size_t update_count() { return updates().size(); }

    Logs logs_;
    std::unique_ptr<WpaCtrlSim> sim_;
    std::mutex mutex_;
    std::vector<std::optional<Bssid>> updates_;
};

TEST_F(SupplicantSim, ConnectsAttachesAndReadsStatus)
{
    sim_->set_status("bssid=01:80:c2:00:00:03\nssid=\nid=0\nwpa_state=COMPLETED\n");
    auto m = monitor();
    ASSERT_TRUE(sim_->wait_for_listeners(1, 2s));
    ASSERT_TRUE(pump_until([&] { return update_count() == 1; }, 2s));
    EXPECT_EQ(updates()[0], kAp);
    // The order counts: with ATTACH first, a change that happens around the STATUS request still
    // arrives as an event instead of being missed.
    EXPECT_EQ(sim_->requests(), (std::vector<std::string>{"ATTACH", "STATUS"}));

    sim_->emit("CTRL-EVENT-DISCONNECTED bssid=01:80:c2:00:00:03 reason=3");
    ASSERT_TRUE(pump_until([&] { return update_count() == 2; }, 2s));
    EXPECT_EQ(updates()[1], std::nullopt);
    sim_->emit("CTRL-EVENT-CONNECTED - Connection to 01:80:c2:00:00:03 completed [id=0 id_str=]", 3);
    ASSERT_TRUE(pump_until([&] { return update_count() == 3; }, 2s));
    EXPECT_EQ(updates()[2], kAp);
    // A CONNECTED text the monitor cannot read changes nothing.
    sim_->emit("CTRL-EVENT-CONNECTED - Connection to nowhere");
    // Doubles as a marker for the unreadable text before it: had that text produced an address, it
    // would sit at index 3 and the nullopt check would fail. It also shows that a disconnect needs
    // no bssid.
    sim_->emit("CTRL-EVENT-DISCONNECTED");
    ASSERT_TRUE(pump_until([&] { return update_count() == 4; }, 2s));
    EXPECT_EQ(updates()[3], std::nullopt);

    EXPECT_EQ(m->request("PING", 127), "PONG\n");
    // The listener count is read without running the loop again, so the detach has to be finished
    // when close() returns.
    m->close();
    EXPECT_EQ(sim_->listeners(), 0u) << "detached at close";
}

TEST_F(SupplicantSim, EventsReachSubscribersInOrderCutAt255Bytes)
{
    auto m = monitor();
    ASSERT_TRUE(sim_->wait_for_listeners(1, 2s));
    std::vector<std::string> seen;
    // The index passed to the callback is the position of the matching word in the subscriber's
    // own list, so "LONG-EVENT" arrives as 1 for this one.
    int a = m->subscribe([&](size_t i, const std::string& t) { seen.push_back("a" + std::to_string(i) + " " + t); },
                         {"WPS-SUCCESS", "LONG-EVENT"});
    int b = m->subscribe([&](size_t i, const std::string& t) { seen.push_back("b" + std::to_string(i) + " " + t); },
                         {"WPS-SUCCESS"});
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    // A subscription without a callback, or without words, is refused with -1; valid ids start at
    // 1.
    EXPECT_EQ(m->subscribe({}, {"X"}), -1);
    EXPECT_EQ(m->subscribe([](size_t, const std::string&) {}, {}), -1);

    sim_->emit("WPS-SUCCESS ");
    sim_->emit("WPS-SUCCESSOR ");  // another word
    sim_->emit("no priority at all", 2);
    // 11 characters plus 400 make 411, and the "<2>" prefix brings the event to 414. The limit of
    // 255 includes the prefix, so 252 characters of the text survive, 241 of them x.
    std::string long_text = "LONG-EVENT " + std::string(400, 'x');
    sim_->emit(long_text);
    ASSERT_TRUE(pump_until([&] { return seen.size() == 3; }, 2s));
    EXPECT_EQ(seen[0], "a0 <2>WPS-SUCCESS ");
    EXPECT_EQ(seen[1], "b0 <2>WPS-SUCCESS ");
    // The two events nobody subscribed to were sent before the long one, so a wrong delivery of
    // either would land in this slot.
    EXPECT_EQ(seen[2].substr(0, 3), "a1 ");
    EXPECT_EQ(seen[2].size() - 3, 255u) << "an event is read into 255 bytes";
    EXPECT_EQ(seen[2].substr(3), ("<2>" + long_text).substr(0, 255));

    EXPECT_TRUE(m->unsubscribe(a));
    EXPECT_FALSE(m->unsubscribe(a));
    sim_->emit("WPS-SUCCESS ");
    ASSERT_TRUE(pump_until([&] { return seen.size() == 4; }, 2s));
    EXPECT_EQ(seen[3], "b0 <2>WPS-SUCCESS ");
}

TEST_F(SupplicantSim, TerminatingClearsAndReconnectsEverySecond)
{
    sim_->set_status("wpa_state=COMPLETED\nbssid=01:80:c2:00:00:03\n");
    auto m = monitor();
    ASSERT_TRUE(pump_until([&] { return update_count() == 1; }, 2s));
    sim_->terminate();
    ASSERT_TRUE(pump_until([&] { return update_count() == 2; }, 2s));
    EXPECT_EQ(updates()[1], std::nullopt);
    EXPECT_FALSE(m->connected());
    // Nobody there for a while: tried every second, logged each time.
    ASSERT_TRUE(pump_until([&] { return logs_.has("Could not open wpa_ctrl cmd connection to '/run/nestavo-test/wlan0'"); }, 3s))
        << logs_.all();
    // With no connection a request gives an empty result, which differs from a reply that reports
    // failure.
    EXPECT_FALSE(m->request("PING", 127).has_value());
    std::string error;
    sim_->clear_requests();
    ASSERT_TRUE(sim_->restart(&error)) << error;
    ASSERT_TRUE(pump_until([&] { return update_count() == 3; }, 3s)) << logs_.all();
    EXPECT_EQ(updates()[2], kAp) << "STATUS restores the connection";
    EXPECT_TRUE(m->connected());
    // Exactly one listener: reconnecting must not leave a second attachment behind.
    EXPECT_EQ(sim_->listeners(), 1u);
}

TEST_F(SupplicantSim, KilledSupplicantFoundByAFailedRequest)
{
    sim_->set_status("wpa_state=COMPLETED\nbssid=01:80:c2:00:00:03\n");
    auto m = monitor();
    ASSERT_TRUE(pump_until([&] { return update_count() == 1; }, 2s));
    std::string error;
    // With no farewell event, the monitor cannot notice the loss by listening. The path answers
    // again after the restart, but the monitor still holds its connection to the old peer, so only
    // a request can reveal it.
    sim_->kill();     // no TERMINATING, the socket file stays
    ASSERT_TRUE(sim_->restart(&error)) << error; // a new supplicant on the same path
    sim_->clear_requests();
    EXPECT_FALSE(m->request_ok("SCAN")) << "the old connection's peer is gone";
    // The failed request accounts for two reports: nullopt for the lost link, then the address
    // read again after reconnecting, which takes the count from 1 to 3.
    ASSERT_TRUE(pump_until([&] { return update_count() == 3; }, 3s)) << logs_.all();
    EXPECT_EQ(updates()[1], std::nullopt);
    EXPECT_EQ(updates()[2], kAp);
    EXPECT_EQ(sim_->listeners(), 1u);
    EXPECT_TRUE(m->request_ok("SCAN"));
    sim_->emit("CTRL-EVENT-DISCONNECTED");
    ASSERT_TRUE(pump_until([&] { return update_count() == 4; }, 2s)) << "events flow again";
}

TEST_F(SupplicantSim, RequestWithoutReplyFailsAndReconnects)
{
    auto m = monitor();
    ASSERT_TRUE(sim_->wait_for_listeners(1, 2s));
    // The last argument limits the scripted reply to one use, so the second SCAN gets the
    // simulator's normal answer.
    sim_->script("SCAN", "FAIL\n", 1);
    EXPECT_FALSE(m->request_ok("SCAN")) << "a FAIL reply is a failure, not a lost connection";
    EXPECT_TRUE(m->request_ok("SCAN"));
    EXPECT_EQ(sim_->count("ATTACH"), 1u);
}

// ---- WPS session ----

constexpr guint kShortTimeoutMs = 1500;
constexpr const char* kConfigDir = "/var/run/wpa_supplicant";

const char* kSavedEnabled = "ctrl_interface=/var/run/wpa_supplicant\nupdate_config=1\n\n"
                            "network={\n\tssid=\"new\"\n\tpsk=\"0123456789\"\n\tproto=RSN\n}\n";
// Same ssid as the enabled variant, but with disabled=1, which is what keeps the session from
// calling the network daemon after the save.
const char* kSavedDisabled = "ctrl_interface=/var/run/wpa_supplicant\nupdate_config=1\n\n"
                             "network={\n\tssid=\"new\"\n\tpsk=\"0123456789\"\n\tdisabled=1\n}\n";

// Adds the platform simulator and a WPS session on top of the monitor. The session's flag callback
// writes flags_ under the base fixture's mutex_.
class WpsSim : public SupplicantSim {
protected:
    void SetUp() override
    {
        SupplicantSim::SetUp();
        mkdir(kConfigDir, 0755);
        auto s = bwc::sim::start_sim({"--enable", "netinternal"});
        ASSERT_TRUE(s) << s.error().message();
        platform_ = std::make_unique<bwc::sim::RunningSim>(std::move(*s));
        // Network 0 is current, so it is the one a failed session must bring back; network 1 is
        // there to show that success removes every older entry.
        sim_->set_networks({{0, "home", "[CURRENT]"}, {1, "office", ""}});
        sim_->set_save_config(WpsSession::kConfigFile, kSavedEnabled);
        mon_ = monitor();
        // Waits for the attachment first, so that no event a test emits goes out before the
        // monitor is listening.
        ASSERT_TRUE(sim_->wait_for_listeners(1, 2s));
        // The flag is true when a session starts and false when it ends or cannot start. The short
        // timeout lets tests outlast it; the log text still speaks of two minutes.
        wps_ = std::make_unique<WpsSession>(*mon_, [this](bool a) {
            std::lock_guard lock(mutex_);
            flags_.push_back(a);
        }, kShortTimeoutMs);
        wps_->attach();
    }
    void TearDown() override
    {
        // Order matters: the session refers to the monitor, so it goes first. Doing this here also
        // keeps flags_ alive for the callback, since flags_ is declared after wps_ and would
        // otherwise be destroyed before it. The null check covers a SetUp() that stopped early,
        // after which TearDown() still runs.
        if (wps_) wps_->detach();
        wps_.reset();
        mon_.reset();
    }
    std::vector<bool> flags()
    {
        std::lock_guard lock(mutex_);
        return flags_;
    }
    // The WPS exchange succeeded and network 2 came up.
    void succeed_with_new_network(const char* status = "wpa_state=COMPLETED\nid=2\nbssid=01:80:c2:00:00:03\n")
    {
        // Networks and status are changed before any event is emitted, because the session queries
        // them in response to the events. The CONNECTED text names id 2 whatever status is passed,
        // so a test can make the two disagree.
        auto nets = sim_->networks();
        nets.push_back({2, "new", "[CURRENT]"});
        for (auto& n : nets)
            if (n.id == 0) n.flags.clear();
        sim_->set_networks(nets);
        sim_->set_status(status);
        sim_->emit("WPS-CRED-RECEIVED 0x100e");
        sim_->emit("WPS-SUCCESS ");
        sim_->emit("CTRL-EVENT-CONNECTED - Connection to 01:80:c2:00:00:03 completed [id=2 id_str=]");
    }
    // Needs both the opening true and a closing false; the lone false of a refused start does not
    // count. Flags of earlier sessions do count, so a test that loops must clear them.
    bool session_ended() { return pump_until([&] { auto f = flags(); return f.size() >= 2 && !f.back(); }, 5s); }
    std::vector<std::string> saved_interfaces()
    {
        std::vector<std::string> out;
        auto calls = platform_->control.calls("com.norv.Net.Internal", "SaveWpsPbcConfig");
        if (!calls) return out;
        for (const auto& c : *calls) {
            const char* s = nullptr;
            // "&s" borrows the string from the variant; push_back copies it before the call list
            // is released.
            g_variant_get(c.args.get(), "(&s)", &s);
            out.push_back(s);
        }
        return out;
    }
    // Gives the number of requests when nothing matches. Check that the later request was found
    // before comparing positions, or a missing one would look like the last.
    size_t index_of(const std::string& request)
    {
        auto r = sim_->requests();
        return static_cast<size_t>(std::find(r.begin(), r.end(), request) - r.begin());
    }

    std::unique_ptr<bwc::sim::RunningSim> platform_;
    std::unique_ptr<SupplicantMonitor> mon_;
    std::unique_ptr<WpsSession> wps_;
    std::vector<bool> flags_;
};

TEST_F(WpsSim, SuccessPrunesBothOldNetworksThenSavesAndTellsTheNetworkDaemon)
{
    sim_->clear_requests();
    ASSERT_TRUE(wps_->start());
    EXPECT_TRUE(wps_->active());
    EXPECT_EQ(flags(), std::vector<bool>{true});
    // The networks are listed before DISCONNECT, while the current one is still marked as such.
    EXPECT_EQ(sim_->requests(), (std::vector<std::string>{"LIST_NETWORKS", "DISCONNECT", "WPS_PBC"}));
    EXPECT_TRUE(logs_.has("WPS session started (with a 2min walk time)."));

    succeed_with_new_network();
    ASSERT_TRUE(session_ended()) << logs_.all();
    EXPECT_TRUE(logs_.has("New network from wps, id 2."));
    EXPECT_TRUE(logs_.has("Successfully saved WPS settings")) << logs_.all();
    size_t save = index_of("SAVE_CONFIG");
    ASSERT_LT(save, sim_->requests().size());
    EXPECT_LT(index_of("REMOVE_NETWORK 0"), save);
    EXPECT_LT(index_of("REMOVE_NETWORK 1"), save);
    EXPECT_EQ(sim_->count("REMOVE_NETWORK 2"), 0u);
    EXPECT_EQ(sim_->networks().size(), 1u);
    EXPECT_EQ(saved_interfaces(), std::vector<std::string>{"eth1"});
    EXPECT_FALSE(wps_->active());
    // The session is over: the timeout no longer restores anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(kShortTimeoutMs + 300));
    pump_until([] { return false; }, 100ms);
    EXPECT_EQ(sim_->count("ENABLE_NETWORK"), 0u);
    EXPECT_EQ(flags().size(), 2u);
}

TEST_F(WpsSim, DisabledSavedNetworkIsNotHandedToTheNetworkDaemon)
{
    sim_->set_save_config(WpsSession::kConfigFile, kSavedDisabled);
    ASSERT_TRUE(wps_->start());
    succeed_with_new_network();
    ASSERT_TRUE(session_ended()) << logs_.all();
    EXPECT_TRUE(logs_.has("The network was disabled: 2")) << logs_.all();
    EXPECT_EQ(sim_->count("SAVE_CONFIG"), 1u);
    EXPECT_TRUE(saved_interfaces().empty());
}

TEST_F(WpsSim, NewNetworkNotCompletedRemovesNothingAndRestoresThePrevious)
{
    struct Case {
        const char* name;
        const char* status;
    };
    const Case cases[] = {
        {"still associating", "wpa_state=ASSOCIATING\nid=2\nbssid=01:80:c2:00:00:03\n"},
        {"another network is current", "wpa_state=COMPLETED\nid=0\nbssid=01:80:c2:00:00:03\n"},
    };
    for (const auto& c : cases) {
        // The previous pass added network 2 and cleared the flag of network 0, so each case starts
        // from a fresh list.
        sim_->set_networks({{0, "home", "[CURRENT]"}, {1, "office", ""}});
        sim_->clear_requests();
        { std::lock_guard lock(mutex_); flags_.clear(); }
        ASSERT_TRUE(wps_->start()) << c.name;
        succeed_with_new_network(c.status);
        ASSERT_TRUE(session_ended()) << c.name << logs_.all();
        // Without an id, count() covers the command for any network.
        EXPECT_EQ(sim_->count("REMOVE_NETWORK"), 0u) << c.name;
        EXPECT_EQ(sim_->count("SAVE_CONFIG"), 0u) << c.name;
        EXPECT_EQ(sim_->count("ENABLE_NETWORK 0"), 1u) << c.name;
        EXPECT_EQ(sim_->count("RECONNECT"), 1u) << c.name;
        EXPECT_TRUE(saved_interfaces().empty()) << c.name;
    }
}

TEST_F(WpsSim, NetworkDaemonFailureEndsTheSession)
{
    // Fails one call only. The simulator still records it, which is why the interface appears
    // below although the save was refused.
    ASSERT_TRUE(platform_->control.inject_error("com.norv.Net.Internal", "SaveWpsPbcConfig",
                                                "com.norv.Net.Error.Failed", "store refused", 1));
    ASSERT_TRUE(wps_->start());
    succeed_with_new_network();
    ASSERT_TRUE(session_ended()) << logs_.all();
    EXPECT_TRUE(logs_.has("SaveWpsPbcConfig call failed: ")) << logs_.all();
    EXPECT_FALSE(logs_.has("Successfully saved WPS settings"));
    EXPECT_EQ(saved_interfaces(), std::vector<std::string>{"eth1"});
    EXPECT_FALSE(wps_->active());
    EXPECT_TRUE(wps_->start()) << "a new session may start";
}

TEST_F(WpsSim, WpsTimeoutRestoresThePreviousNetwork)
{
    ASSERT_TRUE(wps_->start());
    // Drops the requests made by start(), so the exact list below holds nothing but the restore.
    sim_->clear_requests();
    sim_->emit("WPS-TIMEOUT ");
    ASSERT_TRUE(session_ended()) << logs_.all();
    EXPECT_EQ(sim_->requests(), (std::vector<std::string>{"DISCONNECT", "ENABLE_NETWORK 0", "RECONNECT"}));
    EXPECT_TRUE(logs_.has("WPS session failed."));
    EXPECT_TRUE(logs_.has("Reenabling the previous network, id 0)"));
    // Its timeout was cancelled: nothing happens at the 120 s mark.
    std::this_thread::sleep_for(std::chrono::milliseconds(kShortTimeoutMs + 300));
    pump_until([] { return false; }, 100ms);
    EXPECT_EQ(sim_->count("ENABLE_NETWORK"), 1u);
}

TEST_F(WpsSim, SuccessWithoutConnectionTimesOutAndRestores)
{
    ASSERT_TRUE(wps_->start());
    sim_->emit("WPS-SUCCESS ");
    ASSERT_TRUE(pump_until([&] { return sim_->count("WPS_PBC") == 1; }, 1s));
    // A second start while the succeeded session waits is refused.
    EXPECT_FALSE(wps_->start());
    EXPECT_TRUE(logs_.has("WPS session already ongoing. No new session will be initiated."));
    // The refused start must not report a flag: a false from it would end this wait at once,
    // before the timeout has re-enabled network 0.
    ASSERT_TRUE(session_ended()) << logs_.all();
    EXPECT_EQ(sim_->count("ENABLE_NETWORK 0"), 1u);
    EXPECT_EQ(sim_->count("SAVE_CONFIG"), 0u);
    EXPECT_TRUE(wps_->start()) << "not stuck";
}

TEST_F(WpsSim, RefusedStartStillRestoresAtTheTimeout)
{
    // Both commands fail once. The two log lines show that WPS_PBC is still tried after DISCONNECT
    // has failed.
    sim_->script("WPS_PBC", "FAIL\n", 1);
    sim_->script("DISCONNECT", "FAIL\n", 1);
    EXPECT_FALSE(wps_->start());
    EXPECT_FALSE(wps_->active());
    EXPECT_TRUE(logs_.has("Failed running wpa_supplicant disconnect"));
    EXPECT_TRUE(logs_.has("Failed running wpa_supplicant wps_pbc"));
    EXPECT_TRUE(logs_.has("Failed to initiate WPS session."));
    EXPECT_EQ(flags(), std::vector<bool>{false});
    // Events of a session that never started are ignored.
    sim_->emit("WPS-SUCCESS ");
    // Waits for the request itself, since a refused start leaves a single flag and session_ended()
    // would not hold. The timeout is armed even though start() returned false.
    ASSERT_TRUE(pump_until([&] { return sim_->count("ENABLE_NETWORK 0") == 1; }, 3s)) << logs_.all();
    EXPECT_EQ(sim_->count("RECONNECT"), 1u);
}

TEST_F(WpsSim, OneSaveAtATime)
{
    // Holds the first call for 700 ms, so the second CONNECTED arrives while the save is under
    // way; that is still well inside the 1500 ms session timeout.
    ASSERT_TRUE(platform_->control.inject_delay("com.norv.Net.Internal", "SaveWpsPbcConfig", 700, 1));
    ASSERT_TRUE(wps_->start());
    succeed_with_new_network();
    ASSERT_TRUE(pump_until([&] { return sim_->count("SAVE_CONFIG") == 1; }, 3s));
    sim_->emit("CTRL-EVENT-CONNECTED - Connection to 01:80:c2:00:00:03 completed [id=2 id_str=]");
    ASSERT_TRUE(session_ended()) << logs_.all();
    EXPECT_EQ(sim_->count("SAVE_CONFIG"), 1u);
    EXPECT_EQ(saved_interfaces().size(), 1u);
}

TEST_F(WpsSim, NoPreviousNetwork)
{
    // A disabled network is not taken as the previous one, so the failure ends with DISCONNECT
    // alone, without ENABLE_NETWORK or RECONNECT.
    sim_->set_networks({{0, "home", "[DISABLED]"}});
    ASSERT_TRUE(wps_->start());
    EXPECT_TRUE(logs_.has("No current or enabled network"));
    sim_->clear_requests();
    sim_->emit("WPS-TIMEOUT ");
    ASSERT_TRUE(session_ended());
    EXPECT_TRUE(logs_.has("No previous network to connect to"));
    EXPECT_EQ(sim_->requests(), std::vector<std::string>{"DISCONNECT"});
}

// ---- the daemon's rescan ----

TEST_F(SupplicantSim, DaemonScansEveryPeriodWhileThereIsNoLink)
{
    DaemonOptions options;
    options.interface = "wlan9";
    options.script = "/bin/true";
    options.wpa_socket = kSocket;
    DaemonTiming timing;
    timing.rescan_ms = 300;
    timing.stop_check_ms = 100;
    // A process-wide flag: a value left from before would stop the daemon early, so it is cleared
    // here and again at the end.
    g_stop_signal = 0;
    std::atomic<int> status{-1};
    std::thread daemon([&] { status = run_daemon(options, timing); });
    // Results are kept and asserted only after join(). A failing ASSERT returns from the test, and
    // destroying a thread that is still joinable terminates the process.
    bool listening = sim_->wait_for_listeners(1, 5s);
    auto start = std::chrono::steady_clock::now();
    bool three = sim_->wait_for_count("SCAN", 3, 3s);
    auto took = std::chrono::steady_clock::now() - start;
    g_stop_signal = SIGTERM;
    daemon.join();
    ASSERT_TRUE(listening) << logs_.all();
    EXPECT_TRUE(three) << logs_.all();
    // The first scan comes one period after attaching, not at once: three periods of 300 ms make
    // 900, less 100 for slack. An immediate first scan would give about 600 and fail.
    EXPECT_GE(took, 800ms) << "one scan per period";
    EXPECT_EQ(status.load(), 0);
    EXPECT_TRUE(logs_.has("caught SIGTERM, stopping"));
    g_stop_signal = 0;
}

} // namespace
} // namespace nestavo
