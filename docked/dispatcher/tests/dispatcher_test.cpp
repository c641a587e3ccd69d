/*
 * Checks how the dispatcher turns one incoming frame into module calls, replies, status reports,
 * log lines and possibly a closed link. A single fake plays the link and the modules, and Harness
 * wires it to a dispatcher, runs the handler on an io_context until it ends and hands back the log
 * text. The table from cases() is played under both protocol dialects with a fresh Harness for
 * each run, because state and log text would otherwise carry over. The remaining tests cover the
 * contents of replies, frames that get no handler, and the rewriting of firmware URLs.
 */
#include "docked/dispatcher/dispatcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <map>

namespace bwc::dispatcher {
namespace {

using Calls = std::vector<std::string>;

// Absent bytes become "<null>" while empty bytes become "", so the recorded call lines can tell a
// null argument from an empty one. The user assignment cases depend on this: "ldx-config <null>"
// means the config was cleared with no content at all.
std::string text(const proto::Bytes& b) { return b ? std::string(b->begin(), b->end()) : "<null>"; }
proto::Bytes bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Every module in one fake: each call appends a line to `calls`; `fail` names calls that fail.
struct Fake : Link, Firmware, Files, CompanionApp, Holster, SoftLock, TimeService, Certificates, Uploads, Leds, Reporter {
    Calls calls;
    std::set<std::string> fail;
    bool v1 = false;
    bool closed = false;
    // Holds decoded replies only. Status reports go through sendStatus, which counts them in
    // `statuses` and writes no frame, so the two kinds of output can be checked separately.
    std::vector<proto::Message> written;
    int statuses = 0;
    std::string stored_user;
    std::string scu_lock;
    // Three outcomes of ReadStatus can be set up from here: this content, a null after reset(), or
    // an error when `fail` holds "ldx-read".
    proto::Bytes ldx_status = bytes("{\"paired\":1}");
    std::shared_ptr<task::SessionContext> upload_ctx;

    // The error text is built from the call's name, so a failure can be recognised in the log:
    // with "ldx-config" in `fail`, SetConfig returns "ldx-config failed", and that text ends the
    // log line the table looks for.
    Status result(const std::string& name)
    {
        if (fail.count(name)) return bwc::fail(name + " failed");
        return {};
    }

    asio::awaitable<Status> Write(const proto::Frame& frame) override
    {
        auto msg = proto::WsDecodeMsg(frame);
        EXPECT_TRUE(msg.has_value());
        // The message is recorded before the result is chosen, so a write that fails still leaves
        // its message here. That is why "RequestCSR send fails" expects the code 0x4A as well as a
        // closed link.
        if (msg) written.push_back(*msg);
        co_return result("write");
    }
    void Close() override { closed = true; }
    bool ProtocolV1() const override { return v1; }

    asio::awaitable<Status> HandleFWUpgradeMsg(const std::string& url, const std::string& version) override
    {
        calls.push_back("upgrade " + url + " " + version);
        co_return result("upgrade");
    }
    asio::awaitable<Status> FactoryDefault() override
    {
        calls.push_back("factory-default");
        co_return result("factory-default");
    }

    asio::awaitable<Status> ApplyPolicy(const proto::StringMap& settings, const proto::Bytes& hash) override
    {
        std::string s = "policy";
        for (auto& [k, v] : settings) s += " " + k + "=" + v;
        calls.push_back(s + " " + text(hash));
        co_return result("policy");
    }
    // Leaves no line in `calls`, and neither does ScuOffloadLock. The expected call lists
    // therefore show only the actions taken, not the lookups that led to them.
    std::string StoredUserId() override { return stored_user; }
    asio::awaitable<Status> SetUser(const std::optional<proto::User>& user) override
    {
        calls.push_back("set-user " + (user ? user->Id : std::string("<null>")));
        co_return result("set-user");
    }
    asio::awaitable<Status> SetEncryptionKeyFile(const proto::Bytes& content, const proto::Bytes& hash) override
    {
        calls.push_back("key " + text(content) + " " + text(hash));
        co_return result("key");
    }
    asio::awaitable<Status> SetCategoriesFile(const std::optional<std::vector<proto::Category>>& categories,
                                              const proto::Bytes& hash) override
    {
        std::string s = "categories";
        if (categories)
            for (auto& c : *categories) s += " " + c.Id + ":" + c.Name;
        calls.push_back(s + " " + text(hash));
        co_return result("categories");
    }
    asio::awaitable<Status> SetFeaturesFile(const std::optional<std::vector<std::string>>& features,
                                            const proto::Bytes& hash) override
    {
        std::string s = "features";
        if (features)
            for (auto& f : *features) s += " " + f;
        calls.push_back(s + " " + text(hash));
        co_return result("features");
    }

    asio::awaitable<Status> SetConfig(const proto::Bytes& content) override
    {
        calls.push_back("ldx-config " + text(content));
        co_return result("ldx-config");
    }
    asio::awaitable<Result<proto::Bytes>> ReadStatus() override
    {
        calls.push_back("ldx-read");
        // An error is a different outcome from a null content: the dispatcher answers a null with
        // an LDXStatus message, but closes the link on an error.
        if (fail.count("ldx-read")) co_return bwc::fail("unreadable");
        co_return ldx_status;
    }
    asio::awaitable<Status> DeleteStatus() override
    {
        calls.push_back("ldx-delete");
        co_return result("ldx-delete");
    }

    asio::awaitable<Status> SetUserHolster(const std::optional<proto::User>& user) override
    {
        calls.push_back("holster-user " + (user ? user->HolsterID : std::string("<null>")));
        co_return result("holster-user");
    }
    asio::awaitable<proto::StringMap> GetStatus() override
    {
        calls.push_back("holster-status");
        co_return proto::StringMap{{"battery", "80"}};
    }
    asio::awaitable<Status> ConfirmStatusReceived() override
    {
        calls.push_back("holster-confirm");
        co_return result("holster-confirm");
    }

    asio::awaitable<void> SetReadyForUse(bool ready, bool pending) override
    {
        // The two digits are the ready and the pending flag in that order, so "ready 10" means
        // ready and not pending. Swapped arguments would give "ready 01".
        calls.push_back(std::string("ready ") + (ready ? "1" : "0") + (pending ? "1" : "0"));
        co_return;
    }
    asio::awaitable<void> ConnectedToScu(const std::string& id) override
    {
        calls.push_back("connected " + id);
        co_return;
    }
    std::string ScuOffloadLock() override { return scu_lock; }
    asio::awaitable<Status> SetScuLock(const std::string& id) override
    {
        calls.push_back("scu-lock " + id);
        co_return result("scu-lock");
    }
    asio::awaitable<Status> SetOffloadScu(const std::string& id) override
    {
        calls.push_back("offload-scu " + id);
        co_return result("offload-scu");
    }

    asio::awaitable<void> StopNTPClient() override
    {
        calls.push_back("ntp-stop");
        co_return;
    }
    asio::awaitable<Status> SetTime(int64_t utc, const std::string& tz) override
    {
        calls.push_back("time " + std::to_string(utc) + " " + tz);
        co_return result("time");
    }
    asio::awaitable<void> StartNTPClient() override
    {
        calls.push_back("ntp-start");
        co_return;
    }

    asio::awaitable<Result<std::string>> CreateCSR() override
    {
        calls.push_back("create-csr");
        if (fail.count("create-csr")) co_return bwc::fail("no key");
        co_return std::string("-----BEGIN CERTIFICATE REQUEST-----");
    }
    asio::awaitable<Status> InstallSignedCertificate(const proto::Bytes& root, const proto::Bytes& client,
                                                     const std::string& gen) override
    {
        calls.push_back("install " + text(root) + " " + text(client) + " " + gen);
        co_return result("install");
    }
    asio::awaitable<Status> StoreRescueKey(const proto::Bytes& key) override
    {
        calls.push_back("rescue-key " + text(key));
        co_return result("rescue-key");
    }

    void startManifestUpload(std::shared_ptr<task::SessionContext> ctx) override
    {
        calls.push_back("upload-manifests");
        // Kept so that a test can compare it with the harness's own context. The shared pointer
        // also keeps the context alive after the dispatcher of the run is gone.
        upload_ctx = ctx;
    }
    void startRecordingsUpload(std::shared_ptr<task::SessionContext> ctx) override
    {
        calls.push_back("upload-recordings");
        upload_ctx = ctx;
    }

    asio::awaitable<Status> ReplaceState(const std::vector<std::string>& set,
                                         const std::vector<std::string>& cancel) override
    {
        std::string s = "led";
        for (auto& x : set) s += " +" + x;
        for (auto& x : cancel) s += " -" + x;
        calls.push_back(s);
        co_return result("led");
    }

    asio::awaitable<Status> sendStatus(Link& link) override
    {
        // Fake has many bases, so `this` is converted to its Link part before the addresses are
        // compared. The check proves that the report is asked for on the same link the dispatcher
        // was given.
        EXPECT_EQ(&link, static_cast<Link*>(this));
        // Counts attempts: the increment comes before the result, so a report that fails is
        // counted too.
        ++statuses;
        co_return result("status");
    }
};

// Runs one frame through a dispatcher wired to `fake`; returns the log lines it wrote.
struct Harness {
    // Members are initialised in the order of declaration, and the session context below takes its
    // executor from this io_context, so it has to stay first. For the same reason `fd` must come
    // before `log`.
    asio::io_context io;
    std::shared_ptr<task::SessionContext> ctx = task::SessionContext::create(io.get_executor());
    Fake fake;  // after the context: it may keep the session context
    // An anonymous file in memory receives the log. Each Harness has its own, so a line found in
    // it can only come from this run.
    int fd = memfd_create("log", 0);
    logger::Logger log{"main:", logger::Debug, fd};

    ~Harness() { close(fd); }

    // Meant to be called once per Harness. io.run() leaves the io_context stopped when the work is
    // used up, and nothing here restarts it, so a second call would return from io.run() at once
    // and fail the check on `done`.
    std::string run(const proto::Frame& frame)
    {
        // The same fake fills every module slot. The last value is the endpoint from which
        // firmware URLs take their host; it has an IPv6 zone on purpose, so that the table also
        // covers the escaping of "%".
        Modules m{&fake, &fake, &fake, &fake, &fake, &fake, &fake, &fake, &fake, &fake, "[fd00::1%dock0]:8610"};
        Dispatcher d(m, fake, ctx, log);
        bool done = false;
        // The coroutine refers to `d`, `frame` and `done` on this stack frame. That works because
        // io.run() below does not return while the handler still has work pending on the
        // io_context.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await d.Handle(frame);
                done = true;
            },
            asio::detached);
        io.run();
        // Catches a handler that stopped half way: `done` stays false when Handle throws, since
        // the detached completion drops the exception, and also when Handle is left suspended with
        // nothing to wake it.
        EXPECT_TRUE(done);
        // Seeking to the end gives the length of the log, and pread then reads from offset 0
        // regardless of the file position, which the logger's writes have moved.
        std::string out(size_t(lseek(fd, 0, SEEK_END)), '\0');
        EXPECT_EQ(pread(fd, out.data(), out.size(), 0), ssize_t(out.size()));
        return out;
    }
    // Goes through the encoder instead of calling a handler directly, so each table case also
    // covers the decoding step that real frames pass through.
    std::string run(const proto::Message& msg)
    {
        auto frame = proto::WsEncodeMsg(msg);
        EXPECT_TRUE(frame.has_value());
        return run(*frame);
    }
};

// The holster id is derived from the user id, "u1" giving "H-u1". The two differ, so a call that
// was passed the wrong one of them shows up in the recorded line.
proto::User user(const std::string& id)
{
    proto::User u;
    u.Id = id;
    u.HolsterID = "H-" + id;
    return u;
}

const std::string kErr = "LED_STATE_BWC_DKSTATE_FILE_TRANSFER_ERROR";
const std::string kDone = "LED_STATE_BWC_DKSTATE_FILE_TRANSFER_COMPLETE";
const std::string kBusy = "LED_STATE_BWC_DKSTATE_FILE_TRANSFER_IN_PROGRESS";

// One message with the state of the fake before it and everything that should be seen after it.
// `calls` is compared whole and in order, so an extra, missing or swapped call fails the case.
struct Case {
    const char* name;
    proto::Message msg;
    std::function<void(Fake&)> setup;
    Calls calls;
    int statuses;              // status reports sent
    std::vector<int> written;  // type codes of the messages sent besides reports
    bool closed;
    std::string log;           // a line the log must contain ("" for none)
};

std::vector<Case> cases()
{
    auto none = [](Fake&) {};
    std::vector<Case> t;
    t.push_back({"RequestStatus", proto::RequestStatus{}, none, {}, 1, {}, false, ""});
    // The host comes from the endpoint and the rest from the message: scu.example becomes
    // [fd00::1%25dock0], with the zone's "%" written as "%25", while port 8443, the path and the
    // query stay. The endpoint's port 8610 is not used.
    t.push_back({"FirmwareUpdate", proto::FirmwareUpdate{"https://scu.example:8443/fw/img.swu?x=1", "2.1"}, none,
                 {"upgrade https://[fd00::1%25dock0]:8443/fw/img.swu?x=1 2.1"}, 1, {}, false, ""});
    // A failing upgrade changes nothing for the other side: the status report still goes out and
    // the link stays open.
    t.push_back({"FirmwareUpdate failure not reported", proto::FirmwareUpdate{"http://a/img", "2.1"},
                 [](Fake& f) { f.fail.insert("upgrade"); }, {"upgrade http://[fd00::1%25dock0]:/img 2.1"}, 1, {}, false, ""});
    // When no address can be built the firmware module is not called, yet the status report is
    // sent all the same.
    t.push_back({"FirmwareUpdate not a URL", proto::FirmwareUpdate{"not a url", "2.1"}, none, {}, 1, {}, false, ""});
    t.push_back({"FactoryDefault", proto::FactoryDefault{}, none, {"factory-default"}, 0, {}, false, ""});
    t.push_back({"PolicySettings", proto::PolicySettings{{{"a", "1"}}, bytes("h")}, none, {"policy a=1 h"}, 1, {}, false, ""});
    t.push_back({"ReadyForUse", proto::ReadyForUse{true, false}, none, {"ready 10"}, 1, {}, false,
                 "<7>main:Setting ready for use = true\n"});
    t.push_back({"AssignUser same user", proto::AssignUser{user("u1")}, [](Fake& f) { f.stored_user = "u1"; },
                 {"holster-user H-u1", "set-user u1"}, 1, {}, false, ""});
    // A change of user clears the LDX config before the new user is stored. The order matters,
    // because the following case relies on being able to stop before the holster or the stored
    // user has been touched.
    t.push_back({"AssignUser other user", proto::AssignUser{user("u2")}, [](Fake& f) { f.stored_user = "u1"; },
                 {"ldx-config <null>", "holster-user H-u2", "set-user u2"}, 1, {}, false, ""});
    // A null user differs from the stored "u1", so it takes the same path as a change of user, and
    // the null is passed on to the holster and the user file.
    t.push_back({"AssignUser null user", proto::AssignUser{std::nullopt}, [](Fake& f) { f.stored_user = "u1"; },
                 {"ldx-config <null>", "holster-user <null>", "set-user <null>"}, 1, {}, false, ""});
    // If clearing fails, the assignment ends there: no holster or user call, no report, and the
    // link is closed. The old user stays stored, so a later attempt would again count as a change
    // and clear the config first.
    t.push_back({"AssignUser clearing fails", proto::AssignUser{user("u2")},
                 [](Fake& f) { f.stored_user = "u1"; f.fail.insert("ldx-config"); }, {"ldx-config <null>"}, 0, {}, true,
                 "<3>main:Failed delete LDX config during user assignment: ldx-config failed\n"});
    // The NTP client is stopped before the clock is set and started afterwards, so it is not
    // running while the given time is being applied.
    t.push_back({"SetTime", proto::SetTime{1700000000, "Europe/Oslo"}, none,
                 {"ntp-stop", "time 1700000000 Europe/Oslo", "ntp-start"}, 1, {}, false, ""});
    t.push_back({"TransferEncryptionKey", proto::TransferEncryptionKey{bytes("h"), bytes("k")}, none, {"key k h"}, 1, {}, false, ""});
    // The CSR message is itself the answer, so no status report follows. The same holds for the
    // requests for LDX and holster status.
    t.push_back({"RequestCSR", proto::RequestCSR{}, none, {"create-csr"}, 0, {0x4A}, false, "<6>main:CSR sent\n"});
    t.push_back({"RequestCSR create fails", proto::RequestCSR{}, [](Fake& f) { f.fail.insert("create-csr"); },
                 {"create-csr"}, 0, {}, true, ""});
    t.push_back({"RequestCSR send fails", proto::RequestCSR{}, [](Fake& f) { f.fail.insert("write"); },
                 {"create-csr"}, 0, {0x4A}, true, ""});
    // The link is closed after an installation whether or not it succeeded; the next case shows
    // the failure, which differs only in its log line.
    t.push_back({"SignedCert", proto::SignedCert{bytes("R"), bytes("C"), "7"}, none, {"install R C 7"}, 0, {}, true,
                 "<6>main:Received signed certificate\n"});
    t.push_back({"SignedCert fails", proto::SignedCert{bytes("R"), bytes("C"), "7"}, [](Fake& f) { f.fail.insert("install"); },
                 {"install R C 7"}, 0, {}, true, "<3>main:failed to install certificate, install failed\n"});
    // An empty lock lets any SCU in, and the lock is then set to the one that asked before the
    // upload starts. The next case sets the same lock again when it is already held by that SCU.
    t.push_back({"RequestManifests unlocked", proto::RequestManifests{"scu1"}, none,
                 {"connected scu1", "scu-lock scu1", "upload-manifests"}, 1, {}, false, ""});
    t.push_back({"RequestManifests same lock", proto::RequestManifests{"scu1"}, [](Fake& f) { f.scu_lock = "scu1"; },
                 {"connected scu1", "scu-lock scu1", "upload-manifests"}, 1, {}, false, ""});
    // The lock names scu1 and the request scu2, so neither the lock nor an upload is touched. One
    // LED call sets the error state and cancels the complete and in-progress states. No report is
    // sent, but the link stays open.
    t.push_back({"RequestManifests rejected", proto::RequestManifests{"scu2"}, [](Fake& f) { f.scu_lock = "scu1"; },
                 {"connected scu2", "led +" + kErr + " -" + kDone + " -" + kBusy}, 0, {}, false,
                 "<6>main:Rejecting SCU scu2 for manifest offload (locked to scu1)\n"});
    // Follows the same lock check as the manifests, but does not set the lock itself: there is no
    // "scu-lock" line between "connected" and the upload.
    t.push_back({"RequestRecordings", proto::RequestRecordings{"scu1"}, none, {"connected scu1", "upload-recordings"}, 1, {}, false, ""});
    t.push_back({"RequestRecordings rejected, LED fails", proto::RequestRecordings{"scu2"},
                 [](Fake& f) { f.scu_lock = "scu1"; f.fail.insert("led"); },
                 {"connected scu2", "led +" + kErr + " -" + kDone + " -" + kBusy}, 0, {}, false,
                 "<3>main:error setting LED state 'TransferFailed': led failed\n"});
    t.push_back({"RescueKey", proto::RescueKey{bytes("P")}, none, {"rescue-key P"}, 1, {}, false, ""});
    // A refused rescue key shows itself to the other side only by the absence of the report.
    // Compare the LDX config failure below, where the report is sent anyway and the log alone
    // tells of the error.
    t.push_back({"RescueKey refused", proto::RescueKey{bytes("P")}, [](Fake& f) { f.fail.insert("rescue-key"); },
                 {"rescue-key P"}, 0, {}, false, "<3>main:failed to store public key, rescue-key failed\n"});
    t.push_back({"TransferCategories", proto::TransferCategories{std::vector<proto::Category>{{"Traffic", "3"}}, bytes("h")}, none,
                 {"categories 3:Traffic h"}, 1, {}, false, ""});
    t.push_back({"LDXConfig", proto::LDXConfig{bytes("{}")}, none, {"ldx-config {}"}, 1, {}, false, "<6>main:Received LDX config\n"});
    t.push_back({"LDXConfig fails", proto::LDXConfig{bytes("{}")}, [](Fake& f) { f.fail.insert("ldx-config"); },
                 {"ldx-config {}"}, 1, {}, false, "<3>main:Failed to set LDX config: ldx-config failed\n"});
    t.push_back({"RequestLDXStatus", proto::RequestLDXStatus{}, none, {"ldx-read"}, 0, {0x54}, false, "<6>main:Sent LDX status\n"});
    // No stored status is a valid answer, not an error: a message with null content is sent and
    // the link stays open.
    t.push_back({"RequestLDXStatus no file", proto::RequestLDXStatus{}, [](Fake& f) { f.ldx_status.reset(); },
                 {"ldx-read"}, 0, {0x54}, false, ""});
    t.push_back({"RequestLDXStatus unreadable", proto::RequestLDXStatus{}, [](Fake& f) { f.fail.insert("ldx-read"); },
                 {"ldx-read"}, 0, {}, true, "<3>main:Failed to read LDX status: unreadable\n"});
    t.push_back({"RequestLDXStatus send fails", proto::RequestLDXStatus{}, [](Fake& f) { f.fail.insert("write"); },
                 {"ldx-read"}, 0, {0x54}, true, "<3>main:Failed to send LDX status: write failed\n"});
    t.push_back({"ResetLDXStatus", proto::ResetLDXStatus{}, none, {"ldx-delete"}, 1, {}, false, ""});
    t.push_back({"ResetLDXStatus fails", proto::ResetLDXStatus{}, [](Fake& f) { f.fail.insert("ldx-delete"); },
                 {"ldx-delete"}, 1, {}, false, "<3>main:Failed to delete LDX status: ldx-delete failed\n"});
    t.push_back({"RequestHolsterStatus", proto::RequestHolsterStatus{}, [](Fake& f) { f.stored_user = "u1"; },
                 {"holster-status"}, 0, {0x56}, false, "<7>main:sent holster status\n"});
    t.push_back({"RequestHolsterStatus send fails", proto::RequestHolsterStatus{}, [](Fake& f) { f.fail.insert("write"); },
                 {"holster-status"}, 0, {0x56}, true, "<3>main:Failed to send holster status: write failed\n"});
    t.push_back({"ResetHolsterStatus", proto::ResetHolsterStatus{}, none, {"holster-confirm"}, 1, {}, false, ""});
    t.push_back({"Features", proto::Features{std::vector<std::string>{"GPS", "WIFI"}, bytes("h")}, none,
                 {"features GPS WIFI h"}, 1, {}, false, ""});
    // Covers the quoting in the log: the id scu"1 reaches the module unchanged, while the log line
    // puts it in quotes with the inner quote escaped by a backslash.
    t.push_back({"ConfigureOffloadScu", proto::ConfigureOffloadScu{"scu\"1"}, none, {"offload-scu scu\"1"}, 1, {}, false,
                 "<7>main:setting offload SCU \"scu\\\"1\"\n"});
    return t;
}

// Handled messages behave the same under both dialects.
TEST(Dispatcher, EveryHandledMessageUnderBothDialects)
{
    for (const auto& c : cases()) {
        for (bool v1 : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (v1 ? " (V1)" : " (V2)"));
            // Built anew inside both loops, so the `fail` set, the lock and the stored user from
            // one case cannot reach the next.
            Harness h;
            h.fake.v1 = v1;
            c.setup(h.fake);
            std::string log = h.run(c.msg);
            EXPECT_EQ(h.fake.calls, c.calls);
            EXPECT_EQ(h.fake.statuses, c.statuses);
            std::vector<int> codes;
            for (auto& m : h.fake.written) codes.push_back(proto::type_code(m));
            EXPECT_EQ(codes, c.written);
            EXPECT_EQ(h.fake.closed, c.closed);
            // An empty string means the log is not checked for this case; it does not mean that
            // the log has to be empty.
            if (!c.log.empty()) {
                EXPECT_NE(log.find(c.log), std::string::npos) << log;
            }
        }
    }
}

// The table compares only the type codes of replies, so this test opens them up. Each block
// asserts that exactly one message was written before it indexes the list, and std::get throws if
// that message is of another type.
TEST(Dispatcher, RepliesCarryTheirContent)
{
    {
        Harness h;
        h.fake.stored_user = "u9";
        h.run(proto::RequestHolsterStatus{});
        ASSERT_EQ(h.fake.written.size(), 1u);
        auto& hs = std::get<proto::HolsterStatus>(h.fake.written[0]);
        EXPECT_EQ(hs.UserID, "u9");
        EXPECT_EQ(hs.Fields, (proto::StringMap{{"battery", "80"}}));
    }
    {
        Harness h;
        h.run(proto::RequestLDXStatus{});
        ASSERT_EQ(h.fake.written.size(), 1u);
        EXPECT_EQ(text(std::get<proto::LDXStatus>(h.fake.written[0]).Content), "{\"paired\":1}");
    }
    {
        Harness h;
        h.fake.ldx_status.reset();
        h.run(proto::RequestLDXStatus{});
        ASSERT_EQ(h.fake.written.size(), 1u);
        // Null has to arrive as null and not as empty content, which would claim that a status
        // exists but is blank.
        EXPECT_FALSE(std::get<proto::LDXStatus>(h.fake.written[0]).Content.has_value());
    }
    {
        Harness h;
        h.run(proto::RequestCSR{});
        ASSERT_EQ(h.fake.written.size(), 1u);
        EXPECT_EQ(text(std::get<proto::CSR>(h.fake.written[0]).Csr), "-----BEGIN CERTIFICATE REQUEST-----");
    }
    {
        // Upload tasks run with the session's context.
        Harness h;
        h.run(proto::RequestRecordings{"scu1"});
        EXPECT_EQ(h.fake.upload_ctx, h.ctx);
    }
}

// Frames that cannot be decoded and messages without a handler: V1 closes, V2 drops.
TEST(Dispatcher, UnusableFramesCloseV1AndAreDroppedOnV2)
{
    struct Bad {
        const char* name;
        proto::Frame frame;
        std::string log;
    };
    auto enc = [](const proto::Message& m) { return *proto::WsEncodeMsg(m); };
    // A frame is one byte of type code followed by a JSON body. These fail at successive stages:
    // no code at all, a code nobody knows, a body that is not JSON, and valid JSON with text in
    // "isReady" where a boolean belongs. For these only the start of the log line is given, as the
    // decoder's own detail follows it. The other entries decode well but have no handler.
    std::vector<Bad> bad = {
        {"empty frame", {}, "<4>main:Failed to decode message, "},
        {"unknown code", {0x99, '{', '}'}, "<4>main:Failed to decode message, "},
        {"invalid body", {0x44, '{', 'x'}, "<4>main:Failed to decode message, "},
        {"wrong field type", {0x45, '{', '"', 'i', 's', 'R', 'e', 'a', 'd', 'y', '"', ':', '"', 'x', '"', '}'},
         "<4>main:Failed to decode message, "},
        {"WaitingRoomMsg", enc(proto::WaitingRoomMsg{}), "<4>main:Unknown message WaitingRoomMsg\n"},
        {"ClaimDeviceMsg", enc(proto::ClaimDeviceMsg{}), "<4>main:Unknown message ClaimDeviceMsg\n"},
        {"DockedStatus", enc(proto::DockedStatus{}), "<4>main:Unknown message DockedStatus\n"},
        {"CSR", enc(proto::CSR{}), "<4>main:Unknown message CSR\n"},
        {"HelpNeeded", enc(proto::HelpNeeded{}), "<4>main:Unknown message HelpNeeded\n"},
        {"RenewCertificates", enc(proto::RenewCertificates{}), "<4>main:Unknown message RenewCertificates\n"},
        {"LDXStatus", enc(proto::LDXStatus{}), "<4>main:Unknown message LDXStatus\n"},
        {"HolsterStatus", enc(proto::HolsterStatus{}), "<4>main:Unknown message HolsterStatus\n"},
    };
    for (const auto& b : bad) {
        for (bool v1 : {false, true}) {
            SCOPED_TRACE(std::string(b.name) + (v1 ? " (V1)" : " (V2)"));
            Harness h;
            h.fake.v1 = v1;
            std::string log = h.run(b.frame);
            // The only difference between the dialects here: closed on V1, still open on V2. The
            // checks below hold for both, so an unusable frame never causes a module call, a
            // report or a reply.
            EXPECT_EQ(h.fake.closed, v1);
            EXPECT_TRUE(h.fake.calls.empty());
            EXPECT_EQ(h.fake.statuses, 0);
            EXPECT_TRUE(h.fake.written.empty());
            EXPECT_NE(log.find(b.log), std::string::npos) << log;
        }
    }
}

TEST(Dispatcher, FirmwareUrlRewrite)
{
    struct Row {
        const char* filename;
        const char* endpoint;
        std::optional<std::string> want;
    };
    // Host from the endpoint, everything else from the URL: user, port, path, query and fragment
    // survive, and "%20" is not decoded. A URL without a port keeps an empty one after the colon.
    // Brackets appear only around an IPv6 host, so [::1] replaced by scu.local loses them. Text
    // without a host, a port beyond the valid range, an unclosed bracket and an empty string give
    // no URL.
    std::vector<Row> rows = {
        {"https://scu:8443/fw/a.swu", "192.168.254.1:8610", "https://192.168.254.1:8443/fw/a.swu"},
        {"https://scu/fw/a.swu", "192.168.254.1:8610", "https://192.168.254.1:/fw/a.swu"},
        {"http://user@scu:80/a%20b?q=1#frag", "10.0.0.1:1", "http://user@10.0.0.1:80/a%20b?q=1#frag"},
        {"http://[::1]:9000/x", "scu.local:8610", "http://scu.local:9000/x"},
        {"http://scu:9000/x", "[fe80::1%eth0]:8610", "http://[fe80::1%25eth0]:9000/x"},
        {"http://scu:9000/x", "[2001:db8::5]:8610", "http://[2001:db8::5]:9000/x"},
        {"img.swu", "10.0.0.1:1", std::nullopt},
        {"http://scu:99999999/x", "10.0.0.1:1", std::nullopt},
        {"http://[::1/x", "10.0.0.1:1", std::nullopt},
        {"", "10.0.0.1:1", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.filename);
        EXPECT_EQ(RewriteFirmwareUrl(r.filename, r.endpoint), r.want);
    }
}

} // namespace
} // namespace bwc::dispatcher
