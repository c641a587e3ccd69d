// The road of a companion-app access with the installed programs: docked, configured by the
// controller, undocked into operation, switched on by the keys, paired and streaming from a phone
// in its own network namespace, the status handed to the controller at the next docking; and its
// failures: a PIN wrong three times, a pairing window that closed before the keys, and the access
// point switched off after 300 s without calls (label slow).
#include "tests/road/companion.h"

#include "companion/lumbrin/tests/audit_db.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bwc::road {
namespace {

namespace h = harness;
namespace web = lumbrin::webbed;
using ::testing::HasSubstr;

std::string pair_body(const char* pin) { return phone::pair_body(pin); }
std::string token_body() { return phone::token_body(); }

using CompanionRoadTest = CompanionRoad;

TEST_F(CompanionRoadTest, PhonePairsStreamsARecordingAndTheNextDockingHandsOverTheStatus)
{
    dock_and_push();
    ASSERT_FALSE(HasFatalFailure());
    undock();
    ASSERT_FALSE(HasFatalFailure());
    boot_operation(0);
    ASSERT_FALSE(HasFatalFailure());
    // The camera in operation records a clip (sarvik has it in its database).
    auto made = sim::recorder::record({.recordings = 1, .fix = ""}, 120s);
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_EQ(made->clips.size(), 1u);
    const sim::recorder::MadeClip clip = made->clips[0];

    switch_on();
    ASSERT_FALSE(HasFatalFailure());
    // Apache, then udhcpd of wlan0 through the DHCP server.
    EXPECT_EQ(bwc::sim::count_calls(control(), "Pordane.StartService"), 1);
    EXPECT_GE(bwc::sim::count_calls(control(), "Pordane.StartService") +
                  bwc::sim::count_calls(control(), "Pordane.RestartService"), 2);
    const std::string ip = phone_lease();
    EXPECT_TRUE(std::regex_match(ip, std::regex(R"(192\.168\.0\.(1[0-4][0-9]|150))"))) << ip;

    PhoneReply t = phone("/norv-cgi/bwc/pairing.cgi", token_body(), -1);
    ASSERT_EQ(t.status, 200) << t.body;
    EXPECT_EQ(t.data_int("code"), 1);
    PhoneReply p = phone("/norv-cgi/bwc/pairing.cgi", pair_body("Ab12cd"), 0);
    ASSERT_EQ(p.status, 200) << p.body;
    EXPECT_EQ(p.data_text("status"), "accepted") << p.body;
    EXPECT_TRUE(h::wait_until([&] { return led("LED_STATE_LDX_WIFI_PAIR_SUCCESS"); }, 10s));
    // The status file follows the pairing at once.
    EXPECT_EQ(status_result(slurp(kLdxStatus)), 1);

    PhoneReply s = phone("/norv-cgi/bwc/status.cgi", web::api("getStatus"), 0);
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(s.data_int("batteryLevel"), 67) << s.body;
    EXPECT_EQ(s.data_int("storageAvailable"), 93) << s.body;  // (30 - 2) * 100 / (32 - 2) GiB

    PhoneReply a = phone("/norv-cgi/bwc/access.cgi", web::api("streaming"), 0);
    ASSERT_EQ(a.status, 200) << a.body;
    const std::string token = a.data_text("sessionToken");
    EXPECT_TRUE(fs::exists("/run/tresk/" + token));
    const std::string fetched = work.file("fetched.mkv");
    PhoneReply m = phone("/playback/exportrecording.cgi?recordingid=" + clip.id, "", 0, {"NORV-TRESK: " + token}, fetched);
    ASSERT_EQ(m.status, 200) << clip.path << " " << web::read_file(std::string(web::kRun) + "/error.log");
    EXPECT_EQ(sha256_file(fetched), sha256_file(clip.path));
    EXPECT_EQ(fs::file_size(fetched), clip.bytes);
    EXPECT_TRUE(h::wait_until([&] {
        return lumbrin::testing::query_live_db("SELECT count(*) FROM audit WHERE user = '" + web::user_of(0) +
                                               "' AND recording_id = '" + clip.id + "'") == "1";
    }, 10s));

    // SIGTERM: the status file with the accepted pairing.
    EXPECT_EQ(stop_lumbrin(), 0);
    const std::string status = slurp(kLdxStatus);
    EXPECT_EQ(status_result(status), 1) << status;

    // The next docking hands it to the controller.
    fs::remove_all(card_folder());
    originals = take_originals(sim::recorder::kCurrent);
    sarvik->terminate(10s);
    sarvik.reset();
    std::string id = dock_and_connect(server.port());
    stop_watching();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(pushed.HasLDXStatus, true);
    send(id, proto::RequestLDXStatus{});
    std::optional<std::string> handed;
    const gint64 until = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (!handed && g_get_monotonic_time() < until) {
        auto ev = scu->wait_event("recv " + id + " ", int((until - g_get_monotonic_time()) / 1000));
        if (!ev) break;
        auto msg = proto::WsDecodeMsg(simctl::from_hex(simctl::event_word(*ev, 2)));
        if (auto* st = msg ? std::get_if<proto::LDXStatus>(&*msg) : nullptr)
            handed = st->Content ? std::string(st->Content->begin(), st->Content->end()) : "";
    }
    ASSERT_TRUE(handed) << logs();
    EXPECT_EQ(*handed, status);
}

// The docked session's files as it leaves them, without the docking itself.
void docked_files(const std::string& cfg_text)
{
    fs::create_directories("/etc/ldx");
    std::ofstream(kLdxConfig) << cfg_text;
    std::ofstream(kLdxAccess) << "LDX_ACCESS_LEVEL=\"2\"\n";
    fs::remove(kLdxStatus);
}

TEST_F(CompanionRoadTest, ThreeWrongPinsEndTheRequestWithFailureFeedback)
{
    docked_files(cfg_text);
    boot_operation(0);
    ASSERT_FALSE(HasFatalFailure());
    switch_on();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(phone_lease().empty());
    // Three wrong PINs; then the right one is too late.
    const std::pair<const char*, long long> attempts[] = {{"000000", 6}, {"000000", 6}, {"000000", 9}, {"Ab12cd", 9}};
    for (auto [pin, want] : attempts) {
        PhoneReply p = phone("/norv-cgi/bwc/pairing.cgi", pair_body(pin), 0);
        ASSERT_EQ(p.status, 200) << p.body;
        EXPECT_EQ(p.data_int("code"), want) << p.body;
    }
    EXPECT_TRUE(h::wait_until([&] { return led("LED_STATE_LDX_WIFI_PAIR_FAILURE"); }, 10s));
    EXPECT_EQ(status_result(slurp(kLdxStatus)), 9);
    EXPECT_EQ(stop_lumbrin(), 0);
    EXPECT_EQ(status_result(slurp(kLdxStatus)), 9);
}

TEST_F(CompanionRoadTest, UndockedMoreThanTheWindowAgoTheTokenAnswers5)
{
    docked_files(cfg_text);
    boot_operation(301);
    ASSERT_FALSE(HasFatalFailure());
    switch_on();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(lumbrin->has_line("LDX pairing window has expired"));
    ASSERT_FALSE(phone_lease().empty());
    PhoneReply t = phone("/norv-cgi/bwc/pairing.cgi", token_body(), -1);
    ASSERT_EQ(t.status, 200) << t.body;
    EXPECT_EQ(t.data_int("code"), 5);
    EXPECT_EQ(stop_lumbrin(), 0);
    EXPECT_EQ(status_result(slurp(kLdxStatus)), 5);
}

TEST_F(CompanionRoadTest, InactivitySwitchesEverythingOffAfter300Seconds)
{
    docked_files(cfg_text);
    boot_operation(0);
    ASSERT_FALSE(HasFatalFailure());
    switch_on();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(phone_lease().empty());
    PhoneReply p = phone("/norv-cgi/bwc/pairing.cgi", pair_body("Ab12cd"), 0);
    ASSERT_EQ(p.data_int("code"), 1) << p.body;
    PhoneReply a = phone("/norv-cgi/bwc/access.cgi", web::api("streaming"), 0);
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_TRUE(fs::exists("/run/tresk/" + a.data_text("sessionToken")));
    ASSERT_TRUE(control().clear_calls());
    ASSERT_TRUE(lumbrin->wait_for_line("Disabling WiFI after 300 seconds of inactivity", 320s)) << lumbrin->tail(20);
    EXPECT_TRUE(h::wait_until([&] { return !fs::exists("/run/apache2/httpd-running"); }, 15s));
    EXPECT_TRUE(h::wait_until([&] { return bwc::sim::count_calls(control(), "Pordane.StopService") >= 2; }, 15s))
        << "udhcpd of wlan0 and httpd";
    auto enabled = control().value("network.wlan0.Enabled");
    ASSERT_TRUE(enabled);
    EXPECT_FALSE(g_variant_get_boolean(enabled->get()));
    EXPECT_TRUE(h::wait_until([] { return fs::is_empty("/run/tresk"); }, 10s)) << "a token file is left";
    // Event 1: every state of the link cancelled.
    EXPECT_TRUE(h::wait_until([&] { return !led("LED_STATE_LDX_WIFI_PAIR_SUCCESS"); }, 10s));
    EXPECT_TRUE(lumbrin->has_line("Disabling WiFI after 300 seconds"));
    EXPECT_FALSE(lumbrin->has_line("Could not disable AP after timeout"));
    EXPECT_EQ(stop_lumbrin(), 0);
}

} // namespace
} // namespace bwc::road
