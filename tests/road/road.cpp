/*
 * Drives one camera's docking against a simulated controller, a WebDAV store and a simulated
 * platform, and judges what reaches the store. SetUp() brings up the peers and fixes the wrap key
 * pair; record() fills the card and keeps sizes and digests in `originals`, against which later
 * checks compare. dock() closes the switch and expects a reboot request; connect_docked() then
 * starts the docked programs, sets `folder`, starts the watcher thread and returns the secure
 * session's id. The offload calls need that id, and the final checks need `folder`, `originals`
 * and `key_pem`. Steps stop at a fatal assertion, so callers test HasFatalFailure() between them.
 */
#include "tests/road/road.h"

#include "base/dbus.h"
#include "sim/controller/manifest_paths.h"
#include "tests/faults/upload_check.h"
#include "tests/faults/velmar_fixture.h"
#include "upload/common/tests/testutil.h"

#include <openssl/evp.h>

#include <grp.h>
#include <jansson.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bwc::road {

namespace h = harness;
namespace rec = sim::recorder;

namespace {

constexpr const char* kCerts = "/etc/bwc/certs";
constexpr const char* kWrapKey = "/etc/bwc/pubwrapkey.json";
constexpr const char* kRanfel = "com.norv.Ranfel1";
constexpr const char* kDockSwitch = "/dev/input/event2";
constexpr const char* kVibratorPath = "/dev/input/by-path/platform-vibrator-event";
constexpr const char* kBeeperPath = "/dev/input/by-path/platform-beeper-event";

// The stream is a temporary, closed at the end of its statement, so the content is on file before
// the mode changes. chmod sets the exact mode whatever the umask, also on a file that existed
// before.
void spit(const std::string& p, const std::string& content, mode_t mode = 0644)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    chmod(p.c_str(), mode);
}

// A deadline on the steady clock, which a change of the wall clock does not move.
std::chrono::steady_clock::time_point in_ms(int ms) { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms); }

} // namespace

proto::Bytes bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }
// An absent value reads as "<null>", so a hash the camera did not report differs from an empty
// one.
std::string text(const proto::Bytes& b) { return b ? std::string(b->begin(), b->end()) : "<null>"; }

// Gives the 32 raw digest bytes, unlike sha256_file(), which gives hex: push_settings() compares
// this with the bytes of a reported hash.
std::string sha256_raw(const std::string& data)
{
    unsigned char md[32];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(md), n);
}

// A file that cannot be opened reads as an empty string, so a search in the result simply finds
// nothing.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sha256_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // No hex digest equals this text, so a missing file fails a comparison instead of matching by
    // accident.
    if (!in) return "<unreadable>";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 20);
    while (in) {
        in.read(buf.data(), std::streamsize(buf.size()));
        // The last read usually comes up short and sets the stream's fail state, yet its bytes
        // count. A file of 1.5 MiB gives 1048576 bytes, then 524288 with the stream failed;
        // testing gcount() rather than the stream keeps that tail in the digest.
        if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), size_t(in.gcount()));
    }
    unsigned char md[32];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    EVP_MD_CTX_free(ctx);
    return simctl::to_hex(std::span<const uint8_t>(md, n));
}

// A missing folder gives an empty map, as the error code ends the walk without an exception.
Originals take_originals(const std::string& folder)
{
    Originals out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::string ext = it->path().extension().string();
        // Only clips and audit files are kept. everything_arrived() demands exactly these on the
        // server, so another extension added here becomes a file that must be uploaded.
        if (ext != ".mkv" && ext != ".audit") continue;
        // Keys are relative to the folder, so a map taken from "current" still fits after the
        // recordings have moved to the docked folder.
        out[fs::relative(it->path(), folder).string()] = {uint64_t(it->file_size()), sha256_file(it->path())};
    }
    return out;
}

std::set<std::string> manifest_files(const std::string& path)
{
    auto paths = simctl::manifest_paths(slurp(path));
    EXPECT_TRUE(paths) << path << " is no JSON document";
    // A document that does not parse fails the test but not fatally; the caller goes on with an
    // empty set.
    return paths.value_or(std::set<std::string>{});
}

std::vector<ListedRecording> manifest_recordings(const std::string& path)
{
    std::vector<ListedRecording> out;
    json_error_t je;
    json_t* m = json_load_file(path.c_str(), 0, &je);
    EXPECT_TRUE(m) << path << ": " << je.text;
    if (!m) return out;
    auto text = [](json_t* o, const char* key) {
        const char* v = json_string_value(json_object_get(o, key));
        return std::string(v ? v : "<none>");
    };
    json_t* recs = json_object_get(m, "Recordings");
    // The size of a missing array is 0, so a manifest without "Recordings" gives an empty list.
    for (size_t i = 0; i < json_array_size(recs); ++i) {
        json_t* r = json_array_get(recs, i);
        ListedRecording l{.on = text(r, "TriggerOn"), .off = text(r, "TriggerOff"),
                          .on_location = text(r, "TriggerOnLocation"), .off_location = text(r, "TriggerOffLocation")};
        const std::string clip = text(json_array_get(json_object_get(r, "Clips"), 0), "Path");
        l.recording = fs::path(clip).begin()->string();
        if (json_t* a = json_object_get(r, "AuditLog")) l.audit = text(a, "Path");
        json_t* marks = json_object_get(r, "Bookmarks");
        for (size_t k = 0; k < json_array_size(marks); ++k) l.bookmarks.push_back(text(json_array_get(marks, k), "StartTime"));
        out.push_back(std::move(l));
    }
    // The getters above lend references and the strings were copied out, so this one release frees
    // the whole document.
    json_decref(m);
    return out;
}

// Picks out the files whose recording.xml names the scrubber trigger. It reads from `folder` on
// disk, so call it while the recordings are still there: for "current", before the docking takes
// it away.
std::set<std::string> scrubbing_files(const Originals& originals, const std::string& folder)
{
    std::set<std::string> out;
    for (const auto& [rel, o] : originals) {
        const std::string rec = fs::path(rel).begin()->string();
        if (slurp(folder + "/" + rec + "/recording.xml").find("<TriggerName>scrubber</TriggerName>") != std::string::npos)
            out.insert(rel);
    }
    return out;
}

// Builds the environment that makes a program open the mocked devices at the given device paths.
// The devices must outlive the program, which reaches them through their sockets.
std::map<std::string, std::string> input_env(const std::map<std::string, const devmock::InputDevice*>& devices)
{
    std::vector<std::pair<std::string, std::string>> paths;
    std::map<std::string, std::string> env;
    for (const auto& [path, dev] : devices) paths.emplace_back(path, dev->socket_path());
    for (const auto& kv : devmock::child_env(devmock::map_value(paths))) {
        // Split at the first "=" only, as a value may hold more of them: "A=b=c" becomes "A" with
        // "b=c".
        auto eq = kv.find('=');
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return env;
}

std::vector<std::string> files_below(const std::string& dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // An error code apart from the loop's: a file that vanishes between listing and check is
        // skipped and the walk goes on. Names starting with ".davfs.tmp" are Apache's uploads
        // still being written, not stored files.
        std::error_code fec;
        if (!it->is_regular_file(fec) || it->path().filename().string().rfind(".davfs.tmp", 0) == 0) continue;
        out.push_back(fs::relative(it->path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

void Road::SetUp()
{
    // Emptied first, so certificates of an earlier test cannot stand in when `uncertified` asks
    // for a camera without any.
    fs::remove_all(kCerts);
    fs::create_directories(kCerts);
    for (const char* d : {"/etc/vorlick", "/etc/ldx", "/etc/sarvik", "/etc/tessor", "/run/kestrove"})
        fs::create_directories(d);
    // The settings service runs as ranfel and keeps its files in /etc/tessor.
    struct passwd* pw = getpwnam("ranfel");
    struct group* gr = getgrnam("ranfel");
    ASSERT_TRUE(pw && gr);
    ASSERT_EQ(chown("/etc/tessor", pw->pw_uid, gr->gr_gid), 0);

    std::vector<std::string> extra;
    // The address goes to the controller and to the WebDAV server, and must be set before either
    // starts.
    if (!listen.empty()) {
        extra = {"--listen", listen};
        server.set_listen(listen);
    }
    auto c = simctl::SimController::start_installed(work.path(), "scu-gen-1", extra);
    ASSERT_TRUE(c) << c.error().message();
    scu = std::move(*c);
    for (const auto& e : fs::directory_iterator(scu->pki_dir() + "/camera"))
        if (!uncertified)
            fs::copy_file(e.path(), fs::path(kCerts) / e.path().filename(), fs::copy_options::overwrite_existing);

    // The controller's WebDAV store answers with the controller's own certificates, so the camera
    // uploads with the same certificate directory as it opens its secure session with.
    const auto over = fs::copy_options::overwrite_existing;
    fs::copy_file(scu->pki_dir() + "/ca.pem", server.pki_dir() + "/ca.pem", over);
    fs::copy_file(scu->pki_dir() + "/server.pem", server.pki_dir() + "/server.pem", over);
    fs::copy_file(scu->pki_dir() + "/server-key.pem", server.pki_dir() + "/server.key", over);
    chmod((server.pki_dir() + "/server.key").c_str(), 0644);
    ASSERT_TRUE(server.start()) << server.error_log();

    // The controller's wrap key. The upload engine reads it at its start, so the key that
    // encrypts this docking's content keys is the one kept from the docking before; the session
    // pushes the same key again.
    upload::test::RsaFixture rsa(work.path());
    // The two halves of one key pair: the public model goes to the camera, here by file and later
    // through push_settings(), and the private key opens the uploads in the final checks. Both
    // must come from the same fixture.
    keymodel_json = rsa.key_model_json();
    key_pem = rsa.priv_pem;
    spit(kWrapKey, keymodel_json, 0640);

    auto d = devmock::InputDevice::create(work.file("event2"));
    ASSERT_TRUE(d) << d.error().message();
    dev = std::move(*d);
    // The switch starts open, so the 1 that dock() sends is a change.
    dev->set_switch(SW_DOCK, false);

    // The camera in operation, with its feedback service on the vibrator and beeper devices.
    std::vector<std::string> sim_args = {"--enable", "pairing", "--value", "systemd.DefaultTarget='bwc-running.target'"};
    if (battery_stand_in) sim_args.insert(sim_args.end(), {"--enable", "prandel"});
    sim_args.insert(sim_args.end(), extra_sim_args.begin(), extra_sim_args.end());
    auto s = sim::start_sim(sim_args);
    ASSERT_TRUE(s) << s.error().message();
    sim.emplace(std::move(*s));
    auto vib = devmock::InputDevice::create(work.file("vibrator"));
    auto beep = devmock::InputDevice::create(work.file("beeper"));
    ASSERT_TRUE(vib && beep);
    vibrator = std::move(*vib);
    beeper = std::move(*beep);
    auto f = h::Process::start({.argv = {"/usr/bin/plimsor"},
                                .env = input_env({{kVibratorPath, vibrator.get()}, {kBeeperPath, beeper.get()}})});
    ASSERT_TRUE(f) << f.error().message();
    feedback = std::move(*f);
    // A started process is not yet on the bus; without this wait a request for feedback could come
    // before the service is there.
    ASSERT_TRUE(h::wait_for_bus_name("com.norv.Plimsor", 10s)) << feedback->tail(10);
}

// Googletest runs this after a failed SetUp() too, hence the null checks. The programs end before
// the controller, platform and server they talk to.
void Road::TearDown()
{
    // First, because the watcher uses this object, and destroying a thread that was not joined
    // ends the whole test program.
    stop_watching();
    if (trelmo) trelmo->terminate(10s);
    if (velmar) velmar->terminate(30s);
    if (settings) settings->terminate(10s);
    if (feedback) feedback->terminate(10s);
    scu.reset();
    sim.reset();
    server.stop();
}

void Road::record(const rec::FolderSpec& spec)
{
    auto f = rec::make_folder(spec);
    ASSERT_TRUE(f) << f.error().message();
    // Taken before the docking, while the files are as recorded; later comparisons go back to this
    // map.
    originals = take_originals(rec::kCurrent);
    size_t clips = 0, audits = 0;
    // take_originals() keeps two extensions only, so what is not a clip is an audit file.
    for (const auto& [rel, o] : originals) (fs::path(rel).extension() == ".mkv" ? clips : audits)++;
    ASSERT_EQ(clips, f->clips.size());
    ASSERT_EQ(audits, f->recording_ids.size()) << "one audit file per accessed recording";
}

void Road::dock()
{
    auto p = h::Process::start({.argv = {"/usr/bin/tarvish", "-l"}, .env = input_env({{kDockSwitch, dev.get()}})});
    ASSERT_TRUE(p) << p.error().message();
    auto tool = std::move(*p);
    // The switch may only close once the tool listens, or it could miss the event.
    ASSERT_TRUE(tool->wait_for_line("Entering main loop", 10s)) << tool->tail(10);
    // Clears the platform's call list, so the count of reboots below is this docking's own.
    ASSERT_TRUE(control().clear_calls());
    dev->send(EV_SW, SW_DOCK, 1);
    auto st = tool->wait(20s);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->success()) << st->describe() << tool->tail(10);
    EXPECT_TRUE(tool->has_line("State change detected; quitting mainloop")) << tool->tail(10);
    // The beep and the vibration: the feedback service played each on its device.
    EXPECT_TRUE(feedback->wait_for_line("^perform BEEPER_SHORT$", 5s)) << feedback->tail(10);
    EXPECT_TRUE(feedback->wait_for_line("^perform VIBRATOR_SHORT$", 5s)) << feedback->tail(10);
    EXPECT_TRUE(beeper->wait_written(1, 5s));
    EXPECT_TRUE(vibrator->wait_written(1, 5s));
    // ranfel set the docked target and rebooted through the platform.
    ASSERT_TRUE(h::wait_until([&] { return calls_of("Pordane.Reboot") >= 1; }, 10s));
    // The wait above ends at the first reboot call; this check also catches a second one.
    EXPECT_EQ(calls_of("Pordane.Reboot"), 1);
    auto target = control().value("systemd.DefaultTarget");
    ASSERT_TRUE(target);
    EXPECT_STREQ(g_variant_get_string(target->get(), nullptr), "bwc-docked.target");

    end_operating_state_service();
}

void Road::end_operating_state_service()
{
    // The reboot ends the operating-state service; the next call starts one that reads the new
    // target.
    GVariant* r = g_dbus_connection_call_sync(sim->bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                              g_variant_new("(s)", kRanfel), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // Without an owner of the name the call fails and gives null: there is no service to end.
    if (r) {
        guint32 pid = 0;
        g_variant_get(r, "(u)", &pid);
        g_variant_unref(r);
        kill(pid_t(pid), SIGTERM);
        // Until the name is released, the next call could still reach the old process, which knows
        // the old target.
        ASSERT_TRUE(h::wait_for_bus_name_gone(kRanfel, 5000ms));
    }
}

// Starts the docked programs, trelmo last, each after the one before is ready. `port` goes to
// velmar alone: given a relay's port, the uploads pass through the relay while the controller link
// stays direct.
void Road::start_docked(int port)
{
    // velmar.service's command line, with the controller's address and link of this sandbox.
    auto v = h::Process::start({.argv = {"/usr/bin/velmar", "-s", rec::kCard, "-c", kCerts, "-k", kWrapKey, "-r", "-i",
                                         "127.0.0.1", "-P", std::to_string(port), "-d", "lo"},
                                .env = {{"G_MESSAGES_DEBUG", ""}}});
    ASSERT_TRUE(v) << v.error().message();
    velmar = std::move(*v);
    ASSERT_TRUE(h::wait_for_bus_name("com.norv.bwc.Velmar", 10s)) << velmar->tail(20);

    auto s = h::Process::start({.argv = {"/usr/bin/brelloch", "-n", "-d", "/usr/lib/tessor"}});
    ASSERT_TRUE(s) << s.error().message();
    settings = std::move(*s);
    ASSERT_TRUE(settings->wait_for_line("Acquired the name com.norv.bwc.Tessor", 10s));

    // The socket must exist before trelmo starts, as its address travels in trelmo's environment.
    auto n = h::NotifySocket::create();
    ASSERT_TRUE(n) << n.error().message();
    notify = std::move(*n);
    auto env = input_env({{kDockSwitch, dev.get()}});
    env["SCU_INSECURE_ENDPOINT"] = scu->insecure_endpoint();
    env["SCU_SECURE_ENDPOINT"] = scu->secure_endpoint();
    env.insert(notify->env());
    auto t = h::Process::start({.argv = {"/usr/bin/trelmo"}, .env = env});
    ASSERT_TRUE(t) << t.error().message();
    trelmo = std::move(*t);

    auto ready = notify->wait_for("READY=1", 30s);
    ASSERT_TRUE(ready) << ready.error().message() << trelmo->tail(20);
}

void Road::boot_docked(int port)
{
    start_docked(port);
    // A fatal assertion leaves only the function it stands in, so the caller has to look for it.
    if (HasFatalFailure()) return;
    // Committed, then "current" finalised into a docked folder with its manifest.
    ASSERT_TRUE(trelmo->wait_for_line("^<6>main:Recordings committed$", 30s)) << logs();
    // The docked folder is looked up only after "current" is gone, when its final name is in
    // place.
    ASSERT_TRUE(h::wait_until([&] { return !fs::exists(rec::kCurrent); }, 10s)) << logs();
    folder = faults::docked_folder(rec::kCard);
    // "docked_" has 7 characters and the closing underscore 1, so 20 leaves 12 for the serial. A
    // serial of another length needs another number here.
    ASSERT_EQ(folder.substr(0, 20), std::string("docked_") + kSerial + "_") << folder;
    ASSERT_TRUE(fs::is_regular_file(card_folder() + "/manifest.json"));
    // The docked folder holds what "current" held.
    EXPECT_EQ(take_originals(card_folder()).size(), originals.size());
}

// Returns the id of the next secure session, or "" with a failure recorded. Sessions of another
// kind are passed over, and the timeout starts afresh for each event.
std::string Road::wait_session(int timeout_ms)
{
    for (;;) {
        auto open = scu->wait_event("open ", timeout_ms);
        EXPECT_TRUE(open) << open.error().message() << "\n" << logs();
        if (!open) return "";
        if (simctl::event_word(*open, 2) == "secure") return simctl::event_word(*open, 1);
    }
}

void Road::send(const std::string& id, const proto::Message& m)
{
    auto f = proto::WsEncodeMsg(m);
    ASSERT_TRUE(f) << f.error().message();
    auto r = scu->command("send " + id + " " + simctl::to_hex(*f));
    ASSERT_TRUE(r) << r.error().message();
}

std::optional<proto::DockedStatus> Road::wait_report(const std::string& id,
                                                     const std::function<bool(const proto::DockedStatus&)>& pred,
                                                     int timeout_ms)
{
    // Reports are built on several tasks and arrive in any order: wait for one that matches.
    auto until = in_ms(timeout_ms);
    for (;;) {
        // One deadline covers the whole wait: with 60000 ms given and 45 s spent on other
        // messages, 15000 ms remain for the next event.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto ev = scu->wait_event("recv " + id + " ", int(left.count()));
        if (!ev) return std::nullopt;
        auto msg = proto::WsDecodeMsg(simctl::from_hex(simctl::event_word(*ev, 2)));
        if (!msg) continue;
        // Other message types and reports the predicate refuses are dropped, so a later wait
        // cannot find them again.
        if (auto* st = std::get_if<proto::DockedStatus>(&*msg); st && pred(*st)) return *st;
    }
}

int Road::calls_of(const std::string& name) { return bwc::sim::count_calls(control(), name); }

// Pushes one of each setting and waits until a single report confirms them together. The hashes
// "P1", "C1", "F1" and "K1" are arbitrary marks that the camera has to report back. With `here`
// false, the checks of the camera's files at this process's own paths are skipped.
void Road::push_settings(const std::string& id, bool here)
{
    proto::PolicySettings policy;
    policy.Settings = {{"gps_enabled", "off"}};
    policy.Hash = bytes("P1");
    send(id, policy);
    proto::AssignUser assign;
    assign.User = proto::User{.Id = "user-1", .ExternalId = "ext-1", .ShownId = "badge-1"};
    send(id, assign);
    proto::TransferCategories cats;
    cats.Categories = std::vector<proto::Category>{{.Name = "Traffic", .Id = "c1"}};
    cats.Hash = bytes("C1");
    send(id, cats);
    proto::Features features;
    features.ActiveFeatures = std::vector<std::string>{"AUDIT_TRAIL_RECORDING"};
    features.Hash = bytes("F1");
    send(id, features);
    proto::TransferEncryptionKey key;
    key.Content = bytes(keymodel_json);
    key.Hash = bytes("K1");
    send(id, key);
    const std::string ldx_content = R"({"ssid":"cam"})";
    proto::LDXConfig ldx;
    ldx.Content = bytes(ldx_content);
    send(id, ldx);
    // The LDX message is sent without a hash, so the report is expected to carry the SHA-256 of
    // the content itself.
    const std::string ldx_hash = sha256_raw(ldx_content);
    auto report = wait_report(id, [&](const proto::DockedStatus& r) {
        return text(r.PolicyHash) == "P1" && r.User && r.User->Id == "user-1" && text(r.CategoriesHash) == "C1" &&
               text(r.FeaturesHash) == "F1" && text(r.EncryptionKeyHash) == "K1" && text(r.LDXConfigHash) == ldx_hash;
    });
    ASSERT_TRUE(report) << logs();
    pushed = *report;
    if (!here) return;
    // The policy key of the GNSS plug-in went through the settings service into its key file.
    EXPECT_NE(slurp("/etc/tessor/tolmund.cfg").find("gps_enabled=off"), std::string::npos);
    EXPECT_EQ(slurp(kWrapKey), keymodel_json);
    EXPECT_NE(slurp("/etc/sarvik/categories.json").find("Traffic"), std::string::npos);
}

std::string Road::dock_and_connect(int port)
{
    dock();
    if (HasFatalFailure()) return "";
    return connect_docked(port);
}

// Returns the session id, or "" if a step failed, so a caller needs to test only the string.
std::string Road::connect_docked(int port)
{
    boot_docked(port);
    if (HasFatalFailure()) return "";
    // After boot_docked(), which sets `folder`, and before an offload can be ordered, so the
    // watcher is running when the folder leaves the card.
    watch_folder_removal();
    std::string id = wait_session();
    if (id.empty()) return "";
    push_settings(id);
    return HasFatalFailure() ? "" : id;
}

void Road::request_offload(const std::string& id)
{
    send(id, proto::RequestManifests{.ScuID = kScu});
    send(id, proto::RequestRecordings{.ScuID = kScu});
}

std::optional<proto::DockedStatus> Road::wait_offload_done(const std::string& id, int timeout_ms)
{
    // The conditions must hold in one report, since reports arrive in any order and two of them
    // may describe different moments.
    return wait_report(id, [](const proto::DockedStatus& r) {
        return r.HasManifests == 2 && r.HasRecordings == 2 && r.OffloadSCU.empty();
    }, timeout_ms);
}

void Road::watch_folder_removal()
{
    // Set before the thread starts, or its loop could end at once.
    watching = true;
    // The thread gets its own copies of the paths and does not touch `folder` while the test goes
    // on.
    const std::string on_card = card_folder(), marker = store(marker_rel());
    watcher = std::thread([this, on_card, marker] {
        while (watching) {
            // The card first: a marker missing after the folder was seen gone was missing then too.
            if (!fs::exists(on_card) && !fs::exists(marker)) removed_early = true;
            std::this_thread::sleep_for(5ms);
        }
    });
}

void Road::stop_watching()
{
    watching = false;
    // The check lets this run twice: everything_arrived() calls it, then TearDown() again.
    if (watcher.joinable()) watcher.join();
}

// Checks the rule that holds at any moment of an offload: an original is on the card unchanged, or
// else on the server, decryptable and equal. A file still on the card is not looked for on the
// server, so partial uploads are no failure.
void Road::nothing_lost_so_far()
{
    if (fs::exists(store(marker_rel()))) return;  // complete already: everything_arrived judges it
    const std::string plain = work.file("plain");
    for (const auto& [rel, o] : originals) {
        std::string src = card_folder() + "/" + rel;
        if (fs::exists(src)) {
            EXPECT_EQ(sha256_file(src), o.sha256) << rel << " changed on the card";
            continue;
        }
        std::string f = store(folder + "/" + upload_check::destination(rel));
        // Fatal, because without a decrypted file the digest below would say nothing.
        ASSERT_TRUE(upload_check::decrypt(f, f + ".key", key_pem, plain)) << rel << " gone from the card, not on the server";
        EXPECT_EQ(sha256_file(plain), o.sha256) << rel << " gone from the card, not whole on the server";
    }
    fs::remove(plain);
}

void Road::everything_arrived(size_t puts_before)
{
    ASSERT_TRUE(h::wait_until([&] { return fs::exists(store(marker_rel())); }, 10s)) << "no completion marker";
    EXPECT_TRUE(h::wait_until([&] { return !fs::exists(card_folder()); }, 10s))
        << "the folder stays on the card after a complete upload";
    // Joins the thread before its verdict is read, so no late write to `removed_early` is missed.
    stop_watching();
    EXPECT_FALSE(removed_early) << "the folder left the card before its completion marker reached the server";

    // Every original once, decryptable with the controller's private key, equal to its original.
    const std::string plain = work.file("plain");
    // `media` holds what the manifest must list, `want` also the key files: three originals give 3
    // and 6 names.
    std::set<std::string> media, want;
    for (const auto& [rel, o] : originals) {
        SCOPED_TRACE(rel);
        const std::string dest = upload_check::destination(rel);
        media.insert(dest);
        want.insert(dest);
        want.insert(dest + ".key");
        const std::string f = store(folder + "/" + dest);
        ASSERT_TRUE(fs::is_regular_file(f) && fs::is_regular_file(f + ".key"));
        ASSERT_TRUE(upload_check::decrypt(f, f + ".key", key_pem, plain));
        EXPECT_EQ(fs::file_size(plain), o.bytes);
        EXPECT_EQ(sha256_file(plain), o.sha256);
        // Removed each time, so the next round cannot be judged by this one's output.
        fs::remove(plain);
    }
    auto stored = files_below(store(folder));
    // Equality of the sets also fails on an extra file. Neither the manifest nor the marker is in
    // `want`, so both must lie outside this directory.
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), want) << "nothing but the files and their keys";
    // The manifest on the server lists exactly the uploaded files.
    EXPECT_EQ(manifest_files(store(manifest_rel())), media);

    // In Apache's log (a request is logged once answered): every file and key file stored once,
    // the marker once and last.
    const std::string last = "/webdav/" + marker_rel();
    std::vector<std::pair<std::string, int>> all;
    // Polled, since the marker can be visible in the store before its line is in the log.
    EXPECT_TRUE(h::wait_until([&] {
        all = faults::puts(server.access_log());
        return !all.empty() && all.back().first == last;
    }, 5s)) << "the completion marker is not the last upload: " << (all.empty() ? "" : all.back().first);
    // `puts_before` is the number of log entries from earlier uploads, which the count leaves out:
    // with 7 of 14 entries old, it covers indexes 7 to 13.
    ASSERT_GE(all.size(), puts_before);
    std::map<std::string, int> stored_puts;
    for (size_t i = 0; i < all.size(); i++)
        if (all[i].second >= 200 && all[i].second < 300) stored_puts[all[i].first]++;
    // Only answers from 200 to 299 were counted, so a refused attempt followed by a good one still
    // makes 1. A file with no stored upload reads as 0 and fails.
    for (const auto& f : want) EXPECT_EQ(stored_puts["/webdav/" + folder + "/" + f], 1) << f;
    EXPECT_EQ(stored_puts[last], 1);
    // And by modification time: nothing of the folder is newer than its marker.
    auto marker_time = fs::last_write_time(store(marker_rel()));
    // Equal times pass, as two files written close together can carry the same timestamp.
    for (const auto& f : stored) EXPECT_LE(fs::last_write_time(store(folder + "/" + f)), marker_time) << f;
}

// Usable at any stage: a program not started yet is left out.
std::string Road::logs() const
{
    std::string out;
    if (trelmo) out += "\n--- trelmo\n" + trelmo->tail(25);
    if (velmar) out += "\n--- velmar\n" + velmar->tail(25);
    return out;
}

} // namespace bwc::road
