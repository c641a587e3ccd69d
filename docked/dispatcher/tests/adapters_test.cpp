/*
 * Exercises the dispatcher's adapters against working back ends: file stores and a holster service
 * in a scratch directory, a soft lock with recorded lights, time calls on a private D-Bus, and a
 * WebSocket client talking to a simulator. Message tests push a proto message through
 * testing::drive with a Modules that holds just what the message needs, then look at files,
 * recorded calls and report counts. Other tests await an adapter directly, and some use run_gated
 * to check that the work waited for the pool and the coroutine came back to the test thread. The
 * time tests share one bus and simulator, so each clears the recorded calls first.
 */
#include "docked/dispatcher/adapters.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "docked/dispatcher/tests/controller_link.h"
#include "docked/dispatcher/tests/drive.h"
#include "docked/timesync/timesync.h"
#include "sim/platform/control/control.h"

#include <glib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace bwc::dispatcher {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened reads as an empty string, so a check on its content
// fails as an ordinary comparison.
std::string slurp(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A dispatcher whose file stores are the real ones in a scratch directory; the modules it must not
// reach are left out, so touching one would crash the test.
struct StoreFixture : ::testing::Test {
    // Must stay declared before ldx, whose initialiser builds its paths from it. The process id
    // keeps test programs running side by side out of each other's files.
    fs::path dir = fs::temp_directory_path() / ("dispatch-" + std::to_string(getpid()));
    asio::io_context io;
    // With a single worker, offloaded calls run one at a time in the order they were posted.
    asio::thread_pool pool{1};
    category::CategoryReader categories;
    feature::FeatureReader features;
    ldx::LDXConfigMgr ldx{ldx::Paths{(dir / "cfg.json").string(), (dir / "status.json").string(),
                                     (dir / "access.env").string(), "root"}};
    std::unique_ptr<FileStores> stores;
    logger::Logger log{"main:", logger::Debug, 2};

    struct NullLink : Link {
        int writes = 0;
        bool closed = false;
        asio::awaitable<Status> Write(const proto::Frame&) override
        {
            ++writes;
            co_return Status{};
        }
        void Close() override { closed = true; }
        bool ProtocolV1() const override { return true; }
    } link;
    struct CountingReporter : Reporter {
        int sent = 0;
        asio::awaitable<Status> sendStatus(Link&) override
        {
            ++sent;
            co_return Status{};
        }
    } reporter;
    struct RecordingHolster : Holster {
        std::vector<std::string> users;
        asio::awaitable<Status> SetUserHolster(const std::optional<proto::User>& u) override
        {
            // An absent user is recorded as "<null>", which keeps it apart from a user with an
            // empty id.
            users.push_back(u ? u->Id : "<null>");
            co_return Status{};
        }
        asio::awaitable<proto::StringMap> GetStatus() override { co_return proto::StringMap{}; }
        asio::awaitable<Status> ConfirmStatusReceived() override { co_return Status{}; }
    } holster;

    void SetUp() override
    {
        fs::create_directories(dir);
        categories.FilePath = (dir / "categories.json").string();
        features.FilePath = (dir / "features.json").string();
        FileStorePaths paths;
        paths.user = (dir / "user.id").string();
        paths.encryption = {(dir / "key.json").string(), (dir / "key.json.hash").string()};
        paths.policy = {(dir / "applied_policy").string(), (dir / "containerformat").string()};
        stores = std::make_unique<FileStores>(pool.get_executor(), categories, features, ldx,
                                              [](const std::map<std::string, std::string>&) { return Status{}; }, paths);
    }
    void TearDown() override
    {
        // Joining first lets any store call still on the worker finish, so nothing writes into the
        // directory while it is being removed.
        pool.join();
        fs::remove_all(dir);
    }

    void dispatch(const proto::Message& msg)
    {
        // The same FileStores object serves as both the file module and the companion module.
        // Modules is built anew for each message, while the stores, link and counters carry over
        // between the messages of a test.
        Modules m;
        m.files = stores.get();
        m.companion = stores.get();
        m.holster = &holster;
        m.reporter = &reporter;
        m.secure_endpoint = "10.0.0.1:8610";
        testing::drive(io, m, link, log, msg);
    }
};

proto::User user(const std::string& id)
{
    proto::User u;
    u.Id = id;
    u.ShownId = "shown-" + id;
    return u;
}

// Walks the stored user through none, u1, u1 again and none, and watches whether cfg.json survives
// each step. Only a step that changes the stored id may remove it.
TEST_F(StoreFixture, AssignUserReplacesStoredUserAndClearsCompanionConfigOnlyOnChange)
{
    dispatch(proto::LDXConfig{proto::Bytes(std::vector<uint8_t>{'{', '}'})});
    ASSERT_TRUE(fs::exists(dir / "cfg.json"));

    dispatch(proto::AssignUser{user("u1")});
    EXPECT_EQ(stores->StoredUserId(), "u1");
    EXPECT_FALSE(fs::exists(dir / "cfg.json"));  // no user was stored before

    // The configuration is stored again because the first assignment removed it; without it the
    // next check would have nothing to keep.
    dispatch(proto::LDXConfig{proto::Bytes(std::vector<uint8_t>{'{', '}'})});
    dispatch(proto::AssignUser{user("u1")});
    EXPECT_TRUE(fs::exists(dir / "cfg.json"));  // same user: configuration kept

    // Assigning no user counts as a change from u1 to none: the configuration goes and the stored
    // id reads back as an empty string.
    dispatch(proto::AssignUser{std::nullopt});
    EXPECT_FALSE(fs::exists(dir / "cfg.json"));
    EXPECT_EQ(stores->StoredUserId(), "");
    // The holster is told on each assignment, including the repeated u1 that left the
    // configuration alone.
    EXPECT_EQ(holster.users, (std::vector<std::string>{"u1", "u1", "<null>"}));
    // One report per message: two configurations and three assignments make five.
    EXPECT_EQ(reporter.sent, 5);
    EXPECT_FALSE(link.closed);
}

TEST_F(StoreFixture, FilesAndCompanionStatusReachTheirStores)
{
    dispatch(proto::TransferCategories{std::vector<proto::Category>{{"Traffic", "3"}}, std::nullopt});
    EXPECT_NE(slurp(dir / "categories.json").find("Traffic"), std::string::npos);
    dispatch(proto::Features{std::vector<std::string>{"GPS"}, std::nullopt});
    EXPECT_NE(slurp(dir / "features.json").find("GPS"), std::string::npos);
    dispatch(proto::TransferEncryptionKey{proto::Bytes(std::vector<uint8_t>{'h'}),
                                          proto::Bytes(std::vector<uint8_t>{'k'})});
    // The key file takes the message's second field, "k", and not the first, "h".
    EXPECT_EQ(slurp(dir / "key.json"), "k");

    // No status file: an LDXStatus with null content, the link stays up.
    dispatch(proto::RequestLDXStatus{});
    // The counter runs over the whole test, so a value of 1 also shows that the three messages
    // before this one wrote nothing to the link.
    EXPECT_EQ(link.writes, 1);
    EXPECT_FALSE(link.closed);
    {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before anything reads it.
        std::ofstream(dir / "status.json") << "{\"s\":1}";
    }
    auto read = [&]() -> Result<proto::Bytes> {
        // Starts as a failure, so a coroutine that never finished cannot pass for a successful
        // read.
        Result<proto::Bytes> out = fail("not run");
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await stores->ReadStatus(); }, asio::detached);
        // An io_context that has run out of work stays stopped, and run would return at once
        // without this restart. With it, run returns after the spawned coroutine has ended, so out
        // is set by then.
        io.restart();
        io.run();
        return out;
    };
    auto r = read();
    ASSERT_TRUE(r.has_value());
    // Two levels are checked: the Result tells whether the read worked, and the Bytes inside it
    // can still be null.
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(std::string((*r)->begin(), (*r)->end()), "{\"s\":1}");
    dispatch(proto::ResetLDXStatus{});
    EXPECT_FALSE(fs::exists(dir / "status.json"));
}

// Answers with a default State and accepts each write without keeping it, so the holster service
// can be built without real pairing data.
struct NoPairing : bwc::dbusclient::PairingState {
    Result<bwc::dbusclient::State> GetState() override { return bwc::dbusclient::State{}; }
    Status SetState(const bwc::dbusclient::State&) override { return {}; }
};

// A holster status request answers with the daemon's status file as fields, and with no fields
// (but still an answer) when the file is missing.
TEST_F(StoreFixture, HolsterStatusFieldsComeFromTheStatusFile)
{
    auto status_path = (dir / "holster_status.conf").string();
    holster::Service service(holster::conf_store(0, (dir / "holster.conf").string()), holster::status_store(status_path),
                             std::make_shared<NoPairing>());
    HolsterAdapter adapter(pool.get_executor(), service);
    auto fields = [&] {
        // The marker entry differs from the empty map expected below, so an adapter call that
        // never ran cannot look like a missing status file.
        proto::StringMap out{{"not", "run"}};
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await adapter.GetStatus(); }, asio::detached);
        io.restart();
        io.run();
        return out;
    };
    EXPECT_EQ(fields(), proto::StringMap{});
    {
        std::ofstream(status_path) << "[battery]\nlevel = 80\n";
    }
    // A second service is built now that the file exists, so the result does not depend on whether
    // the first one would notice a file that appeared later.
    holster::Service fresh(holster::conf_store(0, (dir / "holster.conf").string()), holster::status_store(status_path),
                           std::make_shared<NoPairing>());
    HolsterAdapter adapter2(pool.get_executor(), fresh);
    proto::StringMap got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await adapter2.GetStatus(); }, asio::detached);
    io.restart();
    io.run();
    // The group and the key are joined with a slash: "level = 80" under "[battery]" becomes the
    // field "battery/level" with the text "80".
    EXPECT_EQ(got, (proto::StringMap{{"battery/level", "80"}}));
}

// ---------------------------------------------------------------------------------------------
// Soft lock: the real lock on files in a scratch directory. Its calls that re-evaluate the lock or
// store its files wait for the worker pool; the offload lock is read at once.

struct LockRecorder : lightctl::Lights, feedbackctl::Feedback {
    // Guards calls and threads inside note, which can run on a pool thread. The test itself clears
    // them before the gated call and reads them after it has ended.
    std::mutex mu;
    std::vector<std::string> calls;
    std::set<std::thread::id> threads;
    Status note(const std::string& what)
    {
        std::lock_guard l(mu);
        calls.push_back(what);
        threads.insert(std::this_thread::get_id());
        return {};
    }
    Status SetLight(const std::string& s) override { return note("set " + s); }
    Status ResetLight(const std::string& s) override { return note("reset " + s); }
    Status ReplaceLight(const std::vector<std::string>& set, const std::vector<std::string>&) override
    {
        // Keeps only the first light of the set and drops the cancel list. A set starting with
        // standby is recorded as "replace " plus that name, and an empty set as "replace " alone.
        return note("replace " + (set.empty() ? std::string() : set.front()));
    }
    void PerformFeedback(const std::string& effect) override { (void)note("feedback " + effect); }
};

// Each row gets a new lock over an empty directory, an optional preparation, and one adapter call
// under run_gated. Afterwards the row's check looks at the lock and its files, and the recorded
// requests must equal the row's list in content and order.
TEST(SoftLockAdapterTest, CallsWaitForThePoolAndReachTheLock)
{
    struct Case {
        const char* name;
        std::function<void(softlock::SoftLock&)> before;  // may be empty
        // False when the call reported a failure.
        std::function<asio::awaitable<bool>(SoftLockAdapter&)> call;
        std::function<void(softlock::SoftLock&, SoftLockAdapter&, const fs::path& dir)> check;
        std::vector<std::string> lights;  // requests the call makes, from a worker thread
    };
    std::vector<Case> cases = {
        {"ready for use is stored and shown", nullptr,
         [](SoftLockAdapter& a) -> asio::awaitable<bool> {
             // No status is looked at here, so the row reports success once the call returns; its
             // check and the recorded lights decide whether it worked.
             co_await a.SetReadyForUse(true, true);
             co_return true;
         },
         [](softlock::SoftLock& l, SoftLockAdapter&, const fs::path& dir) {
             EXPECT_TRUE(l.ReadyForUse());
             EXPECT_NE(slurp(dir / "softlock_session.status").find("\"ReadyForUse\":true"), std::string::npos)
                 << slurp(dir / "softlock_session.status");
         },
         {"replace " + std::string(lightctl::kStandby), "set " + std::string(lightctl::kReadyForCheckout)}},
        {"controller lock is stored and read back", nullptr,
         [](SoftLockAdapter& a) -> asio::awaitable<bool> {
             // The string lives in this coroutine's frame, so it is still there for the worker
             // while the call is suspended.
             std::string scu = "scu-7";
             Status st = co_await a.SetScuLock(scu);
             co_return st.has_value();
         },
         [](softlock::SoftLock& l, SoftLockAdapter& a, const fs::path& dir) {
             EXPECT_EQ(l.ScuLock(), "scu-7");
             EXPECT_EQ(a.ScuOffloadLock(), "scu-7");
             EXPECT_NE(slurp(dir / "softlock.status").find("scu-7"), std::string::npos);
         },
         {}},
        {"offload controller is stored and is the lock while none is set", nullptr,
         [](SoftLockAdapter& a) -> asio::awaitable<bool> {
             std::string scu = "scu-9";
             Status st = co_await a.SetOffloadScu(scu);
             co_return st.has_value();
         },
         [](softlock::SoftLock& l, SoftLockAdapter& a, const fs::path& dir) {
             EXPECT_EQ(l.OffloadScu(), "scu-9");
             // No controller lock was set in this row, so the offload controller is what comes
             // back. In the row above, the lock itself, "scu-7", was returned.
             EXPECT_EQ(a.ScuOffloadLock(), "scu-9");
             EXPECT_NE(slurp(dir / "softlock.status").find("scu-9"), std::string::npos);
         },
         {}},
        // Out of the dock and ready: connecting re-evaluates the lock, which asks for the operation
        // state again.
        {"connecting re-evaluates the lock",
         [](softlock::SoftLock& l) {
             // Whatever these two steps ask for is cleared before the gated call, so the expected
             // list holds only what connecting causes.
             l.SetReadyForUse(true, false);
             l.Undocked();
         },
         [](SoftLockAdapter& a) -> asio::awaitable<bool> {
             std::string scu = "scu-7";
             co_await a.ConnectedToScu(scu);
             co_return true;
         },
         nullptr, {"set " + std::string(lightctl::kAllLedsOff), "ChangeState(2)"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The name is the same for each row; removing the directory at the end of a row keeps a
        // stored lock from being loaded by the next.
        fs::path dir = fs::temp_directory_path() / ("dispatch-softlock-" + std::to_string(getpid()));
        fs::create_directories(dir);
        asio::io_context io;
        asio::thread_pool pool{1};
        LockRecorder rec;
        softlock::Deps d;
        d.ex = io.get_executor();
        d.pool = pool.get_executor();
        d.lights = &rec;
        d.feedback = &rec;
        // The operation request goes into the same list as the lights, so the expected order
        // covers both kinds of request.
        d.request_operation = [&rec] { return rec.note("ChangeState(2)"); };
        // Recorded as "exit" instead of ending the program. No row expects that entry, so a reboot
        // failure makes the list comparison fail.
        d.on_reboot_failure = [&rec] { (void)rec.note("exit"); };
        d.paths = {(dir / "softlock_session.status").string(), (dir / "softlock.status").string()};
        auto lock = softlock::SoftLock::NewSoftLock(d);
        if (c.before) c.before(*lock);
        rec.calls.clear();
        rec.threads.clear();
        SoftLockAdapter adapter(pool.get_executor(), *lock);

        bool ok = false;
        auto g = testing::run_gated(io, pool, [&]() -> asio::awaitable<void> { ok = co_await c.call(adapter); });
        EXPECT_FALSE(g.ended_while_held) << "the call did not wait for the worker pool";
        EXPECT_GT(g.ticks_while_held, 5) << "the io_context was blocked";
        // Stops here if the call never ended, because the checks below read state that a running
        // call could still be changing.
        ASSERT_TRUE(g.ended);
        EXPECT_TRUE(ok);
        // The test thread runs the io_context. If the coroutine resumed on the worker, the code
        // after the co_await would run beside other work on the io_context.
        EXPECT_EQ(g.resumed, std::this_thread::get_id()) << "did not resume on the io_context";
        if (c.check) c.check(*lock, adapter, dir);
        EXPECT_EQ(rec.calls, c.lights);
        // Rows that expect no requests need no thread check, since the comparison above has
        // already shown that nothing was recorded.
        if (!c.lights.empty()) {
            EXPECT_EQ(rec.threads.count(std::this_thread::get_id()), 0u) << "a request ran on the io_context";
        }
        // The worker has to be finished before the lock and the recorder go out of scope and the
        // files are deleted.
        pool.join();
        fs::remove_all(dir);
    }
}

// ---------------------------------------------------------------------------------------------
// Time: the real time calls against the simulated platform on a private bus, which this test
// program takes for its system bus. The bus stays up until the program ends, because the shared
// system-bus connection ends the program when its bus goes away.

struct PlatformBus {
    GTestDBus* bus = nullptr;
    GObjectPtr<GDBusConnection> conn;
    std::optional<sim::Process> sim;
    std::string error;

    PlatformBus()
    {
        bus = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus);
        std::string address = g_test_dbus_get_bus_address(bus);
        // Has to happen before anything in the program opens the shared system bus, because GLib
        // looks up the address then and keeps the connection. The last argument replaces a value
        // already in the environment.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        // A connection of the test's own, apart from the shared system-bus one. The message-bus
        // flag makes GLib register with the bus daemon and obtain a unique name, without which
        // calls to other bus clients would not work.
        conn.reset(g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
        // A constructor cannot return a failure, so sim stays empty and error holds the reason;
        // SetUp checks sim and prints it.
        if (!conn) {
            error = "no connection to the private bus";
            return;
        }
        // The simulator gets the private address in its environment, so it joins the same bus as
        // the code under test.
        auto p = sim::Process::start(conn.get(), {}, SIM_PLATFORM_PATH, {"DBUS_SYSTEM_BUS_ADDRESS=" + address});
        if (p) sim.emplace(std::move(*p));
        else error = p.error().message();
    }
    static PlatformBus& get()
    {
        // Built by the first time test that runs and shared by the later ones, so recorded calls
        // and injected errors carry over unless they are cleared.
        static PlatformBus b;
        return b;
    }
    // The time and permission services' calls, as "Method(args)".
    std::vector<std::string> calls() const
    {
        std::vector<std::string> out;
        auto all = sim::Control(conn.get()).calls();
        // A failed query becomes a one-entry list holding the error text, so the caller's
        // comparison fails and shows the reason.
        if (!all) return {"<" + all.error().message() + ">"};
        // Calls on other interfaces are skipped. The method name and its printed arguments are
        // joined, as in "StopService('ntp',)"; the comma before the bracket is how GVariant prints
        // a tuple of one.
        for (const auto& call : *all)
            if (call.interface_name == timesync::kPordaneInterface || call.interface_name == timeservice::kInterface)
                out.push_back(call.method + call.args.print());
        return out;
    }
};

struct TimeAdapterTest : ::testing::Test {
    asio::io_context io;
    asio::thread_pool pool{1};
    // Must stay declared before control, whose initialiser takes the connection from it.
    PlatformBus& platform = PlatformBus::get();
    sim::Control control{platform.conn.get()};

    void SetUp() override
    {
        // A failed assertion in SetUp keeps the test body from running, so no test goes on without
        // a simulator.
        ASSERT_TRUE(platform.sim) << platform.error;
        // An error injected by an earlier test would otherwise still be waiting in the shared
        // simulator.
        ASSERT_TRUE(control.clear_injections());
        ASSERT_TRUE(control.clear_calls());
    }
    void TearDown() override { pool.join(); }
};

TEST_F(TimeAdapterTest, EachCallWaitsForThePoolAndReachesItsService)
{
    TimeAdapter time(pool.get_executor());
    struct Case {
        const char* name;
        std::function<asio::awaitable<void>(TimeAdapter&)> call;
        std::vector<std::string> calls;
    } cases[] = {
        {"stop", [](TimeAdapter& t) -> asio::awaitable<void> { co_await t.StopNTPClient(); },
         {"StopService('ntp',)"}},
        {"set time and zone",
         [](TimeAdapter& t) -> asio::awaitable<void> {
             std::string zone = "Asia/Tokyo";
             // 1700000000 seconds are 19675 whole days plus 80000 seconds, that is 2023-11-14 at
             // 22:13:20 UTC. The time is sent in UTC whatever the zone, and the zone follows in a
             // call of its own.
             Status st = co_await t.SetTime(1700000000, zone);
             // An ASSERT macro would not compile here, because it uses a plain return, which a
             // coroutine does not allow.
             EXPECT_TRUE(st);
         },
         {"SetTime('2023-11-14T22:13:20Z',)", "SetTimeZone('Asia/Tokyo',)"}},
        {"start", [](TimeAdapter& t) -> asio::awaitable<void> { co_await t.StartNTPClient(); },
         {"StartService('ntp',)"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(control.clear_calls());
        auto g = testing::run_gated(io, pool, [&]() -> asio::awaitable<void> { co_await c.call(time); });
        EXPECT_FALSE(g.ended_while_held) << "the bus call did not wait for the worker pool";
        EXPECT_GT(g.ticks_while_held, 5) << "the io_context was blocked";
        ASSERT_TRUE(g.ended);
        EXPECT_EQ(g.resumed, std::this_thread::get_id());
        EXPECT_EQ(platform.calls(), c.calls);
    }
}

// A SetTime message through the dispatcher: the network time client is stopped, time and zone
// set, the client started again, and a report follows, also when the time service refuses.
TEST_F(TimeAdapterTest, SetTimeMessageStopsSetsAndStartsInOrder)
{
    TimeAdapter time(pool.get_executor());
    struct CountingReporter : Reporter {
        int sent = 0;
        asio::awaitable<Status> sendStatus(Link&) override
        {
            ++sent;
            co_return Status{};
        }
    };
    struct NullLink : Link {
        bool closed = false;
        asio::awaitable<Status> Write(const proto::Frame&) override { co_return Status{}; }
        void Close() override { closed = true; }
        bool ProtocolV1() const override { return true; }
    };
    struct Case {
        const char* name;
        const char* refuse;  // time-service method answered with an error; null for none
        // A refused SetTime still appears in the list, since the simulator records the call as
        // well as answering it with the error.
        std::vector<std::string> calls;
    } cases[] = {
        {"all succeed", nullptr,
         {"StopService('ntp',)", "SetTime('1970-01-02T00:00:00Z',)", "SetTimeZone('Europe/Stockholm',)",
          "StartService('ntp',)"}},
        {"time refused: the zone is left, the client started again", "SetTime",
         {"StopService('ntp',)", "SetTime('1970-01-02T00:00:00Z',)", "StartService('ntp',)"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(control.clear_calls());
        if (c.refuse) {
            // The refusing row comes last and SetUp clears injections, so no other row or test
            // sees this error.
            ASSERT_TRUE(control.inject_error(timeservice::kInterface, c.refuse, "com.norv.TimeService1.Error.Failed"));
        }
        CountingReporter reporter;
        NullLink link;
        logger::Logger log{"main:", logger::Debug, 2};
        Modules m;
        m.time = &time;
        m.reporter = &reporter;
        proto::SetTime msg;
        // 86400 seconds are exactly one day, which gives the expected "1970-01-02T00:00:00Z".
        msg.TimeUtc = 86400;
        msg.TimeZone = "Europe/Stockholm";
        testing::drive(io, m, link, log, msg);
        EXPECT_EQ(platform.calls(), c.calls);
        EXPECT_EQ(reporter.sent, 1);
        // A refusal by the time service is not treated as a link failure, so the link stays open
        // in both rows.
        EXPECT_FALSE(link.closed);
    }
}

// ---------------------------------------------------------------------------------------------
// The link over a real WebSocket client to sim-controller.

TEST(ClientLinkTest, WritesWholeFramesFromConcurrentTasksUnderEitherDialect)
{
    struct Case {
        const char* choice;  // the simulator's subprotocol choice
        bool v1;
    } cases[] = {{"first", false}, {"v1", true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.choice);
        asio::io_context io;
        auto d = testing::dial(io, c.choice);
        ASSERT_TRUE(d) << d.error().message();
        ClientLink link(*d->client);
        EXPECT_EQ(link.ProtocolV1(), c.v1);

        // Large frames take several socket writes each; they must arrive whole and unmixed.
        std::string pem(200 * 1024, 'c');
        // 204800 bytes of certificate text, together with the 90000-byte holster value below, give
        // two large frames that compete with two small ones.
        std::vector<proto::Frame> frames = {
            *proto::WsEncodeMsg(proto::RequestStatus{}),
            *proto::WsEncodeMsg(proto::CSR{proto::Bytes(std::vector<uint8_t>(pem.begin(), pem.end()))}),
            *proto::WsEncodeMsg(proto::LDXStatus{std::nullopt}),
            *proto::WsEncodeMsg(proto::HolsterStatus{"u1", proto::StringMap{{"battery/level", std::string(90000, '8')}}}),
        };
        // Each entry starts as a failure, so a writer that never ran is noticed. The vector has
        // its full size from the start because the writers hold references to its elements.
        std::vector<Status> results(frames.size(), fail("not written"));
        int writing = static_cast<int>(frames.size());
        // Everything the coroutine needs comes in as a parameter instead of a capture, so its
        // frame does not depend on the lambda object. The referenced objects must still outlive
        // the write.
        auto writer = [](ClientLink& l, const proto::Frame& f, Status& out, int& writing) -> asio::awaitable<void> {
            out = co_await l.Write(f);
            --writing;
        };
        // All the writers are queued before the io_context runs again, so their writes overlap
        // instead of following one another.
        for (size_t i = 0; i < frames.size(); ++i) asio::co_spawn(io, writer(link, frames[i], results[i], writing), asio::detached);
        // The detached writers signal their end only through the counter. This task polls it every
        // 5 ms, which also keeps the io_context running until the last write is done.
        ASSERT_TRUE(testing::run_task(io, [&]() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor);
            while (writing > 0) {
                t.expires_after(std::chrono::milliseconds(5));
                co_await t.async_wait(task::use_nothrow);
            }
        }));
        for (auto& r : results) EXPECT_TRUE(r) << r.error().message();

        // Sets are compared because the order of concurrent writes is not fixed. The four frames
        // differ, so one that arrived twice would leave got smaller than want.
        std::set<std::string> want, got;
        for (auto& f : frames) want.insert(testing::hex(f));
        for (size_t n = 0; n < frames.size(); ++n) {
            auto f = testing::received(d->id);
            ASSERT_TRUE(f) << f.error().message();
            EXPECT_TRUE(proto::WsDecodeMsg(*f)) << "a frame arrived that does not decode";
            got.insert(testing::hex(*f));
        }
        EXPECT_EQ(got, want);
        link.Close();
        io.restart();
        io.run_for(std::chrono::milliseconds(100));  // the closing runs on the link's executor
        EXPECT_TRUE(testing::controller()->wait_event("closed " + d->id));
    }
}

// Closes a link while a task is listening on it, and checks that the listener returns promptly,
// that the simulator sees the closing, and that a later write reports failure.
TEST(ClientLinkTest, CloseEndsListenAndLaterWritesFail)
{
    asio::io_context io;
    auto d = testing::dial(io);
    ASSERT_TRUE(d) << d.error().message();
    ClientLink link(*d->client);
    bool listening = true;
    websocket::Handler ignore = [](std::span<const uint8_t>) -> asio::awaitable<void> { co_return; };
    auto listen = [](websocket::Client& c, const websocket::Handler& h, bool& listening) -> asio::awaitable<void> {
        co_await c.Listen(h);
        // Reached only after Listen has returned, so the flag tells whether the listener is still
        // waiting on the link.
        listening = false;
    };
    asio::co_spawn(io, listen(*d->client, ignore, listening), asio::detached);
    io.restart();
    // Gives the listener time to start reading. The assertion after it matters because a link that
    // had already ended would make the closing check below prove nothing.
    io.run_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(listening) << "the link ended by itself";

    auto closed_at = std::chrono::steady_clock::now();
    link.Close();
    // The 5-second limit only ends the wait. The demand is the 2 seconds checked below, so a
    // closing that takes 3 seconds is reported as too slow and not as a timeout.
    ASSERT_TRUE(testing::run_task(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (listening) {
            t.expires_after(std::chrono::milliseconds(5));
            co_await t.async_wait(task::use_nothrow);
        }
    }, std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, std::chrono::seconds(2));
    EXPECT_TRUE(testing::controller()->wait_event("closed " + d->id));

    // A write on the closed link fails, and does so at once.
    auto frame = *proto::WsEncodeMsg(proto::RequestStatus{});
    // A default Status means success, so the final check fails unless the write really stored a
    // failure here.
    Status late;
    ASSERT_TRUE(testing::run_task(io, [&]() -> asio::awaitable<void> { late = co_await link.Write(frame); },
                                  std::chrono::seconds(2)));
    EXPECT_FALSE(late);
}

} // namespace
} // namespace bwc::dispatcher
