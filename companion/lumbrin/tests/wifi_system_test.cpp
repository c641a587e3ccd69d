// The Wi-Fi access point module against the simulated platform in the sandbox: "wlan0" is a veth
// of the sandbox's network namespace (found by libcarnow through the kernel), the access point's
// values and the manual active list live in sim-platform's network service, the channel service
// and the DHCP server (morrant's object) are sim-platform's too. Each case reads back what the
// platform holds and which calls it saw, in order.
#include "companion/lumbrin/ldx_util.h"
#include "companion/lumbrin/ldx_wifi.h"
#include "companion/lumbrin/tests/testutil.h"
#include "settings/testsupport/log_capture.h"
#include "sim/platform/control/testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace lumbrin;
using lumbrin::testing::ErrorGuard;
using bwc::Variant;

// Expected in the calls to the network daemon and in its stored value, but in no captured log line
// and not in the dump.
constexpr const char* kPassphrase = "s3cret-Passphrase!";
constexpr const char* kAp = "com.norv.Net.AccessPoint";
constexpr const char* kDhcp = "com.norv.Morrant1";

// The defaults form a valid configuration, so a case changes only the value it is about. The fixed
// channel 6 keeps the channel service out of tests that do not concern it; 0 would ask it. The
// struct's order (SSID, passphrase, hidden, channel) differs from the order of these parameters.
ldx_wifi_config config(const std::string& ssid = "LDX-CAM", int32_t channel = 6, bool hidden = false,
                       const std::string& passphrase = kPassphrase)
{
    return ldx_wifi_config{ssid, passphrase, hidden, channel};
}

// All tests share one simulator and one wlan0, so isolation comes from SetUp, which writes each
// platform value back before a test, and from TearDown, which frees the module. Table tests call
// SetUp again for every row, and rows that start the module successfully also free it, since a
// second start is refused while a back end exists. Expectations are read through the control
// connection, not from the module alone.
class Wifi : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A veth exists only as a pair, so phone0 is just the required other end. The device must
        // be there before the module starts, or the start fails as in StartWithoutTheDeviceFails.
        ASSERT_EQ(std::system("ip link add wlan0 type veth peer name phone0 && ip link set wlan0 up"), 0);
        auto sim = bwc::sim::start_sim({"--enable", "morrant"});
        ASSERT_TRUE(sim) << sim.error().message();
        sim_ = new bwc::sim::RunningSim(std::move(*sim));
    }
    static void TearDownTestSuite()
    {
        delete sim_;
        sim_ = nullptr;
    }
    void SetUp() override
    {
        auto& c = ctl();
        // Errors and delays injected by an earlier test or table row would otherwise hit this one.
        ASSERT_TRUE(c.clear_injections());
        set("network.wlan0.ApSupport", g_variant_new_boolean(TRUE));
        set("network.wlan0.Enabled", g_variant_new_boolean(FALSE));
        set("network.wlan0.Ssid", g_variant_new_string(""));
        set("network.wlan0.Hidden", g_variant_new_boolean(FALSE));
        set("network.wlan0.AuthMode", g_variant_new_uint32(0));
        set("network.wlan0.Passphrase", g_variant_new_string(""));
        set("network.wlan0.Band", g_variant_new_uint32(0));
        set("network.wlan0.Channel", g_variant_new_uint32(1));
        set_manual({});
        // An empty map takes back every scripted return code, so the network daemon's methods
        // succeed again.
        set_codes({});
        set("acs.Channel", g_variant_new_int16(6));
        set("morrant.wlan0.Enabled", g_variant_new_boolean(FALSE));
        // Comes last, so that nothing that happened before this point shows in the call lists a
        // test compares.
        ASSERT_TRUE(c.clear_calls());
    }
    void TearDown() override { ldx_wifi_free(); }

    static bwc::sim::Control& ctl() { return sim_->control; }
    static void set(const std::string& key, GVariant* v)
    {
        auto st = ctl().set_value(key, v);
        // A failed ASSERT leaves only this helper. The test is marked as failed, but the caller
        // carries on with its next line.
        ASSERT_TRUE(st) << key << ": " << st.error().message();
    }
    static Variant get(const std::string& key)
    {
        auto v = ctl().value(key);
        EXPECT_TRUE(v) << key;
        return v ? *v : Variant();
    }
    // The string belongs to the temporary Variant, which lives until the end of the statement; by
    // then the returned std::string has its own copy. The three typed readers need the exact type,
    // so Channel and AuthMode go through get_u and not through a signed reader.
    static std::string get_s(const std::string& key) { return g_variant_get_string(get(key).get(), nullptr); }
    static bool get_b(const std::string& key) { return g_variant_get_boolean(get(key).get()); }
    static uint32_t get_u(const std::string& key) { return g_variant_get_uint32(get(key).get()); }
    static void set_manual(const std::vector<std::string>& list)
    {
        GVariantBuilder b;
        // Naming the type up front makes an empty list valid. GLib could not infer an element type
        // from a builder that received no items.
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        for (auto& s : list) g_variant_builder_add(&b, "s", s.c_str());
        set("network.ManualActiveDevices", g_variant_builder_end(&b));
    }
    static std::vector<std::string> manual() { return bwc::sim::strv_value(ctl(), "network.ManualActiveDevices"); }
    // Library return codes the network daemon answers, by method.
    static void set_codes(const std::map<std::string, uint32_t>& codes)
    {
        // The map is replaced as a whole, so a code set earlier disappears unless it is listed
        // again.
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{su}"));
        for (auto& [m, code] : codes) g_variant_builder_add(&b, "{su}", m.c_str(), code);
        set("network.ReturnCodes", g_variant_builder_end(&b));
    }
    // "Method" for each call of `iface` in order (the access point's getters left out).
    static std::vector<std::string> calls_of(const std::string& iface, bool with_getters = false)
    {
        std::vector<std::string> out;
        auto calls = ctl().calls(iface, "");
        EXPECT_TRUE(calls);
        if (!calls) return out;
        // These methods only read. Leaving them out keeps the expected lists to calls that change
        // something, whatever number of times the module reads the state.
        static const std::vector<std::string> getters = {"HasSupport", "IsEnabled", "GetSsid", "IsSsidHidden",
                                                         "GetAuthMode", "GetChannelConfiguration",
                                                         "GetManualActiveDevices"};
        for (auto& c : *calls) {
            const bool getter = std::find(getters.begin(), getters.end(), c.method) != getters.end();
            // The arguments appear in GVariant's text form, which the expected strings have to
            // follow: a tuple of one has a trailing comma, as in Disable('wlan0',), and unsigned
            // numbers carry their type, as in uint32 6.
            if (with_getters || !getter) out.push_back(c.method + c.args.print());
        }
        return out;
    }
    // Unlike calls_of, nothing is filtered here, so a call of any kind to the DHCP server would
    // show in the comparison. A call without arguments prints as "Disable()".
    static std::vector<std::string> dhcp_calls()
    {
        std::vector<std::string> out;
        auto calls = ctl().calls(kDhcp, "");
        EXPECT_TRUE(calls);
        if (calls) {
            for (auto& c : *calls) out.push_back(c.method + c.args.print());
        }
        return out;
    }
    // Starts the module and then drops the calls the start made, so the test sees only those of
    // the step it examines. Code scripted to fail must be set after this, because the start itself
    // reads the state and sends Disable.
    void init_ok(const ldx_wifi_config& cfg = config())
    {
        ErrorGuard e;
        ASSERT_TRUE(ldx_wifi_init_backend(cfg, e.out())) << e.text();
        ASSERT_TRUE(ctl().clear_calls());
    }

    static bwc::sim::RunningSim* sim_;
};
// The member is declared in the class without inline, so it needs this single definition outside.
bwc::sim::RunningSim* Wifi::sim_ = nullptr;

// ---- start ---------------------------------------------------------------------------------

TEST_F(Wifi, StartConfiguresTheAccessPointSwitchedOffWithWpa2AndSendsDisable)
{
    // Created before the start, because the message checked further down is logged during it.
    settings_test::LogCapture log("lumbrin");
    ErrorGuard e;
    ASSERT_TRUE(ldx_wifi_init_backend(config("LDX-CAM", 6, true), e.out())) << e.text();
    // SetUp left an empty SSID, channel 1, a visible network and authentication mode 0, so these
    // values can only come from the start. The band was 0 before and stays 0.
    EXPECT_EQ(get_s("network.wlan0.Ssid"), "LDX-CAM");
    EXPECT_EQ(get_u("network.wlan0.Channel"), 6u);
    EXPECT_EQ(get_u("network.wlan0.Band"), 0u);
    EXPECT_TRUE(get_b("network.wlan0.Hidden"));
    EXPECT_EQ(get_u("network.wlan0.AuthMode"), 1u);
    EXPECT_EQ(get_s("network.wlan0.Passphrase"), kPassphrase);
    EXPECT_FALSE(get_b("network.wlan0.Enabled"));
    // The access point was off already: switching it off again is still sent, with the DHCP server.
    EXPECT_EQ(calls_of(kAp), (std::vector<std::string>{
                                 "SetSsid('wlan0', 'LDX-CAM')", "SetChannelConfiguration('wlan0', uint32 0, uint32 6)",
                                 "SetSsidHidden('wlan0', true)",
                                 std::string("SetAuthModeWpaPersonalPsk('wlan0', '") + kPassphrase + "')",
                                 "Disable('wlan0',)"}));
    EXPECT_EQ(dhcp_calls(), (std::vector<std::string>{"Disable()"}));
    EXPECT_TRUE(log.contains(G_LOG_LEVEL_MESSAGE, "Configured WiFI AP with hidden SSID='LDX-CAM' using WPA2 on channel 6"));
    ldx_wifi_ap_info info;
    ASSERT_TRUE(ldx_wifi_last_info(&info));
    EXPECT_EQ(info.device, "wlan0");
    EXPECT_EQ(info.ssid, "LDX-CAM");
    EXPECT_EQ(info.channel, 6u);
    EXPECT_GT(info.refreshed, 0);
    EXPECT_EQ(ldx_wifi_retrieve_state(), LDX_WIFI_STATE_INACTIVE);
}

TEST_F(Wifi, StartAgainSetsOnlyWhatDiffersAndThePassphrase)
{
    init_ok(config("LDX-CAM", 6));
    // Freeing the module leaves the SSID, channel and other settings in the network daemon, which
    // is what the second start compares its configuration with.
    ldx_wifi_free();
    ASSERT_TRUE(ctl().clear_calls());
    ErrorGuard e;
    ASSERT_TRUE(ldx_wifi_init_backend(config("LDX-CAM", 11), e.out())) << e.text();
    // Channel 11 differs from the stored 6 and is sent, while the equal SSID and hidden flag are
    // not. The passphrase is sent again although it is unchanged, as none of the getters listed in
    // calls_of returns it, and Disable follows in any case.
    EXPECT_EQ(calls_of(kAp), (std::vector<std::string>{
                                 "SetChannelConfiguration('wlan0', uint32 0, uint32 11)",
                                 std::string("SetAuthModeWpaPersonalPsk('wlan0', '") + kPassphrase + "')",
                                 "Disable('wlan0',)"}));
}

TEST_F(Wifi, ChannelChoice)
{
    // Channels 1, 6 and 14 are used as configured without a question to the service. A configured
    // 0 asks it once: the answer 3 is taken, while 0, -4 and an error all fall back to channel 10.
    struct Case {
        const char* name;
        int32_t configured;
        std::function<void()> acs;  // scripts the channel service
        uint32_t channel;           // 0: refused
        int acs_calls;
    };
    const std::vector<Case> cases = {
        {"configured 6", 6, [] {}, 6, 0},
        {"configured 1", 1, [] {}, 1, 0},
        {"configured 14", 14, [] {}, 14, 0},
        {"0, service answers 3", 0, [] { set("acs.Channel", g_variant_new_int16(3)); }, 3, 1},
        {"0, service answers 0", 0, [] { set("acs.Channel", g_variant_new_int16(0)); }, 10, 1},
        {"0, service answers -4", 0, [] { set("acs.Channel", g_variant_new_int16(-4)); }, 10, 1},
        {"0, service fails", 0,
         [] { ASSERT_TRUE(ctl().inject_error("com.norv.bwc.ACS", "GetBestChannel", "com.norv.bwc.ACS.Error.Failed")); },
         10, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // GoogleTest calls SetUp once per test, not per row. Resetting the channel to 1 here
        // matters because three rows in succession expect 10 and could otherwise pass on the value
        // left by the row before.
        SetUp();
        // Must follow SetUp, which puts the service's answer back to 6 and clears injected errors.
        c.acs();
        settings_test::LogCapture log("lumbrin");
        ErrorGuard e;
        ASSERT_TRUE(ldx_wifi_init_backend(config("LDX-CAM", c.configured), e.out())) << e.text();
        EXPECT_EQ(get_u("network.wlan0.Channel"), c.channel);
        auto acs = ctl().calls("com.norv.bwc.ACS", "GetBestChannel");
        ASSERT_TRUE(acs);
        // An ASSERT, since front() below would be undefined on an empty list.
        ASSERT_EQ(int(acs->size()), c.acs_calls);
        if (c.acs_calls) {
            EXPECT_EQ(acs->front().args.print(), "('wlan0',)");
        }
        // Compares two booleans, so the warning must appear when the call fails and must be absent
        // in the other rows, including those where the service answers with an unusable number.
        EXPECT_EQ(log.contains(G_LOG_LEVEL_WARNING, "Error: failed to fetch ACS channel: "),
                  std::string(c.name) == "0, service fails");
        // Without this the next row's start would be refused, as the back end would still be
        // there.
        ldx_wifi_free();
    }
}

TEST_F(Wifi, StalledChannelServiceGivesChannel10AfterTenSeconds)
{
    // The reply would come after 11 seconds, one second later than the module is prepared to wait.
    ASSERT_TRUE(ctl().inject_delay("com.norv.bwc.ACS", "GetBestChannel", 11000));
    settings_test::LogCapture log("lumbrin");
    const gint64 start = g_get_monotonic_time();
    ErrorGuard e;
    ASSERT_TRUE(ldx_wifi_init_backend(config("LDX-CAM", 0), e.out())) << e.text();
    const gint64 took_ms = (g_get_monotonic_time() - start) / 1000;
    // The service would have answered 6, the value from SetUp, so 10 shows that the late answer
    // was not used.
    EXPECT_EQ(get_u("network.wlan0.Channel"), 10u);
    EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING, "Error: failed to fetch ACS channel: "));
    // The lower bound gives 100 ms for timer rounding. The upper one stays below the injected
    // 11000 ms, so a start that waited for the reply would fail here.
    EXPECT_GE(took_ms, 9900);
    EXPECT_LT(took_ms, 10900);
}

TEST_F(Wifi, StartRefusals)
{
    struct Case {
        const char* name;
        ldx_wifi_config cfg;
        // Runs after SetUp and scripts the failure; it is empty where the configuration alone
        // causes the refusal.
        std::function<void()> platform;
        int code;
        // Compared as a whole, so the context put in front by each layer is fixed along with the
        // wording of the cause.
        std::string message;
    };
    const std::string ssid32(32, 'a');
    // One byte more than the 32 that the Wi-Fi standard allows for an SSID.
    const std::string ssid33(33, 'a');
    // Scripted codes come back in hexadecimal: 10 for GetAuthMode is reported as 0xa and 11 for
    // GetChannelConfiguration as 0xb. The D-Bus error on HasSupport reaches the module as library
    // code 0x1. The row for the hidden setter asks for a hidden network because SetUp leaves it
    // visible, and the setter is sent only for a difference. The SSID with a NUL is built with its
    // length, 5, or it would end after "ab".
    const std::vector<Case> cases = {
        {"channel 15", config("LDX-CAM", 15), [] {}, kWifiErrorInvalid,
         "could not perform initial config, invalid WiFi channel 15"},
        {"channel -1", config("LDX-CAM", -1), [] {}, kWifiErrorInvalid,
         "could not perform initial config, invalid WiFi channel -1"},
        {"33-byte SSID", config(ssid33), [] {}, kWifiErrorInvalid, "could not perform initial config, invalid SSID"},
        {"non-ASCII SSID", config("caf\xc3\xa9"), [] {}, kWifiErrorInvalid,
         "could not perform initial config, invalid SSID"},
        {"no SSID", config(""), [] {}, kWifiErrorInvalid, "could not perform initial config, invalid SSID"},
        {"SSID with a NUL", config(std::string("ab\0cd", 5)), [] {}, kWifiErrorInvalid,
         "could not perform initial config, invalid SSID"},
        {"empty passphrase", config("LDX-CAM", 6, false, ""), [] {}, kWifiErrorInvalid,
         "could not perform initial config, invalid WPA2 passphrase"},
        {"no AP support", config(), [] { set("network.wlan0.ApSupport", g_variant_new_boolean(FALSE)); },
         kWifiErrorNoApSupport, "device 'wlan0' does not support AP mode"},
        {"support check fails", config(), [] { set_codes({{"HasSupport", 5}}); }, kWifiErrorLibrary,
         "could not check AP support for 'wlan0' (0x5)"},
        {"network daemon unreachable", config(),
         [] { ASSERT_TRUE(ctl().inject_error(kAp, "HasSupport", "org.freedesktop.DBus.Error.NoReply")); },
         kWifiErrorLibrary, "could not check AP support for 'wlan0' (0x1)"},
        {"SSID setter", config(), [] { set_codes({{"SetSsid", 0x2a}}); }, kWifiErrorLibrary,
         "could not perform initial config, failed to set 'SSID' code=0x2a"},
        {"channel setter", config(), [] { set_codes({{"SetChannelConfiguration", 0x11}}); }, kWifiErrorLibrary,
         "could not perform initial config, failed to set 'channel/band' code=0x11"},
        {"hidden setter", config("LDX-CAM", 6, true), [] { set_codes({{"SetSsidHidden", 0x12}}); },
         kWifiErrorLibrary, "could not perform initial config, failed to set 'SSID hidden' code=0x12"},
        {"auth setter", config(), [] { set_codes({{"SetAuthModeWpaPersonalPsk", 0x13}}); }, kWifiErrorLibrary,
         "could not perform initial config, failed to set 'auth mode' code=0x13"},
        {"disable", config(), [] { set_codes({{"Disable", 0x14}}); }, kWifiErrorLibrary,
         "could not perform initial config, failed to set 'AP disabled' code=0x14"},
        {"enabled read", config(), [] { set_codes({{"IsEnabled", 7}}); }, kWifiErrorLibrary,
         "could not perform initial config, unable to fetch existing state, failed to retrieve 'enabled state' "
         "from libcarnow (0x7)"},
        {"SSID read", config(), [] { set_codes({{"GetSsid", 8}}); }, kWifiErrorLibrary,
         "could not perform initial config, unable to fetch existing state, failed to retrieve 'current SSID' "
         "from libcarnow (0x8)"},
        {"hidden read", config(), [] { set_codes({{"IsSsidHidden", 9}}); }, kWifiErrorLibrary,
         "could not perform initial config, unable to fetch existing state, failed to retrieve 'SSID hidden' "
         "from libcarnow (0x9)"},
        {"auth read", config(), [] { set_codes({{"GetAuthMode", 10}}); }, kWifiErrorLibrary,
         "could not perform initial config, unable to fetch existing state, failed to retrieve "
         "'authentication mode' from libcarnow (0xa)"},
        {"channel read", config(), [] { set_codes({{"GetChannelConfiguration", 11}}); }, kWifiErrorLibrary,
         "could not perform initial config, unable to fetch existing state, failed to retrieve 'band/channel' "
         "from libcarnow (0xb)"},
        {"DHCP server refuses Disable", config(),
         [] { ASSERT_TRUE(ctl().inject_error(kDhcp, "Disable", "org.freedesktop.DBus.Error.AccessDenied", "no right")); },
         kWifiErrorLibrary,
         "could not perform initial config, unable to enable DHCPv4 server, disable DHCPv4 server failed, "
         "GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: no right"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // There is no ldx_wifi_free in this loop, so each row also relies on the refusal before it
        // having left no back end behind.
        SetUp();
        c.platform();
        settings_test::LogCapture log("lumbrin");
        ErrorGuard e;
        EXPECT_FALSE(ldx_wifi_init_backend(c.cfg, e.out()));
        ASSERT_NE(e.e, nullptr);
        EXPECT_EQ(e.e->domain, ldx_wifi_quark());
        EXPECT_EQ(e.e->code, c.code);
        EXPECT_EQ(e.text(), c.message);
        // Nothing is left set up: the state is unknown and the next start may go ahead.
        EXPECT_EQ(ldx_wifi_retrieve_state(), LDX_WIFI_STATE_UNKNOWN);
        // With a null pointer only the return value is of interest: whether there is any
        // information to give.
        EXPECT_FALSE(ldx_wifi_last_info(nullptr));
        for (auto level : {G_LOG_LEVEL_MESSAGE, G_LOG_LEVEL_WARNING, G_LOG_LEVEL_DEBUG})
            for (auto& line : log.at(level)) {
                // The setters receive the passphrase, so a failure message that quoted their
                // arguments would show up here. Message, warning and debug levels are all
                // searched.
                EXPECT_EQ(line.find(kPassphrase), std::string::npos) << line;
            }
    }
    // After all the refusals, an ordinary start on a reset platform must still succeed.
    SetUp();
    init_ok();
}

TEST_F(Wifi, StartSecondTimeIsRefused)
{
    init_ok();
    ErrorGuard e;
    // The configuration is the same as the running one, so the refusal comes from the existing
    // back end and not from a difference in values.
    EXPECT_FALSE(ldx_wifi_init_backend(config(), e.out()));
    EXPECT_EQ(ldx_wifi_retrieve_state(), LDX_WIFI_STATE_INACTIVE);  // the first back end stays
}

TEST_F(Wifi, StartWithoutTheDeviceFails)
{
    // Deleting one end of a veth removes its peer too, which is why the whole pair can be created
    // again below.
    ASSERT_EQ(std::system("ip link del wlan0"), 0);
    ErrorGuard e;
    EXPECT_FALSE(ldx_wifi_init_backend(config(), e.out()));
    EXPECT_EQ(e.text(), "failed to obtain carnowd device for wlan0 (0x2)");
    // Later tests use the same device. The checks above are EXPECTs, so this line is reached even
    // when one of them fails.
    ASSERT_EQ(std::system("ip link add wlan0 type veth peer name phone0 && ip link set wlan0 up"), 0);
}

// ---- switching -----------------------------------------------------------------------------

TEST_F(Wifi, SwitchOnThenOff)
{
    init_ok();
    ErrorGuard e;
    ASSERT_TRUE(ldx_wifi_set_ap_enabled(true, e.out())) << e.text();
    EXPECT_TRUE(get_b("network.wlan0.Enabled"));
    EXPECT_TRUE(get_b("morrant.wlan0.Enabled"));
    // SetMode has to come before Enable. The DHCP calls and the access point's calls are fetched
    // as separate lists, so the order between the two services is not checked here.
    EXPECT_EQ(dhcp_calls(), (std::vector<std::string>{"SetMode(uint32 0,)", "Enable()"}));
    // Only the switch: the SSID, channel and passphrase stay as they are.
    EXPECT_EQ(calls_of(kAp), (std::vector<std::string>{"SetManualActiveDevices(['wlan0'],)", "Enable('wlan0',)"}));
    EXPECT_EQ(get_s("network.wlan0.Passphrase"), kPassphrase);
    EXPECT_EQ(ldx_wifi_retrieve_state(), LDX_WIFI_STATE_ACTIVE);

    ASSERT_TRUE(ctl().clear_calls());
    ASSERT_TRUE(ldx_wifi_set_ap_enabled(false, e.out())) << e.text();
    EXPECT_FALSE(get_b("network.wlan0.Enabled"));
    EXPECT_FALSE(get_b("morrant.wlan0.Enabled"));
    EXPECT_EQ(dhcp_calls(), (std::vector<std::string>{"Disable()"}));
    // Switching on turned the empty list into ['wlan0'], and switching off removes that entry
    // again. GVariant prints the empty array as "@as []" because without elements its type would
    // be lost. The list is written before Disable, just as it was before Enable.
    EXPECT_EQ(calls_of(kAp), (std::vector<std::string>{"SetManualActiveDevices(@as [],)", "Disable('wlan0',)"}));
    EXPECT_EQ(ldx_wifi_retrieve_state(), LDX_WIFI_STATE_INACTIVE);
}

TEST_F(Wifi, AlreadyInTheWantedStateSendsNothing)
{
    init_ok();
    ErrorGuard e;
    ASSERT_TRUE(ldx_wifi_set_ap_enabled(false, e.out())) << e.text();
    ASSERT_TRUE(ldx_wifi_set_ap_enabled(true, e.out())) << e.text();
    // The first two switches only lead to the "on" state. Clearing here leaves the repeated
    // request as the sole source of calls.
    ASSERT_TRUE(ctl().clear_calls());
    settings_test::LogCapture log("lumbrin");
    ASSERT_TRUE(ldx_wifi_set_ap_enabled(true, e.out())) << e.text();
    EXPECT_TRUE(dhcp_calls().empty());
    // Getters are filtered out, so the module may still read the state to find out that nothing
    // has to change.
    EXPECT_TRUE(calls_of(kAp).empty());
    EXPECT_TRUE(log.contains(G_LOG_LEVEL_DEBUG, "WiFI access point is already enabled"));
}

TEST_F(Wifi, ManualActiveList)
{
    struct Case {
        const char* name;
        std::vector<std::string> before;
        bool on;
        std::vector<std::string> after;
        // False only where wlan0 is to be removed but is not listed: then no
        // SetManualActiveDevices is sent at all, instead of writing the same list back.
        bool written;
    };
    // Switching on removes an existing entry and appends a new one, so eth0, wlan0, usb0 becomes
    // eth0, usb0, wlan0: no duplicate, and the others keep their order. Switching off a list that
    // holds only wlan0 still writes, with an empty list.
    const std::vector<Case> cases = {
        {"on, empty", {}, true, {"wlan0"}, true},
        {"on, others", {"eth0", "usb0"}, true, {"eth0", "usb0", "wlan0"}, true},
        {"on, already listed: once, at the end", {"eth0", "wlan0", "usb0"}, true, {"eth0", "usb0", "wlan0"}, true},
        {"off, listed", {"eth0", "wlan0"}, false, {"eth0"}, true},
        {"off, listed alone", {"wlan0"}, false, {}, true},
        {"off, absent: unchanged", {"eth0"}, false, {"eth0"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        init_ok();
        if (!c.on) {
            // Bring it on behind the module's back, so that switching off has work to do.
            set("network.wlan0.Enabled", g_variant_new_boolean(TRUE));
        }
        // Set after the start and just before the calls are cleared, so the only write counted
        // below is the one made by the switch.
        set_manual(c.before);
        ASSERT_TRUE(ctl().clear_calls());
        settings_test::LogCapture log("lumbrin");
        ErrorGuard e;
        ASSERT_TRUE(ldx_wifi_set_ap_enabled(c.on, e.out())) << e.text();
        EXPECT_EQ(manual(), c.after);
        auto writes = ctl().calls(kAp, "SetManualActiveDevices");
        ASSERT_TRUE(writes);
        EXPECT_EQ(writes->size(), c.written ? 1u : 0u);
        if (c.written) {
            // The logged slen is one more than the number of names: three devices give 4, and the
            // empty list gives 1.
            EXPECT_TRUE(log.contains(G_LOG_LEVEL_DEBUG,
                                     "Set manual active devices with slen=" + std::to_string(c.after.size() + 1)));
        } else {
            EXPECT_TRUE(log.contains(G_LOG_LEVEL_DEBUG, "Device 'wlan0' was not part of manual active devices"));
        }
        ldx_wifi_free();
    }
}

TEST_F(Wifi, ManualListFailuresDoNotStopTheSwitch)
{
    struct Case {
        const char* method;
        const char* warning;
    };
    // The list is first read and then written, and either step may fail. Both failures end as a
    // warning with the library's code, and the switch goes on.
    for (const Case& c : {Case{"GetManualActiveDevices",
                               "Failed to set manual activation: failed to get manual device list code=0x21"},
                          Case{"SetManualActiveDevices",
                               "Failed to set manual activation: failed to set manual device list code=0x21"}}) {
        SCOPED_TRACE(c.method);
        SetUp();
        init_ok();
        // Set after init_ok, so that only the switch below meets the failing method.
        set_codes({{c.method, 0x21}});
        settings_test::LogCapture log("lumbrin");
        ErrorGuard e;
        ASSERT_TRUE(ldx_wifi_set_ap_enabled(true, e.out())) << e.text();
        EXPECT_TRUE(get_b("network.wlan0.Enabled"));
        // The DHCP server still gets its full sequence, so the failure does not cut short the
        // steps that follow the list.
        EXPECT_EQ(dhcp_calls(), (std::vector<std::string>{"SetMode(uint32 0,)", "Enable()"}));
        EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING, c.warning));
        ldx_wifi_free();
    }
}

TEST_F(Wifi, SwitchFailures)
{
    struct Case {
        const char* name;
        bool on;
        std::function<void()> platform;
        std::string message;
        bool ap_on_after;                   // the access point as the network daemon has it afterwards
        std::vector<std::string> dhcp;      // the DHCP server's calls
    };
    // The access point is switched before the DHCP server, which explains the last two columns.
    // When Enable or Disable of the access point fails, the DHCP server gets no call. When SetMode
    // fails, the access point is already on and Enable is not sent; when the DHCP server's Disable
    // fails, the access point is already off. Nothing is rolled back within the call.
    const std::vector<Case> cases = {
        {"state read", true, [] { set_codes({{"IsEnabled", 0x30}}); },
         "fetch existing state: failed to retrieve 'enabled state' from libcarnow (0x30)", false, {}},
        {"enable", true, [] { set_codes({{"Enable", 0x31}}); }, "enable AP: failed to set 'AP enabled' code=0x31",
         false, {}},
        {"disable", false, [] { set_codes({{"Disable", 0x32}}); }, "disable AP: failed to set 'AP disabled' code=0x32",
         true, {}},
        {"DHCP SetMode", true,
         [] { ASSERT_TRUE(ctl().inject_error(kDhcp, "SetMode", "org.freedesktop.DBus.Error.Failed", "mode")); },
         "enable AP: unable to enable DHCPv4 server, unable to pre-configure DHCPv4 server, "
         "GDBus.Error:org.freedesktop.DBus.Error.Failed: mode",
         true, {"SetMode(uint32 0,)"}},
        // The access point went on; the caller switches it off again.
        {"DHCP Enable", true,
         [] { ASSERT_TRUE(ctl().inject_error(kDhcp, "Enable", "org.freedesktop.DBus.Error.Failed", "udhcpd")); },
         "enable AP: unable to enable DHCPv4 server, enable DHCPv4 server failed, "
         "GDBus.Error:org.freedesktop.DBus.Error.Failed: udhcpd",
         true, {"SetMode(uint32 0,)", "Enable()"}},
        {"DHCP Disable", false,
         [] { ASSERT_TRUE(ctl().inject_error(kDhcp, "Disable", "org.freedesktop.DBus.Error.Failed", "busy")); },
         "disable AP: unable to enable DHCPv4 server, disable DHCPv4 server failed, "
         "GDBus.Error:org.freedesktop.DBus.Error.Failed: busy",
         false, {"Disable()"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        init_ok();
        // An access point that is already off would make the switch return early with success, so
        // it is brought up first and the calls of that step are dropped.
        if (!c.on) {
            ErrorGuard on;
            ASSERT_TRUE(ldx_wifi_set_ap_enabled(true, on.out())) << on.text();
            ASSERT_TRUE(ctl().clear_calls());
        }
        // Placed after the preparation, which has to succeed on a platform that works normally.
        c.platform();
        ErrorGuard e;
        EXPECT_FALSE(ldx_wifi_set_ap_enabled(c.on, e.out()));
        EXPECT_EQ(e.text(), c.message);
        ASSERT_NE(e.e, nullptr);
        EXPECT_EQ(e.e->domain, ldx_wifi_quark());
        EXPECT_EQ(get_b("network.wlan0.Enabled"), c.ap_on_after);
        EXPECT_EQ(dhcp_calls(), c.dhcp);
        // The scripted code and the injected error are lifted before the module is freed.
        // Otherwise teardown's own Disable would fail as well in the "disable" row and the access
        // point would stay on.
        set_codes({});
        ASSERT_TRUE(ctl().clear_injections());
        ldx_wifi_free();
        // Teardown leaves the access point off whatever happened.
        EXPECT_FALSE(get_b("network.wlan0.Enabled"));
    }
}

TEST_F(Wifi, TeardownSwitchesOffAndLogsAFailure)
{
    init_ok();
    ErrorGuard e;
    ASSERT_TRUE(ldx_wifi_set_ap_enabled(true, e.out())) << e.text();
    ASSERT_TRUE(ctl().clear_calls());
    ldx_wifi_free();
    EXPECT_FALSE(get_b("network.wlan0.Enabled"));
    // Teardown takes the same path as an ordinary switch-off, so the DHCP server is stopped along
    // with the access point.
    EXPECT_EQ(dhcp_calls(), (std::vector<std::string>{"Disable()"}));

    init_ok();
    ASSERT_TRUE(ldx_wifi_set_ap_enabled(true, e.out())) << e.text();
    // Set only now, because the start also sends Disable and would have been refused with this
    // code in place.
    set_codes({{"Disable", 0x40}});
    settings_test::LogCapture log("lumbrin");
    ldx_wifi_free();
    // The log is where teardown reports the failure: ldx_wifi_free is given no error to fill.
    EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING,
                             "Could not disable WiFI AP: disable AP: failed to set 'AP disabled' code=0x40"));
    // The back end is gone even though the access point could not be switched off, so a later
    // start is not blocked.
    EXPECT_EQ(ldx_wifi_retrieve_state(), LDX_WIFI_STATE_UNKNOWN);
}

// ---- state and dump --------------------------------------------------------------------------

TEST_F(Wifi, StateNames)
{
    // Plain numbers instead of the enum's names pin the numeric values too. 4 is the first one
    // past the last state and gets a fixed text.
    EXPECT_STREQ(ldx_wifi_state_name(0), "unknown");
    EXPECT_STREQ(ldx_wifi_state_name(1), "active");
    EXPECT_STREQ(ldx_wifi_state_name(2), "inactive");
    EXPECT_STREQ(ldx_wifi_state_name(3), "error");
    EXPECT_STREQ(ldx_wifi_state_name(4), "<invalid state>");
}

TEST_F(Wifi, StateReadFailureIsError)
{
    // Before any start there is no back end to ask, which gives "unknown" and not "error".
    EXPECT_EQ(ldx_wifi_retrieve_state(), LDX_WIFI_STATE_UNKNOWN);
    init_ok();
    // Only the authentication mode fails to read here. The enabled flag can still be read, but one
    // failed getter is enough to make the whole state an error.
    set_codes({{"GetAuthMode", 0x50}});
    settings_test::LogCapture log("lumbrin");
    EXPECT_EQ(ldx_wifi_retrieve_state(), LDX_WIFI_STATE_ERROR);
    EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING,
                             "Could not get AP status: failed to retrieve 'authentication mode' from libcarnow (0x50)"));
}

TEST_F(Wifi, DumpPrintsWhatWasLastReadWithoutThePassphrase)
{
    bwc::ManualClock clock;
    char* buffer = nullptr;
    size_t size = 0;
    // Collects the dump in memory. The stream is handed to the module through WifiEnv, together
    // with a clock that stands still unless a test moves it.
    FILE* out = open_memstream(&buffer, &size);
    ASSERT_NE(out, nullptr);
    ErrorGuard e;
    ASSERT_TRUE(ldx_wifi_init_backend(config("LDX-CAM", 6, true), e.out(), WifiEnv{&clock, out})) << e.text();
    ASSERT_TRUE(ldx_wifi_set_ap_enabled(true, e.out())) << e.text();
    // Changed behind the module's back: the dump shows what was read, not what is.
    set("network.wlan0.Ssid", g_variant_new_string("OTHER"));
    settings_test::LogCapture log("lumbrin");
    ldx_wifi_dump_state();
    // With open_memstream, buffer and size are valid only after a flush or a close. The memory
    // then belongs to the caller, so it is copied into `text` and released with free.
    std::fclose(out);
    for (auto& line : log.at(G_LOG_LEVEL_MESSAGE)) {
        EXPECT_EQ(line.find(kPassphrase), std::string::npos) << line;
    }
    const std::string text(buffer, size);
    std::free(buffer);
    // The manual clock starts at 1700000000 seconds and is not advanced here; the factor turns
    // that into the microseconds the function takes. The expected text goes through the same
    // formatter, so it does not depend on a date layout written out in the test.
    const std::string when = ldx_util_date_str(int64_t(1700000000) * G_USEC_PER_SEC);
    // "AP Active: yes" shows that the information was refreshed after the switch, as the access
    // point was off at the start. The SSID is still LDX-CAM because the dump does not read the
    // platform again.
    EXPECT_EQ(text, "Lumbrin carnowd AP info last refreshed: " + when +
                        "\n  Linux dev:  wlan0\n  AP Active:  yes\n       SSID:  LDX-CAM\n  Is hidden:  yes\n"
                        " Auth. Mode:  wpa2 PSK (0x1)\n    Channel:  6\n       Band:  2.4GHz (0x0)\n\n");
    EXPECT_EQ(text.find(kPassphrase), std::string::npos);
    EXPECT_TRUE(log.contains(G_LOG_LEVEL_MESSAGE, "Lumbrin WiFI status:"));
    ldx_wifi_free();  // before the clock goes

    // Covers the fallbacks: a record that was never refreshed prints "n/a" for its time, and a
    // mode or band without a name prints "unknown" with its number in hexadecimal, here 0x7 and
    // 0x2.
    ldx_wifi_ap_info never;
    never.auth_mode = 7;
    never.band = 2;
    EXPECT_EQ(ldx_wifi_dump_text(never),
              "Lumbrin carnowd AP info last refreshed: n/a\n  Linux dev:  \n  AP Active:  no\n       SSID:  \n"
              "  Is hidden:  no\n Auth. Mode:  unknown (0x7)\n    Channel:  0\n       Band:  unknown (0x2)\n\n");
}

} // namespace
