// The recording road in the field with the installed programs: the camera undocked in the operation
// state, kestrove on its mocked keys with sarvik and plimsor (kestrove's daemon bed), the real
// tolmund on Debian's gpsd fed by sim-gnss through a pty laid over "/dev/ttyS0", the platform's
// recording service making real clips in sim-platform. A key press records; the recording group in
// sarvik's database holds the triggers and the positions tolmund had at each; the GPX track lands
// in the recording folder when tolmund ends.
#include "daemon_bed.h"
#include "events.h"
#include "recdb/schema/recdb_schema.h"
#include "sim/bluez/fake_bluez.h"
#include "sim/recorder/media.h"
#include "tests/road/field.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>

namespace {

namespace fs = std::filesystem;
using bwc::road::group_column;
using bwc::road::kGpsFolder;
using namespace kestrove_daemon_bed;

struct TrackPoint {
    double lat = 0, lon = 0;
};

// The track points of a GPX file.
std::vector<TrackPoint> track_points(const std::string& path)
{
    std::vector<TrackPoint> out;
    const std::string text = read_text(path);
    static const std::regex pt(R"re(<trkpt lat="([-0-9.]+)" lon="([-0-9.]+)")re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pt); it != std::sregex_iterator(); ++it)
        out.push_back({std::stod((*it)[1]), std::stod((*it)[2])});
    return out;
}

std::vector<std::string> gpx_files(const std::string& dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".gpx") out.push_back(e.path().string());
    return out;
}

// The platform of the camera in operation, with its battery service (sim-platform's stand-in).
Options in_the_field()
{
    Options o;
    o.sim_args.insert(o.sim_args.end(), {"--enable", "prandel"});
    return o;
}

// The camera in the field: kestrove's peers (sim-platform, sarvik, plimsor, the keys), then the GNSS
// receiver, gpsd and tolmund, then kestrove itself.
class RecordingRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(field.start());
        kestrove = bed.start_ready();
        ASSERT_TRUE(kestrove);
    }
    void TearDown() override
    {
        if (kestrove) kestrove->terminate(10s);
    }

    // The start and stop triggers of a recording's group in sarvik, once its stop trigger is there.
    std::pair<std::string, std::string> group_of(const std::string& recording)
    {
        GDBusConnection* bus = bed.bed.sim_->bus.get();
        std::map<std::string, std::pair<std::string, std::string>> groups;
        EXPECT_TRUE(h::wait_until([&] {
            groups = sarvik_groups(bus);
            return groups.count(recording) && !groups[recording].second.empty();
        }, 10s)) << bed.bed.sarvik_->tail(20);
        return groups[recording];
    }

    DaemonBed bed{in_the_field()};
    bwc::road::Field field;
    std::unique_ptr<h::Process> kestrove;
};

TEST_F(RecordingRoad, AKeyPressRecordsAClipWhoseGroupHoldsTheTriggersAndPositionsAndTheTrackLandsInTheFolder)
{
    TriggerWatch watch;
    GDBusConnection* bus = bed.bed.sim_->bus.get();

    // A press of the main key records; the next one stops, two seconds later.
    DaemonBed::tap(*bed.keys, kMainKey);
    ASSERT_TRUE(watch.wait(1, 10s)) << kestrove->tail(30);
    const gint64 started = g_get_real_time();
    ASSERT_TRUE(kestrove->wait_for_line("Action start_recording\\(.*handled", 10s)) << kestrove->tail(30);
    EXPECT_TRUE(h::wait_until([&] { return bed.led("LED_STATE_BWC_OPSTATE_RECORDING"); }, 5s));
    std::this_thread::sleep_for(2s);
    DaemonBed::tap(*bed.keys, kMainKey);
    ASSERT_TRUE(watch.wait(2, 10s)) << kestrove->tail(30);
    const gint64 stopped = g_get_real_time();
    EXPECT_EQ(watch.texts(), (std::vector<std::string>{"on:Button", "off:Button"}));

    // What arrived where. The platform's recording service: both recorders started and stopped.
    EXPECT_EQ(bed.bed.recording_calls("StartRecording").size(), 2u);
    EXPECT_EQ(bed.bed.recording_calls("StopRecording").size(), 2u);
    // sarvik: the group of the main recording, "Button" at both ends, the trigger's group id.
    const std::string recording = last_recording(bus, "bwc");
    ASSERT_FALSE(recording.empty());
    EXPECT_EQ(group_of(recording), std::make_pair(std::string("Button"), std::string("Button")));
    // The card: the clip, as long as the recording, and the group's id in the recording's file.
    const std::string dir = std::string(kestrove_bed::kCard) + "/current/" + recording;
    auto clip = bwc::sim::media::discover(dir + "/video/clip_0001.mkv");
    ASSERT_TRUE(clip.ok) << clip.text;
    EXPECT_NEAR(clip.duration, (stopped - started) / 1e6, 1.5) << clip.text;
    EXPECT_THAT(read_text(dir + "/recording.xml"), ::testing::HasSubstr("<RecordingGroup>" + watch.got()[0].uuid));

    // The positions tolmund had at the two triggers, in the group's row.
    auto col = [&](const char* c) { return group_column(recording, c); };
    for (const char* c : {"gps_start_ts", "gps_start_latitude", "gps_start_longitude", "gps_start_eph", "gps_stop_ts",
                          "gps_stop_latitude", "gps_stop_longitude", "gps_stop_eph"})
        ASSERT_NE(col(c), "<none>") << c << bed.bed.sarvik_->tail(20) << field.tolmund->tail(20);
    const double lat0 = std::stod(col("gps_start_latitude")), lon0 = std::stod(col("gps_start_longitude"));
    const double lat1 = std::stod(col("gps_stop_latitude")), lon1 = std::stod(col("gps_stop_longitude"));
    EXPECT_GT(lat0, 48.1);
    EXPECT_LT(lat0, 48.2);
    EXPECT_NEAR(lon0 - 11.5, 2 * (lat0 - 48.1), 1e-5);
    EXPECT_GT(lat1, lat0) << "the stop position is further along the track";
    EXPECT_NEAR(lon1 - 11.5, 2 * (lat1 - 48.1), 1e-5);
    // Two seconds at five fixes a second, each 0.00001 further north: about 0.0001 apart.
    EXPECT_NEAR(lat1 - lat0, 0.0001, 0.00006);
    EXPECT_LT(col("gps_start_ts"), col("gps_stop_ts"));

    // The track: one finished GPX file in the recording folder once tolmund ends, on the simulated
    // path, and covering both positions of the recording.
    DaemonBed::stop(*kestrove, "kestrove");
    kestrove.reset();
    ASSERT_NO_FATAL_FAILURE(field.end_tolmund());
    const auto files = gpx_files(kGpsFolder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_search(fs::path(files[0]).filename().string(), std::regex("^[0-9]{8}_[0-9]{6}_log\\.gpx$")))
        << files[0];
    const auto track = track_points(files[0]);
    ASSERT_GE(track.size(), 2u) << read_text(files[0]);
    double lo = 90, hi = -90;
    for (const auto& p : track) {
        EXPECT_NEAR(p.lon - 11.5, 2 * (p.lat - 48.1), 1e-5) << p.lat << " " << p.lon;
        lo = std::min(lo, p.lat);
        hi = std::max(hi, p.lat);
    }
    EXPECT_LE(lo, lat0 + 1e-4);
    EXPECT_GE(hi, lat1 - 1e-4);
    // Nothing left open under "/tmp".
    EXPECT_TRUE(gpx_files("/tmp").empty());
}

// The holster's sensor (the fake BlueZ) reports the camera drawn: vorlick asks kestrove's operation
// triggers to record; the main key stops it.
TEST_F(RecordingRoad, DrawingTheHolsterRecordsThroughVorlick)
{
    using bwc::sim::FakeBluez;
    TriggerWatch watch;
    auto fake = FakeBluez::start();
    ASSERT_TRUE(fake) << fake.error().message();
    auto bluez = std::move(*fake);
    ASSERT_TRUE(bluez->add_adapter("hci0", "00:1A:7D:DA:71:13"));
    auto path = bluez->add_device("hci0", "C0:FF:EE:00:00:01", "YA H42", true);
    ASSERT_TRUE(path) << path.error().message();
    ASSERT_TRUE(bluez->set_layout(*path, FakeBluez::sensor_layout(87)));
    mkdir("/run/bwc-vorlick", 0755);
    fs::create_directories("/var/spool/storage/SD_DISK/bwc-vorlick");
    auto v = h::Process::start({.argv = {"/usr/bin/vorlick", "-d", "H42"}});
    ASSERT_TRUE(v) << v.error().message();
    auto vorlick = std::move(*v);
    ASSERT_TRUE(vorlick->wait_for_line("Connected to device 'H42'", 15s)) << vorlick->tail(10);
    // vorlick reads the sensor's device information before it asks for the holster state's
    // notifications: a state sent before then is lost.
    ASSERT_TRUE(h::wait_until([&] { return bluez->count(std::string("StartNotify ") + bwc::sim::kHolsterState) >= 1; }, 10s))
        << vorlick->tail(10);

    // Drawn (state 2): one recording request, one recording.
    ASSERT_TRUE(bluez->notify(*path, bwc::sim::kHolsterState, {2}));
    ASSERT_TRUE(watch.wait(1, 10s)) << vorlick->tail(10) << kestrove->tail(30);
    ASSERT_TRUE(kestrove->wait_for_line("Action start_recording\\(.*handled", 10s)) << kestrove->tail(30);
    EXPECT_EQ(bed.bed.recording_calls("StartRecording").size(), 2u);
    std::this_thread::sleep_for(1s);
    DaemonBed::tap(*bed.keys, kMainKey);
    ASSERT_TRUE(watch.wait(2, 10s)) << kestrove->tail(30);
    EXPECT_EQ(watch.texts(), (std::vector<std::string>{"on:Holster", "off:Button"}));
    EXPECT_EQ(group_of(last_recording(bed.bed.sim_->bus.get(), "bwc")), std::make_pair(std::string("Holster"), std::string("Button")));
    EXPECT_EQ(bed.bed.recording_calls("StopRecording").size(), 2u);
    EXPECT_TRUE(vorlick->terminate(10s).success()) << vorlick->tail(10);
}

// The battery service's low-power signal while recording: the recording ends as "Battery Low" in
// the trigger and in sarvik's group, the operating state is stored for the next start.
TEST_F(RecordingRoad, LowPowerEndsTheRecordingAsBatteryLow)
{
    TriggerWatch watch;
    ASSERT_TRUE(bed.record_by_key(*kestrove, watch, 1));
    const std::string recording = last_recording(bed.bed.sim_->bus.get(), "bwc");
    ASSERT_FALSE(recording.empty());
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(bed.control().emit_signal("/com/norv/bwc/Prandel", KESTROVE_BATTERY_NAME, "LowPower"));
    ASSERT_TRUE(watch.wait(2, 10s)) << kestrove->tail(30);
    EXPECT_EQ(watch.texts(), (std::vector<std::string>{"on:Button", "off:Battery Low"}));
    EXPECT_EQ(watch.got()[0].uuid, watch.got()[1].uuid);
    EXPECT_EQ(group_of(recording), std::make_pair(std::string("Button"), std::string("Battery Low")));
    // Both recorders halted and destroyed at once, no plain stop.
    EXPECT_TRUE(h::wait_until([&] { return bed.bed.recording_calls("DestroyRecorder").size() == 2; }, 5s));
    EXPECT_EQ(bed.bed.recording_calls("HaltRecording").size(), 2u);
    EXPECT_TRUE(bed.bed.recording_calls("StopRecording").empty());
    EXPECT_TRUE(h::wait_until([] { return fs::exists(KESTROVE_OPSTATE_PERSIST_PATH); }, 5s));
    EXPECT_FALSE(fs::exists(KESTROVE_OPSTATE_RUN_PATH));
    // The clip is whole.
    const std::string dir = std::string(kestrove_bed::kCard) + "/current/" + recording;
    auto clip = bwc::sim::media::discover(dir + "/video/clip_0001.mkv");
    EXPECT_TRUE(clip.ok) << clip.text;
}

} // namespace
