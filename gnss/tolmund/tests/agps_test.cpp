// Assistance upload and database dump against a stand-in gpsd port on the manual clock: file
// choice by modification time, today's offline data one frame per ACK, the command size limit,
// hex decoding, progress texts, the dump's poll, readiness checks and save.
#include "agps.h"

#include "debug_log.h"
#include "sim/gnss/client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using bwc::sim::gnss::to_hex;
using bwc::sim::gnss::ubx_frame;
namespace fs = std::filesystem;

namespace tolmund {
namespace {

// 2026-12-28 12:00:00 UTC.
constexpr int64_t kNow = 1798459200;

// Stands in for the gpsd connection: it records the commands sent and hands receiver lines to the
// subscribed callback. Uploads send from another thread than the test, so the commands and the
// callback are guarded by the mutex, and each send wakes wait_command().
class FakePort final : public AssistPort {
public:
    bwc::Result<GpsClient::Handle> subscribe(GpsClient::LineCallback cb) override
    {
        std::lock_guard<std::mutex> l(m);
        ++subscriptions;
        callback = std::move(cb);
        return reinterpret_cast<GpsClient::Handle>(&callback);
    }
    void unsubscribe(GpsClient::Handle& h) override
    {
        std::lock_guard<std::mutex> l(m);
        ++unsubscriptions;
        callback = nullptr;
        h = nullptr;
    }
    bwc::Status open() override
    {
        if (fail_open) return bwc::fail("refused");
        return {};
    }
    bwc::Status send(const char* bytes, size_t n) override
    {
        std::lock_guard<std::mutex> l(m);
        commands.emplace_back(bytes, n);
        cv.notify_all();
        return {};
    }
    void close() override {}
    // A line as the reader thread delivers it (the caller is not inside a library call).
    void line(const std::string& text)
    {
        // The callback is copied under the lock and called without it, because it may lead back
        // into unsubscribe() or send(), which lock the same non-recursive mutex.
        GpsClient::LineCallback cb;
        {
            std::lock_guard<std::mutex> l(m);
            cb = callback;
        }
        ASSERT_TRUE(cb) << "no route";
        cb(text, kCategoryUbx);
    }
    // Waits for the n-th command (0-based) and returns it.
    std::string wait_command(size_t n)
    {
        // Returns at once if the command has already been sent. After 5 s without it the result is
        // empty, which upload_all() takes as the end of the upload.
        std::unique_lock<std::mutex> l(m);
        if (!cv.wait_for(l, 5s, [&] { return commands.size() > n; })) return {};
        return commands[n];
    }
    size_t count()
    {
        std::lock_guard<std::mutex> l(m);
        return commands.size();
    }

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> commands;
    GpsClient::LineCallback callback;
    int subscriptions = 0, unsubscriptions = 0;
    bool fail_open = false;
};

// The UBX bytes of a "&/dev/ttyS0=<hex>\0" command.
std::string command_bytes(const std::string& cmd)
{
    // The prefix is 12 characters: the ampersand, ten for the device path and the equals sign. The
    // closing zero byte is dropped before decoding, as it is not a hex digit.
    std::string hex = cmd.substr(12);
    if (!hex.empty() && hex.back() == '\0') hex.pop_back();
    return gps_assist_str2hex(hex);
}

// Builds the receiver's answer to a frame. Byte 3 repeats the frame's message id and bytes 4 to 7
// its first four payload bytes, which start at offset 6 behind the header, so the answer names the
// frame it belongs to. With used false, byte 0 is zero, a refusal, and byte 2 holds the reason.
std::string ack_line(const std::string& frame, bool used = true, int info = 0)
{
    std::string p(8, '\0');
    p[0] = used ? 1 : 0;
    p[2] = char(info);
    p[3] = frame[3];
    for (size_t i = 0; i < 4; ++i) p[4 + i] = frame[6 + i];
    return to_hex(ubx_frame(0x13, 0x60, p));
}

// One satellite's offline frame for one day. The year is stored from 2000, so 2026-12-28 becomes
// 26, 12, 28 in bytes 4 to 6.
std::string ano(int y, int m, int d, int sv)
{
    std::string p(76, '\0');
    p[2] = char(sv);
    p[4] = char(y - 2000);
    p[5] = char(m);
    p[6] = char(d);
    return ubx_frame(0x13, 0x20, p);
}

// A database frame whose payload bytes all equal n, so that tests can tell frames apart and check
// their order.
std::string dbd(int n, size_t size = 20) { return ubx_frame(0x13, 0x80, std::string(size, char(n))); }

void write_file(const std::string& path, const std::string& bytes, int64_t mtime)
{
    std::ofstream(path, std::ios::binary) << bytes;
    // The modification time is set by hand because file ages are measured against the manual
    // clock, which starts at kNow, not against real time.
    timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own directory tree, port and manual clock. The database directory is left
// out of SetUp(): tests that need one create it, and the first dump test relies on its absence to
// check the mode it is created with.
class AssistTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        debug_set_mode(0);
        char tmpl[] = "/tmp/agps-test-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        root = tmpl;
        fs::create_directories(root + "/tmp");
        paths.database_dir = root + "/etc/bwc/gnss";
        paths.offline_file = root + "/etc/bwc/offline.agnss";
        paths.temp_dir = root + "/tmp";
        fs::create_directories(root + "/etc/bwc");
    }
    void TearDown() override
    {
        // Comes before the removal, since destroying the assistant can still save a pending dump
        // into the tree.
        assist.reset();
        fs::remove_all(root);
    }
    void make(std::chrono::milliseconds wait = 5000ms)
    {
        Assist::Options o;
        o.paths = paths;
        o.upload_wait = wait;
        o.upload_pause = 1ms;
        // The manual clock serves both as clock and as timer source, so advance() fires the dump's
        // timers. The wait for an acknowledgement runs in real time instead, which is why a test
        // can ask for a shorter one.
        auto a = Assist::init(port, clock, clock, o);
        ASSERT_TRUE(a) << a.error().message();
        assist = std::move(*a);
    }
    // Uploads and acknowledges every frame; returns the frames the receiver got.
    std::vector<std::string> upload_all()
    {
        std::vector<std::string> frames;
        auto s = assist->data_upload();
        EXPECT_TRUE(s) << s.error().message();
        if (!s) return frames;
        // Frames go out one per acknowledgement, so each must be answered before the next can
        // appear. The idle check with 0 ms only polls; if it comes too early, the next
        // wait_command() runs out after 5 s and ends the loop.
        for (size_t i = 0;; ++i) {
            std::string cmd = port.wait_command(i);
            if (cmd.empty()) break;
            frames.push_back(command_bytes(cmd));
            port.line(ack_line(frames.back()));
            if (assist->wait_upload_idle(0ms)) break;
        }
        EXPECT_TRUE(assist->wait_upload_idle(5s));
        return frames;
    }
    // Drops the leading MGA-INI time frame.
    static std::vector<std::string> payload_frames(std::vector<std::string> f)
    {
        if (!f.empty() && uint8_t(f[0][3]) == 0x40) f.erase(f.begin());
        return f;
    }

    std::string root;
    AssistPaths paths;
    bwc::ManualClock clock{bwc::WallTime(std::chrono::seconds(kNow))};
    FakePort port;
    std::unique_ptr<Assist> assist;
};

TEST(Str2Hex, PairsCaseBadPairsLengthAndOddDigit)
{
    // A pair gives one 0xff byte whether one or both of its digits are bad, and an odd last digit
    // is dropped: b56 decodes to the single byte b5.
    struct Case {
        std::string in, want;
    } cases[] = {
        {"b562", "\xb5\x62"},
        {"B562aF", "\xb5\x62\xaf"},
        {"b5zz62", "\xb5\xff\x62"},
        {"b5g2", "\xb5\xff"},
        {"b56", "\xb5"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(gps_assist_str2hex(c.in), c.want) << c.in;
    // 5000 digits would make 2500 bytes; the output stops at 2048.
    EXPECT_EQ(gps_assist_str2hex(std::string(5000, 'a')).size(), 2048u);
}

TEST_F(AssistTest, ModificationTimeDecidesWhetherAFileIsUsable)
{
    std::string f = root + "/f";
    // The limit itself is still usable: for the database 7200 s passes and 7201 s fails. A
    // negative age means a file dated after the clock, which is refused even at one second.
    struct Case {
        int64_t age;
        int64_t validity;
        bool usable;
    } cases[] = {
        {7199, kDatabaseValidity, true},          {7200, kDatabaseValidity, true},
        {7201, kDatabaseValidity, false},         {-1, kDatabaseValidity, false},
        {28 * 86400 - 1, kOfflineValidity, true}, {28 * 86400 + 1, kOfflineValidity, false},
        {-60, kOfflineValidity, false},
    };
    for (const Case& c : cases) {
        write_file(f, "x", kNow - c.age);
        auto s = gps_assist_verify_mga_file(f, c.validity, clock.wall());
        EXPECT_EQ(bool(s), c.usable) << c.age;
        if (!s) {
            EXPECT_EQ(s.error().message(), "Current assistant file '" + f + "' is outdated");
        }
    }
    EXPECT_EQ(gps_assist_verify_mga_file(root + "/none", 10, clock.wall()).error().message(),
              "No usable assistant file");
    // A directory is treated like a missing file; the very long validity keeps its age from being
    // the reason.
    EXPECT_EQ(gps_assist_verify_mga_file(root, kOfflineValidity * 1000, clock.wall()).error().message(),
              "No usable assistant file");
}

TEST_F(AssistTest, UploadChoosesFreshDatabaseElseTodaysOfflineData)
{
    fs::create_directories(paths.database_dir);
    std::string db = dbd(1) + dbd(2);
    std::string today1 = ano(2026, 12, 28, 1), today2 = ano(2026, 12, 28, 2);
    // The wanted day stands second and fourth, among frames of the day before and the day after,
    // so the test shows that frames are picked by date and keep their file order.
    std::string offline = ano(2026, 12, 27, 9) + today1 + ano(2026, 12, 29, 9) + today2;
    write_file(paths.offline_file, offline, kNow - 86400);
    struct Case {
        const char* what;
        bool has_db;
        std::string db_bytes;
        int64_t db_age;
        std::vector<std::string> want;
    } cases[] = {
        {"fresh database", true, db, 7199, {dbd(1), dbd(2)}},
        {"old database", true, db, 7201, {today1, today2}},
        {"database in the future", true, db, -5, {today1, today2}},
        {"empty database", true, "", 10, {today1, today2}},
        {"no database", false, "", 0, {today1, today2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(paths.database_file());
        if (c.has_db) write_file(paths.database_file(), c.db_bytes, kNow - c.db_age);
        port.commands.clear();
        make();
        EXPECT_EQ(payload_frames(upload_all()), c.want);
        assist.reset();
        EXPECT_EQ(port.subscriptions, port.unsubscriptions);
    }
}

TEST_F(AssistTest, UploadFailuresAreReportedAndLeaveNothingBusy)
{
    // One assistant serves all the cases, so a busy flag left by one failure would make the next
    // case fail with another message.
    make();
    struct Case {
        const char* what;
        std::string offline;
        int64_t age;
        bool sparse;
        std::string error;
    } cases[] = {
        {"nothing", "", -1, false, "No usable assistant file"},
        {"outdated", ano(2026, 12, 28, 1), 28 * 86400 + 1, false, "No usable assistant file"},
        {"not today", ano(2026, 12, 27, 1), 60, false, "Cannot find today's MGA offline assistant data"},
        {"2^31 bytes", "", 60, true,
         "Could not get assist file contents, The length of file content exceeds the maximum allowed length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(paths.offline_file);
        if (c.sparse) {
            int fd = ::open(paths.offline_file.c_str(), O_CREAT | O_WRONLY, 0600);
            // 2^31 bytes is one more than a signed 32-bit length can hold. Extending an empty file
            // to that size leaves a hole, so the test needs next to no disk space.
            ASSERT_EQ(ftruncate(fd, off_t(1) << 31), 0);
            ::close(fd);
            timespec ts[2] = {{kNow - c.age, 0}, {kNow - c.age, 0}};
            utimensat(AT_FDCWD, paths.offline_file.c_str(), ts, 0);
        } else if (c.age >= 0) {
            write_file(paths.offline_file, c.offline, kNow - c.age);
        }
        auto s = assist->data_upload();
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), c.error);
        EXPECT_FALSE(assist->upload_busy());
        EXPECT_EQ(port.count(), 0u);
        EXPECT_EQ(port.subscriptions, port.unsubscriptions);
    }
}

TEST_F(AssistTest, LongFrameIsCutTo1017BytesWithAWarning)
{
    fs::create_directories(paths.database_dir);
    std::string big = ubx_frame(0x13, 0x80, std::string(1010, '\x11')); // 1018 bytes
    ASSERT_EQ(big.size(), 1018u);
    write_file(paths.database_file(), big, kNow - 10);
    make();
    ASSERT_TRUE(assist->data_upload());
    std::string ini = command_bytes(port.wait_command(0));
    // Capturing starts before the answer, because the answer lets the upload go on to the long
    // frame and log the warning.
    testing::internal::CaptureStdout();
    port.line(ack_line(ini));
    std::string cmd = port.wait_command(1);
    std::string out = testing::internal::GetCapturedStdout();
    // 12 bytes of prefix, 2034 hex digits for 1017 bytes and the closing zero give 2047; the
    // frame's last byte is cut off.
    ASSERT_EQ(cmd.size(), 2047u);
    EXPECT_EQ(cmd.substr(0, 12), "&/dev/ttyS0=");
    EXPECT_EQ(cmd.back(), '\0');
    EXPECT_EQ(cmd.substr(12, 2034), to_hex(big.substr(0, 1017)));
    EXPECT_NE(out.find("The data to be sent to GPS is too long, truncating it"), std::string::npos) << out;
}

TEST_F(AssistTest, RefusalAndWithheldAcksGiveTheProgressTexts)
{
    write_file(paths.offline_file, ano(2026, 12, 28, 1) + ano(2026, 12, 28, 2), kNow - 60);
    make(300ms);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(assist->data_upload());
    // The first command is not answered yet, so the upload is still running and a second one is
    // turned away.
    EXPECT_EQ(assist->data_upload().error().message(), "previous MGA uploading is going on");
    port.line(ack_line(command_bytes(port.wait_command(0))));       // time frame accepted
    port.line(ack_line(command_bytes(port.wait_command(1)), false, 5)); // first ANO refused
    // The refusal did not stop the upload, as this next frame is still sent; leaving it unanswered
    // for 300 ms brings the time-out text and ends the run.
    port.wait_command(2);                                            // second: no answer
    EXPECT_TRUE(assist->wait_upload_idle(5s));
    std::string out = testing::internal::GetCapturedStdout();
    for (const char* want : {"MGA data transfer failed - Message [2]  Reason [5]",
                             "Uploading assist data to GSP receiver has timed out",
                             "MGA progress terminated, reason: 0x01"})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
}

TEST_F(AssistTest, DumpPollsWaitsForReadinessAndSavesWhatCame)
{
    make();
    int done = 0;
    ASSERT_TRUE(assist->data_download([&] { ++done; }));
    EXPECT_EQ(assist->data_download([&] { done += 100; }).error().message(), "previous database dump is ongoing");
    clock.advance(100ms);
    ASSERT_EQ(port.count(), 1u);
    EXPECT_EQ(port.commands[0], kVersionPoll);
    port.line(to_hex(ubx_frame(0x0a, 0x04, std::string(40, 'v'))));
    port.line(to_hex(dbd(7))); // before the poll: the file is open, so it counts
    clock.advance(900ms);
    ASSERT_EQ(port.count(), 2u);
    EXPECT_EQ(port.commands[1], kDatabasePoll);
    port.line(to_hex(dbd(8)));
    port.line(ack_line(dbd(8))); // other UBX lines are not database bytes
    // The clock is now at 40 s in all. The save comes one second later, 40 s after the database
    // poll, and until then the target does not exist.
    clock.advance(39s);
    EXPECT_EQ(done, 0);
    EXPECT_FALSE(fs::exists(paths.database_file()));
    clock.advance(1s);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(read_file(paths.database_file()), dbd(7) + dbd(8));
    EXPECT_EQ(fs::status(paths.database_dir).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_FALSE(fs::exists(paths.temp_dir + "/database.agnss"));
    EXPECT_FALSE(assist->dump_running());
    EXPECT_EQ(port.subscriptions, port.unsubscriptions);
}

TEST_F(AssistTest, DumpEndings)
{
    struct Case {
        const char* what;
        bool ready;
        bool dbd_bytes;
        bool dir_is_file;
        bool clear_early;
        int64_t advance_ms;
        std::string log;
        bool saved;
    } cases[] = {
        {"no answer to the version poll", false, false, false, false, 3000,
         "GPS is not ready more than 3 seconds, abandoning uploading data", false},
        {"no database message", true, false, false, false, 41000, "the old DBD file is kept", false},
        {"directory is a file", true, true, true, false, 41000, "exists but is not a directory", false},
        {"clear with the save pending", true, true, false, true, 2000, "New DBD file has been created", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(paths.database_dir);
        if (c.dir_is_file) write_file(paths.database_dir, "x", kNow);
        make();
        int done = 0;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(assist->data_download([&] { ++done; }));
        if (c.ready) port.line(to_hex(ubx_frame(0x0a, 0x04, "v")));
        if (c.dbd_bytes) port.line(to_hex(dbd(3)));
        // Splits the 3 s in two: nothing may have ended at 2 s, and the remaining 1 s brings the
        // failure.
        if (!c.ready) {
            clock.advance(2000ms);
            EXPECT_EQ(done, 0) << "failed before the third check";
        }
        clock.advance(std::chrono::milliseconds(c.advance_ms) - (c.ready ? 0ms : 2000ms));
        // At 2 s the save is not due yet; destroying the assistant must save the bytes received
        // and call the completion exactly once.
        if (c.clear_early) assist.reset();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(done, 1);
        EXPECT_NE(out.find(c.log), std::string::npos) << out;
        EXPECT_EQ(fs::is_regular_file(paths.database_file()), c.saved);
        if (!c.ready) {
            EXPECT_EQ(port.count(), 1u) << "no database poll";
        }
        assist.reset();
        port.commands.clear();
    }
}

TEST_F(AssistTest, PlantedLinkAtTheDumpNameIsReplacedNotFollowed)
{
    std::string target = root + "/victim";
    write_file(target, "keep", kNow);
    // The link stands under the name the dump will use. The dump opens its file when it starts, so
    // no clock step is needed before the checks.
    fs::create_symlink(target, paths.temp_dir + "/database.agnss");
    make();
    ASSERT_TRUE(assist->data_download([] {}));
    port.line(to_hex(dbd(4)));
    // Had the link been followed, the frame would have ended up in its target.
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_FALSE(fs::is_symlink(paths.temp_dir + "/database.agnss"));
    EXPECT_EQ(fs::status(paths.temp_dir + "/database.agnss").permissions() & fs::perms::all, fs::perms(0600));
}

TEST_F(AssistTest, OverlappingUploadAndDumpShareOneRoute)
{
    write_file(paths.offline_file, ano(2026, 12, 28, 1), kNow - 60);
    make();
    ASSERT_TRUE(assist->data_upload());
    int done = 0;
    ASSERT_TRUE(assist->data_download([&] { ++done; }));
    EXPECT_EQ(port.subscriptions, 1);
    std::string ini = command_bytes(port.wait_command(0));
    port.line(ack_line(ini));
    port.line(ack_line(command_bytes(port.wait_command(1))));
    ASSERT_TRUE(assist->wait_upload_idle(5s));
    EXPECT_EQ(port.unsubscriptions, 0); // the dump still holds the route
    port.line(to_hex(ubx_frame(0x0a, 0x04, "v")));
    port.line(to_hex(dbd(5)));
    // Runs past both polls to the save at 41 s. The database frame came before its poll but
    // counts, as the file was already open.
    clock.advance(41s);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(read_file(paths.database_file()), dbd(5)); // appended once
    EXPECT_EQ(port.unsubscriptions, 1);
}

} // namespace
} // namespace tolmund
