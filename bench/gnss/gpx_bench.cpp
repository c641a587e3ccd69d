// GPX writing: N "fix" signals (1 s apart in fix time) sent on the sandbox's bus at full rate,
// received side by side by tolmund's fix store and GPX writer (a child process) and by Debian's
// gpxlogger (its D-Bus export). CPU seconds and peak RSS of each from wait4(), and the points
// each file holds.
//   gpx_bench --fixes N            (inside the sandbox; see bench/gnss/gnss-bench)
//   gpx_bench --writer DIR         (the child: tolmund's modules until SIGTERM)
#include "gpsf.h"
#include "gpslog.h"
#include "service.h"
#include "tests/fake_gpsd.h"
#include "tests/harness/harness.h"

#include <fcntl.h>
#include <getopt.h>
#include <glib-unix.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

extern char** environ;

using namespace std::chrono_literals;
namespace h = bwc::harness;
using namespace tolmund;

namespace {

constexpr double kT0 = 1700000000.0;

// The child's side of the benchmark. It talks to the parent through two lines on stdout, "writer
// ready" and "written PATH", which main() searches for literally; changing either text breaks the
// parent.
int writer(const std::string& dir)
{
    tolmund::testing::FakeGpsdTcp gpsd;  // the client proves a session at creation
    auto gpsc = GpsClient::create();
    if (!gpsc) return std::fprintf(stderr, "%s\n", gpsc.error().message().c_str()), 1;
    Mmi leds;
    bwc::SystemClock clock;
    bwc::GLibTimers timers;
    auto store = FixStore::init(dir + "/gps", 0, 1, **gpsc, leds, clock, timers, GpxPaths{dir, dir + "/default"});
    if (!store) return std::fprintf(stderr, "%s\n", store.error().message().c_str()), 1;
    if (auto r = gps_fix_start_recording(**store); !r) return 1;
    bwc::MainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
    // Taking SIGTERM as a main loop source lets the loop end normally, so the recording is stopped
    // and its path printed instead of the process dying at once.
    g_unix_signal_add(SIGTERM, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; },
                      loop.get());
    std::printf("writer ready\n");
    // Stdout is a file here and therefore fully buffered. Without the flush the parent would not
    // see the line until the child ended, and would time out waiting for it.
    std::fflush(stdout);
    g_main_loop_run(loop.get());
    std::string where;
    if (auto r = gps_fix_stop_recording(**store, &where); !r)
        return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
    std::printf("written %s\n", where.c_str());
    return 0;
}

struct Child {
    pid_t pid = -1;
    rusage usage{};
    int status = 0;
};

// Starts a program with stdout sent to the file out; stderr stays that of the parent. Returns -1
// if the program cannot be started. The argument pointers refer to the strings in args, which
// outlive the call.
pid_t spawn(const std::vector<std::string>& args, const std::string& out)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns an error number and leaves the pid unspecified on failure, so it is set
    // to -1 again. The PATH search is needed for "gpxlogger", which is given without a directory.
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Asks the child to end and blocks until it has. wait4() reaps it and fills in its resource usage,
// which is why the figures may be read only after this.
void finish(Child& c)
{
    kill(c.pid, SIGTERM);
    wait4(c.pid, &c.status, 0, &c.usage);
}

// Adds user and system time. For example, 1 s 250000 us of user and 0 s 500000 us of system time
// give 1 + 0.75 = 1.75.
double cpu_seconds(const rusage& u)
{
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Counts lines holding a track point, not occurrences, so two points on one line would count once.
// A file that cannot be opened gives 0.
size_t points_in(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line))
        if (line.find("<trkpt") != std::string::npos) n++;
    return n;
}

// A file that does not exist yet gives an empty string, so callers can poll for output before the
// child has created it.
std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

int main(int argc, char** argv)
{
    int fixes = 100000;
    std::string writer_dir;
    static const option opts[] = {{"fixes", required_argument, nullptr, 'n'},
                                  {"writer", required_argument, nullptr, 'w'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    for (int o; (o = getopt_long(argc, argv, "n:w:h", opts, nullptr)) != -1;) {
        switch (o) {
        case 'n': fixes = std::atoi(optarg); break;
        case 'w': writer_dir = optarg; break;
        case 'h': std::printf("Usage: gpx_bench --fixes N | --writer DIR (inside the test sandbox)\n"); return 0;
        default: return 2;
        }
    }
    if (!writer_dir.empty()) return writer(writer_dir);

    h::TempDir dir;
    std::string self = "/proc/self/exe";
    char exe[4096] = {};
    // readlink() does not terminate the string; the zeroed buffer and the byte held back do.
    if (readlink(self.c_str(), exe, sizeof exe - 1) <= 0) return 1;
    Child ours, theirs;
    ours.pid = spawn({exe, "--writer", dir.path()}, dir.file("writer.out"));
    std::string gpx_theirs = dir.file("gpxlogger.gpx");
    theirs.pid = spawn({"gpxlogger", "-e", "dbus", "-f", gpx_theirs}, dir.file("gpxlogger.out"));
    if (ours.pid < 0 || theirs.pid < 0) return std::fprintf(stderr, "cannot start the writers\n"), 1;
    if (!h::wait_until([&] { return slurp(dir.file("writer.out")).find("writer ready") != std::string::npos; }, 10s) ||
        !h::wait_for_bus_name(service::kBusName, 5s))
        return std::fprintf(stderr, "our writer did not start\n"), 1;
    std::this_thread::sleep_for(500ms);  // gpxlogger's match rule

    auto bus = bwc::dbus::system_bus();
    if (!bus) return 1;
    GDBusConnection* c = bus->get();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < fixes; ++i) {
        // Moves the position with every fix: latitude runs through 1000 steps, then longitude
        // takes one. For i = 1234 that is 48.0234 and 11.0001.
        double lat = 48.0 + 0.0001 * (i % 1000), lon = 11.0 + 0.0001 * (i / 1000);
        g_dbus_connection_emit_signal(
            c, nullptr, "/org/gpsd", "org.gpsd", "fix",
            g_variant_new("(didddddddddddds)", kT0 + i, 3, 0.005, lat, lon, 4.5, 500.0 + i % 7, 8.0,
                          45.0, 1.0, 2.5, 0.5, 0.1, 0.2, "/dev/ttyS0"),
            nullptr);
        // Emitting only queues the message. A flush after every 256 signals keeps the queue from
        // growing to the size of the whole run, and the one after the loop sends the remainder.
        if (i % 256 == 255) g_dbus_connection_flush_sync(c, nullptr, nullptr);
    }
    g_dbus_connection_flush_sync(c, nullptr, nullptr);
    double send_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Both have taken every fix once the last one is visible: our timestamp property, their file.
    int64_t last = static_cast<int64_t>(kT0) + fixes - 1;
    // With 100000 fixes the last timestamp is 1700000000 + 99999 = 1700099999. A failed property
    // read counts as not there yet and is tried again.
    bool ours_done = h::wait_until([&] {
        auto v = bwc::dbus::get_property(c, service::kBusName, service::kObjectPath, service::kInterface,
                                         "timestamp", 2000);
        return v && g_variant_get_int64(v->get()) == last;
    }, 300s, 100ms);
    // gpxlogger buffers its file until it ends: it has taken everything once it stops using CPU.
    auto cpu_ticks = [](pid_t pid) {
        std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        // The program name in this line is in parentheses and may itself hold spaces, so parsing
        // starts after the last ")" and the blank behind it. The first word read is then field 3,
        // and fields 14 and 15 are user and system ticks.
        std::istringstream in(stat.substr(stat.rfind(')') + 2));
        std::string f;
        long long ticks = 0;
        for (int i = 3; i <= 15 && in >> f; ++i)
            if (i == 14 || i == 15) ticks += std::stoll(f);
        return ticks;
    };
    // No tick count is negative, so the first sample can never look idle; it takes two equal
    // samples 500 ms apart.
    long long before = -1;
    bool theirs_done = h::wait_until([&] {
        long long now = cpu_ticks(theirs.pid);
        bool still = now == before;
        before = now;
        return still;
    }, 300s, 500ms);
    // Both files are read only after their writers have ended, because the last points may be
    // written as late as that.
    finish(ours);
    finish(theirs);
    std::string out = slurp(dir.file("writer.out"));
    // 8 is the length of "written "; the path runs from there to the end of the line.
    std::string ours_file = out.substr(out.find("written ") + 8);
    ours_file = ours_file.substr(0, ours_file.find('\n'));
    size_t ours_points = points_in(ours_file), theirs_points = points_in(gpx_theirs);
    double ours_cpu = cpu_seconds(ours.usage), theirs_cpu = cpu_seconds(theirs.usage);
    std::printf("GPX writing, %d fix signals sent in %.2f s%s%s\n", fixes, send_s,
                ours_done ? "" : " (tolmund did not see the last)", theirs_done ? "" : " (gpxlogger did not write the last)");
    std::printf("tolmund modules: %zu points, %.2f CPU s, peak RSS %ld KiB, %.0f fixes per CPU s\n",
                ours_points, ours_cpu, ours.usage.ru_maxrss, fixes / ours_cpu);
    std::printf("gpxlogger:       %zu points, %.2f CPU s, peak RSS %ld KiB, %.0f fixes per CPU s\n",
                theirs_points, theirs_cpu, theirs.usage.ru_maxrss, fixes / theirs_cpu);
    // The number of fixes cancels out of the two rates, leaving their CPU time over ours: 6 s
    // against 2 s prints 3.00x.
    std::printf("ratio (fixes per CPU s, tolmund / gpxlogger): %.2fx; points equal: %s\n",
                theirs_cpu / ours_cpu, ours_points == theirs_points ? "yes" : "no");
    // Success needs both writers to have caught up and equal point counts; the speed ratio has no
    // influence on it.
    return ours_done && theirs_done && ours_points == theirs_points ? 0 : 1;
}
