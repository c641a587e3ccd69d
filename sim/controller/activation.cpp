// sim-activation: a camera's activation, shown step by step. Inside the sandbox, with the platform
// simulator running, it puts the camera in the activation state without certificates and starts
// the controller's device manager (sim-controller with a fresh PKI) and the production pomrell:
// pomrell announces the camera in the waiting room, the controller claims it (zone, time,
// certificates), and the platform's format unit (sim-sdcard-formatter, a command of this sandbox
// in sim-platform's unit table) runs brimsel, which writes the storage passphrase, drasmol on a card
// image and morsk, which waits until the card's mount unit is active (played here once drasmol has
// run). pomrell then asks ranfel for the docked state, which sets the docked target and reboots
// through the platform; after that reboot the operating-state service reads state 1.
//
// This kernel has no device-mapper: drasmol writes the LUKS header and stops at the mapping
// ("Unable to activate"); the header is shown as cryptsetup reads it and opened with the stored
// passphrase. The passphrase itself is never printed (only its length).
#include "base/dbus.h"
#include "sim/controller/control_client.h"
#include "sim/controller/control_frames.h"
#include "sim/controller/show.h"
#include "sim/platform/control/control.h"
#include "tests/harness/harness.h"

#include <gio/gio.h>
#include <glib.h>
#include <getopt.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace h = bwc::harness;
using namespace std::chrono_literals;

constexpr const char* kCerts = "/etc/bwc/certs";
constexpr const char* kPassphraseFile = "/etc/storage/storages.conf";
constexpr const char* kExitCode = "/run/drasmol/bwc-sdcard-formatter-exit-code";
constexpr const char* kMountUnit = "systemd.unit.var-spool-storage-SD_DISK.mount";
constexpr const char* kFormatter = "/usr/libexec/bwc-sim/sim-sdcard-formatter";
constexpr const char* kZone = "Europe/Stockholm";
constexpr off_t kCardSize = 16 << 20;

using bwc::demo::say;
using bwc::demo::slurp;
using bwc::demo::step;
using h::output_of;
using h::trimmed;
using bwc::simctl::event_word;

class Activation {
public:
    Activation(std::string results, std::string controller)
        : results_(std::move(results)), controller_(std::move(controller))
    {
        if (controller_.empty()) controller_ = work_.file("scu");
    }
    ~Activation() { stop_all(); }
    bool run();
    void write_results() const { results_.write(); }

private:
    bool fail(const std::string& name, const std::string& why, const h::Process* p = nullptr)
    {
        return results_.fail(name, why, p);
    }
    void record(const std::string& name, bool ok, const std::string& detail) { results_.record(name, ok, detail); }
    std::string status_of(const std::string& tool) const { return trimmed(slurp(work_.file(tool + ".status"))); }
    std::string value_s(const std::string& key) const
    {
        auto v = control_->value(key);
        return v && v->is_of_type("s") ? g_variant_get_string(v->get(), nullptr) : "?";
    }
    unsigned value_u(const std::string& key) const
    {
        auto v = control_->value(key);
        return v && v->is_of_type("u") ? g_variant_get_uint32(v->get()) : 0;
    }
    bool prepare();
    bool announce_and_claim();
    bool show_format();
    bool show_reboot();
    void restore();
    void stop_all();

    bwc::demo::Results results_;
    h::TempDir work_;
    std::string controller_;  // the controller's working directory (its PKI)
    std::string card_;
    bwc::GObjectPtr<GDBusConnection> bus_;
    std::optional<bwc::sim::Control> control_;
    std::unique_ptr<bwc::simctl::SimController> scu_;
    std::unique_ptr<h::Process> pomrell_;
    std::string passphrase_;
    bool claimed_ = false;  // the claim was sent (the format unit may have run)
};

// The camera as it leaves the factory: no certificates, no passphrase, the activation target;
// the format unit's command in the platform's unit table.
bool Activation::prepare()
{
    step("activation: a camera without certificates in the activation state; the controller's waiting room");
    (void)control_->set_value("systemd.DefaultTarget", g_variant_new_string("bwc-activation.target"));
    bwc::demo::stop_ranfel(bus_.get());  // the next call starts one that reads the activation target
    std::error_code ec;
    fs::remove_all(kCerts, ec);
    fs::create_directories(kCerts);
    fs::create_directories("/etc/storage");
    fs::remove(kPassphraseFile, ec);
    fs::create_directories("/run/drasmol");
    fs::remove(kExitCode, ec);
    for (const char* d : {"/etc/tessor", "/etc/vorlick", "/etc/ldx", "/etc/sarvik"}) fs::create_directories(d);
    if (struct passwd* pw = getpwnam("ranfel"); pw)
        if (struct group* gr = getgrnam("ranfel"); gr)
            if (chown("/etc/tessor", pw->pw_uid, gr->gr_gid) != 0) say("chown /etc/tessor failed");

    // The card: an image of 16 MiB, zeros.
    card_ = work_.file("card.img");
    {
        std::ofstream(card_, std::ios::binary | std::ios::trunc);
        std::error_code rc;
        fs::resize_file(card_, kCardSize, rc);
        if (rc) return fail("activation", "card image: " + rc.message());
    }
    GVariantBuilder units;
    g_variant_builder_init(&units, G_VARIANT_TYPE("a{ss}"));
    const std::string unit = std::string(kFormatter) + " '" + work_.path() + "' '" + card_ + "'";
    g_variant_builder_add(&units, "{ss}", "bwc-sdcard-formatter.service:start", unit.c_str());
    bwc::Status set[] = {
        control_->set_value("pordane.UnitCommands", g_variant_builder_end(&units)),
        // Only the unit's command writes the exit-code file (the simulator's own report never comes).
        control_->set_value("formatunit.DelayMs", g_variant_new_uint32(0xffffffffu)),
        control_->set_value(std::string(kMountUnit) + ".ActiveState", g_variant_new_string("activating")),
    };
    for (const auto& s : set)
        if (!s) return fail("activation", "sim-platform: " + s.error().message());
    say("platform: default target bwc-activation.target, %s empty, no %s", kCerts, kPassphraseFile);
    say("platform: bwc-sdcard-formatter.service runs sim-sdcard-formatter on a %lld MiB card image",
        (long long)(kCardSize >> 20));

    auto state = bwc::dbus::get_property(bus_.get(), "com.norv.Ranfel1", "/com/norv/Ranfel1", "com.norv.Ranfel1",
                                         "State", 10000);
    unsigned st = state && state->is_of_type("u") ? g_variant_get_uint32(state->get()) : 99;
    say("ranfel: State %u (activation)", st);

    fs::remove_all(controller_ + "/pki");  // the controller of this camera's claim: a fresh PKI
    fs::create_directories(controller_);
    auto c = bwc::simctl::SimController::start_installed(controller_, "scu-gen-1");
    if (!c) return fail("activation", "sim-controller: " + c.error().message());
    scu_ = std::move(*c);
    say("sim-controller: waiting room ws://%s/waiting, secure endpoint %s, a fresh PKI",
        scu_->insecure_endpoint().c_str(), scu_->secure_endpoint().c_str());
    return st == 0;
}

bool Activation::announce_and_claim()
{
    step("pomrell announces the camera; the controller claims it (zone, time, certificates)");
    (void)control_->clear_calls();
    auto p = h::Process::start({.argv = {"/usr/bin/pomrell"},
                                .env = {{"SCU_INSECURE_ENDPOINT", scu_->insecure_endpoint()},
                                        {"SCU_SECURE_ENDPOINT", scu_->secure_endpoint()}},
                                .echo = false});
    if (!p) return fail("claim", "pomrell: " + p.error().message());
    pomrell_ = std::move(*p);
    auto a = scu_->wait_event("announce", 20000);
    if (!a) return fail("claim", "no announcement in the waiting room: " + a.error().message(), pomrell_.get());
    const std::string room = event_word(*a, 1);
    say("waiting room: %s", a->c_str());

    const std::string now = std::to_string(time(nullptr));
    auto r = scu_->command("claim " + room + " " + kZone + " " + now);
    if (!r) return fail("claim", "claim: " + r.error().message());
    claimed_ = true;
    say("controller -> Claim: zone %s, time %s, a client certificate signed from the camera's request", kZone,
        now.c_str());

    // The format unit runs; once drasmol has, systemd's mount of the card turns active a second
    // later (morsk reads it while it activates).
    if (!h::wait_until([&] { return !status_of("drasmol").empty() || fs::exists(kExitCode) || pomrell_->status(); },
                       60000ms))
        return fail("claim", "drasmol did not run within 60 s", pomrell_.get());
    std::this_thread::sleep_for(1000ms);
    (void)control_->set_value(std::string(kMountUnit) + ".ActiveState", g_variant_new_string("active"));
    // pomrell ends once activated; after a failed format it stays and announces the camera again,
    // which the unit's exit status tells at once.
    std::optional<h::ExitStatus> st;
    const auto end = std::chrono::steady_clock::now() + 60000ms;
    std::string unit_status;
    while (!st && std::chrono::steady_clock::now() < end) {
        if (auto w = pomrell_->wait(250ms)) st = *w;
        unit_status = trimmed(slurp(kExitCode));
        if (!st && !unit_status.empty() && unit_status != "0") break;
    }
    for (const auto& l : pomrell_->lines())
        for (const char* seen : {"Connected to SCU", "successfully verified secure connection", "Activated", "Error"})
            if (l.text.find(seen) != std::string::npos) {
                say("pomrell: %s", l.text.c_str());
                break;
            }
    if (!st) {
        const std::string why = unit_status.empty() || unit_status == "0"
                                    ? "pomrell did not end within 60 s"
                                    : "the format unit reported exit status " + unit_status + "; pomrell waits for a claim";
        return fail("claim", why, pomrell_.get());
    }
    say("pomrell: %s", st->describe().c_str());
    if (!st->success()) return fail("claim", "pomrell " + st->describe(), pomrell_.get());

    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(kCerts)) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    std::string list;
    for (const auto& f : files) list += (list.empty() ? "" : ", ") + f;
    const std::string certs = kCerts;
    const std::string verify = output_of({"openssl", "verify", "-CAfile", certs + "/root-ca.pem", certs + "/client-cert.pem"});
    const std::string subject = output_of({"openssl", "x509", "-noout", "-subject", "-in", certs + "/client-cert.pem"});
    const std::string cert_key = output_of({"openssl", "x509", "-noout", "-pubkey", "-in", certs + "/client-cert.pem"});
    const bool own_key =
        !cert_key.empty() && cert_key == output_of({"openssl", "pkey", "-pubout", "-in", certs + "/private-key.pem"});
    const bool same_ca = slurp(certs + "/root-ca.pem") == slurp(scu_->pki_dir() + "/ca.pem");
    say("%s: %s", kCerts, list.c_str());
    say("openssl verify: %s; %s; the camera's own key: %s; root CA the controller's: %s", verify.c_str(),
        subject.c_str(), own_key ? "yes" : "no", same_ca ? "yes" : "no");
    say("platform: time zone %s (time.Zone)", value_s("time.Zone").c_str());
    const bool ok = verify.ends_with(": OK") && own_key && same_ca && value_s("time.Zone") == kZone;
    record("claim", ok, ok ? "zone " + std::string(kZone) + ", " + std::to_string(files.size()) + " certificate files"
                           : "certificates or zone missing");
    return ok;
}

// What the format unit's tools did.
bool Activation::show_format()
{
    step("the format unit: brimsel writes the passphrase, drasmol formats the card, morsk waits for the mount");
    bool ok = true;
    // brimsel: the passphrase file, its owner and mode, the passphrase's length (never the text).
    const std::string conf = slurp(kPassphraseFile);
    const std::string head = "[SD_DISK]\npassphrase=";
    if (conf.starts_with(head) && conf.ends_with("\n")) passphrase_ = conf.substr(head.size(), conf.size() - head.size() - 1);
    struct stat sb{};
    std::string owner = "?";
    if (stat(kPassphraseFile, &sb) == 0) {
        const passwd* pw = getpwuid(sb.st_uid);
        const group* gr = getgrgid(sb.st_gid);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(sb.st_mode & 07777));
        owner = std::string(pw ? pw->pw_name : "?") + ":" + (gr ? gr->gr_name : "?") + " " + mode;
    }
    bool printed = false;
    if (!passphrase_.empty())
        for (const char* tool : {"brimsel", "drasmol", "morsk"})
            printed = printed || slurp(work_.file(std::string(tool) + ".out")).find(passphrase_) != std::string::npos;
    say("brimsel: exit status %s; %s (%s): a passphrase of %zu characters for SD_DISK, %s",
        status_of("brimsel").c_str(), kPassphraseFile, owner.c_str(), passphrase_.size(), printed ? "PRINTED by a tool" : "in no tool's output");
    const bool pass_ok = status_of("brimsel") == "0" && passphrase_.size() == 64 && !printed;
    record("passphrase", pass_ok, pass_ok ? std::to_string(passphrase_.size()) + " characters, " + owner : "no passphrase");
    ok = ok && pass_ok;

    // drasmol: its lines, the LUKS header as cryptsetup reads it, and whether it opens with the
    // stored passphrase.
    std::istringstream out(slurp(work_.file("drasmol.out")));
    bool no_dm = false;
    for (std::string l; std::getline(out, l);) {
        if (l.find("LUKs format") != std::string::npos || l.find("Unable to activate") != std::string::npos ||
            l.find("Formatting") != std::string::npos || l.find("mkfs") != std::string::npos)
            say("drasmol: %s", l.c_str());
        no_dm = no_dm || l.find("Unable to activate 'SD_DISK'") != std::string::npos;
    }
    say("drasmol: exit status %s", status_of("drasmol").c_str());
    if (no_dm)
        say("this kernel has no device-mapper: the format ends at the mapping of the LUKS device here; mapping, "
            "mkfs and mount are tested in a VM (drasmol_vm_test)");
    std::string dump_text;
    auto dump = h::run({.argv = {"cryptsetup", "luksDump", card_}, .echo = false}, 20s);
    std::string version, cipher, mode, hash, bits, slot0;
    if (dump && dump->status.success()) {
        std::istringstream in(dump->out());
        for (std::string line; std::getline(in, line);) {
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string k = line.substr(0, colon), v = line.substr(colon + 1);
            v.erase(0, v.find_first_not_of(" \t"));
            if (k == "Version") version = v;
            else if (k == "Cipher name") cipher = v;
            else if (k == "Cipher mode") mode = v;
            else if (k == "Hash spec") hash = v;
            else if (k == "MK bits") bits = v;
            else if (k == "Key Slot 0") slot0 = v;
        }
    }
    if (version.empty())
        say("cryptsetup luksDump card.img: no LUKS header");
    else
        say("cryptsetup luksDump card.img: Version %s, Cipher %s-%s, Hash %s, MK bits %s, Key Slot 0 %s",
            version.c_str(), cipher.c_str(), mode.c_str(), hash.c_str(), bits.c_str(), slot0.c_str());
    bool opens = false;
    if (!passphrase_.empty()) {
        const std::string key = work_.file("oracle.key");
        {
            std::ofstream k(key, std::ios::binary | std::ios::trunc);
            chmod(key.c_str(), 0600);
            k << passphrase_;
        }
        auto t = h::run({.argv = {"cryptsetup", "open", "--test-passphrase", "--type", "luks1", "--key-file", key, card_},
                         .echo = false},
                        60s);
        unlink(key.c_str());
        opens = t && t->status.success();
    }
    say("cryptsetup open --test-passphrase with the stored passphrase: %s", opens ? "opens" : "REFUSED");
    const bool luks_ok = version == "1" && cipher == "aes" && slot0 == "ENABLED" && opens &&
                         (status_of("drasmol") == "0" || no_dm);
    record("format", luks_ok,
           luks_ok ? "LUKS" + version + " " + cipher + "-" + mode + " " + bits + " bit" +
                         (no_dm ? ", no device-mapper: mapping, mkfs, mount not run" : "")
                   : "no LUKS header the passphrase opens");
    ok = ok && luks_ok;

    // morsk: waited while the mount unit activated, ended once it was active.
    if (status_of("morsk").empty())
        say("morsk: not run (the unit ended before it)");
    else
        say("morsk: exit status %s after %u reads of var-spool-storage-SD_DISK.mount's ActiveState (active)",
            status_of("morsk").c_str(), value_u(std::string(kMountUnit) + ".Reads"));
    say("format unit: exit code file %s", trimmed(slurp(kExitCode)).c_str());
    const bool mount_ok = status_of("morsk") == "0" && trimmed(slurp(kExitCode)) == "0";
    record("mount", mount_ok, mount_ok ? "morsk saw the mount active, unit exit code 0" : "morsk or unit failed");
    return ok && mount_ok;
}

bool Activation::show_reboot()
{
    step("pomrell asks ranfel for state 1: the docked target and the reboot, recorded by the platform");
    (void)h::wait_until([&] { return value_u("pordane.Reboots") >= 1; }, 10000ms);
    auto calls = control_->calls();
    if (calls)
        for (const auto& c : *calls) {
            if (!c.interface_name.starts_with("com.norv.")) continue;
            bwc::GCharPtr args(g_variant_print(c.args.get(), FALSE));
            say("platform call: %s.%s %s", c.interface_name.substr(9).c_str(), c.method.c_str(), args.get());
        }
    const std::string target = value_s("systemd.DefaultTarget");
    const unsigned reboots = value_u("pordane.Reboots");
    // The reboot: the operating-state service ends; the one the next call starts reads the target.
    bwc::demo::stop_ranfel(bus_.get());
    auto state = bwc::dbus::get_property(bus_.get(), "com.norv.Ranfel1", "/com/norv/Ranfel1", "com.norv.Ranfel1",
                                         "State", 10000);
    const unsigned st = state && state->is_of_type("u") ? g_variant_get_uint32(state->get()) : 99;
    say("platform: default target %s, reboots %u; after the reboot ranfel reads State %u (docked)", target.c_str(),
        reboots, st);
    const bool ok = target == "bwc-docked.target" && reboots >= 1 && st == 1;
    record("docked reboot", ok, ok ? "target bwc-docked, Reboot recorded, state 1" : "no docked target or reboot");
    return ok;
}

// The platform as the rest of the day expects it: the simulator's own format unit, the mount
// active, the operation target (the next step's camera is undocked in the field).
void Activation::restore()
{
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE("a{ss}"));
    (void)control_->set_value("pordane.UnitCommands", g_variant_builder_end(&none));
    (void)control_->set_value("formatunit.DelayMs", g_variant_new_uint32(200));
}

bool Activation::run()
{
    auto bus = bwc::dbus::system_bus();
    if (!bus) return fail("activation", bus.error().message());
    bus_ = std::move(*bus);
    control_.emplace(bus_.get());
    // What the format unit did is shown whenever the claim went out, also when it failed.
    const bool ready = prepare();
    const bool activated = ready && announce_and_claim();
    const bool formatted = claimed_ && show_format();
    const bool ok = activated && formatted && show_reboot();
    step("the activation ends: pomrell and sim-controller stopped");
    restore();
    stop_all();
    say("stopped");
    return ok;
}

void Activation::stop_all()
{
    if (pomrell_) {
        pomrell_->terminate(10000ms);
        pomrell_.reset();
    }
    scu_.reset();
}

[[noreturn]] void usage(int status)
{
    std::fprintf(status ? stderr : stdout,
                 "Usage: sim-activation [options]\n"
                 "A camera's activation, shown step by step (inside the sandbox, with sim-platform running):\n"
                 "no certificates, pomrell in sim-controller's waiting room, the claim (zone, time,\n"
                 "certificates), the format unit (brimsel, drasmol on a card image as far as the kernel\n"
                 "allows, morsk), ranfel's docked target and the reboot recorded by the platform.\n"
                 "  -r, --results FILE    append \"step|OK|detail\" lines to FILE\n"
                 "  -c, --controller DIR  the controller's working directory, its PKI kept there for the\n"
                 "                        docking (sim-road --controller); default: a temporary one\n"
                 "  -h, --help            this text\n"
                 "Exit status 0 when every step passed, 1 otherwise, 2 on a usage error.\n");
    std::exit(status);
}

} // namespace

int main(int argc, char** argv)
{
    std::string results, controller;
    static const option longs[] = {{"results", required_argument, nullptr, 'r'},
                                   {"controller", required_argument, nullptr, 'c'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "r:c:h", longs, nullptr)) != -1) {
        switch (c) {
        case 'r': results = optarg; break;
        case 'c': controller = optarg; break;
        case 'h': usage(0);
        default: usage(2);
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "sim-activation: unexpected argument %s\n", argv[optind]);
        usage(2);
    }
    signal(SIGPIPE, SIG_IGN);
    Activation a(results, controller);
    bool ok = a.run();
    a.write_results();
    return ok ? 0 : 1;
}
