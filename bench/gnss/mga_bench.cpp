// Upload of a day's offline assistance data through gpsd: wall time from the upload's start to
// the last acknowledgement, and messages per second. Inside the sandbox: Debian's gpsd on a pty
// over "/dev/ttyS0" with sim-gnss acknowledging every message.
//   mga_bench --messages N --pty-over PATH --sim-gnss PATH
#include "agps.h"
#include "sim/gnss/client.h"
#include "tests/harness/harness.h"

#include <getopt.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>

using namespace std::chrono_literals;
namespace h = bwc::harness;
using namespace tolmund;

int main(int argc, char** argv)
{
    int messages = 100;
    std::string pty_over, sim_gnss;
    static const option opts[] = {{"messages", required_argument, nullptr, 'n'},
                                  {"pty-over", required_argument, nullptr, 'p'},
                                  {"sim-gnss", required_argument, nullptr, 's'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    for (int o; (o = getopt_long(argc, argv, "n:p:s:h", opts, nullptr)) != -1;) {
        switch (o) {
        case 'n': messages = std::atoi(optarg); break;
        case 'p': pty_over = optarg; break;
        case 's': sim_gnss = optarg; break;
        case 'h':
            std::printf("Usage: mga_bench --messages N --pty-over PATH --sim-gnss PATH\n"
                        "(inside the test sandbox; see bench/gnss/gnss-bench)\n");
            return 0;
        default: return 2;
        }
    }
    // Returns the exit status, so that a failed step can print its reason and leave main() in one
    // statement.
    auto die = [](const std::string& what) {
        std::fprintf(stderr, "mga_bench: %s\n", what.c_str());
        return 1;
    };
    mkdir("/run/bwc-sim", 0755);
    auto rx = h::Process::start({.argv = {pty_over, "/dev/ttyS0", "--", sim_gnss, "--tty-fd", "3", "--rate", "1"},
                                 .echo = false});
    if (!rx || !(*rx)->wait_for_line("sim-gnss: ready", 5s)) return die("sim-gnss did not start");
    bwc::sim::gnss::Client gnss;
    if (!gnss.pause()) return die("cannot script sim-gnss");
    auto gpsd = h::Process::start({.argv = {"gpsd", "-N", "-n", "-p", "-F", "/run/gpsd.sock", "/dev/ttyS0"},
                                   .echo = false});
    if (!gpsd || !h::wait_for_file("/run/gpsd.sock", 5s)) return die("gpsd did not start");
    // Each client made here is dropped again; the loop only finds out when gpsd starts to accept
    // sessions.
    if (!h::wait_until([] { return static_cast<bool>(GpsClient::create()); }, 5s, 50ms))
        return die("gpsd takes no session");
    auto gpsc = GpsClient::create();
    if (!gpsc) return die(gpsc.error().message());
    if (!h::wait_until([&] { return bool((*gpsc)->unix_command(kGpsdControlSocket, "&/dev/ttyS0=b562ff000000fffc")); },
                       10s, 50ms))
        return die("gpsd's control socket does not answer");

    // A day's offline data: N MGA-ANO messages of today (UTC).
    h::TempDir dir;
    time_t now = time(nullptr);
    tm day{};
    gmtime_r(&now, &day);
    std::string data;
    for (int i = 0; i < messages; ++i) {
        std::string p(76, '\0');
        // Together these two bytes number the messages: the first runs from 1 to 32, then the
        // second goes up by one. i = 33 gives 2 and 1. As the second is a single byte, the pairs
        // repeat after 32 * 256 = 8192 messages.
        p[2] = char(i % 32 + 1);
        p[3] = char(i / 32);
        // tm_year counts from 1900 and the message holds years since 2000, so 125 becomes 25.
        // tm_mon starts at 0, hence the 1 added to the month.
        p[4] = char(day.tm_year + 1900 - 2000);
        p[5] = char(day.tm_mon + 1);
        p[6] = char(day.tm_mday);
        data += bwc::sim::gnss::ubx_frame(0x13, 0x20, p);
    }
    AssistPaths paths{dir.file("gnss"), dir.file("offline.agnss"), dir.path()};
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the upload can read it.
    std::ofstream(paths.offline_file, std::ios::binary) << data;

    GpsClientPort port(**gpsc);
    bwc::SystemClock& clock = bwc::SystemClock::instance();
    bwc::GLibTimers timers;
    Assist::Options options;
    options.paths = paths;
    auto mga = Assist::init(port, clock, timers, options);
    if (!mga) return die(mga.error().message());
    // Taken before data_upload(), so the work of starting the upload is part of the measured time.
    auto t0 = std::chrono::steady_clock::now();
    if (auto s = (*mga)->data_upload(); !s) return die(s.error().message());
    // The main loop runs as in the daemon (the time-out checks are its timers).
    while ((*mga)->upload_busy() && std::chrono::steady_clock::now() - t0 < 60s)
        g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(1ms);
    // Taken before the final wait for idle, which must not count. The loop above sleeps 1 ms per
    // round and gives up after 60 s, which sets the resolution and the upper end of this figure.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    (*mga)->wait_upload_idle(5s);
    auto frames = gnss.command("frames");
    // Stays 0 if the simulator does not answer, so a run with messages then fails instead of
    // passing unchecked.
    size_t got = 0;
    if (frames)
        for (size_t at = frames->find("b5621320"); at != std::string::npos; at = frames->find("b5621320", at + 1)) ++got;
    // The rate includes the one time frame sent besides the N messages: 100 messages in 2 s print
    // as 50.5 messages/s.
    std::printf("offline-data upload through gpsd: %d messages (+1 time frame), %zu received once each or more, "
                "%.2f s, %.1f messages/s\n", messages, got, secs, (messages + 1) / secs);
    // More frames than messages still pass, since a message that was sent again appears more than
    // once in the list.
    return got >= size_t(messages) ? 0 : 1;
}
