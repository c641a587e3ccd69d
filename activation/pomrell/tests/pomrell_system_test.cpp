// The installed pomrell in the sandbox against sim-controller's waiting room, the platform
// simulator (permission service, format unit, LEDs, firmware manager, device information) and the
// real operating-state service.
#include "base/dbus.h"
#include "sim/controller/control_client.h"
#include "sim/platform/control/testing.h"
#include "tests/harness/harness.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
namespace h = bwc::harness;
using namespace std::chrono_literals;
using bwc::simctl::SimController;

// Where the program under test stores a claim's credentials. The path is fixed, so the tests write
// to the sandbox's real /etc.
constexpr const char* kCerts = "/etc/bwc/certs";

// A file that cannot be opened reads as an empty string and raises no error.
std::string slurp(const std::string& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Words count from zero: in "announce 7 serial=SN4711 csr=yes", index 1 gives "7". An index past
// the end gives the last word, because a failed extraction leaves w unchanged.
std::string field(const std::string& event, int index)
{
    std::stringstream ss(event);
    std::string w;
    for (int i = 0; i <= index; ++i) ss >> w;
    return w;
}

std::string sha256_hex(const std::string& data)
{
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        // High nibble first, so byte 0xa7 becomes "a7", the same order in which the expected
        // digest string is written.
        out += d[md[i] >> 4];
        out += d[md[i] & 15];
    }
    return out;
}

// Gives each test a fresh platform simulator, controller and pomrell process, with the camera
// already announced and its waiting-room id in `id`. A failed ASSERT in SetUp makes gtest skip the
// test body, which is why the bodies use the optional and the pointers without checking them.
struct Bed : ::testing::Test {
    void SetUp() override
    {
        // Leftovers from an earlier test would falsify the file checks:
        // FailedTimeZoneStopsTheClaimAtOnce expects root-ca.pem to be absent.
        fs::remove_all("/etc/bwc/certs");
        fs::create_directories(kCerts);
        fs::remove_all("/run/drasmol");
        fs::create_directories("/run/drasmol");
        // The default target starts as the activation one, so that finding bwc-docked.target after
        // a claim proves a change.
        auto s = bwc::sim::start_sim({"--value", "systemd.DefaultTarget='bwc-activation.target'", "--value",
                                      "deviceinfo.SerialNumber='SN4711'"});
        ASSERT_TRUE(s) << s.error().message();
        sim.emplace(std::move(*s));
        auto c = SimController::start_installed(work.path());
        ASSERT_TRUE(c) << c.error().message();
        scu = std::move(*c);
        // Started last, so that the device-information call and the first dial find their peers
        // up.
        auto p = h::Process::start({.argv = {"/usr/bin/pomrell"},
                                    .env = {{"SCU_INSECURE_ENDPOINT", "127.0.0.1:8600"},
                                            {"SCU_SECURE_ENDPOINT", "127.0.0.1:8610"}}});
        ASSERT_TRUE(p) << p.error().message();
        pomrell = std::move(*p);
        auto a = scu->wait_event("announce", 20000);
        ASSERT_TRUE(a) << a.error().message();
        id = field(*a, 1);
        // Comparing the whole line shows that the serial came from the simulator and not from the
        // fallback identity.
        EXPECT_EQ(*a, "announce " + id + " serial=SN4711 csr=yes");
    }

    bwc::sim::Control& control() { return sim->control; }
    void set(const std::string& key, GVariant* v) { ASSERT_TRUE(control().set_value(key, v)); }
    std::string value_string(const std::string& key)
    {
        // A failed read comes back as the error text in angle brackets, so a comparison fails and
        // shows the cause. The value must be of string type.
        auto v = control().value(key);
        return v ? g_variant_get_string(v->get(), nullptr) : "<" + v.error().message() + ">";
    }
    unsigned value_u(const std::string& key)
    {
        auto v = control().value(key);
        // 9999 marks a failed read. The tests compare with 0 and 1, so an error cannot pass for a
        // real count.
        return v ? g_variant_get_uint32(v->get()) : 9999;
    }
    std::vector<std::string> leds() { return bwc::sim::strv_value(control(), "led.States"); }
    bool led_on(const std::string& s) { return bwc::sim::led_in_force(control(), s); }
    // The platform methods called so far, "Interface.Method" without the "com.norv." prefix.
    std::vector<std::string> platform_calls()
    {
        std::vector<std::string> out;
        auto calls = control().calls();
        // A failed query gives an empty list, which then differs from the expected calls.
        if (!calls) return out;
        for (const auto& c : *calls) {
            if (c.interface_name == "org.freedesktop.DBus.Properties") continue;
            // The cut goes by length alone, nine characters: "com.norv.Pordane" with method Reboot
            // becomes "Pordane.Reboot".
            out.push_back(c.interface_name.substr(std::string("com.norv.").size()) + "." + c.method);
        }
        return out;
    }

    // Members are destroyed in reverse order, so the order here matters: pomrell goes first, then
    // the controller and the simulator it talks to, and the work directory last.
    h::TempDir work;
    std::optional<bwc::sim::RunningSim> sim;
    std::unique_ptr<SimController> scu;
    std::unique_ptr<h::Process> pomrell;
    std::string id;
};

TEST_F(Bed, SuccessfulClaim)
{
    // Drops the calls made during start-up, so the list compared below begins with the claim.
    ASSERT_TRUE(control().clear_calls());
    ASSERT_TRUE(scu->command("claim " + id + " Europe/Stockholm 1767000000"));
    auto st = pomrell->wait(60000ms);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->describe(), "exit status 0");
    EXPECT_TRUE(pomrell->has_line("successfully verified secure connection"));
    EXPECT_TRUE(pomrell->has_line("Activated"));

    // The comparison is exact in order and number. The clock is set first, two LED changes come
    // before the service start and one after it, and the reboot comes last, once the new default
    // target is in place.
    std::vector<std::string> want = {
        "Pordane.SetTimeZone", "Pordane.SetTimeOfDay",  "LEDController.ReplaceState",
        "LEDController.ReplaceState", "Pordane.StartService", "LEDController.ReplaceState",
        "Pordane.SetDefaultTarget", "Pordane.Reboot"};
    auto got = platform_calls();
    std::erase_if(got, [](const std::string& c) { return c.starts_with("systemd") || c.starts_with("org."); });
    EXPECT_EQ(got, want);
    EXPECT_EQ(value_string("time.Zone"), "Europe/Stockholm");
    EXPECT_EQ(value_string("systemd.DefaultTarget"), "bwc-docked.target");
    EXPECT_TRUE(led_on("LED_STATE_BWC_FORMAT_COMPLETE"));
    EXPECT_FALSE(led_on("LED_STATE_BWC_FORMAT_IN_PROGRESS"));
    EXPECT_FALSE(led_on("LED_STATE_BWC_NOT_REGISTERED"));

    EXPECT_EQ(slurp(std::string(kCerts) + "/root-ca.pem"), slurp(scu->pki_dir() + "/ca.pem"));
    // The text must have no trailing newline, since the secure link uses it as a host name.
    EXPECT_EQ(slurp(std::string(kCerts) + "/cert-generation"), "scu-gen-1");
    for (auto f : {"root-ca.pem", "client-cert.pem", "cert-generation", "private-key.pem"}) {
        struct stat sb{};
        ASSERT_EQ(stat((std::string(kCerts) + "/" + f).c_str(), &sb), 0) << f;
        // The mask removes the file type but keeps the setuid, setgid and sticky bits, so these
        // must be clear too. 0440 lets owner and group read and nobody write.
        EXPECT_EQ(sb.st_mode & 07777, 0440u) << f;
    }
    auto open = scu->wait_event("open", 1000);  // the waiting room's link, then the secure test
    ASSERT_TRUE(open);
    auto secure = scu->wait_event("open", 1000);
    ASSERT_TRUE(secure) << secure.error().message();
    EXPECT_NE(secure->find("secure /docked"), std::string::npos) << *secure;
}

TEST_F(Bed, FormatFailureAnnouncesAgainUnchanged)
{
    // Keeps the first announcement as the controller received it, for the comparison after the
    // failure.
    auto first = scu->wait_event("recv " + id);
    ASSERT_TRUE(first);
    set("formatunit.Output", g_variant_new_string("1\n"));
    ASSERT_TRUE(scu->command("claim " + id));
    auto again = scu->wait_event("recv " + id, 30000);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *first);  // byte for byte
    EXPECT_TRUE(pomrell->has_line("Error while activating: Failed to format SD card: bwc-drasmol returned exit "
                                  "status '1', expected '0'"));
    EXPECT_TRUE(led_on("LED_STATE_BWC_FORMAT_FAILED"));
    EXPECT_FALSE(led_on("LED_STATE_BWC_FORMAT_IN_PROGRESS"));
    // The credentials are stored before the card is formatted, and a failed format does not remove
    // them.
    EXPECT_TRUE(fs::exists(std::string(kCerts) + "/client-cert.pem"));
    EXPECT_FALSE(pomrell->status());  // still running, link open
    // Half a second without a "closed" event shows that the second announcement went over the same
    // link and not a new one.
    EXPECT_FALSE(scu->wait_event("closed " + id, 500));
}

TEST_F(Bed, FailedTimeZoneStopsTheClaimAtOnce)
{
    auto first = scu->wait_event("recv " + id);
    ASSERT_TRUE(first);
    // The time zone is the first platform call of a claim, so failing it shows whether the later
    // steps are held back.
    ASSERT_TRUE(control().inject_error("com.norv.Pordane", "SetTimeZone", "com.norv.Pordane.Error.Failed", "no zone"));
    ASSERT_TRUE(control().clear_calls());
    ASSERT_TRUE(scu->command("claim " + id));
    auto again = scu->wait_event("recv " + id, 10000);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *first);
    EXPECT_TRUE(pomrell->has_line("Failed SetTimeZone"));
    EXPECT_TRUE(pomrell->has_line("Error while activating: "));
    auto calls = platform_calls();
    std::erase_if(calls, [](const std::string& c) { return c.starts_with("systemd") || c.starts_with("org."); });
    // One call in the list means that neither the time of day nor the LEDs nor the format service
    // was touched.
    EXPECT_EQ(calls, std::vector<std::string>{"Pordane.SetTimeZone"});
    // Credentials are written after the time has been set, so none may exist yet.
    EXPECT_FALSE(fs::exists(std::string(kCerts) + "/root-ca.pem"));
}

TEST_F(Bed, UndecodableClaimClosesAndBacksOff)
{
    ASSERT_TRUE(scu->command("send " + id + " 017b6e6f"));  // 0x01 "{no"
    auto closed = scu->wait_event("closed " + id, 5000);
    ASSERT_TRUE(closed) << closed.error().message();
    // Timing starts once the closed event has been seen, slightly after the real close, so the
    // measured wait can fall a little short of the full back-off.
    auto t0 = std::chrono::steady_clock::now();
    // This check runs inside the measured time, but its 2 s limit is well below the back-off and
    // cannot stretch the result.
    EXPECT_TRUE(pomrell->wait_for_line("Received Unknown message", 2000ms));
    auto reopened = scu->wait_event("announce", 15000);
    ASSERT_TRUE(reopened) << reopened.error().message();
    auto waited = std::chrono::steady_clock::now() - t0;
    // The first entry of kBackoff is 7 s. The lower bound allows half a second for the late start
    // of the timing, the upper one 3 s for dialling and announcing.
    EXPECT_GE(waited, 6500ms);
    EXPECT_LE(waited, 10000ms);
}

TEST_F(Bed, TwoClaimsTogether)
{
    set("formatunit.DelayMs", g_variant_new_uint32(1500));
    // The delayed format keeps the first claim busy while the second arrives; the link starts a
    // task per message, so reading does not wait for the first to finish. The second must then be
    // turned away without another format run.
    ASSERT_TRUE(scu->command("claim " + id));
    ASSERT_TRUE(scu->command("claim " + id));
    auto st = pomrell->wait(60000ms);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->describe(), "exit status 0");
    EXPECT_TRUE(pomrell->has_line("Pending activation or firmware update"));
    EXPECT_EQ(value_u("formatunit.Runs"), 1u);
}

TEST_F(Bed, FirmwareOrder)
{
    fs::create_directories(work.path() + "/www");
    std::string image(300000, '\0');
    // The i * 7 part repeats after 256 bytes, and i / 300 shifts it by one every 300 bytes, so
    // neighbouring 256-byte blocks differ and a lost or doubled one changes the hash. Byte 300 is
    // 2100 + 1 = 2101, which is 53 modulo 256.
    for (size_t i = 0; i < image.size(); ++i) image[i] = char(i * 7 + i / 300);
    std::ofstream(work.path() + "/www/image.bin", std::ios::binary) << image;
    // Without PYTHONUNBUFFERED, Python may hold back the "Serving HTTP" line when its output is
    // not a terminal, and the wait below would time out.
    auto server = h::Process::start({.argv = {"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                              work.path() + "/www", "8088"},
                                     .env = {{"PYTHONUNBUFFERED", "1"}},
                                     .name = "http"});
    ASSERT_TRUE(server) << server.error().message();
    ASSERT_TRUE((*server)->wait_for_line("Serving HTTP", 10000ms));

    // A missing image: the 404 page is never handed to the firmware manager, and the link closes.
    ASSERT_TRUE(scu->command("firmware " + id + " http://10.1.1.1:8088/missing.bin 2.0.0"));
    auto closed = scu->wait_event("closed " + id, 10000);
    ASSERT_TRUE(closed) << closed.error().message();
    EXPECT_EQ(value_u("fwmgr.Upgrades"), 0u);
    // The order named another host. The log shows it replaced by the controller's host with the
    // port kept, which is also how the request reaches the local server.
    EXPECT_TRUE(pomrell->has_line("Failed to download from http://127.0.0.1:8088/missing.bin"));

    auto a = scu->wait_event("announce", 15000);  // after the first back-off
    ASSERT_TRUE(a) << a.error().message();
    // The old id belonged to the closed link, so the second order must use the id from the new
    // announcement.
    std::string again = field(*a, 1);
    ASSERT_TRUE(scu->command("firmware " + again + " http://10.1.1.1:8088/image.bin 2.0.0"));
    // Polls the simulator's counter, because the program keeps running after an order and gives no
    // exit to wait for.
    ASSERT_TRUE(h::wait_until([&] { return value_u("fwmgr.Upgrades") == 1; }, 20000ms));
    // Equal digests prove that the firmware manager received the image whole and unaltered.
    EXPECT_EQ(value_string("fwmgr.LastSha256"), sha256_hex(image));
    EXPECT_EQ(value_string("fwmgr.LastMode"), "Hard");
    EXPECT_TRUE(pomrell->has_line("Upgrading to 2.0.0, downloading from http://127.0.0.1:8088/image.bin"));
    EXPECT_FALSE(pomrell->status());  // a firmware order does not end the program
}

} // namespace
