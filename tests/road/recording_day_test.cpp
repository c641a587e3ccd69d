// The camera's day from the field to the controller's store, with the installed programs: kestrove
// on the camera's key device (the one that also carries the dock switch), sarvik, plimsor and
// tolmund on gpsd and sim-gnss record two recordings in the operation state (one ended by the main
// key, one by the battery service's low-power signal); then the docking road (road.h): the dock
// switch closes, the camera reboots into the docked target, the controller orders the offload, and
// the store holds every clip decrypted equal to the card's, with a manifest that lists each
// recording with its triggers and the positions at both.
#include "events.h"
#include "tests/road/field.h"
#include "tests/road/operation.h"

#include <filesystem>
#include <set>

namespace bwc::road {
namespace {

namespace fs = std::filesystem;
namespace kdb = kestrove_daemon_bed;
using namespace std::chrono_literals;

class RecordingDay : public Road {
protected:
    void SetUp() override
    {
        Road::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        fs::create_directories(sim::recorder::kCard);
        auto s = sim::recorder::start_sarvik();
        ASSERT_TRUE(s) << s.error().message();
        sarvik = std::move(*s);
        ASSERT_NO_FATAL_FAILURE(field.start());
        ASSERT_NO_FATAL_FAILURE(operation.start(*dev, work));
    }
    void TearDown() override
    {
        if (operation.kestrove) operation.kestrove->terminate(10s);
        if (sarvik) sarvik->terminate(10s);
        Road::TearDown();
    }

    std::unique_ptr<harness::Process> sarvik;
    Field field;
    Operation operation;
};

TEST_F(RecordingDay, TheRecordingsOfTheFieldReachTheStoreWithTheirTriggersAndPositions)
{
    kdb::TriggerWatch watch;
    // A key press records, the next one stops; a second recording ends with low power.
    kdb::DaemonBed::tap(*dev, kdb::kMainKey);
    ASSERT_TRUE(watch.wait(1, 10s)) << operation.kestrove->tail(30);
    ASSERT_TRUE(operation.kestrove->wait_for_line("Action start_recording\\(.*handled", 10s)) << operation.kestrove->tail(30);
    std::this_thread::sleep_for(2s);
    kdb::DaemonBed::tap(*dev, kdb::kMainKey);
    ASSERT_TRUE(watch.wait(2, 10s)) << operation.kestrove->tail(30);
    ASSERT_TRUE(operation.kestrove->wait_for_line("Action stop_recording\\(.*handled", 10s)) << operation.kestrove->tail(30);
    std::this_thread::sleep_for(500ms);
    kdb::DaemonBed::tap(*dev, kdb::kMainKey);
    ASSERT_TRUE(watch.wait(3, 10s)) << operation.kestrove->tail(30);
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(control().emit_signal("/com/norv/bwc/Prandel", KESTROVE_BATTERY_NAME, "LowPower"));
    ASSERT_TRUE(watch.wait(4, 10s)) << operation.kestrove->tail(30);
    EXPECT_EQ(watch.texts(), (std::vector<std::string>{"on:Button", "off:Button", "on:Button", "off:Battery Low"}));

    // The camera goes down for the docking: kestrove, tolmund (its track into the folder) and
    // sarvik (its last backup onto the card) end.
    operation.stop();
    ASSERT_NO_FATAL_FAILURE(field.end_tolmund());
    EXPECT_TRUE(sarvik->terminate(10s).success()) << sarvik->tail(20);
    sarvik.reset();
    originals = take_originals(sim::recorder::kCurrent);
    // The scrubbing tracks (recordings of the scrubber recorder) are left out of the offload unless
    // the session asks for them.
    const std::set<std::string> scrubbing = scrubbing_files(originals, sim::recorder::kCurrent);
    size_t clips = 0;
    for (const auto& [rel, o] : originals) clips += fs::path(rel).extension() == ".mkv" && !scrubbing.count(rel);
    ASSERT_EQ(clips, 2u) << "one main clip of each recording";

    // The docking road.
    std::string id = dock_and_connect(server.port());
    ASSERT_FALSE(id.empty());
    // The day's track went into the docked folder with the recordings.
    size_t tracks = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(card_folder() + "/gps", ec)) tracks += e.path().extension() == ".gpx";
    EXPECT_EQ(tracks, 1u) << "the GPX track in the docked folder";
    for (const auto& rel : scrubbing) originals.erase(rel);
    request_offload(id);
    ASSERT_TRUE(wait_offload_done(id, 60000)) << logs();
    everything_arrived();

    // The manifest: each recording with its triggers and a position on the day's track at both.
    auto recs = manifest_recordings(store(manifest_rel()));
    ASSERT_EQ(recs.size(), 2u) << slurp(store(manifest_rel()));
    std::multiset<std::pair<std::string, std::string>> triggers;
    for (const auto& r : recs) {
        triggers.insert({r.on, r.off});
        expect_on_the_track(r.on_location);
        expect_on_the_track(r.off_location);
    }
    EXPECT_EQ(triggers, (std::multiset<std::pair<std::string, std::string>>{{"Button", "Button"},
                                                                            {"Button", "Battery Low"}}));
}

} // namespace
} // namespace bwc::road
