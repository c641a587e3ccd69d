// The installed lumbrin in the sandbox: each start-up step's dependency failing (exit status, the
// step's line, event 7 at the LED controller; no feedback for a failed key device), the daemon
// disabled by policy, and the running daemon driven through the mocked key device: the Apache of
// the companion web bed, the simulated access point and DHCP server, the real plimsor.
#include "daemon_bed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace {

using namespace lumbrin::daemonbed;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One start that fails: what breaks the dependency, the line on standard error.
struct StartFailure {
    const char* step;
    std::function<void(Bed&)> breakit;
    const char* line;
    bool keys = true;
    bool feedback = true;
};

TEST(LumbrinDaemon, EachStartUpStepFailsWithItsLineAndTheErrorEvent)
{
    const StartFailure cases[] = {
        {"buttons: no key device", [](Bed&) {}, "Unable to initialise MMI backend: ", false, false},
        {"configuration missing", [](Bed&) { fs::remove(cfg_path()); }, "Unable to parse configuration: "},
        {"configuration without undocking link", [](Bed&) { fs::remove(kDefaultTarget); },
         "Unable to parse configuration: "},
        {"status file unreadable", [](Bed&) { write_file(kStatusFile, "{ not json"); },
         "Could not initialise device map: "},
        {"device map: a request and a paired device of one connection",
         [](Bed&) {
             edit_cfg([](json_t* doc) {
                 json_t* req = json_array_get(json_object_get(doc, "PairingRequests"), 0);
                 json_array_append_new(json_object_get(doc, "PairedDevices"),
                                       json_pack("{s:O, s:I, s:s, s:s, s:s}", "LDXConnectionID",
                                                 json_object_get(req, "LDXConnectionID"), "PairingTimestamp",
                                                 json_int_t(time(nullptr) - 60), "LDXUserID", "u",
                                                 "DeviceFriendlyName", "p", "LDXClientCert",
                                                 b64(read_file(phone_pem(0))).c_str()));
             });
         },
         "Could not initialise device map: "},
        {"Wi-Fi: no access point configured",
         [](Bed&) { edit_cfg([](json_t* doc) { json_object_del(doc, "AccessPoint"); }); },
         "Unable to initiailise WiFI backend: "},
        {"Wi-Fi: no device wlan0",
         [](Bed&) { ASSERT_EQ(std::system("ip link delete wlan0"), 0); },
         "Unable to initiailise WiFI backend: failed to obtain carnowd device for wlan0"},
        {"web server: its certificate directory cannot be made",
         [](Bed&) {
             fs::remove_all("/run/apache2");
             write_file("/run/apache2", "");
         },
         "Unable to initialise webserver: "},
        {"request handler: the socket's directory is a file",
         [](Bed&) {
             fs::remove_all("/run/lumbrin");
             write_file("/run/lumbrin", "");
         },
         "Unable to setup request handler: "},
    };
    for (const StartFailure& c : cases) {
        SCOPED_TRACE(c.step);
        Bed bed;
        bed.start(1);
        fs::remove(kStatusFile);
        fs::create_directories("/run/apache2");
        fs::create_directories("/run/lumbrin");
        c.breakit(bed);
        bed.clear_calls();
        auto p = bed.lumbrin({}, c.keys);
        ASSERT_TRUE(p);
        auto st = p->wait(30s);
        ASSERT_TRUE(st) << p->tail(20);
        EXPECT_EQ(st->code, 1) << st->describe();
        EXPECT_TRUE(p->has_line("^" + std::string(c.line), h::Stream::Err)) << p->tail(20);
        if (c.feedback)
            EXPECT_THAT(bed.led_calls(), ElementsAre(kEvent7));
        else
            EXPECT_TRUE(bed.led_calls().empty());
        // Nothing was switched on on the way.
        EXPECT_EQ(bed.calls("com.norv.Morrant1", "Enable").size(), 0u);
        EXPECT_EQ(bed.calls("com.norv.Pordane", "StartService").size(), 0u);
        fs::remove_all("/run/apache2");
        fs::remove_all("/run/lumbrin");
    }
}

TEST(LumbrinDaemon, DisabledByPolicyEndsWithEvent0BeforeAnyNetworkOrWebServerCall)
{
    Bed bed;
    bed.start(1);
    edit_cfg([](json_t* doc) { json_object_set_new(doc, "Enabled", json_false()); });
    bed.clear_calls();
    auto p = bed.lumbrin();
    ASSERT_TRUE(p);
    auto st = p->wait(30s);
    ASSERT_TRUE(st) << p->tail(20);
    EXPECT_TRUE(st->success()) << st->describe();
    EXPECT_TRUE(p->has_line("Lumbrin is disabled by policy. Terminating"));
    EXPECT_THAT(bed.led_calls(), ElementsAre(kEvent0));
    // Only the LED controller heard from it: no access point, DHCP, channel or unit call.
    for (const auto& c : bed.all_calls("")) EXPECT_EQ(c, "com.norv.LEDController.ReplaceState");
    EXPECT_FALSE(fs::exists("/run/apache2/cert/server.pem"));
}

// A running daemon (event 1 seen) with `phones` pairing requests.
struct Running {
    explicit Running(int phones, const std::vector<std::string>& extra = {})
    {
        bed.start(phones);
        fs::create_directories("/run/lumbrin");
        daemon = bed.lumbrin(extra);
        if (!daemon) return;
        if (!daemon->wait_for_line("Starting main loop", 30s)) ADD_FAILURE() << daemon->tail(30);
        if (!h::wait_until([&] { return bed.led_calls().size() == 1; }, 10s)) ADD_FAILURE() << "no event 1";
        EXPECT_THAT(bed.led_calls(), ElementsAre(kEvent1));
        // Start-up left the access point and its DHCP server off.
        EXPECT_THAT(bed.calls("com.norv.Morrant1", "Disable"), ElementsAre("()"));
        bed.clear_calls();
    }
    bool ap_enabled() const
    {
        auto v = bed.sim_->control.value("network.wlan0.Enabled");
        return v && g_variant_get_boolean(v->get());
    }
    Bed bed;
    std::unique_ptr<h::Process> daemon;
};

TEST(LumbrinDaemon, KeysWithNeitherRequestsNorDevicesDoNothingAtAll)
{
    Running r(0);
    ASSERT_TRUE(r.daemon);
    r.bed.toggle();
    EXPECT_TRUE(r.daemon->wait_for_line("No pairing requests or devices, ignoring WiFi activtion", 10s));
    g_usleep(300 * 1000);
    EXPECT_TRUE(r.bed.all_calls("").empty());
    EXPECT_TRUE(r.bed.beeper_->written().empty());
    EXPECT_TRUE(r.bed.vibrator_->written().empty());
    EXPECT_FALSE(r.ap_enabled());
}

TEST(LumbrinDaemon, KeysSwitchOnWebServerAccessPointAndDhcpThenOnlyBeepWhenOn)
{
    Running r(1);
    ASSERT_TRUE(r.daemon);
    r.bed.toggle();
    ASSERT_TRUE(r.daemon->wait_for_line("WiFi access point 'BWC-0001' is now enabled", 20s)) << r.daemon->tail(30);
    EXPECT_TRUE(r.ap_enabled());
    EXPECT_TRUE(fs::exists("/run/apache2/httpd-running"));
    EXPECT_THAT(r.bed.calls("com.norv.Pordane", "StartService"), ElementsAre("('httpd',)"));
    // The DHCP server: SetMode(0), then Enable.
    std::vector<std::string> dhcp;
    for (const auto& c : r.bed.all_calls("com.norv.Morrant1")) dhcp.push_back(c);
    EXPECT_THAT(dhcp, ElementsAre("com.norv.Morrant1.SetMode", "com.norv.Morrant1.Enable"));
    EXPECT_THAT(r.bed.calls("com.norv.Morrant1", "SetMode"), ElementsAre("(uint32 0,)"));
    // The collectors ran at once.
    EXPECT_TRUE(h::wait_until([&] { return !r.bed.calls("com.norv.Storage", "GetDiskFullSlackSize").empty(); }, 10s));
    // Pairing indication (a valid request, window open, AP on), then event 3 with its beep and buzz.
    EXPECT_TRUE(h::wait_until([&] { return r.bed.led_calls().size() >= 2; }, 10s));
    EXPECT_THAT(r.bed.led_calls(), ElementsAre(kEvent2, kEvent3));
    EXPECT_TRUE(r.bed.beeper_->wait_written(1, 10s));
    EXPECT_TRUE(r.bed.vibrator_->wait_written(1, 10s));

    // SIGUSR1 prints the access point as last read.
    ASSERT_TRUE(r.daemon->signal(SIGUSR1));
    // Standard output and standard error are read apart: look for both lines in any order.
    EXPECT_TRUE(h::wait_until([&] { return r.daemon->has_line("Caught SIGUSR1, dumping state"); }, 10s));
    EXPECT_TRUE(h::wait_until([&] { return r.daemon->has_line("^  AP Active:  yes$", h::Stream::Out); }, 10s))
        << r.daemon->tail(20);
    EXPECT_FALSE(r.daemon->has_line("correct horse")) << "the passphrase is never printed";

    // Already on: event 3 only.
    r.bed.clear_calls();
    const size_t beeps = r.bed.beeper_->written().size();
    r.bed.toggle();
    ASSERT_TRUE(r.daemon->wait_for_line("WiFi AP was already active", 10s));
    EXPECT_TRUE(h::wait_until([&] { return r.bed.led_calls().size() == 1; }, 10s));
    EXPECT_THAT(r.bed.led_calls(), ElementsAre(kEvent3));
    EXPECT_TRUE(r.bed.beeper_->wait_written(beeps + 1, 10s));
    EXPECT_TRUE(r.bed.calls("com.norv.Pordane", "StartService").empty());
    EXPECT_TRUE(r.bed.all_calls("com.norv.Morrant1").empty());

    // SIGTERM: the access point and the DHCP server go off, the web server's files and the socket go, exit 0.
    r.bed.clear_calls();
    auto st = r.daemon->terminate(30s);
    EXPECT_TRUE(st.success()) << st.describe() << r.daemon->tail(30);
    EXPECT_FALSE(r.ap_enabled());
    EXPECT_THAT(r.bed.calls("com.norv.Morrant1", "Disable"), ElementsAre("()"));
    for (const char* f : {"/run/apache2/cert/server.pem", "/run/apache2/cert/server.key",
                          "/run/apache2/cert/client-bundle.crt", "/run/apache2/ldx_access.def",
                          "/run/lumbrin/lumbrin.socket"})
        EXPECT_FALSE(fs::exists(f)) << f;
    // Event 0 after the status write, and once more in the teardown.
    EXPECT_THAT(r.bed.led_calls(), ElementsAre(kEvent0, kEvent0));
}

TEST(LumbrinDaemon, AFailingDhcpEnableSwitchesTheAccessPointAndWebServerOffAgain)
{
    Running r(1);
    ASSERT_TRUE(r.daemon);
    ASSERT_TRUE(r.bed.sim_->control.inject_error("com.norv.Morrant1", "Enable", "com.norv.Morrant1.Error.Failed"));
    r.bed.toggle();
    ASSERT_TRUE(r.daemon->wait_for_line("Could not enable AP: ", 20s)) << r.daemon->tail(30);
    EXPECT_TRUE(h::wait_until([&] { return !r.bed.led_calls().empty(); }, 10s));
    EXPECT_THAT(r.bed.led_calls(), ElementsAre(kEvent7));
    EXPECT_FALSE(r.ap_enabled());
    EXPECT_FALSE(fs::exists("/run/apache2/httpd-running"));
    EXPECT_THAT(r.bed.all_calls("com.norv.Morrant1"),
                ElementsAre("com.norv.Morrant1.SetMode", "com.norv.Morrant1.Enable", "com.norv.Morrant1.Disable"));
    EXPECT_THAT(r.bed.calls("com.norv.Pordane", "StopService"), ElementsAre("('httpd',)"));
    EXPECT_FALSE(r.bed.sim_->control.calls("com.norv.Storage", "GetDiskFullSlackSize").value().size());

    // A later press tries again and succeeds.
    r.bed.clear_calls();
    r.bed.toggle();
    ASSERT_TRUE(r.daemon->wait_for_line("WiFi access point 'BWC-0001' is now enabled", 20s)) << r.daemon->tail(30);
    EXPECT_TRUE(r.ap_enabled());
}

} // namespace
