/*
 * Drives offloads from a card directory through the df_ calls to the fake transfer library, then
 * compares the card, the fake server's store and the reported statuses. The calls have an order:
 * start() opens the back end, finalisation turns "current" into a docked folder, the manifests
 * must pass, and then the recordings can be ordered. The back end works on threads of its own, so
 * results are polled with wait_until or awaited through the fake. Card and fake outlive the back
 * end, so stop() followed by start() acts as an engine restart with the same card and server.
 */
#include "upload/velmar/docked_folder.h"
#include "upload/velmar/tests/card.h"
#include "upload/velmar/tests/fake_gravik.h"

#include <gtest/gtest.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <future>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace velmar {
namespace {

using test::Card;
using test::CardClip;
using test::FakeState;
using test::slurp;

constexpr const char* kSerial = "ACCC8E5D0A17";

// Asks once more after the deadline, so a test thread that was held up in its sleep does not
// report a timeout for something that has come true.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30s,
                std::chrono::milliseconds poll = 10ms)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(poll);
    }
    return pred();
}

struct Options {
    bool remove_folder = false;
    bool convert = false;
    bool encrypt = false;
};

class Folders : public ::testing::Test {
protected:
    // As in the daemon: a reader that went away ends one transfer, not the process.
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
    // Releases the back end while the card still exists; the card directory is deleted later, with
    // the fixture's members.
    void TearDown() override { stop(); }

    // Expects that no back end is running, since it overwrites the pointer: call stop() first. The
    // directories for conversion and for corrupt clips lie on the card, so wiping card.root()
    // clears them too.
    void start(const Options& s = {})
    {
        df_opts o;
        o.srcdir = card.root();
        o.camera_serial = kSerial;
        o.firmware_version = "10.12.3";
        o.camera_model = "BWC100";
        o.corrupt_dir = card.root() + "/corrupt";
        o.remove_folder = s.remove_folder;
        o.session.user_id = "officer";
        o.session.file_type = s.convert ? upload::MANIFEST_FILETYPE_MP4 : upload::MANIFEST_FILETYPE_MKV;
        xfer_opts x;
        x.server_host = "127.0.0.1";
        x.conv_dir = card.root() + "/conv";
        // Makes a new RSA key at each encrypted start and writes the model beside the card root,
        // where it is not part of the card's contents.
        if (s.encrypt) x.keymodel_file = card.key_model_file();
        // Kept so that a test can finalise with the same session options that the back end was
        // opened with.
        session = o.session;
        auto b = df_init_backend(o, x, test::make_fake_library(fake));
        ASSERT_TRUE(b) << b.error().message();
        backend = *b;
    }
    // Can be called at any point, also twice: without a back end it does nothing, and clearing the
    // pointer keeps TearDown from releasing it again.
    void stop()
    {
        if (backend) df_release_backend(backend);
        backend = nullptr;
    }
    df_folders_status status() { return df_get_folders_status(backend); }

    // Finalises, uploads the manifests and then the recordings, and waits for final statuses.
    void upload_all(bool finalize = true)
    {
        if (finalize) {
            ASSERT_TRUE(df_finalize_recordings(backend, session));
        }
        auto m = df_upload_manifests(backend);
        ASSERT_TRUE(m) << m.error().message();
        ASSERT_TRUE(wait_until([&] { return status().manifest_slot == DF_SLOT_PASSED; }));
        upload_recordings();
    }
    void upload_recordings()
    {
        bwc::Result<int> r = 0;
        ASSERT_TRUE(wait_until([&] {
            r = df_upload_recordings(backend);
            // Just this one refusal is worth another try. A different error leaves the loop at
            // once and is then reported by the assertion below.
            return r.has_value() || r.error().message() != "manifest upload must complete first";
        })) << r.error().message();
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_TRUE(wait_until([&] {
            auto s = status();
            return s.recordings_slot == DF_SLOT_PASSED || s.recordings_slot == DF_SLOT_FAILED;
        }));
        // The folder thread starts the completion marker after the last media file.
        ASSERT_TRUE(wait_until([&] {
            // Idle transfers alone are not enough: between the last media file and the marker
            // nothing may be running yet. A folder whose marker slot is busy therefore still
            // counts as working.
            for (const auto& n : df_folder_names(backend))
                if (df_folder_get_slot(backend, n, DF_FTYPE_TREEDONE) == DF_SLOT_BUSY) return false;
            return xfer_idle();
        }));
        std::this_thread::sleep_for(50ms);  // one more folder pass
    }
    // Orders the manifests and, once they passed, the recordings (refused while still busy).
    void order_uploads()
    {
        auto m = df_upload_manifests(backend);
        ASSERT_TRUE(m) << m.error().message();
        ASSERT_TRUE(wait_until([&] { return status().manifest_slot == DF_SLOT_PASSED; }));
        bwc::Result<int> r = 0;
        ASSERT_TRUE(wait_until([&] { return (r = df_upload_recordings(backend)).has_value(); }))
            << r.error().message();
    }
    // The fake marks a transfer finished after the completion handler returned, so true means that
    // the back end has been told of each one. It is also true when nothing was started.
    bool xfer_idle()
    {
        std::lock_guard lk(fake->mu);
        for (auto& t : fake->transfers)
            if (!t.finished) return false;
        return true;
    }
    // Gives the first docked folder in the back end's list, or "" if there is none, so it suits
    // cards with a single docked folder.
    std::string docked_name()
    {
        for (const auto& n : df_folder_names(backend))
            if (n.rfind("docked_", 0) == 0) return n;
        return "";
    }
    // Asks whether the destination exists, not whether it has content: the empty placeholder of a
    // corrupt clip counts as stored.
    bool stored(const std::string& dst)
    {
        std::lock_guard lk(fake->mu);
        return fake->store.count(dst) > 0;
    }

    Card card;
    sopts session;
    std::shared_ptr<FakeState> fake = std::make_shared<FakeState>();
    df_backend* backend = nullptr;
};

TEST_F(Folders, FinalisationVariants)
{
    // did_finalize is the value that the finalisation call returns. Removing a "current" without
    // recordings is a success that returns false, just like having no "current" at all; log_state
    // selects which further checks apply.
    struct Case {
        const char* name;
        std::function<void(Card&)> make;
        bool did_finalize;
        const char* log_state;  // state of the folder that was "current"
    };
    const Case cases[] = {
        {"current with recordings", [](Card& c) { c.write_folder({{"REC1", "a.mkv", "mkvdata"}}); }, true, "INITIALIZED"},
        {"no current", [](Card& c) { std::filesystem::create_directories(c.path("other")); }, false, nullptr},
        {"current without valid files",
         [](Card& c) {
             std::filesystem::create_directories(c.path("current/gps"));
             std::ofstream(c.path("current/gps/track.gpx")) << "<gpx/>";
         },
         false, "REMOVED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous round called stop(), so nothing uses the card while it is replaced. The
        // parent directory stays, and so does the path in card.root().
        fs::remove_all(card.root());
        fs::create_directories(card.root());
        c.make(card);
        start();
        auto r = df_finalize_recordings(backend, {});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.did_finalize);
        if (c.log_state && std::string(c.log_state) == "INITIALIZED") {
            std::string n = docked_name();
            ASSERT_FALSE(n.empty());
            // "docked_" has 7 characters, the serial 12 and the underscore 1, which makes the 20
            // compared here; the time stamp follows.
            EXPECT_EQ(n.substr(0, 20), std::string("docked_") + kSerial + "_");
            EXPECT_TRUE(fs::is_regular_file(card.path(n + "/manifest.json")));
            EXPECT_FALSE(fs::exists(card.path("current")));
        }
        if (c.log_state && std::string(c.log_state) == "REMOVED") {
            EXPECT_EQ(df_folder_get_status(backend, "current"), DF_REMOVED);
            EXPECT_FALSE(fs::exists(card.path("current")));
        }
        // A second call has nothing more to do, and manifests may be uploaded now.
        auto again = df_finalize_recordings(backend, {});
        ASSERT_TRUE(again);
        EXPECT_FALSE(*again);
        EXPECT_TRUE(df_upload_manifests(backend));
        stop();
    }
}

TEST_F(Folders, FinalisationOntoAnExistingFolderNamesTheCause)
{
    card.write_folder({{"REC1", "a.mkv", "aaaa"}});
    start();
    // Every name the next seconds can give is taken.
    time_t now = time(nullptr);
    // Covers now to now + 4 s, as the folder name has a resolution of one second and finalisation
    // runs a moment after the clock was read.
    for (int i = 0; i < 5; i++) {
        time_t t = now + i;
        struct tm tm;
        localtime_r(&t, &tm);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
        // The REC1 inside keeps the occupied folder from being empty; POSIX rename may replace an
        // empty directory, and finalisation could then succeed.
        fs::create_directories(card.path(std::string("docked_") + kSerial + "_" + stamp + "/REC1"));
    }
    errno = ENOENT;  // whatever a call before left behind must not reach the message
    auto r = df_finalize_recordings(backend, session);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().ends_with("': File exists")) << r.error().message();
    // The failed attempt must change nothing: the folder is still "current" and its clip is where
    // it was, ready for another call.
    EXPECT_EQ(df_folder_get_status(backend, "current"), DF_CURRENT);
    EXPECT_TRUE(fs::exists(card.path("current/REC1/video/a.mkv")));
}

TEST_F(Folders, ManifestsBeforeFinalisationAreRefusedAndBrokenFoldersAreSkipped)
{
    card.write_folder({{"REC1", "a.mkv", "x"}});
    fs::create_directories(card.path("docked_ACCC8E5D0A17_20240101_000000/REC1"));  // no manifest
    start();
    // A docked folder without a manifest is counted as failed but does not keep the back end from
    // opening.
    EXPECT_EQ(status().failed_init, 1u);
    auto m = df_upload_manifests(backend);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "Recordings must be finalized first");
}

TEST_F(Folders, EncryptedUploadRemovesTheFolderWhenAllPassed)
{
    // 70000 bytes are more than the fake's 65536-byte read buffer, so the comparison of REC2's
    // content below also covers data that arrives in more than one read.
    card.write_folder({{"REC1", "a.mkv", std::string(5000, 'a')}, {"REC2", "b.mkv", std::string(70000, 'b')}});
    start({.remove_folder = true, .encrypt = true});
    upload_all();
    std::string n = docked_name();
    EXPECT_EQ(df_folder_get_status(backend, n), DF_REMOVED);
    EXPECT_FALSE(fs::exists(card.path(n)));
    // Without the leading "docked_" the folder name is the id used in the manifest and marker
    // names.
    std::string id = n.substr(strlen("docked_"));
    // Held to the end of the test. That suits fake->find, which takes no lock, but stored() would
    // block here.
    std::lock_guard lk(fake->mu);
    // Manifest first, every media and audit file after its key file, the completion marker last.
    ASSERT_FALSE(fake->order.empty());
    EXPECT_EQ(fake->order.front(), "/manifests/manifest_" + id + ".json");
    EXPECT_EQ(fake->order.back(), "/manifests/manifest_" + id + ".json.complete");
    for (const char* f : {"/REC1/video/a.mkv", "/REC2/video/b.mkv", "/audit/REC1.json", "/audit/REC2.json"}) {
        std::string dst = n + f;
        ASSERT_TRUE(fake->store.count(dst)) << dst;
        ASSERT_TRUE(fake->store.count(dst + ".key")) << dst;
        // These positions just prove that both uploads passed. Their order is open, because an
        // upload that started later can pass first; the start order is read from the tids, which
        // count upwards.
        auto key_at = std::find(fake->order.begin(), fake->order.end(), dst + ".key");
        auto media_at = std::find(fake->order.begin(), fake->order.end(), dst);
        // The library runs both at once; the key file started first.
        EXPECT_LT(fake->find(dst + ".key")->tid, fake->find(dst)->tid);
        EXPECT_NE(key_at, fake->order.end());
        EXPECT_NE(media_at, fake->order.end());
        // The media transfer is handed over with an encryption type, while its key file goes
        // without one. The fake does not encrypt, so the store holds the plain content.
        EXPECT_NE(fake->find(dst)->encr, 0) << dst;
        EXPECT_EQ(fake->find(dst + ".key")->encr, 0);
    }
    EXPECT_EQ(fake->store[n + "/REC2/video/b.mkv"], std::string(70000, 'b'));
    EXPECT_EQ(fake->store.count(n + "/gps/track.gpx"), 0u);
}

TEST_F(Folders, MediaFailureIsRetriedAtTheNextUploadCall)
{
    card.write_folder({{"REC1", "a.mkv", "aaaa"}, {"REC2", "b.mkv", "bbbb"}});
    // Endings are matched, so this fails one clip and leaves its audit file and the other
    // recording alone.
    fake->fail = {"/REC2/video/b.mkv"};
    start({.remove_folder = true});
    upload_all();
    std::string n = docked_name();
    EXPECT_EQ(df_folder_get_status(backend, n), DF_PARTIAL);
    EXPECT_EQ(status().recordings_slot, static_cast<uint32_t>(DF_SLOT_FAILED));
    // The one remaining file is the failed clip; the marker that is also still missing adds
    // nothing to the count.
    EXPECT_EQ(status().media_remaining, 1u);
    EXPECT_TRUE(fs::exists(card.path(n + "/REC2/video/b.mkv")));   // kept for the next try
    EXPECT_FALSE(fs::exists(card.path(n + "/REC1/video/a.mkv")));  // uploaded and removed
    EXPECT_FALSE(stored("/manifests/manifest_" + n.substr(7) + ".json.complete"));

    // The server recovers; the repeated call uploads what is left and completes the folder.
    fake->fail.clear();
    // The count so far lets the check below see what the repeated call started, and so that
    // nothing already stored was sent again.
    size_t before = fake->transfers.size();
    upload_recordings();
    EXPECT_EQ(df_folder_get_status(backend, n), DF_REMOVED);
    EXPECT_TRUE(stored(n + "/REC2/video/b.mkv"));
    EXPECT_TRUE(stored("/manifests/manifest_" + n.substr(7) + ".json.complete"));
    std::lock_guard lk(fake->mu);
    EXPECT_EQ(fake->transfers.size() - before, 2u);  // b.mkv and the completion marker
}

TEST_F(Folders, CorruptClipGetsAPlaceholderAndTheFolderItsCompletionMarker)
{
    // Empty content asks for a real clip, so one of these converts and the other cannot.
    card.write_folder({{"REC1", "good.mkv", ""}, {"REC1", "bad.mkv", "this is not a Matroska file"}});
    start({.remove_folder = true, .convert = true});
    upload_all();
    std::string n = docked_name();
    std::string id = n.substr(7);
    // The folder stays partial although its marker was sent: one recording did not arrive as a
    // playable file, and that also keeps the folder from being removed.
    EXPECT_EQ(df_folder_get_status(backend, n), DF_PARTIAL);
    EXPECT_TRUE(stored(n + "/REC1/video/good.mp4"));
    EXPECT_TRUE(stored(n + "/REC1/video/bad.mp4.corrupt"));
    EXPECT_FALSE(stored(n + "/REC1/video/bad.mp4"));
    EXPECT_TRUE(stored("/manifests/manifest_" + id + ".json.complete"));
    // The corrupt clip moved below the corrupt directory; the folder stays on the card.
    EXPECT_TRUE(fs::is_regular_file(card.path("corrupt/" + n + "/REC1/video/bad.mkv")));
    EXPECT_TRUE(fs::exists(card.path(n)));
    df_stats st = df_folder_get_stats(backend, n);
    // The same clip appears in both counters: a corrupt clip is a failed one too.
    EXPECT_EQ(st.corrupt, 1u);
    EXPECT_EQ(st.failed, 1u);
    {
        std::lock_guard lk(fake->mu);
        EXPECT_EQ(fake->order.back(), "/manifests/manifest_" + id + ".json.complete");
        // operator[] would also give "" for a missing entry; the stored() check above already
        // proved that the placeholder exists.
        EXPECT_EQ(fake->store[n + "/REC1/video/bad.mp4.corrupt"], "");
        // An MP4 file begins with a 4-byte box size followed by the box type, so "ftyp" at offset
        // 4 shows that converted data was sent and not the Matroska source.
        EXPECT_EQ(fake->store[n + "/REC1/video/good.mp4"].substr(4, 4), "ftyp");
    }
    // Everything the folder failed with is accounted for: nothing counts as remaining.
    EXPECT_EQ(status().media_remaining, 0u);
}

TEST_F(Folders, ConvertedClipsShareOneConnectionCheck)
{
    struct Case {
        const char* name;
        int connection;
        bool converted_pass;  // the clips reach the store
    };
    const Case cases[] = {{"reachable", 1, true}, {"unreachable", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first round leaves its back end running, and that must end before its card is wiped.
        // The new fake has to be in place before start(), which hands it to the library; its
        // counters begin at zero.
        stop();
        fs::remove_all(card.root());
        fs::create_directories(card.root());
        fake = std::make_shared<FakeState>();
        fake->connection_result = c.connection;
        card.write_folder({{"REC1", "a.mkv", ""}, {"REC1", "b.mkv", ""}, {"REC2", "c.mkv", ""}});
        start({.convert = true});
        upload_all();
        std::string n = docked_name();
        {
            std::lock_guard lk(fake->mu);
            EXPECT_EQ(fake->connection_tests, 1) << "one check for the pass that starts the conversions";
        }
        for (const char* clip : {"REC1/video/a", "REC1/video/b", "REC2/video/c"}) {
            EXPECT_EQ(stored(n + "/" + clip + ".mp4"), c.converted_pass) << clip;
            // A clip is on the card or on the server, but not both: it is removed after its upload
            // even though folder removal is off, and kept if it failed.
            EXPECT_NE(fs::exists(card.path(n + "/" + clip + ".mkv")), c.converted_pass) << clip;
        }
        // The audit files do not wait for the check.
        EXPECT_TRUE(stored(n + "/audit/REC1.json"));
        EXPECT_EQ(df_folder_get_status(backend, n), c.converted_pass ? DF_COMPLETE : DF_PARTIAL);
        // One failed check counts against each of the three clips that were waiting for it.
        EXPECT_EQ(df_folder_get_stats(backend, n).failed, c.converted_pass ? 0u : 3u);
        if (c.converted_pass) continue;
        // The server is back: the repeated call checks again rather than going by the failure.
        fake->connection_result = 1;
        upload_recordings();
        for (const char* clip : {"REC1/video/a", "REC1/video/b", "REC2/video/c"})
            EXPECT_TRUE(stored(n + "/" + clip + ".mp4")) << clip;
        std::lock_guard lk(fake->mu);
        // One check from the failed pass and one from the repeated call, again shared by the three
        // clips.
        EXPECT_EQ(fake->connection_tests, 2);
    }
}

TEST_F(Folders, AHangingConnectionCheckHoldsNoLock)
{
    card.write_folder({{"REC1", "a.mkv", ""}, {"REC1", "b.mkv", ""}});
    fake->connection_hangs = true;
    // Conversion has to be on, since the connection check is made before clips are converted.
    start({.convert = true});
    ASSERT_TRUE(df_finalize_recordings(backend, session));
    ASSERT_TRUE(df_upload_manifests(backend));
    ASSERT_TRUE(wait_until([&] { return status().manifest_slot == DF_SLOT_PASSED; }));
    ASSERT_TRUE(wait_until([&] { return df_upload_recordings(backend).has_value(); }));
    // Waits until the check is really inside the library; before that, quick status reads would
    // prove nothing.
    ASSERT_TRUE(fake->wait_for([&] { return fake->checks_running == 1; }, 10000));
    // While the check waits for the silent server, status reads (which take the back end's and
    // every folder's lock) answer at once.
    for (int i = 0; i < 10; i++) {
        auto start = std::chrono::steady_clock::now();
        // Read on another thread so that a blocked status call shows up as a timeout. The future's
        // destructor waits for that thread, so the failure branch must end the hang before it
        // returns; its lock is released first, being declared in the inner scope.
        auto read = std::async(std::launch::async, [&] { return status(); });
        if (read.wait_for(1s) != std::future_status::ready) {
            ADD_FAILURE() << "a status read waited for the connection check";
            std::lock_guard lk(fake->mu);
            fake->connection_hangs = false;  // let the stuck pass go on, so the test ends
            fake->cv.notify_all();
            return;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
        EXPECT_EQ(read.get().recordings_slot, static_cast<uint32_t>(DF_SLOT_BUSY));
        std::this_thread::sleep_for(30ms);
    }
    // The release reaches the check: it ends at once and starts no conversion.
    auto start = std::chrono::steady_clock::now();
    // connection_hangs is still true here, so the check can end only through the abort-everything
    // call that comes with releasing the library.
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    std::lock_guard lk(fake->mu);
    EXPECT_EQ(fake->checks_running, 0);
    // The clips would be uploaded as .mp4, so a destination with that ending would mean that a
    // conversion had been started after all.
    for (const auto& t : fake->transfers) EXPECT_EQ(t.dst.find(".mp4"), std::string::npos) << t.dst;
}

TEST_F(Folders, NothingToDoStillEndsWithFinalStatuses)
{
    // A docked folder whose files were all uploaded at an earlier docking.
    card.write_folder({{"REC1", "a.mkv", "aaaa"}});
    start();
    // This first run exists to get a docked folder with a genuine manifest. Deleting the media and
    // audit files while the engine is down then gives the state that finished uploads leave
    // behind.
    ASSERT_TRUE(df_finalize_recordings(backend, {}));
    std::string n = docked_name();
    stop();
    fs::remove_all(card.path(n + "/REC1/video"));
    fs::remove_all(card.path(n + "/audit"));
    start();
    // Its marker is still due: the folder is offered for upload, or the docked session would never
    // order it and the folder would stay on the card.
    EXPECT_EQ(status().media_remaining, 1u);
    // No finalisation this time, as the folder was docked by the first run.
    upload_all(false);
    EXPECT_EQ(status().media_remaining, 0u);
    // The folder ends as complete, not removed, because removal is off. That is what makes the
    // repeated call at the end possible.
    EXPECT_EQ(df_folder_get_status(backend, n), DF_COMPLETE);
    EXPECT_EQ(status().recordings_slot, static_cast<uint32_t>(DF_SLOT_PASSED));
    EXPECT_TRUE(stored("/manifests/manifest_" + n.substr(7) + ".json.complete"));
    EXPECT_TRUE(fs::exists(card.path(n)));  // no -r: the folder stays
    // Already done: a further call starts nothing.
    auto r = df_upload_recordings(backend);
    ASSERT_TRUE(r);
    // The accepted call returns 0 uploads: the marker is stored and is not sent a second time.
    EXPECT_EQ(*r, 0);
}

TEST_F(Folders, AnEmptyCardEndsWithFinalStatuses)
{
    start();
    // With no "current" on the card there is nothing to finalise, so the manifests call is
    // accepted straight away. It starts no upload, yet the slot still has to reach passed, or the
    // recordings could not be ordered.
    auto m = df_upload_manifests(backend);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, 0);
    ASSERT_TRUE(wait_until([&] { return status().manifest_slot == DF_SLOT_PASSED; }));
    auto r = df_upload_recordings(backend);
    ASSERT_TRUE(wait_until([&] {
        // An early call can be refused while the manifest step is being wound up, so it is
        // repeated until one is accepted.
        r = df_upload_recordings(backend);
        return r.has_value();
    }));
    EXPECT_EQ(*r, 0);
    EXPECT_TRUE(wait_until([&] { return status().recordings_slot == DF_SLOT_PASSED; }));
}

TEST_F(Folders, SecondRecordingsCallWhileBusyIsRefusedAsBusy)
{
    card.write_folder({{"REC1", "a.mkv", "aaaa"}});
    // Transfers now wait for complete() or an abort, which keeps the recordings upload busy for as
    // long as the test needs.
    fake->auto_complete = false;
    start();
    ASSERT_TRUE(df_finalize_recordings(backend, {}));
    ASSERT_TRUE(df_upload_manifests(backend));
    ASSERT_TRUE(fake->wait_for([&] { return !fake->transfers.empty(); }, 5000));
    // The manifest is the first transfer started. It has to be let through by hand, because the
    // recordings are refused until it has passed.
    fake->complete(fake->transfers.front().tid, GRAVIK_STATUS_DONE);
    bwc::Result<int> r = 0;
    ASSERT_TRUE(wait_until([&] {
        r = df_upload_recordings(backend);
        return r.has_value();
    }));
    auto again = df_upload_recordings(backend);
    ASSERT_FALSE(again);
    // Callers can tell "busy" from other refusals by domain and code; the text is pinned
    // separately.
    EXPECT_TRUE(again.error().is(kDfDomain, kDfErrBusy)) << again.error().message();
    EXPECT_EQ(again.error().message(), "recording upload is already in progress");
    // Shutting down in the middle aborts the transfers and keeps the files on the card.
    std::string n = docked_name();
    // The manifest plus two transfers started after it, so the stop really hits uploads that are
    // under way.
    ASSERT_TRUE(fake->wait_for([&] { return fake->transfers.size() >= 3; }, 5000));
    stop();
    EXPECT_TRUE(fs::exists(card.path(n + "/REC1/video/a.mkv")));
    EXPECT_TRUE(fs::exists(card.path(n + "/manifest.json")));
}

// One fault per row, met during an offload with folder removal. The round with the fault must
// leave the folder on the card, no completion marker on the server and the recordings not
// completed. Once the fault is gone, the repeated calls (or an engine started again) must put
// every manifest entry, or the placeholder of a corrupt clip, on the server exactly once, the
// marker once and last, report completion only once the marker is there, and remove the folder.
TEST_F(Folders, FaultyRoundThenRecovery)
{
    // faulty_round and clear get the name of the docked folder. The faulty round may restart or
    // stop the engine itself. manifest_puts is 1 where the manifest first passes after the damage
    // is repaired or is not asked for again by the same engine, and 2 where an engine that had
    // already sent it is replaced by a new one.
    struct Row {
        const char* name;
        bool convert;
        std::vector<CardClip> clips;
        std::vector<std::string> stored_once;  // destinations below the folder
        // Runs the offload's calls with the fault, after "current" was finalised into `n`.
        std::function<void(const std::string& n)> faulty_round;
        std::function<void(const std::string& n)> clear;
        bool restart;       // the fault is over once the engine starts again
        int manifest_puts;  // all runs together
    };
    const std::vector<CardClip> two = {{"REC1", "a.mkv", "aaaa"}, {"REC2", "b.mkv", "bbbb"}};
    const std::vector<std::string> two_stored = {"/REC1/video/a.mkv", "/REC2/video/b.mkv", "/audit/REC1.json",
                                                 "/audit/REC2.json"};
    const std::vector<CardClip> corrupt = {{"REC1", "good.mkv", ""}, {"REC1", "bad.mkv", "not a Matroska file"}};
    const std::vector<std::string> corrupt_stored = {"/REC1/video/good.mp4", "/REC1/video/bad.mp4.corrupt",
                                                     "/audit/REC1.json"};
    // The card damaged while the engine is down; `loads`: the folder itself can still be loaded.
    auto restart_with = [this](const std::function<void(const std::string&)>& damage, bool loads = false) {
        // Captures copies, because the arguments of restart_with are gone by the time the row
        // runs.
        return [this, damage, loads](const std::string& n) {
            stop();
            damage(card.path(n));
            // Conversion stays off here, so this helper fits rows that upload their clips as they
            // are.
            start({.remove_folder = true});
            // An assertion leaves just this lambda; the loop below asks HasFatalFailure to end the
            // test.
            ASSERT_EQ(status().failed_init, loads ? 0u : 1u);
            EXPECT_GE(status().media_remaining, 1u) << "a folder that cannot be loaded still holds recordings";
            upload_all(false);
        };
    };
    // The fake's threads read its script under its lock.
    auto script = [this](std::vector<std::string> fail, std::vector<std::string> hold) {
        // Both lists are replaced together, so a caller that wants to keep an entry has to pass it
        // again.
        std::lock_guard lk(fake->mu);
        fake->fail = std::move(fail);
        fake->hold = std::move(hold);
    };
    auto in_flight = [this](const std::string& suffix) {
        // True as soon as a transfer with this ending has been started and not yet finished. The
        // predicate runs under the fake's lock, so it reads the list directly.
        return fake->wait_for([&] {
            for (const auto& t : fake->transfers)
                if (t.dst.ends_with(suffix) && !t.finished) return true;
            return false;
        }, 30000);
    };
    auto manifests_again = [this, in_flight, script](bool extra_fails) {
        return [this, in_flight, script, extra_fails](const std::string& n) {
            std::string manifest = "/manifests/manifest_" + n.substr(7) + ".json";
            // Set before the uploads are ordered, so the clip cannot slip through. Holding it
            // keeps the folder unfinished after its manifest has passed.
            script({}, {"/REC2/video/b.mkv"});
            order_uploads();
            ASSERT_TRUE(in_flight("/REC2/video/b.mkv"));
            // The hold is named again because a transfer looks at the list only after reading all
            // its data, and this one may not be there yet. From here on a second manifest upload
            // would fail.
            if (extra_fails) script({manifest}, {"/REC2/video/b.mkv"});
            auto again = df_upload_manifests(backend);
            ASSERT_TRUE(again) << again.error().message();
            // A manifest upload would have started inside the call.
            std::lock_guard lk(fake->mu);
            // The one transfer is the upload from order_uploads, so the repeated call must have
            // added none.
            EXPECT_EQ(std::count_if(fake->transfers.begin(), fake->transfers.end(),
                                    [&](const auto& t) { return t.dst == manifest; }), 1)
                << "a passed manifest was uploaded again";
        };
    };
    auto release_held = [this](const std::string&) {
        std::vector<int> held;
        {
            std::lock_guard lk(fake->mu);
            fake->fail.clear();
            // Lets later transfers pass on their own. Those already waiting do not look at the
            // list again and need the complete() call below.
            fake->hold.clear();
            for (const auto& t : fake->transfers)
                if (!t.finished) held.push_back(t.tid);
        }
        // The tids were collected first because complete() takes the fake's lock itself.
        for (int tid : held) fake->complete(tid, GRAVIK_STATUS_DONE);
    };
    auto clear_failures = [script](const std::string&) { script({}, {}); };

    const Row rows[] = {
        {"the marker fails", false, two, two_stored,
         [&](const std::string&) {
             // Matching by ending singles out the marker: the manifest's destination ends in
             // ".json" and still passes.
             script({".json.complete"}, {});
             upload_all(false);
         },
         clear_failures, false, 1},
        {"the placeholder of a corrupt clip fails", true, corrupt, corrupt_stored,
         [&](const std::string&) {
             script({".corrupt"}, {});
             upload_all(false);
         },
         clear_failures, false, 1},
        {"a stale checksum", false, two, two_stored,
         restart_with([](const std::string& dir) { std::ofstream(dir + "/manifest.json.sha1") << std::string(40, 'a'); }),
         [&](const std::string& n) {
             // Puts the true checksum back. The stale one was 40 letters "a", which has the length
             // of a SHA-1 in hexadecimal but not the value for this manifest.
             std::string m = slurp(card.path(n + "/manifest.json"));
             gchar* sum = g_compute_checksum_for_string(G_CHECKSUM_SHA1, m.data(), static_cast<gssize>(m.size()));
             std::ofstream(card.path(n + "/manifest.json.sha1")) << sum;
             g_free(sum);
         },
         true, 1},
        {"a truncated manifest", false, two, two_stored,
         restart_with([](const std::string& dir) {
             std::string m = slurp(dir + "/manifest.json");
             fs::rename(dir + "/manifest.json", dir + "/manifest.json.good");
             std::ofstream(dir + "/manifest.json") << m.substr(0, m.size() / 2);
             // Without the checksum file the cut JSON is the fault that is met, not a mismatch.
             // The file is not put back, so the restored manifest has to be accepted without it.
             fs::remove(dir + "/manifest.json.sha1");
         }),
         [&](const std::string& n) {
             // The rename replaces the truncated file.
             fs::rename(card.path(n + "/manifest.json.good"), card.path(n + "/manifest.json"));
         },
         true, 1},
        {"a clip that cannot be looked at", false, two, two_stored,
         restart_with([](const std::string& dir) {
             // Neither there nor gone: a path through a file fails with ENOTDIR.
             fs::rename(dir + "/REC2/video", dir + "/REC2/video.away");
             std::ofstream(dir + "/REC2/video") << "";
         }, true),
         [&](const std::string& n) {
             // The plain file must go first, since a directory cannot be renamed onto one. The
             // engine is not restarted in this row, so it has to look at the clip again by itself.
             fs::remove(card.path(n + "/REC2/video"));
             fs::rename(card.path(n + "/REC2/video.away"), card.path(n + "/REC2/video"));
         },
         false, 1},
        {"manifests asked for again while media are in flight, the extra upload failing", false, two, two_stored,
         manifests_again(true), release_held, false, 1},
        {"manifests asked for again while media are in flight, the extra upload passing", false, two, two_stored,
         manifests_again(false), release_held, false, 1},
        {"the engine stopped between the move to corrupt/ and the placeholder", true, corrupt, corrupt_stored,
         [&](const std::string& n) {
             script({}, {".corrupt"});
             order_uploads();
             // The held placeholder marks the moment between the two steps: the clip has been
             // moved below corrupt/, but the server does not know of it yet.
             ASSERT_TRUE(in_flight(".corrupt"));
             EXPECT_TRUE(fs::is_regular_file(card.path("corrupt/" + n + "/REC1/video/bad.mkv")));
             EXPECT_NE(status().recordings_slot, static_cast<uint32_t>(DF_SLOT_PASSED));
             stop();  // the placeholder is cut off, as by a kill
             EXPECT_FALSE(stored(n + "/REC1/video/bad.mp4.corrupt"));
         },
         clear_failures, true, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Ends the engine of the previous row before its card is wiped and the fake replaced.
        stop();
        fs::remove_all(card.root());
        fs::create_directories(card.root());
        fake = std::make_shared<FakeState>();
        card.write_folder(row.clips);
        start({.remove_folder = true, .convert = row.convert});
        ASSERT_TRUE(df_finalize_recordings(backend, session));
        // Copied here because a folder that gets removed may no longer be found by docked_name()
        // later on.
        const std::string n = docked_name();
        ASSERT_FALSE(n.empty());
        const std::string marker = "/manifests/manifest_" + n.substr(7) + ".json.complete";

        row.faulty_round(n);
        if (HasFatalFailure()) return;
        // The row that stops the engine leaves no back end to ask, but the checks on the card and
        // the server apply to it as well.
        if (backend) {
            EXPECT_NE(status().recordings_slot, static_cast<uint32_t>(DF_SLOT_PASSED));
        }
        EXPECT_TRUE(fs::is_regular_file(card.path(n + "/manifest.json"))) << "the folder must stay on the card";
        EXPECT_FALSE(stored(marker)) << "completion marker of an incomplete folder";

        row.clear(n);
        // Rows that repair the card without a restart go on with the same engine, which proves
        // that the repeated calls are enough there.
        if (row.restart || !backend) {
            stop();
            start({.remove_folder = true, .convert = row.convert});
        }
        // The manifests are ordered again in each row, including those where they have already
        // passed; the count at the end shows whether that sent them twice.
        order_uploads();
        if (HasFatalFailure()) return;
        // Polled closely: the first reading of "completed" must find the marker on the server.
        uint32_t slot = DF_SLOT_NONE;
        ASSERT_TRUE(wait_until([&] {
            slot = status().recordings_slot;
            if (slot == DF_SLOT_PASSED) {
                EXPECT_TRUE(stored(marker)) << "completed before the marker was stored";
            }
            return slot == DF_SLOT_PASSED || slot == DF_SLOT_FAILED;
        }, 30s, 1ms));
        EXPECT_EQ(slot, static_cast<uint32_t>(DF_SLOT_PASSED));
        // Polled, because the folder may be removed a little after the status reads passed.
        EXPECT_TRUE(wait_until([&] { return !fs::exists(card.path(n)); }, 10s)) << "the folder stays on the card";
        EXPECT_EQ(status().media_remaining, 0u);

        std::lock_guard lk(fake->mu);
        // order gets an entry when an upload passes, so failed or aborted attempts do not count
        // towards "once".
        auto puts = [&](const std::string& dst) { return std::count(fake->order.begin(), fake->order.end(), dst); };
        for (const auto& rel : row.stored_once) EXPECT_EQ(puts(n + rel), 1) << rel;
        for (const auto& dst : fake->order)
            if (dst.starts_with(n + "/")) {
                EXPECT_NE(std::find(row.stored_once.begin(), row.stored_once.end(), dst.substr(n.size())),
                          row.stored_once.end())
                    << "unexpected upload " << dst;
            }
        EXPECT_EQ(puts("/manifests/manifest_" + n.substr(7) + ".json"), row.manifest_puts);
        EXPECT_EQ(puts(marker), 1);
        ASSERT_FALSE(fake->order.empty());
        EXPECT_EQ(fake->order.back(), marker);
    }
}

} // namespace
} // namespace velmar
