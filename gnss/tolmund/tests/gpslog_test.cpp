// The GPX track writer on the manual clock, inside the sandbox (so that a test may mount a tiny or
// read-only file system). Fixes go into the store's queue as the fix handler queues them; every
// file is read back by xmllint, gpsbabel and gpxpy.
#include "fake_gpsd.h"
#include "gpslog.h"
#include "gpx_check.h"
#include "service.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace h = bwc::harness;
using namespace tolmund;
using tolmund::testing::ReadPoint;
using tolmund::testing::read_outside;

namespace {

// Drives the GPX recorder through whole recordings and checks the file it leaves behind, both as
// text and as points. A test usually calls make_store(), then start(), which opens a file in tmp_,
// then queue() for its fixes, and stop(), which returns the path where the file ended up. start(),
// queue() and stop() dereference store_, so make_store() has to come first. Time stands still
// until a test advances clock_, so file names and periodic writes are predictable, and two
// recordings can begin in the same second.
constexpr int64_t kT0 = 1700000000;  // 2023-11-14T22:13:20Z
// Metres per degree of latitude on gpsd's earth model (near enough for the 2 m steps below).
constexpr double kMetresPerDegree = 6378137.0 * M_PI / 180.0;

// Reads a whole file. One that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> files_in(const std::string& dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared with fixed
    // lists. '-' sorts before '.', which puts "_log-1.gpx" ahead of "_log.gpx".
    std::sort(out.begin(), out.end());
    return out;
}

// Builds a 3D fix unless told otherwise. A NAN altitude stands for a fix without one, and the
// constant eph of 4.5 appears as 4.500000 in the golden text.
FixRecord fix_at(int64_t t, double lat = 48.0, double lon = 11.0, double alt = 500.0, int mode = 3)
{
    FixRecord f;
    f.time = t;
    f.mode = mode;
    f.latitude = lat;
    f.longitude = lon;
    f.altitude = alt;
    f.eph = 4.5;
    std::snprintf(f.device, sizeof f.device, "/dev/ttyS0");
    return f;
}

class Writer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // File names carry local time, so the zone is pinned for each test. This also undoes the
        // Berlin setting of the clock change test when tests share a process.
        setenv("TZ", "UTC", 1);
        tzset();
        ASSERT_TRUE(gpsd_.ok());
        auto c = GpsClient::create();
        ASSERT_TRUE(c) << c.error().message();
        gpsc_ = std::move(*c);
        tmp_ = dir_.file("tmp");
        folder_ = dir_.file("card/current/gps");
        // The temporary directory is created here but the target folder is not: the recorder has
        // to make that itself, parents included.
        fs::create_directories(tmp_);
    }
    void TearDown() override
    {
        // The store goes first, so that it no longer exists when the file systems beneath its
        // files are detached.
        store_.reset();
        // Last mounted, first unmounted, so a mount lying inside another goes before its parent.
        // MNT_DETACH lets the unmount succeed even while something still holds a file open there.
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    }

    void make_store(uint32_t distance = 0, uint32_t time = 1, std::string folder = "")
    {
        // One manual clock serves both clock parameters, so a single advance() moves them
        // together. An empty folder argument selects folder_.
        auto s = FixStore::init(folder.empty() ? folder_ : folder, distance, time, *gpsc_, mmi_,
                                clock_, clock_, GpxPaths{tmp_, dir_.file("default/gps/")});
        ASSERT_TRUE(s) << s.error().message();
        store_ = std::move(*s);
    }
    void mount_tmpfs(const std::string& at, const char* options, unsigned long flags = 0)
    {
        fs::create_directories(at);
        ASSERT_EQ(mount("tmpfs", at.c_str(), "tmpfs", flags, options), 0) << strerror(errno);
        // Noted after the mount has succeeded, so TearDown() does not try to unmount a directory
        // where nothing was mounted.
        mounts_.push_back(at);
    }
    void queue(const FixRecord& f)
    {
        // The queue is shared with the store's own code and is touched under its mutex, here and
        // where a test inspects it.
        std::lock_guard l(store_->mutex);
        store_->queue.emplace_back(f);
    }
    std::string start()
    {
        std::string path;
        auto r = gps_fix_start_recording(*store_, &path);
        EXPECT_TRUE(r) << r.error().message();
        return path;
    }
    // Returns where the file lies after the finish. That is the temporary path when the move
    // failed, which still counts as success.
    std::string stop()
    {
        std::string path;
        auto r = gps_fix_stop_recording(*store_, &path);
        EXPECT_TRUE(r) << r.error().message();
        return path;
    }

    tolmund::testing::FakeGpsdTcp gpsd_;
    std::unique_ptr<GpsClient> gpsc_;
    Mmi mmi_;  // not set up: no LED calls
    bwc::ManualClock clock_{bwc::WallTime(std::chrono::seconds(kT0))};
    h::TempDir dir_;
    std::string tmp_, folder_;
    // Declared after the client, the LED object and the clock it was given, so it is also
    // destroyed before them.
    std::unique_ptr<FixStore> store_;
    std::vector<std::string> mounts_;
};

TEST_F(Writer, GoldenFileMovedOntoAnotherFileSystem)
{
    // The card is a file system of its own: the move copies, flushes and renames.
    mount_tmpfs(dir_.file("card"), "mode=0755");
    make_store();
    std::string temp = start();
    EXPECT_EQ(temp, tmp_ + "/20231114_221320_log.gpx");
    struct stat st;
    ASSERT_EQ(stat(temp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    queue(fix_at(kT0 + 1, 48.137154, 11.576124, 519.25));
    // The missing altitude drops the ele element. The next fix has mode 1 and still becomes a
    // point, with its altitude and "none" as the fix type.
    queue(fix_at(kT0 + 2, 48.137160, -11.5, NAN, 2));
    queue(fix_at(kT0 + 3, -33.5, 151.25, -2.5, 1));
    std::string moved = stop();
    EXPECT_EQ(moved, folder_ + "/20231114_221320_log.gpx");
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(files_in(folder_), std::vector<std::string>{"20231114_221320_log.gpx"});
    ASSERT_EQ(stat(moved.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    // Folders are made with 0660 (less the umask), as on the camera.
    mode_t mask = umask(0);
    // The mask can be read only by setting it, so the old value goes straight back. With a mask of
    // 022, for example, the folder is expected to have 0640.
    umask(mask);
    ASSERT_EQ(stat(folder_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u & ~mask);

    // Compared byte for byte, indentation included. The metadata time is the start of the
    // recording (22:13:20), not the first fix a second later.
    EXPECT_EQ(slurp(moved), R"(<?xml version="1.0" encoding="utf-8"?>
<gpx version="1.1" creator="BWC_ublox_GPSd_log"
        xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
        xmlns="http://www.topografix.com/GPX/1/1"
        xsi:schemaLocation="http://www.topografix.com/GPX/1/1
        http://www.topografix.com/GPX/1/1/gpx.xsd">
 <metadata>
  <time>2023-11-14T22:13:20Z</time>
 </metadata>
 <trk>
  <src>BWC_ublox_GPSd_log</src>
  <trkseg>
   <trkpt lat="48.137154" lon="11.576124">
    <eph>4.500000</eph>
    <ele>519.250000</ele>
    <time>2023-11-14T22:13:21Z</time>
    <fix>3d</fix>
   </trkpt>
   <trkpt lat="48.137160" lon="-11.500000">
    <eph>4.500000</eph>
    <time>2023-11-14T22:13:22Z</time>
    <fix>2d</fix>
   </trkpt>
   <trkpt lat="-33.500000" lon="151.250000">
    <eph>4.500000</eph>
    <ele>-2.500000</ele>
    <time>2023-11-14T22:13:23Z</time>
    <fix>none</fix>
   </trkpt>
  </trkseg>
 </trk>
</gpx>
)");
    // In the ele column "none" means the element is absent. In the fix column it can also be the
    // literal text, as for the third point.
    auto points = read_outside(moved);
    EXPECT_EQ(points, (std::vector<ReadPoint>{
                          {0, kT0 + 1, "48.137154", "11.576124", "519.250000", "3d"},
                          {0, kT0 + 2, "48.137160", "-11.500000", "none", "2d"},
                          {0, kT0 + 3, "-33.500000", "151.250000", "-2.500000", "none"}}));
}

TEST_F(Writer, AFileFinishedBeforeAnyFixHoldsOneEmptyTrack)
{
    make_store();
    start();
    std::string moved = stop();
    std::string text = slurp(moved);
    // The header and the closing tags are written at the finish even when no fix arrived, so the
    // file stays well-formed.
    EXPECT_NE(text.find(" </metadata>\n <trk>\n  <src>BWC_ublox_GPSd_log</src>\n  <trkseg>\n  </trkseg>\n </trk>\n</gpx>\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(read_outside(moved).empty());
}

// Which fixes become points, and in which tracks: times (seconds after kT0) and 2 m steps north.
TEST_F(Writer, TracksAndFilters)
{
    struct Case {
        const char* what;
        uint32_t distance, time;
        std::vector<int> times;
        double step_m;                            // northwards per fix
        std::vector<std::vector<int>> tracks;     // the times written, per track
    };
    std::vector<int> ten_s;
    for (int i = 0; i <= 10; ++i) ten_s.push_back(i);
    std::vector<int> twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back(i);
    // A gap of 10 s stays in one track and 11 s (10 to 21) opens another, as does any step back in
    // time. With the 10 m filter, four steps of 2.01 m give 8.04 m and are skipped, while five
    // give 10.05 m and are written. The extra centimetre keeps rounding from deciding the case. A
    // repeated time is 0 s after the last point, so the 1 s filter drops it.
    const Case cases[] = {
        {"1 s spacing, default filters", 0, 1, twenty, 0, {twenty}},
        {"gaps of 10 and 11 s", 0, 1, {0, 10, 21, 22}, 0, {{0, 10}, {21, 22}}},
        {"1 s back", 0, 1, {0, 1, 2, 1, 2}, 0, {{0, 1, 2}, {1, 2}}},
        {"10 m filter, 2 m steps", 10, 0, ten_s, 2.01, {{0, 5, 10}}},
        {"5 s filter at 1 Hz", 0, 5, ten_s, 0, {{0, 5, 10}}},
        {"equal times with the 1 s filter", 0, 1, {0, 0, 1, 1, 2}, 0, {{0, 1, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, make_store() would set up the new store while the old one was still alive.
        store_.reset();
        make_store(c.distance, c.time);
        start();
        for (size_t i = 0; i < c.times.size(); ++i)
            queue(fix_at(kT0 + c.times[i], 48.0 + c.step_m * static_cast<double>(i) / kMetresPerDegree));
        std::string moved = stop();
        std::vector<std::vector<int>> got;
        for (const ReadPoint& p : read_outside(moved)) {
            // Grows the list to the track number read back. A track without points would show up
            // as an empty entry and fail the comparison.
            if (p.track >= static_cast<int>(got.size())) got.resize(p.track + 1);
            got[p.track].push_back(static_cast<int>(p.time - kT0));
        }
        EXPECT_EQ(got, c.tracks);
        fs::remove(moved);
    }
}

TEST_F(Writer, PollWritesAfter60sOr15Entries)
{
    make_store();
    std::string temp = start();
    for (int i = 1; i <= 13; ++i) queue(fix_at(kT0 + i));  // 14 entries with position 0
    clock_.advance(50s);
    // 14 entries and 50 s are both under their limits. file_size() throws for a missing file, so 0
    // means the file exists but not even its header has been written.
    EXPECT_EQ(fs::file_size(temp), 0u);
    clock_.advance(10s);  // 60 s
    std::string after_minute = slurp(temp);
    EXPECT_EQ(std::count(after_minute.begin(), after_minute.end(), '\n') > 0, true);
    EXPECT_NE(after_minute.find("2023-11-14T22:13:33Z"), std::string::npos);
    {
        std::lock_guard l(store_->mutex);
        // A write leaves the newest fix in the queue as position 0. It is already in the file, and
        // it counts towards the next 15 entries.
        ASSERT_EQ(store_->queue.size(), 1u);
        EXPECT_EQ(store_->queue[0]->time, kT0 + 13);
    }
    for (int i = 14; i <= 27; ++i) queue(fix_at(kT0 + i));  // 15 entries with position 0
    // Just 10 s have passed since the last write, so it is the count of 15 that triggers this one.
    clock_.advance(10s);
    EXPECT_NE(slurp(temp).find("2023-11-14T22:13:47Z"), std::string::npos);
    std::string moved = stop();
    auto points = read_outside(moved);
    // 13 and 14 fixes make 27: the one kept in the queue was not written twice.
    ASSERT_EQ(points.size(), 27u);
    EXPECT_EQ(points.back().time, kT0 + 27);
}

TEST_F(Writer, TheFixesOfAFinishedFileDoNotComeAgain)
{
    make_store(0, 5);
    start();
    for (int i = 0; i <= 6; ++i) queue(fix_at(kT0 + i));
    std::string first = stop();
    start();
    // 7 is within 5 s of the last written fix (5): skipped; 10 is not; 11 s after 6 would split.
    for (int i : {7, 10, 17}) queue(fix_at(kT0 + i));
    // Started in the same second: the folder keeps both under two names.
    std::string second = stop();
    ASSERT_NE(first, second);
    auto a = read_outside(first), b = read_outside(second);
    std::vector<long long> ta, tb;
    for (auto& p : a) ta.push_back(p.time - kT0);
    for (auto& p : b) tb.push_back(p.time - kT0);
    // With the 5 s filter, fixes 0 to 6 leave points at 0 and 5. Fix 6 was queued but never
    // written.
    EXPECT_EQ(ta, (std::vector<long long>{0, 5}));
    EXPECT_EQ(tb, (std::vector<long long>{10, 17}));
    EXPECT_EQ(b.back().track, 0);  // 17 comes 7 s after 10: no split
}

TEST_F(Writer, AutumnClockChangeKeepsBothFiles)
{
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // 2023-10-29 00:30 UTC is 02:30 summer time; an hour later it is 02:30 again.
    clock_ = bwc::ManualClock(bwc::WallTime(std::chrono::seconds(1698539400)));
    // The store is built after the clock has been replaced, so it starts on the Berlin date.
    make_store();
    start();
    queue(fix_at(1698539401));
    std::string first = stop();
    clock_.advance(3600s);
    start();
    queue(fix_at(1698543001));
    std::string second = stop();
    // Both local start times read 02:30:00, so the later recording gets the suffix and the first
    // file survives.
    EXPECT_EQ(files_in(folder_),
              (std::vector<std::string>{"20231029_023000_log-1.gpx", "20231029_023000_log.gpx"}));
    EXPECT_EQ(read_outside(first).at(0).time, 1698539401);
    EXPECT_EQ(read_outside(second).at(0).time, 1698543001);
}

TEST_F(Writer, AFullTemporaryDirectoryIsReportedAtTheFinish)
{
    mount_tmpfs(tmp_, "size=4k,mode=0755");
    make_store();
    std::string temp = start();
    // A point takes about 160 bytes, so 60 of them need over 9000 bytes where 4096 are available.
    for (int i = 1; i <= 60; ++i) queue(fix_at(kT0 + i));
    clock_.advance(10s);  // the poll fails and stops
    EXPECT_EQ(clock_.pending(), 0u);
    for (int i = 61; i <= 65; ++i) queue(fix_at(kT0 + i));
    std::string where;
    auto r = gps_fix_stop_recording(*store_, &where);
    ASSERT_FALSE(r);
    // rfind() with position 0 tests for a prefix: the failed point comes first in the message, and
    // the failure to finalize follows it.
    EXPECT_EQ(r.error().message().rfind("Internal error detected (unable to write GPX point, ", 0), 0u)
        << r.error().message();
    EXPECT_NE(r.error().message().find("GPX file may be unusable. unable to finalize fix data: "),
              std::string::npos)
        << r.error().message();
    EXPECT_NE(r.error().message().find("No space left on device"), std::string::npos);
    // An unfinished file never reaches the folder.
    EXPECT_TRUE(files_in(folder_).empty());
    EXPECT_TRUE(fs::exists(temp));
    // The error is reported once.
    start();
    // Starting again works on the full file system because no data is written at that moment, and
    // it clears the error kept from the previous recording.
    EXPECT_FALSE(store_->write_error);
}

TEST_F(Writer, WhereTheFileGoes)
{
    std::string not_a_dir = dir_.file("plain-file");
    std::ofstream(not_a_dir) << "x";
    // A read-only mount refuses new folders even to root, whom permission bits would not stop.
    mount_tmpfs(dir_.file("ro"), "mode=0755", MS_RDONLY);
    struct Case {
        const char* what;
        std::string folder;
        std::string expect_dir;  // empty: the file stays in the temporary directory
    };
    const Case cases[] = {
        {"folder path is a file: the default folder", not_a_dir, dir_.file("default/gps")},
        {"an unwritable folder: the file stays in place", dir_.file("ro/gps"), ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store_.reset();
        make_store(0, 1, c.folder);
        // Gives the two cases different start seconds and therefore different file names.
        clock_.advance(1s);
        std::string temp = start();
        queue(fix_at(kT0 + 100 + n++));
        std::string where = stop();
        if (c.expect_dir.empty()) {
            EXPECT_EQ(where, temp);
            EXPECT_TRUE(fs::exists(temp));
            EXPECT_EQ(read_outside(temp).size(), 1u);
        } else {
            EXPECT_EQ(fs::path(where).parent_path(), fs::path(c.expect_dir));
            EXPECT_FALSE(fs::exists(temp));
            EXPECT_EQ(read_outside(where).size(), 1u);
        }
    }
    // Falling back to the default folder must leave the file that occupies the configured path
    // untouched.
    EXPECT_EQ(slurp(not_a_dir), "x");
}

TEST_F(Writer, StartAndFinishRefuseTheWrongState)
{
    make_store();
    // The path argument is optional, and both refusals here are checked without it.
    auto none = gps_fix_stop_recording(*store_);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(kGpxDomain, kGpxErrorNoRecording));
    EXPECT_EQ(none.error().message(), "no currently ongoing recording");
    std::string temp = start();
    // The refused start leaves the running recording intact, and the stop() further down still
    // finishes it.
    auto twice = gps_fix_start_recording(*store_);
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().is(kGpxDomain, kGpxErrorOngoing));
    EXPECT_EQ(twice.error().message(), "recording of '" + temp + "' already ongoing");
    // A name taken in the temporary directory (a file a failed move left behind) is kept.
    stop();
    // The finished file has moved away and the clock has not advanced, so this puts a file on
    // exactly the name the next start would choose.
    std::ofstream(tmp_ + "/20231114_221320_log.gpx") << "left behind";
    std::string again = start();
    EXPECT_EQ(again, tmp_ + "/20231114_221320_log-1.gpx");
    EXPECT_EQ(slurp(tmp_ + "/20231114_221320_log.gpx"), "left behind");
}

} // namespace
