// velmar on the sandbox's private bus, driven with gdbus like the docked session drives it,
// uploading to the Apache WebDAV store; everything is checked on the server's side.
#include "tests/faults/upload_check.h"
#include "tests/harness/harness.h"
#include "upload/velmar/tests/card.h"
#include "upload/velmar/tests/media.h"
#include "webdav_server.h"

#include <gtest/gtest.h>

#include <jansson.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

namespace fs = std::filesystem;
namespace h = bwc::harness;
using namespace std::chrono_literals;

namespace velmar {
namespace {

using test::Card;
using test::quote;
using test::sh;
using test::slurp;
using bwc::upload_check::decrypt;

constexpr const char* kVelmar = "/usr/bin/velmar";
constexpr const char* kSim = "/usr/libexec/bwc-sim/sim-platform";
// The first test expects this in the finalised folder's name. It goes to neither program on its
// command line, so it has to match the serial the daemon finds by itself.
constexpr const char* kSerial = "ACCC8E5D0A17";

// Returns whatever gdbus printed, with stderr merged in, so that callers can match D-Bus error
// names as well as replies. The arguments reach a shell as they stand, so callers quote them. A
// hung call is cut off after 30 s.
std::string gdbus(const std::string& args, int* status = nullptr)
{
    std::string out;
    int st = sh("timeout 30 gdbus call --system -d com.norv.bwc.Velmar -o /com/norv/bwc/Velmar " + args + " 2>&1", &out);
    if (status) *status = st;
    return out;
}

// Reads the variant from gdbus's text: (<2>,) gives 2 and (<true>,) gives 1. Anything else, such
// as an error reply while the daemon isn't ready, gives -100, so a polling caller simply tries
// again.
int property(const char* name)
{
    std::string out = gdbus(std::string("-m org.freedesktop.DBus.Properties.Get com.norv.bwc.Velmar ") + name);
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(<(-?\d+)>)"))) return std::stoi(m[1]);
    if (out.find("<true>") != std::string::npos) return 1;
    if (out.find("<false>") != std::string::npos) return 0;
    return -100;
}

class Velmar : public ::testing::Test {
protected:
    // The server comes first because its port goes on the daemon's command line. The daemon is
    // left to each test, which has to fill the card before starting it.
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        auto s = h::Process::start({.argv = {kSim}, .echo = false});
        ASSERT_TRUE(s) << s.error().message();
        sim = std::move(*s);
        ASSERT_TRUE(sim->wait_for_line("sim-platform: ready", 10s));
        keymodel = card.key_model_file();
    }
    // The pointer is null when a test never started the daemon or has already ended it. The daemon
    // goes before the server, so that it isn't left uploading to a stopped one.
    void TearDown() override
    {
        if (daemon) daemon->terminate(10s);
        server.stop();
    }
    // Returns once the bus name is owned, so the next gdbus call finds a receiver. A failed
    // assertion in here leaves only this helper, not the calling test.
    void start_daemon(std::vector<std::string> extra = {})
    {
        std::vector<std::string> argv = {kVelmar, "-i", "127.0.0.1", "-P", std::to_string(server.port()),
                                         "-s", card.root(), "-c", server.client_cert_dir(), "-k", keymodel, "-d", "lo"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto d = h::Process::start({.argv = argv, .env = {{"G_MESSAGES_DEBUG", ""}}});
        ASSERT_TRUE(d) << d.error().message();
        daemon = std::move(*d);
        ASSERT_TRUE(h::wait_for_bus_name("com.norv.bwc.Velmar", 10s));
    }
    // The docked session's sequence: finalise, upload the manifests, then the recordings.
    void finalize_and_upload()
    {
        // Expects true, which only a first finalisation gives. On failure just this function
        // returns, so callers check HasFatalFailure() before they go on.
        ASSERT_NE(gdbus("-m com.norv.bwc.Velmar.FinalizeRecordings \"{}\"").find("(true,)"), std::string::npos);
        ASSERT_NE(gdbus("-m com.norv.bwc.Velmar.UploadManifests").find("(1,)"), std::string::npos);
        ASSERT_TRUE(h::wait_until([] { return property("ManifestUploadStatus") == 2; }, 30s));
        std::string out;
        // The cached manifest status follows at the latest at the next status pass.
        ASSERT_TRUE(h::wait_until([&] {
            // Repeats the call until it is accepted. An empty reply prints as () at the very
            // start, and requiring position 0 keeps an error text that contains () further on from
            // passing. The first success ends the loop, so no second upload is requested.
            out = gdbus("-m com.norv.bwc.Velmar.UploadRecordings");
            return out.find("()") == 0;
        }, 10s)) << out;
    }
    std::string store(const std::string& rel) const { return server.store() + "/" + rel; }

    bwc::testing::WebdavServer server;
    Card card;
    std::string keymodel;
    // Members are destroyed in reverse order: the daemon first, then the simulator, and the card
    // and server after both.
    std::unique_ptr<h::Process> sim, daemon;
};

TEST_F(Velmar, OffloadWithConversionEncryptionAndACorruptClip)
{
    card.write_folder({{"REC1", "clip_0001.mkv", ""}, {"REC1", "clip_0002.mkv", ""},
                       {"REC2", "broken.mkv", "this is not a Matroska file"}});
    // Read before the daemon starts, because finalising moves everything from current/ to a
    // docked_ folder.
    std::map<std::string, std::string> originals;
    for (const char* a : {"audit/REC1.audit", "audit/REC2.audit"}) originals[a] = slurp(card.path(std::string("current/") + a));
    // Measured before conversion, as the reference for the duration and streams of the converted
    // clips.
    auto in = test::discover(card.path("current/REC1/video/clip_0001.mkv"));
    ASSERT_TRUE(in.ok) << in.text;

    // Started ahead of the daemon so that it can catch the status signals; its lines are examined
    // at the end of the test.
    auto monitor = h::Process::start({.argv = {"gdbus", "monitor", "--system", "--dest", "com.norv.bwc.Velmar"},
                                      .name = "monitor"});
    ASSERT_TRUE(monitor) << monitor.error().message();
    start_daemon({"-r"});

    // Not known before the first publication, then 1: media files remain.
    EXPECT_TRUE(h::wait_until([] { return property("RecordingsStatus") == 1; }, 10s));
    EXPECT_EQ(property("HasRecordings"), 1);
    EXPECT_TRUE(h::wait_until([] { return property("ManifestUploadStatus") == 0; }, 10s));

    int st = 0;
    // Nothing is finalised yet, so both uploads must be refused, each with its own error. A method
    // that the interface lacks gets the bus's standard UnknownMethod.
    std::string out = gdbus("-m com.norv.bwc.Velmar.UploadRecordings", &st);
    EXPECT_NE(out.find("com.norv.bwc.Status.Velmar.Error.IllegalOperation"), std::string::npos) << out;
    out = gdbus("-m com.norv.bwc.Velmar.UploadManifests");
    EXPECT_NE(out.find("com.norv.bwc.Status.Velmar.Error.InternalError"), std::string::npos) << out;
    EXPECT_NE(out.find("upload manifests: Recordings must be finalized first"), std::string::npos) << out;
    out = gdbus("-m com.norv.bwc.Velmar.StopUploading");
    EXPECT_NE(out.find("org.freedesktop.DBus.Error.UnknownMethod"), std::string::npos) << out;

    // FileType asks for conversion, which is why the .mkv clips are looked up as .mp4 later. The
    // serial number has to turn up in the uploaded manifest.
    out = gdbus("-m com.norv.bwc.Velmar.FinalizeRecordings "
                "\"{'SCUSerialNumber': <'SCU-7'>, 'UserID': <'officer'>, 'FileType': <'MP4'>}\"");
    EXPECT_NE(out.find("(true,)"), std::string::npos) << out;
    // A second finalisation answers false, and its empty dictionary must not replace the values of
    // the first: the manifest is still expected to say SCU-7.
    out = gdbus("-m com.norv.bwc.Velmar.FinalizeRecordings \"{}\"");
    EXPECT_NE(out.find("(false,)"), std::string::npos) << out;
    std::string name;
    for (auto& e : fs::directory_iterator(card.root()))
        if (e.path().filename().string().rfind("docked_", 0) == 0) name = e.path().filename().string();
    // 7 characters of docked_, 12 of the serial and one underscore make 20. If no folder was
    // found, the name is empty and the assertion fails here. Dropping the first 7 characters gives
    // the id used in the manifest's file names.
    ASSERT_EQ(name.substr(0, 20), std::string("docked_") + kSerial + "_");
    std::string id = name.substr(7);

    out = gdbus("-m com.norv.bwc.Velmar.UploadManifests");
    EXPECT_NE(out.find("(1,)"), std::string::npos) << out;
    ASSERT_TRUE(h::wait_until([] { return property("ManifestUploadStatus") == 2; }, 30s));
    // The cached status follows at the latest at the next status pass.
    ASSERT_TRUE(h::wait_until([&] {
        out = gdbus("-m com.norv.bwc.Velmar.UploadRecordings");
        return out.find("()") == 0;
    }, 10s)) << out;
    // The corrupt clip counts as a failure: the folder stays on the card.
    ASSERT_TRUE(h::wait_until([] { return property("RecordingsUploadStatus") == 3; }, 120s));
    // The marker is expected even though one clip failed. The broken clip itself is moved below
    // corrupt/, keeping the folder's name and its relative path.
    EXPECT_TRUE(h::wait_until([&] { return fs::exists(store("manifests/manifest_" + id + ".json.complete")); }, 10s));
    EXPECT_TRUE(fs::exists(card.path(name + "/manifest.json")));
    EXPECT_TRUE(fs::is_regular_file(card.path("corrupt/" + name + "/REC2/video/broken.mkv")));

    // On the server: the manifest, every clip converted and every audit file, each decryptable.
    json_error_t je;
    json_t* m = json_load_file(store("manifests/manifest_" + id + ".json").c_str(), 0, &je);
    ASSERT_TRUE(m) << je.text;
    EXPECT_STREQ(json_string_value(json_object_get(m, "SCUSerialNumber")), "SCU-7");
    json_decref(m);
    // Decrypted copies go beside the card's directory, not into it, so they don't mix with what
    // the daemon handles.
    std::string work = card.root() + "/../check";
    fs::create_directories(work);
    for (const char* clip : {"REC1/video/clip_0001.mp4", "REC1/video/clip_0002.mp4"}) {
        SCOPED_TRACE(clip);
        std::string f = store(name + "/" + clip);
        ASSERT_TRUE(fs::exists(f) && fs::exists(f + ".key"));
        std::string plain = work + "/" + fs::path(clip).filename().string();
        ASSERT_TRUE(decrypt(f, f + ".key", card.key_pem(), plain));
        auto d = test::discover(plain);
        ASSERT_TRUE(d.ok) << d.text;
        EXPECT_NEAR(d.duration, in.duration, 0.1);
        EXPECT_EQ(d.streams, in.streams);
    }
    for (const auto& [rel, content] : originals) {
        // Cuts the 5 letters of "audit" but keeps the dot: audit/REC1.audit becomes
        // audit/REC1.json. Only the name changes, as the decrypted content must equal the
        // original.
        std::string f = store(name + "/" + rel.substr(0, rel.size() - 5) + "json");
        ASSERT_TRUE(fs::exists(f + ".key")) << f;
        ASSERT_TRUE(decrypt(f, f + ".key", card.key_pem(), work + "/audit"));
        EXPECT_EQ(slurp(work + "/audit"), content) << rel;
    }
    // An empty file ending in .corrupt stands in for the clip. It carries the .mp4 name the clip
    // would have had after conversion.
    EXPECT_EQ(fs::file_size(store(name + "/REC2/video/broken.mp4.corrupt")), 0u);
    EXPECT_FALSE(fs::exists(store(name + "/REC2/video/broken.mp4")));
    EXPECT_FALSE(fs::exists(store(name + "/gps/track.gpx")));

    // The completion marker is the folder's last upload in Apache's log.
    std::string log = server.access_log();
    std::vector<std::string> puts;
    // Counts only uploads the server accepted: 201 for a new file, 204 for a replaced one. Refused
    // attempts are left out, so they can't disturb the order checked below.
    std::regex put(R"re("PUT ([^ ]+) HTTP[^"]*" 20[14])re");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), put); it != std::sregex_iterator(); ++it)
        puts.push_back((*it)[1]);
    ASSERT_FALSE(puts.empty()) << log;
    EXPECT_EQ(puts.back(), "/webdav/manifests/manifest_" + id + ".json.complete") << log;
    EXPECT_EQ(puts.front(), "/webdav/manifests/manifest_" + id + ".json") << log;

    // The sequence of published statuses.
    ASSERT_TRUE((*monitor)->wait_for_line("ManifestUploadComplete \\(2,\\)", 5s));
    ASSERT_TRUE((*monitor)->wait_for_line("UploadComplete \\(3,\\)", 5s));

    auto status = daemon->terminate(30s);
    EXPECT_TRUE(status.success()) << status.describe();
    // A clean exit status isn't enough: the daemon must also have ended on its own after the
    // request to terminate.
    EXPECT_FALSE(daemon->killed());
    daemon.reset();
}

TEST_F(Velmar, CleanFolderIsRemovedAfterItsUpload)
{
    // These bytes aren't media, yet they count as good clips: this finalisation names no FileType,
    // so files keep their .mkv name and must arrive unchanged.
    card.write_folder({{"REC1", "a.mkv", std::string(300000, 'a')}, {"REC1", "b.mkv", std::string(1000, 'b')}});
    std::string a = slurp(card.path("current/REC1/video/a.mkv"));
    start_daemon({"-r"});
    finalize_and_upload();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(h::wait_until([] { return property("RecordingsUploadStatus") == 2; }, 60s));
    // 2 goes with HasRecordings being false, where the first test saw 1 while media remained.
    EXPECT_TRUE(h::wait_until([] { return property("RecordingsStatus") == 2; }, 10s));
    EXPECT_EQ(property("HasRecordings"), 0);
    // The folder is gone from the card once its completion marker passed.
    EXPECT_TRUE(h::wait_until([&] {
        for (auto& e : fs::directory_iterator(card.root()))
            if (e.path().filename().string().rfind("docked_", 0) == 0) return false;
        return true;
    }, 10s));
    std::string name;
    // The name has to come from the server, since the card no longer has the folder.
    for (auto& e : fs::directory_iterator(store("")))
        if (e.path().filename().string().rfind("docked_", 0) == 0) name = e.path().filename().string();
    ASSERT_FALSE(name.empty());
    std::string f = store(name + "/REC1/video/a.mkv");
    std::string work = card.root() + "/../check";
    fs::create_directories(work);
    ASSERT_TRUE(decrypt(f, f + ".key", card.key_pem(), work + "/a"));
    EXPECT_EQ(slurp(work + "/a"), a);
    EXPECT_TRUE(fs::exists(store("manifests/manifest_" + name.substr(7) + ".json.complete")));
    // Nothing more to do: another call is answered and the status stays final.
    EXPECT_EQ(gdbus("-m com.norv.bwc.Velmar.UploadRecordings").find("()"), 0u);
    EXPECT_TRUE(h::wait_until([] { return property("RecordingsUploadStatus") == 2; }, 10s));
}

TEST_F(Velmar, SigtermDuringTheUploadLosesNothing)
{
    std::vector<test::CardClip> clips;
    // Twelve clips of 4 MiB, 48 MiB in all, keep the upload busy while the next calls are made.
    // Each clip repeats its own letter, a to l, so swapped contents would show in the comparison.
    for (int i = 0; i < 12; i++)
        clips.push_back({"REC1", "clip_" + std::to_string(i) + ".mkv", std::string(4 << 20, static_cast<char>('a' + i))});
    card.write_folder(clips);
    start_daemon({"-r"});
    finalize_and_upload();
    if (HasFatalFailure()) return;
    // A second call while the upload runs is refused, and "failed" is not published.
    std::string out = gdbus("-m com.norv.bwc.Velmar.UploadRecordings");
    EXPECT_NE(out.find("recording upload is already in progress"), std::string::npos) << out;
    EXPECT_NE(property("RecordingsUploadStatus"), 3);

    // Sent in mid-upload. The daemon gets up to 60 s to wind down and must still exit
    // successfully.
    auto status = daemon->terminate(60s);
    EXPECT_TRUE(status.success()) << status.describe();
    EXPECT_FALSE(daemon->killed());
    daemon.reset();
    std::string name;
    for (auto& e : fs::directory_iterator(card.root()))
        if (e.path().filename().string().rfind("docked_", 0) == 0) name = e.path().filename().string();
    ASSERT_FALSE(name.empty()) << "the folder must stay on the card";
    EXPECT_TRUE(fs::exists(card.path(name + "/manifest.json")));
    // The marker stands for a finished folder, so an interrupted upload must not leave one.
    EXPECT_FALSE(fs::exists(store("manifests/manifest_" + name.substr(7) + ".json.complete")));
    // Every clip is either still on the card or complete on the server.
    for (int i = 0; i < 12; i++) {
        std::string rel = name + "/REC1/video/clip_" + std::to_string(i) + ".mkv";
        bool on_card = fs::exists(card.path(rel));
        std::string f = store(rel);
        // A clip still on the card isn't lost, whatever the server holds of it. Once it has left
        // the card, the server's copy must decrypt to all 4 MiB of its letter.
        if (on_card) continue;
        ASSERT_TRUE(fs::exists(f)) << rel << " is lost";
        std::string work = card.root() + "/../check";
        fs::create_directories(work);
        ASSERT_TRUE(decrypt(f, f + ".key", card.key_pem(), work + "/c"));
        EXPECT_EQ(slurp(work + "/c"), std::string(4 << 20, static_cast<char>('a' + i))) << rel;
    }
}

} // namespace
} // namespace velmar
