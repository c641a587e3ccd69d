// sim-phone: a phone pairs with the camera in the field and fetches a clip of the day, shown step
// by step. Inside the sandbox, with the platform simulator running and the morning's recording on
// the card, it plays what the last docking left (the companion-app configuration with one pairing
// request and the access level, as the docked session writes them under /etc/ldx), starts the
// camera's production programs of the operation state the way their units start them (sarvik,
// the DHCP host tolvend with its plug-in morrant, lumbrin from its unit's command line), presses
// top and side on the mocked key device, and plays the phone: busybox udhcpc takes a lease over
// "wlan0" in the phone's own network namespace, then curl asks for the pairing token, pairs with
// the PIN, reads getStatus, asks for access and fetches the recording through Apache with
// mod_authz_tresk; the clip must equal the card's and sarvik's database must hold one audit row
// of that access. Everything it started is stopped at the end (sarvik last, so the card copy of
// the database holds the row for the docking's audit files).
//
// This kernel has no wireless stack: "wlan0" is one end of a veth pair (sim/controller/phone_road.h).
#include "base/dbus.h"
#include "companion/lumbrin/tests/audit_db.h"
#include "sim/controller/phone_road.h"
#include "sim/controller/show.h"
#include "sim/platform/control/testing.h"
#include "sim/recorder/testing.h"
#include "tests/harness/devmock/input_device.h"
#include "tests/harness/harness.h"

#include <gio/gio.h>
#include <glib.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace h = bwc::harness;
namespace phone = bwc::phone;
namespace web = lumbrin::webbed;
using namespace std::chrono_literals;

using bwc::demo::say;
using bwc::demo::sha256_hex;
using bwc::demo::slurp;
using bwc::demo::step;

constexpr int kPhone = 0;  // the phone of the configuration's one pairing request
// pair() sends this as the PIN. last_docking() does not hand it to phone::prepare(), so it has to
// match the PIN in the configuration that function returns.
constexpr const char* kPin = "Ab12cd";

// Plays the whole demo once. run() connects to the bus and chains the private steps with &&, so
// each step may rely on what the earlier ones left in the members: the recording chosen by
// find_recording() is the one fetch() asks for, and the programs started in boot() serve every
// later step. Whatever was started is held in a member from that moment, so stop_all() can undo a
// run that broke off at any point.
class Phone {
public:
    // Only stores the two file names; nothing is started or opened on the bus before run(). An
    // empty access_file means that fetch() writes no such file.
    Phone(std::string access_file, std::string results)
        : access_file_(std::move(access_file)), out_(std::move(results))
    {
    }
    // The destructor's body runs before the members are destroyed, so the clean-up still finds the
    // bus connection, the control object and the temporary directory in place.
    ~Phone() { stop_all(); }
    bool run();
    const bwc::demo::Results& outcomes() const { return out_; }

private:
    // The steps return this call's value as their own result, which is what ends run()'s && chain.
    bool fail(const std::string& name, const std::string& why, const h::Process* p = nullptr)
    {
        return out_.fail(name, why, p);
    }
    std::optional<uint64_t> bus_number(const char* dest, const char* path, const char* iface, const char* prop) const;
    bool set_units();
    bool last_docking();
    bool boot();
    bool find_recording();
    bool switch_on();
    bool pair();
    bool fetch();
    void stop_all();

    std::string access_file_;
    bwc::demo::Results out_;
    h::TempDir work_;
    bwc::GObjectPtr<GDBusConnection> bus_;
    // Optional because it is built on bus_, which run() has to open first; stop_all() therefore
    // tests it before use.
    std::optional<bwc::sim::Control> control_;
    std::optional<bwc::Variant> units_before_;  // the platform's unit table before this step
    std::unique_ptr<bwc::devmock::InputDevice> keys_;
    // Null until boot() has started them. stop_all() ends them in the order lumbrin, tolvend,
    // sarvik, and resets each pointer so that a second call passes over it.
    std::unique_ptr<h::Process> sarvik_, tolvend_, lumbrin_;
    // True only while the veth pair made by boot() exists.
    bool link_ = false;
    // Both are set together by find_recording(): the id goes into the playback URL and the audit
    // query, the path is the card's copy to compare with.
    std::string recording_, clip_;
};

// A number property as the platform's services answer it on the bus (what lumbrin's collectors
// read), whoever serves it.
std::optional<uint64_t> Phone::bus_number(const char* dest, const char* path, const char* iface, const char* prop) const
{
    // A failed call and a value of some other type both end as nullopt, so callers see one kind of
    // "not known".
    auto v = bwc::dbus::get_property(bus_.get(), dest, path, iface, prop, 5000);
    if (!v) return std::nullopt;
    // GVariant's getters demand the exact type, hence the test before each one. A 32-bit value is
    // widened, so callers need not care which width a service uses.
    if (g_variant_is_of_type(v->get(), G_VARIANT_TYPE_UINT64)) return g_variant_get_uint64(v->get());
    if (g_variant_is_of_type(v->get(), G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v->get());
    return std::nullopt;
}

// The platform's units for this step (Apache as "httpd", udhcpd for "wlan0") join its unit table.
bool Phone::set_units()
{
    // The table is written back as one whole dictionary, so the present entries are read first and
    // carried over; writing just the new units would lose the others.
    auto before = control_->value("pordane.UnitCommands");
    if (!before) return fail("phone set-up", "the platform's unit table: " + before.error().message());
    // Kept before anything is changed. Its being set is also the sign for stop_all() that there is
    // a table to put back and a DHCP unit to stop.
    units_before_ = *before;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    // A map, because a GVariant dictionary builder does not merge equal keys: a unit that is
    // already in the table is overwritten here and still goes out once.
    std::map<std::string, std::string> table;
    GVariantIter it;
    const char *k = nullptr, *v = nullptr;
    // The "&s" format lends pointers into the variant instead of copying; assigning them to the
    // map's strings makes the copies that outlive the loop.
    g_variant_iter_init(&it, before->get());
    while (g_variant_iter_next(&it, "{&s&s}", &k, &v)) table[k] = v;
    const auto args = phone::unit_args();
    // The arguments come in pairs and only the second of each pair, "unit=command", is used. The
    // bound i + 1 < size() keeps a last element without a partner from being read past.
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        // Split at the first '=', so the command may hold more of them: "u=run a=b" gives the key
        // "u" and the command "run a=b". Each entry has to contain at least one.
        auto eq = args[i + 1].find('=');
        table[args[i + 1].substr(0, eq)] = args[i + 1].substr(eq + 1);
    }
    for (const auto& [key, cmd] : table) g_variant_builder_add(&b, "{ss}", key.c_str(), cmd.c_str());
    if (auto st = control_->set_value("pordane.UnitCommands", g_variant_builder_end(&b)); !st)
        return fail("phone set-up", "the platform's unit table: " + st.error().message());
    return true;
}

// What the last docking left: the docked session wrote the controller's companion-app
// configuration and the access level under /etc/ldx; the features push turned the audit trail on.
bool Phone::last_docking()
{
    step("what the last docking left for the phone: /etc/ldx/cfg.json, the access level, the audit trail");
    auto cfg = phone::prepare(LUMBRIN_WEB_CONF);
    if (!cfg) return fail("phone set-up", cfg.error().message());
    // Opening an ofstream does not create directories, so this comes before the writes; an
    // existing directory is no error.
    fs::create_directories("/etc/ldx");
    std::ofstream(phone::kLdxConfig) << *cfg;
    // boot() takes lumbrin's command line from its unit and this file, so the level has to be
    // written before that step.
    std::ofstream(phone::kLdxAccess) << "LDX_ACCESS_LEVEL=\"2\"\n";
    // pair() reads this file and expects status 1. One left by an earlier run could show a pairing
    // that this run never made. A missing file is no error here.
    fs::remove(phone::kLdxStatus);
    say("written as the docked session leaves them: %s (the camera's server certificate, access point \"%s\", "
        "a pairing request for token 0x%x with its PIN, user %s), %s LDX_ACCESS_LEVEL=\"2\"",
        phone::kLdxConfig, phone::kSsid, web::token_of(kPhone), web::user_of(kPhone).c_str(), phone::kLdxAccess);
    say("/etc/bwc/features.json: AUDIT_TRAIL_RECORDING (the recording database keeps an audit row per access)");
    // systemd's default-target link, stamped at the undocking: the pairing window is the 300 s
    // after it. The demo's day is compressed: the link is stamped as the camera leaves the dock now.
    if (!web::link_default_target(phone::kDefaultTarget, 0)) return fail("phone set-up", "the default-target link");
    // The phone has to reach pair() within this window. The longest waits written out in boot()
    // (15 s and 30 s) and switch_on() (30 s and 10 s) add up to 85 s, with the lease still to come
    // on top.
    say("%s -> bwc-running.target, stamped now (the pairing window is open for 300 s)", phone::kDefaultTarget);
    // The units have to be in the table before switch_on(), where lumbrin makes the platform start
    // them.
    return set_units();
}

// The operation state's programs of the companion-app road, as their units start them.
bool Phone::boot()
{
    step("operation state: wlan0, sarvik, tolvend with morrant, lumbrin as its unit starts it");
    if (auto st = phone::make_phone_link(); !st) return fail("phone set-up", st.error().message());
    // Set only after the link was made, so that stop_all() does not try to remove one that never
    // came up.
    link_ = true;
    say("wlan0 %s/24 (this kernel has no wireless stack: a veth pair, its peer phone0 in the phone's "
        "namespace \"%s\")", phone::kCameraAddress, phone::kPhoneNs);
    auto s = bwc::sim::recorder::start_sarvik();
    if (!s) return fail("phone set-up", "sarvik: " + s.error().message());
    // Each process is moved into its member as soon as it runs; a failure further down can then
    // simply return and leave the stopping to stop_all().
    sarvik_ = std::move(*s);
    auto host = h::Process::start({.argv = {"/usr/bin/tolvend"}, .name = "tolvend", .echo = false});
    if (!host) return fail("phone set-up", "tolvend: " + host.error().message());
    tolvend_ = std::move(*host);
    // A started tolvend does not yet mean a loaded plug-in. The bus name is morrant's own, so its
    // appearance is the proof, and lumbrin is not started before it.
    if (!h::wait_for_bus_name("com.norv.Morrant1", 15000ms))
        return fail("phone set-up", "tolvend did not load morrant (com.norv.Morrant1)", tolvend_.get());
    say("sarvik: the recording database is open; tolvend: morrant on the bus (com.norv.Morrant1)");

    // Created before lumbrin, because the socket path goes into lumbrin's environment and a
    // process gets its environment at its start.
    auto k = bwc::devmock::InputDevice::create(work_.file("keys"));
    if (!k) return fail("phone set-up", "the mocked key device: " + k.error().message());
    keys_ = std::move(*k);
    const auto argv = phone::unit_command_line();
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    // Stops when the unit would start something else. The test for an empty argv also covers
    // argv.back() in the record at the end of this step.
    if (argv.empty() || argv[0] != "/usr/bin/lumbrin") return fail("phone set-up", "lumbrin's unit: ExecStart " + line);
    auto env = phone::devmock_env({{phone::kKeyDevice, keys_->socket_path()}});
    // GLib leaves out a domain's info and debug messages unless the domain is listed here. The
    // waits on lumbrin's log lines, here and in switch_on(), read that output.
    env["G_MESSAGES_DEBUG"] = "lumbrin";
    (void)control_->clear_calls();
    auto l = h::Process::start({.argv = argv, .env = env, .name = "lumbrin", .echo = false});
    if (!l) return fail("phone set-up", "lumbrin: " + l.error().message());
    lumbrin_ = std::move(*l);
    // The keys are pressed only after this line has been seen, so that a running main loop is
    // there to take the key events.
    if (!lumbrin_->wait_for_line("Starting main loop", 30000ms))
        return fail("phone set-up", "lumbrin did not start its main loop", lumbrin_.get());
    say("lumbrin: %s (from %s and %s)", line.c_str(), phone::kUnitFile, phone::kLdxAccess);
    out_.record("phone set-up", true, "lumbrin -a " + argv.back() + " as its unit starts it, tolvend+morrant, sarvik");
    return true;
}

// The morning's recording: the newest row of sarvik's database whose clip is on the card.
bool Phone::find_recording()
{
    auto r = bwc::dbus::call(bus_.get(), "com.norv.bwc.Sarvik", "/com/norv/bwc/Sarvik", "com.norv.bwc.Sarvik",
                             "RetrieveRecordings", nullptr, "(aa{sv})", 5000);
    if (!r) return fail("clip of the day", "RetrieveRecordings: " + r.error().message(), sarvik_.get());
    // The reply is a tuple with one member; child 0 is the array of recordings itself.
    bwc::Variant list = r->child(0);
    // Lower than any row id from 0 up, so the first usable row is always taken.
    int32_t best = -1;
    for (gsize i = 0; i < g_variant_n_children(list.get()); ++i) {
        bwc::Variant d = list.child(i);
        const char* id = nullptr;
        int32_t row = 0;
        // Entries that lack one of the two keys, or hold it with another type, are passed over. id
        // points into d and is valid only for this turn of the loop; recording_ and clip_ keep
        // copies.
        if (!g_variant_lookup(d.get(), "recording_id_bwc", "&s", &id) || !g_variant_lookup(d.get(), "id", "i", &row))
            continue;
        const std::string clip = std::string(bwc::sim::recorder::kCurrent) + "/" + id + "/video/clip_0001.mkv";
        // The highest row id wins, but only among rows whose clip exists. With rows 3, 7 and 5,
        // and no clip for 7, best goes from -1 to 3, stays there at 7 and ends at 5. The order of
        // the reply does not matter.
        if (row > best && fs::exists(clip)) best = row, recording_ = id, clip_ = clip;
    }
    if (recording_.empty()) return fail("clip of the day", "no recording of sarvik's database has its clip on the card");
    say("the phone wants recording %s (row %d of sarvik's database), on the card as %s, %ju bytes", recording_.c_str(),
        best, fs::path(clip_).lexically_relative(bwc::sim::recorder::kCard).c_str(), uintmax_t(fs::file_size(clip_)));
    return true;
}

bool Phone::switch_on()
{
    step("the wearer holds top and side: lumbrin switches on Apache, the access point and the DHCP server");
    phone::press_top_and_side(*keys_);
    // Has to match lumbrin's log message to the letter, quotes and access point name included, or
    // the wait below runs into its 30 s limit.
    const std::string ap = std::string("WiFi access point '") + phone::kSsid + "' is now enabled";
    if (!lumbrin_->wait_for_line(ap, 30000ms)) return fail("access point", "the access point did not come on", lumbrin_.get());
    // The log line speaks of the access point only; Apache is started apart from it and gets its
    // own wait, on its pid file.
    if (!h::wait_until([] { return fs::exists("/run/apache2/httpd-running"); }, 10000ms))
        return fail("access point", "Apache did not start: " + slurp(std::string(web::kRun) + "/error.log"));
    // boot() cleared the call log just before starting lumbrin, so the starts of the set-up before
    // that are not counted.
    const int starts = bwc::sim::count_calls(*control_, "Pordane.StartService");
    const int restarts = bwc::sim::count_calls(*control_, "Pordane.RestartService");
    auto enabled = control_->value("network.wlan0.Enabled");
    // A property that cannot be read counts as off.
    const bool on = enabled && g_variant_get_boolean(enabled->get());
    say("lumbrin: %s; platform: network.wlan0.Enabled %s, Pordane StartService x%d, RestartService x%d "
        "(httpd: Apache with mod_authz_tresk; %s: busybox udhcpd)",
        ap.c_str(), on ? "true" : "false", starts, restarts, phone::kDhcpUnit);
    // Apache's pid file is there exactly while it runs; udhcpd's is the unit command's.
    const std::string apache = slurp("/run/apache2/httpd-running"), udhcpd = slurp(phone::kDhcpPid);
    // Signal 0 delivers nothing and only tests whether the process exists. The "> 1" comes first
    // because atoi gives 0 for empty text, and kill(0, 0) would address the caller's own process
    // group and succeed, making a missing pid look alive.
    const auto alive = [](const std::string& pid) { return atoi(pid.c_str()) > 1 && kill(atoi(pid.c_str()), 0) == 0; };
    say("running: Apache (pid %d), udhcpd on wlan0 (pid %d)", atoi(apache.c_str()), atoi(udhcpd.c_str()));
    const bool up = on && alive(apache) && alive(udhcpd);
    out_.record("access point", up,
                std::string(phone::kSsid) + (up ? " on, Apache and udhcpd running" : ": access point, Apache or udhcpd missing"));

    step("the phone joins the access point: busybox udhcpc on phone0 in its namespace");
    // Tells two kinds of empty address apart: an error in here means the attempt itself failed, a
    // good status means udhcpc ran and ended without a lease.
    bwc::Status how;
    const std::string ip = phone::phone_lease(work_.path(), &how);
    if (ip.empty()) return fail("phone lease", "no lease: " + (how ? std::string("udhcpc ended without one") : how.error().message()) +
                                                   " " + slurp(phone::kDhcpLog));
    say("udhcpc: lease %s from the camera's DHCP server (morrant's udhcpd on wlan0)", ip.c_str());
    out_.record("phone lease", true, ip + " over wlan0");
    return true;
}

bool Phone::pair()
{
    step("the phone asks for the pairing token, then pairs with the PIN the controller gave the user");
    // This first call passes -1 where the later ones pass kPhone: the phone has no pairing yet and
    // only asks for the token.
    web::Http t = phone::phone_call("/norv-cgi/bwc/pairing.cgi", phone::token_body(kPhone), -1);
    say("POST /norv-cgi/bwc/pairing.cgi token 0x%x -> HTTP %d, code %lld", web::token_of(kPhone), t.status,
        t.data_int("code"));
    out_.record("pairing token", t.status == 200 && t.data_int("code") == 1,
                "HTTP " + std::to_string(t.status) + ", code " + std::to_string(t.data_int("code")));
    if (t.status != 200) return fail("pairing", "pairing.cgi: " + t.body);
    web::Http p = phone::phone_call("/norv-cgi/bwc/pairing.cgi", phone::pair_body(kPin, kPhone), kPhone);
    const bool accepted = p.status == 200 && p.data_text("status") == "accepted";
    // The LED is polled because it reaches the platform by a road of its own and may lag behind
    // the HTTP answer.
    const bool led = h::wait_until(
        [&] { return bwc::sim::led_in_force(*control_, "LED_STATE_LDX_WIFI_PAIR_SUCCESS"); }, 10000ms);
    // Read after the LED wait, which also gives lumbrin time to write the file.
    const int status = phone::status_result(slurp(phone::kLdxStatus), kPhone);
    say("POST /norv-cgi/bwc/pairing.cgi pair, PIN %s, the phone's certificate -> HTTP %d, status \"%s\"", kPin, p.status,
        p.data_text("status").c_str());
    say("LED_STATE_LDX_WIFI_PAIR_SUCCESS %s; %s: PairingStatus %d", led ? "in force" : "NOT in force", phone::kLdxStatus,
        status);
    // Three separate signs have to agree: the answer to the phone, the LED on the platform and the
    // status file kept for the next docking.
    out_.record("pairing", accepted && led && status == 1,
                "status " + p.data_text("status") + ", LED " + (led ? "pair success" : "missing") +
                    ", status file " + std::to_string(status));
    if (!accepted) return fail("pairing", "pair: " + p.body, lumbrin_.get());

    step("the paired phone reads getStatus");
    web::Http s = phone::phone_call("/norv-cgi/bwc/status.cgi", web::api("getStatus"), kPhone);
    // What the battery gauge and the storage manager say on the bus, as lumbrin's collectors read them.
    const auto capacity = bus_number("com.norv.bwc.Prandel", "/com/norv/bwc/Prandel", "com.norv.bwc.Prandel", "capacity");
    const auto total = bus_number("com.norv.Storage", "/com/norv/Storage/S0", "com.norv.Storage.Device", "TotalSize");
    const auto free_b = bus_number("com.norv.Storage", "/com/norv/Storage/S0", "com.norv.Storage.Device", "FreeSize");
    auto sl = bwc::dbus::call(bus_.get(), "com.norv.Storage", "/com/norv/Storage", "com.norv.Storage",
                              "GetDiskFullSlackSize", nullptr, "(t)", 5000);
    // Stays 0 when the call failed; the test of sl below keeps that 0 from passing for a real
    // slack size.
    uint64_t slack = 0;
    if (sl) g_variant_get(sl->get(), "(t)", &slack);
    // -1 stands for "could not be worked out", and stays when a size is missing or the slack is
    // not smaller than the card.
    long long storage = -1;
    // The percentage leaves the slack out on both sides: with 100 total, 55 free and 10 slack it
    // is 45 * 100 / 90 = 50, rounded down. The values are unsigned, so total > slack prevents both
    // a division by zero and a wrap, and free space at or below the slack is given as 0 instead of
    // wrapping to a huge number.
    if (total && free_b && sl && *total > slack)
        storage = *free_b <= slack ? 0 : (long long)((*free_b - slack) * 100 / (*total - slack));
    // A missing reading or one above 100 becomes -1, the same mark as for the storage.
    const long long gauge = capacity && *capacity <= 100 ? (long long)*capacity : -1;
    const long long battery = s.data_int("batteryLevel"), avail = s.data_int("storageAvailable");
    say("POST /norv-cgi/bwc/status.cgi getStatus -> HTTP %d, batteryLevel %lld (the gauge says %lld), "
        "storageAvailable %lld%% (card %.1f of %.1f GiB free, slack %.1f GiB: %lld%%)",
        s.status, battery, gauge, avail, double(free_b.value_or(0)) / (1ull << 30),
        double(total.value_or(0)) / (1ull << 30), double(slack) / (1ull << 30), storage);
    // The two ">= 0" tests are needed besides the comparisons: without them a -1 in the answer
    // would match a -1 that only means the bus gave no usable value.
    const bool ok = s.status == 200 && battery == gauge && avail == storage && gauge >= 0 && storage >= 0;
    out_.record("getStatus", ok,
                "battery " + std::to_string(battery) + "%, storage " + std::to_string(avail) + "%" + (ok ? "" : ": " + s.body));
    return s.status == 200;
}

bool Phone::fetch()
{
    step("the phone asks for access and fetches the recording (exportrecording through mod_authz_tresk)");
    // The token in this answer links the parts of this step: it names the file looked for under
    // /run/tresk and goes back to the web server in the NORV-TRESK header of the fetch.
    web::Http a = phone::phone_call("/norv-cgi/bwc/access.cgi", web::api("streaming"), kPhone);
    const std::string token = a.data_text("sessionToken");
    const bool token_file = a.status == 200 && fs::exists("/run/tresk/" + token);
    say("POST /norv-cgi/bwc/access.cgi streaming -> HTTP %d, sessionToken %s..., /run/tresk/<token> %s", a.status,
        token.substr(0, 8).c_str(), token_file ? "written" : "MISSING");
    if (!token_file) return fail("access", "access.cgi: " + a.body, lumbrin_.get());
    const std::string fetched = work_.file("fetched.mkv");
    web::Http m = phone::phone_call("/playback/exportrecording.cgi?recordingid=" + recording_, "", kPhone,
                                    {"NORV-TRESK: " + token}, fetched);
    const std::string got = slurp(fetched), card = slurp(clip_);
    // The bytes themselves are compared; the hashes below are for the reader. Two empty strings
    // would be equal as well, so an empty card copy is ruled out.
    const bool same = m.status == 200 && got == card && !card.empty();
    say("GET /playback/exportrecording.cgi?recordingid=%s (NORV-TRESK header) -> HTTP %d, %zu bytes", recording_.c_str(),
        m.status, got.size());
    say("sha256 fetched %s, card %s: %s", sha256_hex(got).substr(0, 16).c_str(), sha256_hex(card).substr(0, 16).c_str(),
        same ? "equal" : "DIFFERENT");
    out_.record("clip fetched", same,
                std::to_string(got.size()) + " B, sha256 " + sha256_hex(got).substr(0, 12) + (same ? " = card" : " != card"));
    if (m.status != 200) say("Apache: %s", slurp(std::string(web::kRun) + "/error.log").c_str());

    // The access's audit row, written through sarvik's audit server by the web server's module.
    const std::string where = "FROM audit WHERE user = '" + web::user_of(kPhone) + "' AND recording_id = '" + recording_ + "'";
    // Declared outside the lambda because the last polled value is still needed for the messages
    // and the verdict after the wait.
    std::string count;
    // The row may appear after the download has ended, hence the polling. The result is compared
    // as text and has to be exactly "1": with no row, or with two, the wait lasts the full 10 s
    // and count keeps the last answer. A row this user already had for the same recording would
    // count too.
    h::wait_until([&] { return (count = lumbrin::testing::query_live_db("SELECT count(*) " + where)) == "1"; }, 10000ms);
    // In SQL, || joins strings, so the row comes back as one readable line; substr shortens the
    // recording id to its first 8 characters.
    const std::string row = lumbrin::testing::query_live_db(
        "SELECT 'id ' || id || ', recording ' || substr(recording_id, 1, 8) || ', user ' || user || ', event_type ' || "
        "event_type || ', at ' || event_time_start " + where);
    say("sarvik's database /tmp/bwc.db, table audit: %s row(s): %s", count.c_str(), row.c_str());
    out_.record("audit row", count == "1", count == "1" ? row : count + " rows of " + web::user_of(kPhone));
    // Written only when exactly one row was found and a file name was given, so whoever reads the
    // file can count on that audit row.
    if (count == "1" && !access_file_.empty()) std::ofstream(access_file_) << recording_ << " " << web::user_of(kPhone) << "\n";
    return same && count == "1";
}

// Takes the steps in their one workable order and then always goes through the shut-down, whether
// they passed or not. Only a missing system bus returns earlier, when nothing has been started
// yet.
bool Phone::run()
{
    auto bus = bwc::dbus::system_bus();
    if (!bus) return fail("phone set-up", bus.error().message());
    bus_ = std::move(*bus);
    control_.emplace(bus_.get());
    (void)control_->set_value("systemd.DefaultTarget", g_variant_new_string("bwc-running.target"));
    // && stops at the first step that returns false, so no step runs without the state its
    // predecessors set up.
    bool ok = last_docking() && boot() && find_recording() && switch_on() && pair() && fetch();
    step("the phone is done: lumbrin (SIGTERM), Apache, udhcpd, tolvend, sarvik, the phone's namespace");
    // lumbrin is ended here, ahead of stop_all(), so that its exit and what it left in the status
    // file can be shown. The pointer is reset, and stop_all() then skips it.
    if (lumbrin_) {
        auto st = lumbrin_->terminate(30000ms);
        // Read once more after lumbrin has ended, since what counts for the next docking is what
        // the file holds then.
        const int status = phone::status_result(slurp(phone::kLdxStatus), kPhone);
        if (status >= 0)
            say("lumbrin: %s; %s keeps PairingStatus %d for the next docking", st.describe().c_str(), phone::kLdxStatus,
                status);
        else
            say("lumbrin: %s; %s holds no pairing of the phone", st.describe().c_str(), phone::kLdxStatus);
        lumbrin_.reset();
    }
    stop_all();
    say("stopped");
    return ok;
}

// Runs twice in an ordinary run, from run() and from the destructor, and also after a step that
// failed half-way. The guards and resets let it handle whatever part was really started, and leave
// the second call no process, table or link to undo.
void Phone::stop_all()
{
    if (lumbrin_) (void)lumbrin_->terminate(30000ms), lumbrin_.reset();
    // The daemon leaves the web server running; the DHCP server is the platform's unit.
    web::stop_leftover_web_server();
    // The DHCP unit is stopped while the table still has its entry; only then is the saved table
    // put back. The reset at the end keeps a second call from doing this again.
    if (control_ && units_before_) {
        (void)bwc::dbus::call(bus_.get(), "com.norv.Pordane", "/com/norv/Pordane", "com.norv.Pordane", "StopService",
                              g_variant_new("(s)", phone::kDhcpUnit), nullptr, 10000);
        (void)control_->set_value("pordane.UnitCommands", g_variant_ref(units_before_->get()));
        units_before_.reset();
    }
    // The array holds the addresses of the members, so the reset empties the members themselves.
    // Its order matters: tolvend goes before sarvik.
    for (auto* p : {&tolvend_, &sarvik_})
        if (*p) (void)(*p)->terminate(20000ms), p->reset();
    // Removed after the programs and the DHCP server that use wlan0 have been told to stop.
    if (link_) phone::remove_phone_link(), link_ = false;
    // lumbrin, the reader of this device, has already ended at this point.
    keys_.reset();
    if (bus_) bwc::demo::stop_ranfel(bus_.get());
}

// Does not return, which the option switch in main() relies on. A non-zero status sends the text
// to stderr, a plain request for help to stdout.
[[noreturn]] void usage(int status)
{
    std::fprintf(status ? stderr : stdout,
                 "Usage: sim-phone [options]\n"
                 "A phone pairs with the camera and fetches a clip of the day, shown step by step (inside the\n"
                 "sandbox, with sim-platform running and a recording of sarvik's database on the card): the last\n"
                 "docking's /etc/ldx files, sarvik, tolvend with morrant, lumbrin as its unit starts it, top and\n"
                 "side switch on the access point, a phone in its own network namespace takes a lease, pairs,\n"
                 "reads getStatus, asks for access and fetches the clip; one audit row in sarvik's database.\n"
                 "  -a, --access FILE     write \"RECORDING USER\" of the audited fetch to FILE\n"
                 "  -r, --results FILE    append \"step|OK|detail\" lines to FILE\n"
                 "  -h, --help            this text\n"
                 "Exit status 0 when every step passed, 1 otherwise, 2 on a usage error.\n");
    std::exit(status);
}

} // namespace

int main(int argc, char** argv)
{
    std::string results, access;
    // Each long option yields the letter of its short form, so one switch serves both. The row of
    // zeros ends the table, as getopt_long requires.
    static const option longs[] = {{"results", required_argument, nullptr, 'r'},
                                   {"access", required_argument, nullptr, 'a'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "r:a:h", longs, nullptr)) != -1) {
        switch (c) {
        case 'r': results = optarg; break;
        case 'a': access = optarg; break;
        // No break is needed, as usage() exits; otherwise this would run on into the default with
        // status 2.
        case 'h': usage(0);
        // getopt_long returns '?' for an unknown option or a missing argument, and both end here.
        default: usage(2);
        }
    }
    // optind is the first argument that is not an option; the program takes none.
    if (optind < argc) {
        std::fprintf(stderr, "sim-phone: unexpected argument %s\n", argv[optind]);
        usage(2);
    }
    // Writing to a pipe or socket whose other end has gone now gives an error instead of killing
    // this process, which would skip stop_all() and leave the started programs running.
    signal(SIGPIPE, SIG_IGN);
    Phone p(access, results);
    const bool ok = p.run();
    // The outcomes are written after a failed run as well, so the results file shows where it
    // stopped.
    p.outcomes().write();
    return ok ? 0 : 1;
}
