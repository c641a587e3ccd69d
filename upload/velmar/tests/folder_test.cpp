#include "upload/velmar/docked_folder.h"
#include "upload/velmar/tests/card.h"
#include "upload/velmar/tests/fake_gravik.h"

#include <gtest/gtest.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace velmar {
namespace {

using test::Card;
using test::CardClip;
using test::FakeState;

constexpr const char* kSerial = "ACCC8E5D0A17";

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30s)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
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
    void TearDown() override { stop(); }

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
        if (s.encrypt) x.keymodel_file = card.key_model_file();
        session = o.session;
        auto b = df_init_backend(o, x, test::make_fake_library(fake));
        ASSERT_TRUE(b) << b.error().message();
        backend = *b;
    }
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
            return r.has_value() || r.error().message() != "manifest upload must complete first";
        })) << r.error().message();
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_TRUE(wait_until([&] {
            auto s = status();
            return s.recordings_slot == DF_SLOT_PASSED || s.recordings_slot == DF_SLOT_FAILED;
        }));
        // The folder thread starts the completion marker after the last media file.
        ASSERT_TRUE(wait_until([&] {
            for (const auto& n : df_folder_names(backend))
                if (df_folder_get_slot(backend, n, DF_FTYPE_TREEDONE) == DF_SLOT_BUSY) return false;
            return xfer_idle();
        }));
        std::this_thread::sleep_for(50ms);  // one more folder pass
    }
    bool xfer_idle()
    {
        std::lock_guard lk(fake->mu);
        for (auto& t : fake->transfers)
            if (!t.finished) return false;
        return true;
    }
    std::string docked_name()
    {
        for (const auto& n : df_folder_names(backend))
            if (n.rfind("docked_", 0) == 0) return n;
        return "";
    }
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

TEST_F(Folders, ManifestsBeforeFinalisationAreRefusedAndBrokenFoldersAreSkipped)
{
    card.write_folder({{"REC1", "a.mkv", "x"}});
    fs::create_directories(card.path("docked_ACCC8E5D0A17_20240101_000000/REC1"));  // no manifest
    start();
    EXPECT_EQ(status().failed_init, 1u);
    auto m = df_upload_manifests(backend);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "Recordings must be finalized first");
}

TEST_F(Folders, EncryptedUploadRemovesTheFolderWhenAllPassed)
{
    card.write_folder({{"REC1", "a.mkv", std::string(5000, 'a')}, {"REC2", "b.mkv", std::string(70000, 'b')}});
    start({.remove_folder = true, .encrypt = true});
    upload_all();
    std::string n = docked_name();
    EXPECT_EQ(df_folder_get_status(backend, n), DF_REMOVED);
    EXPECT_FALSE(fs::exists(card.path(n)));
    std::string id = n.substr(strlen("docked_"));
    std::lock_guard lk(fake->mu);
    // Manifest first, every media and audit file after its key file, the completion marker last.
    ASSERT_FALSE(fake->order.empty());
    EXPECT_EQ(fake->order.front(), "/manifests/manifest_" + id + ".json");
    EXPECT_EQ(fake->order.back(), "/manifests/manifest_" + id + ".json.complete");
    for (const char* f : {"/REC1/video/a.mkv", "/REC2/video/b.mkv", "/audit/REC1.json", "/audit/REC2.json"}) {
        std::string dst = n + f;
        ASSERT_TRUE(fake->store.count(dst)) << dst;
        ASSERT_TRUE(fake->store.count(dst + ".key")) << dst;
        auto key_at = std::find(fake->order.begin(), fake->order.end(), dst + ".key");
        auto media_at = std::find(fake->order.begin(), fake->order.end(), dst);
        // The library runs both at once; the key file started first.
        EXPECT_LT(fake->find(dst + ".key")->tid, fake->find(dst)->tid);
        EXPECT_NE(key_at, fake->order.end());
        EXPECT_NE(media_at, fake->order.end());
        EXPECT_NE(fake->find(dst)->encr, 0) << dst;
        EXPECT_EQ(fake->find(dst + ".key")->encr, 0);
    }
    EXPECT_EQ(fake->store[n + "/REC2/video/b.mkv"], std::string(70000, 'b'));
    EXPECT_EQ(fake->store.count(n + "/gps/track.gpx"), 0u);
}

TEST_F(Folders, MediaFailureIsRetriedAtTheNextUploadCall)
{
    card.write_folder({{"REC1", "a.mkv", "aaaa"}, {"REC2", "b.mkv", "bbbb"}});
    fake->fail = {"/REC2/video/b.mkv"};
    start({.remove_folder = true});
    upload_all();
    std::string n = docked_name();
    EXPECT_EQ(df_folder_get_status(backend, n), DF_PARTIAL);
    EXPECT_EQ(status().recordings_slot, static_cast<uint32_t>(DF_SLOT_FAILED));
    EXPECT_EQ(status().media_remaining, 1u);
    EXPECT_TRUE(fs::exists(card.path(n + "/REC2/video/b.mkv")));   // kept for the next try
    EXPECT_FALSE(fs::exists(card.path(n + "/REC1/video/a.mkv")));  // uploaded and removed
    EXPECT_FALSE(stored("/manifests/manifest_" + n.substr(7) + ".json.complete"));

    // The server recovers; the repeated call uploads what is left and completes the folder.
    fake->fail.clear();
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
    card.write_folder({{"REC1", "good.mkv", ""}, {"REC1", "bad.mkv", "this is not a Matroska file"}});
    start({.remove_folder = true, .convert = true});
    upload_all();
    std::string n = docked_name();
    std::string id = n.substr(7);
    EXPECT_EQ(df_folder_get_status(backend, n), DF_PARTIAL);
    EXPECT_TRUE(stored(n + "/REC1/video/good.mp4"));
    EXPECT_TRUE(stored(n + "/REC1/video/bad.mp4.corrupt"));
    EXPECT_FALSE(stored(n + "/REC1/video/bad.mp4"));
    EXPECT_TRUE(stored("/manifests/manifest_" + id + ".json.complete"));
    // The corrupt clip moved below the corrupt directory; the folder stays on the card.
    EXPECT_TRUE(fs::is_regular_file(card.path("corrupt/" + n + "/REC1/video/bad.mkv")));
    EXPECT_TRUE(fs::exists(card.path(n)));
    df_stats st = df_folder_get_stats(backend, n);
    EXPECT_EQ(st.corrupt, 1u);
    EXPECT_EQ(st.failed, 1u);
    {
        std::lock_guard lk(fake->mu);
        EXPECT_EQ(fake->order.back(), "/manifests/manifest_" + id + ".json.complete");
        EXPECT_EQ(fake->store[n + "/REC1/video/bad.mp4.corrupt"], "");
        EXPECT_EQ(fake->store[n + "/REC1/video/good.mp4"].substr(4, 4), "ftyp");
    }
    // Everything the folder failed with is accounted for: nothing counts as remaining.
    EXPECT_EQ(status().media_remaining, 0u);
}

TEST_F(Folders, NothingToDoStillEndsWithFinalStatuses)
{
    // A docked folder whose files were all uploaded at an earlier docking.
    card.write_folder({{"REC1", "a.mkv", "aaaa"}});
    start();
    ASSERT_TRUE(df_finalize_recordings(backend, {}));
    std::string n = docked_name();
    stop();
    fs::remove_all(card.path(n + "/REC1/video"));
    fs::remove_all(card.path(n + "/audit"));
    start();
    upload_all(false);
    EXPECT_EQ(df_folder_get_status(backend, n), DF_COMPLETE);
    EXPECT_EQ(status().recordings_slot, static_cast<uint32_t>(DF_SLOT_PASSED));
    EXPECT_TRUE(stored("/manifests/manifest_" + n.substr(7) + ".json.complete"));
    EXPECT_TRUE(fs::exists(card.path(n)));  // no -r: the folder stays
    // Already done: a further call starts nothing.
    auto r = df_upload_recordings(backend);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0);
}

TEST_F(Folders, AnEmptyCardEndsWithFinalStatuses)
{
    start();
    auto m = df_upload_manifests(backend);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, 0);
    ASSERT_TRUE(wait_until([&] { return status().manifest_slot == DF_SLOT_PASSED; }));
    auto r = df_upload_recordings(backend);
    ASSERT_TRUE(wait_until([&] {
        r = df_upload_recordings(backend);
        return r.has_value();
    }));
    EXPECT_EQ(*r, 0);
    EXPECT_TRUE(wait_until([&] { return status().recordings_slot == DF_SLOT_PASSED; }));
}

TEST_F(Folders, SecondRecordingsCallWhileBusyIsRefusedAsBusy)
{
    card.write_folder({{"REC1", "a.mkv", "aaaa"}});
    fake->auto_complete = false;
    start();
    ASSERT_TRUE(df_finalize_recordings(backend, {}));
    ASSERT_TRUE(df_upload_manifests(backend));
    ASSERT_TRUE(fake->wait_for([&] { return !fake->transfers.empty(); }, 5000));
    fake->complete(fake->transfers.front().tid, GRAVIK_STATUS_DONE);
    bwc::Result<int> r = 0;
    ASSERT_TRUE(wait_until([&] {
        r = df_upload_recordings(backend);
        return r.has_value();
    }));
    auto again = df_upload_recordings(backend);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(kDfDomain, kDfErrBusy)) << again.error().message();
    EXPECT_EQ(again.error().message(), "recording upload is already in progress");
    // Shutting down in the middle aborts the transfers and keeps the files on the card.
    std::string n = docked_name();
    ASSERT_TRUE(fake->wait_for([&] { return fake->transfers.size() >= 3; }, 5000));
    stop();
    EXPECT_TRUE(fs::exists(card.path(n + "/REC1/video/a.mkv")));
    EXPECT_TRUE(fs::exists(card.path(n + "/manifest.json")));
}

} // namespace
} // namespace velmar
