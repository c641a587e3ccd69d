/*
 * Walks the installed programs through a companion-app session, from the dock to a phone's calls.
 * The steps build on each other: dock_and_push, undock, boot_operation, switch_on, phone_lease,
 * though a test may write the docked files itself and begin at boot_operation. They share cfg_text
 * and the process handles that TearDown ends. A fatal assertion leaves just the step it stands in,
 * so callers check HasFatalFailure before going on.
 */
#include "tests/road/companion.h"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bwc::road {

namespace h = harness;
namespace web = lumbrin::webbed;

CompanionRoad::CompanionRoad()
{
    // Apache as the unit "httpd", udhcpd as morrant's unit for "wlan0"; battery and storage values
    // the phone reads back.
    extra_sim_args = phone::unit_args();
    // Flag and value are separate elements, and Day removes the battery pair by its exact text.
    // The slack is 2 GiB, which the expected storageAvailable of 93 counts on: (30 - 2) * 100 /
    // (32 - 2).
    extra_sim_args.insert(extra_sim_args.end(), {"--value", "prandel.Capacity=uint32 67", "--value",
                                                 "storage.SlackSize=uint64 2147483648"});
}

void CompanionRoad::SetUp()
{
    Road::SetUp();
    // A fatal failure in Road::SetUp returns from that call alone; without this check the setup
    // would go on.
    if (HasFatalFailure()) return;
    auto cfg = phone::prepare(LUMBRIN_WEB_CONF);
    ASSERT_TRUE(cfg) << cfg.error().message();
    cfg_text = *cfg;
}

void CompanionRoad::TearDown()
{
    // The handles are null when a test ends before boot_operation, and sarvik also after a test
    // resets it.
    if (lumbrin) lumbrin->terminate(20s);
    web::stop_leftover_web_server();
    if (tolvend) tolvend->terminate(10s);
    if (sarvik) sarvik->terminate(10s);
    phone::remove_phone_link();
    Road::TearDown();
}

void CompanionRoad::dock_and_push()
{
    record({.recordings = 1, .fix = ""});
    ASSERT_FALSE(HasFatalFailure());
    const std::string id = dock_and_connect(server.port());
    // No offload here: the folder stays on the card.
    stop_watching();
    // Checked after the watching has stopped, so that it stops even when no session came up.
    ASSERT_FALSE(id.empty());
    proto::PolicySettings policy;
    policy.Settings = {{"gps_enabled", "off"}, {"ldx_access_level", "2"}};
    policy.Hash = bytes("P2");
    send(id, policy);
    proto::LDXConfig ldx;
    ldx.Content = bytes(cfg_text);
    send(id, ldx);
    const std::string hash = sha256_raw(cfg_text);
    // Both hashes must stand in one report; a report sent between the two messages does not end
    // the wait.
    auto report = wait_report(id, [&](const proto::DockedStatus& r) {
        return text(r.PolicyHash) == "P2" && text(r.LDXConfigHash) == hash;
    });
    ASSERT_TRUE(report) << logs();
    EXPECT_EQ(slurp(kLdxConfig), cfg_text);
    EXPECT_NE(slurp(kLdxAccess).find("LDX_ACCESS_LEVEL=\"2\""), std::string::npos) << slurp(kLdxAccess);
}

void CompanionRoad::undock()
{
    auto p = h::Process::start({.argv = {"/usr/bin/tarvish", "-l"}, .env = phone::devmock_env({{phone::kKeyDevice, dev->socket_path()}})});
    ASSERT_TRUE(p) << p.error().message();
    auto tool = std::move(*p);
    ASSERT_TRUE(tool->wait_for_line("Entering main loop", 10s)) << tool->tail(10);
    // Cleared once the tool is listening and before the switch opens, so the reboot counted below
    // belongs to this undocking.
    ASSERT_TRUE(control().clear_calls());
    dev->send(EV_SW, SW_DOCK, 0);
    auto st = tool->wait(20s);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->success()) << st->describe() << tool->tail(10);
    ASSERT_TRUE(h::wait_until([&] { return calls_of("Pordane.Reboot") >= 1; }, 10s));
    auto target = control().value("systemd.DefaultTarget");
    ASSERT_TRUE(target);
    EXPECT_STREQ(g_variant_get_string(target->get(), nullptr), "bwc-running.target");
    end_operating_state_service();
    ASSERT_FALSE(HasFatalFailure());
    // The reboot ends the docked programs and empties /tmp (a tmpfs on the camera), where the
    // recording database keeps its live copy.
    for (const char* f : {"/tmp/bwc.db", "/tmp/bwc.db-journal", "/tmp/bwc.db-wal", "/tmp/bwc.db-shm"}) fs::remove(f);
    if (trelmo) trelmo->terminate(10s);
    if (velmar) velmar->terminate(30s);
    if (settings) settings->terminate(10s);
    trelmo.reset();
    velmar.reset();
    settings.reset();
}

// With `age_s` 0 the camera was undocked just now; 301 makes lumbrin find the pairing window
// expired.
void CompanionRoad::boot_operation(int64_t age_s)
{
    // systemd: the default target linked at the undocking.
    ASSERT_TRUE(web::link_default_target(phone::kDefaultTarget, age_s));
    // The network daemon's side: "wlan0" with the camera's address, the phone's end in its own
    // namespace.
    ASSERT_TRUE(phone::make_phone_link());

    auto s = sim::recorder::start_sarvik();
    ASSERT_TRUE(s) << s.error().message();
    sarvik = std::move(*s);
    auto host = h::Process::start({.argv = {"/usr/bin/tolvend"}, .name = "tolvend"});
    ASSERT_TRUE(host) << host.error().message();
    tolvend = std::move(*host);
    ASSERT_TRUE(h::wait_for_bus_name("com.norv.Morrant1", 15s)) << tolvend->tail(20);

    // Tests count the service starts from here, such as exactly one StartService after switch_on.
    ASSERT_TRUE(control().clear_calls());
    auto argv = phone::unit_command_line();
    ASSERT_EQ(argv, (std::vector<std::string>{"/usr/bin/lumbrin", "-c", kLdxConfig, "-s", kLdxStatus, "-a", "2"}));
    auto env = phone::devmock_env({{phone::kKeyDevice, dev->socket_path()}});
    // GLib drops a domain's debug messages by default; this prints lumbrin's, for waits that match
    // its output.
    env["G_MESSAGES_DEBUG"] = "lumbrin";
    auto l = h::Process::start({.argv = argv, .env = env, .name = "lumbrin"});
    ASSERT_TRUE(l) << l.error().message();
    lumbrin = std::move(*l);
    ASSERT_TRUE(lumbrin->wait_for_line("Starting main loop", 30s)) << lumbrin->tail(30);
}

void CompanionRoad::switch_on()
{
    phone::press_top_and_side(*dev);
    ASSERT_TRUE(lumbrin->wait_for_line("WiFi access point 'BWC-ROAD' is now enabled", 30s)) << lumbrin->tail(30);
    // Apache's marker is polled separately, as the access point's line does not prove it is there.
    ASSERT_TRUE(h::wait_until([] { return fs::exists("/run/apache2/httpd-running"); }, 10s));
}

std::string CompanionRoad::phone_lease()
{
    Status how;
    std::string ip = phone::phone_lease(work.path(), &how);
    // A fatal assertion needs a void function, so a failure is recorded and the address still
    // returned.
    EXPECT_TRUE(how) << (how ? "" : how.error().message());
    return ip;
}

PhoneReply CompanionRoad::phone(const std::string& path, const std::string& body, int phone,
                                const std::vector<std::string>& headers, const std::string& out_file)
{
    // Before `::` lookup considers no functions or variables, so this `phone` is the namespace
    // despite the parameter and method of that name.
    return phone::phone_call(path, body, phone, headers, out_file);
}

int CompanionRoad::stop_lumbrin()
{
    auto st = lumbrin->terminate(30s);
    // Death by a signal stays distinct from a clean exit: SIGTERM (15) gives 143.
    return st.exited() ? st.code : 128 + st.signal;
}

// Unqualified, the call would find this method again and recurse without end.
int CompanionRoad::status_result(const std::string& status_text) { return phone::status_result(status_text); }

} // namespace bwc::road
