// The camera's whole day with the installed programs wherever the camera has one. The evening
// before, docked, the controller pushed the companion-app configuration; the dock switch opens and
// the camera boots into operation. In the field: the battery service prandel on its gauge
// (umockdev) and power key, mellrane on the light sensor, stoval with the helmet camera's LED (no
// helmet camera attached), tolmund on gpsd and sim-gnss, vorlick on the fake BlueZ, sarvik, lumbrin
// and kestrove on the camera's keys with the position in its overlay. A key press records, drawing
// the holster records, the light falls; the phone pairs, bookmarks the first recording and fetches
// its clip (an audit row); a third recording ends on low battery. Then the dock switch closes: the
// audit tool writes the recording's audit file, the docking road offloads, and the controller's
// store holds every clip and the audit file decrypted equal to the card's, with a manifest listing
// each recording with its triggers, positions, bookmark and audit file.
#include "tests/road/companion.h"
#include "tests/road/field.h"
#include "tests/road/operation.h"

#include "companion/lumbrin/tests/audit_db.h"
#include "events.h"
#include "mellrane.h"
#include "sensor_mock.h"
#include "sim/bluez/fake_bluez.h"
#include "stoval_bed.h"
#include "testbed.h"
#include "tests/faults/upload_check.h"

#include <gmock/gmock.h>
#include <quortan.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

namespace bwc::road {
namespace {

namespace fs = std::filesystem;
namespace kdb = kestrove_daemon_bed;
namespace web = lumbrin::webbed;
using namespace std::chrono_literals;
using ::testing::Contains;

// The overlay's dynamic line as the video overlay reads it from the status cache.
std::string overlay_text()
{
    char buf[64] = {};
    int type = 0;
    int n = quortan_get_param("DYNAMIC_TEXT_IS1", "DYNAMIC_TEXT", buf, sizeof buf - 1, &type);
    return n < 0 ? "<unreadable>" : buf;
}

class Day : public CompanionRoad {
protected:
    Day()
    {
        // The real battery service runs: the phone reads its charge, not a simulated one.
        battery_stand_in = false;
        auto v = std::find(extra_sim_args.begin(), extra_sim_args.end(), "prandel.Capacity=uint32 67");
        if (v != extra_sim_args.end() && v != extra_sim_args.begin()) extra_sim_args.erase(v - 1, v + 1);
    }
    void SetUp() override
    {
        CompanionRoad::SetUp();
        if (HasFatalFailure()) return;
        // The recordings API behind the web server, for paired phones.
        web::write_file(std::string(web::kRun) + "/conf.d/recordings.conf",
                        "ScriptAlias \"/norv-cgi/bwc/recordings.cgi\" \"/usr/lib/cgi-bin/recordings\"\n"
                        "<Location \"/norv-cgi/bwc/recordings.cgi\">\n"
                        "    Require expr %{SSL_CLIENT_VERIFY} == 'SUCCESS'\n</Location>\n");
    }
    void TearDown() override
    {
        if (operation.kestrove) operation.kestrove->terminate(10s);
        for (auto* p : {&vorlick, &prandel, &mellrane})
            if (*p) (*p)->terminate(10s);
        stoval.reset();
        CompanionRoad::TearDown();
    }

    // After the reboot into operation, before the units that need them: the battery, light and
    // helmet services, the GNSS field, the holster's sensor and vorlick.
    void start_field()
    {
        auto p = battery.start({"/usr/bin/prandel", "-n"});
        ASSERT_TRUE(p);
        prandel = std::move(p);
        ASSERT_TRUE(prandel->wait_for_line("Initial battery capacity", 10s)) << prandel->tail(10);
        ASSERT_TRUE(harness::wait_for_bus_name(KESTROVE_BATTERY_NAME, 10s)) << prandel->tail(10);

        std::map<std::string, std::string> env;
        for (const auto& kv : devmock::child_env(devmock::map_value({{mellrane::dc::kDevicePath, sensor.device().socket_path()}}))) {
            auto eq = kv.find('=');
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        auto m = harness::Process::start({.argv = {"/usr/bin/mellrane"}, .env = env});
        ASSERT_TRUE(m) << m.error().message();
        mellrane = std::move(*m);
        ASSERT_TRUE(harness::wait_for_bus_name(mellrane::kBusName, 10s)) << mellrane->tail(10);
        stoval = std::make_unique<kdb::Stoval>();
        ASSERT_FALSE(HasFailure());

        ASSERT_NO_FATAL_FAILURE(field.start());

        auto fake = sim::FakeBluez::start();
        ASSERT_TRUE(fake) << fake.error().message();
        bluez = std::move(*fake);
        ASSERT_TRUE(bluez->add_adapter("hci0", "00:1A:7D:DA:71:13"));
        auto path = bluez->add_device("hci0", "C0:FF:EE:00:00:01", "YA H42", true);
        ASSERT_TRUE(path) << path.error().message();
        holster = *path;
        ASSERT_TRUE(bluez->set_layout(holster, sim::FakeBluez::sensor_layout(87)));
        mkdir("/run/bwc-vorlick", 0755);
        fs::create_directories("/var/spool/storage/SD_DISK/bwc-vorlick");
        auto v = harness::Process::start({.argv = {"/usr/bin/vorlick", "-d", "H42"}});
        ASSERT_TRUE(v) << v.error().message();
        vorlick = std::move(*v);
        ASSERT_TRUE(vorlick->wait_for_line("Connected to device 'H42'", 15s)) << vorlick->tail(10);
        // vorlick reads the sensor's device information before it asks for the holster state's
        // notifications: a state sent before then is lost.
        ASSERT_TRUE(harness::wait_until([&] { return bluez->count(std::string("StartNotify ") + sim::kHolsterState) >= 1; }, 10s))
            << vorlick->tail(10);
    }

    // The end of an action kestrove runs (keys stamped while one runs are dropped as stale).
    void handled(const char* action)
    {
        ASSERT_TRUE(operation.kestrove->wait_for_line(std::string("Action ") + action + "\\(.*handled", 10s))
            << operation.kestrove->tail(30);
    }

    // The recordings API from the phone.
    PhoneReply recordings(const std::string& method, const std::string& params)
    {
        return phone("/norv-cgi/bwc/recordings.cgi",
                     R"({"apiVersion": "1.1", "method": ")" + method + R"(", "params": )" + params + "}", 0);
    }

    power_test::Bed battery;
    mellrane::testing::SensorMock sensor{work.file("datacache")};
    std::unique_ptr<kdb::Stoval> stoval;
    Field field;
    std::unique_ptr<sim::FakeBluez> bluez;
    std::string holster;
    std::unique_ptr<harness::Process> prandel, mellrane, vorlick;
    Operation operation;
};

TEST_F(Day, FromTheUndockingToTheControllersStore)
{
    dock_and_push();
    ASSERT_FALSE(HasFatalFailure());
    undock();
    ASSERT_FALSE(HasFatalFailure());
    // Yesterday's docked folder stays on the card; today's offload is the one checked.
    fs::remove_all(card_folder());
    ASSERT_NO_FATAL_FAILURE(start_field());
    ASSERT_NO_FATAL_FAILURE(boot_operation(0));
    ASSERT_NO_FATAL_FAILURE(operation.start(*dev, work, "[kestrove]\noverlay_shows_location=true\n"));
    EXPECT_EQ(stoval->brightness(), "0") << "no helmet camera";
    kdb::TriggerWatch watch;
    GDBusConnection* bus = sim->bus.get();
    auto& k = *operation.kestrove;

    // A key press records; while it runs the overlay shows the position at its start.
    kdb::DaemonBed::tap(*dev, kdb::kMainKey);
    ASSERT_TRUE(watch.wait(1, 10s)) << k.tail(30);
    ASSERT_NO_FATAL_FAILURE(handled("start_recording"));
    const std::string first = kdb::last_recording(bus, "bwc");
    ASSERT_FALSE(first.empty());
    std::string shown;
    EXPECT_TRUE(harness::wait_until([&] {
        shown = overlay_text();
        return std::regex_match(shown, std::regex(R"(48\.1[0-9]{3},11\.5[0-9]{3})"));
    }, 10s)) << shown;
    std::this_thread::sleep_for(2s);
    kdb::DaemonBed::tap(*dev, kdb::kMainKey);
    ASSERT_TRUE(watch.wait(2, 10s)) << k.tail(30);
    ASSERT_NO_FATAL_FAILURE(handled("stop_recording"));
    EXPECT_TRUE(harness::wait_until([&] { return overlay_text() == "                "; }, 10s)) << overlay_text();
    // The overlay showed the group's start position (handed over in single precision).
    char want[64];
    g_snprintf(want, sizeof want, "%.4f,%.4f", double(std::stof(group_column(first, "gps_start_latitude"))),
               double(std::stof(group_column(first, "gps_start_longitude"))));
    EXPECT_EQ(shown, want);

    // The holster is drawn: vorlick asks for a recording; the main key stops it.
    ASSERT_TRUE(bluez->notify(holster, sim::kHolsterState, {2}));
    ASSERT_TRUE(watch.wait(3, 10s)) << vorlick->tail(10) << k.tail(30);
    ASSERT_NO_FATAL_FAILURE(handled("start_recording"));
    const std::string second = kdb::last_recording(bus, "bwc");
    std::this_thread::sleep_for(1s);
    kdb::DaemonBed::tap(*dev, kdb::kMainKey);
    ASSERT_TRUE(watch.wait(4, 10s)) << k.tail(30);
    ASSERT_NO_FATAL_FAILURE(handled("stop_recording"));

    // The light falls: mellrane lowers the intensity, kestrove the LEDs' brightness.
    ASSERT_TRUE(control().clear_calls());
    sensor.push(15000, 10000, 25);
    std::vector<std::string> brightness;
    EXPECT_TRUE(harness::wait_until([&] {
        brightness.clear();
        auto c = control().calls("com.norv.LEDController", "SetGlobalBrightness");
        if (c)
            for (const auto& call : *c) brightness.push_back(call.args.print());
        return !brightness.empty();
    }, 12s)) << mellrane->tail(10);
    EXPECT_EQ(brightness, std::vector<std::string>{"(uint32 80,)"});

    // The phone: the keys switch the access point on, the phone pairs, reads the status (the
    // battery service's charge), bookmarks the first recording and fetches its clip.
    ASSERT_NO_FATAL_FAILURE(switch_on());
    ASSERT_FALSE(phone_lease().empty());
    PhoneReply t = phone("/norv-cgi/bwc/pairing.cgi", phone::token_body(), -1);
    ASSERT_EQ(t.status, 200) << t.body;
    EXPECT_EQ(t.data_int("code"), 1);
    PhoneReply p = phone("/norv-cgi/bwc/pairing.cgi", phone::pair_body("Ab12cd"), 0);
    ASSERT_EQ(p.status, 200) << p.body;
    EXPECT_EQ(p.data_text("status"), "accepted") << p.body;
    PhoneReply s = phone("/norv-cgi/bwc/status.cgi", web::api("getStatus"), 0);
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(s.data_int("batteryLevel"), 50) << s.body;

    const std::string group = group_column(first, "id");
    PhoneReply b = recordings("createBookmark", R"({"record_id": )" + group +
                                                    R"(, "start_time": "2026-12-28T09:30:00Z", "description": "at the gate"})");
    ASSERT_EQ(b.status, 200) << b.body;
    EXPECT_GE(b.data_int("created_bookmark_id"), 1) << b.body;

    PhoneReply a = phone("/norv-cgi/bwc/access.cgi", web::api("streaming"), 0);
    ASSERT_EQ(a.status, 200) << a.body;
    const std::string fetched = work.file("fetched.mkv");
    const std::string clip = std::string(sim::recorder::kCurrent) + "/" + first + "/video/clip_0001.mkv";
    PhoneReply m = phone("/playback/exportrecording.cgi?recordingid=" + first, "", 0,
                         {"NORV-TRESK: " + a.data_text("sessionToken")}, fetched);
    ASSERT_EQ(m.status, 200) << web::read_file(std::string(web::kRun) + "/error.log");
    EXPECT_EQ(sha256_file(fetched), sha256_file(clip));
    EXPECT_TRUE(harness::wait_until([&] {
        return lumbrin::testing::query_live_db("SELECT count(*) FROM audit WHERE user = '" + web::user_of(0) +
                                               "' AND recording_id = '" + first + "'") == "1";
    }, 10s));
    EXPECT_EQ(stop_lumbrin(), 0);

    // A third recording; the charge falls to 1 %: the battery service warns and signals low power,
    // which ends the recording as "Battery Low".
    ASSERT_TRUE(control().clear_calls());
    kdb::DaemonBed::tap(*dev, kdb::kMainKey);
    ASSERT_TRUE(watch.wait(5, 10s)) << k.tail(30);
    ASSERT_NO_FATAL_FAILURE(handled("start_recording"));
    const std::string third = kdb::last_recording(bus, "bwc");
    std::this_thread::sleep_for(1s);
    power_test::Recorder signals(bus, KESTROVE_BATTERY_NAME, "/com/norv/bwc/Prandel");
    battery.gauge("capacity", "1");
    std::ofstream("/run/prandel/capacity_changed", std::ios::trunc) << "1\n";
    const auto got = signals.take(4);
    EXPECT_THAT(got, Contains("LowPowerWarning(4,)"));
    EXPECT_THAT(got, Contains("LowPower"));
    ASSERT_TRUE(watch.wait(6, 10s)) << prandel->tail(10) << k.tail(30);
    EXPECT_EQ(watch.texts(), (std::vector<std::string>{"on:Button", "off:Button", "on:Holster", "off:Button",
                                                       "on:Button", "off:Battery Low"}));
    EXPECT_TRUE(harness::wait_until([] { return fs::exists(KESTROVE_OPSTATE_PERSIST_PATH); }, 5s));

    // The dock switch closes with the field's programs running; the reboot ends them, and the
    // audit tool writes the audit file of the fetched recording before the docking road offloads
    // the day.
    ASSERT_NO_FATAL_FAILURE(dock());
    operation.stop();
    EXPECT_TRUE(vorlick->terminate(10s).success()) << vorlick->tail(10);
    vorlick.reset();
    ASSERT_NO_FATAL_FAILURE(field.end_tolmund());
    size_t tracks = 0;
    for (const auto& e : fs::directory_iterator(kGpsFolder)) tracks += e.path().extension() == ".gpx";
    EXPECT_EQ(tracks, 1u) << "the day's GPX track in the recording folder";
    EXPECT_TRUE(sarvik->terminate(10s).success()) << sarvik->tail(20);
    sarvik.reset();
    auto audit_run = sim::recorder::run_caldimo();
    ASSERT_TRUE(audit_run) << audit_run.error().message();
    ASSERT_TRUE(audit_run->status.success()) << audit_run->err();
    const std::string audit = "audit/" + std::string(kSerial) + "_" + first;
    originals = take_originals(sim::recorder::kCurrent);
    // The scrubbing recorder's clips stay out of the offload unless the session asks for them.
    const std::set<std::string> scrubbing = scrubbing_files(originals, sim::recorder::kCurrent);
    std::set<std::string> kept;
    for (const auto& [rel, o] : originals)
        if (!scrubbing.count(rel)) kept.insert(rel);
    EXPECT_EQ(kept, (std::set<std::string>{first + "/video/clip_0001.mkv", second + "/video/clip_0001.mkv",
                                           third + "/video/clip_0001.mkv", audit + ".audit"}));

    const std::string id = connect_docked(server.port());
    ASSERT_FALSE(id.empty());
    for (const auto& rel : scrubbing) originals.erase(rel);
    request_offload(id);
    ASSERT_TRUE(wait_offload_done(id, 60000)) << logs();
    everything_arrived();

    // The manifest: each recording with its triggers, a position on the day's track at both ends,
    // the bookmark and the audit file of the first.
    auto listed = manifest_recordings(store(manifest_rel()));
    std::map<std::string, std::vector<std::string>> table;
    for (const auto& r : listed) {
        table[r.recording] = {r.on, r.off, std::to_string(r.bookmarks.size()), r.audit};
        expect_on_the_track(r.on_location);
        expect_on_the_track(r.off_location);
    }
    EXPECT_EQ(table, (std::map<std::string, std::vector<std::string>>{
                         {first, {"Button", "Button", "1", audit + ".json"}},
                         {second, {"Holster", "Button", "0", ""}},
                         {third, {"Button", "Battery Low", "0", ""}}}))
        << slurp(store(manifest_rel()));

    // The audit file at the controller, decrypted: the phone's fetch of the first recording.
    const std::string stored = store(folder + "/" + audit + ".json");
    const std::string plain = work.file("audit.json");
    ASSERT_TRUE(upload_check::decrypt(stored, stored + ".key", key_pem, plain));
    json_error_t je;
    json_t* doc = json_load_file(plain.c_str(), 0, &je);
    ASSERT_TRUE(doc) << je.text << slurp(plain);
    EXPECT_STREQ(json_string_value(json_object_get(doc, "ResourceID")), first.c_str()) << slurp(plain);
    json_t* entries = json_object_get(doc, "Entries");
    ASSERT_EQ(json_array_size(entries), 1u) << slurp(plain);
    json_t* e = json_array_get(entries, 0);
    EXPECT_STREQ(json_string_value(json_object_get(e, "Type")), "LDX_ACCESS_RECORDING");
    EXPECT_STREQ(json_string_value(json_object_get(e, "InternalUserID")), web::user_of(0).c_str());
    json_decref(doc);
}

} // namespace
} // namespace bwc::road
