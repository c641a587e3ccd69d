/*
 * Takes a fleet of simulated cameras through recording, docking and upload, then checks that no
 * camera's files got mixed with another's. The calls build on each other: start_cameras makes the
 * sandboxes and keeps the digests of what was recorded, dock_all learns the docked folders and
 * sessions, offload_all starts the uploads, and everything_separate compares store, manifests and
 * access log with the kept digests. curl_all belongs between dock_all and offload_all, while the
 * docked folders are still on the cards. The fixture and the camera processes signal each other
 * through small files in each camera's directory. A watcher thread runs from the end of dock_all
 * until everything_separate or TearDown joins it.
 */
#include "tests/road/fleet.h"

#include "tests/faults/upload_check.h"
#include "tests/faults/velmar_fixture.h"
#include "tests/harness/pki/pki.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bwc::road {

namespace h = harness;
using harness::trimmed;
using Clock = std::chrono::steady_clock;

namespace {

// Used in three places that must agree: the camera's cert-generation file, its --name argument,
// and the host name in curl's URL.
constexpr const char* kGeneration = "scu-gen-1";  // the controller's certificate name

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The temporary stream is closed at the end of its statement, so the text is on file before the
// mode changes. The chmod sets the exact mode whatever the umask. An empty text makes an empty
// file, which is all that "go" and "stop" need.
void write_file(const std::string& path, const std::string& text, mode_t mode)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

// Runs a set-up command of the fleet (ip, curl) to its end; fails the test otherwise.
void must_run(const std::vector<std::string>& argv)
{
    // A failed ASSERT here returns from this helper only. Callers have to look at
    // HasFatalFailure() before they go on.
    auto r = h::run({.argv = argv, .echo = false}, 30s);
    ASSERT_TRUE(r) << argv[0] << ": " << r.error().message();
    std::string line;
    for (const auto& a : argv) line += a + " ";
    ASSERT_TRUE(r->status.success()) << line << ": " << r->status.describe() << "\n" << r->err();
}

// The name of a file's curl copy in its camera's flat collection: its place among the originals
// and its file name.
std::string copy_name(const FleetCamera& c, const std::string& rel)
{
    // The position keeps names apart when two folders hold files of the same name: the third
    // original, "x/clip.mkv", becomes "2_clip.mkv". The path must be a key of the originals.
    // Upload and check both call this, so the originals must not change in between.
    auto at = std::distance(c.originals.begin(), c.originals.find(rel));
    return std::to_string(at) + "_" + fs::path(rel).filename().string();
}

} // namespace

// Also runs after a test that failed half-way, so it copes with a watcher that never started and
// with cameras that have no process.
void Fleet::TearDown()
{
    // The thread must be joined before the fixture goes: destroying a joinable std::thread ends
    // the whole program.
    watching_cards = false;
    if (card_watcher.joinable()) card_watcher.join();
    for (auto& c : cams) {
        if (!c.box) continue;
        write_file(c.dir + "/stop", "", 0644);
        c.box->terminate(20s);
        c.box.reset();
        // "ip netns del" wants the bare name, so "/run/netns/fleet3" is cut to "fleet3". Deleting
        // the namespace takes its eth0 along, and with it the other end of the veth pair. The
        // result is ignored, as this is only clean-up.
        h::run({.argv = {"ip", "netns", "del", fs::path(c.netns).filename().string()}, .echo = false}, 10s);
    }
    // The base class goes last, once the cameras that talk to its controller and store have been
    // ended.
    Road::TearDown();
}

std::string Fleet::camera_logs(const FleetCamera& c) const
{
    std::string out = "\n=== camera " + c.serial + "\n";
    if (c.box) {
        // The last lines of each of its programs (the camera copies them to its standard error).
        std::map<std::string, std::vector<std::string>> by;
        for (const auto& l : c.box->lines()) {
            // For "[velmar] up" the bracket closes at index 7, so the key is the 6 characters
            // "velmar". Lines without such a tag go under "camera".
            auto end = l.text.find(']');
            by[l.text[0] == '[' && end != std::string::npos ? l.text.substr(1, end - 1) : "camera"].push_back(l.text);
        }
        // At most 25 lines of each program, so that a talkative one does not push out the others:
        // of 40 lines, those from index 15 on are kept.
        for (const auto& [name, lines] : by)
            for (size_t i = lines.size() > 25 ? lines.size() - 25 : 0; i < lines.size(); i++) out += lines[i] + "\n";
    }
    // Both files are written when the camera program ends, so a camera that is still running has
    // neither.
    if (fs::exists(c.dir + "/failed")) out += "\nfailed: " + slurp(c.dir + "/failed");
    if (fs::exists(c.dir + "/programs.log")) out += "\n" + slurp(c.dir + "/programs.log");
    return out;
}

void Fleet::start_cameras(const FleetSpec& spec)
{
    ASSERT_GE(spec.cameras, 1u);
    // The camera's number becomes the third part of its address, 10.77.N, and so has to stay
    // within one byte.
    ASSERT_LE(spec.cameras, 250u);
    // Every camera's client certificate is issued for its serial number by the controller's CA.
    pki::KeyPair ca{slurp(scu->pki_dir() + "/ca.pem"), slurp(scu->pki_dir() + "/ca-key.pem")};
    const std::string rescue = slurp(scu->pki_dir() + "/camera/rescue-pub-key.pem");
    cams.resize(spec.cameras);
    for (unsigned i = 0; i < spec.cameras; i++) {
        FleetCamera& c = cams[i];
        c.index = i + 1;
        char serial[24];
        // The number is in hexadecimal, four digits wide: camera 10 gets ACCC8EF0000A, camera 250
        // gets ACCC8EF000FA.
        std::snprintf(serial, sizeof serial, "ACCC8EF0%04X", c.index);
        c.serial = serial;
        c.dir = work.file("camera-" + c.serial);
        fs::create_directories(c.dir + "/certs");
        fs::create_directories(c.dir + "/storage");
        // The serial as common name is what dock_all later matches against the controller's "peer"
        // answer to find out whose session it is.
        auto cert = pki::issue(ca, {.common_name = c.serial, .client = true, .key = pki::KeyType::Rsa2048});
        ASSERT_TRUE(cert) << cert.error().message();
        write_file(c.dir + "/certs/root-ca.pem", ca.cert_pem, 0440);
        write_file(c.dir + "/certs/client-cert.pem", cert->cert_pem, 0440);
        write_file(c.dir + "/certs/private-key.pem", cert->key_pem, 0440);
        write_file(c.dir + "/certs/cert-generation", kGeneration, 0440);
        write_file(c.dir + "/certs/rescue-pub-key.pem", rescue, 0440);
        write_file(c.dir + "/pubwrapkey.json", keymodel_json, 0640);

        // Its network namespace, joined to this one by a veth pair: 10.77.N.1 here, 10.77.N.2 there.
        const std::string ns = "fleet" + std::to_string(c.index), link = "fleet" + std::to_string(c.index);
        const std::string net = "10.77." + std::to_string(c.index) + ".";
        c.netns = "/run/netns/" + ns;
        c.controller = net + "1";
        must_run({"ip", "netns", "add", ns});
        // The far end is created as eth0 directly inside the new namespace, so every camera can
        // use the same interface name. The near end stays here and needs a name of its own, hence
        // the number in it.
        must_run({"ip", "link", "add", link, "type", "veth", "peer", "name", "eth0", "netns", ns});
        must_run({"ip", "addr", "add", net + "1/24", "dev", link});
        must_run({"ip", "link", "set", link, "up"});
        must_run({"ip", "-n", ns, "addr", "add", net + "2/24", "dev", "eth0"});
        must_run({"ip", "-n", ns, "link", "set", "eth0", "up"});
        // must_run cannot leave this function by itself; without this check a camera would be
        // started on a half-made network.
        if (HasFatalFailure()) return;

        // What stands before "--" is for the sandbox, what follows is the camera program with its
        // own arguments. The camera's directory is bound in because the signal files and the card
        // must be seen from both sides.
        std::vector<std::string> argv = {BWC_SANDBOX_PATH, "--netns", c.netns, "--tmpfs", "/etc/bwc", "--tmpfs",
                                         "/var/spool/storage", "--bind", c.dir, "--", BWC_FLEET_CAMERA_PATH,
                                         "--dir", c.dir, "--serial", c.serial, "--controller", c.controller,
                                         "--webdav-port", std::to_string(server.port()), "--name", kGeneration,
                                         "--recordings", std::to_string(spec.folder.recordings)};
        // Left out when empty, so that the camera program keeps its own default.
        if (!spec.folder.size.empty()) argv.insert(argv.end(), {"--size", spec.folder.size});
        // Of the extra arguments only "--clips" and its value are handed on, since the camera
        // program ends with its usage text on options it does not know. The second test covers a
        // "--clips" that comes last and has no value.
        auto clips = std::find(spec.folder.extra_args.begin(), spec.folder.extra_args.end(), "--clips");
        if (clips != spec.folder.extra_args.end() && clips + 1 != spec.folder.extra_args.end())
            argv.insert(argv.end(), {"--clips", *(clips + 1)});
        auto p = h::Process::start({.argv = argv, .name = "camera-" + c.serial});
        ASSERT_TRUE(p) << p.error().message();
        c.box = std::move(*p);
    }
    // Each camera records at the same time as the others.
    for (auto& c : cams) {
        // Waiting for "failed" as well ends the wait at once when a camera gives up, instead of
        // after the full time. The extra 60 s leave the camera room to report a timeout of its
        // own.
        ASSERT_TRUE(h::wait_until([&] { return fs::exists(c.dir + "/recorded") || fs::exists(c.dir + "/failed"); },
                                  spec.folder.timeout + 60s, 50ms))
            << "camera " << c.serial << " did not record" << camera_logs(c);
        ASSERT_FALSE(fs::exists(c.dir + "/failed")) << camera_logs(c);
        // Taken while the folder is still "current", because docking renames it. These digests are
        // the reference for all later comparisons.
        c.originals = take_originals(c.card() + "/current");
        ASSERT_FALSE(c.originals.empty()) << camera_logs(c);
        for (const auto& [rel, o] : c.originals) c.bytes += o.bytes;
        total_bytes += c.bytes;
    }
}

void Fleet::dock_all()
{
    // The same moment: every camera's docked programs start at once.
    for (auto& c : cams) write_file(c.dir + "/go", "", 0644);
    for (auto& c : cams) {
        ASSERT_TRUE(h::wait_until([&] { return fs::exists(c.dir + "/docked") || fs::exists(c.dir + "/failed"); },
                                  300s, 20ms))
            << "camera " << c.serial << " did not finalise its folder" << camera_logs(c);
        ASSERT_FALSE(fs::exists(c.dir + "/failed")) << camera_logs(c);
        // The camera writes this file under another name and renames it, so once it exists it is
        // complete.
        c.folder = slurp(c.dir + "/docked");
        // marker_rel() and manifest_rel() cut off the first 7 characters, "docked_", and rely on
        // this form of the name.
        ASSERT_EQ(c.folder.rfind("docked_" + c.serial + "_", 0), 0u) << c.folder;
        EXPECT_EQ(take_originals(c.card_folder()), c.originals) << "the docked folder holds what \"current\" held";
    }
    // The controller tells the sessions apart by the client certificates.
    auto until = Clock::now() + 120s;
    auto missing = [&] { return std::count_if(cams.begin(), cams.end(), [](auto& c) { return c.session.empty(); }); };
    while (missing() > 0) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
        ASSERT_GT(left, 0) << missing() << " cameras without a session";
        std::string id = wait_session(left);
        ASSERT_FALSE(id.empty());
        auto peer = scu->command("peer " + id);
        ASSERT_TRUE(peer) << peer.error().message();
        // Sessions come in any order, so the serial decides, not the position. If a camera
        // connects again meanwhile, its newer session replaces the older one.
        auto it = std::find_if(cams.begin(), cams.end(), [&](auto& c) { return c.serial == trimmed(*peer); });
        ASSERT_NE(it, cams.end()) << "a session of an unknown camera: " << *peer;
        it->session = id;
    }
    // Settings go first, then the request for manifests. The waiting is in a loop of its own
    // below, so that all cameras work on their manifests at the same time.
    for (auto& c : cams) {
        SCOPED_TRACE(c.serial);
        push_settings(c.session, false);
        ASSERT_FALSE(HasFatalFailure()) << camera_logs(c);
        send(c.session, proto::RequestManifests{.ScuID = kScu});
    }
    for (auto& c : cams)
        ASSERT_TRUE(wait_report(c.session, [](const proto::DockedStatus& r) { return r.HasManifests == 2; }, 60000))
            << camera_logs(c);
    // Started before any recordings are requested, so the watcher is already looking when the
    // first folder leaves its card.
    watch_cards();
}

// Needs the docked folder names, as both watched paths are made from them.
void Fleet::watch_cards()
{
    watching_cards = true;
    removed_early_of.clear();
    std::vector<std::pair<std::string, std::string>> watched;
    for (auto& c : cams) {
        // An atomic can be neither copied nor moved, so the vector holds pointers to them. The
        // index is the same as in cams.
        removed_early_of.push_back(std::make_unique<std::atomic<bool>>(false));
        watched.emplace_back(c.card_folder(), store(c.marker_rel()));
    }
    // The thread has its own copy of the paths and does not touch cams, which the test goes on
    // changing.
    card_watcher = std::thread([this, watched] {
        while (watching_cards) {
            for (size_t i = 0; i < watched.size(); i++)
                // The card first: a marker missing after the folder was seen gone was missing then too.
                if (!fs::exists(watched[i].first) && !fs::exists(watched[i].second)) *removed_early_of[i] = true;
            std::this_thread::sleep_for(5ms);
        }
    });
}

double Fleet::curl_all()
{
    const std::string port = std::to_string(server.port());
    std::vector<std::unique_ptr<h::Process>> runs(cams.size());
    std::vector<std::vector<std::string>> argvs;
    for (auto& c : cams) {
        // The URL uses the certificate's name, and --resolve points that name at the controller's
        // address on this camera's link, so curl's host name check passes without DNS.
        const std::string url = "https://" + std::string(kGeneration) + ":" + port + "/webdav/curl-copy-" + c.serial + "/";
        // nsenter changes only the network namespace: the traffic crosses the camera's own link
        // while the file paths stay those of the test. The empty "Expect:" header keeps curl from
        // waiting for a "100 Continue" before it sends a body.
        std::vector<std::string> common = {"nsenter", "--net=" + c.netns, "--", "curl", "--resolve",
                                           std::string(kGeneration) + ":" + port + ":" + c.controller, "--cacert",
                                           c.dir + "/certs/root-ca.pem", "--cert", c.dir + "/certs/client-cert.pem",
                                           "--key", c.dir + "/certs/private-key.pem", "-sS", "--fail", "-o",
                                           "/dev/null", "-H", "Expect:"};
        // The collection has to exist before files can be put into it. It is made outside the
        // measured time.
        auto mkcol = common;
        mkcol.insert(mkcol.end(), {"-X", "MKCOL", url});
        must_run(mkcol);
        auto argv = common;
        argv.insert(argv.end(), {"--parallel", "--parallel-max", "4", "--no-progress-meter"});
        // One -T and one URL for each file, in pairs.
        for (const auto& [rel, o] : c.originals) argv.insert(argv.end(), {"-T", c.card_folder() + "/" + rel, url + copy_name(c, rel)});
        argvs.push_back(argv);
    }
    if (HasFatalFailure()) return 0;
    // All at once, each timed on a thread of its own.
    std::vector<std::thread> waits;
    std::vector<std::string> errors(cams.size());
    auto t0 = Clock::now();
    for (size_t i = 0; i < cams.size(); i++) {
        auto p = h::Process::start({.argv = argvs[i], .echo = false});
        if (!p) {
            errors[i] = p.error().message();
            continue;
        }
        runs[i] = std::move(*p);
    }
    // A thread per process, so that each end is noted when it happens. Waiting in turn would give
    // a camera that ended after 5 s the 9 s of the one before it. Each thread writes only to its
    // own index, so no lock is needed, and the joins keep the captured references valid.
    for (size_t i = 0; i < cams.size(); i++) {
        if (!runs[i]) continue;
        waits.emplace_back([&, i] {
            auto st = runs[i]->wait(900s);
            cams[i].curl_s = seconds(Clock::now() - t0);
            if (!st || !st->success()) errors[i] = (st ? st->describe() : st.error().message()) + runs[i]->tail(5);
        });
    }
    for (auto& w : waits) w.join();
    double wall = seconds(Clock::now() - t0);
    for (size_t i = 0; i < cams.size(); i++) EXPECT_EQ(errors[i], "") << "curl of camera " << cams[i].serial;
    // Each copy whole, then removed.
    for (auto& c : cams) {
        // Hashing comes after the wall time was taken and does not count in it.
        for (const auto& [rel, o] : c.originals)
            EXPECT_EQ(sha256_file(store("curl-copy-" + c.serial + "/" + copy_name(c, rel))), o.sha256) << c.serial << " " << rel;
        // everything_separate expects nothing in the store but the cameras' folders and
        // "manifests", so the copies have to go.
        fs::remove_all(store("curl-copy-" + c.serial));
    }
    return wall;
}

double Fleet::offload_all(int timeout_ms)
{
    auto t0 = Clock::now();
    for (auto& c : cams) send(c.session, proto::RequestRecordings{.ScuID = kScu});
    std::vector<bool> done(cams.size(), false);
    size_t left = cams.size();
    // The limit counts from before the first request, as do the cameras' times.
    auto until = t0 + std::chrono::milliseconds(timeout_ms);
    while (left > 0 && Clock::now() < until) {
        for (size_t i = 0; i < cams.size(); i++) {
            // The marker in the store counts as the end, not the camera's report, so done_s is
            // exact to about one polling round.
            if (done[i] || !fs::exists(store(cams[i].marker_rel()))) continue;
            done[i] = true;
            cams[i].done_s = seconds(Clock::now() - t0);
            left--;
        }
        std::this_thread::sleep_for(2ms);
    }
    // Read before the checks below, so their waiting is not in the figure. If a marker never came,
    // this is roughly the time limit.
    double last = seconds(Clock::now() - t0);
    for (size_t i = 0; i < cams.size(); i++)
        EXPECT_TRUE(done[i]) << "camera " << cams[i].serial << ": no completion marker" << camera_logs(cams[i]);
    for (auto& c : cams)
        EXPECT_TRUE(wait_offload_done(c.session, 60000)) << "camera " << c.serial << " never reported the offload done"
                                                         << camera_logs(c);
    return last;
}

void Fleet::everything_separate()
{
    for (auto& c : cams) {
        ASSERT_TRUE(h::wait_until([&] { return fs::exists(store(c.marker_rel())); }, 10s)) << c.serial;
        // The folder leaves the card some time after the marker arrives, hence a wait and not a
        // single look.
        EXPECT_TRUE(h::wait_until([&] { return !fs::exists(c.card_folder()); }, 10s))
            << c.serial << ": the folder stays on the card after a complete upload";
    }
    // Stopped only now, so that the watcher covered the removal itself. The join comes before its
    // flags are read below.
    watching_cards = false;
    if (card_watcher.joinable()) card_watcher.join();

    // The store holds one folder per camera, named for that camera, and their manifests.
    std::set<std::string> top, want_top = {"manifests"}, manifests, want_manifests;
    for (const auto& e : fs::directory_iterator(server.store())) top.insert(e.path().filename().string());
    for (const auto& e : fs::directory_iterator(store("manifests"))) manifests.insert(e.path().filename().string());
    for (auto& c : cams) {
        want_top.insert(c.folder);
        want_manifests.insert(fs::path(c.manifest_rel()).filename().string());
        want_manifests.insert(fs::path(c.marker_rel()).filename().string());
    }
    EXPECT_EQ(top, want_top);
    EXPECT_EQ(manifests, want_manifests);

    // No two cameras recorded the same bytes, so a file in the wrong place shows.
    std::set<std::string> digests;
    size_t files = 0;
    for (auto& c : cams)
        for (const auto& [rel, o] : c.originals) digests.insert(o.sha256), files++;
    EXPECT_EQ(digests.size(), files) << "two cameras recorded a file with the same contents";

    // In Apache's log (a request is logged once answered): every camera's marker.
    std::vector<std::pair<std::string, int>> all;
    // The log can lag behind the store, so it is read again until all markers are in it. The last
    // reading stays in "all" and serves the checks of order below.
    EXPECT_TRUE(h::wait_until([&] {
        all = faults::puts(server.access_log());
        return std::all_of(cams.begin(), cams.end(), [&](auto& c) {
            return std::any_of(all.begin(), all.end(), [&](auto& p) { return p.first == "/webdav/" + c.marker_rel(); });
        });
    }, 5s)) << "a completion marker missing from the server's log";

    const std::string plain = work.file("plain");
    for (size_t ci = 0; ci < cams.size(); ci++) {
        const FleetCamera& c = cams[ci];
        SCOPED_TRACE(c.serial);
        EXPECT_FALSE(*removed_early_of[ci]) << "the folder left the card before its completion marker reached the server";
        // Every original once, decrypted with the controller's private key equal to this camera's card.
        std::set<std::string> media, want;
        for (const auto& [rel, o] : c.originals) {
            SCOPED_TRACE(rel);
            const std::string dest = upload_check::destination(rel);
            // "media" is compared with the manifest, which lists no keys; "want" is compared with
            // the stored folder, which has a ".key" beside each file. Three originals give 3 and 6
            // names.
            media.insert(dest);
            want.insert(dest);
            want.insert(dest + ".key");
            const std::string f = store(c.folder + "/" + dest);
            ASSERT_TRUE(fs::is_regular_file(f) && fs::is_regular_file(f + ".key"));
            ASSERT_TRUE(upload_check::decrypt(f, f + ".key", key_pem, plain));
            EXPECT_EQ(fs::file_size(plain), o.bytes);
            EXPECT_EQ(sha256_file(plain), o.sha256);
            fs::remove(plain);
        }
        auto stored = files_below(store(c.folder));
        EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), want) << "nothing but its files and their keys";
        EXPECT_EQ(manifest_files(store(c.manifest_rel())), media);

        // Each of its files stored once; its marker once, after every other upload of its folder.
        const std::string marker = "/webdav/" + c.marker_rel(), prefix = "/webdav/" + c.folder + "/";
        std::map<std::string, int> stored_puts;
        size_t marker_at = 0, last_of_folder = 0;
        for (size_t i = 0; i < all.size(); i++) {
            // Only answers in the 200s stored something, so a refused upload that was repeated
            // still counts once.
            if (all[i].second < 200 || all[i].second >= 300) continue;
            stored_puts[all[i].first]++;
            // Positions are kept plus one, so that 0 means not found. With two files, two keys and
            // the manifest logged first, last_of_folder is 5 and the marker is at 6. Other
            // cameras' lines in between do no harm. A missing marker stays at 0 and fails the
            // comparison below.
            if (all[i].first == marker) marker_at = i + 1;
            if (all[i].first.rfind(prefix, 0) == 0 || all[i].first == "/webdav/" + c.manifest_rel()) last_of_folder = i + 1;
        }
        for (const auto& f : want) EXPECT_EQ(stored_puts[prefix + f], 1) << f;
        EXPECT_EQ(stored_puts[marker], 1);
        EXPECT_GT(marker_at, last_of_folder) << "the completion marker is not the folder's last upload";
        // The same order again, from the store's file times. Equal times pass, as two writes can
        // share one timestamp.
        auto marker_time = fs::last_write_time(store(c.marker_rel()));
        for (const auto& f : stored) EXPECT_LE(fs::last_write_time(store(c.folder + "/" + f)), marker_time) << f;
    }
}

void Fleet::print_figures(double road_s, double curl_s) const
{
    // Rates are in MB of 10^6 bytes, sizes in MiB of 2^20: 1048576000 bytes are 1000.0 MiB but
    // 1048.6 MB.
    const double mb = double(total_bytes) / 1e6;
    std::printf("%-14s %6s %10s %12s %12s\n", "camera", "files", "MiB", "road s", "curl s");
    double worst = 0, worst_curl = 0;
    for (const auto& c : cams) {
        std::printf("%-14s %6zu %10.1f %12.2f %12.2f\n", c.serial.c_str(), c.originals.size(),
                    double(c.bytes) / (1 << 20), c.done_s, c.curl_s);
        worst = std::max(worst, c.done_s);
        worst_curl = std::max(worst_curl, c.curl_s);
    }
    std::printf("%zu cameras, %.1f MiB in all\n", cams.size(), double(total_bytes) / (1 << 20));
    std::printf("%-52s %10s %10s\n", "variant", "s", "MB/s");
    std::printf("%-52s %10.2f %10.1f\n", "road (RequestRecordings to every .complete)", road_s, mb / road_s);
    // A curl_s of 0 means there is no curl run to compare with.
    if (curl_s > 0) {
        std::printf("%-52s %10.2f %10.1f\n", "N curl --parallel (same files, same server)", curl_s, mb / curl_s);
        // Above 1 the road was faster: curl 15 s and road 20 s give 0.75.
        std::printf("ratio road / curl --parallel: %.2f\n", curl_s / road_s);
    }
    std::printf("worst camera's completion: road %.2f s, curl %.2f s\n", worst, worst_curl);
    std::fflush(stdout);
}

} // namespace bwc::road
