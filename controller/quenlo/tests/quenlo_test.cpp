// The installed quenlo in the sandbox: the badge reader is a devmock input device at
// "/dev/input/rfid", the device manager sim-platform's backenddm service (replies, errors and
// delays scripted through its control interface).
#include "controller/quenlo/quenlo.h"

#include "sim/platform/control/testing.h"
#include "tests/harness/devmock/input_device.h"
#include "tests/harness/harness.h"

#include <gtest/gtest.h>

#include <regex>

using namespace std::chrono_literals;
namespace h = bwc::harness;

namespace {

// The Linux input record type for keys. In such a record the value is 1 for a press, 0 for a
// release and 2 for an auto-repeat.
constexpr uint16_t kEvKey = 1;
// Spelled out instead of using kInterface from the header, so a name changed there makes the
// expected calls fail to show up here.
constexpr const char* kIface = "com.norv.backenddm.BwcCheckOut";

// A key: press and release.
std::vector<bwc::devmock::InputDevice::Record> keys(const std::vector<uint16_t>& codes)
{
    std::vector<bwc::devmock::InputDevice::Record> out;
    for (uint16_t c : codes) {
        // Each code becomes two records, so keys({2, 28}) yields four: 2 down, 2 up, 28 down, 28
        // up. A key held over others, such as Shift, cannot be written this way; those cases build
        // their records by hand.
        out.push_back({0, 0, kEvKey, c, 1});
        out.push_back({0, 0, kEvKey, c, 0});
    }
    return out;
}

// Holds the scripted device manager, the fake reader and the daemon. SetUp() prepares only the
// first two, so a test can script replies before start() or, as StartFailures does, run the
// program itself with a different environment.
class Quenlo : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto s = bwc::sim::start_sim({"--enable", "backenddm"});
        ASSERT_TRUE(s) << s.error().message();
        sim.emplace(std::move(*s));
        auto d = bwc::devmock::InputDevice::create(work.file("rfid"));
        ASSERT_TRUE(d) << d.error().message();
        dev = std::move(*d);
    }

    std::map<std::string, std::string> env() const
    {
        std::map<std::string, std::string> env;
        for (const auto& kv : bwc::devmock::child_env(bwc::devmock::map_value({{"/dev/input/rfid", dev->socket_path()}}))) {
            // Splits at the first '=' only, so a value that contains another one, such as
            // "unix:path=/x", stays whole.
            auto eq = kv.find('=');
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        return env;
    }

    void start()
    {
        auto p = h::Process::start({.argv = {"/usr/bin/quenlo"}, .env = env()});
        ASSERT_TRUE(p) << p.error().message();
        daemon = std::move(*p);
        // Returns once the daemon has the device open, which also shows that it got past the first
        // step that can end it at start.
        ASSERT_TRUE(dev->wait_open(1, 10000ms)) << daemon->tail();
    }

    // The requests the device manager got so far.
    std::vector<std::string> tags()
    {
        // The list grows over the whole test and is not reset between cases. A failed query also
        // gives an empty list, so to wait_tags() it looks like no calls yet and is polled again.
        std::vector<std::string> out;
        auto calls = sim->control.calls(kIface, "Tag");
        if (!calls) return out;
        for (const auto& c : *calls) {
            const char* s = nullptr;
            // "&s" lends a pointer into the variant instead of a copy; push_back copies the text
            // while the call list still owns it.
            g_variant_get(c.args.get(), "(&s)", &s);
            out.push_back(s);
        }
        return out;
    }
    // `n` is the total since the test began, not the number of new requests, so callers keep a
    // running count and raise it for each tag they send.
    bool wait_tags(size_t n, h::Millis timeout = 10000ms)
    {
        return h::wait_until([&] { return tags().size() >= n; }, timeout, 20ms);
    }
    void reply(const std::string& text)
    {
        ASSERT_TRUE(sim->control.set_value("backenddm.Reply", g_variant_new_string(text.c_str())));
    }

    // Members are destroyed in reverse order: the daemon's handle goes first, then the device, the
    // simulator and last the directory that holds the device's socket.
    h::TempDir work;
    std::optional<bwc::sim::RunningSim> sim;
    std::unique_ptr<bwc::devmock::InputDevice> dev;
    std::unique_ptr<h::Process> daemon;
};

TEST_F(Quenlo, KeysBecomeTags)
{
    start();
    struct Case {
        const char* name;
        std::vector<bwc::devmock::InputDevice::Record> records;
        const char* request;
    };
    // Joins hand-made records and keys() output into one stream, so a Shift press can stand before
    // other keys and its release after them.
    auto seq = [](std::initializer_list<std::vector<bwc::devmock::InputDevice::Record>> parts) {
        std::vector<bwc::devmock::InputDevice::Record> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    using R = bwc::devmock::InputDevice::Record;
    // The codes are key positions: 2, 3 and 30 give '1', '2' and 'a', and 28 is Enter. With 42
    // pressed first, 30 and 48 give "AB"; after its release 46 gives 'c', hence "ABc". Releasing a
    // letter must not end the Shift state.
    const std::vector<Case> cases = {
        {"digits and a letter", keys({2, 3, 30, 28}), R"({"Tag":"12a"})"},
        {"every key of the table", keys({2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 30, 48, 46, 32, 18, 33, 28}),
         R"({"Tag":"1234567890abcdef"})"},
        {"left Shift held over two keys",
         seq({{R{0, 0, kEvKey, 42, 1}}, keys({30, 48}), {R{0, 0, kEvKey, 42, 0}}, keys({46, 28})}),
         R"({"Tag":"ABc"})"},
        {"right Shift", seq({{R{0, 0, kEvKey, 54, 1}}, keys({33}), {R{0, 0, kEvKey, 54, 0}}, keys({33, 28})}),
         R"({"Tag":"Ff"})"},
        {"an unmapped key inside a tag", keys({2, 57, 3, 28}), R"({"Tag":"12"})"},
        {"auto-repeat adds nothing",
         seq({{R{0, 0, kEvKey, 2, 1}, R{0, 0, kEvKey, 2, 2}, R{0, 0, kEvKey, 2, 2}, R{0, 0, kEvKey, 2, 0}}, keys({28})}),
         R"({"Tag":"1"})"},
        {"records of other types", seq({{R{0, 0, 4, 4, 2}, R{0, 0, 0, 0, 0}}, keys({4, 28})}), R"({"Tag":"3"})"},
        {"a lone Enter", keys({28}), R"({"Tag":""})"},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev->send(c.records);
        // Waiting for this case's request before the next case is sent keeps tags().back() tied to
        // the current case.
        ASSERT_TRUE(wait_tags(++n)) << daemon->tail();
        EXPECT_EQ(tags().back(), c.request);
    }
    // The number after '<' is the syslog level: 4 is a warning, 3 an error. Key 57 is skipped with
    // a warning while the tag around it goes on, so "12" is still delivered.
    EXPECT_TRUE(daemon->has_line("^<4>input:Error reading key code: Key code not recognized: 57$")) << daemon->tail(20);
    // Null replies are successes: nothing logged at error level.
    EXPECT_FALSE(daemon->has_line("^<3>"));

    // Shift stays pressed across tags until released.
    dev->send({R{0, 0, kEvKey, 42, 1}});
    // Enter alone completes an empty tag while Shift is down. The next tag is "A" rather than "a"
    // only if completing a tag leaves the Shift state alone, and the two tags together make n + 2.
    dev->send(keys({28}));
    dev->send(keys({30, 28}));
    ASSERT_TRUE(wait_tags(n + 2));
    EXPECT_EQ(tags().back(), R"({"Tag":"A"})");
}

TEST_F(Quenlo, RepliesAndBusErrors)
{
    start();
    struct Case {
        const char* name;
        std::function<void()> script;
        const char* line; // expected error line, or "" for none
    };
    const std::vector<Case> cases = {
        {"Error null", [&] { reply(R"({"Error":null})"); }, ""},
        {"the whole reply null", [&] { reply("null"); }, ""},
        {"no Error member", [&] { reply("{}"); }, ""},
        {"Error holds a text", [&] { reply(R"({"Error":"camera 4711 is not docked"})"); },
         "^<3>main:Error sending tag: camera 4711 is not docked$"},
        {"not JSON", [&] { reply("check-out failed"); }, "^<3>main:Error sending tag: decode reply: "},
        {"a bus error", [&] {
             // Puts a good reply back first, since the case before left a text that is not JSON.
             // The injected bus error is then the one reason for the call to fail.
             reply(R"({"Error":null})");
             ASSERT_TRUE(sim->control.inject_error(kIface, "Tag", "org.freedesktop.DBus.Error.Failed", "refused by test"));
         },
         "^<3>main:Error sending tag: .*refused by test"},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.script();
        size_t errors_before = 0;
        // Adds one for each line that begins with the error level. The count is taken before the
        // keys are sent, so errors of earlier cases do not count against this one.
        for (const auto& l : daemon->lines()) errors_before += l.text.rfind("<3>", 0) == 0;
        dev->send(keys({5, 28}));
        ASSERT_TRUE(wait_tags(++n)) << daemon->tail();
        // A failure has a line to wait for; a success logs nothing at error level and needs a
        // second tag as its sign. That branch therefore raises `n` twice.
        if (*c.line) {
            EXPECT_TRUE(daemon->wait_for_line(c.line, 5000ms)) << daemon->tail();
        } else {
            // The next tag's delivery shows that this reply was handled.
            dev->send(keys({28}));
            ASSERT_TRUE(wait_tags(++n));
            size_t errors = 0;
            for (const auto& l : daemon->lines()) errors += l.text.rfind("<3>", 0) == 0;
            EXPECT_EQ(errors, errors_before) << daemon->tail();
        }
    }
}

TEST_F(Quenlo, OverlongTagIsDroppedAndTheNextDelivered)
{
    start();
    // 300 presses of key 2 exceed kMaxTagLength (256) by 44.
    std::vector<uint16_t> many(300, 2);
    dev->send(keys(many));
    dev->send(keys({28}));
    ASSERT_TRUE(daemon->wait_for_line("^<4>input:Tag longer than 256 characters dropped$", 10000ms)) << daemon->tail();
    dev->send(keys({2, 3, 30, 28}));
    ASSERT_TRUE(wait_tags(1)) << daemon->tail();
    // Compares the whole list, not just its last element: a shortened form of the long tag sent as
    // a request would fail here.
    EXPECT_EQ(tags(), std::vector<std::string>{R"({"Tag":"12a"})"});
    // Exactly 256 characters still make a tag.
    dev->send(keys(std::vector<uint16_t>(256, 3)));
    dev->send(keys({28}));
    ASSERT_TRUE(wait_tags(2));
    EXPECT_EQ(tags().back(), R"({"Tag":")" + std::string(256, '2') + R"("})");
}

TEST_F(Quenlo, UnpluggedReaderLogsOnceASecond)
{
    start();
    dev->unplug();
    ASSERT_TRUE(daemon->wait_for_line("^<3>main:Error reading from RFID device: ", 5000ms)) << daemon->tail();
    // With a pause of 1000 ms between failed reads, lines are due at about 0, 1, 2 and 3 seconds,
    // so four are expected. The bounds allow for a slow machine, yet a loop without the pause
    // would far exceed six.
    std::this_thread::sleep_for(3500ms);
    size_t errors = 0;
    for (const auto& l : daemon->lines()) errors += l.text.find("Error reading from RFID device") != std::string::npos;
    EXPECT_GE(errors, 3u);
    EXPECT_LE(errors, 6u);
    EXPECT_FALSE(daemon->status().has_value()) << "the daemon ended";
    // The device is not reopened: plugged back in, it stays unread.
    dev->plug();
    // Longer than one pause, so at least one more failed read falls into it if the old descriptor
    // is still in use.
    std::this_thread::sleep_for(1500ms);
    size_t later = 0;
    for (const auto& l : daemon->lines()) later += l.text.find("Error reading from RFID device") != std::string::npos;
    EXPECT_GT(later, errors);
}

TEST_F(Quenlo, StartFailures)
{
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        const char* line;
    };
    auto with_device = env();
    auto no_bus = with_device;
    // The device mapping is kept and only the bus address points to a socket that does not exist,
    // so the start gets past the reader and fails at the connection.
    no_bus["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + work.file("no-bus");
    const std::vector<Case> cases = {
        {"no reader", {}, "^<3>main:Failed to open RFID device: open /dev/input/rfid: No such file or directory$"},
        {"no bus", no_bus, "^<3>main:Failed to open dbus connection to backend-dm: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h::ProcessOptions o;
        o.argv = {"/usr/bin/quenlo"};
        o.env = c.env;
        auto r = h::run(o, 10000ms);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status.code, 1) << r->out();
        // The output is one string of many lines; multiline lets ^ and $ match at each line
        // instead of only at the ends of the text.
        EXPECT_TRUE(std::regex_search(r->out(), std::regex(c.line, std::regex::multiline))) << r->out();
    }
}

TEST_F(Quenlo, ReplyHeldPastTheCallLimit)
{
    start();
    // The reply is held for 70 s, ten more than kTagCallTimeoutMs, so the client's own limit must
    // end the call.
    ASSERT_TRUE(sim->control.inject_delay(kIface, "Tag", 70000, 1));
    auto t0 = std::chrono::steady_clock::now();
    dev->send(keys({2, 28}));
    // Read while the call waits: the events queue in the device.
    dev->send(keys({3, 28}));
    ASSERT_TRUE(daemon->wait_for_line("^<3>main:Error sending tag: .*[Tt]imeout", 75000ms)) << daemon->tail();
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(waited, 59.0);
    // The upper bound lies below the 70 s delay, so an error that came only with the late reply
    // would not pass.
    EXPECT_LE(waited, 66.0);
    // The second tag arrives although the first failed: a timeout costs one tag and the scan goes
    // on with the queued events.
    ASSERT_TRUE(wait_tags(2, 5000ms)) << daemon->tail();
    EXPECT_EQ(tags().back(), R"({"Tag":"2"})");
}

} // namespace
