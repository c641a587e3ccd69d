// The camera's day from the field to the controller's store, with the installed programs: kestrove
// on the camera's key device (the one that also carries the dock switch), sarvik, plimsor and
// tolmund on gpsd and sim-gnss record two recordings in the operation state (one ended by the main
// key, one by the battery service's low-power signal); then the docking road (road.h): the dock
// switch closes, the camera reboots into the docked target, the controller orders the offload, and
// the store holds every clip decrypted equal to the card's, with a manifest that lists each
// recording with its triggers and the positions at both.
#include "daemon_bed.h"
#include "events.h"
#include "kestrove_conf_items.h"
#include "tests/road/field.h"
#include "tests/road/road.h"

#include <jansson.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace bwc::road {
namespace {

namespace fs = std::filesystem;
namespace kdb = kestrove_daemon_bed;
using namespace std::chrono_literals;

constexpr const char* kKeyDevice = "/dev/input/event2";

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

        // kestrove as its unit starts it, with the sample rules and input definitions.
        fs::create_directories("/etc/kestrove");
        std::ofstream(KESTROVE_CONF_PATH) << "";
        std::ofstream(KESTROVE_RULES_PATH) << kdb::sample_rules();
        std::ofstream("/etc/kestrove/input.xml") << kdb::read_text(std::string(KESTROVE_SAMPLE_DIR) + "/input.xml");
        auto hm = devmock::InputDevice::create(work.file("helmet"));
        ASSERT_TRUE(hm) << hm.error().message();
        helmet = std::move(*hm);
        helmet->unplug();  // no helmet camera today
        auto n = harness::NotifySocket::create();
        ASSERT_TRUE(n) << n.error().message();
        kestrove_notify = std::move(*n);
        auto env = input_env({{kKeyDevice, dev.get()}, {kdb::kHelmetDevice, helmet.get()}});
        env.insert(kestrove_notify->env());
        auto k = harness::Process::start({.argv = {"/usr/bin/kestrove"}, .env = env});
        ASSERT_TRUE(k) << k.error().message();
        kestrove = std::move(*k);
        auto ready = kestrove_notify->wait_for("READY=1", 60s);
        ASSERT_TRUE(ready) << ready.error().message() << kestrove->tail(30);
        ASSERT_TRUE(dev->wait_open(1, 10s)) << kestrove->tail(30);
    }
    void TearDown() override
    {
        if (kestrove) kestrove->terminate(10s);
        if (sarvik) sarvik->terminate(10s);
        Road::TearDown();
    }

    std::unique_ptr<devmock::InputDevice> helmet;
    std::unique_ptr<harness::NotifySocket> kestrove_notify;
    std::unique_ptr<harness::Process> sarvik, kestrove;
    Field field;
};

// Each recording of a manifest: its start and stop triggers, and its two locations
// ("latitude longitude eph time").
struct Listed {
    std::string on, off, on_location, off_location;
};

std::vector<Listed> listed(const std::string& path)
{
    std::vector<Listed> out;
    json_error_t je;
    json_t* m = json_load_file(path.c_str(), 0, &je);
    EXPECT_TRUE(m) << path << ": " << je.text;
    if (!m) return out;
    auto text = [](json_t* r, const char* key) {
        const char* v = json_string_value(json_object_get(r, key));
        return std::string(v ? v : "<none>");
    };
    json_t* recs = json_object_get(m, "Recordings");
    for (size_t i = 0; i < json_array_size(recs); ++i) {
        json_t* r = json_array_get(recs, i);
        out.push_back({text(r, "TriggerOn"), text(r, "TriggerOff"), text(r, "TriggerOnLocation"),
                       text(r, "TriggerOffLocation")});
    }
    json_decref(m);
    return out;
}

TEST_F(RecordingDay, TheRecordingsOfTheFieldReachTheStoreWithTheirTriggersAndPositions)
{
    kdb::TriggerWatch watch;
    // A key press records, the next one stops; a second recording ends with low power.
    kdb::DaemonBed::tap(*dev, kdb::kMainKey);
    ASSERT_TRUE(watch.wait(1, 10s)) << kestrove->tail(30);
    ASSERT_TRUE(kestrove->wait_for_line("Action start_recording\\(.*handled", 10s)) << kestrove->tail(30);
    std::this_thread::sleep_for(2s);
    kdb::DaemonBed::tap(*dev, kdb::kMainKey);
    ASSERT_TRUE(watch.wait(2, 10s)) << kestrove->tail(30);
    ASSERT_TRUE(kestrove->wait_for_line("Action stop_recording\\(.*handled", 10s)) << kestrove->tail(30);
    std::this_thread::sleep_for(500ms);
    kdb::DaemonBed::tap(*dev, kdb::kMainKey);
    ASSERT_TRUE(watch.wait(3, 10s)) << kestrove->tail(30);
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(control().emit_signal("/com/norv/bwc/Prandel", KESTROVE_BATTERY_NAME, "LowPower"));
    ASSERT_TRUE(watch.wait(4, 10s)) << kestrove->tail(30);
    EXPECT_EQ(watch.texts(), (std::vector<std::string>{"on:Button", "off:Button", "on:Button", "off:Battery Low"}));

    // The camera goes down for the docking: kestrove, tolmund (its track into the folder) and
    // sarvik (its last backup onto the card) end.
    EXPECT_GE(kdb::DaemonBed::stop(*kestrove, "kestrove"), 0);
    kestrove.reset();
    ASSERT_NO_FATAL_FAILURE(field.end_tolmund());
    EXPECT_TRUE(sarvik->terminate(10s).success()) << sarvik->tail(20);
    sarvik.reset();
    originals = take_originals(sim::recorder::kCurrent);
    // The scrubbing tracks (recordings of the scrubber recorder) are left out of the offload unless
    // the session asks for them.
    std::set<std::string> scrubbing;
    for (const auto& [rel, o] : originals) {
        const std::string rec = fs::path(rel).begin()->string();
        if (slurp(std::string(sim::recorder::kCurrent) + "/" + rec + "/recording.xml")
                .find("<TriggerName>scrubber</TriggerName>") != std::string::npos)
            scrubbing.insert(rel);
    }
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
    auto recs = listed(store(manifest_rel()));
    ASSERT_EQ(recs.size(), 2u) << slurp(store(manifest_rel()));
    std::multiset<std::pair<std::string, std::string>> triggers;
    for (const auto& r : recs) {
        triggers.insert({r.on, r.off});
        for (const auto& loc : {r.on_location, r.off_location}) {
            SCOPED_TRACE(loc);
            std::istringstream in(loc);
            double lat = 0, lon = 0;
            long eph = -1, when = 0;
            ASSERT_TRUE(in >> lat >> lon >> eph >> when);
            EXPECT_GT(lat, 48.1);
            EXPECT_LT(lat, 48.2);
            EXPECT_NEAR(lon - 11.5, 2 * (lat - 48.1), 1e-5);
            EXPECT_GE(eph, 0);
            EXPECT_NEAR(double(when), double(time(nullptr)), 600);
        }
    }
    EXPECT_EQ(triggers, (std::multiset<std::pair<std::string, std::string>>{{"Button", "Button"},
                                                                            {"Button", "Battery Low"}}));
}

} // namespace
} // namespace bwc::road
