/*
 * Runs the dispatcher's adapters against the real modules behind them, with fakes only at the
 * outer edge: the lights, the firmware bus, the transfer engine and the link. Blocking module work
 * goes to a pool of one thread while the test thread runs the io_context, and several tests
 * compare thread ids to prove that a call left the io_context and came back to it. Messages enter
 * through dispatch() or drive(), while tests of an adapter alone await it with run_task(). The
 * upload tests add a manager with short timings and a session context they can cancel.
 */
#include "docked/dispatcher/session_adapters.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "docked/dispatcher/adapters.h"
#include "docked/dispatcher/tests/controller_link.h"
#include "docked/dispatcher/tests/drive.h"
#include "docked/https/tests/http_server.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace bwc::dispatcher {
namespace {

namespace fs = std::filesystem;

// Records what the dispatcher sends. Writes succeed here, so a closed link in these tests cannot
// be the result of a failed write. A frame that does not decode is left out of `written` and is
// noticed through the expected count.
struct WrittenLink : Link {
    std::vector<proto::Message> written;
    bool closed = false;
    asio::awaitable<Status> Write(const proto::Frame& frame) override
    {
        auto m = proto::WsDecodeMsg(frame);
        if (m) written.push_back(*m);
        co_return Status{};
    }
    void Close() override { closed = true; }
    bool ProtocolV1() const override { return false; }
};

// Each call becomes one string, with "+" for states set and "-" for states cancelled, each
// followed by a space. One string per call lets a test tell a single combined change from several
// small ones.
struct RecordingLights : lightctl::Lights {
    std::vector<std::string> calls;
    bool fail_next = false;
    Status ReplaceLight(const std::vector<std::string>& set, const std::vector<std::string>& cancel) override
    {
        std::string s;
        for (auto& x : set) s += "+" + x + " ";
        for (auto& x : cancel) s += "-" + x + " ";
        calls.push_back(s);
        // Comes after the call has been recorded, so a failing change is still visible. The flag
        // is not cleared here: once set, it makes each later call fail too.
        if (fail_next) return fail("controller gone");
        return {};
    }
    Status SetLight(const std::string&) override { return {}; }
    Status ResetLight(const std::string&) override { return {}; }
};

struct SessionAdapters : ::testing::Test {
    // The process id keeps test programs that run at the same time out of each other's files.
    // Tests within one process share the path, which is why TearDown removes the whole directory.
    fs::path dir = fs::temp_directory_path() / ("dispatch-session-" + std::to_string(getpid()));
    asio::io_context io;
    // One worker is enough to give blocking calls a thread other than the test's, and it runs them
    // one after another.
    asio::thread_pool pool{1};
    logger::Logger log{"main:", logger::Debug, 2};
    WrittenLink link;

    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override
    {
        // Waits for work still on the pool before the directory goes, since that work may be
        // reading or writing files in it.
        pool.join();
        fs::remove_all(dir);
    }

    void dispatch(const Modules& m, const proto::Message& msg) { testing::drive(io, m, link, log, msg); }
};

// A CSR request is answered with a request made by the real roller for a new key.
TEST_F(SessionAdapters, RequestCSRAnswersWithTheRollersRequest)
{
    certificate::CertRoller roller("SN123", std::make_shared<certificate::Fs>(), dir.string());
    certificate::rescueSigner signer(std::make_shared<certificate::Fs>(), dir.string());
    // The callback reports success without doing anything, as this test asks for a request and
    // installs no certificate.
    CertificatesAdapter certs(pool.get_executor(), roller, signer,
                              [](const websocket::TLSConfig&) -> asio::awaitable<Status> { co_return Status{}; });
    // Only the module that the message needs is filled in; the tests below do the same.
    Modules m;
    m.certificates = &certs;
    dispatch(m, proto::RequestCSR{});
    ASSERT_EQ(link.written.size(), 1u);
    auto& csr = std::get<proto::CSR>(link.written[0]);
    ASSERT_TRUE(csr.Csr.has_value());
    EXPECT_NE(std::string(csr.Csr->begin(), csr.Csr->end()).find("BEGIN CERTIFICATE REQUEST"), std::string::npos);
    EXPECT_FALSE(link.closed);
}

// A rejected offload makes one LED change; its failure does not close the link or send a report.
TEST_F(SessionAdapters, RejectedOffloadChangesTheLedsOnce)
{
    RecordingLights lights;
    lights.fail_next = true;
    LedsAdapter leds(pool.get_executor(), lights);
    // Reports a lock held by scu1, so the request from scu2 below is turned away. The other
    // methods do nothing, which leaves the LED change as the only visible effect.
    struct Locked : SoftLock {
        asio::awaitable<void> SetReadyForUse(bool, bool) override { co_return; }
        asio::awaitable<void> ConnectedToScu(const std::string&) override { co_return; }
        std::string ScuOffloadLock() override { return "scu1"; }
        asio::awaitable<Status> SetScuLock(const std::string&) override { co_return Status{}; }
        asio::awaitable<Status> SetOffloadScu(const std::string&) override { co_return Status{}; }
    } lock;
    Modules m;
    m.leds = &leds;
    m.softlock = &lock;
    dispatch(m, proto::RequestManifests{"scu2"});
    // Comparing the whole list proves that there was one call and no retry after the failure, and
    // that setting the error and cancelling the other two states happened together.
    EXPECT_EQ(lights.calls, (std::vector<std::string>{"+LED_STATE_BWC_DKSTATE_FILE_TRANSFER_ERROR "
                                                      "-LED_STATE_BWC_DKSTATE_FILE_TRANSFER_COMPLETE "
                                                      "-LED_STATE_BWC_DKSTATE_FILE_TRANSFER_IN_PROGRESS "}));
    EXPECT_TRUE(link.written.empty());
    EXPECT_FALSE(link.closed);
}

// ---------------------------------------------------------------------------------------------
// Firmware: the real module over a firmware manager fake that reads the image from its descriptor,
// with images from a local HTTP server.

struct FakeFwBus : fwmgr::FwBus {
    // The bus is called from the pool thread, so records are written under this lock. The tests
    // read them without it, but only after the awaited call has ended.
    std::mutex mu;
    std::string active = "1.0";
    bool refuse = false;
    std::string image;  // what Upgrade read
    std::vector<std::string> calls;
    // Threads on which bus calls ran. The test thread runs the io_context, so its id must be
    // absent, or a blocking call has held up the event loop.
    std::set<std::thread::id> threads;
    void note(const std::string& call)
    {
        std::lock_guard l(mu);
        calls.push_back(call);
        threads.insert(std::this_thread::get_id());
    }
    Result<std::map<std::string, std::string>> Status() override
    {
        note("Status");
        return std::map<std::string, std::string>{{"ActiveFirmwareVersion", active}};
    }
    // The comma operator records the call first and then yields the success value. The qualified
    // name is needed because the member function Status hides the type of that name inside this
    // struct.
    bwc::Status Commit() override { return note("Commit"), bwc::Status{}; }
    bwc::Status Rollback() override { return note("Rollback"), bwc::Status{}; }
    bwc::Status FactoryDefault(const std::string& mode) override
    {
        note("FactoryDefault " + mode);
        if (refuse) return fail("refused");
        return {};
    }
    bwc::Status Upgrade(int fd, const std::string& mode) override
    {
        note("Upgrade " + mode);
        std::string got;
        char buf[65536];
        // Reads until the end of the stream, where read returns 0; an error, being negative, ends
        // the loop as well. The image is not complete until then, so the result is stored only
        // after the loop.
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
        // Taken only for the final store. note() has locked and released the same mutex by now;
        // holding it across that call would deadlock, as std::mutex cannot be locked twice by one
        // thread.
        std::lock_guard l(mu);
        image = std::move(got);
        return {};
    }
};

// A file that cannot be opened gives an empty string, so a missing record fails the comparison
// instead of ending the test early.
std::string slurp(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(SessionAdapters, FirmwareUpgradeOrderReachesTheModuleAndItsErrorComesBack)
{
    std::string image_bytes;
    // At least 307200 bytes, more than the 65536 of one read, so the image must arrive in several
    // pieces. The blocks are numbered, so a lost, repeated or swapped piece changes the contents
    // and not just the length.
    for (int i = 0; image_bytes.size() < 300 * 1024; ++i) image_bytes += "image-block-" + std::to_string(i) + ";";
    struct Case {
        const char* name;
        const char* version;
        const char* attempts_file;  // the attempts record before the order; null for none
        bool found;                 // the server has the image (404 otherwise)
        const char* error;          // "" for success
        std::vector<std::string> calls;
        bool downloads;
    } cases[] = {
        {"image streamed into the manager", "2.0", nullptr, true, "", {"Status", "Upgrade None"}, true},
        {"already running this version", "1.0", nullptr, true, "", {"Status"}, false},
        {"download refused", "2.0", nullptr, false, "Failed to upgrade firmware:\nstatus: 404 Not Found", {"Status"},
         true},
        {"too many attempts", "2.0", R"({"attempts":3,"version":"2.0"})", true,
         "Failed to upgrade firmware - too many attempts (3)", {"Status"}, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path info = dir / "firmware-upgrade-info";
        // The first case leaves an attempts record behind. Without this removal the later cases
        // would start from that count instead of the one they set up.
        fs::remove(info);
        // The temporary stream is closed at the end of the statement, so the record is on disk
        // before the firmware module can look at it.
        if (c.attempts_file) std::ofstream(info) << c.attempts_file;
        testhttp::Server server([&](const testhttp::Request&, const testhttp::Server::Write& write, const std::atomic<bool>&) {
            if (c.found)
                write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(image_bytes.size()) +
                      "\r\nConnection: close\r\n\r\n" + image_bytes);
            else
                write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        });
        auto bus = std::make_shared<FakeFwBus>();
        firmware::Firmware fw(fwmgr::FwManager(bus), nullptr,
                              [] { return Result<websocket::TLSConfig>(websocket::TLSConfig{}); }, info.string());
        FirmwareAdapter adapter(pool.get_executor(), fw);
        std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/images/fw-2.0.img";
        std::string version = c.version;

        // Starts as a failure, so a call that never assigned its result cannot pass for a success.
        Status st = fail("not run");
        std::thread::id resumed;
        ASSERT_TRUE(testing::run_task(io, [&]() -> asio::awaitable<void> {
            st = co_await adapter.HandleFWUpgradeMsg(url, version);
            resumed = std::this_thread::get_id();
        }));
        if (*c.error) {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), c.error);
        } else {
            EXPECT_TRUE(st) << st.error().message();
        }
        // The adapter has to hand control back to the io_context, which runs on this thread.
        // Resuming on the pool thread would let the caller's code touch session state from there.
        EXPECT_EQ(resumed, std::this_thread::get_id());
        EXPECT_EQ(bus->calls, c.calls);
        EXPECT_EQ(bus->threads.count(std::this_thread::get_id()), 0u) << "a manager call ran on the io_context";
        auto requests = server.requests();
        // The running version and the number of attempts are both checked before anything is
        // fetched. Version 1.0 is already active, and three earlier attempts at 2.0 use up the
        // allowance, so neither case sends a request to the server.
        if (c.downloads) {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].target, "/images/fw-2.0.img");
        } else {
            EXPECT_TRUE(requests.empty());
        }
        if (c.found && c.downloads) {
            EXPECT_TRUE(bus->image == image_bytes) << "image of " << bus->image.size() << " bytes";
            // With no record beforehand, the first attempt at 2.0 is written down as 1, and it is
            // still there after the upgrade succeeded.
            EXPECT_EQ(slurp(info), R"({"attempts":1,"version":"2.0"})");
        }
    }
}

TEST_F(SessionAdapters, FactoryDefaultRunsOnThePoolAndIsNeverReported)
{
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "refused" : "accepted");
        auto bus = std::make_shared<FakeFwBus>();
        bus->refuse = refuse;
        firmware::Firmware fw(fwmgr::FwManager(bus), nullptr, nullptr, (dir / "info").string());
        FirmwareAdapter adapter(pool.get_executor(), fw);
        Status st = fail("not run");
        std::thread::id resumed;
        ASSERT_TRUE(testing::run_task(io, [&]() -> asio::awaitable<void> {
            st = co_await adapter.FactoryDefault();
            resumed = std::this_thread::get_id();
        }));
        // The module logs a refusal; the controller gets no answer either way.
        EXPECT_TRUE(st);
        EXPECT_EQ(resumed, std::this_thread::get_id());
        EXPECT_EQ(bus->calls, std::vector<std::string>{"FactoryDefault Hard"});
        EXPECT_EQ(bus->threads.count(std::this_thread::get_id()), 0u);
    }
}

// ---------------------------------------------------------------------------------------------
// Uploads: the real upload manager over an engine fake. The tasks the adapter starts log their
// outcome, and give up when the session context is cancelled.

struct EngineFake : transfer::Engine {
    std::mutex mu;
    std::vector<std::string> calls;
    // Large enough that an upload never completes unless a test lowers it.
    int reads_until_done = 1 << 30;  // status reads after a start until the upload completes
    int32_t manifests = transfer::NotStarted, recordings = transfer::NotStarted;
    int manifest_reads = 0, recording_reads = 0;

    Status Introspect() override { return {}; }
    Result<bool> FinalizeRecordings() override { return true; }
    Result<int32_t> UploadManifests() override
    {
        std::lock_guard l(mu);
        calls.push_back("UploadManifests");
        manifests = transfer::Busy;
        manifest_reads = 0;
        return 1;
    }
    Status UploadRecordings() override
    {
        std::lock_guard l(mu);
        calls.push_back("UploadRecordings");
        recordings = transfer::Busy;
        recording_reads = 0;
        return {};
    }
    Result<int32_t> Property(const char* name) override
    {
        std::lock_guard l(mu);
        std::string n = name;
        // Recordings are reported as present whatever the upload is doing, so there is always
        // something to upload.
        if (n == transfer::kRecordingsStatus) return int32_t(transfer::HasRecordings);
        auto step = [&](int32_t& status, int& reads) {
            // The read count moves the upload along instead of a clock. With reads_until_done at
            // 2, the first two reads return Busy and the third makes the count 3 and returns
            // Completed. Starting an upload sets its count back to 0.
            if (status == transfer::Busy && ++reads > reads_until_done) status = transfer::Completed;
            return status;
        };
        if (n == transfer::kManifestUploadStatus) return step(manifests, manifest_reads);
        // Any name not matched above is answered as the status of the recordings upload.
        return step(recordings, recording_reads);
    }
};

struct UploadsFixture : SessionAdapters {
    std::shared_ptr<EngineFake> engine = std::make_shared<EngineFake>();
    std::vector<std::string> leds;
    std::shared_ptr<transfer::Manager> manager;
    std::shared_ptr<task::SessionContext> ctx = task::SessionContext::create(io.get_executor());

    void SetUp() override
    {
        SessionAdapters::SetUp();
        // Intervals of milliseconds let an upload with several polls finish quickly. With a poll
        // every 20 ms, the third status read comes after well under a second.
        transfer::Timing t{.poll = std::chrono::milliseconds(20), .retry = std::chrono::milliseconds(10),
                           .init_limit = std::chrono::seconds(2), .settle = std::chrono::milliseconds(200)};
        manager = transfer::Manager::create(io.get_executor(), pool.get_executor(), engine,
                                            [this](const std::vector<std::string>& set, const std::vector<std::string>&) {
                                                // Keeps the first state set by each call, or an
                                                // empty string when a call only cancels states, so
                                                // the last entry shows what the latest change was.
                                                leds.push_back(set.empty() ? "" : set.front());
                                                return Status{};
                                            },
                                            t);
        manager->Reset(nullptr);
    }
    // Runs the io_context until its work has run out, at most `limit`; false when it had not.
    bool settle(std::chrono::milliseconds limit)
    {
        io.restart();
        io.run_for(limit);
        // run_for returns both when the time is up and when no work is left. Only the second case
        // marks the io_context as stopped, and that mark is also why restart() has to come first
        // on each call.
        return io.stopped();
    }
};

TEST_F(UploadsFixture, TasksRunTheUploadsAndLogTheirOutcome)
{
    engine->reads_until_done = 2;
    UploadsAdapter adapter(manager);
    ::testing::internal::CaptureStdout();
    adapter.startManifestUpload(ctx);
    // The manifest upload has to end before the recordings upload is started, so this test covers
    // each one alone. How they share the slot is left to the next test.
    ASSERT_TRUE(settle(std::chrono::seconds(5)));
    adapter.startRecordingsUpload(ctx);
    ASSERT_TRUE(settle(std::chrono::seconds(5)));
    std::string out = ::testing::internal::GetCapturedStdout();
    for (const char* line : {"<6>transfer:starting manifest upload\n", "<6>transfer:manifest upload complete\n",
                             "<6>transfer:starting recordings upload\n", "<6>transfer:recordings upload complete\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " missing from:\n" << out;
    EXPECT_EQ(engine->calls, (std::vector<std::string>{"UploadManifests", "UploadRecordings"}));
    EXPECT_EQ(manager->manifestState(), transfer::hasSynced);
    EXPECT_EQ(manager->recordingState(), transfer::hasSynced);
}

TEST_F(UploadsFixture, TasksGiveUpWhenTheSessionEnds)
{
    UploadsAdapter adapter(manager);
    ::testing::internal::CaptureStdout();
    // The manifest upload never finishes; the recordings upload waits behind it for the slot.
    adapter.startManifestUpload(ctx);
    adapter.startRecordingsUpload(ctx);
    // Both tasks must still be pending here, or the cancellation below would have nothing to end.
    EXPECT_FALSE(settle(std::chrono::milliseconds(300))) << "the uploads ended by themselves";
    ctx->cancel();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(settle(std::chrono::seconds(5))) << "an upload task outlived its session";
    // The time limit of settle() is generous so that a slow end gives a clear message; this is the
    // real demand, that cancelling wakes the waiting tasks promptly.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    std::string out = ::testing::internal::GetCapturedStdout();
    for (const char* line : {"<3>transfer:error transferring manifest files: error uploading manifest: error "
                             "waiting for upload to complete: context canceled\n",
                             "<3>transfer:error transferring recordings: context canceled\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " missing from:\n" << out;
    // The recordings task was still waiting for the slot when the session ended, so it gave up
    // without ever reaching the engine.
    EXPECT_EQ(engine->calls, std::vector<std::string>{"UploadManifests"});
    ASSERT_FALSE(leds.empty());
    EXPECT_EQ(leds.back(), transfer::kLedError);
}

// ---------------------------------------------------------------------------------------------
// Reports: built by the real reporter and sent on the session's client to sim-controller.

TEST_F(SessionAdapters, ReportGoesOutOnTheSessionsClientAndDecodes)
{
    auto d = testing::dial(io);
    ASSERT_TRUE(d) << d.error().message();
    // Fixed and mutually different values, such as 1 recording and 2 manifests, so that two fields
    // swapped in the report cannot go unnoticed.
    status::Sources s;
    s.model = "BWC-T";
    s.firmware = [] { return Result<std::string>("3.2.1"); };
    s.recordings = [] { return 1; };
    s.manifests = [] { return 2; };
    s.ready_for_use = [] { return true; };
    s.now = [] { return int64_t(1700000000); };
    s.timezone = [] { return Result<std::string>("Europe/Stockholm"); };
    s.offload_scu = [] { return std::string("scu-3"); };
    s.user = [] {
        proto::User u;
        u.Id = "u1";
        return std::optional<proto::User>(u);
    };
    status::statusReporter reporter(s);
    ReporterAdapter adapter(reporter, *d->client);
    // Fetches one report from the controller's side and compares its fields. A failing ASSERT
    // inside leaves only this lambda, so the test goes on to its next step.
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        auto f = testing::received(d->id);
        ASSERT_TRUE(f) << f.error().message();
        auto m = proto::WsDecodeMsg(*f);
        ASSERT_TRUE(m) << m.error().message();
        auto* r = std::get_if<proto::DockedStatus>(&*m);
        ASSERT_NE(r, nullptr) << proto::type_name(*m);
        EXPECT_EQ(r->Model, "BWC-T");
        EXPECT_EQ(r->Firmware, "3.2.1");
        EXPECT_EQ(r->HasRecordings, 1);
        EXPECT_EQ(r->HasManifests, 2);
        EXPECT_TRUE(r->IsReadyForUse);
        EXPECT_EQ(r->TimeUtc, 1700000000);
        EXPECT_EQ(r->TimeZone, "Europe/Stockholm");
        EXPECT_EQ(r->OffloadSCU, "scu-3");
        ASSERT_TRUE(r->User);
        EXPECT_EQ(r->User->Id, "u1");
    };

    // Sent directly: the link argument is not what carries it.
    Status st = fail("not run");
    ASSERT_TRUE(testing::run_task(io, [&]() -> asio::awaitable<void> { st = co_await adapter.sendStatus(link); }));
    EXPECT_TRUE(st) << st.error().message();
    // The adapter was given `link` but holds the client itself, so nothing may appear here; the
    // report has to be found at the controller instead.
    EXPECT_TRUE(link.written.empty());
    check("sent directly");

    // A status request through the dispatcher on the same client.
    ClientLink client_link(*d->client);
    Modules m;
    m.reporter = &adapter;
    testing::drive(io, m, client_link, log, proto::RequestStatus{});
    check("answering RequestStatus");
    d->client->Close();
}

} // namespace
} // namespace bwc::dispatcher
