// The road of an activation with the installed programs: a camera without certificates announces
// itself in sim-controller's waiting room, the claim brings time, zone and certificates, the
// platform's format unit (played by sim-platform: a shell command of this sandbox standing in for
// "bwc-sdcard-formatter.service") runs brimsel, drasmol on a card image and morsk, and writes the
// unit's exit status; pomrell asks ranfel for state 1, which sets the docked target and reboots
// through the platform. After that reboot trelmo opens the secure session with the claim's
// certificates. This kernel has no device-mapper, so drasmol's format ends at the mapping here
// ("Unable to activate"): the unit of this sandbox counts that as the end of what it can do, and the
// LUKS header is judged by cryptsetup; the mapping, mkfs and mount run in drasmol_vm_test.
#include "activation/drasmol/tests/luks_fixture.h"
#include "base/dbus.h"
#include "tests/road/road.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace bwc::road {
namespace {

namespace fs = std::filesystem;
namespace h = harness;
using harness::output_of;
using harness::trimmed;
using simctl::event_word;
using namespace std::chrono_literals;

constexpr const char* kCerts = "/etc/bwc/certs";
constexpr const char* kPassphraseFile = "/etc/storage/storages.conf";
constexpr const char* kExitCode = "/run/drasmol/bwc-sdcard-formatter-exit-code";
constexpr const char* kMountUnit = "systemd.unit.var-spool-storage-SD_DISK.mount";
constexpr const char* kZone = "Europe/Stockholm";
constexpr const char* kClaimTime = "1767000000";

class ActivationRoad : public Road {
protected:
    ActivationRoad()
    {
        uncertified = true;
        fs::create_directories("/etc/storage");
        fs::remove(kPassphraseFile);
        fs::create_directories("/run/drasmol");
        card = luks_test::make_image(work, "card.img");
        // The sandbox's format unit (sim-sdcard-formatter): brimsel, drasmol on the card image and
        // morsk, each one's output and status kept in the work directory, the exit-code file
        // written at the end; the mapping this kernel cannot make is left to the VM test.
        extra_sim_args = {"--value", "systemd.DefaultTarget='bwc-activation.target'",
                          // Only the unit's command writes the exit-code file.
                          "--value", "formatunit.DelayMs=uint32 4294967295",
                          "--value", std::string(kMountUnit) + ".ActiveState='activating'",
                          "--unit", "bwc-sdcard-formatter.service:start=/usr/libexec/bwc-sim/sim-sdcard-formatter '" +
                              work.path() + "' '" + card + "'"};
    }

    std::string status_of(const std::string& tool) { return trimmed(slurp(work.file(tool + ".status"))); }

    // The platform calls so far with their arguments ("Interface.Method ARGS", no "com.norv."),
    // bus and systemd property reads left out.
    std::vector<std::string> platform_calls()
    {
        std::vector<std::string> out;
        auto calls = control().calls();
        if (!calls) return out;
        for (const auto& c : *calls) {
            if (!c.interface_name.starts_with("com.norv.")) continue;
            gchar* args = g_variant_print(c.args.get(), FALSE);
            out.push_back(c.interface_name.substr(9) + "." + c.method + " " + args);
            g_free(args);
        }
        return out;
    }
    gint64 call_time(const std::string& method)
    {
        auto calls = control().calls();
        if (calls)
            for (const auto& c : *calls)
                if (c.method == method) return c.time_us;
        return 0;
    }
    unsigned value_u(const std::string& key)
    {
        auto v = control().value(key);
        return v && v->is_of_type("u") ? g_variant_get_uint32(v->get()) : 9999;
    }
    // ActiveState reads of the card's mount unit (none before the first).
    unsigned mount_reads()
    {
        auto v = control().value(std::string(kMountUnit) + ".Reads");
        return v && v->is_of_type("u") ? g_variant_get_uint32(v->get()) : 0;
    }
    std::string value_s(const std::string& key)
    {
        auto v = control().value(key);
        return v && v->is_of_type("s") ? g_variant_get_string(v->get(), nullptr) : "<none>";
    }

    // pomrell started in the activation state: its announcement in the waiting room; returns the
    // waiting-room connection's id.
    std::string announce()
    {
        auto p = h::Process::start({.argv = {"/usr/bin/pomrell"},
                                    .env = {{"SCU_INSECURE_ENDPOINT", scu->insecure_endpoint()},
                                            {"SCU_SECURE_ENDPOINT", scu->secure_endpoint()}}});
        EXPECT_TRUE(p) << p.error().message();
        if (!p) return "";
        pomrell = std::move(*p);
        auto a = scu->wait_event("announce", 20000);
        EXPECT_TRUE(a) << a.error().message() << pomrell->tail(20);
        if (!a) return "";
        const std::string room = event_word(*a, 1);
        EXPECT_EQ(*a, "announce " + room + " serial=" + kSerial + " csr=yes");
        return room;
    }

    std::string card;
    std::unique_ptr<h::Process> pomrell;
};

TEST_F(ActivationRoad, ClaimPassphraseFormatMountDockedRebootSecureSession)
{
    LUKS_REQUIRE_ROOT();
    ASSERT_TRUE(fs::is_empty(kCerts)) << "the camera starts without certificates";

    // The waiting room: pomrell announces the camera with a certificate request.
    const std::string room = announce();
    ASSERT_FALSE(room.empty());

    // The claim. The test plays systemd's mount of the card: once drasmol has run, the mount unit
    // turns active a second later (morsk reads it while it activates).
    ASSERT_TRUE(control().clear_calls());
    ASSERT_TRUE(scu->command("claim " + room + " " + kZone + " " + kClaimTime));
    ASSERT_TRUE(h::wait_until([&] { return !status_of("drasmol").empty(); }, 60s))
        << pomrell->tail(20) << slurp(work.file("drasmol.out"));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(slurp(kExitCode), "") << "the exit status before the mount";
    ASSERT_TRUE(control().set_value(std::string(kMountUnit) + ".ActiveState", g_variant_new_string("active")));
    auto st = pomrell->wait(60s);
    ASSERT_TRUE(st) << st.error().message() << pomrell->tail(20);
    EXPECT_EQ(st->describe(), "exit status 0") << pomrell->tail(20);
    EXPECT_TRUE(pomrell->has_line("successfully verified secure connection")) << pomrell->tail(20);

    // What each step of the format unit left.
    struct Step {
        const char* tool;
        const char* status;
    };
    for (const Step& s : {Step{"brimsel", "0"}, Step{"drasmol", "1"}, Step{"morsk", "0"}})
        EXPECT_EQ(status_of(s.tool), s.status) << s.tool << ":\n" << slurp(work.file(std::string(s.tool) + ".out"));
    EXPECT_EQ(slurp(kExitCode), "0\n");
    EXPECT_EQ(value_u("formatunit.Runs"), 1u);
    EXPECT_GE(mount_reads(), 5u) << "morsk polled while the mount activated";

    // The files the road wrote, with owner and mode.
    struct File {
        std::string path;
        const char* owner;
        unsigned mode;
    };
    const std::string certs = kCerts;
    const File files[] = {
        {certs + "/root-ca.pem", "root", 0440},     {certs + "/client-cert.pem", "root", 0440},
        {certs + "/cert-generation", "root", 0440}, {certs + "/private-key.pem", "root", 0440},
        {kPassphraseFile, "storage", 0640},
    };
    for (const File& f : files) {
        struct stat sb{};
        ASSERT_EQ(stat(f.path.c_str(), &sb), 0) << f.path;
        const passwd* pw = getpwuid(sb.st_uid);
        const group* gr = getgrgid(sb.st_gid);
        EXPECT_EQ(pw ? pw->pw_name : "?", std::string(f.owner)) << f.path;
        EXPECT_EQ(gr ? gr->gr_name : "?", std::string(f.owner)) << f.path;
        EXPECT_EQ(sb.st_mode & 07777, f.mode) << f.path;
    }
    EXPECT_EQ(files_below(kCerts), (std::vector<std::string>{"cert-generation", "client-cert.pem", "private-key.pem",
                                                              "root-ca.pem"}));
    // The claim's certificates: the controller's CA, a client certificate for this serial issued by
    // it from the camera's own key, and the generation.
    EXPECT_EQ(slurp(certs + "/root-ca.pem"), slurp(scu->pki_dir() + "/ca.pem"));
    EXPECT_EQ(slurp(certs + "/cert-generation"), "scu-gen-1");
    EXPECT_EQ(output_of({"openssl", "verify", "-CAfile", certs + "/root-ca.pem", certs + "/client-cert.pem"}),
              certs + "/client-cert.pem: OK");
    EXPECT_NE(output_of({"openssl", "x509", "-noout", "-subject", "-in", certs + "/client-cert.pem"}).find(kSerial),
              std::string::npos);
    const std::string cert_key = output_of({"openssl", "x509", "-noout", "-pubkey", "-in", certs + "/client-cert.pem"});
    EXPECT_FALSE(cert_key.empty());
    EXPECT_EQ(cert_key, output_of({"openssl", "pkey", "-pubout", "-in", certs + "/private-key.pem"}))
        << "the client certificate is for the camera's key";

    // The passphrase brimsel stored is the one the card's LUKS header opens with, and no tool
    // printed it.
    const std::string conf = slurp(kPassphraseFile);
    const std::string head = "[SD_DISK]\npassphrase=";
    ASSERT_TRUE(conf.starts_with(head) && conf.ends_with("\n")) << conf.size() << " bytes";
    const std::string pass = conf.substr(head.size(), conf.size() - head.size() - 1);
    EXPECT_EQ(pass.size(), 64u);
    for (const char* tool : {"brimsel", "drasmol", "morsk"})
        EXPECT_EQ(slurp(work.file(std::string(tool) + ".out")).find(pass), std::string::npos) << tool;
    EXPECT_EQ(pomrell->tail(1000).find(pass), std::string::npos);
    luks_test::expect_luks1(luks_test::luks_dump(card), "xts-plain64", "sha256", "512");
    EXPECT_TRUE(luks_test::oracle_accepts(work, card, pass));
    EXPECT_FALSE(luks_test::oracle_accepts(work, card, pass.substr(1) + "x"));

    // The platform calls of the claim, in their order: zone and clock (the claim's seconds, then 1),
    // the LEDs of the format, the format unit, then ranfel's docked target and the reboot, which
    // came after the unit's exit status.
    const std::vector<std::string> want = {
        std::string("Pordane.SetTimeZone ('") + kZone + "',)",
        std::string("Pordane.SetTimeOfDay (") + kClaimTime + ", 1)",
        "LEDController.ReplaceState ([], ['LED_STATE_BWC_NOT_REGISTERED'])",
        "LEDController.ReplaceState (['LED_STATE_BWC_FORMAT_IN_PROGRESS'], ['LED_STATE_BWC_NOT_REGISTERED', "
        "'LED_STATE_BWC_FORMAT_FAILED'])",
        "Pordane.StartService ('bwc-sdcard-formatter.service',)",
        "LEDController.ReplaceState (['LED_STATE_BWC_FORMAT_COMPLETE'], ['LED_STATE_BWC_FORMAT_IN_PROGRESS'])",
        "Pordane.SetDefaultTarget ('bwc-docked',)",
        "Pordane.Reboot ()",
    };
    EXPECT_EQ(platform_calls(), want);
    EXPECT_EQ(value_s("time.Zone"), kZone);
    EXPECT_EQ(value_s("systemd.DefaultTarget"), "bwc-docked.target");
    EXPECT_EQ(value_u("pordane.Reboots"), 1u);
    struct stat written{};
    ASSERT_EQ(stat(kExitCode, &written), 0);
    EXPECT_GE(call_time("Reboot"), gint64(written.st_mtim.tv_sec) * 1000000 + written.st_mtim.tv_nsec / 1000)
        << "rebooted before the format unit reported";
    EXPECT_TRUE(led_on("LED_STATE_BWC_FORMAT_COMPLETE"));

    // The controller's view of the claim: the waiting-room link and the one-shot secure test.
    auto room_open = scu->wait_event("open ", 1000);
    ASSERT_TRUE(room_open) << room_open.error().message();
    EXPECT_EQ(event_word(*room_open, 2) + " " + event_word(*room_open, 3), "insecure /waiting");
    auto test_open = scu->wait_event("open ", 1000);
    ASSERT_TRUE(test_open) << test_open.error().message();
    EXPECT_EQ(event_word(*test_open, 2) + " " + event_word(*test_open, 3), "secure /docked");

    // The reboot into the docked target: the operating-state service ends, the camera sits in the
    // dock, and the docked programs start as their units start them.
    end_operating_state_service();
    ASSERT_FALSE(HasFatalFailure());
    // The operating-state service of the new boot (started by the bus) reads the docked target.
    auto state = dbus::get_property(sim->bus.get(), "com.norv.Ranfel1", "/com/norv/Ranfel1", "com.norv.Ranfel1",
                                    "State", 10000);
    ASSERT_TRUE(state) << state.error().message();
    ASSERT_TRUE(state->is_of_type("u"));
    EXPECT_EQ(g_variant_get_uint32(state->get()), 1u) << "the state after the reboot";
    dev->send(EV_SW, SW_DOCK, 1);
    start_docked(server.port());
    ASSERT_FALSE(HasFatalFailure());
    auto open = scu->wait_event("open ", 30000);
    ASSERT_TRUE(open) << open.error().message() << logs();
    const std::string id = event_word(*open, 1);
    struct Seen {
        int index;
        std::string want;
    };
    for (const Seen& s : {Seen{2, "secure"}, Seen{3, "/docked"}, Seen{5, "sni=scu-gen-1"}, Seen{6, "host=scu-gen-1"}})
        EXPECT_EQ(event_word(*open, s.index), s.want) << *open;
    auto peer = scu->command("peer " + id);
    ASSERT_TRUE(peer) << peer.error().message();
    EXPECT_EQ(*peer, kSerial) << "the session's client certificate is the claim's";
    // The session carries the camera's reports.
    auto report = wait_report(id, [](const proto::DockedStatus&) { return true; });
    EXPECT_TRUE(report) << "no report on the secure session" << logs();
    EXPECT_FALSE(scu->wait_event("closed " + id, 500)) << logs();
}

// The format fails for a reason of its own (the card is not there): the unit stops at drasmol and
// reports its status, the mount is never waited for, and the camera stays in the activation state:
// no docked target, no reboot, the same announcement again.
TEST_F(ActivationRoad, FailedFormatNeitherDocksNorReboots)
{
    LUKS_REQUIRE_ROOT();
    fs::remove(card);
    const std::string room = announce();
    ASSERT_FALSE(room.empty());
    auto first = scu->wait_event("recv " + room, 5000);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(control().clear_calls());
    ASSERT_TRUE(scu->command("claim " + room + " " + kZone + " " + kClaimTime));
    auto again = scu->wait_event("recv " + room, 60000);
    ASSERT_TRUE(again) << again.error().message() << pomrell->tail(20);
    EXPECT_EQ(*again, *first) << "the announcement again, byte for byte";
    EXPECT_TRUE(pomrell->has_line("Error while activating: Failed to format SD card: bwc-drasmol returned exit "
                                  "status '1', expected '0'"))
        << pomrell->tail(20);
    EXPECT_FALSE(pomrell->status()) << "pomrell keeps waiting for a claim";

    struct Step {
        const char* tool;
        const char* status;  // "" never ran
    };
    for (const Step& s : {Step{"brimsel", "0"}, Step{"drasmol", "1"}, Step{"morsk", ""}})
        EXPECT_EQ(status_of(s.tool), s.status) << s.tool << ":\n" << slurp(work.file(std::string(s.tool) + ".out"));
    EXPECT_EQ(slurp(kExitCode), "1\n");
    EXPECT_EQ(mount_reads(), 0u) << "the mount waited for after a failed format";

    std::vector<std::string> methods;
    auto calls = control().calls();
    ASSERT_TRUE(calls);
    for (const auto& c : *calls)
        if (c.interface_name == "com.norv.Pordane") methods.push_back(c.method);
    EXPECT_EQ(methods, (std::vector<std::string>{"SetTimeZone", "SetTimeOfDay", "StartService"}));
    EXPECT_EQ(value_s("systemd.DefaultTarget"), "bwc-activation.target");
    EXPECT_EQ(value_u("pordane.Reboots"), 0u);
    EXPECT_TRUE(led_on("LED_STATE_BWC_FORMAT_FAILED"));
    EXPECT_FALSE(led_on("LED_STATE_BWC_FORMAT_COMPLETE"));
}

} // namespace
} // namespace bwc::road
