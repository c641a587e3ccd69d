// The installed pairing-state service in the sandbox: the docked session's client against the real
// store under /etc/bluetooth, refusals, the access check, and the start that has to let BlueZ
// create its storage first (a fake systemctl at /usr/bin/systemctl).
#include "docked/holster/holster.h"
#include "holster/corvell/store.h"

#include "base/dbus.h"
#include "tests/harness/harness.h"

#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
namespace h = bwc::harness;
using bwc::dbusclient::Info;
using bwc::dbusclient::State;

// Repeats kBaseDir from store.h as a literal. If that constant moves, this one has to move with
// it, or the tests prepare a directory other than the store's.
constexpr const char* kBase = "/etc/bluetooth/cache/lib/bluetooth";
const std::string kAdapter = std::string(kBase) + "/00:1A:7D:DA:71:13";
// fake_systemctl deletes this log when it installs the script, so a test finds its own calls in it
// and none from an earlier test.
constexpr const char* kLog = "/tmp/corvell-systemctl.log";

// A file that cannot be opened reads as an empty string, so a missing log or "info" shows up as a
// failed comparison in the caller.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the whole file but creates no directories and reports no error, so the parent directory
// has to exist first.
void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string info(const std::string& name) { return "[General]\nName=" + name + "\n\n[LinkKey]\nKey=0011\n"; }

// A systemctl that logs its arguments; "start bluetooth" fails with `start_status`, or makes the
// adapter directory appear after 2.5 s (replacing the file that came first).
void fake_systemctl(int start_status)
{
    // "$*" joins the arguments with single spaces, which gives one log line per call, such as
    // "start bluetooth". With status 5 the test [ 5 = 0 ] fails and the script exits with 5; with
    // 0 it goes on. The delayed part runs in the background with its output redirected, so that
    // systemctl returns at once and a caller reading its output does not wait the 2.5 s.
    put("/usr/bin/systemctl", "#!/bin/sh\necho \"$*\" >> " + std::string(kLog) +
                                  "\nif [ \"$*\" = \"start bluetooth\" ]; then\n"
                                  "  [ " + std::to_string(start_status) + " = 0 ] || { echo 'unit not found' >&2; exit " +
                                  std::to_string(start_status) + "; }\n"
                                  "  (sleep 2.5; rm -f " + kBase + "/0-first; mkdir -p " + kAdapter + ") >/dev/null 2>&1 &\n"
                                  "fi\nexit 0\n");
    // A stream creates the file without execute permission, so the script could not be run without
    // this.
    chmod("/usr/bin/systemctl", 0755);
    unlink(kLog);
}

// Calls the service without DbusClient in between, so a test can send text the client would not
// produce and can look at the raw reply and the remote error name.
bwc::Result<bwc::Variant> call(const char* method, GVariant* args, const char* reply)
{
    auto bus = bwc::dbus::system_bus();
    if (!bus) return bwc::fail(bus.error());
    return bwc::dbus::call(bus->get(), "com.norv.corvell", "/com/norv/corvell", "com.norv.corvell", method, args,
                           reply, 5000);
}

// Each test begins with the adapter directory in place; the two about missing storage remove it
// again. Starting the service is a separate step because a test first has to lay out the files
// that the service should find.
class CorvellSystem : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(g_mkdir_with_parents(kAdapter.c_str(), 0700), 0); }
    void start()
    {
        auto p = h::Process::start({.argv = {"/usr/bin/corvell"}});
        ASSERT_TRUE(p) << p.error().message();
        corvell_ = std::move(*p);
        // The bus name is the sign that the service can answer, so the first call must wait for
        // it.
        ASSERT_TRUE(h::wait_for_bus_name("com.norv.corvell", 10s)) << corvell_->tail(10);
    }
    std::unique_ptr<h::Process> corvell_;
};

TEST_F(CorvellSystem, RoundTripThroughTheDockedClientAndRefusals)
{
    ASSERT_EQ(g_mkdir_with_parents((kAdapter + "/AA:BB:CC:DD:EE:01").c_str(), 0700), 0);
    put(kAdapter + "/AA:BB:CC:DD:EE:01/info", info("YA OLD"));
    // The nested directory makes "cache" non-empty, so replacing the set has to remove a whole
    // tree.
    ASSERT_EQ(g_mkdir_with_parents((kAdapter + "/cache/x").c_str(), 0700), 0);
    start();
    bwc::dbusclient::DbusClient client;
    auto old = client.GetState();
    ASSERT_TRUE(old) << old.error().message();
    // Only the map key loses the prefix: "YA OLD" is listed as "OLD", while Content keeps the
    // file's text with "Name=YA OLD" in it.
    EXPECT_EQ(*old, (State{{"OLD", {"AA:BB:CC:DD:EE:01", info("YA OLD")}}}));

    // The quote, backslash, tab and newlines all need escaping in JSON, so they would show any
    // loss on the way. "YAH43" has no space after "YA" and therefore keeps its full name as key.
    State next{{"H42", {"C0:FF:EE:00:00:01", info("YA H42") + "Quote=\"\\\"\n\tTab=1\n"}},
               {"YAH43", {"C0:FF:EE:00:00:02", info("YAH43")}}};
    ASSERT_TRUE(client.SetState(next));
    auto back = call("GetState", nullptr, "(s)");
    ASSERT_TRUE(back);
    EXPECT_EQ(g_variant_get_string(back->child(0).get(), nullptr), bwc::dbusclient::encode(next)) << "byte for byte";
    EXPECT_EQ(slurp(kAdapter + "/C0:FF:EE:00:00:01/info"), next["H42"].Content);
    struct stat st;
    ASSERT_EQ(stat((kAdapter + "/C0:FF:EE:00:00:01").c_str(), &st), 0);
    // The mask drops the file type and leaves the permission bits. The files hold link keys, so
    // only the owner may enter the directory or read "info".
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((kAdapter + "/C0:FF:EE:00:00:01/info").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(access((kAdapter + "/cache").c_str(), F_OK), 0) << "the cache goes with the old set";
    EXPECT_NE(access((kAdapter + "/AA:BB:CC:DD:EE:01").c_str(), F_OK), 0);

    // One row for each stage at which a state is refused: text that does not parse, an address in
    // lower case, and a valid address used by two names.
    struct Refusal {
        const char* text;
        const char* error_part;
    } refusals[] = {
        {"not json", "invalid pairing state"},
        {R"({"H42":{"MAC":"c0:ff:ee:00:00:09","Content":"x"}})", "invalid MAC address"},
        {R"({"A":{"MAC":"C0:FF:EE:00:00:09","Content":"x"},"B":{"MAC":"C0:FF:EE:00:00:09","Content":"y"}})",
         "duplicate MAC address"},
    };
    for (const auto& r : refusals) {
        auto res = call("SetState", g_variant_new("(s)", r.text), "(b)");
        ASSERT_FALSE(res) << r.text;
        EXPECT_EQ(bwc::dbus::remote_error_name(res.error()), "org.freedesktop.DBus.Error.Failed");
        EXPECT_NE(res.error().message().find(r.error_part), std::string::npos) << res.error().message();
        // Reads the state back after each refusal, so a partial change is pinned to the input that
        // caused it.
        auto now = client.GetState();
        ASSERT_TRUE(now);
        EXPECT_EQ(*now, next) << "nothing changed by " << r.text;
    }
    for (const auto& l : corvell_->lines()) EXPECT_EQ(l.text.find("[LinkKey]"), std::string::npos) << "no content logged";

    // Devices the state leaves out: no General/Name, and an "info" that is not UTF-8; one
    // without "info" fails the call.
    ASSERT_EQ(g_mkdir_with_parents((kAdapter + "/C0:FF:EE:00:00:03").c_str(), 0700), 0);
    put(kAdapter + "/C0:FF:EE:00:00:03/info", "[General]\nClass=1\n");
    ASSERT_EQ(g_mkdir_with_parents((kAdapter + "/C0:FF:EE:00:00:04").c_str(), 0700), 0);
    // The byte 0xff cannot occur in UTF-8. The device does have a name, so the encoding alone is
    // the reason for leaving it out.
    put(kAdapter + "/C0:FF:EE:00:00:04/info", info("YA H44") + "Alias=\xff\n");
    auto left_out = client.GetState();
    ASSERT_TRUE(left_out) << left_out.error().message();
    EXPECT_EQ(*left_out, next);
    ASSERT_EQ(g_mkdir_with_parents((kAdapter + "/C0:FF:EE:00:00:05").c_str(), 0700), 0);
    auto no_info = call("GetState", nullptr, "(s)");
    ASSERT_FALSE(no_info);
    EXPECT_EQ(bwc::dbus::remote_error_name(no_info.error()), "org.freedesktop.DBus.Error.Failed");
    EXPECT_NE(no_info.error().message().find("C0:FF:EE:00:00:05/info"), std::string::npos);

    // An empty state is valid and clears the store. It also removes the device without "info",
    // which is why the next GetState succeeds again.
    ASSERT_TRUE(client.SetState({}));
    auto empty = client.GetState();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // Another account may neither read the bond keys nor replace them.
    passwd* www = getpwnam("www");
    ASSERT_NE(www, nullptr);
    for (const char* method : {"GetState", "SetState"}) {
        std::vector<std::string> argv = {"setpriv", "--reuid=" + std::to_string(www->pw_uid),
                                         "--regid=" + std::to_string(www->pw_gid), "--clear-groups", "gdbus", "call",
                                         "--system", "--dest", "com.norv.corvell", "--object-path", "/com/norv/corvell",
                                         "--method", std::string("com.norv.corvell.") + method};
        if (std::string(method) == "SetState") argv.push_back("{}");
        auto r = h::run({.argv = argv, .name = "www-caller"}, 10s);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_FALSE(r->status.success()) << method;
        // A failing exit status could also come from setpriv or from an absent service; the error
        // name shows that access was refused.
        EXPECT_NE(r->err().find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << r->err();
    }
}

TEST_F(CorvellSystem, MissingStorageStartsBluezUntilTheAdapterDirectoryAppears)
{
    // rmdir removes only an empty directory, so devices left behind by another test would stop
    // this one here.
    ASSERT_EQ(rmdir(kAdapter.c_str()), 0);
    // '-' sorts before '0', so "0-first" comes ahead of "00:1A:7D:DA:71:13". As the first entry
    // decides the search, a plain file there makes it fail until the script deletes it.
    put(std::string(kBase) + "/0-first", "not a directory");
    fake_systemctl(0);
    auto began = std::chrono::steady_clock::now();
    auto p = h::Process::start({.argv = {"/usr/bin/corvell"}});
    ASSERT_TRUE(p);
    ASSERT_TRUE(h::wait_for_bus_name("com.norv.corvell", 15s)) << (*p)->tail(10);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 2s) << "the name is owned only once the directory exists";
    // The log is read as soon as the name is owned, so all three calls, the disabling included,
    // have to be finished before that.
    EXPECT_EQ(slurp(kLog), "add-wants multi-user bluetooth\nstart bluetooth\ndisable bluetooth\n");
    bwc::dbusclient::DbusClient client;
    auto state = client.GetState();
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_TRUE(state->empty());
}

TEST_F(CorvellSystem, FailedBluezStartEndsTheServiceAfterDisablingIt)
{
    ASSERT_EQ(rmdir(kAdapter.c_str()), 0);
    put(std::string(kBase) + "/0-first", "not a directory");
    // Only "start bluetooth" exits with 5; the calls before and after it still succeed.
    fake_systemctl(5);
    auto r = h::run({.argv = {"/usr/bin/corvell"}}, 15s);
    ASSERT_TRUE(r) << r.error().message();
    // The service ends with its own status 1 and does not pass on the 5 from systemctl.
    EXPECT_EQ(r->status.code, 1);
    // "<3>" is the prefix by which the journal recognises the error priority. The text after it
    // names each failed step from the outermost to the innermost.
    EXPECT_NE(r->out().find("<3>main:failed to start service: no device path found: failed to start bluetooth: "),
              std::string::npos) << r->out();
    EXPECT_EQ(slurp(kLog), "add-wants multi-user bluetooth\nstart bluetooth\ndisable bluetooth\n");
}

} // namespace
