// The installed daemon in the sandbox: Debian's gpsd on a pty over "/dev/ttyS0" with sim-gnss,
// sim-platform for LEDs and the event bus, and the two gpiomap power files laid out by umockdev's
// testbed (the daemon runs under its preload).
#include "bus_peer.h"
#include "receiver_rig.h"
#include "recdb/schema/recdb_schema.h"
#include "sim/recorder/testing.h"
#include "agps.h"
#include "gpsc.h"
#include "service.h"
#include "sim/gnss/client.h"
#include "sim/platform/control/testing.h"

#include <gtest/gtest.h>
#include <umockdev.h>

#include <dirent.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <regex>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace h = bwc::harness;
namespace gnss = bwc::sim::gnss;

namespace {

constexpr const char* kGpxFolder = "/tmp/tolmund-gpx";

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

[[maybe_unused]] std::vector<std::string> gpx_files(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.substr(n.size() - 4) == ".gpx") out.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    return out;
}

std::string key_file(bool enabled, const std::string& extra = "", bool assist = false)
{
    return std::string("[RUNNING_CONF]\ngps_mmi_enabled=true\ngps_enabled=") + (enabled ? "true" : "false") +
           "\ncamera_recording_monitor=true\ngps_assist_enabled=" + (assist ? "true" : "false") + "\n"
           "[GPX_CONF]\ngps_record_period=300\ngps_folder=" + kGpxFolder +
           "\n[SYNC_RECORDING]\ngps_sync_interval=31\ngps_sync_duration=30\ngps_record_interval=5\n"
           "gps_download_duration=2\ngps_db_dump_interval=300\n" + extra;
}


std::string ano(const tm& day, int sv)
{
    std::string p(76, '\0');
    p[2] = char(sv);
    p[4] = char(day.tm_year + 1900 - 2000);
    p[5] = char(day.tm_mon + 1);
    p[6] = char(day.tm_mday);
    return gnss::ubx_frame(0x13, 0x20, p);
}

tm utc_day(int offset_days)
{
    time_t t = time(nullptr) + time_t(offset_days) * 86400;
    tm out{};
    gmtime_r(&t, &out);
    return out;
}

// One value of a query on a database file ("<none>" for no row or NULL).
[[maybe_unused]] std::string query(const std::string& path, const std::string& sql, const std::string& arg)
{
    auto db = recdb::open_reader(path);
    if (!db) return "<" + db.error().message() + ">";
    auto v = recdb::query_text(db->get(), sql, {std::string_view(arg)});
    if (!v) return "<" + v.error().message() + ">";
    return *v ? **v : "<none>";
}

// A datagram socket standing in for the system logger: bound in the sandbox's /tmp, and laid over
// "/dev/log" by `wrap()` in a mount namespace of the daemon's own, on a private /dev that holds
// only the few device nodes a program needs. Neither the machine's nor the sandbox's /dev changes.
class FakeSyslog {
public:
    static constexpr const char* kPath = "/tmp/tolmund-dev-log";
    FakeSyslog()
    {
        unlink(kPath);
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, kPath);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~FakeSyslog()
    {
        if (fd_ >= 0) close(fd_);
        unlink(kPath);
    }
    bool ok() const { return fd_ >= 0; }
    // The command line that runs `argv` with this socket at "/dev/log"; `preload` is set for the
    // program itself only (not for the mounts before it).
    std::vector<std::string> wrap(const std::vector<std::string>& argv) const
    {
        std::string script =
            "set -e; d=$(mktemp -d /tmp/tolmund-dev.XXXXXX); mount -t tmpfs -o mode=0755 tmpfs \"$d\"; "
            "for n in null zero full random urandom tty; do [ -e \"/dev/$n\" ] || continue; "
            "touch \"$d/$n\"; mount --bind \"/dev/$n\" \"$d/$n\"; done; "
            "for n in shm pts; do [ -d \"/dev/$n\" ] || continue; mkdir \"$d/$n\"; mount --rbind \"/dev/$n\" \"$d/$n\"; done; "
            "ln -s /proc/self/fd \"$d/fd\"; touch \"$d/log\"; mount --bind " + std::string(kPath) + " \"$d/log\"; mount --move \"$d\" /dev; "
            "exec env LD_PRELOAD=\"$TOLMUND_TEST_PRELOAD\" \"$@\"";
        std::vector<std::string> out{"unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script, "sh"};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }
    // The datagrams received so far.
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        char buf[2048];
        for (ssize_t n; (n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.emplace_back(buf, size_t(n));
        return out;
    }

private:
    int fd_ = -1;
};

// The received frames that begin with `prefix` (hex).
std::vector<std::string> frames_with(const gnss::Client& c, const std::string& prefix)
{
    std::vector<std::string> out;
    auto r = c.command("frames");
    if (!r) return out;
    std::istringstream in(*r);
    for (std::string f; in >> f;)
        if (f.rfind(prefix, 0) == 0) out.push_back(f);
    return out;
}

class Tolmund : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(rig_.start());
        ASSERT_TRUE(gnss_.mode(1));
        ASSERT_TRUE(gnss_.time(1798459200));
        auto g = h::Process::start({.argv = {"gpsd", "-N", "-n", "-p", "-F", "/run/gpsd.sock", "/dev/ttyS0"}});
        ASSERT_TRUE(g) << g.error().message();
        gpsd_ = std::move(*g);
        ASSERT_TRUE(h::wait_for_file("/run/gpsd.sock", 5s));
        // The first control-socket exchange after gpsd's start can take over a second: wait for
        // one (an empty UBX frame of a class no one uses) before the daemon starts.
        auto probe = tolmund::GpsClient::create();
        ASSERT_TRUE(h::wait_until([&] { return probe || (probe = tolmund::GpsClient::create()); }, 5s, 50ms));
        ASSERT_TRUE(h::wait_until(
            [&] { return bool((*probe)->unix_command(tolmund::kGpsdControlSocket, "&/dev/ttyS0=b562ff000000fffc")); },
            10s, 50ms));

        tb_ = umockdev_testbed_new();
        for (const char* dev : {"gps_uart_enable", "gps_enable"}) {
            std::string rec = std::string("P: /devices/virtual/gpiomap/") + dev + "\nE: SUBSYSTEM=gpiomap\nA: value=0\n";
            GError* err = nullptr;
            ASSERT_TRUE(umockdev_testbed_add_from_string(tb_, rec.c_str(), &err)) << (err ? err->message : "");
        }
        root_.reset(umockdev_testbed_get_root_dir(tb_));
        std::string base = std::string(root_.get()) + "/sys/devices/virtual/gpiomap/";
        ASSERT_TRUE(gnss_.command("powerfiles " + base + "gps_uart_enable/value " + base + "gps_enable/value"));
        unlink("/etc/bwc/gnss/database.agnss");
        unlink("/etc/bwc/offline.agnss");
        g_mkdir_with_parents("/etc/tessor", 0755);
        g_mkdir_with_parents(kGpxFolder, 0755);
    }
    void TearDown() override
    {
        daemon_.reset();
        if (tb_) g_object_unref(tb_);
    }
    std::string power()
    {
        std::string base = std::string(root_.get()) + "/sys/devices/virtual/gpiomap/";
        return slurp(base + "gps_uart_enable/value").substr(0, 1) + slurp(base + "gps_enable/value").substr(0, 1);
    }
    void start(const std::string& cfg, std::vector<std::string> args = {}, const FakeSyslog* syslog = nullptr)
    {
        ASSERT_TRUE(g_file_set_contents("/etc/tessor/tolmund.cfg", cfg.c_str(), -1, nullptr));
        std::vector<std::string> argv{"/usr/bin/tolmund"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::map<std::string, std::string> env{{"UMOCKDEV_DIR", root_.get()},
                                               {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
        if (syslog) {
            argv = syslog->wrap(argv);
            env["TOLMUND_TEST_PRELOAD"] = UMOCKDEV_PRELOAD;
        } else {
            env["LD_PRELOAD"] = UMOCKDEV_PRELOAD;
        }
        auto p = h::Process::start({.argv = argv, .env = env});
        ASSERT_TRUE(p) << p.error().message();
        daemon_ = std::move(*p);
    }

    tolmund::testing::ReceiverRig rig_;
    std::optional<bwc::sim::RunningSim>& sim_ = rig_.sim;
    std::unique_ptr<h::Process> gpsd_, daemon_;
    gnss::Client gnss_;
    UMockdevTestbed* tb_ = nullptr;
    bwc::GCharPtr root_;
};

#ifndef TOLMUND_SLOW

TEST_F(Tolmund, PowersTheReceiverPublishesFixesAndEndsWithOneGpxOnEitherSignal)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        for (const auto& f : gpx_files(kGpxFolder)) unlink(f.c_str());
        ASSERT_TRUE(gnss_.mode(1));
        start(key_file(true));
        ASSERT_TRUE(daemon_->wait_for_line("Location data \\(tolmund\\) is enabled", 20s)) << daemon_->tail(20);
        EXPECT_EQ(power(), "11");
        EXPECT_EQ(gnss_.command("power")->substr(0, 2), "on") << "the simulator sees the power";
        ASSERT_TRUE(gnss_.position(48.1, 11.5, 520));
        ASSERT_TRUE(gnss_.hdop(1));
        ASSERT_TRUE(gnss_.mode(3));
        ASSERT_TRUE(h::wait_until([] { return tolmund::testing::get_all()["recording"] == "b true"; }, 20s, 200ms))
            << daemon_->tail(20);
        auto props = tolmund::testing::get_all();
        EXPECT_EQ(props["enabled"], "b true");
        EXPECT_TRUE(h::wait_until([&] { return bwc::sim::led_in_force(sim_->control, "LED_STATE_GPS_FIX_WITH_GOOD_ACCURACY"); }, 10s));
        ASSERT_TRUE(daemon_->signal(sig));
        auto st = daemon_->wait(20s);
        ASSERT_TRUE(st) << daemon_->tail(20);
        EXPECT_TRUE(st->success()) << daemon_->tail(20);
        auto files = gpx_files(kGpxFolder);
        ASSERT_EQ(files.size(), 1u);
        auto r = h::run({.argv = {"gpsbabel", "-i", "gpx", "-f", files[0], "-o", "csv", "-F", "-"}}, 10s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status.code, 0);
        EXPECT_NE(r->out().find("48.1"), std::string::npos) << r->out();
        EXPECT_EQ(power(), "00");
    }
}

TEST_F(Tolmund, CameraRecordingKeepsThePowerOnUntilItsEnd)
{
    start(key_file(true));
    ASSERT_TRUE(daemon_->wait_for_line("Location data \\(tolmund\\) is enabled", 20s)) << daemon_->tail(20);
    ASSERT_TRUE(sim_->control.emit_event({{"Category", "Recording"}, {"EventName", "CreateRecording"},
                                                        {"TriggerName", "bwc"}, {"RecordingId", "r1"}}));
    ASSERT_TRUE(gnss_.hdop(1));
    ASSERT_TRUE(gnss_.mode(3));
    // A good fix would end a record cycle with the power off; the camera recording holds it.
    ASSERT_TRUE(h::wait_until([] { return tolmund::testing::get_all()["recording"] == "b true"; }, 20s, 200ms));
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(power(), "11");
    ASSERT_TRUE(sim_->control.emit_event({{"Category", "Recording"}, {"EventName", "FinishedRecording"},
                                                        {"TriggerName", "bwc"}, {"RecordingId", "r1"}}));
    EXPECT_TRUE(h::wait_until([&] { return power() == "00"; }, 10s, 100ms)) << daemon_->tail(20);
}

TEST_F(Tolmund, TodaysOfflineDataReachesTheReceiverOneMessagePerAck)
{
    g_mkdir_with_parents("/etc/bwc", 0755);
    std::string today = ano(utc_day(0), 1) + ano(utc_day(0), 2) + ano(utc_day(0), 3);
    std::string file = ano(utc_day(-1), 9) + today + ano(utc_day(1), 9);
    ASSERT_TRUE(g_file_set_contents("/etc/bwc/offline.agnss", file.data(), gssize(file.size()), nullptr));
    start(key_file(true, "", true));
    ASSERT_TRUE(daemon_->wait_for_line("Uploading assist data to GSP receiver has terminated", 20s)) << daemon_->tail(20);
    auto got = frames_with(gnss_, "b5621320");
    EXPECT_EQ(got, (std::vector<std::string>{gnss::to_hex(ano(utc_day(0), 1)), gnss::to_hex(ano(utc_day(0), 2)),
                                             gnss::to_hex(ano(utc_day(0), 3))}));
    EXPECT_EQ(frames_with(gnss_, "b5621340").size(), 1u) << "the time frame, once";
}

TEST_F(Tolmund, ReceiverWithoutVersionAnswerGetsNoDump)
{
    ASSERT_TRUE(gnss_.command("version off"));
    ASSERT_TRUE(gnss_.command("dbd 3"));
    start(key_file(true, "", true));
    ASSERT_TRUE(daemon_->wait_for_line("Location data \\(tolmund\\) is enabled", 20s)) << daemon_->tail(20);
    ASSERT_TRUE(gnss_.hdop(1));
    ASSERT_TRUE(gnss_.mode(3));
    ASSERT_TRUE(daemon_->wait_for_line("GPS is not ready more than 3 seconds, abandoning uploading data", 30s))
        << daemon_->tail(20);
    EXPECT_FALSE(frames_with(gnss_, "b5620a04").empty()) << "the version poll (gpsd's probe sends one too)";
    EXPECT_TRUE(frames_with(gnss_, "b5621380").empty()) << "no database poll";
    struct stat st;
    EXPECT_NE(stat("/etc/bwc/gnss/database.agnss", &st), 0);
}

TEST_F(Tolmund, DisabledServesZerosAndGpsdDownFailsTheStart)
{
    std::string cfg = key_file(false);
    cfg.replace(cfg.find("gps_record_interval=5"), 21, "gps_record_interval=99999");
    FakeSyslog syslog;
    ASSERT_TRUE(syslog.ok()) << strerror(errno);
    start(cfg, {"-s"}, &syslog);
    ASSERT_TRUE(h::wait_for_bus_name(tolmund::service::kBusName, 10s)) << daemon_->tail(20);
    ASSERT_TRUE(h::wait_until([] { return !tolmund::testing::get_all().empty(); }, 5s, 100ms));
    auto props = tolmund::testing::get_all();
    EXPECT_EQ(props["enabled"], "b false");
    EXPECT_EQ(props["recording"], "b false");
    EXPECT_EQ(props["latitude"], "d 0.0");
    EXPECT_EQ(props["timestamp"], "x 0");
    daemon_->terminate();
    ASSERT_TRUE(daemon_->status());
    EXPECT_EQ(daemon_->status()->code, 0);
    // A stored value that fails its check: the default, with a warning.
    EXPECT_TRUE(daemon_->has_line("gps_record_interval=99999 is invalid, use default value 60")) << daemon_->tail(20);
    // With -s the daemon's own lines go to the system logger, not to standard output.
    EXPECT_FALSE(daemon_->has_line("Location data \\(tolmund\\) is not enabled")) << daemon_->tail(20);
    EXPECT_FALSE(daemon_->has_line("GPS recorder is terminated")) << daemon_->tail(20);
    // They reach the logger as the C library's syslog() sends them without openlog(): facility
    // user, the program name as the identity, no process id; information priority (user.info: 14).
    auto got = syslog.take();
    const std::regex form(R"(<14>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} tolmund: \[INFO\]<[A-Za-z_0-9]+:[0-9]+> (.*))");
    std::vector<std::string> texts;
    for (const auto& d : got) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(d, m, form)) << d;
        if (m.size() > 1) texts.push_back(m[1]);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Location data (tolmund) is not enabled", "GPS recorder is terminated."}));

    gpsd_->terminate();
    start(key_file(true));
    auto st = daemon_->wait(20s);
    ASSERT_TRUE(st) << daemon_->tail(20);
    EXPECT_EQ(st->code, 1);
    EXPECT_TRUE(daemon_->has_line("Setup of tolmund failed")) << daemon_->tail(20);
}

TEST_F(Tolmund, TheRecordingDatabaseStoresStartAndStopPositionsFromTheDaemon)
{
    namespace rec = bwc::sim::recorder;
    // Fix times run ahead of the clock (five fixes a second, one second each), so the fix read at
    // the stop trigger is always later than the start trigger, as the database asks.
    ASSERT_TRUE(gnss_.time(double(time(nullptr))));
    ASSERT_TRUE(gnss_.position(48.1, 11.5, 520));
    ASSERT_TRUE(gnss_.step(0.00001, 0.00002));
    ASSERT_TRUE(gnss_.hdop(1));
    ASSERT_TRUE(gnss_.mode(3));
    start(key_file(true));
    ASSERT_TRUE(daemon_->wait_for_line("Location data \\(tolmund\\) is enabled", 20s)) << daemon_->tail(20);
    ASSERT_TRUE(h::wait_until([] { return tolmund::testing::get_all()["recording"] == "b true"; }, 20s, 200ms))
        << daemon_->tail(20);
    auto sarvik = rec::start_sarvik();
    ASSERT_TRUE(sarvik) << sarvik.error().message();
    // One recording: CreateRecording ("bwc", which keeps the receiver on), the start trigger,
    // FinishedRecording, the stop trigger; the recording database reads the fix at each trigger.
    auto f = rec::record({.recordings = 1, .audit_user = "", .fix = "", .extra_args = {"--backup-timeout", "0"}}, 60s);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(f->recording_ids.size(), 1u);
    const std::string id = f->recording_ids[0];
    auto col = [&](const std::string& c) {
        return query("/tmp/bwc.db", "SELECT " + c + " FROM recording_groups_v2 WHERE recording_id_bwc = ?", id);
    };
    for (const char* c : {"gps_start_ts", "gps_start_latitude", "gps_start_longitude", "gps_start_eph", "gps_stop_ts",
                          "gps_stop_latitude", "gps_stop_longitude", "gps_stop_eph"})
        ASSERT_NE(col(c), "<none>") << c << "\n" << (*sarvik)->tail(20);
    // Positions on the simulator's track (it moves north-east with every fix; the start may be its
    // first fix under load), the stop one further.
    double lat0 = std::stod(col("gps_start_latitude")), lon0 = std::stod(col("gps_start_longitude"));
    double lat1 = std::stod(col("gps_stop_latitude")), lon1 = std::stod(col("gps_stop_longitude"));
    EXPECT_GE(lat0, 48.1);
    EXPECT_LT(lat0, 48.2);
    EXPECT_NEAR(lon0 - 11.5, 2 * (lat0 - 48.1), 1e-5);
    EXPECT_GT(lat1, lat0);
    EXPECT_NEAR(lon1 - 11.5, 2 * (lat1 - 48.1), 1e-5);
    // gpsd's eph for HDOP 1, a good fix; fix times as UTC text, the stop one later.
    EXPECT_GT(std::stod(col("gps_start_eph")), 0);
    EXPECT_LE(std::stod(col("gps_start_eph")), 100);
    EXPECT_EQ(col("gps_start_ts").back(), 'Z');
    EXPECT_LT(col("gps_start_ts"), col("gps_stop_ts"));
    // The stop position is the daemon's fix of that moment: at most as far on as the last one.
    auto now = tolmund::testing::get_all();
    ASSERT_EQ(now["latitude"].rfind("d ", 0), 0u);
    EXPECT_LE(lat1, std::stod(now["latitude"].substr(2)) + 1e-9);
    EXPECT_TRUE((*sarvik)->terminate(10s).success());
}

#else // the rows that wait out the dump's 40 s and the upload's 50 s

TEST_F(Tolmund, FirstRecordCycleFixDumpsTheDatabaseAndTheNextStartUploadsIt)
{
    auto dbd = gnss_.command("dbd 3");
    ASSERT_TRUE(dbd);
    std::string bytes = tolmund::gps_assist_str2hex(*dbd);
    start(key_file(true, "", true));
    ASSERT_TRUE(daemon_->wait_for_line("Location data \\(tolmund\\) is enabled", 20s)) << daemon_->tail(20);
    ASSERT_TRUE(gnss_.hdop(1));
    ASSERT_TRUE(gnss_.mode(3));
    ASSERT_TRUE(daemon_->wait_for_line("New DBD file has been created", 70s)) << daemon_->tail(20);
    EXPECT_EQ(slurp("/etc/bwc/gnss/database.agnss"), bytes);
    EXPECT_FALSE(frames_with(gnss_, "b5621380000093cc").empty()) << "the database poll";
    // The good fix asked for power off during the dump: applied at its end.
    EXPECT_TRUE(h::wait_until([&] { return power() == "00"; }, 3s, 50ms)) << daemon_->tail(20);
    daemon_->terminate();
    ASSERT_TRUE(daemon_->status() && daemon_->status()->success());

    start(key_file(true, "", true));
    ASSERT_TRUE(daemon_->wait_for_line("Found useful MGA file '/etc/bwc/gnss/database.agnss'", 20s)) << daemon_->tail(20);
    ASSERT_TRUE(daemon_->wait_for_line("Uploading assist data to GSP receiver has terminated", 20s)) << daemon_->tail(20);
    auto sent = frames_with(gnss_, "b5621380");
    for (size_t at = 0; at < dbd->size(); at += 136)
        EXPECT_NE(std::find(sent.begin(), sent.end(), dbd->substr(at, 136)), sent.end()) << at;
}

TEST_F(Tolmund, WithheldAcksGiveResendsThenTheTimeOut)
{
    g_mkdir_with_parents("/etc/bwc", 0755);
    // Enough frames that their resends outlast the 50 s wait (about 6 s each).
    std::string file;
    for (int sv = 1; sv <= 10; ++sv) file += ano(utc_day(0), sv);
    ASSERT_TRUE(g_file_set_contents("/etc/bwc/offline.agnss", file.data(), gssize(file.size()), nullptr));
    ASSERT_TRUE(gnss_.command("mga silent"));
    start(key_file(true, "", true));
    ASSERT_TRUE(daemon_->wait_for_line("Found useful MGA file", 20s)) << daemon_->tail(20);
    auto t0 = std::chrono::steady_clock::now();
    // The time frame, then two resends of it about 2 s apart, then the next frame.
    ASSERT_TRUE(h::wait_until([&] { return frames_with(gnss_, "b5621340").size() >= 3; }, 10s, 100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
    ASSERT_TRUE(daemon_->wait_for_line("MGA data transfer failed - Message \\[1\\]  Reason \\[256\\]", 10s));
    ASSERT_TRUE(daemon_->wait_for_line("Uploading assist data to GSP receiver has timed out", 60s)) << daemon_->tail(20);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 45s);
    EXPECT_FALSE(daemon_->has_line("has terminated"));
    EXPECT_LT(frames_with(gnss_, "b5621320").size(), 30u) << "not every frame was tried";
}

#endif

} // namespace
