// sim-road: a camera docks and offloads its recordings, shown step by step. Inside the sandbox,
// with the platform simulator running, it makes a recording folder the way the camera makes one,
// then plays the dock switch and the controller: the dock tool in listen mode asks the
// operating-state service for the docked state (the reboot is recorded by the platform), the
// docked target's programs start (upload engine, settings service, docked session), and the
// simulated controller pushes settings over the secure session and orders the offload to its
// Apache WebDAV store. A progress bar follows the offload; a closing table lists what the store
// holds, each file decrypted with the controller's private key and compared with the original.
//
// One program rather than a shell script over the control socket: it hosts the mocked input
// devices (dock switch, beeper, vibrator), waits on the controller's events and decodes the status
// reports with the message codec, all with bounded waits.
#include "base/dbus.h"
#include "devsvc/plimsor/ff.h"
#include "docked/protocol/bwcprotocol.h"
#include "sim/controller/control_client.h"
#include "sim/controller/control_frames.h"
#include "sim/controller/manifest_paths.h"
#include "sim/controller/show.h"
#include "sim/platform/control/testing.h"
#include "sim/recorder/testing.h"
#include "tests/faults/relay.h"
#include "tests/faults/upload_check.h"
#include "tests/harness/devmock/input_device.h"
#include "tests/harness/harness.h"
#include "webdav_server.h"

#include <jansson.h>
#include <openssl/evp.h>

#include <gio/gio.h>
#include <glib.h>
#include <getopt.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace h = bwc::harness;
namespace proto = bwc::bwcprotocol;
namespace check = bwc::upload_check;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kCerts = "/etc/bwc/certs";
// start_docked_target writes this file before velmar starts, and session_and_pushes compares it
// again after the key was pushed.
constexpr const char* kKeyModel = "/etc/bwc/pubwrapkey.json";
constexpr const char* kScuId = "scu-demo";
using bwc::plimsor::kBeeperPath;
using bwc::plimsor::kVibratorPath;

// The defaults are repeated in the text of usage(), so a change here needs one there.
struct Options {
    std::string card = bwc::sim::recorder::kCard;  // where sim-record makes "current"
    std::string results;  // "name|OK|detail" lines for the caller's summary
    std::string size = "128M";
    unsigned recordings = 3;
    unsigned clips = 2;
    int port = 8443;
    unsigned rate = 40;  // MiB/s of the dock's link, 0 for loopback at full speed
    std::string phone_access;  // "RECORDING USER": a phone's audited fetch that must reach the store
    std::string controller;    // the controller's working directory ("": a temporary one, fresh PKI)
};

// ---------------------------------------------------------------------------------------------
// Output

bool g_tty = false;

using bwc::demo::say;
using bwc::demo::sha256_hex;
using bwc::demo::slurp;
using bwc::demo::step;

// The temporary stream is closed at the end of the statement, so a program started next reads the
// whole text. Old content is cut off first.
void spit(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

// One decimal in units of 2^20 bytes: 1572864 gives "1.5 MiB".
std::string mib(uint64_t bytes)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.1f MiB", double(bytes) / (1 << 20));
    return b;
}

// The change of unit is at exactly 2^20: 1048575 prints as "1048575 B", 1048576 as "1.0 MiB".
std::string human(uint64_t bytes) { return bytes >= (1 << 20) ? mib(bytes) : std::to_string(bytes) + " B"; }

using bwc::simctl::event_word;
std::string hex(std::span<const uint8_t> data) { return bwc::simctl::to_hex(data); }
using bwc::simctl::from_hex;

proto::Bytes bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }
// An absent value reads as "-", which equals none of the expected hashes, so a report without the
// field does not count as an acknowledgement.
std::string text(const proto::Bytes& b) { return b ? std::string(b->begin(), b->end()) : "-"; }

// ---------------------------------------------------------------------------------------------
// The road

class Road {
public:
    explicit Road(Options o) : opt_(std::move(o)) {}
    // Ends whatever an early return or a failed step left running; after a normal run() it finds
    // these members already reset.
    ~Road() { stop_all(); }
    bool run();
    void write_results() const;

private:
    // Returns false so that a step can end with "return fail(...)". With a process given, its last
    // 15 output lines are printed under the reason, since the process may be gone by the time
    // someone looks.
    bool fail(const std::string& name, const std::string& why, const h::Process* p = nullptr)
    {
        say("FAILED: %s", why.c_str());
        if (p) std::printf("%s\n", indent(p->tail(15)).c_str());
        record(name, false, why);
        return false;
    }
    // Results look like "dock|OK|beep, vibration, ...". The bars separate the fields, so a '|' in
    // the name or detail would shift them for a reader that splits the line.
    void record(const std::string& name, bool ok, const std::string& detail)
    {
        results_.push_back(name + "|" + (ok ? "OK" : "FAIL") + "|" + detail);
    }
    // Puts the margin before each line. After a final newline that leaves an empty margin, which
    // is cut off again with the newline: "a\nb\n" becomes two lines and no third. Empty input
    // gives empty output.
    static std::string indent(const std::string& s)
    {
        std::string out = "     | ";
        for (char c : s) {
            out += c;
            if (c == '\n') out += "     | ";
        }
        while (!out.empty() && (out.back() == ' ' || out.back() == '|')) out.pop_back();
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    // The program's new Info/Warning/Error lines since the last call.
    void echo_log(const h::Process& p, size_t& seen, const std::string& name, const std::string& skip = "")
    {
        // `seen` is the caller's position in the output and also moves past lines that are not
        // shown, so a line is looked at once. The prefixes are the priorities systemd reads from a
        // program's output; lines without one of these three are dropped, as are those containing
        // `skip`.
        auto lines = p.lines();
        for (; seen < lines.size(); ++seen) {
            const std::string& t = lines[seen].text;
            bool prio = t.rfind("<3>", 0) == 0 || t.rfind("<4>", 0) == 0 || t.rfind("<6>", 0) == 0;
            if (!prio || (!skip.empty() && t.find(skip) != std::string::npos)) continue;
            say("%s: %s", name.c_str(), t.c_str());
        }
    }

    // The steps in the order run() calls them. Each builds on what the one before left in the
    // members and on the card, and false stops the chain.
    bool make_recordings();
    bool start_controller();
    bool dock();
    bool start_docked_target();
    bool session_and_pushes();
    bool offload();
    bool closing_table();
    bool audit_table(const std::vector<std::pair<std::string, std::string>>& audits);
    void stop_all();
    void stop_ranfel();

    std::optional<proto::Message> next_message(const std::string& id, Clock::time_point until);
    std::optional<proto::DockedStatus> wait_report(const std::function<bool(const proto::DockedStatus&)>& pred,
                                                   int timeout_ms = 20000,
                                                   const std::function<void()>& tick = nullptr);
    std::string wait_session(int timeout_ms = 30000);
    bool send(const proto::Message& m);
    void show_report(const proto::DockedStatus& r);

    Options opt_;
    std::vector<std::string> results_;
    // Holds the store, the web server's files and logs, the wrap key pair, the mocked devices and,
    // without --controller, the controller's PKI.
    h::TempDir work_;
    std::optional<bwc::sim::Control> control_;
    bwc::GObjectPtr<GDBusConnection> bus_;
    std::unique_ptr<bwc::simctl::SimController> scu_;
    // Their sockets are named in the environment of the started programs, so stop_all drops them
    // after those programs have ended.
    std::unique_ptr<bwc::devmock::InputDevice> event2_, beeper_, vibrator_;
    // Device paths mapped to the mock sockets; filled in dock() and reused for trelmo in the next
    // step.
    std::map<std::string, std::string> devenv_;
    std::unique_ptr<h::Process> plimsor_, velmar_, brelloch_, trelmo_;
    std::unique_ptr<h::NotifySocket> notify_;
    // Set once the start script succeeded, so that stop_all runs the stop script for a server that
    // is really there.
    bool webdav_up_ = false;
    std::unique_ptr<bwc::faults::Relay> link_;  // the dock's link: uploads at a bounded rate
    // Id of the connection that send() writes to and wait_report() listens on; empty until
    // session_and_pushes has found it.
    std::string session_;
    // Empty until the folder is finalised, and run() takes that as the sign that there is nothing
    // to put in a closing table.
    std::string folder_;  // the docked folder's name
    // Path on the card to full content, held in memory because the card's copy is removed when the
    // offload completes.
    check::Originals originals_;
    std::string manifest_;  // the docked folder's manifest as finalised on the card
    std::string keymodel_;  // the controller's public wrap key as the camera keeps it
    // Position of echo_log in trelmo's output, carried from step to step.
    size_t trelmo_seen_ = 0;
};

std::optional<proto::Message> Road::next_message(const std::string& id, Clock::time_point until)
{
    // Takes a point in time rather than a duration because frames that do not decode are skipped,
    // and each further wait gets just the time that is left. In an event such as "recv 4 0a1b"
    // word 1 is the connection and word 2 the frame in hex. The blank after the id keeps
    // connection 1 from matching events of connection 12.
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto ev = scu_->wait_event("recv " + id + " ", int(left.count()));
        if (!ev) return std::nullopt;
        auto msg = proto::WsDecodeMsg(from_hex(event_word(*ev, 2)));
        if (msg) return *msg;
    }
}

// Waits for a status report that satisfies `pred` (reports are built on several tasks and arrive
// in any order, so never "the next report"); `tick` runs between short waits.
std::optional<proto::DockedStatus> Road::wait_report(const std::function<bool(const proto::DockedStatus&)>& pred,
                                                     int timeout_ms, const std::function<void()>& tick)
{
    // With a `tick` the wait is cut into slices of 100 ms, so an empty slice is no timeout; the
    // outer deadline decides. Without one, a single wait may use all the time left. Messages of
    // other types and reports that fail `pred` are passed over, so `pred` must hold within one
    // single report.
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < until) {
        auto slice = tick ? std::min(until, Clock::now() + 100ms) : until;
        auto msg = next_message(session_, slice);
        if (tick) tick();
        if (!msg) continue;
        if (auto* st = std::get_if<proto::DockedStatus>(&*msg); st && pred(*st)) return *st;
    }
    return std::nullopt;
}

std::string Road::wait_session(int timeout_ms)
{
    // Connections that open on the insecure endpoint are passed over within the same deadline. An
    // empty string means that none opened in time.
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return "";
        auto open = scu_->wait_event("open ", int(left.count()));
        if (!open) return "";
        if (event_word(*open, 2) == "secure") return event_word(*open, 1);
    }
}

bool Road::send(const proto::Message& m)
{
    auto f = proto::WsEncodeMsg(m);
    if (!f) return false;
    auto r = scu_->command("send " + session_ + " " + hex(*f));
    // The first byte of the frame is left out of the printed text. Bodies over 96 characters are
    // cut to 93 plus three dots, so a body of 200 prints as 96.
    std::string body(f->begin() + 1, f->end());
    if (body.size() > 96) body = body.substr(0, 93) + "...";
    say("controller -> %-21s %s", proto::type_name(m), body.c_str());
    return r.has_value();
}

void Road::show_report(const proto::DockedStatus& r)
{
    // A report may come without a user, which is shown as "-".
    say("camera -> DockedStatus     Firmware %s, HasManifests %d, HasRecordings %d, User %s, OffloadSCU \"%s\"",
        r.Firmware.c_str(), int(r.HasManifests), int(r.HasRecordings), r.User ? r.User->Id.c_str() : "-",
        r.OffloadSCU.c_str());
}

// 1. Recordings made in the operation state: sarvik, sim-record, caldimo.
bool Road::make_recordings()
{
    // The default target is set to bwc-running.target first, so that bwc-docked.target in dock()
    // is proof of a change made by the switch and not a leftover.
    step("camera in operation: " + std::to_string(opt_.recordings) +
         " recordings (sim-record plays the recording service, sarvik keeps the database, caldimo writes the audit files)");
    (void)control_->set_value("systemd.DefaultTarget", g_variant_new_string("bwc-running.target"));
    // The size is the total over all clips while the clip count is per recording: by default 3
    // recordings of 2 clips share 128M.
    bwc::sim::recorder::FolderSpec spec;
    spec.recordings = opt_.recordings;
    spec.size = opt_.size;
    spec.extra_args = {"--clips", std::to_string(opt_.clips)};
    spec.fix = "59.329300,18.068600,4";
    say("making %s of clips (%u per recording) and waiting for sarvik's backup on the card...", opt_.size.c_str(),
        opt_.clips);
    auto folder = bwc::sim::recorder::make_folder(spec);
    if (!folder) return fail("recordings", folder.error().message());
    uint64_t total = 0;
    for (const auto& c : folder->clips) {
        total += c.bytes;
        say("recording %u  %s  %-9s %s", c.recording, c.id.substr(0, 8).c_str(), human(c.bytes).c_str(),
            fs::path(c.path).lexically_relative(opt_.card).c_str());
    }
    std::string current = opt_.card + "/current";
    // Counts the directory entries; without an audit directory the count stays 0 and the step goes
    // on.
    unsigned audits = 0;
    if (fs::is_directory(current + "/audit"))
        for (const auto& e : fs::directory_iterator(current + "/audit")) (void)e, ++audits;
    say("database backup %s, %u audit files", fs::exists(current + "/bwc_db/bwc.db") ? "current/bwc_db/bwc.db" : "missing",
        audits);
    // caldimo ran on the whole of "current": the morning's recordings are there too, and an
    // access of the day (the phone's fetch) has its audit file before the folder is finalised.
    std::string phone_rec;
    // Takes the first word, the recording, and leaves it empty when no --phone-access was given.
    std::istringstream(opt_.phone_access) >> phone_rec;
    if (!phone_rec.empty()) {
        // An audit file is matched by the recording's id anywhere in its name. The outcome is only
        // shown here; audit_table decides later, from the content that reached the store.
        bool has = false;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(current + "/audit", ec))
            has = has || e.path().filename().string().find(phone_rec) != std::string::npos;
        say("caldimo: the phone's fetch of recording %s in the field %s", phone_rec.substr(0, 8).c_str(),
            has ? "has its audit file in current/audit" : "HAS NO AUDIT FILE in current/audit");
    }
    record("recordings", true,
           std::to_string(folder->clips.size()) + " clips, " + mib(total) + ", " + std::to_string(audits) + " audit files");
    return true;
}

// 2. The controller: its PKI, the secure endpoint (sim-controller) and the WebDAV store.
bool Road::start_controller()
{
    step("controller: PKI, secure endpoint (sim-controller) and Apache WebDAV store on port " +
         std::to_string(opt_.port));
    fs::create_directories(work_.file("scu"));
    // The controller also serves GNSS assistance data for the camera's hardware id.
    auto hw = control_->value("deviceinfo.HardwareID");
    // Stays empty when the platform has no such value or it is no string; then no assistance file
    // is laid out. Otherwise 4096 bytes of filler are served under the hardware id, and
    // session_and_pushes looks for the file on the camera.
    std::string hwid = hw && g_variant_is_of_type(hw->get(), G_VARIANT_TYPE_STRING) ? g_variant_get_string(hw->get(), nullptr) : "";
    std::string www = work_.file("www");
    fs::create_directories(www + "/gnss-assist");
    if (!hwid.empty()) spit(www + "/gnss-assist/" + hwid, std::string(4096, '\x5a'));
    // A directory given with --controller lets the road go on with the PKI of an earlier claim;
    // the one below the temporary directory starts empty.
    const std::string scu_dir = opt_.controller.empty() ? work_.file("scu") : opt_.controller;
    auto c = bwc::simctl::SimController::start(scu_dir, "scu-gen-1", bwc::simctl::SimController::kInstalledPath,
                                               {"--www", www});
    if (!c) return fail("controller", c.error().message());
    scu_ = std::move(*c);
    say("sim-controller: secure endpoint %s (\"/docked\", GNSS assistance), insecure %s (\"/rescue\")",
        scu_->secure_endpoint().c_str(), scu_->insecure_endpoint().c_str());
    // The certificates of the camera's claim by this controller stay; otherwise the camera gets a
    // set signed by the controller's CA.
    const std::string root = std::string(kCerts) + "/root-ca.pem";
    // The claim counts as this controller's when the camera has a client certificate and its root
    // CA file equals the controller's byte for byte.
    if (fs::exists(std::string(kCerts) + "/client-cert.pem") && fs::exists(root) &&
        slurp(root) == slurp(scu_->pki_dir() + "/ca.pem")) {
        say("camera certificates in %s from its claim by this controller", kCerts);
    } else {
        // The whole directory goes before the copy, so that no file signed by another CA stays
        // among the new ones.
        fs::remove_all(kCerts);
        fs::create_directories(kCerts);
        for (const auto& e : fs::directory_iterator(scu_->pki_dir() + "/camera"))
            fs::copy_file(e.path(), fs::path(kCerts) / e.path().filename(), fs::copy_options::overwrite_existing);
        say("camera certificates in %s, signed by the controller CA", kCerts);
    }

    // The web server's workers (www-data) reach the store through the working directory.
    fs::permissions(work_.path(), fs::perms(0755));
    // The store serves with the controller's server certificate, so the camera's one certificate
    // directory serves both the session and the uploads.
    std::string pki = work_.file("webdav-pki");
    // The server gets copies under the names it expects, so the change of permissions below does
    // not touch the controller's own key file.
    fs::create_directories(pki);
    fs::copy_file(scu_->pki_dir() + "/ca.pem", pki + "/ca.pem");
    fs::copy_file(scu_->pki_dir() + "/server.pem", pki + "/server.pem");
    fs::copy_file(scu_->pki_dir() + "/server-key.pem", pki + "/server.key");
    fs::permissions(pki + "/server.key", fs::perms(0644));
    auto r = h::run({.argv = {bwc::testing::WebdavServer::script_dir() + "/webdav-server", "start", "--run",
                              work_.file("webdav"), "--store", work_.file("store"), "--pki", pki, "--port",
                              std::to_string(opt_.port)}},
                    30000ms);
    // `r` is empty when the script could not be run to its end, and holds a status when it ran and
    // failed; the message takes its text from whichever applies.
    if (!r || !r->status.success()) return fail("controller", "the WebDAV server did not start: " + (r ? r->err() : r.error().message()));
    webdav_up_ = true;
    say("WebDAV store %s (client certificates required)", work_.file("store").c_str());

    // The controller's wrap key: an RSA key pair; the camera holds its public half (the key model).
    auto g = h::run({.argv = {"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                              work_.file("wrap.pem")}},
                    30000ms);
    auto m = h::run({.argv = {"openssl", "rsa", "-in", work_.file("wrap.pem"), "-noout", "-modulus"}}, 30000ms);
    if (!g || !m || !g->status.success() || !m->status.success()) return fail("controller", "openssl could not make the wrap key");
    // openssl prints "Modulus=" and hex digits. For 2048 bits those are 512 digits, giving 256
    // bytes and 344 characters of base64. The line end must go first, as it is no part of the
    // number.
    std::string mod = m->out();
    mod = mod.substr(mod.find('=') + 1);
    while (!mod.empty() && (mod.back() == '\n' || mod.back() == '\r')) mod.pop_back();
    auto n = from_hex(mod);
    gchar* b64 = g_base64_encode(n.data(), n.size());
    // This text is written to the camera, pushed over the session and compared with the stored
    // file as it stands, so it is built once and kept.
    keymodel_ = std::string(R"({"Created": "2024-03-01T10:00:00Z", "Identifier": "km-demo", "e": "AQAB", "kid": "kid-demo", "n": ")") +
                b64 + R"(", "name": "Demo wrap key", "State": "enabled", "Updated": "2024-03-01T10:00:00Z", "Version": "1"})";
    // GLib allocated the string, so GLib frees it; the text above already holds a copy.
    g_free(b64);
    record("controller", true, "secure endpoint, WebDAV store, wrap key");
    return true;
}

// 3. The dock switch closes: the dock tool beeps, vibrates and asks for the docked state.
bool Road::dock()
{
    step("dock switch closes: tarvish (listen mode) -> plimsor beep and vibration -> ranfel state 1 -> reboot");
    // Pairs of a member's address and a name, so that one loop can fill three members. The devices
    // must exist before the environment is built, because that needs their socket paths.
    const std::pair<std::unique_ptr<bwc::devmock::InputDevice>*, const char*> devices[] = {
        {&event2_, "event2"}, {&beeper_, "beeper"}, {&vibrator_, "vibrator"}};
    for (const auto& [d, name] : devices) {
        auto dev = bwc::devmock::InputDevice::create(work_.file(name));
        if (!dev) return fail("dock", dev.error().message());
        *d = std::move(*dev);
    }
    // The switch starts open, so the event sent later is a real change from undocked to docked.
    event2_->set_switch(SW_DOCK, false);
    for (const auto& kv : bwc::devmock::child_env(bwc::devmock::map_value({{"/dev/input/event2", event2_->socket_path()},
                                                                           {kBeeperPath, beeper_->socket_path()},
                                                                           {kVibratorPath, vibrator_->socket_path()}}))) {
        // Entries read NAME=value and are split at the first '=', so a value may contain further
        // ones.
        auto eq = kv.find('=');
        devenv_[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    auto p = h::Process::start({.argv = {"/usr/bin/plimsor"},  .env = devenv_, .echo = false});
    if (!p) return fail("dock", p.error().message());
    plimsor_ = std::move(*p);
    // The beep and the vibration go through plimsor, so it has to be on the bus before tarvish
    // gets to see the switch.
    if (!h::wait_for_bus_name("com.norv.Plimsor", 10000ms)) return fail("dock", "plimsor did not come up", plimsor_.get());

    auto t = h::Process::start({.argv = {"/usr/bin/tarvish"},  .env = devenv_, .echo = false});
    if (!t) return fail("dock", t.error().message());
    auto& tarvish = *t;
    // The switch event is sent after this line has appeared; sent earlier, it could pass before
    // anyone reads the device.
    if (!tarvish->wait_for_line("Entering main loop", 10000ms)) return fail("dock", "tarvish did not listen", tarvish.get());
    say("tarvish listens on /dev/input/event2 (camera undocked, in operation)");
    // The platform's counter may already hold earlier reboots, so the check below compares before
    // and after instead of asking for a fixed number.
    auto reboots_before = control_->value("pordane.Reboots");
    event2_->send(EV_SW, SW_DOCK, 1);
    say("dock switch: EV_SW SW_DOCK 1");
    // tarvish is not stopped from here: it has to act on the event and end by itself with status 0
    // within 20 seconds.
    auto st = tarvish->wait(20000ms);
    if (!st || !st->success()) return fail("dock", "tarvish did not end with status 0", tarvish.get());
    for (const auto& l : tarvish->lines())
        if (l.text.find("State change") != std::string::npos || l.text.find("Attempting") != std::string::npos)
            say("tarvish: %s", l.text.c_str());
    // The feedback is played by another process and may come after tarvish has ended, so each
    // device gets up to 3 seconds to receive its first write.
    bool beeped = h::wait_until([&] { return !beeper_->written().empty(); }, 3000ms);
    bool vibrated = h::wait_until([&] { return !vibrator_->written().empty(); }, 3000ms);
    say("beeper %s, vibrator %s", beeped ? "played" : "silent", vibrated ? "played" : "still");
    auto target = control_->value("systemd.DefaultTarget");
    auto reboots = control_->value("pordane.Reboots");
    // A target that cannot be read becomes "?", and an unreadable count after the switch becomes
    // 0; both fail the check below.
    std::string tgt = target ? g_variant_get_string(target->get(), nullptr) : "?";
    unsigned before = reboots_before ? g_variant_get_uint32(reboots_before->get()) : 0;
    unsigned now = reboots ? g_variant_get_uint32(reboots->get()) : 0;
    say("platform: default target %s, reboots %u -> %u", tgt.c_str(), before, now);
    // All four signs are needed. With 2 reboots before, the count must now be at least 3.
    if (tgt != "bwc-docked.target" || now <= before || !beeped || !vibrated)
        return fail("dock", "no docked target, reboot or feedback");
    record("dock", true, "beep, vibration, target bwc-docked, reboot recorded");
    return true;
}

// 4. After the reboot: the docked target's programs, then the docked session.
bool Road::start_docked_target()
{
    step("reboot into the docked target: velmar, brelloch, trelmo start");
    // The running operating-state service ends with the reboot; the next call starts a new one.
    stop_ranfel();
    // The programs started below keep their settings and state in these directories, which have to
    // be there first.
    for (const char* d : {"/etc/vorlick", "/etc/ldx", "/etc/sarvik", "/etc/tessor", "/run/kestrove", "/etc/steddle"})
        fs::create_directories(d);
    // Hands three of the directories to the ranfel account. This is passed over when the user or
    // the group does not exist, and a refused chown is reported without ending the step.
    if (struct passwd* pw = getpwnam("ranfel"); pw)
        if (struct group* gr = getgrnam("ranfel"); gr)
            for (const char* d : {"/etc/tessor", "/run/kestrove", "/etc/steddle"})
                if (chown(d, pw->pw_uid, gr->gr_gid) != 0) say("chown %s failed", d);
    // Kept from the last docking: the controller's wrap key (read by velmar at start) and a
    // pending firmware upgrade of the version that now runs.
    spit(kKeyModel, keymodel_);
    // The pending upgrade is what makes trelmo test the secure connection and commit, which is
    // checked further down; the file must be in place before trelmo starts.
    spit("/etc/bwc/firmware-upgrade-info", R"({"attempts":1,"version":"1.0.0"})");
    say("kept from the last docking: %s (the wrap key), a pending upgrade to 1.0.0", kKeyModel);

    // The dock's link to the controller: a USB network link carries the uploads at a few tens of
    // MiB/s, so the offload of a demo-sized folder takes seconds, not the blink of loopback.
    int port = opt_.port;
    if (opt_.rate) {
        // The rate is widened to 64 bits before the shift, since from 4096 MiB/s on the product no
        // longer fits 32 bits. The default of 40 gives 41943040 bytes per second, so 128 MiB take
        // a little over 3 seconds.
        link_ = std::make_unique<bwc::faults::Relay>(opt_.port, uint64_t(opt_.rate) << 20);
        // velmar is told the relay's port, while the store goes on listening on its own.
        port = link_->port();
    }
    auto v = h::Process::start({.argv = {"/usr/bin/velmar", "-i", "127.0.0.1", "-P", std::to_string(port), "-s",
                                         opt_.card, "-c", kCerts, "-k", kKeyModel, "-d", "lo", "-r"},
                                .env = {{"G_MESSAGES_DEBUG", ""}}, .echo = false});
    if (!v) return fail("docked target", v.error().message());
    velmar_ = std::move(*v);
    if (!h::wait_for_bus_name("com.norv.bwc.Velmar", 10000ms)) return fail("docked target", "velmar did not come up", velmar_.get());
    if (link_)
        say("velmar: com.norv.bwc.Velmar on the bus, uploads to the store through the dock's link (%u MiB/s)", opt_.rate);
    else
        say("velmar: com.norv.bwc.Velmar on the bus, uploads to 127.0.0.1:%d", opt_.port);
    auto b = h::Process::start({.argv = {"/usr/bin/brelloch", "-n", "-d", "/usr/lib/tessor"}, .echo = false});
    if (!b) return fail("docked target", b.error().message());
    brelloch_ = std::move(*b);
    // Waits for brelloch's own message about its bus name, because the policy pushes of the next
    // step end up in this service.
    if (!brelloch_->wait_for_line("Acquired the name com.norv.bwc.Tessor", 10000ms))
        return fail("docked target", "brelloch did not come up", brelloch_.get());
    say("brelloch: com.norv.bwc.Tessor on the bus");

    // The socket has to exist before trelmo starts, since its address is handed over in the
    // environment.
    auto n = h::NotifySocket::create();
    if (!n) return fail("docked target", n.error().message());
    notify_ = std::move(*n);
    // A copy, so that devenv_ keeps just the devices. insert() leaves a name that is already there
    // alone, while the two assignments after it overwrite.
    auto env = devenv_;
    env.insert(notify_->env());
    env["SCU_INSECURE_ENDPOINT"] = scu_->insecure_endpoint();
    env["SCU_SECURE_ENDPOINT"] = scu_->secure_endpoint();
    auto t = h::Process::start({.argv = {"/usr/bin/trelmo"}, .env = env, .echo = false});
    if (!t) return fail("docked target", t.error().message());
    trelmo_ = std::move(*t);
    // trelmo reports in through the notify socket when its start is complete. A process that is
    // merely running is not enough for the steps that follow.
    auto ready = notify_->wait_for("READY=1", 20000ms);
    if (!ready) return fail("docked target", "no READY=1 from trelmo", trelmo_.get());
    echo_log(*trelmo_, trelmo_seen_, "trelmo");
    say("trelmo: READY=1 (boot complete, dock tool says DOCKED)");

    // The pending upgrade: a test of the secure connection, then the commit.
    std::string probe = wait_session();
    if (probe.empty() || !scu_->wait_event("closed " + probe, 10000)) return fail("commit", "no test connection", trelmo_.get());
    // The anchors ask for exactly this line with its priority prefix, not for a longer one that
    // contains the words.
    if (!trelmo_->wait_for_line("^<6>main:Recordings committed$", 20000ms))
        return fail("commit", "the upgrade was not committed", trelmo_.get());
    echo_log(*trelmo_, trelmo_seen_, "trelmo");
    bool committed = h::wait_until(
        [&] {
            // The call list can be unavailable or empty; either way the poll goes on until its 5
            // seconds are over.
            auto c = control_->calls("com.norv.FirmwareManager1", "Commit");
            return c && !c->empty();
        },
        5000ms);
    say("platform: FirmwareManager1.Commit %s", committed ? "called" : "not called");
    record("commit", committed, "test connection, then Commit");

    // FinalizeRecordings: "current" becomes a docked folder with its manifest.
    bool finalised = h::wait_until(
        [&] {
            std::error_code ec;
            // A folder counts once its manifest.json is inside, and the wait ends when "current"
            // is gone as well. The error code keeps a card that cannot be listed at that moment
            // from throwing; the next poll tries again.
            for (const auto& e : fs::directory_iterator(opt_.card, ec))
                if (e.path().filename().string().rfind("docked_", 0) == 0 && fs::exists(e.path() / "manifest.json")) {
                    folder_ = e.path().filename().string();
                    return !fs::exists(opt_.card + "/current");
                }
            return false;
        },
        20000ms);
    if (!finalised) return fail("finalise", "no docked folder on the card", velmar_.get());
    std::string dir = opt_.card + "/" + folder_;
    // Manifest and files are read now because the folder leaves the card after the offload, and
    // closing_table needs both to compare with.
    manifest_ = slurp(dir + "/manifest.json");
    originals_ = check::snapshot(dir);
    // What must reach the controller is what the manifest names (each recording's clips and its
    // audit file); other media on the card (the scrubbing recorder's preview clips) stay there.
    std::set<std::string> listed = bwc::simctl::manifest_paths(manifest_).value_or(std::set<std::string>{});
    size_t outside = 0;
    // The manifest names files as they are called in the store, so the card path is translated
    // before the lookup. erase() returns the next entry, which is why the iterator is advanced in
    // the other branch only.
    for (auto it = originals_.begin(); it != originals_.end();)
        if (listed.count(check::destination(it->first))) ++it;
        else it = originals_.erase(it), ++outside;
    say("velmar: FinalizeRecordings renamed \"current\" to \"%s\", manifest.json %zu bytes lists %zu files",
        folder_.c_str(), manifest_.size(), listed.size());
    if (outside) say("card: %zu more media file(s) outside the manifest (the scrubbing recorder's)", outside);
    record("finalise", true, folder_);
    return true;
}

// 5. The secure session: the first report, then every push acknowledged in a later report.
bool Road::session_and_pushes()
{
    step("secure session: TLS WebSocket on /docked with the camera's client certificate");
    session_ = wait_session();
    if (session_.empty()) return fail("session", "no secure session", trelmo_.get());
    // Any report will do here: it shows that the camera talks over the session before something is
    // pushed to it.
    auto first = wait_report([](const proto::DockedStatus&) { return true; });
    if (!first) return fail("session", "no status report", trelmo_.get());
    echo_log(*trelmo_, trelmo_seen_, "trelmo");
    show_report(*first);
    // The file is fetched by the camera on its own, so it gets 5 seconds; when it does not come,
    // the line is left out and the step goes on.
    if (h::wait_until([] { return fs::exists("/etc/bwc/offline.agnss"); }, 5000ms))
        say("GNSS assistance: /etc/bwc/offline.agnss, %ju bytes from the controller", uintmax_t(fs::file_size("/etc/bwc/offline.agnss")));
    record("session", true, "connection " + session_ + ", first report");

    step("controller pushes policy, user, categories, features, wrap key and companion-app configuration");
    proto::PolicySettings policy;
    // One key for each of two stores: the first is looked up in tolmund.cfg and the second in
    // kestrove.cfg, so both ways through the settings service are covered.
    policy.Settings = {{"gps_enabled", "off"}, {"recording_resolution", "1280x720"}};
    // The hashes are readable words instead of digests. The camera reports them back as they were
    // sent, and that is how a push is recognised as acknowledged.
    policy.Hash = bytes("policy-1");
    proto::AssignUser assign;
    assign.User = proto::User{.Id = "user-2", .ExternalId = "ext-2", .ShownId = "Officer 2"};
    proto::TransferCategories cats;
    cats.Categories = std::vector<proto::Category>{{.Name = "Traffic", .Id = "c1"}, {.Name = "Patrol", .Id = "c2"}};
    cats.Hash = bytes("categories-1");
    proto::Features features;
    features.ActiveFeatures = std::vector<std::string>{"AUDIT_TRAIL_RECORDING"};
    features.Hash = bytes("features-1");
    proto::TransferEncryptionKey key;
    // The same key model velmar was started with, so after the push the file on the camera must
    // still equal keymodel_.
    key.Content = bytes(keymodel_);
    key.Hash = bytes("wrapkey-1");
    proto::LDXConfig ldx;
    std::string ldx_text = R"({"ssid":"cam-demo"})";
    ldx.Content = bytes(ldx_text);
    // Wrapping the six in the common message type lets one loop send them in this order and stop
    // at the first that fails.
    for (const proto::Message& m : std::vector<proto::Message>{policy, assign, cats, features, key, ldx})
        if (!send(m)) return fail("pushes", "the controller could not send");

    unsigned char md[32];
    unsigned mdn = 0;
    // This push carries no hash of its own, so the expected one is computed here: the SHA-256 of
    // the configuration text, 32 bytes.
    EVP_Digest(ldx_text.data(), ldx_text.size(), md, &mdn, EVP_sha256(), nullptr);
    proto::Bytes ldx_hash = std::vector<uint8_t>(md, md + mdn);
    // One report must show all six at once; five in one and the sixth in the next do not count
    // together. The user is tested for presence before its id is read.
    auto acked = wait_report([&](const proto::DockedStatus& r) {
        return text(r.PolicyHash) == "policy-1" && r.User && r.User->Id == "user-2" &&
               text(r.CategoriesHash) == "categories-1" && text(r.FeaturesHash) == "features-1" &&
               text(r.EncryptionKeyHash) == "wrapkey-1" && r.LDXConfigHash == ldx_hash;
    });
    if (!acked) return fail("pushes", "not every push acknowledged in a report", trelmo_.get());
    echo_log(*trelmo_, trelmo_seen_, "trelmo");
    // The user and the configuration hash can be read without a test here, because the predicate
    // matched only with both present.
    say("camera -> DockedStatus     PolicyHash %s, User %s, CategoriesHash %s, FeaturesHash %s, EncryptionKeyHash %s, "
        "LDXConfigHash %s...",
        text(acked->PolicyHash).c_str(), acked->User->Id.c_str(), text(acked->CategoriesHash).c_str(),
        text(acked->FeaturesHash).c_str(), text(acked->EncryptionKeyHash).c_str(), hex(*acked->LDXConfigHash).substr(0, 12).c_str());
    // Where the camera keeps them; the policy keys went through the settings service.
    auto grep = [](const std::string& file, const std::string& what) {
        return slurp(file).find(what) != std::string::npos;
    };
    // An acknowledged hash says that the push arrived; these two look at whether its values also
    // got through to the files. They decide the step, the other files are just shown.
    bool tolmund = grep("/etc/tessor/tolmund.cfg", "gps_enabled=off");
    bool kestrove = grep("/etc/tessor/kestrove.cfg", "1280x720");
    say("brelloch: /etc/tessor/tolmund.cfg gps_enabled=off %s, /etc/tessor/kestrove.cfg recording_resolution=1280x720 %s",
        tolmund ? "stored" : "MISSING", kestrove ? "stored" : "MISSING");
    say("stored: /etc/sarvik/categories.json %s, %s %s, /etc/ldx/cfg.json %s",
        grep("/etc/sarvik/categories.json", "Traffic") ? "ok" : "MISSING", kKeyModel,
        slurp(kKeyModel) == keymodel_ ? "ok" : "DIFFERS", fs::exists("/etc/ldx/cfg.json") ? "ok" : "missing");
    if (!tolmund || !kestrove) return fail("pushes", "the policy keys did not reach the settings service");
    record("pushes", true, "6 pushes acknowledged, policy keys in /etc/tessor");
    return true;
}

// 6. The offload: manifests, then recordings, with a progress bar from the store.
bool Road::offload()
{
    step("controller orders the offload: RequestManifests, then RequestRecordings");
    std::string store = work_.file("store");
    uint64_t total = 0;
    // Sizes of the unencrypted originals. The files in the store are encrypted, so the progress
    // measured against this sum is an approximation and gets capped.
    for (const auto& [rel, content] : originals_) total += content.size();
    const size_t files = originals_.size();

    if (!send(proto::RequestManifests{.ScuID = kScuId})) return fail("manifests", "the controller could not send");
    // The value 2 is what this step takes for "uploaded", for the manifests here and for the
    // recordings below.
    auto man = wait_report([](const proto::DockedStatus& r) { return r.HasManifests == 2; }, 30000);
    if (!man) {
        say("the WebDAV server said:");
        // A failed upload can lie with either side, so the server's logs and velmar's last lines
        // are printed before the step gives up.
        std::printf("%s\n", indent(slurp(work_.file("webdav") + "/error.log") + slurp(work_.file("webdav") + "/access.log")).c_str());
        say("velmar said:");
        std::printf("%s\n", indent(velmar_->tail(15)).c_str());
        return fail("manifests", "the manifests were not uploaded", trelmo_.get());
    }
    echo_log(*trelmo_, trelmo_seen_, "trelmo");
    show_report(*man);
    // substr(7) cuts off "docked_": a folder "docked_X1" has the manifest "manifest_X1.json".
    std::string marker_name = "manifest_" + folder_.substr(7) + ".json";
    say("store: manifests/%s %s", marker_name.c_str(), fs::exists(store + "/manifests/" + marker_name) ? "arrived" : "MISSING");
    record("manifests", fs::exists(store + "/manifests/" + marker_name), "manifests/" + marker_name);

    auto t0 = Clock::now();
    if (!send(proto::RequestRecordings{.ScuID = kScuId})) return fail("recordings offload", "the controller could not send");
    std::string dir = store + "/" + folder_;
    // Values that no real state has, so the first call of `bar` prints in any case.
    size_t last_files = size_t(-1);
    int last_pct = -1;
    // An empty OffloadSCU means "not yet begun" as well as "finished". Completion is therefore
    // believed only after the lock has been seen held, either in the report on the manifests or in
    // a later one.
    bool locked_seen = !man->OffloadSCU.empty();  // the lock taken with the manifests order
    auto bar = [&] {
        uint64_t got = 0;
        size_t done = 0;
        for (const auto& [rel, content] : originals_) {
            std::error_code ec;
            auto sz = fs::file_size(dir + "/" + check::destination(rel), ec);
            // A file under its final name counts as done, with no more bytes than its original
            // has, so that the extra bytes of encryption do not push the sum up.
            if (!ec) got += std::min<uint64_t>(sz, content.size()), ++done;
        }
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->path().filename().string().rfind(".davfs.tmp", 0) == 0) {
                std::error_code fec;
                got += it->file_size(fec);
            }
        got = std::min(got, total);
        // With nothing to upload the bar stands at 100 rather than dividing by zero.
        int pct = total ? int(got * 100 / total) : 100;
        // Drawn again only on a change. Without a terminal each drawing is a line of its own, so
        // there a new file or a new quarter is needed: going from 24 to 25 percent prints, from 26
        // to 30 does not.
        if (done == last_files && pct == last_pct) return;
        if (!g_tty && done == last_files && pct / 25 == last_pct / 25) return;
        last_files = done, last_pct = pct;
        constexpr int kWidth = 30;
        // Whole characters out of 30: 50 percent fills 15, and the last one appears at 100.
        int fill = pct * kWidth / 100;
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        // On a terminal the carriage return goes back to the start of the line and the escape
        // sequence clears what a longer text left behind.
        std::printf("%s   offload [%s%s] %3d%%  %s / %s  %zu/%zu files  %.1f s%s", g_tty ? "\r" : "",
                    std::string(fill, '#').c_str(), std::string(kWidth - fill, '.').c_str(), pct, mib(got).c_str(),
                    mib(total).c_str(), done, files, secs, g_tty ? "\033[K" : "\n");
        // The text has no newline on a terminal, so it would stay in the buffer without the flush.
        std::fflush(stdout);
    };
    // Passing `bar` as the tick redraws it about every 100 ms while the reports are awaited, for
    // at most two minutes.
    auto done = wait_report(
        [&](const proto::DockedStatus& r) {
            if (!r.OffloadSCU.empty()) locked_seen = true;
            return r.HasRecordings == 2 && r.OffloadSCU.empty() && locked_seen;
        },
        120000, bar);
    // The last tick ran before the final report was judged, so one more call shows the end state.
    // The newline then frees the line before anything else is printed, a failure included.
    bar();
    if (g_tty) std::printf("\n");
    if (!done) return fail("recordings offload", "the offload did not finish", trelmo_.get());
    // Runs from the order to the final report, so it includes the camera's own preparation and not
    // just the transfer.
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    echo_log(*trelmo_, trelmo_seen_, "trelmo");
    show_report(*done);
    bool led = h::wait_until([&] { return bwc::sim::led_in_force(*control_, "LED_STATE_BWC_DKSTATE_FILE_TRANSFER_COMPLETE"); },
                             5000ms);
    say("LED_STATE_BWC_DKSTATE_FILE_TRANSFER_COMPLETE %s; offload lock held by \"%s\" during the upload, now \"\"",
        led ? "in force" : "NOT in force", kScuId);
    // The folder disappears some time after the report, hence the wait of up to 10 seconds. A
    // folder still there, or a missing LED state, fails the step.
    bool removed = h::wait_until([&] { return !fs::exists(opt_.card + "/" + folder_); }, 10000ms);
    say("card: %s %s", folder_.c_str(), removed ? "removed after its completion marker" : "STILL ON THE CARD");
    char d[96];
    std::snprintf(d, sizeof d, "%s in %.1f s, LED %s", mib(total).c_str(), secs, led ? "complete" : "missing");
    record("recordings offload", led && removed, d);
    return led && removed;
}

// 7. What the controller holds, each file decrypted and compared with the original.
bool Road::closing_table()
{
    step("what the controller holds (decrypted with the controller's private key, compared with the originals)");
    std::string store = work_.file("store");
    std::string pem = work_.file("wrap.pem");
    // The order of the uploads, from the server's access log.
    std::vector<std::string> puts;
    {
        std::istringstream log(slurp(work_.file("webdav") + "/access.log"));
        std::string line;
        while (std::getline(log, line)) {
            // The path starts 5 characters after the opening quote and ends at the next blank:
            // "PUT /webdav/a.mkv HTTP/1.1" gives /webdav/a.mkv. Lines of other methods are
            // skipped.
            auto p = line.find("\"PUT ");
            if (p == std::string::npos) continue;
            auto e = line.find(' ', p + 5);
            puts.push_back(line.substr(p + 5, e - p - 5));
        }
    }
    // Turns the translation round, from the path in the store to the path on the card, so that a
    // file found in the store leads to its original.
    std::map<std::string, std::string> by_dest;
    for (const auto& [rel, content] : originals_) by_dest[folder_ + "/" + check::destination(rel)] = rel;

    std::printf("\n   %-62s %-10s %10s  %s\n", "FILE (below /webdav)", "KIND", "SIZE", "CHECK");
    int bad = 0, rows = 0;
    std::vector<std::pair<std::string, std::string>> audits;  // store path, decrypted audit file
    std::vector<std::string> paths;
    std::error_code ec;
    // Lists what is really there instead of what is expected, so that surplus files show up too. A
    // store that cannot be read gives an empty list, and the count of arrived files then tells.
    for (auto it = fs::recursive_directory_iterator(store, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) paths.push_back(fs::path(it->path()).lexically_relative(store).string());
    // The order of a directory walk is arbitrary; sorted, a file is directly followed by its key
    // file.
    std::sort(paths.begin(), paths.end());
    std::string marker = "manifests/manifest_" + folder_.substr(7) + ".json.complete";
    for (const auto& rel : paths) {
        std::string full = store + "/" + rel;
        uint64_t size = fs::file_size(full, ec);
        std::string kind, verdict;
        bool ok = true;
        auto ends = [&](const char* s) { return rel.size() >= strlen(s) && rel.compare(rel.size() - strlen(s), strlen(s), s) == 0; };
        // The order of the branches matters: the marker also lies below manifests/, so it has to
        // be recognised before the manifest is.
        if (ends(".complete")) {
            kind = "marker";
            // The marker tells the controller that the offload is complete, so it must be empty,
            // have the name that belongs to this folder and be the last PUT in the log.
            bool last = !puts.empty() && puts.back().find(rel) != std::string::npos;
            ok = size == 0 && rel == marker && last;
            verdict = std::string(size == 0 ? "empty" : "NOT EMPTY") + (last ? ", uploaded last" : ", NOT LAST");
        } else if (rel.rfind("manifests/", 0) == 0) {
            kind = "manifest";
            // The manifest is stored unencrypted, so it is compared directly with the text read
            // from the card.
            ok = slurp(full) == manifest_;
            verdict = ok ? "equal to the card's manifest.json" : "DIFFERS from the card's manifest.json";
        } else if (ends(".key")) {
            kind = "key file";
            // Without its 4-character ending, "a.mkv.key" names the file "a.mkv". Here only the
            // presence of that file is checked; whether the key fits shows when the file itself is
            // decrypted.
            std::string target = rel.substr(0, rel.size() - 4);
            ok = fs::exists(store + "/" + target);
            verdict = ok ? "the wrapped content key its file decrypts with" : "ITS FILE IS MISSING";
        } else if (auto o = by_dest.find(rel); o != by_dest.end()) {
            kind = ends(".json") ? "audit" : "media";
            const std::string& orig = originals_.at(o->second);
            std::string plain = work_.file("plain");
            // Each file is decrypted with the key file beside it into the same scratch file, which
            // is read back at once before the next round overwrites it.
            if (!check::decrypt(full, full + ".key", pem, plain)) {
                ok = false;
                verdict = "DOES NOT DECRYPT";
            } else {
                std::string p = slurp(plain);
                ok = p == orig;
                // Only audit files equal to their original go on to audit_table, so its entries
                // can be relied on to be the camera's.
                if (ok && kind == "audit") audits.emplace_back(rel, p);
                verdict = ok ? "decrypts to the original, sha256 " + sha256_hex(p).substr(0, 16)
                             : "DECRYPTS TO SOMETHING ELSE";
            }
        } else {
            // A file that fits no kind counts as an error, so the store may hold nothing beyond
            // this one offload.
            kind = "other";
            ok = false;
            verdict = "NOT EXPECTED";
        }
        ++rows;
        if (!ok) ++bad;
        // Long paths keep their end, which tells the files apart: three dots and 59 characters
        // fill the 62 of the column.
        std::string shown = rel.size() > 62 ? "..." + rel.substr(rel.size() - 59) : rel;
        std::printf("   %-62s %-10s %10s  %s %s\n", shown.c_str(), kind.c_str(), human(size).c_str(), ok ? "ok  " : "FAIL",
                    verdict.c_str());
    }
    // Each file of the manifest arrived, and was put exactly once (no upload repeated).
    size_t arrived = 0, once = 0;
    for (const auto& [dest, rel] : by_dest) {
        arrived += fs::exists(store + "/" + dest);
        // The paths in the log begin with the server's prefix, so they are compared from the end.
        // "a.mkv.key" does not end in "a.mkv", so the upload of a key file is not counted for its
        // file.
        once += std::count_if(puts.begin(), puts.end(), [&](const std::string& p) {
                    return p.size() >= dest.size() && p.compare(p.size() - dest.size(), dest.size(), dest) == 0;
                }) == 1;
    }
    std::printf("\n   %zu of %zu files of the manifest arrived, %zu of them put exactly once; %d of %d rows checked ok\n",
                arrived, by_dest.size(), once, rows - bad, rows);
    // The rows alone cannot show a missing file, so the number of arrived files, the single
    // uploads and the marker are required as well.
    bool ok = bad == 0 && arrived == by_dest.size() && once == by_dest.size() && fs::exists(store + "/" + marker);
    record("controller holds", ok,
           std::to_string(arrived) + "/" + std::to_string(by_dest.size()) + " files decrypt to the originals, marker last");
    // audit_table stands first so that it still prints its table when the checks above have
    // failed.
    return audit_table(audits) && ok;
}

// The audit files at the controller, decrypted: each resource with its entries; a phone's audited
// fetch (--phone-access) must be among them with its user.
bool Road::audit_table(const std::vector<std::pair<std::string, std::string>>& audits)
{
    step("the audit files at the controller, decrypted (caldimo wrote them from sarvik's audit rows before the finalisation)");
    std::string want_rec, want_user;
    // Splits "RECORDING USER" into its two words; both stay empty without --phone-access.
    std::istringstream(opt_.phone_access) >> want_rec >> want_user;
    std::printf("\n   %-38s %-22s %-28s %-16s %s\n", "RESOURCEID", "ENTRY", "AUDITTIMESTAMP", "INTERNALUSERID", "USERID");
    bool found = false;
    for (const auto& [rel, text] : audits) {
        json_error_t je;
        json_t* doc = json_loads(text.c_str(), 0, &je);
        // jansson's getters accept null and return null or 0, so a text that does not parse ends
        // up as a row "-" with no entries instead of a crash.
        const char* res = json_string_value(json_object_get(doc, "ResourceID"));
        json_t* entries = json_object_get(doc, "Entries");
        for (size_t i = 0; i < json_array_size(entries); ++i) {
            json_t* e = json_array_get(entries, i);
            // A field that is missing, empty or no string is shown as "-".
            auto field = [&](const char* k) {
                const char* v = json_string_value(json_object_get(e, k));
                return std::string(v && *v ? v : "-");
            };
            // Recording, entry type and user have to agree in the same entry; a fetch by someone
            // else does not count.
            const bool phone = res && res == want_rec && field("Type") == "LDX_ACCESS_RECORDING" &&
                               field("InternalUserID") == want_user;
            found = found || phone;
            // The resource is printed in the first row of its entries and left blank in the
            // others.
            std::printf("   %-38s %-22s %-28s %-16s %s%s\n", i ? "" : (res ? res : "-"), field("Type").c_str(),
                        field("AuditTimeStamp").c_str(), field("InternalUserID").c_str(), field("UserID").c_str(),
                        phone ? "   <- the phone's fetch" : "");
        }
        if (!json_array_size(entries)) std::printf("   %-38s (no entries)\n", res ? res : "-");
        json_decref(doc);
    }
    std::printf("\n   %zu audit files\n", audits.size());
    // Nobody asked for a phone's fetch, so there is nothing to record and the table cannot fail
    // the road.
    if (want_rec.empty()) return true;
    record("phone audit at store", found,
           found ? want_rec.substr(0, 8) + ": LDX_ACCESS_RECORDING by " + want_user
                 : "no LDX_ACCESS_RECORDING of " + want_user + " for " + want_rec.substr(0, 8));
    return found;
}

// Ends the operating-state service (started on demand by the bus), as a reboot does.
void Road::stop_ranfel() { bwc::demo::stop_ranfel(bus_.get()); }

void Road::stop_all()
{
    // Clients end before what they are connected to: trelmo first, then the services, then the
    // store, the controller and the link. trelmo gets 10 seconds to leave after SIGTERM before it
    // is terminated. Each member is reset once handled, so a second call passes it by.
    if (trelmo_) {
        (void)trelmo_->signal(SIGTERM);
        auto st = trelmo_->wait(10000ms);
        if (!st) trelmo_->terminate(1000ms);
        trelmo_.reset();
    }
    for (auto* p : {&velmar_, &brelloch_, &plimsor_})
        if (*p) {
            (*p)->terminate(20000ms);
            p->reset();
        }
    if (webdav_up_) {
        (void)h::run({.argv = {bwc::testing::WebdavServer::script_dir() + "/webdav-server", "stop", "--run",
                               work_.file("webdav")}},
                     30000ms);
        webdav_up_ = false;
    }
    // The relay goes after the controller and the store, when velmar, which uploads through it,
    // has long ended.
    scu_.reset();
    link_.reset();
    // The operating-state service started on demand ends with the road.
    stop_ranfel();
    // Last, because the programs ended above had the sockets of these devices in their
    // environment.
    event2_.reset(), beeper_.reset(), vibrator_.reset();
}

bool Road::run()
{
    auto bus = bwc::dbus::system_bus();
    if (!bus) return fail("platform", bus.error().message());
    // The connection is stored first, since the control object is made from it and the steps use
    // both.
    bus_ = std::move(*bus);
    control_.emplace(bus_.get());
    // The first failing step ends the chain, and the later ones are not tried, as their ground is
    // missing.
    bool ok = make_recordings() && start_controller() && dock() && start_docked_target() && session_and_pushes() &&
              offload();
    // The table is also printed after a failed offload, to show how far it came, provided the
    // folder had been finalised. It does not turn a failed step into a success.
    bool table = !folder_.empty() && closing_table();
    step("shutting down: trelmo (SIGTERM), velmar, brelloch, plimsor, the WebDAV store, sim-controller");
    // trelmo is ended here, ahead of stop_all, because its exit status and its last log line can
    // be shown only while the process object still exists.
    if (trelmo_) {
        (void)trelmo_->signal(SIGTERM);
        auto st = trelmo_->wait(10000ms);
        if (st) say("trelmo: %s", st->describe().c_str());
        if (st && trelmo_->has_line("Received signal 'terminated'")) say("trelmo: Received signal 'terminated', application will exit");
        trelmo_.reset();
    }
    stop_all();
    say("stopped");
    return ok && table;
}

void Road::write_results() const
{
    // Without a file the lines go to standard output. With one they are appended, so programs run
    // one after the other can share it.
    if (opt_.results.empty()) {
        for (const auto& r : results_) std::printf("%s\n", r.c_str());
        return;
    }
    std::ofstream out(opt_.results, std::ios::app);
    for (const auto& r : results_) out << r << "\n";
}

[[noreturn]] void usage(int status)
{
    // The help that was asked for goes to standard output, a usage error to standard error.
    std::fprintf(status ? stderr : stdout,
                 "Usage: sim-road [options]\n"
                 "A camera docks and offloads its recordings, shown step by step (inside the sandbox, with\n"
                 "sim-platform running): recordings made with sim-record, the dock switch, the reboot into the\n"
                 "docked target, the secure session with sim-controller, the pushes, the offload to an Apache\n"
                 "WebDAV store with a progress bar, and a table of what the store holds, decrypted and compared.\n"
                 "  -s, --size BYTES      total size of the clips (K, M, G; default 128M)\n"
                 "  -n, --recordings N    recordings (default 3)\n"
                 "      --clips N         clips per recording (default 2)\n"
                 "  -P, --port N          WebDAV store port (default 8443)\n"
                 "  -R, --rate MIB        the dock link's rate in MiB/s, 0 for none (default 40)\n"
                 "  -r, --results FILE    append \"step|OK|detail\" lines to FILE\n"
                 "  -c, --controller DIR  the controller's working directory: a PKI there (sim-activation\n"
                 "                        --controller) is kept, with the camera's certificates of its claim\n"
                 "      --phone-access FILE  \"RECORDING USER\" of a phone's audited fetch (sim-phone --access):\n"
                 "                        its entry must be in that recording's audit file at the controller\n"
                 "  -h, --help            this text\n"
                 "Exit status 0 when every step passed, 1 otherwise, 2 on a usage error.\n");
    std::exit(status);
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    // "clips" and "phone-access" return 'C' and 'A', which are not in the short option string
    // below, so they exist in the long form only and "-C" is a usage error.
    static const option longs[] = {{"size", required_argument, nullptr, 's'},
                                   {"recordings", required_argument, nullptr, 'n'},
                                   {"clips", required_argument, nullptr, 'C'},
                                   {"port", required_argument, nullptr, 'P'},
                                   {"results", required_argument, nullptr, 'r'},
                                   {"rate", required_argument, nullptr, 'R'},
                                   {"phone-access", required_argument, nullptr, 'A'},
                                   {"controller", required_argument, nullptr, 'c'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    int c;
    // Accepts 1 to 65535 and nothing after the digits: "12x" stops at the x and is refused, as are
    // "" and "0". All the numeric options share this range, not just the port.
    auto number = [](const char* s) {
        char* end = nullptr;
        long v = std::strtol(s, &end, 10);
        if (!*s || *end || v <= 0 || v > 65535) {
            std::fprintf(stderr, "sim-road: not a positive number: %s\n", s);
            usage(2);
        }
        return unsigned(v);
    };
    while ((c = getopt_long(argc, argv, "s:n:P:r:R:c:h", longs, nullptr)) != -1) {
        switch (c) {
        case 's': o.size = optarg; break;
        case 'n': o.recordings = number(optarg); break;
        case 'C': o.clips = number(optarg); break;
        case 'P': o.port = int(number(optarg)); break;
        case 'r': o.results = optarg; break;
        // "0" means no relay and is taken before number(), which would refuse it.
        case 'R': o.rate = std::string(optarg) == "0" ? 0 : number(optarg); break;
        case 'c': o.controller = optarg; break;
        case 'A':
            o.phone_access = slurp(optarg);
            // A blank is the least that two words need. Catching its absence here avoids a long
            // run that would fail in the audit table at the end.
            if (o.phone_access.find(' ') == std::string::npos) {
                std::fprintf(stderr, "sim-road: no \"RECORDING USER\" in %s\n", optarg);
                usage(2);
            }
            break;
        // No break is needed, because usage() does not return.
        case 'h': usage(0);
        default: usage(2);
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "sim-road: unexpected argument %s\n", argv[optind]);
        usage(2);
    }
    // Set before the road starts, because the progress bar chooses by it between redrawing a line
    // and printing new ones.
    g_tty = isatty(STDOUT_FILENO);
    // A write to a connection whose other end has closed then comes back as an error instead of
    // ending the program in the middle of a step.
    signal(SIGPIPE, SIG_IGN);
    Road road(o);
    bool ok = road.run();
    // Written whatever run() returned, since a failed step has recorded its reason there too.
    road.write_results();
    return ok ? 0 : 1;
}
