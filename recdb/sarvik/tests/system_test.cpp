// sarvik in the sandbox: the real daemon on a private system bus with the simulated platform's
// event bus, this test playing the operation control daemon (Trigger) and the GNSS daemon.
#include "base/dbus.h"
#include "recdb/schema/recdb_schema.h"

#include <pirrel.h>
#include <quortan.h>

#include <gtest/gtest.h>

#include <glib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bwc::Variant;

// The live database the daemon works on and its backup on the card. Tests watch the live file
// while the daemon runs, and the card file after it has stopped.
constexpr const char* kLive = "/tmp/bwc.db";
constexpr const char* kCard = "/var/spool/storage/SD_DISK/current/bwc_db/bwc.db";
constexpr const char* kSarvik = "/usr/bin/sarvik";
constexpr const char* kSim = "/usr/libexec/bwc-sim/sim-platform";
constexpr const char* kErr = "com.norv.bwc.Status.Error.";
constexpr const char* kTriggerTs = "2026-12-27T10:00:00.250000Z";
// kTriggerTs as seconds since 1970 without its quarter of a second: 2026-12-27T10:00:00Z is
// 1798365600. Fix times are built from this number, so both constants have to change together.
constexpr int64_t kTriggerSecs = 1798365600;

pid_t spawn(std::vector<std::string> args, const std::string& log)
{
    std::vector<char*> argv;
    // argv holds pointers into args. The vector was passed by value, so the strings are writable
    // and live until posix_spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The order matters: descriptor 1 is opened on the log first, and then 2 becomes a copy of it,
    // so both streams end in one file. The file is appended to, so text from an earlier run stays
    // in it.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the first argument must be a full path. It returns its
    // error number directly, and pid has a meaning only when that is 0.
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

bool wait_until(const std::function<bool()>& ok, int timeout_ms = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so a condition that became true during the final sleep
    // still counts.
    return ok();
}

// Text of a query on a database file, "<none>" for no row or NULL. The file is opened as
// immutable, so this reader takes no lock that could make one of the daemon's writes fail.
std::string query(const char* path, const std::string& sql, std::initializer_list<recdb::SqlValue> values = {})
{
    // Opening a missing file read-only would fail as well. The separate text tells "not created
    // yet" from "cannot be opened".
    if (!fs::exists(path)) return "<no file>";
    sqlite3* raw = nullptr;
    // SQLite does not look for later changes in a file opened as immutable, so each query opens
    // the file anew to see the daemon's latest writes.
    const std::string uri = std::string("file:") + path + "?immutable=1";
    int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    // SQLite usually hands out a handle even when opening fails, and it has to be closed. It is
    // therefore wrapped before rc is looked at.
    recdb::DbPtr db(raw);
    if (rc != SQLITE_OK) return "<cannot open>";
    auto v = recdb::query_text(db.get(), sql, values);
    if (!v) return "<" + v.error().message() + ">";
    return *v ? **v : "<none>";
}

// The overlay's text line as the video overlay reads it.
std::string overlay_text()
{
    // The buffer starts as zeros and one byte is held back from the call, so the text is
    // terminated whatever length is written.
    char buf[64] = {};
    int type = 0;
    int n = quortan_get_param("DYNAMIC_TEXT_IS1", "DYNAMIC_TEXT", buf, sizeof buf - 1, &type);
    return n < 0 ? "<unreadable>" : buf;
}

// A new group id for each case. Daemon and database are shared by the whole suite, and a repeated
// id would join rows of different cases.
std::string uuid() { return bwc::GCharPtr(g_uuid_string_random()).get(); }

// The operation control daemon's and the GNSS daemon's names, served on a thread of their own.
class Peers {
public:
    // What the simulated GNSS daemon reports. timestamp is in seconds since 1970, and FixTable
    // uses 0 for "no fix". Access goes through m_, because the test thread writes it and the peer
    // thread reads it.
    struct Fix {
        int64_t timestamp = 0;
        double latitude = 0, longitude = 0, eph = 0;
    };

    void start()
    {
        thread_ = std::thread([this] { run(); });
        std::unique_lock l(m_);
        // run() sets ready_ once the connection and both names have been set up. Waiting under the
        // same mutex also makes conn_, ctx_ and loop_ visible to this thread, which uses them in
        // trigger() and stop().
        cv_.wait(l, [this] { return ready_; });
    }
    void stop()
    {
        if (!loop_) return;
        // The quit is queued on the loop's own context. ready_ is set shortly before the loop
        // starts, and a direct quit in that gap would be lost, while a queued one is handled once
        // the loop runs.
        g_main_context_invoke(ctx_, [](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop_);
        thread_.join();
        // run() has already freed the loop at its end. Clearing the pointer makes a second stop()
        // do nothing.
        loop_ = nullptr;
    }
    void set_fix(Fix f)
    {
        std::lock_guard l(m_);
        fix_ = f;
    }
    // Emits Trigger from the owner of com.norv.bwc.OperationTriggers (or from `other`).
    void trigger(bool on, const std::string& uuid, const char* name, const char* ts, GDBusConnection* other = nullptr)
    {
        GErrorSlot err;
        // There is no destination, so the signal goes to every subscriber on the bus. The return
        // value and err are not looked at, and a test notices a lost signal by the row that does
        // not appear.
        g_dbus_connection_emit_signal(other ? other : conn_.get(), nullptr, "/com/norv/bwc/OperationTriggers",
                                      "com.norv.bwc.OperationTriggers", "Trigger",
                                      g_variant_new("(bsss)", on, uuid.c_str(), name, ts), err.out());
        // Waits until the signal has left this process. Without it the signal could still be
        // queued here when the next event goes out over another connection, and the tests depend
        // on that order.
        g_dbus_connection_flush_sync(other ? other : conn_.get(), nullptr, nullptr);
    }

private:
    using GErrorSlot = bwc::GErrorSlot;
    void run()
    {
        ctx_ = g_main_context_new();
        // GDBus delivers calls to the thread-default context in force when an object is
        // registered. The context is therefore pushed before the connection and the object are
        // made, so that property reads are answered by this thread's loop.
        g_main_context_push_thread_default(ctx_);
        loop_ = g_main_loop_new(ctx_, FALSE);
        bwc::GCharPtr addr(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
        // A separate connection, so that Trigger comes from the owner of the triggers name and not
        // from the connection the test uses for its calls.
        conn_.reset(g_dbus_connection_new_for_address_sync(
            addr.get(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
        // The object is exported before the names are requested below, so whoever sees the GNSS
        // name appear already finds its properties.
        auto obj = bwc::dbus::ExportedObject::create(conn_.get(), "/com/norv/bwc/Tolmund", R"(<node>
  <interface name="com.norv.bwc.Tolmund">
    <property name="enabled" type="b" access="read"/><property name="recording" type="b" access="read"/>
    <property name="latitude" type="d" access="read"/><property name="longitude" type="d" access="read"/>
    <property name="eph" type="d" access="read"/><property name="timestamp" type="x" access="read"/>
  </interface></node>)",
                                                     "com.norv.bwc.Tolmund");
        if (obj) {
            gnss_ = std::move(*obj);
            // Turns a function that picks one value from a Fix into a property getter that holds
            // the lock while it reads. Each property locks by itself, so a test sets the fix
            // before it sends the trigger that makes the daemon read it.
            auto get = [this](auto pick) {
                return [this, pick](GError**) -> GVariant* {
                    std::lock_guard l(m_);
                    return pick(fix_);
                };
            };
            gnss_->on_get("enabled", get([](const Fix&) { return g_variant_new_boolean(TRUE); }));
            gnss_->on_get("recording", get([](const Fix&) { return g_variant_new_boolean(TRUE); }));
            gnss_->on_get("latitude", get([](const Fix& f) { return g_variant_new_double(f.latitude); }));
            gnss_->on_get("longitude", get([](const Fix& f) { return g_variant_new_double(f.longitude); }));
            gnss_->on_get("eph", get([](const Fix& f) { return g_variant_new_double(f.eph); }));
            gnss_->on_get("timestamp", get([](const Fix& f) { return g_variant_new_int64(f.timestamp); }));
        }
        (void)bwc::dbus::request_name(conn_.get(), "com.norv.bwc.OperationTriggers");
        (void)bwc::dbus::request_name(conn_.get(), "com.norv.bwc.Tolmund");
        {
            std::lock_guard l(m_);
            ready_ = true;
        }
        cv_.notify_all();
        g_main_loop_run(loop_);
        // Cleanup happens on this thread, in reverse order: the object before the connection it is
        // exported on, then the loop, and last the context, which has to be popped before it is
        // released.
        gnss_.reset();
        conn_.reset();
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(ctx_);
        g_main_context_unref(ctx_);
    }

    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool ready_ = false;
    GMainContext* ctx_ = nullptr;
    // Made and freed by run(). A non-null value is also how stop() knows that the thread was
    // started and not yet joined.
    GMainLoop* loop_ = nullptr;
    bwc::GObjectPtr<GDBusConnection> conn_;
    std::unique_ptr<bwc::dbus::ExportedObject> gnss_;
    Fix fix_;
};

// error is empty on success, and value is empty on failure.
struct Reply {
    Variant value;
    std::string error;  // "name: message"
};

// One simulator, one daemon and one database serve all tests of this suite. Rows, overlay text and
// log lines carry over from test to test, so each test works on its own group id. The tests run in
// the order written, and the last one stops the daemon.
class SarvikSystem : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The simulator comes first because it provides the event bus. The peers and the
        // categories file follow, and sarvik starts last, when what it looks for is in place.
        sim_ = spawn({kSim}, "/tmp/sim-platform.log");
        ASSERT_GT(sim_, 0);
        auto bus = bwc::dbus::system_bus();
        ASSERT_TRUE(bus) << bus.error().message();
        // The suite keeps a plain pointer in a static member, so the reference is taken over here
        // and given back in TearDownTestSuite.
        bus_ = bus->release();
        ASSERT_TRUE(bwc::dbus::wait_for_name(bus_, "com.norv.EventBus1", 10000));
        peers_ = new Peers();
        peers_->start();
        // The operation control daemon creates the overlay's line at its start.
        bwc::GErrorSlot perr;
        ASSERT_TRUE(pirrel_init(perr.out())) << perr.message();
        fs::create_directories("/etc/sarvik");
        std::ofstream("/etc/sarvik/categories.json")
            << R"({"categories": [{"category_id": "c1", "category_name": "Traffic stop"}]})";
        // 91 is also the default, but the 91 and 92 second cases of FixTable rest on it, and so
        // does the start line awaited below.
        sarvik_ = spawn({kSarvik, "--ts", "91"}, "/tmp/sarvik.log");
        ASSERT_GT(sarvik_, 0);
        ASSERT_TRUE(bwc::dbus::wait_for_name(bus_, "com.norv.bwc.Sarvik", 10000)) << log();
        // The daemon subscribes to the event bus after owning its name: wait for its start line.
        ASSERT_TRUE(wait_until([] { return log().find("GPS fix minimum age: 91s Minimum EPH: 100mtrs") != std::string::npos; }))
            << log();
    }
    static void TearDownTestSuite()
    {
        // Each step is guarded because set-up may have stopped half-way. sarvik_ is normally -1
        // here, since the last test has already ended the daemon. The kill covers a run in which
        // that test failed early or was filtered out.
        if (sarvik_ > 0) {
            kill(sarvik_, SIGKILL);
            waitpid(sarvik_, nullptr, 0);
        }
        // The thread has to be joined before the object is deleted, because destroying a running
        // std::thread ends the whole process.
        if (peers_) peers_->stop();
        delete peers_;
        if (sim_ > 0) {
            kill(sim_, SIGTERM);
            waitpid(sim_, nullptr, 0);
        }
        if (bus_) g_object_unref(bus_);
    }
    static std::string log()
    {
        std::ifstream in("/tmp/sarvik.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void event(std::initializer_list<std::pair<const char*, std::string>> kv)
    {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
        for (const auto& [k, v] : kv) g_variant_builder_add(&b, "{ss}", k, v.c_str());
        // The test cannot publish on the event bus itself, so it asks the simulator to emit the
        // event. The null for the second dictionary makes it an empty one.
        auto r = bwc::dbus::call(bus_, "com.norv.sim.Platform1", "/com/norv/sim/EventBus", "com.norv.sim.EventBus1",
                                 "Emit", g_variant_new("(a{ss}a{ss})", &b, nullptr), nullptr, 5000);
        ASSERT_TRUE(r) << r.error().message();
    }
    static void create(const char* recorder, const std::string& id, const std::string& group, const char* time)
    {
        // TriggerTrigger carries the group id, the same value that Trigger sends as its uuid. It
        // is what ties a recording to its trigger, whichever of the two arrives first.
        event({{"Category", "Recording"}, {"EventName", "CreateRecording"}, {"TriggerName", recorder},
               {"RecordingId", id}, {"TriggerTrigger", group}, {"StartTime", time}});
    }
    static void finished(const std::string& id, const char* time)
    {
        // The stop event names the recording and not the group, so the row has to be found by
        // recording id. Ids must therefore be unique across the suite.
        event({{"Category", "Recording"}, {"EventName", "FinishedRecording"}, {"RecordingId", id}, {"StopTime", time}});
    }
    static Reply call(const char* method, const char* params = nullptr)
    {
        // A blocking call is enough here, unlike in a test that hosts the service in its own
        // process, because the daemon answers from another one.
        auto r = bwc::dbus::call(bus_, "com.norv.bwc.Sarvik", "/com/norv/bwc/Sarvik", "com.norv.bwc.Sarvik", method,
                                 params ? g_variant_new_parsed(params) : nullptr, nullptr, 5000);
        if (r) return {*r, ""};
        std::string msg = r.error().message();
        // Cutting at the first ": " keeps colons that belong to the daemon's own text.
        msg = msg.substr(msg.find(": ") + 2);  // drop the method prefix
        return {{}, bwc::dbus::remote_error_name(r.error()) + ": " + msg};
    }
    // The daemon handles one thing at a time: once a call is answered, every signal and event it
    // received before has been handled.
    static void barrier() { ASSERT_TRUE(call("RetrieveRecordings").value); }
    static std::string group(const std::string& uuid, const std::string& cols)
    {
        // The uuid is bound as a value, but cols becomes part of the statement, so callers can
        // pass expressions such as joined columns.
        return query(kLive, "SELECT " + cols + " FROM recording_groups_v2 WHERE uuid = ?", {std::string_view(uuid)});
    }

    static inline pid_t sim_ = -1, sarvik_ = -1;
    static inline GDBusConnection* bus_ = nullptr;
    static inline Peers* peers_ = nullptr;
};

TEST_F(SarvikSystem, EventOrderTable)
{
    struct Case {
        const char* name;
        const char* order;  // T trigger on, S scrubber start, B main start, F main stop, O trigger off
    } cases[] = {{"trigger first", "TSBFO"}, {"events first", "BSTOF"}, {"stop trigger before stop", "TBSOF"},
                 {"scrubber last", "BTSOF"}};
    // The fix is 10 seconds older than the trigger and its eph is 3.5, well within both limits, so
    // every order has to end with a start position.
    peers_->set_fix({kTriggerSecs - 10, 59.5, 18.25, 3.5});
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New recording ids for each case, because the stop event finds its row by recording id
        // alone.
        const std::string g = uuid(), main = "main-" + std::to_string(++n), scrub = "scrub-" + std::to_string(n);
        for (const char* e = c.order; *e; ++e) {
            // The column that the current step has to fill. Triggers and events travel over
            // different connections, so the loop waits for it before the next step. Otherwise the
            // daemon might see another order than the one the case describes.
            std::string col;
            switch (*e) {
            case 'T': peers_->trigger(true, g, "Button", kTriggerTs); col = "start_trigger"; break;
            case 'O': peers_->trigger(false, g, "Button", "2026-12-27T10:05:00.000001Z"); col = "stop_trigger"; break;
            case 'S': create("scrubber", scrub, g, "2026-12-27T10:00:01Z"); col = "recording_id_scrubber"; break;
            case 'B': create("bwc", main, g, "2026-12-27T10:00:01Z"); col = "recording_id_bwc"; break;
            case 'F':
                finished(scrub, "2026-12-27T10:05:02Z");  // a scrubber stop changes nothing
                finished(main, "2026-12-27T10:05:02Z");
                col = "stoptime";
                break;
            }
            ASSERT_TRUE(wait_until([&] { return group(g, col) != "<none>"; })) << *e << "\n" << log();
        }
        barrier();
        // Whichever message comes first creates the row, and the later ones have to find it. A
        // second row would mean that two messages were not joined.
        EXPECT_EQ(query(kLive, "SELECT count(*) FROM recording_groups_v2 WHERE uuid = ?", {std::string_view(g)}), "1");
        EXPECT_EQ(group(g, "start_trigger || '|' || stop_trigger || '|' || recording_id_bwc || '|' || "
                           "recording_id_scrubber || '|' || starttime || '|' || stoptime || '|' || triggertime_on"),
                  "Button|Button|" + main + "|" + scrub + "|2026-12-27T10:00:01Z|2026-12-27T10:05:02Z|" + kTriggerTs);
        EXPECT_EQ(group(g, "gps_start_ts || '|' || gps_start_latitude || '|' || gps_start_longitude || '|' || "
                           "gps_start_eph"),
                  "2026-12-27T09:59:50Z|59.5|18.25|3.5");
    }
}

TEST_F(SarvikSystem, FixTable)
{
    const double nan = std::nan("");
    // Rows on both sides of each limit. With 91 s the age is really 91.25 s, as the trigger has a
    // quarter second, yet it passes, so fractions of a second do not count. In the same way eph
    // 100.9 passes a limit of 100 and 101 does not. NaN has its own row because every ordered
    // comparison with it is false.
    struct Case {
        const char* name;
        int64_t fix_ts;
        double eph;
        bool stored;
    } cases[] = {
        {"91 s old", kTriggerSecs - 91, 5, true},
        {"92 s old", kTriggerSecs - 92, 5, false},
        {"no fix", 0, 5, false},
        {"eph 100.9", kTriggerSecs, 100.9, true},
        {"eph 101", kTriggerSecs, 101, false},
        {"eph not a number", kTriggerSecs, nan, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string g = uuid();
        peers_->set_fix({c.fix_ts, -33.865143, 151.2099, c.eph});
        peers_->trigger(true, g, "Holster", kTriggerTs);
        ASSERT_TRUE(wait_until([&] { return group(g, "start_trigger") == "Holster"; })) << log();
        // The trigger column may be visible before the rest of the handling is done. The barrier
        // makes sure that position and overlay are final before they are read.
        barrier();
        // The database keeps every digit given, while the overlay below shows four decimals:
        // -33.865143 becomes -33.8651. Without a usable fix the columns stay NULL and the overlay
        // says so in words.
        EXPECT_EQ(group(g, "gps_start_latitude || ',' || gps_start_longitude"),
                  c.stored ? "-33.865143,151.2099" : "<none>");
        EXPECT_EQ(overlay_text(), c.stored ? "-33.8651,151.2099" : "No location data");
    }
    // The stop position needs a fix later than the start trigger.
    const std::string g = uuid();
    // Without a fix at the start, the row has no start position. The next fix has the same second
    // as the start trigger, which is not later, so the stop position stays empty too.
    peers_->set_fix({0, 0, 0, 0});
    peers_->trigger(true, g, "Button", kTriggerTs);
    peers_->set_fix({kTriggerSecs, 1, 2, 3});
    peers_->trigger(false, g, "Button", "2026-12-27T10:01:00Z");
    ASSERT_TRUE(wait_until([&] { return group(g, "stop_trigger") == "Button"; }));
    barrier();
    EXPECT_EQ(group(g, "gps_stop_ts"), "<none>");
    // After the stop trigger the overlay holds 16 spaces and no longer the text from the start.
    EXPECT_EQ(overlay_text(), std::string(16, ' '));
    // One second later is enough. The stop trigger is sent again for the same group, and because
    // stop_trigger is already filled there is no column to wait for, only the barrier.
    peers_->set_fix({kTriggerSecs + 1, 1, 2, 3});
    peers_->trigger(false, g, "Button", "2026-12-27T10:01:00Z");
    barrier();
    // SQLite writes a real number with a decimal point, so an eph of 3 reads as 3.0.
    EXPECT_EQ(group(g, "gps_stop_ts || '|' || gps_stop_eph"), "2026-12-27T10:00:01Z|3.0");
}

TEST_F(SarvikSystem, ForgedTriggerIsIgnored)
{
    bwc::GCharPtr addr(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
    // A second connection on the same bus sends the same path, interface and member. The only
    // difference is that it does not own the triggers name.
    bwc::GObjectPtr<GDBusConnection> other(g_dbus_connection_new_for_address_sync(
        addr.get(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    ASSERT_TRUE(other);
    const std::string g = uuid();
    peers_->trigger(true, g, "Forged", kTriggerTs, other.get());
    // There is no change to wait for when nothing should happen. The pause gives the signal time
    // to reach the daemon, and the barrier then makes sure it has been dealt with.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    barrier();
    EXPECT_EQ(group(g, "start_trigger"), "<none>");
}

TEST_F(SarvikSystem, MethodsAndErrorNames)
{
    const std::string g = uuid();
    // A recording event without any trigger is enough to create the row.
    create("bwc", "methods-main", g, "2026-12-27T11:00:00Z");
    ASSERT_TRUE(wait_until([&] { return group(g, "recording_id_bwc") == "methods-main"; }));
    // Earlier tests have added rows to the same database, so the id is read back and not assumed.
    const std::string id = group(g, "id");
    // An unfinished dictionary: each use adds its further fields and then "},)" to close the
    // dictionary and the tuple.
    const std::string p = "({'id': <" + id + ">";

    // The description contains an apostrophe, so it needs double quotes in the parameter text.
    // Read back below, it shows that the quote was stored as data.
    auto created = call("CreateBookmark", (p + ", 'start_time': <'2026-12-27T11:00:05Z'>, 'description': <\"it's\">},)").c_str());
    ASSERT_TRUE(created.value) << created.error;
    int32_t bookmark = 0;
    // "i" matches an int32 only, so this also checks the type of the returned id.
    ASSERT_TRUE(g_variant_lookup(created.value.child(0).get(), "created_bookmark_id", "i", &bookmark));
    EXPECT_TRUE(call("UpdateBookmark", ("({'id': <" + std::to_string(bookmark) + ">, 'category_id': <'c1'>},)").c_str()).value);
    EXPECT_EQ(query(kLive, "SELECT description || '|' || category_name FROM bookmark WHERE id = " + std::to_string(bookmark)),
              "it's|Traffic stop");
    EXPECT_TRUE(call("RetrieveBookmark", ("({'id': <" + std::to_string(bookmark) + ">},)").c_str()).value);
    EXPECT_TRUE(call("RetrieveBookmarks", (p + "},)").c_str()).value);
    // The recording has exactly one bookmark by now, so this call updates it and does not create
    // another.
    EXPECT_TRUE(call("UpdateRecording", (p + ", 'tags': <'t1'>},)").c_str()).value);
    EXPECT_TRUE(call("GetRecordings").value);
    EXPECT_TRUE(call("RetrieveRecordings").value);
    EXPECT_EQ(call("GetCategories").value.print(), "([{'category_id': <'c1'>, 'category_name': <'Traffic stop'>}],)");

    struct Case {
        const char* method;
        std::string params;
        std::string want;
    } cases[] = {
        {"CreateBookmark", p + "},)", std::string(kErr) + "InvalidArgument: Bookmark is missing a timestamp"},
        {"RetrieveBookmark", "({'id': <'5'>},)", std::string(kErr) + "MissingArgument: The 'id' field is missing"},
        {"RetrieveBookmark", "({'id': <0>},)", std::string(kErr) + "Database: Invalid bookmark id 0"},
        {"CreateBookmark", p + ", 'start_time': <'t'>, 'category_id': <'nope'>},)",
         std::string(kErr) + "Internal: No category name was found for category_id 'nope'"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.method, c.params.c_str()).error, c.want) << c.method;

    // A caller the access policy does not name is refused.
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    // The caller's user is fixed when a connection is made, so another user needs another process.
    // setpriv switches to user and group 65534 and drops the extra groups before it runs gdbus.
    // This works only if the test itself may change its user.
    const char* argv[] = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "gdbus", "call", "--system",
                          "--dest", "com.norv.bwc.Sarvik", "--object-path", "/com/norv/bwc/Sarvik", "--method",
                          "com.norv.bwc.Sarvik.GetCategories", nullptr};
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                             &err, &status, nullptr));
    std::string text = err ? err : "";
    g_free(out);
    g_free(err);
    // gdbus prints a failed call on its error output, which is why err is searched and not out.
    EXPECT_NE(text.find("com.norv.bwc.Status.Error.Unauthorized: Unauthorized Access"), std::string::npos) << text;
    // The log names the caller by its unique bus name, which begins with ':' and changes from run
    // to run, so the comparison stops there.
    EXPECT_NE(log().find("Unauthorized access of 'com.norv.bwc.sarvik.getcategories' by ':"), std::string::npos);
}

// Last: stops the daemon.
TEST_F(SarvikSystem, ZzSigtermLeavesCompleteCardCopy)
{
    // A main recording runs, so nothing has been backed up since its writes.
    const std::string g = uuid();
    // Trigger and start event are sent but no stop event, so the recording is still open when the
    // daemon is told to end.
    peers_->trigger(true, g, "Button", kTriggerTs);
    create("bwc", "last-main", g, "2026-12-27T12:00:00Z");
    ASSERT_TRUE(wait_until([&] { return group(g, "recording_id_bwc") == "last-main"; }));
    barrier();
    // Counted after the barrier and before the signal, while the rows are known to be written. The
    // card copy is compared with these numbers.
    const std::string live_groups = query(kLive, "SELECT count(*) FROM recording_groups_v2");
    const std::string live_bookmarks = query(kLive, "SELECT count(*) FROM bookmark");

    ASSERT_EQ(kill(sarvik_, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(sarvik_, &status, 0), sarvik_);
    // Tells TearDownTestSuite that the process has already been waited for. Its number may be
    // given to another process, which must not be killed.
    sarvik_ = -1;
    // SIGTERM has to lead to an ordinary exit with status 0. A process ended by the signal itself
    // would not count as exited here.
    ASSERT_TRUE(WIFEXITED(status)) << log();
    EXPECT_EQ(WEXITSTATUS(status), 0) << log();
    EXPECT_EQ(query(kCard, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query(kCard, "SELECT count(*) FROM recording_groups_v2"), live_groups);
    EXPECT_EQ(query(kCard, "SELECT count(*) FROM bookmark"), live_bookmarks);
    // Equal counts alone could hide a stale copy, so the row written last is looked up by its
    // group id.
    EXPECT_EQ(query(kCard, "SELECT recording_id_bwc FROM recording_groups_v2 WHERE uuid = ?", {std::string_view(g)}),
              "last-main");
    EXPECT_EQ(query(kCard, "SELECT version FROM version"), "1.2");
    // The card holds only the finished copy, with no temporary file left beside it.
    EXPECT_FALSE(fs::exists(std::string(kCard) + ".tmp"));
}

} // namespace

namespace {

// Runs sarvik to its end; returns its exit status and (in `out`) what it printed.
int run_sarvik(std::vector<std::string> args, std::string& out)
{
    // spawn() appends to its log, so the old file is removed to keep an earlier run's text out of
    // the result.
    fs::remove("/tmp/sarvik-run.log");
    // The program's path goes in front as argv[0], which is also the name that the usage text
    // prints.
    args.insert(args.begin(), kSarvik);
    pid_t pid = spawn(args, "/tmp/sarvik-run.log");
    int status = 0;
    // There is no time limit, so this is only for runs that end by themselves. A failed start
    // gives -1 and leaves out unchanged. Being ended by a signal also gives -1, but with out
    // filled.
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    std::ifstream in("/tmp/sarvik-run.log");
    out.assign(std::istreambuf_iterator<char>(in), {});
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// After the suite above: the daemon has stopped.
TEST(SarvikStartup, OptionsAndRefusedVersion)
{
    std::string out;
    // Asking for help is a success with status 0, while an unknown option prints the usage too and
    // ends with 1.
    EXPECT_EQ(run_sarvik({"--help"}, out), 0);
    EXPECT_NE(out.find("\nUsage: /usr/bin/sarvik [OPTIONS...]\nOptions:\n  --ts   -t  GPS trigger timestamp limit (default 91)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(run_sarvik({"--bogus"}, out), 1);
    EXPECT_NE(out.find("Usage: "), std::string::npos);

    // A live database at 1.5 ends start-up with status 1; the shutdown still backs it up.
    fs::remove(kCard);
    {
        // The live file is the one left by the suite above. The block closes this connection
        // before sarvik starts, so the program does not meet a second user of the database.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(kLive, &raw), SQLITE_OK);
        recdb::DbPtr db(raw);
        ASSERT_TRUE(recdb::execute(db.get(), "UPDATE version SET version = '1.5'"));
    }
    EXPECT_EQ(run_sarvik({}, out), 1);
    EXPECT_NE(out.find("Error in version check: Unsupported BWC DB version '1.5', current version is '1.2'\n"),
              std::string::npos)
        << out;
    // The old card copy was removed above, so this file must come from the run that was just
    // refused. It still says 1.5, which shows that the data was copied as it stood.
    EXPECT_EQ(query(kCard, "SELECT version FROM version"), "1.5");
}

} // namespace
