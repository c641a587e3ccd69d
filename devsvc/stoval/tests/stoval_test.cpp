// The helmet LED modes against LED files in a temporary directory, failures of those files, and
// the bus object on a private bus.
#include "stoval.h"

#include <gtest/gtest.h>

#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace bwc::stoval;
using namespace std::chrono_literals;

struct Leds {
    std::string dir;
    LedFiles files;
    std::vector<std::pair<int, std::string>> logged;
    Log log = [this](int p, const std::string& t) { logged.emplace_back(p, t); };

    Leds()
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/stoval-XXXXXX";
        dir = mkdtemp(tmpl);
        files = {dir + "/brightness", dir + "/trigger"};
        put(files.brightness, "0");
        put(files.trigger, "none");
    }
    // The files go first because rmdir removes only an empty directory. A test may already have
    // deleted one of them; unlink then just fails and the cleanup goes on.
    ~Leds()
    {
        unlink(files.brightness.c_str());
        unlink(files.trigger.c_str());
        rmdir(dir.c_str());
    }
    static void put(const std::string& path, const std::string& text)
    {
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // when put returns.
        std::ofstream(path, std::ios::trunc) << text;
    }
    static std::string get(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST(StovalModes, EachModeWritesItsFileExactly)
{
    struct Row {
        const char* mode;
        bool done;
        const char* brightness;
        const char* trigger;
    };
    // Brightness is set to "7" before each mode, a value that no mode writes, so "7" in a row
    // means the file was not touched. For "flash" that proves that only the trigger changed; for
    // "On" or "flash " with its trailing space, that nothing was written.
    const Row rows[] = {
        {"on", true, "255", "none"},
        {"off", true, "0", "none"},
        {"flash", true, "7", "onehz"},
        {"On", false, "7", "none"},
        {"ON", false, "7", "none"},
        {"flash ", false, "7", "none"},
        {"", false, "7", "none"},
    };
    for (const auto& row : rows) {
        // Names the mode in a failure message, since the rows share the same assertions.
        SCOPED_TRACE(row.mode);
        // New for each row, so neither file contents nor logged messages carry over and the count
        // of one message below holds for each refused mode.
        Leds leds;
        Leds::put(leds.files.brightness, "7");
        EXPECT_EQ(set_led(leds.files, row.mode, leds.log), row.done);
        EXPECT_EQ(Leds::get(leds.files.brightness), row.brightness);
        EXPECT_EQ(Leds::get(leds.files.trigger), row.trigger);
        if (!row.done) {
            ASSERT_EQ(leds.logged.size(), 1u);
            EXPECT_EQ(leds.logged[0].first, LOG_WARNING);
            EXPECT_EQ(leds.logged[0].second, std::string("Unsupported input: ") + row.mode +
                                                 " (available: [on, off, flash])");
        }
    }
}

// Pins down that "on" writes brightness alone: after "flash" the trigger still reads "onehz".
TEST(StovalModes, FlashThenOnLeavesTheTrigger)
{
    Leds leds;
    ASSERT_TRUE(set_led(leds.files, "flash", leds.log));
    ASSERT_TRUE(set_led(leds.files, "on", leds.log));
    EXPECT_EQ(Leds::get(leds.files.trigger), "onehz");
    EXPECT_EQ(Leds::get(leds.files.brightness), "255");
    EXPECT_TRUE(leds.logged.empty());
}

TEST(StovalFiles, MissingLedAndFailedWriteReturnFalseWithTheError)
{
    Leds leds;
    // The subdirectory "none" is never created, so the open fails. One message is expected because
    // write_file returns before it tries to write.
    LedFiles missing{leds.dir + "/none/brightness", leds.dir + "/none/trigger"};
    EXPECT_FALSE(set_led(missing, "on", leds.log));
    ASSERT_EQ(leds.logged.size(), 1u);
    EXPECT_EQ(leds.logged[0].first, LOG_ERR);
    EXPECT_EQ(leds.logged[0].second,
              "Failed to open file '" + missing.brightness + "': No such file or directory");

    // Cleared so that the count and the index below refer to the second failure alone.
    leds.logged.clear();
    // /dev/full can be opened, but each write to it fails with ENOSPC. This reaches the branch
    // after the write, which a missing file cannot.
    LedFiles full{"/dev/full", "/dev/full"};
    EXPECT_FALSE(set_led(full, "flash", leds.log));
    ASSERT_EQ(leds.logged.size(), 1u);
    EXPECT_EQ(leds.logged[0].second,
              "Failed to write 'onehz' to file '/dev/full': No space left on device");
}

// Answers with whatever verdict the test has set and records the action ids asked for. The message
// is filled in even when the verdict is kAllowed; Service uses it only for a refusal.
struct FakeAuth : Authorizer {
    Verdict verdict = Verdict::kAllowed;
    std::vector<std::string> asked;
    Verdict check(const char*, const char* action_id, std::string& message) override
    {
        asked.emplace_back(action_id);
        message = "not for you";
        return verdict;
    }
};

// Runs the default main context until done() holds or the time is up. The condition is tested
// before the deadline, so a result that arrives in the last round still counts.
bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // FALSE keeps the iteration from blocking when nothing is pending; otherwise the deadline
        // might not be looked at.
        while (g_main_context_iteration(nullptr, FALSE)) {}
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(1ms);
    }
}

TEST(StovalBus, TheMethodIsCheckedAndAnswersWhetherTheWriteWorked)
{
    GTestDBus* tdbus = g_test_dbus_new(G_TEST_DBUS_NONE);
    // Starts a private bus daemon and points the session bus address at it, so G_BUS_TYPE_SESSION
    // below connects there and not to the user's own session.
    g_test_dbus_up(tdbus);
    {
        // The inner block drops the connections and the service before g_test_dbus_down, which
        // waits for the shared session connection to be released.
        bwc::GObjectPtr<GDBusConnection> conn(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        // A separate connection plays the client, so requests really cross the bus. The message
        // bus flag makes it register with the daemon, without which it could not address another
        // connection.
        bwc::GObjectPtr<GDBusConnection> client(g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(tdbus),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
        ASSERT_TRUE(conn && client);
        Leds leds;
        FakeAuth auth;
        Service service(conn.get(), auth, leds.log, leds.files);
        ASSERT_TRUE(service.start());

        // "" and the reply's boolean, or the D-Bus error name.
        auto call = [&](const char* mode) {
            struct Out {
                bool done = false;
                std::string result;
            } out;
            // Asynchronous on purpose: the service's handler runs from this same thread's main
            // context, so a blocking call would wait for a reply that nobody could produce. The
            // service is addressed by its unique name, as this test requests no well-known one.
            g_dbus_connection_call(
                client.get(), g_dbus_connection_get_unique_name(conn.get()), kObjectPath,
                kInterface, "SetRQ5804LED", g_variant_new("(s)", mode), G_VARIANT_TYPE("(b)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                [](GObject* src, GAsyncResult* res, gpointer p) {
                    auto* o = static_cast<Out*>(p);
                    GError* e = nullptr;
                    GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &e);
                    if (v) {
                        gboolean b = FALSE;
                        g_variant_get(v, "(b)", &b);
                        o->result = b ? "true" : "false";
                        g_variant_unref(v);
                    } else {
                        // Null if the error did not come from the other side, such as a local
                        // timeout; the plain message is returned then.
                        char* name = g_dbus_error_get_remote_error(e);
                        o->result = name ? name : e->message;
                        g_free(name);
                        g_error_free(e);
                    }
                    o->done = true;
                },
                &out);
            EXPECT_TRUE(pump([&] { return out.done; }, 5s));
            return out.result;
        };

        EXPECT_EQ(call("on"), "true");
        EXPECT_EQ(Leds::get(leds.files.brightness), "255");
        // An unknown mode passes the authorization and comes back as a normal false, not as a
        // D-Bus error.
        EXPECT_EQ(call("blink"), "false");
        auth.verdict = Authorizer::Verdict::kDenied;
        EXPECT_EQ(call("off"), kErrorUnauthorized);
        auth.verdict = Authorizer::Verdict::kFailed;
        EXPECT_EQ(call("off"), kErrorInternal);
        EXPECT_EQ(Leds::get(leds.files.brightness), "255") << "a refused call writes nothing";
        auth.verdict = Authorizer::Verdict::kAllowed;
        // With brightness deleted, "off" fails at the open, while "flash" still works because it
        // needs only the trigger file.
        unlink(leds.files.brightness.c_str());
        EXPECT_EQ(call("off"), "false") << "the LED is gone; the service keeps serving";
        EXPECT_EQ(call("flash"), "true");
        // The calls are "on", "blink", "off" three times and "flash", which makes six. Refused
        // calls and the unknown mode count too, since the check runs before the mode is read.
        EXPECT_EQ(auth.asked.size(), 6u);
        for (const auto& a : auth.asked) EXPECT_EQ(a, kSetLedAction);
    }
    g_test_dbus_down(tdbus);
    g_object_unref(tdbus);
}

} // namespace
