// The camera's GNSS in the field for the road tests: sim-gnss on a pty over "/dev/ttyS0", Debian's
// gpsd on it and the installed tolmund on umockdev's power files (gnss/tolmund/tests), its track
// in the recording folder. The simulated platform runs already.
#pragma once

#include "bus_peer.h"
#include "recdb/schema/recdb_schema.h"
#include "gpsd_rig.h"
#include "receiver_rig.h"
#include "sim/gnss/client.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

namespace bwc::road {

inline constexpr const char* kGpsFolder = "/var/spool/storage/SD_DISK/current/gps/";

// One column of a recording group in sarvik's live database ("<none>" for no row or NULL).
inline std::string group_column(const std::string& recording, const std::string& column)
{
    auto db = recdb::open_reader("/tmp/bwc.db");
    if (!db) return "<" + db.error().message() + ">";
    auto v = recdb::query_text(db->get(), "SELECT " + column + " FROM recording_groups_v2 WHERE recording_id_bwc = ?",
                               {std::string_view(recording)});
    if (!v) return "<" + v.error().message() + ">";
    return *v ? **v : "<none>";
}

// A manifest's location ("latitude longitude eph time") on the field's track, taken today.
inline void expect_on_the_track(const std::string& location)
{
    SCOPED_TRACE(location);
    std::istringstream in(location);
    double lat = 0, lon = 0;
    long eph = -1, when = 0;
    ASSERT_TRUE(in >> lat >> lon >> eph >> when);
    EXPECT_GT(lat, 48.1);
    EXPECT_LT(lat, 48.2);
    EXPECT_NEAR(lon - 11.5, 2 * (lat - 48.1), 1e-5);
    EXPECT_GE(eph, 0);
    EXPECT_NEAR(double(when), double(time(nullptr)), 600);
}

struct Field {
    tolmund::testing::ReceiverRig rig;
    sim::gnss::Client receiver;
    tolmund::testing::GpsdRig gps;
    std::unique_ptr<harness::Process> tolmund;

    // tolmund's settings: on, keeping the receiver powered while the camera records, the track in
    // the recording folder's "gps" directory (where the camera's settings put it).
    static std::string tolmund_cfg()
    {
        return std::string("[RUNNING_CONF]\ngps_mmi_enabled=true\ngps_enabled=true\ncamera_recording_monitor=true\n"
                           "gps_assist_enabled=false\n[GPX_CONF]\ngps_record_period=300\ngps_folder=") +
               kGpsFolder +
               "\n[SYNC_RECORDING]\ngps_sync_interval=31\ngps_sync_duration=30\ngps_record_interval=5\n"
               "gps_download_duration=2\ngps_db_dump_interval=300\n";
    }

    // The receiver with a good 3D fix on a track that moves north-east from 48.1, 11.5 with every
    // fix (five a second, fix times running ahead of the clock), gpsd, and tolmund once it serves
    // the fix. Call with ASSERT_NO_FATAL_FAILURE.
    void start()
    {
        using namespace std::chrono_literals;
        std::filesystem::create_directories(kGpsFolder);
        ASSERT_NO_FATAL_FAILURE(rig.start_receiver());
        ASSERT_TRUE(receiver.time(double(time(nullptr))));
        ASSERT_TRUE(receiver.position(48.1, 11.5, 520));
        ASSERT_TRUE(receiver.step(0.00001, 0.00002));
        ASSERT_TRUE(receiver.hdop(1));
        ASSERT_TRUE(receiver.mode(3));
        ASSERT_NO_FATAL_FAILURE(gps.start_gpsd());
        ASSERT_NO_FATAL_FAILURE(gps.power_lines(receiver));
        ASSERT_TRUE(g_file_set_contents("/etc/tessor/tolmund.cfg", tolmund_cfg().c_str(), -1, nullptr));
        auto t = harness::Process::start({.argv = {"/usr/bin/tolmund"}, .env = gps.daemon_env()});
        ASSERT_TRUE(t) << t.error().message();
        tolmund = std::move(*t);
        ASSERT_TRUE(harness::wait_until([] { return tolmund::testing::get_all()["recording"] == "b true"; }, 30s, 200ms))
            << tolmund->tail(20);
    }

    // Ends tolmund as the docking's reboot does: its open track is moved into the GPX folder.
    void end_tolmund()
    {
        using namespace std::chrono_literals;
        ASSERT_TRUE(tolmund->signal(SIGTERM));
        auto st = tolmund->wait(20s);
        ASSERT_TRUE(st) << tolmund->tail(20);
        EXPECT_TRUE(st->success()) << st->describe() << tolmund->tail(20);
        tolmund.reset();
    }

    ~Field()
    {
        if (tolmund) tolmund->terminate(std::chrono::seconds(20));
    }
};

} // namespace bwc::road
